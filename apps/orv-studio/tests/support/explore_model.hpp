#pragma once
// The motion explorer's model: what the sequence has asked of the drive so far, and its judgement
// of what the drive did against it. The rig tells it each action's meaning (a motion command, a
// halt path, a power command) and each thing the drive's probe recorded; a broken rule goes to the
// sink it was made with. No App here: it judges by what it was told, the drive's record and the
// receipts of the words the drive took.
//   - it never moves faster than the largest speed commanded since the last halt (+5 %), nor
//     against every direction commanded since then;
//   - it stands within a bounded time after any halt path;
//   - it never starts moving without a motion command since it last stood after a halt;
//   - the power state its controlword asks for is one the sequence asked for;
//   - no word sent since the last halt path lifts the halt of an enabled drive but a motion
//     command's.
//
//   explore::Model m{[&](const std::string& invariant, const std::string& detail) { ... }};
//   m.begin({explore::power_of(cw)}, motor_speed);
//   m.motion(3000, true, false);                 // the user asked for 3000 counts/s forwards
//   for (const auto& s : record.steps) m.step(s);

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sim/drive_sim.hpp"
#include "explore_receipts.hpp"

namespace explore {

/// Standing is due this long after a halt path (a loaded machine delays frames and steps).
inline constexpr auto kHaltBound = 3s;
// A drive that stands after a halt path has stood for it once it took a stopping word sent since
// (its receipt says when it was sent), or this long after it: some halt paths send none (a fault,
// an NMT command, a silence), and a word sent before them may still be on its way or lost.
inline constexpr auto kLateWords = 500ms;
/// Counts a held set-point may be off where the drive stands: the reported position's noise and resolution.
inline constexpr double kHoldSlack = 4;
/// A controlword that stops the motor: the halt bit, a quick stop, or no operation enabled.
constexpr bool stops(std::uint16_t cw) { return (cw & 0x0100) != 0 || (cw & 0x0004) == 0 || (cw & 0x000F) != 0x000F; }
/// How fast the stiff motor follows a cyclic position set-point (0x607F); the default motor's is
/// the dictionary's.
inline constexpr std::int64_t kMaxMotorSpeed = 200000;

/// The power state a controlword asks for.
enum class Power { Off, Ready, On, Enabled };
inline Power power_of(std::uint16_t cw) {
  if (cw & 0x80) return Power::Off;            // fault reset: the drive ends switch-on disabled
  if ((cw & 0x02) == 0) return Power::Off;     // disable voltage
  if ((cw & 0x06) == 0x02) return Power::Off;  // quick stop: switch-on disabled once stopped
  if ((cw & 0x87) == 0x06) return Power::Ready;
  if ((cw & 0x8F) == 0x07) return Power::On;
  return Power::Enabled;
}
/// The power state the drive is in, as a controlword that holds it would ask for it.
inline Power power_in(dsim::PowerState s) {
  switch (s) {
    case dsim::PowerState::ReadyToSwitchOn: return Power::Ready;
    case dsim::PowerState::SwitchedOn: return Power::On;
    case dsim::PowerState::OperationEnabled: return Power::Enabled;
    default: return Power::Off;
  }
}
inline const char* name(Power p) {
  switch (p) {
    case Power::Off: return "off";
    case Power::Ready: return "ready to switch on";
    case Power::On: return "switched on";
    case Power::Enabled: return "operation enabled";
  }
  return "?";
}
using PowerSet = std::set<Power>;
inline std::string names(const PowerSet& s) {
  std::string out;
  for (auto p : s) out += (out.empty() ? "" : " or ") + std::string(name(p));
  return out;
}

/// What the sequence has asked of the drive so far, and the verdict of the drive's record against it.
class Model {
 public:
  using Broke = std::function<void(const std::string& invariant, const std::string& detail)>;
  explicit Model(Broke broke) : broke_(std::move(broke)) {}

  /// A new sequence, on a drive whose controlword asks for `start` and whose motor follows a
  /// cyclic position set-point at `motor_speed` (its 0x607F).
  void begin(Power start, double motor_speed) {
    Model fresh{std::move(broke_)};
    *this = std::move(fresh);
    expected = {start};
    transit = expected;
    this->motor_speed = motor_speed;
  }

  // ---- what an action asks ----------------------------------------------------------------------
  void motion(double speed, bool fwd, bool bwd) {
    auto& m = *this;
    if (!m.commanded && !m.unhalt_typed) m.lifted_at = Clock::now();
    m.commanded = true;
    m.halting = false;
    m.halt_by.reset();
    m.bound = std::max(m.bound, speed);
    m.sequence_bound = std::max(m.sequence_bound, speed);
    m.forward = m.forward || fwd;
    m.backward = m.backward || bwd;
  }
  /// A move to `target` from where the drive is (`from`).
  void motion_towards(double speed, double target, double from) { motion(speed, target > from, target < from); }
  /// The user typed an enabled word without the halt bit.
  void typed_unhalt() {
    if (!commanded && !unhalt_typed) lifted_at = Clock::now();
    unhalt_typed = true;
  }
  /// `link_out`: nothing reaches the drive meanwhile (a silence, a pulled cable): the halt is due
  /// from the link's return on.
  void halt_path(bool link_out) {
    auto& m = *this;
    m.commanded = false;
    m.unhalt_typed = false;
    m.halting = true;
    m.halt_by = Clock::now() + kHaltBound;
    m.halt_since = Clock::now();
    m.stop_word_at.reset();
    if (link_out) m.halt_by.reset();
  }
  /// A power command: the drive may end in `p`, or stay as it was when the studio refuses it.
  void power(PowerSet p) {
    for (auto x : expected) p.insert(x);
    transit = p;
    expected = std::move(p);
  }
  /// An action that asks for no power state: the drive's must stay as it is.
  void same_power() { transit = expected; }
  /// Nothing reaches the drive from now on: a halt due is due again after it.
  void link_lost() { halt_by.reset(); }
  /// The link is back: a halt still due is due `extra` past the usual bound.
  void link_back(std::chrono::milliseconds extra = {}) {
    if (halting) halt_by = Clock::now() + kHaltBound + extra;
  }

  // ---- what the drive did -------------------------------------------------------------------------
  /// A drive that faults on its own (a following error after its set-point jumped) is off, as
  /// after a fault from outside: a word that holds the state it reports carries no enable bits.
  void drive_state(dsim::PowerState p) {
    if (p == dsim::PowerState::Fault || p == dsim::PowerState::FaultReactionActive) {
      expected.insert(Power::Off);
      transit.insert(Power::Off);
    }
  }
  void controlword_taken(const dsim::DriveProbe::Control& c) {
    recent_cws.push_back(c);
    if (recent_cws.size() > 8) recent_cws.pop_front();
    const auto p = power_of(c.controlword);
    if (!transit.contains(p))
      broke("controlword", fmt::format("the drive took 0x{:04X} ({}) where the sequence asked for {}", c.controlword,
                                       name(p), names(transit)));
  }
  /// After an action's dwell: the word the drive holds asks for a state the sequence asked for.
  void held(std::uint16_t cw) {
    const auto p = power_of(cw);
    if (!expected.contains(p))
      broke("controlword", fmt::format("the drive holds 0x{:04X} ({}) where the sequence asked for {}", cw, name(p),
                                       names(expected)));
    transit = expected;
  }
  /// A controlword the drive took, with the send it came from.
  void receipt(const Receipts::Match& r) {
    if (r.taken.index != 0x6040 || r.taken.sub != 0) return;
    auto& m = *this;
    const auto cw = static_cast<std::uint16_t>(r.taken.value);
    const bool since_halt = r.sent.at >= m.halt_since;
    if (m.halting && since_halt && !m.stop_word_at && stops(cw)) m.stop_word_at = r.taken.at;
    // Enabling never starts motion: no word sent since the last halt path lifts the halt on an
    // enabled drive but a motion command's (or the user's own, typed; or the calibration's). One
    // sent before the halt path may still arrive after it.
    const bool lifted = (m.commanded || m.unhalt_typed) && r.sent.at >= m.lifted_at;
    if ((cw & 0x018F) == 0x000F && since_halt && !lifted && !calibrating)
      broke("halt bit", fmt::format("the drive took 0x{:04X} ({}), sent {} ms after the last halt path with no motion "
                                    "command since{}",
                                    cw, name(r.taken.path),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(r.sent.at - m.halt_since).count(),
                                    taken_before(r.taken.at)));
  }

  /// The controlwords the drive took last, with their age at `at`, for a report.
  std::string taken_before(Clock::time_point at) const {
    std::string out;
    for (const auto& c : recent_cws)
      out += fmt::format(" 0x{:04X}@-{}ms", c.controlword, std::chrono::duration_cast<std::chrono::milliseconds>(at - c.at).count());
    return out.empty() ? out : "; controlwords taken:" + out;
  }

  void step(const dsim::DriveProbe::Step& s) {
    auto& m = *this;
    const double v = s.velocity;
    const double speed = std::abs(v);
    // A boot-up in between: the window's steps were of the drive before it, and its stream is
    // over (after a cyclic stream the position's jump may be within what its catch-up allows).
    if (!m.window.empty() && m.window.back().boots != s.boots) {
      m.window.clear();
      m.cyclic_until = {};
      m.stood_at.reset();
    }
    // A cyclic position stream reaches a loaded host's drive in bursts: between them it stands
    // for a few ms without having stopped. It stands when its position has not changed for 50 ms
    // (measured from where it last moved: a slow drive moves less than a count a step).
    if (m.window.empty() || std::abs(s.position - m.moved_from) > 0.5) {
      m.moved_at = s.at;
      m.moved_from = s.position;
    }
    // A step of a starved drive that ends in another mode may still hold the stream's last burst,
    // and the new mode starts from the speed that burst left: the stream's rules hold a while after.
    if (s.mode == 8) m.cyclic_until = s.at + 300ms;
    const bool cyclic = s.at < m.cyclic_until;
    // Set-points sent before a halt may still be on their way after such a stand (they waited in
    // the gateway's FIFO behind a starved thread): a stream's drive has stood only once it holds a
    // word that stops it, the halt bit, a quick stop or no operation enabled.
    const bool stopping = stops(s.controlword) || !s.enabled;
    // A velocity that passes zero on its way to a target of the other sign (a stream or a ramp
    // still running while the halt is on its way) has not stood either: without a word that stops
    // it, standing takes 50 ms without moving.
    const bool still = s.at - m.moved_at >= 50ms;
    const bool stands = speed < 0.5 && (cyclic ? still && stopping : stopping || still);
    // Words the studio sent before the halt path may reach a loaded host's drive after it (a
    // stream's start, 250 ms late at a load of 30): a drive that stands on an older word has not
    // stood after the halt until it took a stopping word sent since, or that long has passed.
    const bool after_halt = (m.stop_word_at && s.at >= *m.stop_word_at) || s.at - m.halt_since >= kLateWords;
    if (m.halting && stands && after_halt) {
      // Stood: what was commanded before the halt is spent.
      m.halting = false;
      m.halt_by.reset();
      if (!m.commanded) {
        m.bound = 0;
        m.forward = m.backward = false;
      }
      m.window.clear();
    }
    // A reboot puts the position back to the dictionary's default: a jump no velocity made (in a
    // cyclic stream none faster than the motor's top speed, which a starved drive catches up at).
    if (!m.window.empty()) {
      const auto& prev = m.window.back();
      const double dt = std::chrono::duration<double>(s.at - prev.at).count();
      const double fastest = std::max({std::abs(prev.velocity), speed, cyclic ? motor_speed : 0.0});
      if (std::abs(s.position - prev.position) > fastest * dt + 10) m.window.clear();
    }
    // The speed over a window: 30 ms, and 1 s for a cyclic position stream, whose set-points
    // reach a drive stepped late in bursts.
    const auto span = cyclic ? 1000ms : 30ms;
    m.window.push_back(s);
    while (m.window.size() > 2 && s.at - m.window[1].at >= span) m.window.pop_front();
    std::optional<double> avg;
    if (s.at - m.window.front().at >= span)
      avg = (s.position - m.window.front().position) / std::chrono::duration<double>(s.at - m.window.front().at).count();

    if (m.halting && m.halt_by && s.at > *m.halt_by)
      broke_with_trace("halt", fmt::format("still moving at {:.1f} counts/s {} ms after the halt path (moved {} ms ago, "
                                           "controlword 0x{:04X}, mode {}){}",
                                           v, std::chrono::duration_cast<std::chrono::milliseconds>(s.at - *m.halt_by + kHaltBound).count(),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(s.at - m.moved_at).count(),
                                           s.controlword, int{s.mode}, taken_before(s.at)));
    if (stands) m.stood_at = s.position;
    // A set-point held where the drive reports it stands is off by that report's noise and
    // resolution: a creep within them is no start.
    const bool crept = m.stood_at && std::abs(s.position - *m.stood_at) <= kHoldSlack;
    if (!m.commanded && !m.halting && speed > 1) {
      if (crept) return;
      broke("unexpected start", fmt::format("moves at {:.0f} counts/s (mode {}, controlword 0x{:04X}) with no motion "
                                            "command since it last stood{}",
                                            v, int{s.mode}, s.controlword, taken_before(s.at)));
      return;
    }
    // A cyclic position stream is judged by the window's speed only.
    const double judged = cyclic ? (avg ? std::abs(*avg) : 0.0) : std::max(speed, avg ? std::abs(*avg) : 0.0);
    // A stream's window may hold up to 200 ms of set-points more than it spans: on a loaded host
    // (a load of 40 on 8 cores) the drive was seen 130-190 ms behind at a window's start and caught
    // up by its end.
    const double limit = m.bound * 1.05 * (cyclic ? 1.2 : 1.0) + 5;
    if (judged > limit)
      broke_with_trace("speed", fmt::format("moves at {:.0f} counts/s (now {:.0f}, mode {}, controlword 0x{:04X}), above the largest "
                                 "speed commanded since the last halt ({:.0f}{}){}",
                                 judged, v, int{s.mode}, s.controlword, m.bound, m.halting ? ", halting" : "",
                                 taken_before(s.at)));
    const double dir_v = cyclic ? avg.value_or(0) : v;
    if ((dir_v > 5 && !m.forward) || (dir_v < -5 && !m.backward))
      broke_with_trace("direction",
                       fmt::format("moves at {:.0f} counts/s against the direction commanded since the last halt", dir_v));
  }

  /// The same, with the window's first and last steps (ms from the window's start, position, velocity).
  void broke_with_trace(const std::string& invariant, std::string detail) {
    const auto& w = window;
    detail += "; steps:";
    for (std::size_t i = 0; i < w.size(); ++i)
      if (i < 3 || i + 6 >= w.size())
        detail += fmt::format(" {}ms {:.0f} {:.0f}v m{} ->{}", std::chrono::duration_cast<std::chrono::milliseconds>(w[i].at - w[0].at).count(),
                              w[i].position, w[i].velocity, int{w[i].mode}, w[i].target);
    broke(invariant, detail);
  }

  void broke(const std::string& invariant, const std::string& detail) { broke_(invariant, detail); }

  // Motion since the drive last stood after a halt path.
  bool commanded = false;     ///< a motion command came since
  bool unhalt_typed = false;  ///< the user typed an enabled word without the halt bit since the last halt path
  double bound = 0;           ///< the largest speed commanded since (counts/s)
  bool forward = false, backward = false;  ///< the directions commanded since
  bool halting = false;       ///< a halt path ran and the drive has not stood since
  std::optional<Clock::time_point> halt_by;  ///< none while the gateway is silent
  Clock::time_point halt_since{};              ///< when the halt path ran
  std::optional<Clock::time_point> stop_word_at;  ///< when the drive took the first stopping word sent since
  Clock::time_point lifted_at{};  ///< the first motion command or typed enabled word since the halt path
  double sequence_bound = 0;  ///< the largest speed the whole sequence commanded
  // Power.
  PowerSet expected;          ///< what the drive's controlword may ask for now
  PowerSet transit{Power::Off};  ///< what it may ask for while the action runs
  // The last steps, for the speed over a window (a cyclic stream reaches a starved drive in bursts).
  std::deque<dsim::DriveProbe::Step> window;
  Clock::time_point moved_at{};  ///< the last step whose position left `moved_from` by half a count
  double moved_from = 0;
  std::optional<double> stood_at;  ///< where it last stood
  Clock::time_point cyclic_until{};  ///< a cyclic position stream's rules hold until then
  std::deque<dsim::DriveProbe::Control> recent_cws;  ///< the last controlwords taken, for reports
  bool calibrating = false;  ///< inside a calibration action: its words are its own
  double motor_speed = kMaxMotorSpeed;  ///< the drive's 0x607F, what a cyclic set-point is followed at

 private:
  Broke broke_;
};

}  // namespace explore
