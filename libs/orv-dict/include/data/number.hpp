#pragma once
// The one reader of numbers typed into the studio: the sidebar's value editors, the PDO cells, the
// LSS fields and the block fields all go through it, so that each either takes the whole text as
// typed or refuses it. White space at both ends is allowed, inside the number none; nothing is
// dropped or changed on the way.
//
//   data::parse_integer(" 0x10 ", {0, 255})   -> 16
//   data::parse_integer("0x10", {0, 255, false}) -> none (a decimal-only field)
//   data::parse_integer("2.5", {0, 0xFFFF})    -> none (no decimal point for an integer)
//   data::parse_integer("-1", {0, 255})        -> none (no sign where the range has no negatives)
//   data::parse_real("1e3")                    -> 1000.0

#include <cstdint>
#include <optional>
#include <string_view>

namespace data {

/// What an integer field takes: a range, both ends included, and whether "0x" hexadecimal is
/// read (fields whose texts are decimal only, as the PDO timings and the LSS IDs, refuse it).
struct IntegerForm {
  std::int64_t min = 0;
  std::int64_t max = 0xFFFFFFFF;
  bool hex = true;
};

/// An integer as typed, before any range: decimal with one optional sign ("+" or "-" directly
/// before the digits), or "0x"/"0X" and hexadecimal digits without a sign.
struct TypedInteger {
  bool hex = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  ///< at most 0xFFFFFFFF
};

/// The whole of `text` (Unicode white space at both ends trimmed) as a `TypedInteger`; none for
/// an empty text, a lone sign, a sign before "0x", any other character (a blank, a point, an
/// exponent, a letter) or a magnitude above 0xFFFFFFFF.
std::optional<TypedInteger> read_integer(std::string_view text);

/// The integer `text` stands for, inside the form's range; none when it is no integer (see
/// read_integer), is hexadecimal where the form has no hex, has a "-" while the range has no
/// negative values, or lies outside the range. "-0" counts as a negative text.
std::optional<std::int64_t> parse_integer(std::string_view text, IntegerForm form);

/// A decimal real number: one optional sign, digits with at most one decimal point, an optional
/// exponent ("e" or "E", an optional sign, digits); white space at both ends trimmed. None for
/// anything else (hexadecimal, "inf", "nan", a blank inside) and for values that are not finite.
std::optional<double> parse_real(std::string_view text);

}  // namespace data
