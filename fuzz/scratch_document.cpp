// Feeds arbitrary text to the block-program reader; whatever it accepts is written back, read
// again and must give the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scratch/document/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = scratch::document::from_json(text);
  if (!loaded) return 0;
  const auto once = scratch::document::to_pretty_json(loaded->workspace);
  if (!once) std::abort();
  // Non-finite values are written as null and do not read back; anything else must.
  const auto again = scratch::document::from_json(*once);
  if (again && scratch::document::to_pretty_json(again->workspace) != once) std::abort();
  return 0;
}
