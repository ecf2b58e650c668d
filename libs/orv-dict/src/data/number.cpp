/*
 * Turns typed text into numbers in two steps: the shape of the whole text is checked first, and
 * only then its value against a range. Integers pass through an unranged form that keeps sign,
 * base and magnitude apart, so that the range step can still judge how the number was written.
 * Real numbers are scanned by hand before the standard conversion runs.
 */
#include "data/number.hpp"

#include <charconv>
#include <cmath>

#include "data/text.hpp"

namespace data {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<TypedInteger> read_integer(std::string_view text) {
  std::string_view s = text::trim(text);
  TypedInteger out;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    out.hex = true;
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const int base = out.hex ? 16 : 10;
  std::uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (is_digit(c))
      d = c - '0';
    else if (out.hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (out.hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so v never exceeds 32 bits before the next multiplication and a
    // long text cannot wrap the 64-bit sum; leading zeros cost nothing.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  out.magnitude = v;
  return out;
}

std::optional<std::int64_t> parse_integer(std::string_view text, IntegerForm form) {
  const auto t = read_integer(text);
  if (!t || (t->hex && !form.hex)) return std::nullopt;
  // Needed besides the range check: "-0" has the value 0 and would pass a range starting at 0.
  if (t->negative && form.min >= 0) return std::nullopt;
  const auto v = t->negative ? -static_cast<std::int64_t>(t->magnitude) : static_cast<std::int64_t>(t->magnitude);
  if (v < form.min || v > form.max) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = text::trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The shape is checked here: from_chars alone would take "inf", "nan" and a hexadecimal float.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Digits on either side of the point suffice: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  // from_chars takes no leading "+", hence the sign was stripped above and is put back below.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

}  // namespace data
