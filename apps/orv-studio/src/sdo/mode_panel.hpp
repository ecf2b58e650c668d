#pragma once
// The operation-mode panel as plain data: the modes the picker offers, each mode's parameter
// table and the rows of it on screen, which drive commands the drive's state allows, and the
// live line. No Qt here; sdo/mode_panel_view.cpp builds its widgets from these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/od.hpp"
#include "drive/cia402.hpp"

namespace sdo {

/// The picker's modes: none, then every mode whose bit of the supported-modes word (0x6502) is
/// set (all of them without a word). Bit = mode − 1 for 1–4 and mode − 2 for 6–10.
std::vector<data::OperationMode> mode_picker_options(std::optional<std::uint32_t> supported);

/// One picker option; `active` marks the mode the drive reports.
struct ModeOption {
  bool active = false;
  data::OperationMode mode;
  bool operator==(const ModeOption& o) const { return active == o.active && mode == o.mode; }
};
/// "● " before the label when active, else the label.
std::string mode_option_label(const ModeOption& o);

struct ModePicker {
  std::vector<ModeOption> options;
  std::size_t current = 0;  ///< the option of the selected mode
};
/// The options of `mode_picker_options`, the selected mode appended when missing, the device's
/// mode marked active (appended as an active option when missing).
ModePicker mode_picker(std::optional<std::uint32_t> supported, data::OperationMode selected,
                       std::optional<data::OperationMode> device_mode);

/// The device's mode from the mode display byte (1–4 and 6–10; anything else is none).
data::OperationMode device_mode_of(std::uint8_t display);

struct ParamAddress {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const ParamAddress&) const = default;
};
/// The mode's common parameters in display order (none for NONE).
const std::vector<ParamAddress>& mode_param_table(data::OperationMode mode);
/// The first entry position of each table pair that the list has, in table order.
std::vector<std::size_t> mode_param_positions(const std::vector<data::OdEntry>& entries, data::OperationMode mode);
/// The positions of the parameter rows within 80 px of the viewport (unbounded below when the
/// viewport is not known); row n spans [40n, 40n + 40).
std::vector<std::size_t> mode_param_rows(const std::vector<data::OdEntry>& entries, data::OperationMode mode,
                                         bool viewport_known, float offset, float viewport);

// ---- controls ------------------------------------------------------------------------------

/// The mode buttons' kinds; the values are `ModeButton::button`.
enum class ModeButtonKind : std::uint8_t { Start = 0, Immediately = 1, Relative = 2, Halt = 3 };
/// The kinds of the mode: PP Start, Halt, Immediately, Relative; HM and IP Start, Halt; the rest Halt.
std::vector<ModeButtonKind> mode_button_kinds(data::OperationMode mode);

/// What enabling the panel's commands reads.
struct CommandContext {
  bool rpdo_route = false;                 ///< link usable and the node Operational
  std::optional<std::uint16_t> statusword;  ///< the live feedback's statusword
};
/// Whether `command` may be sent now: a route, live feedback and a state that takes it.
bool command_allowed(const CommandContext& ctx, drive::Cia402Command command);

/// Live feedback is present and the drive is powered (quick stop, ready, switched on, enabled).
bool drive_powered(std::optional<std::uint16_t> statusword);

/// The state name of the live line in the current language ("Operation enabled", "Fault" …, "Unknown state").
std::string live_state_name(std::uint16_t statusword);
/// "PP" … "CST" of a raw mode display byte; "NONE" for 5 and anything outside 1..10.
std::string_view live_mode_name(std::uint8_t display);

enum class Tone : std::uint8_t { Success, Warning, Danger, Faint };
struct LiveLine {
  char32_t glyph = 0;
  std::string text;
  Tone tone = Tone::Faint;
  bool operator==(const LiveLine&) const = default;
};
/// "{state} · {mode}" with its tone, or the waiting text without feedback.
/// `halted`: the controlword the drive holds carries the halt bit; an enabled drive says so.
/// A mode display nobody sent shows as "?".
LiveLine live_line(std::optional<std::uint16_t> statusword, std::optional<std::uint8_t> mode_display, bool halted = false);

}  // namespace sdo
