#include "calib/calib_state.hpp"

namespace calib {

void CalibState::reset() {
  CalibState fresh;
  fresh.results[0] = results[0];
  fresh.selected_submode = selected_submode;
  *this = std::move(fresh);
}

}  // namespace calib
