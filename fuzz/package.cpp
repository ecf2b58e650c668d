// Firmware package loading from arbitrary bytes (ZIP container, entries, info.toml).
#include <cstddef>
#include <cstdint>
#include <span>

#include "orv_maintain/firmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fw = orv_maintain::firmware::Firmware::from_bytes(std::span(data, size), "fuzz.zip");
  if (fw && fw->info.size != fw->data.size()) __builtin_trap();
  if (fw) (void)orv_maintain::firmware::FirmwareLoader::parse_version(fw->info.version);
  return 0;
}
