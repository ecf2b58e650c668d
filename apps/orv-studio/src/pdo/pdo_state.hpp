#pragma once
// The PDO pages' state in App: what runs on the bus for them (`PdoBus`) and what the tables show
// being edited, selected and hovered (`PdoTable`). App holds one of each. The PDOs as the device
// holds them are the list (`dict.pdo_configs` for the target) that the device image confirms; a
// user's edit is a draft beside it until written and acknowledged.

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
  /// The PDOs each node's drive channel was last told it holds, by port and node.
  std::map<std::pair<std::string, std::uint8_t>, std::vector<data::PdoConfig>> told_layouts;
};

/// The PDO tables' edited cell, selection, hover and the widget operations asked for.
struct PdoTable {
  std::optional<PdoCell> edit_cell;  ///< the cell being edited
  std::string edit_text;
  std::optional<std::size_t> selected;
  std::optional<std::size_t> hovered;
  PdoWidgetRequests widget_requests;
  /// The user's edits not yet written and acknowledged, by row of the device's list (`dict.pdo_configs`):
  /// drawn marked; live frames, the drive channel and the block bridge never see them.
  std::map<std::size_t, data::PdoConfig> drafts;
};

/// Row `row` as the page shows it: its draft, else the device's row.
inline const data::PdoConfig& page_row(const PdoTable& t, const std::vector<data::PdoConfig>& device, std::size_t row) {
  const auto it = t.drafts.find(row);
  return it != t.drafts.end() ? it->second : device[row];
}
/// The draft of row `row` (which must exist), begun from the device's row at its first edit.
inline data::PdoConfig& draft(PdoTable& t, const std::vector<data::PdoConfig>& device, std::size_t row) {
  return t.drafts.try_emplace(row, device[row]).first->second;
}
/// Drops the drafts that came back to the device's row, and those of rows gone.
inline void settle_drafts(PdoTable& t, const std::vector<data::PdoConfig>& device) {
  std::erase_if(t.drafts, [&](const auto& e) { return e.first >= device.size() || device[e.first] == e.second; });
}
/// The page's rows of `kind` in list order, drafts in place.
inline std::vector<data::PdoConfig> page_rows_of_kind(const PdoTable& t, const std::vector<data::PdoConfig>& device,
                                                      data::PdoKind kind) {
  std::vector<data::PdoConfig> out;
  for (std::size_t i = 0; i < device.size(); ++i)
    if (device[i].kind == kind) out.push_back(page_row(t, device, i));
  return out;
}

}  // namespace pdo
