#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/json.h"
#include "base/text.h"
#include "log/json.h"
#include "base/url.h"

namespace navri::log {

namespace {

constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBold = "\033[1m";

struct LocalTime {
  std::tm tm{};
  int millis = 0;
  long gmtoff = 0;
};

LocalTime ToLocal(TimePoint t) {
  LocalTime lt;
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  lt.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &lt.tm);
  lt.gmtoff = lt.tm.tm_gmtoff;
  return lt;
}

// 2006-01-02T15:04:05.000-07:00 (Z for UTC).
std::string RFC3339Millis(TimePoint t) {
  LocalTime lt = ToLocal(t);
  std::string zone;
  if (lt.gmtoff == 0) {
    zone = "Z";
  } else {
    long off = lt.gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                     lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.millis, zone);
}

// The shortest text that reads back the same: plain decimals, or an
// exponent form ("1e+06", "1.5e-07") below 1e-4 and from 1e6 on.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t pos = s.find('e') + 1;
  if (s[pos] == '+') ++pos;
  int exp = 0;
  std::from_chars(s.data() + pos, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (r.value == text::kRuneError || text::IsSpace(r.value) || !text::IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string MaybeQuote(std::string_view s) { return NeedsQuoting(s) ? text::Quote(s) : std::string(s); }

// A control character (but tab) or a byte that is not UTF-8 is written as an
// escape, so a value cannot clear the operator's screen, set the window title
// or start a forged line.
std::string EscapeControls(std::string_view s) { return text::EscapeControls(s, text::Keep::kTabs); }

std::string LevelColour(int level) {
  if (level >= kError) return "\033[1;31m";
  if (level >= kWarn) return "\033[1;33m";
  if (level < kInfo) return std::string(kDim);
  return "\033[1;36m";
}

std::string PrettyLevelName(int level) {
  if (level >= kError) return "ERROR";
  if (level >= kWarn) return "WARN";
  if (level < kInfo) return "DEBUG";
  return "INFO";
}

Result<void> WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::string("write log: ") + std::strerror(errno)));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string LevelName(int level) {
  auto str = [](std::string_view base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  if (level < kInfo) return str("DEBUG", level - kDebug);
  if (level < kWarn) return str("INFO", level - kInfo);
  if (level < kError) return str("WARN", level - kWarn);
  return str("ERROR", level - kError);
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return text::FormatDuration(d); }
    std::string operator()(TimePoint t) const { return RFC3339Millis(t); }
    std::string operator()(const navri::Error& e) const { return e ? e.Message() : "<nil>"; }
    std::string operator()(const std::vector<Attr>& g) const {
      std::string out = "[";
      for (size_t i = 0; i < g.size(); ++i) {
        if (i > 0) out += ' ';
        out += g[i].key;
        out += '=';
        out += ValueText(g[i].value);
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

bool ValueEmpty(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (auto* g = std::get_if<std::vector<Attr>>(&v)) return g->empty();
  return false;
}

Writer FdWriter(int fd) {
  return [fd](std::string_view line) { return WriteAll(fd, line); };
}

// PrettyHandler

PrettyHandler::PrettyHandler(Writer out, Options opts) : opts_(std::move(opts)), out_(std::move(out)) {}

bool PrettyHandler::Enabled(int level) const { return level >= opts_.level; }

Result<void> PrettyHandler::Handle(const Record& r) {
  std::string attrs;
  auto add = [&](const Attr& a) {
    if (a.key.empty() && ValueEmpty(a.value)) return;
    attrs += "  ";
    attrs += kDim;
    if (!group_.empty()) {
      attrs += EscapeControls(group_);
      attrs += '.';
    }
    attrs += EscapeControls(a.key);
    attrs += '=';
    attrs += EscapeControls(ValueText(a.value));
    attrs += kReset;
  };
  for (const auto& a : preset_) add(a);
  static const std::vector<std::string> kNoGroups;
  for (const auto& a : r.attrs) {
    if (opts_.replace_attr) {
      add(opts_.replace_attr(kNoGroups, a));
    } else {
      add(a);
    }
  }
  LocalTime lt = ToLocal(r.time);
  std::string time = fmt::format("{:02}:{:02}:{:02}", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string line = fmt::format("  {}│{} {}{}{} {}{:<5}{} {}{}{}{}\n", kDim, kReset, kDim, time, kReset,
                                 LevelColour(r.level), PrettyLevelName(r.level), kReset, kBold, EscapeControls(r.message), kReset,
                                 attrs);
  std::lock_guard lock(*mu_);
  return out_(url::MaskSecrets(line));  // no password of a URL reaches a log
}

// Derived handlers share the lock of the one they came from, so lines stay
// whole even when a write to the output is split into several.
std::shared_ptr<Handler> PrettyHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<PrettyHandler>(out_, opts_);
  h->mu_ = mu_;
  h->group_ = group_;
  h->preset_ = preset_;
  for (auto& a : attrs) h->preset_.push_back(std::move(a));
  return h;
}

std::shared_ptr<Handler> PrettyHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<PrettyHandler>(out_, opts_);
  h->mu_ = mu_;
  h->preset_ = preset_;
  h->group_ = group_.empty() ? name : group_ + "." + name;
  return h;
}

// TextHandler

TextHandler::TextHandler(Writer out, Options opts) : opts_(std::move(opts)), out_(std::move(out)) {}

bool TextHandler::Enabled(int level) const { return level >= opts_.level; }

void TextHandler::AppendAttr(std::string& out, const std::string& prefix, const Attr& in,
                             const std::vector<std::string>& groups) const {
  Attr a = opts_.replace_attr ? opts_.replace_attr(groups, in) : in;
  if (a.key.empty() && ValueEmpty(a.value)) return;
  if (auto* g = std::get_if<std::vector<Attr>>(&a.value)) {
    if (g->empty()) return;
    std::string sub = a.key.empty() ? prefix : prefix + a.key + ".";
    std::vector<std::string> sub_groups = groups;
    if (!a.key.empty()) sub_groups.push_back(a.key);
    for (const auto& m : *g) AppendAttr(out, sub, m, sub_groups);
    return;
  }
  if (!out.empty()) out += ' ';
  out += MaybeQuote(prefix + a.key);
  out += '=';
  out += MaybeQuote(ValueText(a.value));
}

Result<void> TextHandler::Handle(const Record& r) {
  std::string line;
  line += "time=" + MaybeQuote(RFC3339Millis(r.time));
  line += " level=" + MaybeQuote(LevelName(r.level));
  line += " msg=" + MaybeQuote(r.message);
  if (!preset_text_.empty()) {
    line += ' ';
    line += preset_text_;
  }
  std::string prefix;
  for (const auto& g : groups_) prefix += g + ".";
  std::string own;
  for (const auto& a : r.attrs) AppendAttr(own, prefix, a, groups_);
  if (!own.empty()) {
    line += ' ';
    line += own;
  }
  line += '\n';
  std::lock_guard lock(*mu_);
  return out_(url::MaskSecrets(line));  // no password of a URL reaches a log
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(out_, opts_);
  h->mu_ = mu_;
  h->groups_ = groups_;
  std::string prefix;
  for (const auto& g : groups_) prefix += g + ".";
  h->preset_text_ = preset_text_;
  for (const auto& a : attrs) AppendAttr(h->preset_text_, prefix, a, groups_);
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(out_, opts_);
  h->mu_ = mu_;
  h->preset_text_ = preset_text_;
  h->groups_ = groups_;
  h->groups_.push_back(std::move(name));
  return h;
}

// JSONHandler

namespace {

std::string JSONValue(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&v); d != nullptr && std::isfinite(*d)) return FloatText(*d);
  // No password of a URL reaches a log; masked before quoting, so the line stays JSON.
  return JSONQuote(url::MaskSecrets(ValueText(v)));
}

}  // namespace

JSONHandler::JSONHandler(Writer out, Options opts) : opts_(std::move(opts)), out_(std::move(out)) {}

bool JSONHandler::Enabled(int level) const { return level >= opts_.level; }

void JSONHandler::AppendAttr(std::string& out, const std::string& prefix, const Attr& in,
                             const std::vector<std::string>& groups) const {
  Attr a = opts_.replace_attr ? opts_.replace_attr(groups, in) : in;
  if (a.key.empty() && ValueEmpty(a.value)) return;
  if (auto* g = std::get_if<std::vector<Attr>>(&a.value)) {
    if (g->empty()) return;
    std::string sub = a.key.empty() ? prefix : prefix + a.key + ".";
    std::vector<std::string> sub_groups = groups;
    if (!a.key.empty()) sub_groups.push_back(a.key);
    for (const auto& m : *g) AppendAttr(out, sub, m, sub_groups);
    return;
  }
  out += ',';
  out += JSONQuote(prefix + a.key);
  out += ':';
  out += JSONValue(a.value);
}

Result<void> JSONHandler::Handle(const Record& r) {
  std::string line = "{\"time\":" + JSONQuote(RFC3339Millis(r.time));
  line += ",\"level\":" + JSONQuote(LevelName(r.level));
  line += ",\"msg\":" + JSONQuote(url::MaskSecrets(r.message));
  line += preset_json_;
  std::string prefix;
  for (const auto& g : groups_) prefix += g + ".";
  for (const auto& a : r.attrs) AppendAttr(line, prefix, a, groups_);
  line += "}\n";
  std::lock_guard lock(*mu_);
  return out_(line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(out_, opts_);
  h->mu_ = mu_;
  h->groups_ = groups_;
  std::string prefix;
  for (const auto& g : groups_) prefix += g + ".";
  h->preset_json_ = preset_json_;
  for (const auto& a : attrs) AppendAttr(h->preset_json_, prefix, a, groups_);
  return h;
}

std::shared_ptr<Handler> JSONHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JSONHandler>(out_, opts_);
  h->mu_ = mu_;
  h->preset_json_ = preset_json_;
  h->groups_ = groups_;
  h->groups_.push_back(std::move(name));
  return h;
}

// Logger

Logger::Logger() = default;

void Logger::Log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  (void)handler_->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

Logger New(int fd, Options opts) {
  if (::isatty(fd)) return Logger(std::make_shared<PrettyHandler>(FdWriter(fd), std::move(opts)));
  return Logger(std::make_shared<TextHandler>(FdWriter(fd), std::move(opts)));
}

Logger New(int fd, Options opts, Format format) {
  if (format == Format::kJSON) return Logger(std::make_shared<JSONHandler>(FdWriter(fd), std::move(opts)));
  return New(fd, std::move(opts));
}

Result<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJSON;
  return Fail(Errorf("expected text or json, got {}", text::Quote(name)));
}

Logger Discard() { return Logger(); }

}  // namespace navri::log
