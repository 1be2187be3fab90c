#include "memory/persistent/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace navri::memory::persistent {

namespace {

constexpr double kDuplicateOverlap = 0.7;

bool IsWordRune(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || (r >= 0x400 && r <= 0x4FF); }

double CategoryBonus(std::string_view c) {
  if (c == kConvention || c == kPreference) return 0.15;
  if (c == kFact) return 0.1;
  if (c == kDecision) return 0.05;
  return 0;
}

std::vector<std::string> Merge(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_set<std::string_view> seen(a.begin(), a.end());
  std::vector<std::string> out = a;
  for (const auto& w : b) {
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

OrderedJson Encode(const Memory& m) {
  OrderedJson j;
  j["id"] = m.ID;
  j["content"] = m.Content;
  j["category"] = m.Category;
  j["created_at"] = FormatTime(m.CreatedAt);
  if (!m.SessionID.empty()) j["session_id"] = m.SessionID;
  if (!m.Tags.empty()) j["tags"] = m.Tags;
  return j;
}

Result<std::string> StringField(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("{}: expected string", text::Quote(key)));
  return it->get<std::string>();
}

Result<Memory> Decode(const Json& o) {
  if (!o.is_object()) return Fail(Error("memory: expected object"));
  Memory m;
  for (auto [key, field] : {std::pair{"id", &m.ID}, {"content", &m.Content}, {"category", &m.Category},
                            {"session_id", &m.SessionID}}) {
    auto v = StringField(o, key);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  auto created = StringField(o, "created_at");
  if (!created) return Fail(created.error());
  if (!created->empty()) {
    auto t = ParseTime(*created);
    if (!t) return Fail(t.error().Wrap("\"created_at\""));
    m.CreatedAt = *t;
  }
  if (auto it = o.find("tags"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("\"tags\": expected array of strings"));
    for (const auto& t : *it) {
      if (!t.is_string()) return Fail(Error("\"tags\": expected array of strings"));
      m.Tags.push_back(t.get<std::string>());
    }
  }
  return m;
}

int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::string lower = text::ToLower(text);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 2 && seen.insert(cur).second) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    text::Rune r = text::DecodeRune(lower, i);
    if (IsWordRune(r.value)) {
      cur.append(lower, i, static_cast<size_t>(r.size));
    } else {
      flush();
    }
    i += static_cast<size_t>(r.size);
  }
  flush();
  return out;
}

double Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::unordered_set<std::string_view> sa(a.begin(), a.end());
  size_t common = 0;
  for (const auto& w : b) common += sa.contains(w) ? 1 : 0;
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

std::string FormatTime(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

Result<TimePoint> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("cannot parse {} as RFC 3339 time", text::Quote(s))); };
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':' || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Nanosecond time points span the years 1678 to 2261.
  if (year < 1678 || year > 2261) return Fail(Errorf("time {} out of range", text::Quote(s)));
  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  int64_t secs = static_cast<int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                    std::chrono::nanoseconds(nanos)));
}

Store::Entry Store::MakeEntry(Memory m) {
  Entry e;
  e.content_words = Words(m.Content);
  std::string tags;
  for (const auto& t : m.Tags) tags += " " + t;
  e.words = Merge(e.content_words, Words(tags));
  e.m = std::move(m);
  return e;
}

Result<std::shared_ptr<Store>> NewStore(const std::string& path) {
  auto s = std::make_shared<Store>(path);
  if (auto r = s->Load(); !r) return Fail(r.error().Wrap("persistent store load"));
  return s;
}

Result<void> Store::Load() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto data = file::ReadFile(path_);
  if (!data) return Fail(data.error());
  auto parse = [&]() -> Result<void> {
    auto j = ParseJSON(*data);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(Error("expected a JSON object"));
    auto it = j->find("memories");
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_array()) return Fail(Error("\"memories\": expected array"));
    null_list_ = false;
    for (const auto& o : *it) {
      auto m = Decode(o);
      if (!m) return Fail(m.error());
      memories_.push_back(MakeEntry(std::move(*m)));
    }
    return {};
  };
  if (auto r = parse(); !r) {
    memories_.clear();
    return Fail(r.error().Wrap(fmt::format("parse {}", path_)));
  }
  return {};
}

Result<void> Store::Save() const {
  std::string dir = Dir(path_);
  if (auto r = file::MakeDirs(dir); !r) return Fail(r.error().Wrap(fmt::format("mkdir {}", dir)));
  OrderedJson doc;
  doc["version"] = 1;
  if (null_list_) {
    doc["memories"] = nullptr;
  } else {
    doc["memories"] = OrderedJson::array();
    for (const auto& e : memories_) doc["memories"].push_back(Encode(e.m));
  }
  // Flushed to disk before the rename: a crash leaves the old file or the new, never a torn one.
  return file::WriteFileAtomic(path_, DumpJSON(doc, {.indent = 2}), {.mode = 0644, .temp_path = path_ + ".tmp"});
}

Result<void> Store::Add(Memory m) {
  std::unique_lock lock(mu_);
  if (m.ID.empty()) m.ID = random::NewUUID();
  if (m.CreatedAt == TimePoint{}) m.CreatedAt = std::chrono::system_clock::now();
  Entry e = MakeEntry(std::move(m));
  auto dup = std::find_if(memories_.begin(), memories_.end(), [&](const Entry& old) {
    return old.m.Category == e.m.Category && Overlap(e.content_words, old.content_words) > kDuplicateOverlap;
  });
  if (dup != memories_.end()) {
    *dup = std::move(e);
  } else {
    memories_.push_back(std::move(e));
  }
  null_list_ = false;
  return Save();
}

Result<void> Store::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(memories_.begin(), memories_.end(), [&](const Entry& e) { return e.m.ID == id; });
  if (it == memories_.end()) return Fail(Errorf("memory {} not found", text::Quote(id)));
  memories_.erase(it);
  return Save();
}

Result<void> Store::Clear() {
  std::unique_lock lock(mu_);
  memories_.clear();
  null_list_ = true;
  return Save();
}

std::vector<Memory> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<Memory> out;
  out.reserve(memories_.size());
  for (const auto& e : memories_) out.push_back(e.m);
  return out;
}

size_t Store::Len() const {
  std::shared_lock lock(mu_);
  return memories_.size();
}

std::vector<Memory> Store::Retrieve(std::string_view query, int limit) const {
  std::shared_lock lock(mu_);
  std::vector<Memory> out;
  if (memories_.empty() || limit <= 0) return out;
  const size_t n = std::min(static_cast<size_t>(limit), memories_.size());
  std::vector<std::string> q = Words(query);

  if (q.empty()) {
    std::vector<const Entry*> order;
    for (const auto& e : memories_) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->m.CreatedAt > b->m.CreatedAt; });
    for (size_t i = 0; i < n; ++i) out.push_back(order[i]->m);
    return out;
  }

  std::unordered_set<std::string_view> qs(q.begin(), q.end());
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<double, const Entry*>> scored;
  scored.reserve(memories_.size());
  for (const auto& e : memories_) {
    double overlap = 0;
    if (!e.words.empty()) {
      size_t common = 0;
      for (const auto& w : e.words) common += qs.contains(w) ? 1 : 0;
      overlap = static_cast<double>(common) / static_cast<double>(q.size() + e.words.size() - common);
    }
    double hours = std::chrono::duration<double, std::ratio<3600>>(now - e.m.CreatedAt).count();
    double score = overlap + 0.2 * std::exp(-std::max(hours, 0.0) / 720.0) + CategoryBonus(e.m.Category);
    if (score > 0) scored.emplace_back(score, &e);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second->m);
  return out;
}

}  // namespace navri::memory::persistent
