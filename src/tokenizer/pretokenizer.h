#pragma once

// Splits text into the pieces that byte-pair merging works on, following the
// o200k_base rule. Pieces, in order of preference at each position:
//   1. an optional non-letter, non-digit, non-newline character, then a word whose
//      upper-case part (Lu Lt Lm Lo M)* is followed by a lower-case part (Ll Lm Lo M)+,
//      then an optional English contraction ('s 't 're 've 'm 'll 'd, any case);
//   2. the same with the upper-case part required and the lower-case part optional;
//   3. one to three digits (\p{N});
//   4. an optional space, a run of characters that are neither white space, letters
//      nor digits, then any run of \r, \n and '/';
//   5. white space up to and including its last \r or \n;
//   6. white space, less its last character when a non-space follows;
//   7. white space.
// Quantifiers give back characters as a backtracking matcher would: in 1 the
// upper-case run yields until a lower-case run can start, in 6 the run yields its
// last character. A byte that is not part of valid UTF-8 is a piece of its own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/unicode_class.h"

namespace navri::tokenizer {

namespace detail {
// ASCII classes, the same bits ClassifyCodePoint gives (a test checks they agree).
struct AsciiClasses {
  uint8_t v[128];
  constexpr AsciiClasses() : v{} {
    using namespace cls;
    for (int c = 0; c < 128; ++c) {
      uint8_t k = kPrefix | kPunct;
      if (c >= 'A' && c <= 'Z') k = kUpper;
      if (c >= 'a' && c <= 'z') k = kLower;
      if (c >= '0' && c <= '9') k = kNumber;
      if (c == ' ' || (c >= '\t' && c <= '\r')) k = kSpace | kPrefix;
      if (c == '\r' || c == '\n') k = kSpace | kNewline | kTrailer;
      if (c == '/') k |= kTrailer;
      v[c] = k;
    }
  }
};
inline constexpr AsciiClasses kAscii{};
}  // namespace detail

class PieceScanner {
 public:
  PieceScanner(std::string_view text, const ClassTable& classes)
      : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()), classes_(classes) {}

  // The end of the piece that starts at pos (pos < size).
  size_t Next(size_t pos) const;

 private:
  struct Char {
    uint8_t cls;  // 0 for a byte outside valid UTF-8 and past the end
    uint8_t len;
  };

  Char At(size_t i) const {
    if (i >= n_) return {0, 0};
    uint8_t b = s_[i];
    if (b < 0x80) return {detail::kAscii.v[b], 1};
    return Decode(i);
  }
  Char Decode(size_t i) const;
  // The end of the run of characters that have one of mask's bits, from i.
  size_t Skip(size_t i, uint8_t mask) const;
  size_t Word(size_t i, bool upper_required) const;
  size_t Contraction(size_t e) const;
  size_t NotWord(size_t p, Char c0) const;

  const uint8_t* s_;
  size_t n_;
  ClassTable classes_;
};

inline PieceScanner::Char PieceScanner::Decode(size_t i) const {
  const uint8_t* p = s_ + i;
  size_t left = n_ - i;
  uint8_t b0 = p[0];
  auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  char32_t cp;
  uint8_t len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 1};
    cp = (char32_t{b0 & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 1};
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] > 0x9F)) return {0, 1};
    cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 1};
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) return {0, 1};
    cp = (char32_t{b0 & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
         (p[3] & 0x3Fu);
    len = 4;
  } else {
    return {0, 1};
  }
  return {classes_.Lookup(cp), len};
}

[[gnu::always_inline]] inline size_t PieceScanner::Skip(size_t i, uint8_t mask) const {
  while (i < n_) {
    uint8_t b = s_[i];
    if (b < 0x80) {
      if (!(detail::kAscii.v[b] & mask)) break;
      ++i;
      continue;
    }
    Char c = Decode(i);
    if (!(c.cls & mask)) break;
    i += c.len;
  }
  return i;
}

// Words of either kind (pieces 1 and 2) starting exactly at i, without the
// contraction; 0 when none matches.
[[gnu::always_inline]] inline size_t PieceScanner::Word(size_t i, bool upper_required) const {
  using namespace cls;
  size_t start = i;
  size_t last_both_end = 0;  // end of the last character of the upper run that is also lower-case
  while (i < n_) {
    uint8_t b = s_[i];
    if (b < 0x80) {
      if (!(detail::kAscii.v[b] & kUpper)) break;
      ++i;
      continue;
    }
    Char c = Decode(i);
    if (!(c.cls & kUpper)) break;
    i += c.len;
    if (c.cls & kLower) last_both_end = i;
  }
  if (upper_required) return i == start ? 0 : Skip(i, kLower);
  // The upper run gives back characters until the lower run can start.
  size_t e = Skip(i, kLower);
  return e != i ? e : last_both_end;
}

inline size_t PieceScanner::Contraction(size_t e) const {
  if (e + 1 >= n_ || s_[e] != '\'') return e;
  uint8_t a = s_[e + 1] | 0x20;
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return e + 2;
  // U+017F LATIN SMALL LETTER LONG S folds to 's'.
  if (s_[e + 1] == 0xC5 && e + 2 < n_ && s_[e + 2] == 0xBF) return e + 3;
  if (e + 2 >= n_) return e;
  uint8_t b = s_[e + 2] | 0x20;
  if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return e + 3;
  return e;
}

inline size_t PieceScanner::Next(size_t p) const {
  using namespace cls;
  // Fast paths for the common ASCII starts; each gives what the general rule gives.
  const uint8_t b0 = s_[p];
  if (b0 < 0x80) {
    const uint8_t k0 = detail::kAscii.v[b0];
    if (k0 & kLower) return Contraction(Skip(p + 1, kLower));
    if ((k0 & kPrefix) && p + 1 < n_ && s_[p + 1] < 0x80) {
      const uint8_t k1 = detail::kAscii.v[s_[p + 1]];
      if (k1 & kLower) return Contraction(Skip(p + 2, kLower));
      if (!(k1 & kUpper)) return NotWord(p, {k0, 1});  // no word can start here
    }
  }
  const Char c0 = At(p);
  if (c0.cls == 0) return p + 1;  // a byte outside valid UTF-8
  const size_t q = p + c0.len;
  size_t e;
  if ((c0.cls & kPrefix) && (e = Word(q, false))) return Contraction(e);
  if ((c0.cls & (kUpper | kLower)) && (e = Word(p, false))) return Contraction(e);
  if ((c0.cls & kPrefix) && (e = Word(q, true))) return Contraction(e);
  if ((c0.cls & kUpper) && (e = Word(p, true))) return Contraction(e);
  return NotWord(p, c0);
}

// Pieces 3 to 7, once no word matches at p.
inline size_t PieceScanner::NotWord(size_t p, Char c0) const {
  using namespace cls;
  const size_t q = p + c0.len;
  size_t e;
  if (c0.cls & kNumber) {
    e = q;
    for (int k = 0; k < 2; ++k) {
      Char c = At(e);
      if (!(c.cls & kNumber)) break;
      e += c.len;
    }
    return e;
  }
  size_t r = (s_[p] == ' ' && (At(q).cls & kPunct)) ? q : p;
  if (At(r).cls & kPunct) {
    e = Skip(r, kPunct);
    while (e < n_ && (s_[e] == '\r' || s_[e] == '\n' || s_[e] == '/')) ++e;
    return e;
  }
  // White space: every other class has been handled above.
  size_t last_newline = SIZE_MAX;
  size_t last_start = p;
  e = p;
  while (e < n_) {
    uint8_t b = s_[e];
    Char c = b < 0x80 ? Char{detail::kAscii.v[b], 1} : Decode(e);
    if (!(c.cls & kSpace)) break;
    if (c.cls & kNewline) last_newline = e;
    last_start = e;
    e += c.len;
  }
  if (last_newline != SIZE_MAX) return last_newline + 1;
  if (e >= n_ || last_start == p) return e;
  return last_start;
}

}  // namespace navri::tokenizer
