// Feeds arbitrary text to the EDS reader and everything derived from a parsed file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eds/model.hpp"
#include "eds/reader.hpp"

// Text the reader refuses ends the run early; an accepted file goes through each derivation with
// the results discarded, so only a crash or a sanitizer stop shows a problem.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = eds::parse_eds_text(text);
  if (!f) return 0;
  // Low seven bits of the first byte, so 0 to 127: 0x85 gives node 5.
  const std::uint8_t node = size ? data[0] & 0x7F : 1;
  (void)eds::od_entries(*f, node);
  (void)eds::eds_default_rpdos(*f, node);
  (void)eds::eds_default_tpdos(*f, node);
  (void)eds::eds_identity(*f);
  (void)eds::eds_supported_modes(*f);
  (void)eds::eds_device_nodes(*f);
  for (const auto& [key, o] : f->objects) {
    (void)eds::eval_node_id_expr(o.default_value, node);
    (void)eds::parse_eds_int(o.name);
  }
  return 0;
}
