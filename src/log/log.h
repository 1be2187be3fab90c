#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace navri::log {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR"; in-between levels as "INFO+2", "DEBUG-2".
std::string LevelName(int level);

struct Attr;
using TimePoint = std::chrono::system_clock::time_point;
using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration, TimePoint,
                           Error, std::vector<Attr>>;

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string k, TimePoint v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::vector<Attr> group) : key(std::move(k)), value(std::move(group)) {}
};

// The plain text of a value: strings as they are, numbers in decimal,
// durations like 1.5s, times in RFC 3339 with milliseconds, errors by their
// message, groups as [k=v k2=v2].
std::string ValueText(const Value& v);
bool ValueEmpty(const Value& v);

struct Record {
  TimePoint time;
  int level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

struct Options {
  int level = kInfo;
  bool add_source = false;
  // Rewrites an attribute before it is written; groups is the group path.
  std::function<Attr(const std::vector<std::string>& groups, Attr)> replace_attr;
};

// Where lines go. Each call writes one whole line.
using Writer = std::function<Result<void>(std::string_view line)>;
Writer FdWriter(int fd);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual Result<void> Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// The coloured line for terminals.
class PrettyHandler : public Handler {
 public:
  PrettyHandler(Writer out, Options opts);
  bool Enabled(int level) const override;
  Result<void> Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  Options opts_;
  Writer out_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::vector<Attr> preset_;
  std::string group_;
};

// Plain key=value lines.
class TextHandler : public Handler {
 public:
  TextHandler(Writer out, Options opts);
  bool Enabled(int level) const override;
  Result<void> Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  void AppendAttr(std::string& out, const std::string& prefix, const Attr& a,
                  const std::vector<std::string>& groups) const;
  Options opts_;
  Writer out_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::string preset_text_;  // preset attributes, already formatted
  std::vector<std::string> groups_;
};

class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

  bool Enabled(int level) const { return handler_ && handler_->Enabled(level); }
  void Log(int level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kDebug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kInfo, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kWarn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kError, msg, std::move(attrs)); }

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// Pretty lines when fd is a terminal, plain key=value lines otherwise.
Logger New(int fd, Options opts = {});
Logger Discard();

}  // namespace navri::log
