#pragma once
// The dictionary model in App: the EDS models per node and the one in use for the target, the
// node list, the target's working dictionary and PDO lists with their defaults, and what is set
// aside for the other nodes while one is the target.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/types.hpp"
#include "eds/library.hpp"
#include "message.hpp"
#include "scope/scope.hpp"

/// What one EDS yields for one node id.
struct NodeModel {
  std::string eds_name;
  std::vector<data::OdEntry> od_entries;
  std::vector<data::PdoConfig> pdo_configs;
  std::optional<std::uint32_t> supported_modes;
  std::uint8_t node_id = 1;                 ///< the node its `$NODEID` values and COB-IDs are built for
  std::shared_ptr<const eds::EdsFile> eds;  ///< the file it came from; none for the built-in sample
  bool operator==(const NodeModel&) const = default;
};

/// What is set aside for a node while another one is the target.
struct ParkedNodeState {
  std::string eds_name;                       ///< the model in use when it was parked
  std::vector<data::PdoConfig> pdo_configs;  ///< as the drive holds them
  std::map<std::size_t, data::PdoConfig> pdo_edits;  ///< rows edited and not written
  std::vector<std::string> values;            ///< value text of every working entry, in order
  std::optional<std::uint32_t> supported_modes;
  bool mode_picker_dirty = false;
  data::OperationMode selected_mode;
  bool operator==(const ParkedNodeState& o) const {
    return eds_name == o.eds_name && pdo_configs == o.pdo_configs && pdo_edits == o.pdo_edits && values == o.values &&
           supported_modes == o.supported_modes && mode_picker_dirty == o.mode_picker_dirty &&
           selected_mode == o.selected_mode;
  }
};

/// No operator==: neither the EDS library nor a scope compares.
struct DictionaryState {
  NodeModel default_model;
  std::string eds_name;
  eds::EdsLibrary eds_library;
  std::vector<data::NodeInfo> nodes;
  NodeTarget target;
  std::string target_port;  ///< the port the target was picked on; empty: picked with none open (the next one opened)
  std::vector<data::OdEntry> od_entries;
  std::vector<data::OdEntry> od_defaults;
  std::vector<data::PdoConfig> pdo_configs;
  std::vector<data::PdoConfig> pdo_defaults;
  std::optional<std::uint32_t> supported_modes;
  std::map<std::uint8_t, NodeModel> node_models;         ///< models of single nodes (identity match, EDS load)
  std::map<std::uint8_t, ParkedNodeState> parked_states;
  std::map<std::uint8_t, scope::Scope> parked_scopes;
};
