#pragma once
// Whether the oscilloscope's captures run, why they stopped and when the last frame came: App holds
// one `ScopeCapture` beside the page's `Scope`.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scope {

struct ScopeCapture {
  using Instant = std::chrono::steady_clock::time_point;
  std::optional<Instant> frame_time;               ///< when the last frame came
  bool capturing = false;                          ///< the target's capture runs
  std::optional<std::string> stopped_by;           ///< why the captures stopped, when not by the user
  std::map<std::uint8_t, bool> parked_capturing;   ///< node id -> its parked capture ran
};

}  // namespace scope
