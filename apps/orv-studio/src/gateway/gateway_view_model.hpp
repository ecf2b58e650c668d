#pragma once
// What the gateway firmware dialog shows, worked out from its page record without Qt: the version,
// package and phase lines, the progress bar and its text, the warning, the three buttons with
// their enabling, the status line and the last six log lines. gateway_view.cpp mirrors it.

#include <optional>
#include <string>

#include "gateway/gateway_page.hpp"
#include "message.hpp"

namespace gateway {

struct DialogButton {
  std::string label;
  std::optional<Message> message;  ///< none: it cannot be pressed
  bool operator==(const DialogButton&) const = default;
};

struct DialogModel {
  std::string title;
  std::string app_version;             ///< "Gateway version: …", "probing…" or "unknown"
  std::optional<std::string> boot_version;
  std::string local;                   ///< the package line, or the no-package line
  std::string phase;
  std::string notice;
  std::string done_text;
  std::optional<float> progress;       ///< 0..1, while updating with a known total
  std::string progress_text;           ///< "{done}/{total} B"
  std::optional<std::string> warning;  ///< while updating
  DialogButton refresh, fetch, upgrade;
  std::optional<std::string> status;
  std::string log;                     ///< the last six lines joined by line feeds
  std::string close;
  bool operator==(const DialogModel&) const = default;
};

/// The dialog's content for the page record; labels in the current language.
DialogModel view(const GatewayPage& page);

/// The log pane shows this many of the newest lines.
inline constexpr std::size_t kShownLogLines = 6;

}  // namespace gateway
