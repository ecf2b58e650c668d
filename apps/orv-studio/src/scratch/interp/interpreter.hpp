#pragma once
// The block-program interpreter: runs the scripts of a workspace against CiA-402 drives, one step
// at a time. It touches no bus and reads no clock: each step takes a ScratchFeedback snapshot
// (time included) and returns the ScratchActions that the application carries out in order.
//
//   Interpreter in;
//   in.start(workspace);                        // one thread per "when Run clicked" stack
//   while (in.running) execute(in.tick(workspace, feedback_now()));
//   execute(in.stop_all());                     // or abort(reason, block, node)
//
// GUI thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "drive/cia402.hpp"
#include "scratch/document/workspace.hpp"

namespace scratch::interp {

using document::BlockId;
using document::Workspace;
using drive::Cia402Command;
using drive::Cia402State;

/// The fixed English name of a state in reports ("Not ready", "Switch on disabled" …).
std::string state_name(Cia402State s);

/// Inherits a variant's constructors and adds the is/get_if helpers used for our sum types.
template <class... Ts>
struct Sum {
  using Variant = std::variant<Ts...>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_base_of_v<Sum, std::remove_cvref_t<T>>)
  Sum(T&& x) : v(std::forward<T>(x)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v); }
  bool operator==(const Sum&) const = default;
};

/// One C-block being executed.
struct LoopFrame {
  BlockId body = 0;                ///< first block of the body
  BlockId owner = 0;               ///< the C-block; the block after it follows the loop
  std::uint32_t remaining = 0;     ///< passes left, the running one included
  bool endless = false;            ///< a forever loop; remaining is then 4294967295
  bool operator==(const LoopFrame&) const = default;
};

namespace wait {
struct Timed { std::uint64_t until_ms = 0; bool operator==(const Timed&) const = default; };
struct SetpointAck {
  std::uint16_t object = 0;
  std::uint64_t deadline_ms = 0;
  bool operator==(const SetpointAck&) const = default;
};
struct ModeSwitch {
  std::int8_t mode = 0;
  std::uint64_t deadline_ms = 0;
  bool operator==(const ModeSwitch&) const = default;
};
struct Enable {
  std::uint64_t started_ms = 0;
  std::uint64_t next_command_ms = 0;
  bool operator==(const Enable&) const = default;
};
struct Disable {
  std::uint64_t started_ms = 0;
  std::uint64_t next_command_ms = 0;
  bool operator==(const Disable&) const = default;
};
/// Ends on a rising edge of bit 10 after `baseline`, or on bit 10 already set once the drive has
/// reported twice since the wait began (its answer to the new set-point, not the old one's).
struct TargetReached {
  std::uint64_t baseline = 0;
  std::uint64_t feedback_baseline = 0;
  bool operator==(const TargetReached&) const = default;
};
/// condition 1: operation enabled; any other value: no fault.
struct DriveState { std::uint8_t condition = 0; bool operator==(const DriveState&) const = default; };
struct StreamStart { std::uint64_t deadline_ms = 0; bool operator==(const StreamStart&) const = default; };
struct StartPosition {
  bool requested = false;
  std::uint64_t deadline_ms = 0;
  std::uint16_t object = 0x6064;  ///< the value the stream starts from: 0x6064, 0x606C or 0x6077
  bool operator==(const StartPosition&) const = default;
};
struct TrajectoryDone { std::uint64_t baseline = 0; bool operator==(const TrajectoryDone&) const = default; };
/// A profile position start: ends on the set-point acknowledge (statusword bit 12) in a report
/// after `feedback_baseline` (bit 4 then drops); none by the deadline fails the run.
struct Acknowledged {
  std::uint64_t feedback_baseline = 0;
  std::uint64_t deadline_ms = 0;
  bool operator==(const Acknowledged&) const = default;
};
struct SmoothStop {
  std::uint64_t baseline = 0;
  std::uint64_t deadline_ms = 0;
  bool operator==(const SmoothStop&) const = default;
};
}  // namespace wait

/// What a thread waits on; the variants in their fixed order 0 … 11.
struct WaitState : Sum<wait::Timed, wait::SetpointAck, wait::ModeSwitch, wait::Enable, wait::Disable,
                       wait::TargetReached, wait::DriveState, wait::StreamStart, wait::StartPosition,
                       wait::TrajectoryDone, wait::SmoothStop, wait::Acknowledged> {
  using Timed = wait::Timed;
  using SetpointAck = wait::SetpointAck;
  using ModeSwitch = wait::ModeSwitch;
  using Enable = wait::Enable;
  using Disable = wait::Disable;
  using TargetReached = wait::TargetReached;
  using DriveState = wait::DriveState;
  using StreamStart = wait::StreamStart;
  using StartPosition = wait::StartPosition;
  using TrajectoryDone = wait::TrajectoryDone;
  using SmoothStop = wait::SmoothStop;
  using Acknowledged = wait::Acknowledged;
  using Sum::Sum;
};

namespace profile {
struct PointToPoint {
  double vmax = 0, amax = 0, dmax = 0;
  bool operator==(const PointToPoint&) const = default;
};
struct Waveform {
  std::uint8_t profile = 1;  ///< 1 sine … 9 chirp; higher numbers have no name
  double amplitude = 0, frequency = 0, offset = 0, duty = 0, phase = 0, freq_end = 0, dmax = 0;
  bool operator==(const Waveform&) const = default;
};
}  // namespace profile

/// The trajectory of `motion_set_trajectory`: profile 0 is point-to-point, 1 … 255 a waveform.
struct MotionProfile : Sum<profile::PointToPoint, profile::Waveform> {
  using PointToPoint = profile::PointToPoint;
  using Waveform = profile::Waveform;
  using Sum::Sum;
};

/// The interpreter's memory of one node during a run. A new entry has all zeros.
struct NodeRunState {
  std::optional<MotionProfile> trajectory;
  double target_value = 0;         ///< last set-point; the written value once acknowledged
  std::uint16_t target_object = 0; ///< object of the last set-point
  std::uint64_t traj_baseline = 0; ///< trajectory-done count when the last motion started
  std::int8_t mode = 0;            ///< mode of the last motor_set_mode
  bool streaming = false;          ///< the node's stream is live
  std::uint64_t emcy_baseline = 0; ///< emergency count when the last stream started
  bool pp_started = false;         ///< a profile move of this run went out
  bool operator==(const NodeRunState&) const = default;
};

struct ScriptThread {
  std::optional<BlockId> current;     ///< next block to execute
  std::optional<BlockId> last_block;  ///< executed most recently; none once done
  std::vector<LoopFrame> frames;      ///< innermost last
  std::optional<WaitState> wait;
  bool done = false;
  std::uint8_t node = 0;              ///< bound by the script's hat
};

enum class SetpointOutcome : std::uint8_t { Failed = 0, Ok = 1, Absent = 2 };

/// What the application knows of one node. A node without an entry reads as the defaults.
struct NodeFeedback {
  std::uint64_t target_reached_count = 0;  ///< rising edges of statusword bit 10
  bool target_reached = false;             ///< bit 10 of the last statusword
  std::uint64_t feedback_count = 0;        ///< statuswords received; only grows
  std::uint64_t traj_done_count = 0;
  std::uint64_t axis_stopped_count = 0;
  std::uint16_t setpoint_object = 0;       ///< object of the latest set-point outcome
  SetpointOutcome setpoint_outcome = SetpointOutcome::Absent;
  std::string setpoint_why;                ///< Failed: what the device refused, when it refused
  std::uint16_t statusword = 0;
  std::int8_t mode_display = 0;
  bool status_known = false;               ///< `statusword` is the drive's (live feedback)
  bool mode_known = false;                 ///< `mode_display` is one the drive sent
  std::uint64_t emcy_count = 0;            ///< emergencies with a code other than 0; only grows
  std::uint16_t emcy_code = 0;             ///< the code of the last one
};

namespace sdo {
struct Value { std::int32_t value = 0; bool operator==(const Value&) const = default; };
struct Abort { std::uint32_t code = 0; bool operator==(const Abort&) const = default; };
struct Timeout { bool operator==(const Timeout&) const = default; };
struct Absent { bool operator==(const Absent&) const = default; };
}  // namespace sdo

/// The outcome of the interpreter's SDO read that arrived since the previous step.
struct ScratchSdoResult {
  using Value = sdo::Value;
  using Abort = sdo::Abort;
  using Timeout = sdo::Timeout;
  using Absent = sdo::Absent;
  std::uint8_t node = 0;
  Sum<Value, Abort, Timeout, Absent> outcome = Absent{};
};

/// The snapshot a step works with.
struct ScratchFeedback {
  std::uint64_t now_ms = 0;                       ///< since the program started
  std::map<std::uint8_t, NodeFeedback> nodes;
  ScratchSdoResult sdo_result;
  std::set<std::uint8_t> live_streams;            ///< nodes whose axis the engine reports streaming
  /// Why no control word reaches a node, for the nodes the application cannot command now: a
  /// sequence that times out names it.
  std::map<std::uint8_t, std::string> unreachable;
};

namespace action {
struct SetMode { std::int8_t mode = 0; bool operator==(const SetMode&) const = default; };
struct Controlword { Cia402Command command{}; bool operator==(const Controlword&) const = default; };
struct ControlwordRaw { std::uint16_t value = 0; bool operator==(const ControlwordRaw&) const = default; };
struct Halt { bool operator==(const Halt&) const = default; };
struct ClearHalt { bool operator==(const ClearHalt&) const = default; };
struct SetTarget {
  std::uint16_t object = 0;
  double value = 0;
  bool interpolated = false;  ///< object is 0x60C1
  bool operator==(const SetTarget&) const = default;
};
struct SdoRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const SdoRead&) const = default;
};
struct StartStream {
  std::int8_t mode = 0;
  std::uint16_t object = 0;
  double start = 0;
  double target = 0;
  std::optional<MotionProfile> profile;
  bool operator==(const StartStream&) const = default;
};
struct UpdateStream { double value = 0; bool operator==(const UpdateStream&) const = default; };
struct StopStream { bool smooth = false; bool operator==(const StopStream&) const = default; };
struct Report { std::string text; bool operator==(const Report&) const = default; };
}  // namespace action

/// One thing for the application to do, addressed to a node; the variants in their fixed order.
struct ScratchAction {
  using SetMode = action::SetMode;
  using Controlword = action::Controlword;
  using ControlwordRaw = action::ControlwordRaw;
  using Halt = action::Halt;
  using ClearHalt = action::ClearHalt;
  using SetTarget = action::SetTarget;
  using SdoRead = action::SdoRead;
  using StartStream = action::StartStream;
  using UpdateStream = action::UpdateStream;
  using StopStream = action::StopStream;
  using Report = action::Report;

  using What = Sum<SetMode, Controlword, ControlwordRaw, Halt, ClearHalt, SetTarget, SdoRead, StartStream,
                   UpdateStream, StopStream, Report>;

  template <class T>
    requires std::is_constructible_v<What::Variant, T&&>
  ScratchAction(std::uint8_t n, T&& w) : node(n), what(std::forward<T>(w)) {}

  std::uint8_t node = 0;
  What what;

  template <class T>
  bool is() const { return what.is<T>(); }
  template <class T>
  const T* get_if() const { return what.get_if<T>(); }
  bool operator==(const ScratchAction&) const = default;
};

struct Interpreter {
  std::vector<ScriptThread> threads;             ///< in creation order
  std::map<std::uint8_t, NodeRunState> nodes;
  bool running = false;
  std::optional<BlockId> error_block;            ///< the block that failed or blocked the start
  std::optional<std::string> error_text;         ///< the reason of the last abort
  std::optional<std::size_t> sdo_owner;          ///< thread owning the one SDO read in flight

  /// One step of every thread. Nothing when not running. On a failed wait the run is aborted:
  /// the abort's actions come first, then only the Reports the step had produced before, so no
  /// command follows the halts.
  std::vector<ScratchAction> tick(const Workspace& workspace, ScratchFeedback feedback);

  /// Starts one thread per stack headed by a "when Run clicked" block. A hat bound to a node
  /// outside 1 … 127 starts nothing and becomes `error_block`.
  void start(const Workspace& workspace);
  /// Stops every stream (not smoothly) and halts every node, in ascending node order.
  std::vector<ScratchAction> stop_all();
  /// stop_all, then marks the block and reports "Run aborted: {reason}" to `node`.
  std::vector<ScratchAction> abort(std::string_view reason, std::optional<BlockId> block, std::uint8_t node);
  /// Drops all run state without actions.
  void reset();
};

/// True when some registered stack begins with a "when Run clicked" block.
bool has_run_script(const Workspace& workspace);

/// The nodes the "when Run clicked" stacks bind, as start() binds them; none when one binding is
/// invalid (such a program does not start).
std::set<std::uint8_t> bound_nodes(const Workspace& workspace);

/// The set-point object of a mode of operation (0x607A, 0x60FF, 0x6071, 0x60C1), none for modes
/// without one.
std::optional<std::uint16_t> mode_target_object(std::int8_t mode);

/// A set-point in reports: the whole number when within 0.0001 of it, else the shortest decimal.
std::string format_setpoint_value(double v);

}  // namespace scratch::interp
