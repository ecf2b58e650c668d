// Upload reports in any order and number, as a gateway may send them for one segmented upload:
// the assembled bytes only ever grow from reports that join on, stay within the largest upload,
// and an upload that ends well hands over exactly what was assembled.
#include <cstdlib>

#include "serial/serial_link.hpp"

namespace sdk = canopen_gateway_sdk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serial::UploadAssembler up;
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const auto before = up.bytes();
    sdk::UploadReport report{sdk::UploadReport::Start{}};
    switch (byte() % 4) {
      case 0: report.value = sdk::UploadReport::Start{static_cast<std::uint8_t>(byte() % 3), byte()}; break;
      case 1:
      case 2: {
        // Offsets near the end of what is held, now and then anywhere; lengths up to a payload.
        std::uint32_t offset = std::uint32_t{byte()} << 24 | std::uint32_t{byte()} << 8;
        if (byte() < 0xF0) {
          const std::size_t back = byte();
          offset = static_cast<std::uint32_t>(before.size() > back ? before.size() - back : 0);
        }
        sdk::UploadReport::Data d{offset, {}};
        const std::size_t n = std::size_t{byte()} * 4;
        for (std::size_t i = 0; i < n; ++i) d.bytes.push_back(byte());
        report.value = std::move(d);
        break;
      }
      case 3: {
        canopen_gateway_sdk_codec::SdoResponse r;
        r.status = byte() % 3;
        r.value = byte() < 0x80 ? 0x05040005 : byte();
        report.value = sdk::UploadReport::Done{r};
        break;
      }
    }
    const auto step = up.on_report(report);
    if (up.bytes().size() > serial::UploadAssembler::kMaxUploadBytes) std::abort();
    if (const auto* d = std::get_if<sdk::UploadReport::Data>(&report.value); d && !step.outcome) {
      // What lies before the report's offset is kept as it was.
      const std::size_t keep = std::min<std::size_t>(d->offset, before.size());
      if (up.bytes().size() < keep || !std::equal(before.begin(), before.begin() + keep, up.bytes().begin())) std::abort();
    }
    if (step.outcome) {
      if (step.outcome->has_value() && **step.outcome != up.bytes()) std::abort();
      return 0;  // the caller ends the upload here
    }
  }
  return 0;
}
