// App's busy predicates: plain field tests, called several times per tick.

#include <algorithm>

#include "app.hpp"

namespace {
// A halt by SDO is a sequence of transfers (its state read, its word, a cyclic mode's held
// set-point) on the node's one SDO channel: no other job's transfer goes between them.
bool sdo_halt_in_flight(const App& app) {
  return std::any_of(app.bridge.sdo_halts.begin(), app.bridge.sdo_halts.end(),
                     [&](const auto& h) { return h.second.port == app.conn.port.path; });
}
}  // namespace

bool App::is_bus_busy() const { return bus_busy_but_run_read() || bridge.run_read; }

bool App::bus_busy_but_run_read() const {
  return sdo_book.auto_poll_read || sdo_book.upload || sdo_book.od_read || pdo_bus.write_queue || pdo_bus.auto_sync_queue || probe.node_probe ||
         lss.bitrate || lss.node_id || scratch.engine_flag || sdo_book.scratch_read || calib.active || calib.all_mode ||
         calib_bus.poll.active || sdo_halt_in_flight(*this);
}

bool App::is_busy() const { return is_bus_busy() || pdo_bus.read_watch.active; }

bool App::any_scope_capturing() const {
  if (scope_capture.capturing) return true;
  for (const auto& [node, capturing] : scope_capture.parked_capturing)
    if (capturing) return true;
  return false;
}
