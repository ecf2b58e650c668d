/*
 * Finds and spells out characters that could steer a terminal or reorder its text, such as control
 * codes and bidirectional marks. unsafe_at decides for one position and gives the number of bytes
 * to replace; has_unsafe and escaped walk the text with it and step over other characters by their
 * decoded length.
 */
#include "orv_common/terminal_text.hpp"

#include <fmt/format.h>

namespace orv_common::terminal_text {

namespace {

// The code point and length of the UTF-8 sequence at `at`; length 0 for a byte that begins none.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {0, 0};
  // The lead byte's marker bits are masked off and each following byte adds six bits: E2 80 AE
  // gives 0x2, 0x80, then 0x202E.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms hide a control character behind a longer sequence.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return {0, 0};
  return {cp, n};
}

bool unsafe_code(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::size_t unsafe_at(std::string_view text, std::size_t at, bool keep_lines) {
  const auto [cp, n] = decode(text, at);
  // A stray byte counts as one bad byte, so callers resume at the very next one.
  if (n == 0) return 1;
  if (keep_lines && (cp == '\n' || cp == '\t')) return 0;
  return unsafe_code(cp) ? n : 0;
}

bool has_unsafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (unsafe_at(text, i) != 0) return true;
    // The step is never 0: unsafe_at has already returned 1 for anything undecodable.
    i += decode(text, i).second;
  }
  return false;
}

std::string escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t bad = unsafe_at(text, i, keep_lines);
    const auto [cp, n] = decode(text, i);
    if (bad == 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // n is tested first because a bad byte has cp 0 and would otherwise print as \x00.
    if (n == 0) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (cp < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    i += bad;
  }
  return out;
}

}  // namespace orv_common::terminal_text
