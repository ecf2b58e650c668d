#pragma once
// What the sidebar's rows and the operation-mode panel read of App, gathered once per render.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "device/image/image.hpp"
#include "sdo/mode_panel.hpp"
#include "sdo/od_list.hpp"
#include "theme/styles.hpp"

struct App;

namespace sdo {

/// What every entry row of a render shares.
struct RowContext {
  bool enabled = false;  ///< connected with a target node: inputs editable, presses read
  const std::set<std::pair<std::uint16_t, std::uint8_t>>* received = nullptr;  ///< the target's read objects
  const device::image::DeviceImage* image = nullptr;  ///< what the target's device confirmed
  std::optional<std::pair<std::uint16_t, std::uint8_t>> polling;  ///< the automatic poll's object
  const std::map<std::size_t, std::string>* buffers = nullptr;   ///< typed, unwritten texts
  /// Texts written or waiting to be written that the drive has not confirmed yet, by row.
  std::map<std::size_t, std::string> pending;
  /// Texts of writes dropped unsent (a newer command overtook them), by row.
  std::map<std::size_t, std::string> not_sent;
  std::optional<std::size_t> hovered;
  std::optional<std::size_t> editing;  ///< the row whose editor is in use

  ReadMark mark(const data::OdEntry& e) const;
  /// The input's text: the row's buffer, else its pending write, else the write not sent, else
  /// the entry's value text (`value_text`).
  std::string input_text(std::size_t row, const data::OdEntry& e) const;
  /// The row shows a write the drive has not confirmed (and no typed text over it).
  bool shows_pending(std::size_t row) const {
    return pending.contains(row) && !(buffers && buffers->contains(row));
  }
  /// The row shows a write that was not sent (and nothing typed or pending over it).
  bool shows_not_sent(std::size_t row) const {
    return not_sent.contains(row) && !pending.contains(row) && !(buffers && buffers->contains(row));
  }
};
/// The value text a row shows: a number in the form an SDO read gives it (decimal for integers,
/// three decimals for REAL32), whatever wrote it; other texts as they are.
std::string value_text(const data::OdEntry& e);
/// A write the drive accepted: the rows of that object show the written value, as a read would.
void show_written_value(std::vector<data::OdEntry>& rows, std::uint16_t index, std::uint8_t sub, std::uint32_t value);
RowContext row_context(const App& app);

/// What the operation-mode panel's enabling reads.
struct PanelContext {
  bool link_usable = false;       ///< connected with a target node
  bool node_operational = false;
  bool write_allowed = false;     ///< link usable and the node Operational or pre-operational
  std::optional<std::uint16_t> statusword;  ///< the target's live feedback
  /// The mode display the drive sent (its TPDO, else its last SDO answer); none when it sent none.
  std::optional<std::uint8_t> mode_display;
  CommandContext commands() const { return {link_usable && node_operational, statusword}; }
  bool rpdo_route() const { return link_usable && node_operational; }
  bool powered() const { return drive_powered(statusword); }
  /// The device's mode, none without live feedback.
  std::optional<data::OperationMode> device_mode() const {
    return statusword && mode_display ? std::optional(device_mode_of(*mode_display)) : std::nullopt;
  }
};
PanelContext panel_context(const App& app);

/// The sidebar's tab labels: no bar; hovered `hover`, selected `surface_raised`, others bare and
/// muted; corners 6 at the top only (label_radius), none at the bottom.
theme::TabStyle tab_bar_style(const theme::StudioPalette& p, theme::TabStatus s);

}  // namespace sdo
