// Calibration entry points that the bus services call. The calibration page fills them.

#include "app.hpp"

namespace calib {

// The calibration page marks the sub-modes the mask leaves out as unsupported.
void mark_unsupported_submodes(CalibState&) {}
// The calibration page moves an unsupported selection to the first supported sub-mode.
void pick_supported_submode(CalibState&) {}

}  // namespace calib

// The calibration page ends the running sub-mode as done and queues its result reads.
void App::calib_submode_done() {}
// The calibration page ends the running sub-mode as failed (and an all-sub-modes run with it).
void App::calib_submode_failed() {}
