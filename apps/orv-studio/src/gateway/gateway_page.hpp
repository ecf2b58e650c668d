#pragma once
// The gateway firmware dialog state held by App; the dialog brings its jobs and package scan.

#include <cstdint>

namespace gateway {

enum class GatewayFirmwareMessage : std::uint8_t { Probe = 0, FetchCatalogue = 1, StartUpdate = 2, Close = 3 };

struct GatewayPage {
  bool probing = false;   ///< a probe or fetch job runs
  bool updating = false;  ///< the update job runs
  bool operator==(const GatewayPage&) const = default;
};

}  // namespace gateway
