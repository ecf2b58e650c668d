#pragma once
// The self-update state held by App: what the shell reads (the automatic-check flag, the dialog
// flag, the status) and the dialog's messages. The update dialog and its worker fill it in.

#include <cstdint>
#include <string>
#include <variant>

namespace update {

struct UpdateMessage {
  struct AutoCheck { bool operator==(const AutoCheck&) const = default; };      ///< the check 3 s after start
  struct CheckNow { bool operator==(const CheckNow&) const = default; };        ///< menu entry
  struct CloseDialog { bool operator==(const CloseDialog&) const = default; };  ///< backdrop, Escape
  struct Install { bool operator==(const Install&) const = default; };          ///< install the staged release
  struct SkipVersion { bool operator==(const SkipVersion&) const = default; };
  struct SetAutoCheck {
    bool on = false;
    bool operator==(const SetAutoCheck&) const = default;
  };

  using Variant = std::variant<AutoCheck, CheckNow, CloseDialog, Install, SkipVersion, SetAutoCheck>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  UpdateMessage(T x) : v(std::move(x)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  bool operator==(const UpdateMessage&) const = default;
};

enum class UpdateStatus : std::uint8_t {
  Idle = 0, Checking = 1, UpToDate = 2, Available = 3, Downloading = 4, Ready = 5, Applying = 6, Failed = 7,
};

struct UpdateState {
  bool auto_check = true;             ///< copy of auto_check_update at start
  std::string skipped_version;        ///< copy of skipped_update_version at start
  bool dialog_shown = false;
  UpdateStatus status = UpdateStatus::Idle;

  /// The state at start, from a fresh configuration load.
  static UpdateState load();

  /// Handles one dialog message. Install leaves the status alone while nothing is staged.
  void update(const UpdateMessage& message);
  /// Applies the update worker's queued events (none without a worker).
  void poll() {}

  bool operator==(const UpdateState&) const = default;
};

}  // namespace update
