/*
 * Delegates to data::parse_integer, whose upper limit here keeps the narrowing cast lossless.
 */
#include "parse_u32_auto.hpp"

#include "data/number.hpp"

std::optional<std::uint32_t> parse_u32_auto(std::string_view text) {
  const auto v = data::parse_integer(text, {0, 0xFFFFFFFF});
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
