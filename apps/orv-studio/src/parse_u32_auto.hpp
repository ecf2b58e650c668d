#pragma once
// The number reader shared by the value editors, the PDO field edits and the EDS defaults.

#include <cstdint>
#include <optional>
#include <string_view>

/// The unsigned 32-bit value of `text`: white space trimmed at both ends, then hexadecimal after
/// "0x" or "0X", decimal otherwise, each with one optional leading "+". None for an empty rest,
/// a lone sign, a "-", any other character, or a value above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_u32_auto(std::string_view text);
