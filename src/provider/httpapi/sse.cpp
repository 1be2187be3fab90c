/*
 * Splits a server-sent-event body into payloads and repairs text that servers cut inside a UTF-8
 * character. SSEReader feeds each complete line from its LineSplitter to Line. Line tracks the
 * current event name, turns error fields and error events into a stored error, and hands data
 * values to the caller through Deliver. Every stop goes through Stop, which sets stopped_, so
 * later Feed and Finish calls return false at once. MapRawBytes and RestoreRawBytes are used as a
 * pair around JSON parsing, and UTF8Carry uses CompleteUTF8Prefix to hold a split character over
 * until the next piece.
 */
#include "provider/httpapi/sse.h"

#include "provider/httpapi/httpapi.h"

namespace navri::provider::httpapi {

namespace {

// Raw bytes 0x80..0xFF become U+10FF80..U+10FFFF: F4 8F BE|BF xx.
constexpr unsigned char kMapLead0 = 0xF4;
constexpr unsigned char kMapLead1 = 0x8F;

// The length of the valid character at s[i], or 0.
size_t ValidRuneLen(std::string_view s, size_t i) {
  // Accepts only shortest forms up to U+10FFFF and no surrogates: the first continuation byte's
  // range is narrowed after E0, ED, F0 and F4, and C0, C1 and F5..FF never lead. Because F4 8F is
  // allowed, the characters MapRawBytes writes are valid themselves, and a character cut off by
  // the end of s counts as invalid.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// True when line is the field name: its value, one leading space dropped.
bool Field(std::string_view line, std::string_view name, std::string_view& value) {
  // The size check comes first so that line[name.size()] stays in range; "data" alone or "data :x"
  // is not a data field, while "data:" gives an empty value.
  if (line.size() <= name.size() || line[name.size()] != ':' || !line.starts_with(name)) return false;
  value = line.substr(name.size() + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return true;
}

}  // namespace

Result<bool> SSEReader::Feed(std::string_view data, const PayloadFn& on_payload) {
  if (stopped_) return false;
  auto r = lines_.Feed(data, [&](std::string_view line) { return Line(line, on_payload); });
  if (!r) {
    stopped_ = true;
    return r;
  }
  // An error stored by Stop is returned once; stopped_ is already set, so the next call returns
  // false.
  if (err_) return Fail(err_);
  return !stopped_;
}

Result<bool> SSEReader::Finish(const PayloadFn& on_payload) {
  if (stopped_) return false;
  auto r = lines_.Finish([&](std::string_view line) { return Line(line, on_payload); });
  stopped_ = true;
  if (!r) return r;
  if (err_) return Fail(err_);
  return false;
}

bool SSEReader::Line(std::string_view line, const PayloadFn& on_payload) {
  // A blank line ends the event, so an "event: error" name applies only to the data lines of its
  // own event.
  if (line.empty()) {
    event_.clear();
    return true;
  }
  std::string_view value;
  if (Field(line, "data", value)) {
    if (event_ == "error") return Stop(EventError(value));
    if (value == "[DONE]") {
      saw_done_ = true;
      return Stop();
    }
    return Deliver(value, on_payload);
  }
  if (Field(line, "error", value)) return Stop(EventError(value));
  if (Field(line, "event", value)) {
    event_ = value;
    return true;
  }
  // Any other line, such as a comment starting with ':' or an "id:" field, is skipped; line is not
  // empty here, so front() is in range.
  if (line.front() == '{') return Deliver(line, on_payload);
  return true;
}

bool SSEReader::Deliver(std::string_view payload, const PayloadFn& on_payload) {
  auto more = on_payload(payload);
  // A payload error stops the stream with that error; false from on_payload stops it with no
  // error, so Feed returns false instead of failing.
  if (!more) return Stop(more.error());
  return *more || Stop();
}

bool SSEReader::Stop(Error err) {
  stopped_ = true;
  err_ = std::move(err);
  return false;
}

std::optional<std::string> MapRawBytes(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidRuneLen(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    size_t n = ValidRuneLen(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i++]);
    out.push_back(static_cast<char>(kMapLead0));
    out.push_back(static_cast<char>(kMapLead1));
    // Example: byte 0xC3 becomes F4 8F BF 83 and byte 0x85 becomes F4 8F BE 85; the third byte
    // keeps the top two bits, the fourth the low six.
    out.push_back(static_cast<char>(c < 0xC0 ? 0xBE : 0xBF));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

void RestoreRawBytes(std::string& s) {
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // Four bytes must remain, otherwise bytes are copied as they are; w never passes r, so the
    // string is rewritten in place and then shortened.
    if (r + 3 < s.size() && b(r) == kMapLead0 && b(r + 1) == kMapLead1 && (b(r + 2) == 0xBE || b(r + 2) == 0xBF)) {
      s[w++] = static_cast<char>((b(r + 2) == 0xBE ? 0x80 : 0xC0) | (b(r + 3) & 0x3F));
      r += 4;
      continue;
    }
    s[w++] = s[r++];
  }
  s.resize(w);
}

size_t CompleteUTF8Prefix(std::string_view s) {
  // Look back at most three bytes for the start of the last character.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF5 || (c >= 0x80 && c < 0xC2)) return n;  // never a lead byte
    // Example: "ab" then E2 82: back 1 is a continuation byte, back 2 is E2 needing 3 bytes, more
    // than 2, so 2 is returned. A byte that cannot lead, or three trailing continuation bytes,
    // leaves the whole length.
    return need > back ? n - back : n;
  }
  return n;
}

std::string_view UTF8Carry::Take(std::string_view piece, std::string& scratch) {
  if (!pending_.empty()) {
    // The joined text lives in scratch and piece points into it, so the returned view stays valid
    // only while scratch is unchanged.
    scratch = pending_;
    scratch.append(piece);
    pending_.clear();
    piece = scratch;
  }
  size_t complete = CompleteUTF8Prefix(piece);
  pending_.assign(piece.substr(complete));
  return piece.substr(0, complete);
}

std::string UTF8Carry::Rest() {
  std::string rest;
  rest.swap(pending_);
  return rest;
}

}  // namespace navri::provider::httpapi
