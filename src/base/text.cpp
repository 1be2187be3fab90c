/*
 * Decodes, encodes and checks UTF-8 text, and builds string helpers on top of DecodeRune: quoting,
 * case mapping through utf8proc, trimming, splitting and cutting, duration formatting and parsing,
 * and near-match suggestions by edit distance. A malformed byte decodes as kRuneError with size 1,
 * while a well-formed U+FFFD has size 3. Callers test for size 1 to tell a bad byte from a real
 * replacement character. Each malformed byte is handled as one unit: escaped, replaced, counted or
 * copied, depending on the helper.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace navri::text {

// Returns the character at pos and its byte length. A pos at or past the end gives size 0. Any
// malformed, overlong, surrogate or above-U+10FFFF sequence gives kRuneError with size 1, so a
// loop can step past exactly one bad byte.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left >= 2) {
      unsigned char c1 = b(1);
      // After E0 the second byte must be A0..BF, which rejects overlong forms. After ED it must be
      // 80..9F, which keeps out surrogates; for example, ED A0 80 would be U+D800 and fails here.
      bool ok = (c0 == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c0 == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : (c1 & 0xC0) == 0x80;
      if (ok && cont(2)) {
        return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
      }
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left >= 2) {
      unsigned char c1 = b(1);
      // After F0 the second byte must be 90..BF, which rejects overlong forms. After F4 it must be
      // 80..8F, which caps values at U+10FFFF; for example, F4 90 80 80 would be U+110000 and
      // fails.
      bool ok = (c0 == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c0 == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : (c1 & 0xC0) == 0x80;
      if (ok && cont(2) && cont(3)) {
        return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)), 4};
      }
    }
  }
  return {kRuneError, 1};
}

// Steps back over at most three continuation bytes and then decodes forward. If the decoded length
// does not end exactly at the string's end, one bad byte is reported. Example: for "a\x80", start
// reaches 0 and 'a' has size 1, not 2, so the result is an error of size 1.
Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

// Values past U+10FFFF and surrogates are turned into kRuneError first, so the bytes written are
// always well-formed UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ASCII is skipped without a decode. Only size-1 errors fail, so an encoded U+FFFD counts as
// valid.
bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// Each malformed byte becomes its own replacement character, so "\xFF\xFE" yields two of them.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// A malformed byte counts as one character because DecodeRune advances by 1 on error; an empty
// string gives 0.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

// Accepts ASCII whitespace, U+0085 and U+00A0, then the utf8proc separator categories Zs, Zl and
// Zp for the remaining non-ASCII values.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Only letters, marks, numbers, punctuation and symbols print. Non-ASCII separators, controls,
// format characters, private use and unassigned code points do not.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.size == 1 && r.value == kRuneError) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(c >> 4) & 15]);
            out.push_back(kHex[c & 15]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf, trailing zeros
// (and the point when nothing is left) omitted. Returns the new write index
// and v/10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  // Digits come out least significant first. print stays false through trailing zeros, so they are
  // dropped. Example: v=1500 and prec=3 write ".5" and return 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

// Writes the digits right to left, ending just before w; zero still gets one digit.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// The buffer fills from its end backwards. Below one second the unit is ns, microseconds or ms.
// From one second up the result takes a form such as 1h2m3.5s, with trailing zero fractions
// dropped. Example: 90500000000 ns gives "1m30.5s".
std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The magnitude is taken as -(ns+1)+1, so the most negative int64 is not negated directly, which
  // would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // These two bytes form the microsecond sign as one UTF-8 character. They are pushed last
      // byte first because the buffer fills backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, v] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w2, v);
  } else {
    buf[--w] = 's';
    // The nine fraction digits are the nanoseconds, and v becomes whole seconds. v is then split
    // into seconds, minutes and hours. A zero minute is still printed once hours follow, so 3600 s
    // gives "1h0m0s".
    auto [w2, v] = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w2, v % 60);
    v /= 60;
    if (v > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, v % 60);
      v /= 60;
      if (v > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, v);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Parses one or more number-unit pairs after an optional sign. A bare "0" needs no unit. Numbers
// may have a fraction. The sum is kept as a long double and rounded once at the end. Example:
// "1.5m" gives 1.5 times 60e9, which is 90000000000 ns.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Error("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    // Each part must start with a digit or a point. ".5s" is accepted, but "." alone fails the
    // digits check below.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    else return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig)));
    total += v * mult;
    // Checked after every part, so the later cast to int64_t stays in range.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

// Cuts at exactly n bytes, even inside a multibyte character. "..." is added only when something
// was dropped, so the result can be up to n+3 bytes.
std::string CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

// s[end] is in range because s is longer than n. Example: 61 C3 A9 with n=2 finds a continuation
// byte at 2 and backs up to end=1. The result is "a ... [cut at 2 bytes]".
std::string CutNoted(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // Back off to the start of a character that the cut would split.
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = n;  // not UTF-8 here: cut where asked
  std::string out(s.substr(0, end));
  out += " ... [cut at " + std::to_string(n) + " bytes]";
  return out;
}

// Counts a malformed byte as one character; n=0 gives an empty view into s.
std::string_view PrefixRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// "..." is appended only when PrefixRunes stopped short of the end.
std::string CutRunes(std::string_view s, size_t n) {
  std::string_view head = PrefixRunes(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "...";
  return out;
}

namespace {
// ASCII bytes go straight through f. Multibyte characters are decoded, mapped and re-encoded, so
// the byte length can change. Malformed bytes are copied unchanged.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.size == 1) {
      out.push_back(s[i]);  // invalid byte kept as it is
    } else {
      AppendRune(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(r.value))));
    }
    i += r.size;
  }
  return out;
}
}  // namespace

// Only an ASCII capital that is not followed by another capital is lowered, so "Error" becomes
// "error" while "URL" is kept.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// ASCII is mapped inline. Other characters go through utf8proc_tolower, one character to one
// character.
std::string ToLower(std::string_view s) {
  return MapRunes(s, [](utf8proc_int32_t c) -> utf8proc_int32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return utf8proc_tolower(c);
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](utf8proc_int32_t c) -> utf8proc_int32_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return utf8proc_toupper(c);
  });
}

// Returns a view into s. Trimming from each end stops at a malformed byte, and the end is found
// with DecodeLastRune on the shrinking prefix.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.value) || (r.value == kRuneError && r.size == 1)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    Rune r = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(r.value) || (r.value == kRuneError && r.size == 1)) break;
    end -= r.size;
  }
  return s.substr(start, end - start);
}

// Returns views into s split on runs of whitespace, with no empty fields. "  a  b " gives
// {"a","b"}, and a string of only spaces gives an empty vector.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    bool space = IsSpace(r.value) && !(r.value == kRuneError && r.size == 1);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// An empty sep splits s into single characters, with each malformed byte on its own. Otherwise
// empty pieces are kept: "a,,b" gives {"a","","b"}, and an empty s gives {""}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s, i).size;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Replaces non-overlapping matches from left to right. An empty from returns an unchanged copy,
// which keeps the loop from never advancing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Builds two lowercased copies and compares them.
bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

namespace {

// Levenshtein distance over bytes (keys are ASCII).
size_t EditDistance(std::string_view a, std::string_view b) {
  // Keeps a single dynamic-programming row. row[j] is the distance from the first i bytes of a to
  // the first j bytes of b, and diag holds the previous row's entry at j-1. Example: "kitten"
  // against "sitting" gives 3.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// Allows a distance up to max(2, len/3), so a 9-byte word accepts 3. A strict less-than keeps the
// earlier candidate on a tie. An empty result means no candidate was close enough.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates) {
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  std::string best;
  size_t best_distance = limit + 1;
  for (const std::string& c : candidates) {
    size_t d = EditDistance(word, c);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

// Yields a suffix for an error message, or an empty string when Nearest found nothing.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  std::string n = Nearest(word, candidates);
  return n.empty() ? std::string() : " (did you mean " + Quote(n) + "?)";
}

}  // namespace navri::text
