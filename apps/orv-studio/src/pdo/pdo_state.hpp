#pragma once
// The PDO pages' state in App: what runs on the bus for them (`PdoBus`) and what the tables show
// being edited, selected and hovered (`PdoTable`). App holds one of each.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <set>
#include <string>

#include "data/pdo.hpp"
#include "message.hpp"
#include "pdo/pdo_queue.hpp"

/// A PDO table cell.
struct PdoCell {
  std::size_t pdo = 0;
  PdoField field{};
  bool operator==(const PdoCell&) const = default;
};

/// Widget operations on PDO cells asked for by the dispatch.
struct PdoWidgetRequests {
  std::optional<PdoCell> focus_select;  ///< focus the cell's input and select its text
  std::optional<PdoCell> select_all;    ///< select its text, focus unchanged
  std::optional<PdoCell> query_focus;   ///< ask whether it has the focus
  bool operator==(const PdoWidgetRequests&) const = default;
};

namespace pdo {

/// The PDO reads, writes and automatic set-up in flight, and what they read.
struct PdoBus {
  PdoReadWatch read_watch;
  std::optional<AutoPdoSyncQueue> auto_sync_queue;
  std::optional<PdoWriteQueue> write_queue;
  data::MappingCounts mapping_counts;            ///< mapping index -> count and entries read from the device
  std::set<std::uint8_t> auto_synced;            ///< nodes whose PDO setup is decided (this connection)
  /// Nodes not picked whose parked PDO list a Run read from the device (this connection, since
  /// their last boot-up).
  std::set<std::uint8_t> device_read;
  std::optional<std::uint8_t> auto_sync_deferred;  ///< node of a sync waiting for an idle bus
  /// The mappings the user wrote from the PDO page, by port and node, kept across connections: the
  /// automatic set-up does not replace one the drive still holds.
  std::map<std::pair<std::string, std::uint8_t>, std::map<std::uint16_t, std::vector<data::PdoMappingEntry>>>
      user_mappings;
};

/// The PDO tables' edited cell, selection, hover and the widget operations asked for.
struct PdoTable {
  std::optional<PdoCell> edit_cell;  ///< the cell being edited
  std::string edit_text;
  std::optional<std::size_t> selected;
  std::optional<std::size_t> hovered;
  PdoWidgetRequests widget_requests;
  /// Rows edited since the drive last confirmed them, as the drive holds them: live frames are
  /// decoded by these until a Write is acknowledged or a Read brings the drive's values.
  std::map<std::size_t, data::PdoConfig> held;
  std::map<std::size_t, data::PdoConfig> writing;  ///< the rows of the page's Write in flight, as sent
  mutable std::vector<data::PdoConfig> held_list;  ///< cache of `held_view`
};

/// Keeps row `row` of `list` as the drive holds it before the user's first edit of it.
inline void note_edit(PdoTable& t, const std::vector<data::PdoConfig>& list, std::size_t row) {
  if (row < list.size()) t.held.try_emplace(row, list[row]);
}
/// Forgets the held rows that the edits brought back to the drive's values, or that are gone.
inline void settle_edits(PdoTable& t, const std::vector<data::PdoConfig>& list) {
  std::erase_if(t.held, [&](const auto& e) { return e.first >= list.size() || list[e.first] == e.second; });
}
/// `list` as the drive holds it: the held rows in place of their edits. The cache is refreshed
/// element by element, so references taken from an earlier call stay valid.
inline const std::vector<data::PdoConfig>& held_view(const PdoTable& t, const std::vector<data::PdoConfig>& list) {
  if (t.held.empty()) return list;
  auto& out = t.held_list;
  if (out.size() != list.size()) out.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto it = t.held.find(i);
    const auto& want = it != t.held.end() ? it->second : list[i];
    if (!(out[i] == want)) out[i] = want;
  }
  return out;
}

}  // namespace pdo
