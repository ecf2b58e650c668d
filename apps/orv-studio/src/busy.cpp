// App's busy predicates: plain field tests, called several times per tick.

#include "app.hpp"

bool App::is_bus_busy() const {
  return auto_poll_read || upload || od_read || pdo_bus.write_queue || pdo_bus.auto_sync_queue || node_probe ||
         lss.bitrate || lss.node_id || scratch.engine_flag || scratch_read || calib.active || calib.all_mode ||
         calib_bus.poll.active;
}

bool App::is_busy() const { return is_bus_busy() || pdo_bus.read_watch.active; }

bool App::any_scope_capturing() const {
  if (scope_capture.capturing) return true;
  for (const auto& [node, capturing] : scope_capture.parked_capturing)
    if (capturing) return true;
  return false;
}
