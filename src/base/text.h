#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace navri::text {

// One decoded character: an invalid byte decodes as U+FFFD with size 1.
struct Rune {
  char32_t value;
  int size;
};
inline constexpr char32_t kRuneError = 0xFFFD;

Rune DecodeRune(std::string_view s, size_t pos = 0);
// The start of the last character ending at s.size() (Go's DecodeLastRune).
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool IsValidUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);
size_t RuneCount(std::string_view s);

// Go's unicode.IsSpace and unicode.IsPrint.
bool IsSpace(char32_t r);
bool IsPrint(char32_t r);

// Go's strconv.Quote: the %q form of a text.
std::string Quote(std::string_view s);

// Go's time.Duration text: "0s", "15ms", "1.234s", "1m5s", "2h0m0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "10s", "1m30s", "1.5h", "300ms", "-2us".
Result<Duration> ParseDuration(std::string_view s);

// s cut to at most n bytes with "..." appended when it was longer.
// The cut may split a character; JSON writing repairs that.
std::string CutBytes(std::string_view s, size_t n);
// For texts from outside (error bodies, messages) bound before they are
// logged or answered: s when it has at most n bytes, else its first n bytes
// (never half a character) followed by " ... [cut at <n> bytes]".
std::string CutNoted(std::string_view s, size_t n);
// s cut to at most n characters with "..." appended when it was longer.
std::string CutRunes(std::string_view s, size_t n);
// The first n characters of s, no marker.
std::string_view PrefixRunes(std::string_view s, size_t n);

// A system or library message made to start lower-case, the way our errors
// read: "No such file" -> "no such file"; an acronym ("URL ...") is kept.
std::string LowerFirst(std::string s);

// Unicode simple lower-casing (Latin and Cyrillic alike).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Go's strings.TrimSpace and strings.Fields (Unicode white space).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);

// Go's strings.Split: n pieces for n-1 separators; an empty separator splits characters.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view sub);
bool EqualFold(std::string_view a, std::string_view b);

// The candidate closest to word by edit distance (a typo's likely meaning),
// or "" when none is close: at most a third of word's length (at least 2)
// edits away. Ties go to the earlier candidate.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);
// " (did you mean \"x\"?)" for Nearest's pick, "" without one.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace navri::text
