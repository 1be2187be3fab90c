#include "tokenizer/unicode_class.h"

#include <utf8proc.h>

namespace navri::tokenizer {

namespace {

// The Unicode White_Space property: U+0085 is white space, U+FEFF and U+180E are not.
bool IsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

uint8_t ClassifyCodePoint(char32_t cp) {
  using namespace cls;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp == '\r' || cp == '\n') return kSpace | kNewline | kTrailer;
  if (IsWhiteSpace(cp)) return kSpace | kPrefix;
  if (cp == '/') return kPrefix | kPunct | kTrailer;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LT:
      return kUpper;
    case UTF8PROC_CATEGORY_LL:
      return kLower;
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return kUpper | kLower;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return kUpper | kLower | kPrefix | kPunct;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return kNumber;
    default:
      return kPrefix | kPunct;
  }
}

}  // namespace navri::tokenizer
