#pragma once
// Whether a node's live TPDOs carry its mode display (0x6061:00): a mode write is then confirmed
// by the frames, and an SDO read-back would only put a routine answer over the mode's notice.
// Logic file: no Qt.

#include <cstdint>

struct App;

namespace drive {

/// True when `node` is Operational, its TPDO feedback is live and an enabled TPDO maps 0x6061:00.
bool mode_display_in_tpdo(const App& app, std::uint8_t node);

}  // namespace drive
