// The release manifest reader and the name it derives for each entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_maintain/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = orv_maintain::remote::parse_manifest(text);
  if (manifest) {
    for (const auto& f : manifest->firmwares) {
      auto product = orv_maintain::remote::product_to_u32(f.product);
      if (!product) __builtin_trap();  // a manifest that reads has numeric products only
      const auto name = orv_maintain::remote::normalized_name(*product, f.version);
      if (name.find('/') != std::string::npos) __builtin_trap();
      (void)orv_maintain::remote::redact_url(f.url);
    }
  }
  return 0;
}
