#pragma once
// A block program's streamed motion: the job the application keeps per node while the streaming
// RPDO is configured and while the engine runs the node's axis, the point-to-point parameters
// taken from the dictionary when the program left them unset, and the engine commands that
// install and start the axis. Logic file: no Qt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/od.hpp"
#include "graph_engine/graph.hpp"
#include "scratch/interp/interpreter.hpp"

namespace scratch::bridge {

struct ScratchStreamJob {
  interp::MotionProfile profile = interp::MotionProfile::PointToPoint{};  ///< point-to-point: resolved
  double start = 0;
  double target = 0;
  std::size_t rpdo_index = 0;    ///< the streaming RPDO in the node's PDO list
  std::uint32_t cob_id = 0;      ///< its COB-ID AND 0x7FF
  std::uint16_t object = 0;      ///< target object
  std::uint16_t ff_object = 0;   ///< feed-forward object
  graph_engine::RpdoValueType value_type = graph_engine::RpdoValueType::I32;
  graph_engine::RpdoValueType ff_value_type = graph_engine::RpdoValueType::I32;
  std::uint8_t byte_offset = 0;
  std::uint8_t ff_byte_offset = 0;
  std::uint8_t node = 0;         ///< also the engine's axis and the id of the axis's main node
  std::uint8_t rpdo_number = 1;  ///< for the start line
  std::int8_t mode = 0;          ///< only logged
  bool operator==(const ScratchStreamJob&) const = default;
};

/// The point-to-point parameters: each value above 0 as given, else the dictionary's 0x6081,
/// 0x6083 or 0x6084 (sub-index 0), else 50000, 500000 and 500000. A position stream (`object`
/// 0x607A) moves no faster than the dictionary's 0x607F (a value other than 0): a drive cannot
/// follow a set-point beyond it and trips its following error.
struct ResolvedPtp {
  interp::MotionProfile::PointToPoint ptp;
  bool fell_back = false;  ///< some value differs from the given one (NaN included)
  std::optional<double> limited_from;  ///< the vmax cut down to 0x607F
};
ResolvedPtp resolve_ptp(const std::optional<interp::MotionProfile>& profile, const std::vector<data::OdEntry>& od,
                        std::uint16_t object);

/// The signal shape of a waveform number: 1 Sine … 9 Chirp; 0 and numbers above 9 are Sine.
graph_engine::SignalShape waveform_shape(std::uint8_t number);

/// InstallAxis, SetSyncPeriodUs, SetTxIntervalMs 10, Start (only when the engine is not running)
/// and SetAxisTarget for the job's axis, held until the drive's halt is lifted, in that order.
std::vector<graph_engine::EngineCommand> motion_job_commands(const ScratchStreamJob& job, std::uint32_t sync_period_us,
                                                             bool engine_running);

}  // namespace scratch::bridge
