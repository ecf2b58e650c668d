#pragma once
// The ncursesw back end of the terminal UI: set-up and restore, one key with a time-out, copying
// a cell grid to the screen, and standard error held back while the UI owns the terminal.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "canvas.hpp"
#include "orv_common/error.hpp"

namespace orv_maintain_cli::tui {

/// A terminal colour for an RGB value: `index` in the terminal's numbering (-1 the default
/// colour), `dim` when the nearest a small palette offers is the default colour dimmed.
struct TermColour {
  int index = -1;
  bool dim = false;
  bool operator==(const TermColour&) const = default;
};
/// The nearest of what a terminal with `colours` colours offers (direct colour from 2^24 on).
/// Small palettes keep greys grey: a grey foreground never turns into a hue, nor black.
TermColour nearest_colour(const Rgb& c, int colours, bool background);

class Terminal {
 public:
  /// Raw mode, the alternate screen, standard error redirected into a pipe, and handlers that
  /// restore the terminal on fatal signals. Fails ("终端初始化失败: …") when standard input or
  /// output is not a terminal.
  static orv_common::Result<Terminal> open();
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();  // restores the terminal

  /// Waits up to `timeout` for one key; none on time-out or for other input (mouse, resize).
  /// Fails when the terminal's input is gone.
  orv_common::Result<std::optional<Key>> poll_key(std::chrono::milliseconds timeout);
  /// The current screen size.
  Canvas canvas() const;
  /// Copies the grid to the screen.
  orv_common::Result<void> show(const Canvas& canvas);
  /// Complete lines written to standard error since the last call.
  std::vector<std::string> take_stderr_lines();
  /// Leaves raw mode and the alternate screen and gives standard error back (idempotent); what
  /// was written to it and not yet taken goes to the real standard error then.
  void restore();

 private:
  Terminal() = default;
  bool open_ = false;
  std::string partial_;
};

}  // namespace orv_maintain_cli::tui
