/*
 * Converts between UTF-8 bytes and code points, and sorts code points into printable and space
 * through ICU. DecodeRune does the scanning work: it reads at an index the caller holds and moves
 * it past what it read, so ValidUTF8 and RuneCount call it until the index reaches the end.
 * Malformed input decodes to U+FFFD and still advances the index, so a scan cannot stall.
 */
#include <unicode/uchar.h>

#include "base/base.h"

namespace fenra::base {

// The index must be below s.size() on entry, as the first byte is read unchecked. E2 82 AC gives
// 0x2, then 0x82, then 0x20AC.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid) {
  auto bad = [&]() -> char32_t {
    // Skips one byte whatever the lead byte promised, so a truncated E2 82 yields two U+FFFD.
    ++i;
    if (valid) *valid = false;
    return 0xFFFD;
  };
  if (valid) *valid = true;
  unsigned char c0 = s[i];
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int n;
  char32_t r;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  if (i + n > s.size()) return bad();
  for (int k = 1; k < n; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) return bad();
    r = (r << 6) | (c & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad();
  i += n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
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

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok;
    // The flag is needed because a correctly encoded U+FFFD returns the same value as an error.
    DecodeRune(s, i, &ok);
    if (!ok) return false;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    DecodeRune(s, i);
    ++n;
  }
  return n;
}

// ICU's tables follow the Unicode version Debian ships it with.
bool IsPrintRune(char32_t r) {
  // Other space separators, such as U+00A0, fall to the default and are not printable.
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(char32_t r) { return r <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(r)); }

}  // namespace fenra::base
