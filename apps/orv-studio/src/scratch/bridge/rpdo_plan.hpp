#pragma once
// The RPDOs a block program writes through: the asynchronous set-point RPDO (transmission type
// 255, one object) and the synchronous streaming RPDO (transmission type 1, target and
// feed-forward value). Choosing one in a node's PDO list, the configuration it needs, and the
// set-point frame. Logic file: no Qt.
//
//   auto plan = bridge::plan_setpoint_rpdo(pdos, 0x607A, 0, node, std::nullopt, od);
//   if (plan && plan->steps.empty()) send(bridge::setpoint_frame(pdos, plan->index, 0x607A, 0, v));

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/pdo_write.hpp"
#include "drive/drive_commands.hpp"
#include "graph_engine/graph.hpp"

namespace scratch::bridge {

/// 0x200 + 0x100 × (number − 1) + (node AND 0x7F); number 0 counts as 1.
std::uint32_t default_rpdo_cob_id(std::uint8_t number, std::uint8_t node);
/// The COB-ID equals the default of the RPDO's number over the mask 0x77F (bit 7 not compared).
bool has_default_cob_id(const data::PdoConfig& pdo, std::uint8_t node);
/// Width of a set-point object: 16 for the target torque 0x6071, 32 for every other object.
std::uint8_t setpoint_bits(std::uint16_t object);
/// The engine's value type of a mapping entry's data type (anything unlisted packs as U8).
graph_engine::RpdoValueType value_type_of(data::DataType type);

/// Where a value goes and what the node's list must hold for it.
struct RpdoPlan {
  std::size_t index = 0;                 ///< position in the node's PDO list; past the end: appended
  data::PdoConfig config;                ///< the RPDO once configured (the list gets it when writes are queued)
  std::vector<data::PdoWriteStep> steps; ///< SDO writes that configure it; empty: ready as it is
};

/// The set-point RPDO of (object, sub) for `node`: a ready one-entry RPDO (reused, at most its
/// transmission type rewritten), else a free one configured afresh; never `streaming` (the list
/// index of the node's streaming RPDO) and never an RPDO mapping controlword or mode. None when no
/// RPDO is usable.
std::optional<RpdoPlan> plan_setpoint_rpdo(const std::vector<data::PdoConfig>& pdos, std::uint16_t object,
                                           std::uint8_t sub, std::uint8_t node, std::optional<std::size_t> streaming,
                                           const std::vector<data::OdEntry>& od);

/// One set-point frame.
struct SetpointFrame {
  std::uint32_t id = 0;  ///< COB-ID AND 0x7FF
  std::uint8_t dlc = 0;
  std::array<std::uint8_t, 8> data{};
  bool operator==(const SetpointFrame&) const = default;
};

/// The frame that carries `value` in the entries of RPDO `index` mapping (object, sub), the other
/// entries `fill`'s value (0 without one); none when that RPDO is missing, disabled, empty, wider
/// than 8 bytes or maps nothing of it.
std::optional<SetpointFrame> setpoint_frame(const std::vector<data::PdoConfig>& pdos, std::size_t index,
                                            std::uint16_t object, std::uint8_t sub, double value,
                                            const drive::FillValue& fill = {});
/// The raw value (up to 4 bytes, zero-extended) that `frame` carries for (object, sub) under `pdo`'s
/// mapping; none when it maps nothing of it.
std::optional<std::uint32_t> frame_value(const data::PdoConfig& pdo, const SetpointFrame& frame, std::uint16_t object,
                                         std::uint8_t sub);

/// A set-point in the send line: the whole number when less than 0.0001 from it (NaN 0, saturated
/// to 64 bits), else the shortest decimal.
std::string setpoint_log_value(double value);

/// The objects of a stream by its target object.
struct StreamObjects {
  std::uint16_t object = 0;
  std::uint16_t ff_object = 0;  ///< velocity offset 0x60B1 or torque offset 0x60B2; 0: none
  std::uint8_t bits = 32;
  std::uint8_t ff_bits = 32;
  bool operator==(const StreamObjects&) const = default;
};
StreamObjects stream_objects(std::uint16_t target_object);

/// The streaming RPDO for `node`: a ready one (enabled, exactly the two objects, default COB-ID),
/// else the first empty RPDO, else the first that is not an enabled control RPDO, else a new one
/// (RPDO2 replaced in place when all four numbers are taken). Configured with transmission type 1
/// and the default COB-ID; `steps` empty when it was ready.
RpdoPlan plan_stream_rpdo(const std::vector<data::PdoConfig>& pdos, const StreamObjects& objects, std::uint8_t node,
                          const std::vector<data::OdEntry>& od);

/// Where one value sits in an RPDO frame.
struct ValueSlot {
  std::uint8_t byte_offset = 0;
  graph_engine::RpdoValueType value_type = graph_engine::RpdoValueType::I32;
  bool operator==(const ValueSlot&) const = default;
};
/// The slot of (object, sub-index 0) in `pdo`'s mapping; none when not mapped.
std::optional<ValueSlot> find_value_slot(const data::PdoConfig& pdo, std::uint16_t object);

}  // namespace scratch::bridge
