/*
 * Checks UTF-8 strictly and trims Unicode white space without copying. Both public functions walk
 * the text through one decoder, which reports a length of 0 for bad bytes, and advance by that
 * length. The trimmed view points into the caller's text, so it lives only as long as that text.
 */
#include "text_util.hpp"

#include <cstdint>

namespace orv_common::detail {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes are not UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const auto n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto n = decode(s, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;  // end of the last non-space code point seen
  for (std::size_t i = begin; i < s.size();) {
    const auto n = decode(s, i, cp);
    if (n == 0) {
      // From bad bytes on nothing is trimmed, so the rest stays whole.
      end = s.size();
      break;
    }
    i += n;
    if (!is_space(cp)) end = i;
  }
  // All-space text leaves begin and end at s.size(), giving an empty view.
  return s.substr(begin, end - begin);
}

}  // namespace orv_common::detail
