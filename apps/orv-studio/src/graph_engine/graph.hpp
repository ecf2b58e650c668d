#pragma once
// The graph engine's records: the graph's nodes and edges, the axis chains the block-program bridge
// builds from them, and the commands and events that cross between the GUI thread and the
// "graph-engine" thread. Logic file: no Qt.
//
//   handle.send(EngineCommand::InstallAxis{{out}, NodeKind::Profile, profile_params, 3});
//   handle.send(EngineCommand::Start{});
//   for (auto& e : handle.take_events())
//     if (auto* done = e.get_if<EngineEvent::TrajectoryDone>()) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"

namespace graph_engine {

enum class NodeKind : std::uint8_t { Signal = 0, Profile = 1, Output = 2, SetpointToggle = 3 };

enum class SignalShape : std::uint8_t {
  Sine = 0,
  Square = 1,
  Triangle = 2,
  Sawtooth = 3,
  Ramp = 4,
  Trapezoid = 5,
  Step = 6,
  Chirp = 7,
  SCurve = 8,
  Constant = 9,
};
/// The shape's label key ("graph.signal.sine", …).
std::string_view label_key(SignalShape s);

enum class RpdoValueType : std::uint8_t { I8 = 0, U8 = 1, I16 = 2, U16 = 3, I32 = 4, U32 = 5, F32 = 6 };
/// Bytes the type takes in a frame (1, 2 or 4).
std::uint8_t size_of(RpdoValueType t);

/// One parameter block for every node kind; each kind reads only its own fields.
struct NodeParams {
  std::optional<std::uint32_t> cob_id;  ///< Output: explicit COB-ID; none = from rpdo_number and node_id
  double amplitude = 0;
  double frequency = 1.0;               ///< Hz (Chirp: start frequency)
  double phase_deg = 0;
  double duty = 0.5;                    ///< Square/Step duty, Ramp rising width, Trapezoid flat share
  double offset = 0;                    ///< added to every shape but Constant
  double end_frequency = 10.0;          ///< Chirp end frequency, Hz
  double period_ms = 500.0;             ///< SetpointToggle: time between position changes (at least 2 ms)
  double position_a = 0;                ///< SetpointToggle: even periods
  double position_b = 10000.0;          ///< SetpointToggle: odd periods
  double start = 0;                     ///< Profile: start of the planned move
  double target = 0;                    ///< Profile: target of the planned move
  double vmax = 0;
  double amax = 0;
  double dmax = 0;
  double stop_decel = 0;                ///< Signal, Profile: rate used to bring the source to rest
  std::uint16_t object = 0;             ///< Output: object index carried (0x607A, 0x60FF, 0x6071, 0x60B1, 0x6040 mean something)
  std::uint16_t base_controlword = 0x000F;  ///< Output with object 0x6040
  bool enabled = true;                  ///< Output: a disabled output produces nothing
  bool toggle_setpoint = false;         ///< Output with object 0x6040: toggle bit 4 every tick
  RpdoValueType value_type = RpdoValueType::I32;
  SignalShape shape = SignalShape::Constant;
  std::uint8_t rpdo_number = 1;         ///< Output: RPDO 1..4 for the derived COB-ID
  std::uint8_t node_id = 0;             ///< Output: drive node for the derived COB-ID
  std::uint8_t byte_offset = 0;         ///< Output: first data byte of the value
  bool operator==(const NodeParams&) const = default;
};

/// The default block, with `node_id` = the axis number.
NodeParams default_params(std::uint8_t axis = 0);

struct GraphNode {
  NodeParams params;
  std::uint64_t id = 0;
  NodeKind kind = NodeKind::Signal;
  bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
  std::uint64_t from = 0;
  std::uint8_t from_port = 0;  ///< 0 value, 1 second value (derivative, velocity, controlword)
  std::uint64_t to = 0;
  std::uint8_t to_port = 0;    ///< always 0, not read
  bool operator==(const GraphEdge&) const = default;
};

/// One output of an axis chain.
struct OutputSpec {
  NodeParams params;
  bool connect = false;          ///< fed by the chain's main node
  std::uint8_t source_port = 0;  ///< which port of the main node, when connected
  bool operator==(const OutputSpec&) const = default;
};

// Axis a owns node id a (its main node) and base .. base + 7 with base = a × 8 + 1000: base + i is
// its i-th output, base + 7 the constant feeder of unconnected outputs.
constexpr std::uint64_t axis_base(std::uint8_t axis) { return std::uint64_t{axis} * 8 + 1000; }
constexpr std::uint64_t axis_feeder(std::uint8_t axis) { return axis_base(axis) + 7; }
constexpr bool in_axis_chain(std::uint64_t id, std::uint8_t axis) {
  return id == axis || (id >= axis_base(axis) && id <= axis_feeder(axis));
}
inline constexpr std::size_t kMaxAxisOutputs = 7;

/// What the GUI thread asks of the engine; executed one at a time, in the order sent, between ticks.
struct EngineCommand {
  struct ReplaceGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    bool operator==(const ReplaceGraph&) const = default;
  };
  struct SetRateHz { std::uint32_t hz = 1000; bool operator==(const SetRateHz&) const = default; };
  struct SetTxIntervalMs { std::uint64_t ms = 10; bool operator==(const SetTxIntervalMs&) const = default; };
  struct SetSyncPeriodUs { std::uint32_t us = 0; bool operator==(const SetSyncPeriodUs&) const = default; };
  struct Start { bool operator==(const Start&) const = default; };
  struct Stop { bool smooth = false; bool operator==(const Stop&) const = default; };
  struct MoveTo {
    std::uint64_t node = 0;
    double target = 0;
    bool operator==(const MoveTo&) const = default;
  };
  struct InstallAxis {
    std::vector<OutputSpec> outputs;  ///< at most seven
    NodeKind kind = NodeKind::Profile;
    NodeParams params;
    std::uint8_t axis = 0;
    bool operator==(const InstallAxis&) const = default;
  };
  /// `held`: the axis's profile stays at `start` (no step is taken) until ReleaseAxis: a cyclic
  /// stream sent while the drive is halted must not run ahead of a drive that stands.
  struct SetAxisTarget {
    double start = 0;
    double target = 0;
    std::uint8_t axis = 0;
    bool held = false;
    bool operator==(const SetAxisTarget&) const = default;
  };
  /// The held axis's profile moves on from where it is held, one tick at a time; with `from`, from
  /// there instead (where the drive stands when its halt lifts).
  struct ReleaseAxis {
    std::uint8_t axis = 0;
    std::optional<double> from{};
    bool operator==(const ReleaseAxis&) const = default;
  };
  struct StopAxis {
    bool smooth = false;
    std::uint8_t axis = 0;
    bool operator==(const StopAxis&) const = default;
  };
  struct RemoveAxis { std::uint8_t axis = 0; bool operator==(const RemoveAxis&) const = default; };
  struct Shutdown { bool operator==(const Shutdown&) const = default; };

  using Variant = std::variant<ReplaceGraph, SetRateHz, SetTxIntervalMs, SetSyncPeriodUs, Start, Stop, MoveTo,
                               InstallAxis, SetAxisTarget, StopAxis, RemoveAxis, Shutdown, ReleaseAxis>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, EngineCommand>)
  EngineCommand(T&& x) : v(std::forward<T>(x)) {}
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const EngineCommand&) const = default;
};

/// The value of one node port, as TickStats reports it.
struct PortValue {
  std::uint64_t node = 0;
  std::uint8_t port = 0;
  double value = 0;
  bool operator==(const PortValue&) const = default;
};

/// What the engine reports; the GUI thread takes them on its engine tick.
struct EngineEvent {
  struct Started { bool operator==(const Started&) const = default; };
  struct Stopped { bool operator==(const Stopped&) const = default; };
  struct TickStats {
    std::vector<PortValue> values;  ///< last value of every node port, in no particular order
    double t = 0;                   ///< engine time, s
    std::uint64_t cycles = 0;
    std::uint64_t sent = 0;
    std::uint64_t generated = 0;
    double hz = 0;                  ///< generation passes per second since the previous TickStats
    bool throttled = false;
    bool operator==(const TickStats&) const = default;
  };
  struct FramesSent {
    std::uint64_t count = 0;
    std::uint16_t fifo = 0;  ///< gateway TX-FIFO level used for the credit
    /// Per node (low 7 bits of the COB-ID), the frames of this batch sent while the latest level
    /// said the FIFO was full: the gateway counts no lost frames, so these are what may be lost.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> into_full;
    /// The frames themselves, in the order they went: the drive channels' logs hold them.
    std::vector<canopen_gateway_sdk_codec::RawCanFrame> frames;
    bool operator==(const FramesSent&) const = default;
  };
  struct TrajectoryDone { std::uint64_t node = 0; bool operator==(const TrajectoryDone&) const = default; };
  struct AxisStopped { std::uint8_t axis = 0; bool operator==(const AxisStopped&) const = default; };
  struct Error { std::string text; bool operator==(const Error&) const = default; };

  using Variant = std::variant<Started, Stopped, TickStats, FramesSent, TrajectoryDone, AxisStopped, Error>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, EngineEvent>)
  EngineEvent(T&& x) : v(std::forward<T>(x)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const EngineEvent&) const = default;
};

}  // namespace graph_engine
