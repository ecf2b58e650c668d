#pragma once
// PDO configuration records: communication parameters and a mapping that fits the 8 data bytes
// of a CAN frame, the default layout, the mapping edits and the folding of values read back.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/od.hpp"
#include "data/types.hpp"

namespace data {

enum class PdoKind : std::uint8_t { RPDO = 0, TPDO = 1 };

/// "RPDO" or "TPDO".
std::string_view to_string(PdoKind kind);

/// One mapped object.
struct PdoMappingEntry {
  std::string name;
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  DataType data_type = DataType::UNSIGNED32;
  std::uint8_t bit_length = 0;

  bool operator==(const PdoMappingEntry&) const = default;
};

/// One PDO.
struct PdoConfig {
  PdoKind kind = PdoKind::RPDO;
  std::uint8_t number = 1;
  /// Valid on the device (bit 31 of its COB-ID clear).
  bool enabled = false;
  /// The 11-bit CAN identifier, never the valid bit or other high bits.
  std::uint32_t cob_id = 0;
  std::uint16_t comm_index = 0;
  std::uint16_t mapping_index = 0;
  std::uint8_t transmission_type = 0;
  /// Microseconds; the device holds units of 100 µs in 16 bits, so up to 6 553 500 µs.
  std::uint32_t inhibit_time_us = 0;
  std::uint16_t event_timer_ms = 0;
  std::uint8_t sync_start = 0;
  std::vector<PdoMappingEntry> mappings;

  /// Sum of bit_length / 8 over the entries (entries under 8 bits count nothing).
  std::size_t used_bytes() const;
  /// 8 minus the used bytes, 0 when more than 8 are used.
  std::size_t free_bytes() const;

  bool operator==(const PdoConfig&) const = default;
};

/// "RPDO1" … "TPDO4".
std::string to_string(const PdoConfig& pdo);

/// What a device answered for one mapping parameter since its sub-index 0 was read.
struct MappingRead {
  /// The entry count announced in sub-index 0; none before it has been read.
  std::optional<std::uint8_t> count;
  /// Entry values by sub-index, zero-length ones included; the last reply for a sub-index wins.
  std::map<std::uint8_t, std::uint32_t> entries;
  /// A later read of sub-index 0 found another count: the entries are read again.
  bool reread = false;

  bool operator==(const MappingRead&) const = default;
};

/// Mapping index → what was read of it.
using MappingCounts = std::map<std::uint16_t, MappingRead>;

/// Whether mapping `mapping_index` has been read whole: sub-index 0 and every entry 1..count
/// answered. A mapping that is not whole (a read failed or is still running) must not be
/// written back: the entries missing from it would be removed from the device.
bool mapping_read_complete(const MappingCounts& counts, std::uint16_t mapping_index);

/// One object of a mapping as read from or wanted on a device.
struct MappingItem {
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  std::uint8_t bit_length = 0;
};

/// The eight PDOs assumed for node `node_id` before anything has been read.
std::vector<PdoConfig> default_pdo_layout(std::uint8_t node_id);

/// Appends `entry` when its type is scalar and fits the free bytes; false when refused.
bool pdo_mapping_add(PdoConfig& pdo, const OdEntry& entry);
/// Replaces the entry at `position` when the new one fits in place; false when refused.
bool pdo_mapping_replace(PdoConfig& pdo, std::size_t position, const OdEntry& entry);
/// Removes and returns the entry at `position`; none (and no change) past the end.
std::optional<PdoMappingEntry> pdo_mapping_remove(PdoConfig& pdo, std::size_t position);

/// A copy of `pdo`, switched on, with `items` merged into its mapping (same object: new bit
/// length; otherwise appended, named and typed from `od`); none when it would exceed 8 bytes.
std::optional<PdoConfig> apply_mapping_read(const PdoConfig& pdo, std::span<const MappingItem> items,
                                            const std::vector<OdEntry>& od);

/// Stores one value read from `pdo`'s communication parameter (sub 1 COB-ID and valid bit, 2
/// transmission type, 3 inhibit time in 100 µs units, 5 event timer, 6 SYNC start); false, and no
/// change, for any other sub-index.
bool apply_comm_value(PdoConfig& pdo, std::uint8_t sub_index, std::uint32_t value);

/// A mapping entry read from a device: named and typed from `od`, else named by its address and
/// typed by its width (16 UNSIGNED16, 32 UNSIGNED32, otherwise UNSIGNED8).
PdoMappingEntry mapping_entry_from_device(const std::vector<OdEntry>& od, std::uint16_t index, std::uint8_t sub_index,
                                          std::uint8_t bit_length);

/// Folds one value read from a PDO's communication or mapping parameter into `pdos`; true when
/// the value was taken or deliberately ignored, false when index/sub-index are not handled.
bool apply_pdo_comm_param(std::vector<PdoConfig>& pdos, const std::vector<OdEntry>& od, MappingCounts& counts,
                          std::uint16_t index, std::uint8_t sub_index, std::uint32_t value);

}  // namespace data
