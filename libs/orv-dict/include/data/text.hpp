#pragma once
// Small text helpers shared by the value texts, the EDS reader and the views' text measures:
// UTF-8 decoding, Unicode-aware trimming and plain number reading without locale or exceptions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace data::text {

/// One code point read from UTF-8. An invalid sequence is not `ok`, has no value and covers the
/// bytes it spoils (at least one), so a walk by `len` always moves on.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool ok;
};
/// The code point that starts at byte `i` of `s` (`i` < `s.size()`).
Utf8Char decode_utf8(std::string_view s, std::size_t i);

/// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// `s` without leading and trailing Unicode white space (UTF-8; invalid bytes are not space).
std::string_view trim(std::string_view s);
/// `s` without leading Unicode white space.
std::string_view trim_start(std::string_view s);
/// `s` without trailing Unicode white space.
std::string_view trim_end(std::string_view s);

/// The first run of non-space characters after leading white space ("" when none).
std::string_view first_word(std::string_view s);

/// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// `s` decoded as UTF-8 and encoded again, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

/// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

/// An optional "+" then one or more digits of the base (10 or 16), value at most 0xFFFFFFFF.
std::optional<std::uint32_t> parse_u32_digits(std::string_view s, int base);

/// ASCII-only lower-casing (keeps byte positions).
std::string ascii_lower(std::string_view s);
/// "5,210": a count with a comma between each group of three digits, as the eye reads it at once.
std::string grouped(std::uint64_t n);

}  // namespace data::text
