#include "log_capture.h"

namespace navri::testing {

class LogCapture::Handler : public log::Handler {
 public:
  Handler(std::shared_ptr<Shared> shared, std::vector<log::Attr> preset)
      : shared_(std::move(shared)), preset_(std::move(preset)) {}
  bool Enabled(int) const override { return true; }
  Result<void> Handle(const log::Record& r) override {
    Line line{r.level, r.message, preset_};
    line.attrs.insert(line.attrs.end(), r.attrs.begin(), r.attrs.end());
    std::lock_guard lock(shared_->mu);
    shared_->lines.push_back(std::move(line));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    auto preset = preset_;
    preset.insert(preset.end(), attrs.begin(), attrs.end());
    return std::make_shared<Handler>(shared_, std::move(preset));
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override {
    return std::make_shared<Handler>(shared_, preset_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<log::Attr> preset_;
};

std::optional<std::string> LogCapture::Line::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return log::ValueText(a.value);
  }
  return std::nullopt;
}

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {}

log::Logger LogCapture::Logger() const { return log::Logger(std::make_shared<Handler>(shared_, std::vector<log::Attr>{})); }

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

std::vector<LogCapture::Line> LogCapture::Find(std::string_view message) const {
  std::vector<Line> out;
  for (auto& l : Lines()) {
    if (l.message == message) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> LogCapture::Texts(std::string_view message) const {
  std::vector<std::string> out;
  for (const auto& l : Find(message)) {
    std::string text = l.message;
    for (const auto& a : l.attrs) text += " " + a.key + "=" + log::ValueText(a.value);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace navri::testing
