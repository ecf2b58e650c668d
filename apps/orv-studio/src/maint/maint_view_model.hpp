#pragma once
// What the drive-maintenance page shows, worked out from the page record and a palette without Qt:
// the derived flags, the action bar, the device card with its rows and choosers, and the log.
// maint_view.cpp only mirrors these records into widgets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "list_builders.hpp"
#include "maint/maint_page.hpp"
#include "theme/theme.hpp"

namespace maint {

/// The flags the view derives on every draw.
struct Derived {
  bool editable = false;             ///< tunnel ready and not known unsupported
  bool selection_usable = false;     ///< editable, the selected row exists, is not busy and not jumped
  bool update_possible = false;      ///< selection usable and the row has an available firmware
  bool update_all_possible = false;  ///< editable and at least one row is updatable
  bool any_busy = false;
  bool has_worker = false;
  bool operator==(const Derived&) const = default;
};
Derived derive(const MaintPage& page);

/// A glyph-and-label button; without a message it is disabled and both are muted.
struct ActionButton {
  char32_t glyph = 0;
  std::string label;
  theme::Color glyph_color;
  theme::Color label_color;
  std::optional<MaintMessage> message;
  bool operator==(const ActionButton&) const = default;
};
ActionButton action_button(char32_t glyph, std::string label, theme::Color icon, std::optional<MaintMessage> message,
                           const theme::StudioPalette& p);

/// "CiA402" for 0, "KLIPPER" for any other code.
std::string protocol_label(std::uint32_t code);
/// An entry of the protocol chooser; shows itself through protocol_label.
struct ProtocolOption {
  std::uint8_t code = 0;
  std::string text() const { return protocol_label(code); }
  bool operator==(const ProtocolOption&) const = default;
};

/// A settings cell: plain text, or a chooser whose option i sends messages[i].
struct SettingCell {
  std::string text;                   ///< the plain text (no chooser)
  std::vector<std::string> options;   ///< empty: plain text
  std::vector<MaintMessage> messages;
  int current = -1;                   ///< the option holding the value
  bool chooser() const { return !options.empty(); }
  bool operator==(const SettingCell&) const = default;
};

struct DeviceRow {
  std::uint32_t uuid = 0;
  bool selected = false;
  bool marker = false;                ///< U+F192 in the marker cell
  theme::Color background;
  theme::Color text_color;            ///< every cell but the status
  std::string uuid_text, node, version, product;
  SettingCell can_id, baud, protocol;
  std::string status;
  theme::Color status_color;
  bool operator==(const DeviceRow&) const = default;
};
DeviceRow device_row(const DeviceUi& row, bool editable, bool selected, bool hovered, const theme::StudioPalette& p);

struct DeviceTable {
  std::string title;                  ///< "Devices (n)"
  std::optional<std::string> hint;    ///< the select hint (rows, nothing selected)
  std::vector<std::string> headers;   ///< eight column titles
  std::vector<DeviceRow> rows;
  std::string empty_title, empty_hint;  ///< without rows
  bool operator==(const DeviceTable&) const = default;
};
DeviceTable device_table(const MaintPage& page, const theme::StudioPalette& p);

struct PageModel {
  std::vector<ActionButton> left;     ///< Update, Save, Locate LED, Jump to App
  std::vector<ActionButton> right;    ///< Update All, Refresh, Check for updates
  bool warning = false;               ///< the power-off line (any row busy)
  std::string warning_text;
  DeviceTable table;
  std::string log_title;
  std::vector<TextLine> log;
  bool operator==(const PageModel&) const = default;
};
PageModel view(const MaintPage& page, const theme::StudioPalette& p);

/// Column weights of the eight columns after the 18 px marker cell.
inline constexpr int kColumnWeights[8] = {3, 2, 3, 3, 4, 4, 4, 5};
/// The bit rates of the chooser, kbit/s, in order.
inline constexpr std::uint32_t kBaudrates[6] = {1000, 800, 500, 250, 125, 100};

}  // namespace maint
