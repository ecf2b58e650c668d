#pragma once
// What the update dialog and the Settings dialog's software-update section show, worked out from
// UpdateState without Qt: texts in the current language, colour roles, the progress bar and the
// buttons. The Qt view (update_view.hpp) only lays these out.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update/update_state.hpp"

namespace update {

/// Palette roles of the texts.
enum class Tone : std::uint8_t { Primary, Secondary, Success, Warning, Danger };
/// Text settings: header 14, body 13, detail 12, last-failure 11.
enum class LineKind : std::uint8_t { Header, Body, Detail, LastFailure };

struct Line {
  LineKind kind = LineKind::Body;
  std::string text;  ///< may be empty (an empty line keeps its place)
  Tone tone = Tone::Secondary;
  bool operator==(const Line&) const = default;
};

/// The 30 px bar, 0..1.
struct Bar {
  float fraction = 0;
  bool operator==(const Bar&) const = default;
};

enum class Button : std::uint8_t { Check, Retry, Download, Skip, InstallNow };
/// A row of action buttons (spacing 8).
using Buttons = std::vector<Button>;

using Element = std::variant<Line, Bar, Buttons>;

struct Body {
  std::vector<Element> elements;  ///< top to bottom
  int spacing = 8;
  bool operator==(const Body&) const = default;
};

/// The status body of the dialog.
Body view_body(const UpdateState& s);
/// The Check button, or with `retry` the Retry button; both send Check.
Button view_check_buttons(bool retry);
std::string button_label(Button b);
UpdateMessage button_message(Button b);

/// The install cannot be replaced in place (none detected, or not writable): no Download.
bool is_system_package(const UpdateState& s);
/// size / 2^20 with one decimal: 1572864 gives "1.5".
std::string size_mb(std::uint64_t size);
/// Downloaded / total capped at 1; 0 without a total or with a total of 0.
float progress_fraction(const UpdateState& s);
/// update.progress, or update.progress_unknown without a (non-zero) total.
std::string progress_text(const UpdateState& s);

struct SettingsSection {
  std::string title;                       ///< update.settings.section, body line, secondary
  std::string current;                     ///< update.current_version, detail line, primary
  std::string auto_check_label;
  bool auto_check = false;
  std::optional<std::string> skipped;      ///< update.skipped, with the Clear button
  std::string clear_label;
  std::optional<std::string> last_failed;  ///< update.last_failed, danger
  bool operator==(const SettingsSection&) const = default;
};
SettingsSection view_settings_section(const UpdateState& s);

}  // namespace update
