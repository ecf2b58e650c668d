#include "parse_u32_auto.hpp"

#include "data/text.hpp"

std::optional<std::uint32_t> parse_u32_auto(std::string_view text) {
  const std::string_view s = data::text::trim(text);
  if (s.starts_with("0x") || s.starts_with("0X")) return data::text::parse_u32_digits(s.substr(2), 16);
  return data::text::parse_u32_digits(s, 10);
}
