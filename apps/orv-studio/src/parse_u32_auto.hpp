#pragma once
// The number reader shared by the value editors, the PDO field edits and the EDS defaults.

#include <cstdint>
#include <optional>
#include <string_view>

/// The unsigned 32-bit value of `text` as the studio reads every typed number (data/number.hpp):
/// white space trimmed at both ends, then "0x"/"0X" and hexadecimal digits, or decimal digits with
/// one optional leading "+". None for an empty rest, a lone sign, a "-", any other character, or a
/// value above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_u32_auto(std::string_view text);
