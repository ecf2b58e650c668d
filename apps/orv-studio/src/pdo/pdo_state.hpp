#pragma once
// The PDO pages' state in App: what runs on the bus for them (`PdoBus`) and what the tables show
// being edited, selected and hovered (`PdoTable`). App holds one of each.

#include <cstddef>
#include <cstdint>
#include <optional>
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
  std::optional<std::uint8_t> auto_sync_deferred;  ///< node of a sync waiting for an idle bus
};

/// The PDO tables' edited cell, selection, hover and the widget operations asked for.
struct PdoTable {
  std::optional<PdoCell> edit_cell;  ///< the cell being edited
  std::string edit_text;
  std::optional<std::size_t> selected;
  std::optional<std::size_t> hovered;
  PdoWidgetRequests widget_requests;
};

}  // namespace pdo
