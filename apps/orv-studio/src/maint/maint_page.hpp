#pragma once
// The drive-maintenance page state held by App, as far as the shell needs it: the page log and
// whether the gateway tunnel is open. The maintenance page brings its rows, worker and messages.

#include <cstdint>
#include <string>
#include <vector>

namespace maint {

/// A message of the maintenance page; its kinds come with the page.
struct MaintMessage {
  std::uint8_t kind = 0;
  bool operator==(const MaintMessage&) const = default;
};

struct MaintPage {
  std::vector<std::string> log;  ///< page log, oldest first
  bool tunnel = false;           ///< a maintenance worker holds the gateway tunnel

  /// No rows, no worker, and the first log line "log.ready" in the current language.
  static MaintPage create();
  bool tunnel_open() const { return tunnel; }
  /// Drops the tunnel's worker.
  void close_tunnel() { tunnel = false; }

  // The maintenance page fills these (maint_page.cpp).
  /// Turns a page message into worker actions.
  void update(const MaintMessage& message);
  /// Applies the worker's queued events (every Tick).
  void poll_events();
};

}  // namespace maint
