// The apply plan reader: whatever it accepts must write back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_update/apply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ap = orv_update::apply;
  auto plan = ap::parse_plan(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!plan) return 0;
  auto text = ap::plan_to_json(*plan);
  if (!text) __builtin_trap();  // paths read from JSON are valid UTF-8
  auto again = ap::parse_plan(*text);
  if (!again || !(*again == *plan)) __builtin_trap();
  return 0;
}
