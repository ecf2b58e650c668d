#pragma once
// Object-dictionary entries, the nodes the studio knows, and the built-in sample data that stands
// in for a drive when no EDS file can be read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/types.hpp"

namespace data {

/// One object or sub-object of a dictionary.
struct OdEntry {
  std::string name;
  /// The default as display text; in a node's working copy, the current value text.
  std::string default_value;
  std::string unit;
  /// The name of the whole object, only for entries from an EDS section naming a whole object.
  std::optional<std::string> object_name;
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  bool pdo_mappable = false;
  OdCategory category = OdCategory::Manufacturer;
  AccessType access = AccessType::Ro;
  DataType data_type = DataType::UNSIGNED32;

  bool operator==(const OdEntry&) const = default;
};

/// The first entry with that index and sub-index, front to back; nullptr when none.
const OdEntry* find_entry(const std::vector<OdEntry>& entries, std::uint16_t index, std::uint8_t sub_index);
OdEntry* find_entry(std::vector<OdEntry>& entries, std::uint16_t index, std::uint8_t sub_index);

/// Last known network state of a node.
enum class NodeState : std::uint8_t { Unknown = 0, Stopped = 1, Operational = 2, PreOperational = 3, Offline = 4 };

/// One node the studio knows.
struct NodeInfo {
  std::string name;
  std::string model;
  std::uint16_t last_emcy = 0;
  NodeState state = NodeState::Unknown;
  std::uint8_t node_id = 0;

  bool operator==(const NodeInfo&) const = default;
};

/// The 62 entries of the built-in sample dictionary, duplicates included, in table order.
std::vector<OdEntry> builtin_sample_od();

/// The four sample nodes 1 to 4.
std::vector<NodeInfo> sample_devices();

}  // namespace data
