// One step of the interpreter: wait checks, block execution and loop frames.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orv_common/i18n.hpp"
#include "scratch/interp/interpreter.hpp"

namespace scratch::interp {

using document::Block;
using document::BlockKind;

namespace {

constexpr int kRepetitionsPerStep = 4096;
constexpr std::uint64_t kSequenceLimitMs = 5000;
constexpr std::uint64_t kCommandSpacingMs = 200;
constexpr std::uint64_t kWaitLimitMs = 5000;
constexpr std::uint64_t kSmoothStopLimitMs = 2000;
constexpr std::uint32_t kForever = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kInterpolationData = 0x60C1;
constexpr std::uint16_t kTargetTorque = 0x6071;
constexpr std::uint16_t kPositionActual = 0x6064;
constexpr std::uint16_t kVelocityActual = 0x606C;
constexpr std::uint16_t kTorqueActual = 0x6077;

bool is_cyclic(std::int8_t mode) { return mode >= 8 && mode <= 10; }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<double> field(const Block& b, std::string_view name) {
  const auto it = b.fields.find(name);
  if (it == b.fields.end()) return std::nullopt;
  return it->second;
}

/// Clamped to [lo, hi] and truncated; absent or NaN give 0.
template <class Int>
Int clamp_field(const Block& b, std::string_view name, double lo, double hi) {
  const auto v = field(b, name);
  if (!v || std::isnan(*v)) return 0;
  return static_cast<Int>(std::clamp(*v, lo, hi));
}

/// Absent or NaN give 0.0.
double real_field(const Block& b, std::string_view name) {
  const auto v = field(b, name);
  return !v || std::isnan(*v) ? 0.0 : *v;
}

std::uint64_t wait_ms(const Block& b) {
  const auto secs = field(b, "secs");
  if (!secs || std::isnan(*secs)) return 0;
  const float ms = std::max(static_cast<float>(*secs), 0.0f) * 1000.0f;  // f32 arithmetic, as the block computes it
  if (ms >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::uint32_t repeat_count(double times) {
  if (std::isnan(times)) return 0;
  const double t = std::max(times, 0.0);
  if (t > 4294967040.0) return kForever;
  return static_cast<std::uint32_t>(t);
}

double clamp_written(double v, std::uint16_t object) {
  if (std::isnan(v)) return 0;
  const double lo = object == kTargetTorque ? -32768.0 : -2147483648.0;
  const double hi = object == kTargetTorque ? 32767.0 : 2147483647.0;
  return std::trunc(std::clamp(v, lo, hi));
}

std::string_view profile_key(std::uint8_t p) {
  static constexpr std::string_view kKeys[] = {
      "scratch.profile.ptp",      "scratch.profile.sine", "scratch.profile.square", "scratch.profile.triangle",
      "scratch.profile.sawtooth", "scratch.profile.ramp", "scratch.profile.trapezoid", "scratch.profile.step",
      "scratch.profile.scurve",   "scratch.profile.chirp",
  };
  return p < std::size(kKeys) ? kKeys[p] : std::string_view{};
}

struct Pending {};
struct Done {};
struct Failed {
  std::string reason;
};
using Outcome = std::variant<Done, Pending, Failed>;

Failed fail_key(std::string_view key) { return {i18n::translate(key)}; }

/// One step over the interpreter's state; the feedback stays fixed for the step.
class Step {
 public:
  Step(Interpreter& in, const Workspace& ws, const ScratchFeedback& fb) : in_(in), ws_(ws), fb_(fb) {}

  std::vector<ScratchAction> run() {
    const std::size_t count = in_.threads.size();
    for (std::size_t ti = 0; ti < count; ++ti) {
      if (auto failure = run_thread(ti)) {
        const ScriptThread& t = in_.threads[ti];
        const std::optional<BlockId> block = t.last_block;
        const std::uint8_t node = t.node;
        auto out = in_.abort(failure->reason, block, node);
        // Commands produced earlier in this step must not follow the halts.
        for (auto& a : out_)
          if (a.is<ScratchAction::Report>()) out.push_back(std::move(a));
        return out;
      }
    }
    const bool all_done = std::all_of(in_.threads.begin(), in_.threads.end(), [](const auto& t) { return t.done; });
    const bool streaming = std::any_of(in_.nodes.begin(), in_.nodes.end(), [](const auto& n) { return n.second.streaming; });
    if (all_done && !streaming) in_.running = false;
    return std::move(out_);
  }

 private:
  /// Advances one thread; a failure of its wait comes back.
  std::optional<Failed> run_thread(std::size_t ti) {
    if (auto fault = stream_fault(in_.threads[ti])) return fault;
    for (int used = 0; used < kRepetitionsPerStep;) {
      ScriptThread& t = in_.threads[ti];
      if (t.done) return std::nullopt;
      if (t.wait) {
        Outcome o = check(ti);
        if (std::holds_alternative<Pending>(o)) return std::nullopt;
        if (auto* f = std::get_if<Failed>(&o)) return std::move(*f);
        in_.threads[ti].wait.reset();
        ++used;
        continue;
      }
      if (t.current) {
        t.last_block = t.current;
        const Block* b = ws_.find_block(*t.current);
        if (!b) {
          // A block gone from the workspace ends its chain.
          t.current.reset();
          continue;
        }
        execute(ti, *b);
        ++used;
        continue;
      }
      if (t.frames.empty()) {
        t.done = true;
        t.last_block.reset();
        return std::nullopt;
      }
      LoopFrame f = t.frames.back();
      t.frames.pop_back();
      if (f.endless || f.remaining > 1) {
        if (!f.endless) --f.remaining;
        t.current = f.body;
        t.frames.push_back(f);
      } else {
        const Block* owner = ws_.find_block(f.owner);
        t.current = owner ? owner->next : std::nullopt;
      }
      ++used;
    }
    return std::nullopt;
  }

  /// A drive that faults or sends an emergency while its stream starts or runs ends the run:
  /// streaming on would only drive the fault deeper, and the stream-start wait would name a
  /// time-out instead of the fault.
  std::optional<Failed> stream_fault(const ScriptThread& t) const {
    if (t.done) return std::nullopt;
    const auto it = in_.nodes.find(t.node);
    if (it == in_.nodes.end()) return std::nullopt;
    const bool starting = t.wait && (t.wait->is<WaitState::StreamStart>() || t.wait->is<WaitState::StartPosition>());
    if (!it->second.streaming && !starting) return std::nullopt;
    const NodeFeedback& fb = feedback(t.node);
    if ((fb.statusword & 0x0008) == 0 && fb.emcy_count <= it->second.emcy_baseline) return std::nullopt;
    return Failed{i18n::translate("scratch.report.drive_fault", {{"code", fmt::format("{:04X}", fb.emcy_code)}})};
  }

  const NodeFeedback& feedback(std::uint8_t node) const {
    static const NodeFeedback kNone{};
    const auto it = fb_.nodes.find(node);
    return it == fb_.nodes.end() ? kNone : it->second;
  }

  void emit(std::uint8_t node, auto what) { out_.emplace_back(node, std::move(what)); }

  /// An enable or disable sequence that ran out of time, naming the drive and why: the words that
  /// could not reach it, its silence, or the state it stayed in.
  Failed sequence_timeout(std::string_view key, std::uint8_t node) const {
    const auto n = std::to_string(node);
    std::string why;
    if (const auto it = fb_.unreachable.find(node); it != fb_.unreachable.end())
      why = i18n::translate("scratch.report.drive_why", {{"node", n}, {"why", it->second}});
    else if (const auto& f = feedback(node); f.feedback_count == 0 && f.statusword == 0)
      why = i18n::translate("scratch.report.why_silent", {{"node", n}});
    else
      why = i18n::translate("scratch.report.why_state",
                            {{"node", n}, {"state", state_name(drive::decode_statusword(feedback(node).statusword))}});
    return {fmt::format("{}: {}", i18n::translate(key), why)};
  }

  void report(std::uint8_t node, std::string text) { emit(node, ScratchAction::Report{std::move(text)}); }

  // --- blocks -------------------------------------------------------------------------------

  void execute(std::size_t ti, const Block& b) {
    ScriptThread& t = in_.threads[ti];
    const std::uint8_t node = t.node;
    const std::uint64_t now = fb_.now_ms;
    const NodeFeedback& fb = feedback(node);
    NodeRunState& entry = in_.nodes[node];
    t.current = b.next;  // most blocks continue with the block after them
    switch (b.kind) {
      case BlockKind::EventWhenFlagClicked: break;
      case BlockKind::ControlWait: t.wait = WaitState::Timed{add_sat(now, wait_ms(b))}; break;
      case BlockKind::ControlRepeat: {
        const auto times = field(b, "times");
        if (!times || !b.body) break;
        const std::uint32_t n = repeat_count(*times);
        if (n == 0) break;
        t.frames.push_back({*b.body, b.id, n, false});
        t.current = b.body;
        break;
      }
      case BlockKind::ControlForever:
        if (!b.body) break;
        t.frames.push_back({*b.body, b.id, kForever, true});
        t.current = b.body;
        break;
      case BlockKind::MotorEnable: t.wait = WaitState::Enable{now, now}; break;
      case BlockKind::MotorDisable: t.wait = WaitState::Disable{now, now}; break;
      case BlockKind::MotorFaultReset:
        emit(node, ScratchAction::Controlword{Cia402Command::FaultReset});
        t.wait = WaitState::DriveState{2};
        break;
      case BlockKind::MotorSetMode: {
        const auto mode = clamp_field<std::int8_t>(b, "mode", -128, 127);
        entry.mode = mode;
        emit(node, ScratchAction::SetMode{mode});
        t.wait = WaitState::ModeSwitch{mode, add_sat(now, kWaitLimitMs)};
        break;
      }
      case BlockKind::MotionSetTarget: set_target(t, entry, b); break;
      case BlockKind::MotionSetTrajectory: set_trajectory(node, entry, b); break;
      case BlockKind::MotionStart: start_motion(t, fb); break;
      case BlockKind::MotionStop:
        if (entry.streaming) {
          emit(node, ScratchAction::StopStream{true});
          t.wait = WaitState::SmoothStop{fb.axis_stopped_count, add_sat(now, kSmoothStopLimitMs)};
        } else if (entry.mode >= 8 && entry.mode <= 10) {
          emit(node, ScratchAction::StopStream{false});
        } else {
          emit(node, ScratchAction::Halt{});
        }
        break;
      case BlockKind::MotionWaitFor: {
        const auto cond = clamp_field<std::uint8_t>(b, "cond", 0, 255);
        if (cond == 0) t.wait = WaitState::TargetReached{fb.target_reached_count, fb.feedback_count};
        else if (cond == 3) t.wait = WaitState::TrajectoryDone{entry.traj_baseline};
        else t.wait = WaitState::DriveState{cond};
        break;
      }
      case BlockKind::SensorReadStatus:
        // What the drive did not send is said as unknown, never as 0.
        report(node, fmt::format("0x6041={} · 0x6061={}",
                                 fb.status_known ? fmt::format("0x{:04X} {}", fb.statusword,
                                                               state_name(drive::decode_statusword(fb.statusword)))
                                                 : std::string("?"),
                                 fb.mode_known ? std::to_string(fb.mode_display) : std::string("?")));
        break;
    }
  }

  void set_target(ScriptThread& t, NodeRunState& entry, const Block& b) {
    const auto requested = clamp_field<std::uint16_t>(b, "target", 0, 65535);
    const double value = real_field(b, "value");
    const std::uint16_t object = mode_target_object(entry.mode).value_or(requested);
    entry.target_value = value;
    entry.target_object = object;
    const std::string line =
        fmt::format("{} 0x{:04X} = {}", i18n::translate("scratch.report.set_target"), object, format_setpoint_value(value));
    if (entry.streaming) {
      if (entry.trajectory && entry.trajectory->is<MotionProfile::PointToPoint>() && entry.mode == 8) {
        report(t.node, line + i18n::translate("scratch.report.replanned"));
        emit(t.node, ScratchAction::UpdateStream{value});
      } else {
        report(t.node, i18n::translate("scratch.report.target_ignored_wave"));
      }
      return;
    }
    report(t.node, line);
    if (is_cyclic(entry.mode)) {
      // A cyclic target written at once is a step the position or velocity loop cannot follow:
      // the value becomes the goal of the next stream, which starts from the drive's own value.
      entry.target_value = clamp_written(value, object);
      return;
    }
    t.wait = WaitState::SetpointAck{object, add_sat(fb_.now_ms, kWaitLimitMs)};
    emit(t.node, ScratchAction::SetTarget{object, value, object == kInterpolationData});
  }

  void set_trajectory(std::uint8_t node, NodeRunState& entry, const Block& b) {
    const auto p = clamp_field<std::uint8_t>(b, "profile", 0, 255);
    if (p == 0) {
      entry.trajectory = MotionProfile::PointToPoint{real_field(b, "vmax"), real_field(b, "amax"), real_field(b, "dmax")};
    } else {
      entry.trajectory = MotionProfile::Waveform{p,
                                                 real_field(b, "amplitude"),
                                                 real_field(b, "frequency"),
                                                 real_field(b, "offset"),
                                                 real_field(b, "duty"),
                                                 real_field(b, "phase"),
                                                 real_field(b, "freq_end"),
                                                 real_field(b, "dmax")};
    }
    const std::string_view key = profile_key(p);
    report(node, fmt::format("{} [{}]", i18n::translate("scratch.report.set_traj"),
                             key.empty() ? std::string() : i18n::translate(key)));
  }

  void start_motion(ScriptThread& t, const NodeFeedback& fb) {
    const auto it = in_.nodes.find(t.node);
    if (it == in_.nodes.end()) return;
    NodeRunState& entry = it->second;
    const std::uint8_t node = t.node;
    const std::uint64_t now = fb_.now_ms;
    const std::int8_t mode = entry.mode;
    // A cyclic stream lifts the halt itself, with its first set-point.
    if (is_cyclic(mode)) entry.emcy_baseline = fb.emcy_count;
    switch (mode) {
      case 1:
      case 6:
        emit(node, ScratchAction::ControlwordRaw{0x000F});
        // A move left in progress before the run (halted by a Stop, or crawling at a profile
        // velocity of 0) keeps the drive's buffer: the run's first set-point would wait behind
        // it and the drive would go on towards the old target first. That one goes at once
        // (bit 5); the run's later moves queue as the program asks.
        emit(node, ScratchAction::ControlwordRaw{
                       static_cast<std::uint16_t>(mode == 1 && !std::exchange(entry.pp_started, true) ? 0x003F : 0x001F)});
        // The handshake: bit 4 stays up until the drive has taken the set-point, and what is
        // waited for after it (target reached) is the new move's.
        if (mode == 1) t.wait = WaitState::Acknowledged{fb.feedback_count, add_sat(now, kWaitLimitMs)};
        break;
      case 2:
      case 3: emit(node, ScratchAction::ControlwordRaw{0x000F}); break;  // the halt lifted: motion asked
      case 7:
        emit(node, ScratchAction::ControlwordRaw{0x001F});
        t.wait = WaitState::SetpointAck{kInterpolationData, add_sat(now, kWaitLimitMs)};
        emit(node, ScratchAction::SetTarget{kInterpolationData, entry.target_value, true});
        break;
      case 8:
      case 9:
      case 10:
        // Every cyclic stream starts from the drive's own value: a first set-point elsewhere is a step.
        // The actual position, which every drive has (a demand value is optional), and which is
        // where a halted drive stands.
        entry.traj_baseline = fb.traj_done_count;
        t.wait = WaitState::StartPosition{false, add_sat(now, kWaitLimitMs),
                                          mode == 8 ? kPositionActual : mode == 9 ? kVelocityActual : kTorqueActual};
        break;
      default: break;
    }
  }

  // --- waits --------------------------------------------------------------------------------

  Outcome check(std::size_t ti) {
    ScriptThread& t = in_.threads[ti];
    const std::uint8_t node = t.node;
    const std::uint64_t now = fb_.now_ms;
    const NodeFeedback& fb = feedback(node);
    NodeRunState& entry = in_.nodes[node];
    const Cia402State state = drive::decode_statusword(fb.statusword);
    const auto before = [&](std::uint64_t deadline, std::string_view key) -> Outcome {
      if (now < deadline) return Pending{};
      return fail_key(key);
    };
    WaitState& w = *t.wait;

    if (const auto* x = w.get_if<WaitState::Timed>()) {
      return now >= x->until_ms ? Outcome{Done{}} : Outcome{Pending{}};
    }
    if (const auto* x = w.get_if<WaitState::SetpointAck>()) {
      if (fb.setpoint_outcome == SetpointOutcome::Absent || fb.setpoint_object != x->object)
        return before(x->deadline_ms, "scratch.report.set_target_timeout");
      if (fb.setpoint_outcome == SetpointOutcome::Failed) {
        auto failed = fail_key("scratch.report.set_target_failed");
        if (!fb.setpoint_why.empty()) failed.reason += ": " + fb.setpoint_why;
        return failed;
      }
      entry.target_value = clamp_written(entry.target_value, x->object);
      return Done{};
    }
    if (const auto* x = w.get_if<WaitState::ModeSwitch>()) {
      if (fb.mode_display == x->mode) {
        entry.mode = x->mode;
        return Done{};
      }
      return before(x->deadline_ms, "scratch.report.mode_timeout");
    }
    if (auto* x = w.get_if<WaitState::Enable>()) {
      if ((now > x->started_ms ? now - x->started_ms : 0) > kSequenceLimitMs)
        return sequence_timeout("scratch.report.enable_timeout", node);
      std::optional<Cia402Command> command;
      switch (state) {
        case Cia402State::OperationEnabled: return Done{};
        case Cia402State::Fault:
        case Cia402State::FaultReactionActive: command = Cia402Command::FaultReset; break;
        case Cia402State::SwitchOnDisabled: command = Cia402Command::Shutdown; break;
        case Cia402State::ReadyToSwitchOn: command = Cia402Command::SwitchOn; break;
        case Cia402State::SwitchedOn: command = Cia402Command::EnableOperation; break;
        default: return Pending{};
      }
      if (now >= x->next_command_ms) {
        emit(node, ScratchAction::Controlword{*command});
        x->next_command_ms = add_sat(now, kCommandSpacingMs);
      }
      return Pending{};
    }
    if (auto* x = w.get_if<WaitState::Disable>()) {
      if ((now > x->started_ms ? now - x->started_ms : 0) > kSequenceLimitMs)
        return sequence_timeout("scratch.report.disable_timeout", node);
      if (state == Cia402State::ReadyToSwitchOn || state == Cia402State::SwitchOnDisabled) return Done{};
      if (now >= x->next_command_ms) {
        emit(node, ScratchAction::Controlword{Cia402Command::DisableVoltage});
        x->next_command_ms = add_sat(now, kCommandSpacingMs);
      }
      return Pending{};
    }
    if (const auto* x = w.get_if<WaitState::TargetReached>()) {
      // A target reached before the block began ends it too, once the drive has answered the
      // set-point that came before the block. In profile position the start's handshake waited for
      // the set-point acknowledge, so the reports counted here are the new move's.
      constexpr std::uint64_t kFreshReports = 2;
      const bool edge = fb.target_reached_count > x->baseline;
      const bool level = fb.target_reached && fb.feedback_count >= x->feedback_baseline + kFreshReports;
      return edge || level ? Outcome{Done{}} : Outcome{Pending{}};
    }
    if (const auto* x = w.get_if<WaitState::DriveState>()) {
      if (state == Cia402State::Fault || state == Cia402State::FaultReactionActive) return Pending{};
      if (x->condition == 1) return state == Cia402State::OperationEnabled ? Outcome{Done{}} : Outcome{Pending{}};
      return Done{};
    }
    if (const auto* x = w.get_if<WaitState::StreamStart>()) {
      // Its own node's: another drive's stream going live says nothing of this one.
      if (fb_.live_streams.contains(node)) {
        entry.streaming = true;
        return Done{};
      }
      return before(x->deadline_ms, "scratch.report.stream_timeout");
    }
    if (auto* x = w.get_if<WaitState::StartPosition>()) return start_position(ti, *x, entry);
    if (const auto* x = w.get_if<WaitState::Acknowledged>()) {
      const bool acknowledged = (fb.statusword & 0x1000) != 0 && fb.feedback_count > x->feedback_baseline;
      if (!acknowledged && now < x->deadline_ms) return Pending{};
      // A move the drive never took has no target to reach: a wait after it would end on the
      // previous move's bit and report it reached. The run ends, naming it.
      if (!acknowledged) return fail_key("scratch.report.setpoint_not_taken");
      emit(node, ScratchAction::ControlwordRaw{0x000F});  // taken: ready for the next one
      return Done{};
    }
    if (const auto* x = w.get_if<WaitState::TrajectoryDone>()) {
      return fb.traj_done_count > x->baseline ? Outcome{Done{}} : Outcome{Pending{}};
    }
    if (const auto* x = w.get_if<WaitState::SmoothStop>()) {
      if (fb.axis_stopped_count > x->baseline) {
        entry.streaming = false;
        return Done{};
      }
      if (now >= x->deadline_ms) {
        entry.streaming = false;
        return fail_key("scratch.report.stream_stop_timeout");
      }
      return Pending{};
    }
    return Pending{};
  }

  Outcome start_position(std::size_t ti, WaitState::StartPosition& w, NodeRunState& entry) {
    ScriptThread& t = in_.threads[ti];
    const std::uint64_t now = fb_.now_ms;
    if (!w.requested) {
      if (in_.sdo_owner && *in_.sdo_owner != ti) return Pending{};
      in_.sdo_owner = ti;
      emit(t.node, ScratchAction::SdoRead{w.object, 0});
      w.requested = true;
      return Pending{};
    }
    const auto timed_out = [&]() -> Failed {
      return {i18n::translate("scratch.report.start_value", {{"object", fmt::format("{:04X}", w.object)}})};
    };
    if (in_.sdo_owner != ti) {
      if (now < w.deadline_ms) return Pending{};
      return timed_out();
    }
    const ScratchSdoResult& r = fb_.sdo_result;
    if (r.outcome.is<ScratchSdoResult::Absent>()) {
      if (now < w.deadline_ms) return Pending{};
      in_.sdo_owner.reset();
      return timed_out();
    }
    if (r.node != t.node) return Pending{};
    in_.sdo_owner.reset();
    if (const auto* v = r.outcome.get_if<ScratchSdoResult::Value>()) {
      const auto object = mode_target_object(entry.mode).value_or(entry.target_object);
      // The torque is 16 bits wide; its sign sits in bit 15 of the expedited value.
      const auto start = w.object == kTorqueActual ? static_cast<double>(static_cast<std::int16_t>(v->value))
                                                   : static_cast<double>(v->value);
      // Without a goal of this run's stream object the stream holds where the drive stands.
      const bool has_goal = entry.target_object == object;
      emit(t.node, ScratchAction::StartStream{entry.mode, object, start, has_goal ? entry.target_value : start,
                                              entry.trajectory});
      t.wait = WaitState::StreamStart{add_sat(now, kWaitLimitMs)};
      return Pending{};
    }
    if (const auto* a = r.outcome.get_if<ScratchSdoResult::Abort>()) return Failed{fmt::format("SDO abort 0x{:08X}", a->code)};
    return fail_key("scratch.report.sdo_timeout");
  }

  Interpreter& in_;
  const Workspace& ws_;
  const ScratchFeedback& fb_;
  std::vector<ScratchAction> out_;
};

}  // namespace

std::vector<ScratchAction> Interpreter::tick(const Workspace& workspace, ScratchFeedback feedback) {
  if (!running) return {};
  return Step(*this, workspace, feedback).run();
}

}  // namespace scratch::interp
