#pragma once
// From a parsed EDS to the typed records of the dictionary model: entries, the node of a file
// loaded by hand, the default PDOs, the supported modes and the identity. Nothing here fails:
// what the file lacks takes a fixed fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/types.hpp"
#include "eds/reader.hpp"

namespace eds {

/// The identity an EDS describes; 0 where the file gives none.
struct EdsIdentity {
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t revision = 0;
  std::uint32_t serial = 0;

  bool operator==(const EdsIdentity&) const = default;
};

/// CiA 306 type code → DataType; unknown codes (0, 0x0F, 0x15, 0x1B …) give UNSIGNED32.
data::DataType data_type_from_code(std::uint16_t code);
/// The reader's access code (ro 0, wo 1, rw 2, rww 3, rwr 4, other 5) → AccessType.
data::AccessType access_from_code(std::uint8_t code);

/// The record of index:sub, nullptr when the file has none.
const EdsObject* find_object(const EdsFile& eds, std::uint16_t index, std::uint8_t sub_index);

/// Whether the file describes at least one object (a record with a non-zero index).
bool has_objects(const EdsFile& eds);

/// One entry per record with a non-zero index, `$NODEID` defaults evaluated for `node_id`,
/// sorted by index then sub-index.
std::vector<data::OdEntry> od_entries(const EdsFile& eds, std::uint8_t node_id);

/// One node (id 1, Operational) named by VendorName with model ProductName ("Unknown" if absent).
std::vector<data::NodeInfo> eds_device_nodes(const EdsFile& eds);

/// One PDO from its communication and mapping parameter records.
data::PdoConfig parse_eds_pdo(const EdsFile& eds, std::uint16_t comm_index, std::uint16_t mapping_index,
                              data::PdoKind kind, std::uint8_t node_id, std::uint8_t number);

/// RPDO1–4 from 0x1400–0x1403 / 0x1600–0x1603.
std::vector<data::PdoConfig> eds_default_rpdos(const EdsFile& eds, std::uint8_t node_id);
/// TPDO1–4 from 0x1800–0x1803 / 0x1A00–0x1A03.
std::vector<data::PdoConfig> eds_default_tpdos(const EdsFile& eds, std::uint8_t node_id);

/// The default of 0x6502:00 as a number; none when missing or not a number.
std::optional<std::uint32_t> eds_supported_modes(const EdsFile& eds);

/// 0x1018 sub 1–4, with VendorNumber, ProductNumber and RevisionNumber of [DeviceInfo] as fallbacks.
EdsIdentity eds_identity(const EdsFile& eds);

/// What the file says it holds but does not, and what the reader left out, as one text of the
/// catalogue ("3 listed objects (0x2000, 0x2001, 0x2002); 2 object-list entries"); none when whole.
std::optional<std::string> describe_gaps(const EdsFile& eds);

/// The default of 0x1018:`sub_index` as a number (no `$NODEID`), 0 when missing or no number.
std::uint32_t eds_object_default_u32(const EdsFile& eds, std::uint8_t sub_index);

}  // namespace eds
