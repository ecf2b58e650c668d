// The sidebar's App glue: the per-node PDO lookup and the operation-mode panel's parameter rows.

#include "app.hpp"
#include "sdo/mode_panel.hpp"

const std::vector<data::PdoConfig>& App::pdo_configs_for_node(std::uint8_t node) const {
  if (target.node_id() == node) return pdo_configs;
  if (const auto it = parked_states.find(node); it != parked_states.end()) return it->second.pdo_configs;
  return pdo_defaults;
}

std::vector<std::size_t> App::mode_param_rows() const { return sdo::mode_param_positions(od_entries, selected_mode); }
