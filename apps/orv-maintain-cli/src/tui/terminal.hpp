#pragma once
// The ncursesw back end of the terminal UI: set-up and restore, one key with a time-out, and
// copying a cell grid to the screen.

#include <chrono>
#include <optional>

#include "app.hpp"
#include "canvas.hpp"
#include "orv_common/error.hpp"

namespace orv_maintain_cli::tui {

class Terminal {
 public:
  /// Raw mode, the alternate screen and handlers that restore the terminal on fatal signals.
  static orv_common::Result<Terminal> open();
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();  // restores the terminal

  /// Waits up to `timeout` for one key; none on time-out or for other input (mouse, resize).
  std::optional<Key> poll_key(std::chrono::milliseconds timeout);
  /// The current screen size.
  Canvas canvas() const;
  /// Copies the grid to the screen.
  orv_common::Result<void> show(const Canvas& canvas);
  /// Leaves raw mode and the alternate screen (idempotent).
  void restore();

 private:
  Terminal() = default;
  bool open_ = false;
};

}  // namespace orv_maintain_cli::tui
