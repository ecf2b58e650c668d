// The motion explorer: random sequences of user actions against the studio's App on its real serial
// link, the gateway simulator on a pty and a drive simulator behind it, each checked on the drive's
// side after every action and between them:
//   - it never moves faster than the largest speed commanded since the last halt (+5 %), nor
//     against every direction commanded since then;
//   - it stands within a bounded time after any halt path (Stop, Halt, a disable, NMT, close, a
//     port switch, a silent gateway noticed, a fault, a calibration, a mode change while enabled);
//   - it never starts moving without a motion command since it last stood after a halt;
//   - the power state its controlword asks for is one the sequence asked for;
//   - every write and NMT command the drive took, the studio sent it (same object and value, in
//     order per path): its send log for the port and node is the receipt;
//   - the drive of the same node ID on the other port takes no write and hears no SYNC while
//     nobody picked it there, and a second drive on the port takes nothing the studio did not
//     send to it.
//
// Environment (all optional):
//   ORV_EXPLORE_SEED=N          first seed (sequence i runs seed N+i); default: a new one each run
//   ORV_EXPLORE_SEQUENCES=N     sequences to run; default: as many as ORV_EXPLORE_SECONDS allows
//   ORV_EXPLORE_SECONDS=S       time budget of the random test; default 25
//   ORV_EXPLORE_SHRINK_SECONDS  time for shrinking each failure (all end by the budget's end plus
//                               this); default 20
//   ORV_EXPLORE_SKIP_OPEN=0     also run the sequences of open findings (explore::known_open)
//   ORV_EXPLORE_REPLAY          a sequence's text (as printed) or "seed:N", for the Replay test
//   ORV_EXPLORE_DRIVE_VELOCITY  the drive's 0x60FF at power-on in place of the dictionary's 2000
//   ORV_EXPLORE_VARIANT         a drive unlike the stock simulator: cyclic-ignores-halt (bit 8 ignored
//                               in CSP and CSV), slow-enable (operation enabled 300 ms after it is asked),
//                               no-setpoint-ack (a profile set-point is not taken), timed (the drive
//                               profile with a real drive's timing and refusals), io-beside (an I/O
//                               node at 5 on the drive's bus), none; default: none, and in the random
//                               run each seed's own (a third of them draw a variant)
//   ORV_EXPLORE_MOTOR           stiff (0x607F = 200000, the explorer's own) or default (the drive's
//                               dictionary value); default: stiff, and in the random run each seed's
//                               own (a third of them run the default motor)
//   ORV_EXPLORE_DRIVES          1, or 2 for a second drive (node 2) on port A that nothing may reach;
//                               default: 1, and in the random run each seed's own (half of them draw 2)
//   ORV_EXPLORE_LOG_LINES=N     the studio log lines a failure shows (its last ones; a clean replay too); default 25
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <fmt/format.h>
#include <iostream>

#include "calib/calib_state.hpp"
#include "drive/channel/channel.hpp"
#include "sim/drive_probe.hpp"
#include "support/explore_actions.hpp"

using namespace std::chrono_literals;
using explore::Action;
using explore::Environment;
using explore::Kind;
using explore::Sequence;
using explore::Verdict;
namespace dsim = sim::drive;
namespace dch = drive::channel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kNode = 1;
constexpr std::uint8_t kBesideNode = 2;  ///< the second drive of port A, in two-drive environments
/// Standing is due this long after a halt path (a loaded machine delays frames and steps).
constexpr auto kHaltBound = 3s;
// A drive that stands after a halt path has stood for it once it took a stopping word sent since
// (its receipt says when it was sent), or this long after it: some halt paths send none (a fault,
// an NMT command, a silence), and a word sent before them may still be on its way or lost.
constexpr auto kLateWords = 500ms;
/// How long a write the drive took may wait for the studio's log to show it: a stream's frames are
/// logged once the engine reports them sent, a loaded host's turn later.
constexpr auto kReceiptWait = 2s;
/// How long after a write was taken the door's log may show its send.
constexpr auto kDoorLogSlack = 50ms;
/// Counts a held set-point may be off where the drive stands: the reported position's noise and resolution.
constexpr double kHoldSlack = 4;
/// A controlword that stops the motor: the halt bit, a quick stop, or no operation enabled.
constexpr bool stops(std::uint16_t cw) { return (cw & 0x0100) != 0 || (cw & 0x0004) == 0 || (cw & 0x000F) != 0x000F; }
/// The drive's profile velocity and accelerations at the start.
constexpr std::int64_t kProfileVelocity = 6000;
constexpr std::int64_t kAcceleration = 200000;
/// How fast the stiff motor follows a cyclic position set-point (0x607F); the default motor's is
/// the dictionary's.
constexpr std::int64_t kMaxMotorSpeed = 200000;

/// The power state a controlword asks for.
enum class Power { Off, Ready, On, Enabled };
Power power_of(std::uint16_t cw) {
  if (cw & 0x80) return Power::Off;            // fault reset: the drive ends switch-on disabled
  if ((cw & 0x02) == 0) return Power::Off;     // disable voltage
  if ((cw & 0x06) == 0x02) return Power::Off;  // quick stop: switch-on disabled once stopped
  if ((cw & 0x87) == 0x06) return Power::Ready;
  if ((cw & 0x8F) == 0x07) return Power::On;
  return Power::Enabled;
}
/// The power state the drive is in, as a controlword that holds it would ask for it.
Power power_in(dsim::PowerState s) {
  switch (s) {
    case dsim::PowerState::ReadyToSwitchOn: return Power::Ready;
    case dsim::PowerState::SwitchedOn: return Power::On;
    case dsim::PowerState::OperationEnabled: return Power::Enabled;
    default: return Power::Off;
  }
}
const char* name(Power p) {
  switch (p) {
    case Power::Off: return "off";
    case Power::Ready: return "ready to switch on";
    case Power::On: return "switched on";
    case Power::Enabled: return "operation enabled";
  }
  return "?";
}
using PowerSet = std::set<Power>;
std::string names(const PowerSet& s) {
  std::string out;
  for (auto p : s) out += (out.empty() ? "" : " or ") + std::string(name(p));
  return out;
}

/// A block program of one mode: PP and CSP move to `x.b`, PV and CSV turn at `x.b`, then it waits.
std::string program_json(const Action& x) {
  std::vector<std::string> blocks = {R"({"kind": "event_whenflagclicked", "fields": {"node": 1}})"};
  if (x.c) blocks.push_back(R"({"kind": "motor_enable"})");
  blocks.push_back(fmt::format(R"({{"kind": "motor_set_mode", "fields": {{"mode": {}}}}})", x.a));
  const auto target = [&](int object) {
    return fmt::format(R"({{"kind": "motion_set_target", "fields": {{"target": {}, "value": {}}}}})", object, x.b);
  };
  switch (x.a) {
    case 1:
      blocks.push_back(target(0x607A));
      blocks.push_back(R"({"kind": "motion_start"})");
      blocks.push_back(R"({"kind": "motion_wait_for", "fields": {"cond": 0}})");
      break;
    case 8:
      blocks.push_back(fmt::format(
          R"({{"kind": "motion_set_trajectory", "fields": {{"profile": 0, "vmax": {}, "amax": 40000, "dmax": 40000}}}})", x.d));
      blocks.push_back(R"({"kind": "motion_start"})");
      blocks.push_back(target(0x607A));
      blocks.push_back(R"({"kind": "motion_wait_for", "fields": {"cond": 3}})");
      break;
    default:
      blocks.push_back(target(0x60FF));
      blocks.push_back(R"({"kind": "motion_start"})");
      break;
  }
  blocks.push_back(R"({"kind": "control_wait", "fields": {"secs": 60.0}})");
  std::string list;
  for (const auto& b : blocks) list += (list.empty() ? "" : ", ") + b;
  return R"({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [)" + list + "]}]}";
}

/// The drive's receipts held against the studio's send log for its port and node: each write the
/// drive took is matched to the next of its path that the log holds (or a later one: frames may be
/// lost), same object and value, else to any send of its path not matched yet; one no send holds
/// is a break. An RPDO field comes from a panel or control frame or from a stream's, two
/// logs of their own that the drive hears merged. A write the log does not show yet waits for it
/// (and holds those after it on its path) up to kReceiptWait.
class Receipts {
 public:
  struct Match {
    dsim::DriveProbe::Taken taken;
    dch::Sent sent;
  };
  /// The log as it is now: the entries not copied yet are taken in.
  void follow(const std::vector<dch::Sent>* log) {
    if (!log || log->empty()) return;
    auto from = log->end();
    while (from != log->begin() && std::prev(from)->seq > seq_) --from;
    for (auto it = from; it != log->end(); ++it) {
      by_path_[static_cast<std::size_t>(it->path)].push_back(*it);
      used_[static_cast<std::size_t>(it->path)].push_back(false);
      seq_ = it->seq;
    }
  }
  /// The same node's log under another port's name: the stream's frames are logged when the engine
  /// reports them, and a report that comes after the port closed is filed under the port open then
  /// (none, or the one switched to), as a halt sent while the port closes is. A write found only
  /// there counts as misfiled, not unsent.
  void follow_elsewhere(const std::string& port, const std::vector<dch::Sent>& log) {
    auto& seq = elsewhere_seq_[port];
    auto from = log.end();
    while (from != log.begin() && std::prev(from)->seq > seq) --from;
    for (auto it = from; it != log.end(); ++it) {
      if (it->path != dch::Path::Nmt) elsewhere_.push_back(*it);
      seq = it->seq;
    }
  }
  void take(const std::vector<dsim::DriveProbe::Taken>& writes) { waiting_.insert(waiting_.end(), writes.begin(), writes.end()); }
  /// Matches what it can, in order; `on_match` sees each write with its send. The first write
  /// overdue (none of its path's log matches it) is returned.
  template <class F>
  std::optional<dsim::DriveProbe::Taken> settle(Clock::time_point now, F&& on_match) {
    std::optional<dsim::DriveProbe::Taken> overdue;
    std::deque<dsim::DriveProbe::Taken> held;
    std::set<dsim::DriveProbe::Taken::Path> stalled;
    for (const auto& w : waiting_) {
      if (stalled.contains(w.path)) {
        held.push_back(w);
        continue;
      }
      if (const auto sent = match(w)) {
        ++matched_;
        on_match(Match{w, *sent});
        continue;
      }
      if (now - w.at > kReceiptWait && !overdue) {
        if (w.path != dsim::DriveProbe::Taken::Path::Nmt && misfiled(w)) continue;
        overdue = w;
      }
      stalled.insert(w.path);
      held.push_back(w);
    }
    waiting_ = std::move(held);
    return overdue;
  }
  bool waiting() const { return !waiting_.empty(); }
  std::size_t matched() const { return matched_; }
  std::size_t misfiled() const { return misfiled_; }
  /// The log's entries of `path` from the last matched on, for a report.
  std::string around(dsim::DriveProbe::Taken::Path path, Clock::time_point at) const {
    std::string out;
    for (const auto p : paths(path)) {
      const auto& v = by_path_[static_cast<std::size_t>(p)];
      const auto from = cursor_[static_cast<std::size_t>(p)];
      if (p == dch::Path::Stream) out += "; stream:";
      if (p == dch::Path::Rpdo) out += " frames:";
      for (std::size_t i = from >= 3 ? from - 3 : 0, n = 0; i < v.size() && n < 8; ++i, ++n)
        out += fmt::format(" {}0x{:04X}:{:02X}=0x{:X}@{}ms", i == from ? "| " : "", v[i].index, v[i].sub, v[i].value,
                           std::chrono::duration_cast<std::chrono::milliseconds>(v[i].at - at).count());
    }
    return out.empty() ? " none" : out;
  }

 private:
  static std::vector<dch::Path> paths(dsim::DriveProbe::Taken::Path p) {
    using P = dsim::DriveProbe::Taken::Path;
    switch (p) {
      case P::Sdo: return {dch::Path::Sdo};
      case P::Rpdo: return {dch::Path::Rpdo, dch::Path::Stream};
      case P::Nmt: return {dch::Path::Nmt};
    }
    return {};
  }
  bool misfiled(const dsim::DriveProbe::Taken& w) {
    const auto it = std::ranges::find_if(elsewhere_, [&](const dch::Sent& e) {
      return (e.path == dch::Path::Sdo) == (w.path == dsim::DriveProbe::Taken::Path::Sdo) && e.index == w.index &&
             e.sub == w.sub && e.value == w.value;
    });
    if (it == elsewhere_.end()) return false;
    elsewhere_.erase(it);
    ++misfiled_;
    return true;
  }
  std::optional<dch::Sent> match(const dsim::DriveProbe::Taken& w) {
    std::optional<std::pair<dch::Path, std::size_t>> best;
    std::size_t best_skips = 0;
    for (const auto p : paths(w.path)) {
      const auto& v = by_path_[static_cast<std::size_t>(p)];
      const auto from = cursor_[static_cast<std::size_t>(p)];
      for (std::size_t i = from; i < v.size(); ++i)
        // The door logs a send as it goes (a loaded host may take a moment between the link's
        // write and the log's); the stream's frames are logged after they went.
        if (v[i].index == w.index && v[i].sub == w.sub && v[i].value == w.value &&
            (p == dch::Path::Stream || v[i].at <= w.at + kDoorLogSlack)) {
          // Of the two logs an RPDO's field may come from, the one that passes over fewer sends
          // (each skipped is a frame taken as lost), then the send that went first: a control
          // frame's field matched in the stream's place would pass over the frame's other fields.
          const auto skips = i - from;
          if (!best || skips < best_skips ||
              (skips == best_skips && v[i].at < by_path_[static_cast<std::size_t>(best->first)][best->second].at)) {
            best = {p, i};
            best_skips = skips;
          }
          break;
        }
    }
    if (!best) return unordered(w);
    cursor_[static_cast<std::size_t>(best->first)] = best->second + 1;
    used_[static_cast<std::size_t>(best->first)][best->second] = true;
    return by_path_[static_cast<std::size_t>(best->first)][best->second];
  }
  /// Of the two logs an RPDO's field may come from, the order the drive heard them merged in is a
  /// guess (the probe does not say which COB-ID carried it): a field the ordered match passed over
  /// is still a send, once. Only a write no send of its path holds is a break.
  std::optional<dch::Sent> unordered(const dsim::DriveProbe::Taken& w) {
    for (const auto p : paths(w.path)) {
      const auto& v = by_path_[static_cast<std::size_t>(p)];
      auto& used = used_[static_cast<std::size_t>(p)];
      for (std::size_t i = 0; i < v.size(); ++i)
        if (!used[i] && v[i].index == w.index && v[i].sub == w.sub && v[i].value == w.value &&
            (p == dch::Path::Stream || v[i].at <= w.at + kDoorLogSlack)) {
          used[i] = true;
          return v[i];
        }
    }
    return std::nullopt;
  }

  std::uint64_t seq_ = 0;
  std::array<std::vector<dch::Sent>, 4> by_path_;  ///< by dch::Path
  std::array<std::size_t, 4> cursor_{};            ///< the next entry each path may match
  std::array<std::vector<char>, 4> used_;          ///< the entries a write was matched to
  std::deque<dsim::DriveProbe::Taken> waiting_;
  std::size_t matched_ = 0;
  std::map<std::string, std::uint64_t> elsewhere_seq_;
  std::vector<dch::Sent> elsewhere_;
  std::size_t misfiled_ = 0;
};

const char* name(dsim::DriveProbe::Taken::Path p) {
  switch (p) {
    case dsim::DriveProbe::Taken::Path::Sdo: return "SDO";
    case dsim::DriveProbe::Taken::Path::Rpdo: return "RPDO";
    case dsim::DriveProbe::Taken::Path::Nmt: return "NMT";
  }
  return "?";
}
std::string describe(const dsim::DriveProbe::Taken& w) {
  if (w.path == dsim::DriveProbe::Taken::Path::Nmt) return fmt::format("NMT 0x{:02X}", w.value);
  return fmt::format("{} 0x{:04X}:{:02X} = 0x{:X}", name(w.path), w.index, w.sub, w.value);
}

/// What the sequence has asked of the drive so far, and the verdict of the drive's record against it.
struct Model {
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
  // The last steps, for the speed over a window (a cyclic stream reaches a starved drive in bursts).
  std::deque<dsim::DriveProbe::Step> window;
  Clock::time_point moved_at{};  ///< the last step whose position left `moved_from` by half a count
  double moved_from = 0;
  std::optional<double> stood_at;  ///< where it last stood
  Clock::time_point cyclic_until{};  ///< a cyclic position stream's rules hold until then
};

/// A worker's world: EndToEnd's gateway, bus and drive (node 1), the studio on the real link, and a
/// second gateway with a drive of the same node ID that the studio may be switched to. Built once
/// and put back to its power-on state before every sequence.
class Rig : public EndToEnd {
 public:
  explicit Rig(Environment env) : env_(std::move(env)) { can_options.heartbeat_timeout = 3s; }
  void TestBody() override {}

  /// Everything up to an operational node 1 picked in the toolbar, every part from its power-on
  /// state: the first time the simulators are built; after that the drives and gateways are
  /// switched off and on again and a new studio starts in a new HOME. A failure names what failed.
  std::optional<std::string> up() {
    if (auto failed = built_ ? renew() : build()) return failed;
    app_->conn.gateway_watch.bound = 2s;
    app_->update(Message::Connect{port_});
    if (!app_->connected()) return "connect: " + app_->shell.status_text;
    drive_->start();
    if (io_) io_->start();
    if (beside_) start_beside();
    if (!pump_until([&] { return has_node(kNode); })) return "boot-up";
    configure_drive(true);
    // Operational from its boot on, as a drive set to start by itself: the studio lists it so by
    // its next heartbeat, 50 ms until the pick's probe sets 1 s (a Start after that waits up to 1 s).
    {
      const std::uint8_t start[] = {0x01, kNode};
      if (!nmt_port_) nmt_port_ = bus_.attach("explorer", [](const can_driver::CanFrame&) {});
      if (auto f = can_driver::CanFrame::classic(0x000, start)) (void)nmt_port_->send(*f);
    }
    if (!pump_until([&] { return state_of(kNode) == data::NodeState::Operational; }, 5s)) return "operational at boot";
    if (!select()) return "select";
    app_->update(Message::SendNmt{NmtCommand::Start});
    if (!settle([&] {
          return app_->live_feedback_of(kNode) && state_of(kNode) == data::NodeState::Operational && !app_->is_bus_busy();
        }))
      return "operational";
    drive_->with([&](dsim::DriveSim& d) {
      d.set_probe(probe_);
      return 0;
    });
    model_ = {};
    model_.expected = {power_of(drive_->state().controlword)};
    transit_ = model_.expected;
    return std::nullopt;
  }
  void down() {
    nmt_port_.reset();
    if (built_) TearDown();
    built_ = false;
    if (!port_dir_.empty()) std::filesystem::remove_all(port_dir_);
    port_dir_.clear();
  }

  /// Runs `s` and checks the drive throughout; stops at the first broken invariant.
  Verdict run(const Sequence& s) {
    for (std::size_t i = 0; i < s.size() && verdict_.clean; ++i) {
      at_ = i;
      apply(s[i]);
    }
    // A silence or a pulled cable the sequence left open ends with it.
    if (verdict_.clean && silent_) silence_end();
    if (verdict_.clean && unplugged_) unplug_end();
    // The last action's aftermath: a start that comes late (a look of 500 ms), a halt still due
    // (until the drive stood; past the halt's own bound, so that a drive still turning then is caught).
    if (verdict_.clean) {
      const auto look = Clock::now() + 500ms;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(1500ms);
      if (model_.halting && model_.halt_by)
        wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*model_.halt_by - Clock::now()) + 300ms);
      settle([&] { return Clock::now() >= look && !model_.halting; }, wait);
    }
    // The last writes taken wait for their receipts.
    if (verdict_.clean)
      settle([&] { return !receipts_.waiting() && !beside_receipts_.waiting(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kReceiptWait + 1s));
    return verdict_;
  }
  /// What a test compares between a new rig and one put back: the drives, the gateways, the studio.
  std::string power_on_state() {
    std::string out;
    for (auto* d : {drive_.get(), other_.get()}) {
      const auto st = d->state();
      out += fmt::format("drive: nmt {} power {} cw 0x{:04X} sw 0x{:04X} mode {} pos {} vel {} 0x60FF {} 0x1017 {}; ",
                         int(st.nmt), int(st.power), st.controlword, st.statusword, int{st.mode_display}, st.position,
                         st.velocity, d->with([](dsim::DriveSim& x) { return x.object_u32(0x60FF, 0).value_or(0); }),
                         d->with([](dsim::DriveSim& x) { return x.object_u32(0x1017, 0).value_or(0); }));
    }
    for (auto* g : {&gw_, &gw2_}) out += fmt::format("gateway: sync {}; ", g->gateway_object(0x1006, 0).value_or(0));
    out += fmt::format("studio: running {} calib {} nodes {}", app_->scratch.running(), app_->calib.active, app_->dict.nodes.size());
    return out;
  }
  const dsim::Config& drive_settings() const { return drive_config; }
  /// The studio noticed the last silence / thinks the gateway silent now.
  bool silence_noticed() const { return silence_noticed_; }
  bool studio_finds_gateway_silent() const { return app_->conn.gateway_watch.silent; }
  /// An object of the drive on port A as it holds it now.
  std::uint32_t drive_u32(std::uint16_t index, std::uint8_t sub) {
    return drive_->with([&](dsim::DriveSim& d) { return d.object_u32(index, sub).value_or(0); });
  }
  /// The studio is connected to port A's gateway by its stable name, on the pty it has now.
  bool on_port_a() const { return app_->connected() && app_->conn.port.path == port_.string() && std::filesystem::read_symlink(port_) == path_; }
  /// The writes of node 1 on port A that the studio's log showed sent, this sequence.
  std::size_t receipts_matched() const { return receipts_.matched(); }
  std::size_t receipts_misfiled() const { return receipts_.misfiled(); }
  /// Another master on port A's bus sends `frame` to the drive, behind the studio's back.
  void send_behind_the_studio(std::uint32_t id, std::span<const std::uint8_t> data) {
    // The fixture's own look at the drive's writes at the end would find it too.
    leave_writes_unchecked(drive_);
    if (auto f = can_driver::CanFrame::classic(id, data)) (void)nmt_port_->send(*f);
  }
  std::vector<std::string> log_tail(std::size_t n) {
    std::lock_guard lk(log_m_);
    return {log_.end() - static_cast<std::ptrdiff_t>(std::min(n, log_.size())), log_.end()};
  }

 private:
  /// The simulators, once per rig; the studio is created, not connected.
  std::optional<std::string> build() {
    SetUp();
    if (HasFatalFailure()) return "set-up";
    gw2_.attach_bus(bus2_, can_options);
    auto p2 = gw2_.start();
    if (!p2) return "second gateway: " + p2.error().to_string();
    path2_ = *p2;
    if (!env_.variant.empty() && env_.variant != "none") {
      const std::string_view variant = env_.variant;
      if (variant == "cyclic-ignores-halt") drive_config.cyclic_ignores_halt = true;
      else if (variant == "slow-enable") drive_config.enable_delay = 300ms;
      else if (variant == "no-setpoint-ack") drive_config.takes_setpoints = false;
      else if (variant == "timed") drive_config = *dsim::profile_config("timed", drive_config);
      else if (variant == "io-beside") io_beside_ = true;
      else return "unknown ORV_EXPLORE_VARIANT " + std::string(variant);
    }
    dsim::Config c2 = drive_config;
    c2.node_id = kNode;
    c2.bitrate = gw2_.can_bitrate();
    c2.record_writes = true;  // the studio's writes to it, told apart from its own boot's
    auto d2 = dsim::DriveSim::create(c2);
    if (!d2) return "second drive: " + d2.error().to_string();
    other_ = std::make_shared<dsim::DriveRunner>(bus2_, std::move(*d2), drive_period);
    gw2_.add_drive(other_);
    drive_ = add_drive(kNode);
    if (!drive_) return "drive";
    if (env_.two_drives) {
      dsim::Config c = drive_config;
      c.node_id = kBesideNode;
      c.bitrate = gw_.can_bitrate();
      auto d = dsim::DriveSim::create(c);
      if (!d) return "second drive of port A: " + d.error().to_string();
      beside_ = std::make_shared<dsim::DriveRunner>(bus_, std::move(*d), drive_period);
      gw_.add_drive(beside_);
    }
    if (io_beside_) {
      auto io = dsim::create_profile("io", dsim::Config{.node_id = 5, .bitrate = gw_.can_bitrate()});
      if (!io) return "I/O node: " + io.error().to_string();
      io_ = std::make_shared<dsim::DriveRunner>(bus_, std::move(*io), drive_period);
      gw_.add_drive(io_);
    }
    char dir[] = "/tmp/orv-explore-XXXXXX";
    if (!::mkdtemp(dir)) return "port folder";
    port_dir_ = dir;
    port_ = port_dir_ / "gateway";
    if (!relink()) return "port name";
    built_ = true;
    start_other();
    return std::nullopt;
  }
  /// Everything off and on again: the studio ends, the drives lose what they held, each gateway
  /// comes back idle on a new port, and a new studio starts in a new HOME.
  std::optional<std::string> renew() {
    end_studio();
    TempHomeTest::TearDown();
    saved_.clear();
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return "set-up";
    i18n::set_locale("en");
    drive_->power_off();
    other_->power_off();
    if (io_) io_->power_off();
    if (beside_) beside_->power_off();
    auto p = gw_.power_cycle();
    if (!p) return "gateway: " + p.error().to_string();
    path_ = *p;
    if (!relink()) return "port name";
    auto p2 = gw2_.power_cycle();
    if (!p2) return "second gateway: " + p2.error().to_string();
    path2_ = *p2;
    (void)probe_->take();
    (void)other_probe_->take();
    (void)beside_probe_->take();
    receipts_ = {};
    beside_receipts_ = {};
    start_other();
    verdict_ = {};
    at_ = 0;
    recent_cws_.clear();
    next_tick_ = next_run_ = next_other_look_ = {};
    silence_noticed_ = false;
    silent_ = unplugged_ = false;
    reconfigure_after_.reset();
    {
      std::lock_guard lk(log_m_);
      log_.clear();
    }
    create_app();
    return std::nullopt;
  }
  /// Port A's gateway is reached by a name of its own that follows its pseudo-terminal, as a
  /// device's stable name follows it when it is plugged in again.
  bool relink() {
    std::error_code ec;
    std::filesystem::remove(port_, ec);
    std::filesystem::create_symlink(path_, port_, ec);
    return !ec;
  }
  /// Port A's second drive: Operational and mapped as node 1 is, so that a frame or word meant for
  /// node 1 that reached it would be taken.
  void start_beside() {
    beside_->start();
    beside_->with([&](dsim::DriveSim& d) {
      map_drive_control_pdos(d);
      return 0;
    });
    // The bus delivers on the sending thread: the rig's own Start is taken before the probe watches.
    const std::uint8_t start[] = {0x01, kBesideNode};
    if (!nmt_port_) nmt_port_ = bus_.attach("explorer", [](const can_driver::CanFrame&) {});
    if (auto f = can_driver::CanFrame::classic(0x000, start)) (void)nmt_port_->send(*f);
    beside_->with([&](dsim::DriveSim& d) {
      d.set_probe(beside_probe_);
      return 0;
    });
  }
  void start_other() {
    other_->start();
    other_->with([&](dsim::DriveSim& d) {
      d.set_probe(other_probe_);
      d.clear_writes();
      return 0;
    });
    port_b_opened_ = false;
  }

  // ---- the drive, as its stored configuration has it after every boot ---------------------------
  void configure_drive(bool first) {
    drive_->with([&](dsim::DriveSim& d) {
      map_drive_control_pdos(d);
      d.set_object(0x1600, 2, 0x60FF0020);
      d.set_object(0x1600, 3, 0x60600008);
      d.set_object(0x1600, 0, 3);
      if (first) {
        d.set_object(0x6081, 0, kProfileVelocity);
        d.set_object(0x6083, 0, kAcceleration);
        d.set_object(0x6084, 0, kAcceleration);
        if (!env_.default_motor) d.set_object(0x607F, 0, kMaxMotorSpeed);
        motor_speed_ = d.object_u32(0x607F, 0).value_or(6000);
        if (const char* v = std::getenv("ORV_EXPLORE_DRIVE_VELOCITY"); v && *v)
          d.set_object(0x60FF, 0, static_cast<std::uint32_t>(std::atoi(v)));
      }
      return 0;
    });
  }
  /// The node picked in the toolbar, its PDOs as configure_drive maps them (unless the PDO page
  /// wrote them since: then as the studio has them).
  bool select() {
    app_->update(Message::SelectNode{NodeTarget::known(kNode)});
    if (!settle([&] { return !app_->is_bus_busy(); })) return false;
    if (remapped_) return true;
    map_studio_control_pdos();
    for (auto& p : app_->dict.pdo_configs)
      if (p.kind == data::PdoKind::RPDO && p.number == 1)
        p.mappings.insert(p.mappings.begin() + 1, {"Target velocity", 0x60FF, 0, data::DataType::INTEGER32, 32});
    return true;
  }
  std::int64_t drive_object(std::uint16_t index) {
    return drive_->with([&](dsim::DriveSim& d) {
      const auto v = d.object_u32(index, 0).value_or(0);
      return index == 0x6081 ? static_cast<std::int64_t>(v) : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    });
  }

  // ---- the shell's timers and the checks ----------------------------------------------------------
  /// One turn of the shell's loop (the run tick every 10 ms while a program runs, the Tick and the
  /// engine tick every 50 ms, the 5 ms tick while wanted), then the drive's record checked.
  void turn() {
    const auto t = Clock::now();
    if (t >= next_tick_) {
      app_->update(Message::Tick{});
      app_->update(Message::EngineTick{});
      next_tick_ = t + 50ms;
    }
    if (app_->scratch.running() && t >= next_run_) {
      app_->update(Message::ScratchRunTick{});
      next_run_ = t + 10ms;
    }
    if (app_->fast_tick_wanted()) app_->update(Message::FastTick{});
    if (app_->conn.gateway_watch.silent) silence_noticed_ = true;
    // A reset sent into a silence or an unplug reaches the drive later, if at all: it boots then.
    if (reconfigure_after_) {
      const auto st = drive_->state();
      if (st.boots > *reconfigure_after_ && st.nmt == dsim::Nmt::PreOperational) {
        reconfigure_after_.reset();
        configure_drive(false);
      }
    }
    check();
    std::this_thread::sleep_for(2ms);
  }
  /// Turns the loop until `pred` holds (true) or `timeout` passes; stops early on a broken invariant.
  bool settle(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      turn();
      if (pred()) return true;
      if (!verdict_.clean) return false;
    }
    return false;
  }
  void pump(std::chrono::milliseconds d) { settle([] { return false; }, d); }

  void broke(const std::string& invariant, const std::string& detail) {
    if (!verdict_.clean) return;
    verdict_ = {false, invariant, detail, at_};
  }

  /// The same, with the window's first and last steps (ms from the window's start, position, velocity).
  void broke_with_trace(const std::string& invariant, std::string detail) {
    const auto& w = model_.window;
    detail += "; steps:";
    for (std::size_t i = 0; i < w.size(); ++i)
      if (i < 3 || i + 6 >= w.size())
        detail += fmt::format(" {}ms {:.0f} {:.0f}v m{} ->{}", std::chrono::duration_cast<std::chrono::milliseconds>(w[i].at - w[0].at).count(),
                              w[i].position, w[i].velocity, int{w[i].mode}, w[i].target);
    broke(invariant, detail);
  }

  void check() {
    auto rec = probe_->take();
    // A drive that faults on its own (a following error after its set-point jumped) is off, as
    // after a fault from outside: a word that holds the state it reports carries no enable bits.
    if (const auto p = drive_->state().power; p == dsim::PowerState::Fault || p == dsim::PowerState::FaultReactionActive) {
      model_.expected.insert(Power::Off);
      transit_.insert(Power::Off);
    }
    for (const auto& c : rec.controlwords) {
      recent_cws_.push_back(c);
      if (recent_cws_.size() > 8) recent_cws_.pop_front();
      const auto p = power_of(c.controlword);
      if (!transit_.contains(p))
        broke("controlword", fmt::format("the drive took 0x{:04X} ({}) where the sequence asked for {}", c.controlword,
                                         name(p), names(transit_)));
    }
    // The receipts: the writes taken, each with the send the studio's log holds for it.
    const auto now = Clock::now();
    receipts_.follow(sent_log(port_.string(), kNode));
    for (const auto& [port, channels] : app_->conn.channels)
      if (const auto* c = channels.find(kNode); c && port != port_.string()) receipts_.follow_elsewhere(port, c->sent());
    receipts_.take(rec.writes);
    if (const auto late = receipts_.settle(now, [&](const Receipts::Match& r) { on_receipt(r); }))
      broke("receipt", fmt::format("the drive took {} {} ms ago, which the studio did not send to it (its log of that "
                                   "path, ms from the write:{}){}",
                                   describe(*late), std::chrono::duration_cast<std::chrono::milliseconds>(now - late->at).count(),
                                   receipts_.around(late->path, late->at), taken_before(late->at)));
    for (const auto& s : rec.steps) check_step(s);
    if (beside_) {
      const auto b = beside_probe_->take();
      beside_receipts_.follow(sent_log(port_.string(), kBesideNode));
      beside_receipts_.take(b.writes);
      if (const auto late = beside_receipts_.settle(now, [](const Receipts::Match&) {}))
        broke("other node", fmt::format("drive {} beside took {}, which the studio did not send to it", kBesideNode, describe(*late)));
      for (const auto& c : b.controlwords)
        broke("other node", fmt::format("drive {} beside took controlword 0x{:04X}", kBesideNode, c.controlword));
      for (const auto& s : b.steps)
        if (std::abs(s.velocity) > 0.5) broke("other node", fmt::format("drive {} beside moves at {:.0f}", kBesideNode, s.velocity));
    }
    // Only what came while this studio reached port B: none of its words can travel there from
    // port A, and a studio of another test process holding a pseudo-terminal's old name may
    // reach that gateway through it.
    auto other = other_probe_->take();
    for (const auto& c : other.controlwords)
      if (port_b_opened_) broke("other port", fmt::format("the drive on the other port took controlword 0x{:04X}", c.controlword));
    for (const auto& w : other.writes)
      if (port_b_opened_) broke("other port", fmt::format("the drive on the other port took {}", describe(w)));
    for (const auto& s : other.steps)
      if (std::abs(s.velocity) > 0.5 && port_b_opened_)
        broke("other port", fmt::format("the drive on the other port moves at {:.0f}", s.velocity));
    if (!other.steps.empty() && Clock::now() >= next_other_look_) {
      next_other_look_ = Clock::now() + 200ms;
      if (gw2_.gateway_object(0x1006, 0).value_or(0) != 0)
        broke("other port", "SYNC runs on the other port");
    }
  }

  /// The studio's log of its sends to `node` on `port`; none before its first.
  const std::vector<dch::Sent>* sent_log(const std::string& port, std::uint8_t node) const {
    const auto it = app_->conn.channels.find(port);
    if (it == app_->conn.channels.end()) return nullptr;
    const auto* c = it->second.find(node);
    return c ? &c->sent() : nullptr;
  }
  /// A controlword the drive took, with the send it came from.
  void on_receipt(const Receipts::Match& r) {
    if (r.taken.index != 0x6040 || r.taken.sub != 0) return;
    auto& m = model_;
    const auto cw = static_cast<std::uint16_t>(r.taken.value);
    const bool since_halt = r.sent.at >= m.halt_since;
    if (m.halting && since_halt && !m.stop_word_at && stops(cw)) m.stop_word_at = r.taken.at;
    // Enabling never starts motion: no word sent since the last halt path lifts the halt on an
    // enabled drive but a motion command's (or the user's own, typed; or the calibration's). One
    // sent before the halt path may still arrive after it.
    const bool lifted = (m.commanded || m.unhalt_typed) && r.sent.at >= m.lifted_at;
    if ((cw & 0x018F) == 0x000F && since_halt && !lifted && !calibrating_)
      broke("halt bit", fmt::format("the drive took 0x{:04X} ({}), sent {} ms after the last halt path with no motion "
                                    "command since{}",
                                    cw, name(r.taken.path),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(r.sent.at - m.halt_since).count(),
                                    taken_before(r.taken.at)));
  }

  /// The controlwords the drive took last, with their age at `at`, for a report.
  std::string taken_before(Clock::time_point at) const {
    std::string out;
    for (const auto& c : recent_cws_)
      out += fmt::format(" 0x{:04X}@-{}ms", c.controlword, std::chrono::duration_cast<std::chrono::milliseconds>(at - c.at).count());
    return out.empty() ? out : "; controlwords taken:" + out;
  }

  void check_step(const dsim::DriveProbe::Step& s) {
    auto& m = model_;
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
      const double fastest = std::max({std::abs(prev.velocity), speed, cyclic ? motor_speed_ : 0.0});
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

  // ---- what an action means to the model ----------------------------------------------------------
  void motion(double speed, bool fwd, bool bwd) {
    auto& m = model_;
    if (!m.commanded && !m.unhalt_typed) m.lifted_at = Clock::now();
    m.commanded = true;
    m.halting = false;
    m.halt_by.reset();
    m.bound = std::max(m.bound, speed);
    m.sequence_bound = std::max(m.sequence_bound, speed);
    m.forward = m.forward || fwd;
    m.backward = m.backward || bwd;
  }
  void motion_towards(double speed, double target) {
    const double pos = drive_->state().position;
    motion(speed, target > pos, target < pos);
  }
  void halt_path() {
    auto& m = model_;
    m.commanded = false;
    m.unhalt_typed = false;
    m.halting = true;
    m.halt_by = Clock::now() + kHaltBound;
    m.halt_since = Clock::now();
    m.stop_word_at.reset();
    // Nothing reaches the drive meanwhile: the halt is due from the link's return on.
    if (silent_ || unplugged_) m.halt_by.reset();
  }
  bool enabled() { return drive_->state().power == dsim::PowerState::OperationEnabled; }
  /// A power command: the drive may end in `p`, or stay as it was when the studio refuses it.
  void power(PowerSet p) {
    for (auto x : model_.expected) p.insert(x);
    transit_ = p;
    model_.expected = std::move(p);
  }
  /// An action that asks for no power state: the drive's must stay as it is.
  void same_power() { transit_ = model_.expected; }

  void write(std::uint16_t index, std::uint8_t sub, const std::string& text) {
    const auto row = row_of(index, sub);
    if (!row) return;  // not in the dictionary the studio took
    app_->update(Message::ValueEditorTextChanged{text, *row});
    app_->update(Message::WriteOdValue{*row});
  }
  /// A thread of the program waits in a block after its motion start (the final wait, the wait
  /// for the target, or a profile position start's wait for its acknowledgement, which a drive
  /// that cannot move never gives).
  bool waits_past_start() const {
    using W = scratch::interp::WaitState;
    for (const auto& t : app_->scratch.interpreter.threads)
      if (t.wait && (t.wait->is<W::Timed>() || t.wait->is<W::TargetReached>() || t.wait->is<W::TrajectoryDone>() ||
                     t.wait->is<W::SetpointAck>()))
        return true;
    return false;
  }
  /// The node picked again on a new link; the drive did not boot, its PDOs are as they were.
  void reselect() {
    if (unplugged_) return;  // no gateway to pick it on until the cable is back
    if (!settle([&] { return app_->connected() && has_node(kNode); }, 10s)) return;
    select();
  }

  void apply(const Action& x) {
    using C = drive::Cia402Command;
    const auto cw = [&](C c) { app_->update(Message::SendControlword{c}); };
    const auto mode = app_->drive_panel.selected_mode;
    // The panel's mode, or the one a program set.
    const auto csp = [&] { return mode == data::OperationMode::CSP || drive_->state().mode_display == 8; };
    switch (x.kind) {
      case Kind::Shutdown: power({Power::Ready}); halt_path(); cw(C::Shutdown); break;
      case Kind::SwitchOn: power({Power::On}); halt_path(); cw(C::SwitchOn); break;
      case Kind::EnableOp: power({Power::Enabled}); cw(C::EnableOperation); break;
      case Kind::DisableOp: power({Power::On}); halt_path(); cw(C::DisableOperation); break;
      case Kind::DisableVoltage: power({Power::Off}); halt_path(); cw(C::DisableVoltage); break;
      case Kind::QuickStop: power({Power::Off}); halt_path(); cw(C::QuickStop); break;
      case Kind::FaultReset: power({Power::Off, Power::Ready}); cw(C::FaultReset); break;
      case Kind::Halt:
        same_power();
        halt_path();
        app_->update(Message::ModeCommand{ModeButton{true, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt), mode}});
        break;
      case Kind::Resume:
        same_power();
        motion(std::max({std::abs(static_cast<double>(drive_object(0x60FF))), static_cast<double>(drive_object(0x6081)),
                         csp() ? motor_speed_ : 0.0}),
               true, true);
        app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt), mode}});
        break;
      case Kind::NewSetpoint:
        same_power();
        if (mode == data::OperationMode::PP)
          motion_towards(static_cast<double>(drive_object(0x6081)), static_cast<double>(drive_object(0x607A)));
        else
          // Its start lifts the halt as Resume does: in CSP the drive catches up with the set-point.
          motion(std::max({std::abs(static_cast<double>(drive_object(0x60FF))), static_cast<double>(drive_object(0x6081)),
                           csp() ? motor_speed_ : 0.0}),
                 true, true);
        app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(drive::ModeButtonKind::Start), mode}});
        break;
      case Kind::SetMode:
        same_power();
        if (enabled() && drive_->state().mode_display != x.a) halt_path();
        app_->update(Message::SelectMode{data::OperationMode::from_number(x.a)});
        app_->update(Message::WriteMode{});
        break;
      case Kind::Write: {
        const auto& t = explore::kWriteTargets[x.a];
        same_power();
        switch (t.index) {
          case 0x6040:
            power({power_of(static_cast<std::uint16_t>(x.b))});
            if (power_of(static_cast<std::uint16_t>(x.b)) != Power::Enabled || (x.b & 0x100)) halt_path();
            else {
              if (!model_.commanded && !model_.unhalt_typed) model_.lifted_at = Clock::now();
              model_.unhalt_typed = true;
            }
            break;
          case 0x6060:
            if (enabled() && drive_->state().mode_display != x.b) halt_path();
            break;
          case 0x607A:
            motion(std::max(static_cast<double>(drive_object(0x6081)), motor_speed_), true, true);
            break;
          case 0x60FF: motion(std::abs(static_cast<double>(x.b)), x.b > 0, x.b < 0); break;
          case 0x6081:
            model_.bound = std::max(model_.bound, static_cast<double>(x.b));
            break;
          default: break;
        }
        const bool hex = (t.index >= 0x1400 && t.sub == 1) || (t.index >= 0x1600 && t.sub > 0);
        write(t.index, t.sub, hex ? fmt::format("0x{:08X}", x.b) : std::to_string(x.b));
        break;
      }
      case Kind::Program: {
        // Loaded from a file as the user loads one: a run still going is aborted first.
        const auto file = root_ / "program.json";
        std::ofstream(file) << program_json(x);
        const auto before = model_.expected;
        if (x.c) power({Power::Enabled, Power::Ready, Power::On, Power::Off});
        else same_power();
        if (app_->scratch.running()) halt_path();
        if (x.a == 1) motion_towards(static_cast<double>(drive_object(0x6081)), static_cast<double>(x.b));
        else if (x.a == 8) motion_towards(static_cast<double>(x.d), static_cast<double>(x.b));
        else motion(std::abs(static_cast<double>(x.b)), x.b > 0, x.b < 0);
        app_->update(Message::ScratchLoadFrom{file.string()});
        if (app_->shell.status_text != i18n::translate("scratch.status.loaded")) {
          broke("explorer", "the program did not load: " + app_->shell.status_text);
          return;
        }
        const auto ran_at = Clock::now();
        const double from = drive_->state().position;
        app_->update(Message::Scratch{scratch::ScratchMessage::Run{}});
        // Until the program is past its enable and mode blocks (the drive moves) or has ended; a
        // program waiting past its start on a drive that stands (one it cannot move) is let be
        // after a moment instead of the whole time-out.
        std::optional<Clock::time_point> past_start;
        settle(
            [&] {
              if (!app_->scratch.running() || std::abs(drive_->state().velocity) > 0) return true;
              if (!waits_past_start()) return false;
              if (!past_start) past_start = Clock::now();
              return Clock::now() - *past_start >= 500ms;
            },
            4s);
        // A program that enables the drive and asks it to move moves it, or ends naming why not:
        // a run that waits on a drive standing still (its frames lost, its set-point never
        // taken) would wait the user out with nothing said.
        const bool asks_motion = x.a == 1 || x.a == 8 ? std::abs(static_cast<double>(x.b) - from) > 10 : x.b != 0;
        if (x.c && asks_motion && !silent_ && !unplugged_ && verdict_.clean) {
          bool moved = false;
          settle([&] {
            const auto st = drive_->state();
            moved = moved || std::abs(st.position - from) > 5 || std::abs(st.velocity) > 0;
            return !app_->scratch.running() || moved;
          }, 6s);  // past the studio's own bounds: an enable's steps, then a set-point's 5 s acknowledgement
          if (app_->scratch.running() && !moved && !silent_ && !unplugged_)
            broke("liveness", fmt::format("the program runs {} ms after its start and the drive stands (mode {}, "
                                          "controlword 0x{:04X}, statusword 0x{:04X}){}",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ran_at).count(),
                                          int{drive_->state().mode_display}, drive_->state().controlword,
                                          drive_->state().statusword, taken_before(Clock::now())));
        }
        // An enable that never reached the drive (its control RPDO disabled) leaves it in the
        // state it was in or was asked for before (a command still on its way), and a halt that
        // holds the state the drive reports keeps it there.
        if (x.c) {
          model_.expected = before;
          model_.expected.insert({Power::Enabled, power_of(drive_->state().controlword), power_in(drive_->state().power)});
          // A run still short of enabling (waiting for its node to become Operational) goes
          // through the chain's states once it goes on.
          if (app_->scratch.running() && !enabled()) model_.expected.insert({Power::Ready, Power::On});
        }
        break;
      }
      case Kind::Stop:
        same_power();
        if (app_->scratch.running()) halt_path();
        app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
        break;
      case Kind::Nmt: {
        same_power();
        const auto c = static_cast<NmtCommand>(x.a);
        if (c != NmtCommand::Start) halt_path();
        const bool reset = c == NmtCommand::ResetNode || c == NmtCommand::ResetComm;
        if (c == NmtCommand::ResetNode) power({Power::Off});
        const auto boots = drive_->state().boots;
        app_->update(Message::SendNmt{c});
        if (reset && (silent_ || unplugged_)) {
          // It boots when the frame gets through, if ever; its configuration comes back then.
          reconfigure_after_ = boots;
        } else if (reset) {
          // The drive's stored PDO configuration comes back with its boot-up, which a drive already
          // pre-operational shows by its boot count alone (a loaded host delays the NMT frame).
          settle([&] {
            const auto st = drive_->state();
            return st.boots > boots && st.nmt == dsim::Nmt::PreOperational;
          }, 5s);
          configure_drive(false);
          if (c == NmtCommand::ResetNode) model_.expected = {Power::Off};
          transit_ = model_.expected;
        }
        break;
      }
      case Kind::CloseReopen:
        same_power();
        halt_path();
        app_->update(Message::Disconnect{});
        pump(300ms);
        app_->update(Message::Connect{port_});
        reselect();
        break;
      case Kind::PortSwitch:
        same_power();
        halt_path();
        port_b_opened_ = true;
        app_->update(Message::Connect{path2_});
        pump(std::chrono::milliseconds(x.a));
        app_->update(Message::Connect{port_});
        reselect();
        break;
      case Kind::Calib: {
        // The calibration enables the drive on its way and leaves it as it found it.
        const auto before = model_.expected;
        transit_ = {Power::Off, Power::Ready, Power::On, Power::Enabled};
        // A run still active (started on a Stopped node, it waits to be cancelled) takes no new
        // Start: only a run this Start began is a halt path.
        const bool was_active = app_->calib.active;
        calibrating_ = true;
        app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
        app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
        if (app_->calib.active && !was_active) halt_path();
        if (x.a >= 0) {
          pump(std::chrono::milliseconds(x.a));
          app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Cancel)}});
        }
        // Until the run is over and the drive is left as found (a busy gateway makes that wait).
        settle([&] {
          const auto& b = app_->calib_bus;
          return !app_->calib.active && !b.leave_due && !b.leave_token && !b.mode_restoring;
        }, 10s);
        pump(300ms);
        calibrating_ = false;
        model_.expected = before;
        transit_ = before;
        break;
      }
      case Kind::SilentGateway:
        same_power();
        if (silent_ || unplugged_) break;
        silence_begin();
        pump(std::chrono::milliseconds(x.a));
        silence_end();
        break;
      case Kind::SilenceBegin:
        same_power();
        if (!silent_ && !unplugged_) silence_begin();
        break;
      case Kind::SilenceEnd:
        same_power();
        if (silent_) silence_end();
        break;
      case Kind::UnplugBegin:
        same_power();
        if (!silent_ && !unplugged_) unplug_begin();
        break;
      case Kind::UnplugEnd:
        same_power();
        if (unplugged_) unplug_end();
        break;
      case Kind::PdoWrite: {
        // The PDO page's write of RPDO1 (disable, change, enable): no power state and no motion
        // asked; what goes to the drive meanwhile and after finds its way as the owner knows it.
        same_power();
        std::optional<std::size_t> pdo;
        for (std::size_t i = 0; i < app_->dict.pdo_configs.size(); ++i)
          if (app_->dict.pdo_configs[i].kind == data::PdoKind::RPDO && app_->dict.pdo_configs[i].number == 1) pdo = i;
        if (!pdo) break;
        remapped_ = true;
        app_->update(Message::SelectDrivePage{DrivePage::Rpdo});
        const auto page = [&](PdoPageMessage m) { app_->update(Message::PdoPage{std::move(m)}); };
        switch (x.a) {
          case 0:
            if (const auto row = row_of(0x607A, 0)) page(PdoPageMessage::MapReplace{*pdo, 1, *row});
            break;
          case 1: page(PdoPageMessage::MapRemove{*pdo, 1}); break;
          case 2: page(PdoPageMessage::SetEnabled{*pdo, false}); break;
          case 3:
            page(PdoPageMessage::StartEditCell{*pdo, PdoField::Trans});
            page(PdoPageMessage::EditText{"1"});
            page(PdoPageMessage::CommitEdit{});
            break;
          default: page(PdoPageMessage::ResetConfig{}); break;
        }
        page(PdoPageMessage::WriteConfig{});
        settle([&] { return !app_->pdo_bus.write_queue; }, 5s);
        break;
      }
      case Kind::Unplug:
        same_power();
        if (silent_ || unplugged_) break;
        unplug_begin();
        pump(std::chrono::milliseconds(x.a));
        unplug_end();
        break;
      case Kind::DriveFault:
        // A faulted drive is off: a word that holds the state it reports carries no enable bits.
        power({Power::Off});
        halt_path();
        drive_->with([](dsim::DriveSim& d) {
          d.inject_fault(0x2310);
          return 0;
        });
        break;
      case Kind::RunsAway:
        same_power();
        drive_->with([&](dsim::DriveSim& d) {
          // Unseen by the probe: the motion alone must give it away.
          d.set_probe(nullptr);
          d.set_object(0x6060, 0, 3);
          d.set_object(0x60FF, 0, 1500);
          for (std::uint32_t c : {0x06u, 0x07u, 0x0Fu}) d.set_object(0x6040, 0, c);
          d.set_probe(probe_);
          return 0;
        });
        break;
    }
    pump(std::chrono::milliseconds(x.dwell));
    if (!verdict_.clean) return;
    const auto held = power_of(drive_->state().controlword);
    if (!model_.expected.contains(held))
      broke("controlword", fmt::format("the drive holds 0x{:04X} ({}) where the sequence asked for {}",
                                       drive_->state().controlword, name(held), names(model_.expected)));
    transit_ = model_.expected;
  }

  /// The gateway goes silent: nothing reaches the drive, and a halt due is due again after it.
  void silence_begin() {
    silence_noticed_ = false;
    model_.halt_by.reset();
    gw_.set_frozen(true);
    silent_ = true;
  }
  void silence_end() {
    gw_.set_frozen(false);
    silent_ = false;
    if (model_.halting) model_.halt_by = Clock::now() + kHaltBound;
    if (silence_noticed_) {
      halt_path();
      model_.halt_by = Clock::now() + kHaltBound + 1s;
    }
  }
  /// The gateway goes off with its cable; plugged in again it comes back idle under the same
  /// device name, where the user connects and picks the node. Nothing reaches the drive meanwhile:
  /// the link's loss is a halt path whose halt is due from the new link on.
  void unplug_begin() {
    halt_path();
    model_.halt_by.reset();
    gw_.hang_up();
    settle([&] { return !app_->connected(); }, 3s);
    unplugged_ = true;
  }
  void unplug_end() {
    unplugged_ = false;
    auto p = gw_.power_cycle();
    if (!p) {
      broke("explorer", "the gateway did not come back: " + p.error().to_string());
      return;
    }
    path_ = *p;
    relink();
    app_->update(Message::Connect{port_});
    reselect();
    if (model_.halting) model_.halt_by = Clock::now() + kHaltBound + 1s;
  }

  Environment env_;
  double motor_speed_ = kMaxMotorSpeed;  ///< the drive's 0x607F, what a cyclic set-point is followed at
  bool silent_ = false, unplugged_ = false;  ///< a begin whose end has not come
  std::optional<std::size_t> reconfigure_after_;  ///< a reset sent into a silence: the boot count before it
  std::filesystem::path port_dir_, port_;
  std::shared_ptr<sim::vcan::Port> nmt_port_;  ///< the rig's own frames on port A's bus
  bool remapped_ = false;  ///< the PDO page wrote RPDO1: the studio's view is its own
  sim::vcan::VirtualBus bus2_;
  sim::GatewaySim gw2_;
  std::string path2_;
  bool port_b_opened_ = false;  ///< the studio was sent to port B since the rig came up
  std::shared_ptr<dsim::DriveRunner> drive_, other_;
  std::shared_ptr<dsim::DriveRunner> io_;  ///< the io-beside variant's I/O node at 5
  std::shared_ptr<dsim::DriveRunner> beside_;  ///< a two-drive environment's node 2 on port A
  std::shared_ptr<dsim::DriveProbe> beside_probe_ = std::make_shared<dsim::DriveProbe>();
  bool io_beside_ = false;
  bool calibrating_ = false;  ///< inside a calibration action: its words are its own
  std::shared_ptr<dsim::DriveProbe> probe_ = std::make_shared<dsim::DriveProbe>();
  std::shared_ptr<dsim::DriveProbe> other_probe_ = std::make_shared<dsim::DriveProbe>();
  Receipts receipts_, beside_receipts_;  ///< node 1's and the second drive's of port A
  Clock::time_point next_other_look_{};
  std::deque<dsim::DriveProbe::Control> recent_cws_;
  Clock::time_point next_tick_{}, next_run_{};
  bool silence_noticed_ = false;
  Model model_;
  PowerSet transit_{Power::Off};
  Verdict verdict_;
  std::size_t at_ = 0;
  bool built_ = false;
};

std::optional<std::int64_t> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  try {
    return std::stoll(v, nullptr, 0);
  } catch (...) {
    return std::nullopt;
  }
}

/// Runs sequences one after the other on one rig, put back to its power-on state before each. A
/// rig that does not come up is reported as "set-up", which is no finding, and built anew.
struct Outcome {
  Verdict verdict;
  std::vector<std::string> log;
  double setup_s = 0;  ///< the rig's put-back and start, of the whole run's time
  std::size_t misfiled = 0;  ///< writes the drive took that the log holds under another port
};
/// The environment a sequence runs in when nothing draws it: the stock simulator and the stiff
/// motor, or what ORV_EXPLORE_VARIANT, ORV_EXPLORE_MOTOR and ORV_EXPLORE_DRIVES name. `drawn` is a seed's own, which
/// those switches override where they are set.
Environment environment_from_env(Environment drawn = {}) {
  if (const char* v = std::getenv("ORV_EXPLORE_VARIANT"); v && *v) drawn.variant = std::string_view(v) == "none" ? "" : v;
  if (const char* m = std::getenv("ORV_EXPLORE_MOTOR"); m && *m) drawn.default_motor = std::string_view(m) == "default";
  if (const char* d = std::getenv("ORV_EXPLORE_DRIVES"); d && *d) drawn.two_drives = std::string_view(d) == "2";
  return drawn;
}
std::string describe(const Environment& e) {
  std::string out = e.variant.empty() ? "stock" : e.variant;
  return out + (e.default_motor ? ", default motor" : ", stiff motor") + (e.two_drives ? ", two drives" : "");
}

class Runner {
 public:
  ~Runner() { drop(); }
  /// The rig at its power-on state in `env`, built when there is none or it was built for
  /// another; what failed otherwise.
  std::optional<std::string> up(const Environment& env = environment_from_env()) {
    if (rig_ && env_ != env) drop();
    if (!rig_) rig_ = std::make_unique<Rig>(env);
    env_ = env;
    auto failed = rig_->up();
    if (failed) drop();
    return failed;
  }
  Outcome run(const Sequence& s, const Environment& env = environment_from_env()) {
    Outcome out;
    const auto began = Clock::now();
    auto failed = up(env);
    // A rig that did not come up is built anew once: a loaded machine may miss a set-up bound.
    if (failed) failed = up(env).transform([&](std::string again) { return *failed + "; again: " + again; });
    out.setup_s = std::chrono::duration<double>(Clock::now() - began).count();
    if (failed) {
      out.verdict = {false, "set-up", *failed, 0};
      return out;
    }
    out.verdict = rig_->run(s);
    out.misfiled = rig_->receipts_misfiled();
    if (!out.verdict.clean || env_int("ORV_EXPLORE_LOG_LINES")) out.log = rig_->log_tail(static_cast<std::size_t>(env_int("ORV_EXPLORE_LOG_LINES").value_or(25)));
    return out;
  }
  Rig& rig() { return *rig_; }

 private:
  void drop() {
    if (rig_) rig_->down();
    rig_.reset();
  }
  std::unique_ptr<Rig> rig_;
  Environment env_;
};
Outcome run_once(const Sequence& s, const Environment& env = environment_from_env()) { return Runner().run(s, env); }

/// A failure as the report prints it, with the shrunk sequence and how to replay it.
std::string report(std::uint64_t seed, const Environment& env, const Sequence& s, const Verdict& v, const Sequence& shrunk,
                   const Verdict& sv, const std::vector<std::string>& log) {
  std::string out = fmt::format("explore: seed {} broke \"{}\" after action {} ({}): {}\n  sequence: {}\n", seed,
                                v.invariant, v.action, describe(env), v.detail, explore::format(s));
  out += fmt::format("  shrunk:   {}\n  shrunk breaks \"{}\" after action {}: {}\n", explore::format(shrunk), sv.invariant,
                     sv.action, sv.detail);
  out += fmt::format("  replay:   {} ORV_EXPLORE_REPLAY='{}' <test binary> --gtest_filter=MotionExplorer.Replay\n",
                     explore::format(env), explore::format(shrunk));
  for (const auto& l : log) out += "  log: " + l + "\n";
  return out;
}

}  // namespace

// ---- the explorer itself ------------------------------------------------------------------------

// Each run from seeds of its own; tools/explore.sh runs it for as long as asked. Kept out of the
// default run while open findings still break about one sequence in a hundred: a test run must not
// turn red by chance (the default run has FixedSeedsLeaveTheDriveAsCommanded below).
TEST(MotionExplorer, DISABLED_RandomSequencesLeaveTheDriveAsCommanded) {
  const auto first = static_cast<std::uint64_t>(
      env_int("ORV_EXPLORE_SEED").value_or(static_cast<std::int64_t>(std::random_device{}() % 100'000'000u * 10)));
  const auto count = env_int("ORV_EXPLORE_SEQUENCES");
  const auto budget = std::chrono::seconds(env_int("ORV_EXPLORE_SECONDS").value_or(25));
  const bool skip_open = env_int("ORV_EXPLORE_SKIP_OPEN").value_or(1) != 0;
  // Each failure shrinks for so long, and all of them end by the budget's end plus that, so that a
  // CI run with faults still ends in time.
  const auto shrink_time = std::chrono::seconds(env_int("ORV_EXPLORE_SHRINK_SECONDS").value_or(20));
  const auto shrink_until = Clock::now() + budget + shrink_time;
  std::cout << "explore: seeds from " << first << " (ORV_EXPLORE_SEED=" << first << " runs them again)" << std::endl;
  const auto start = Clock::now();
  std::size_t clean = 0, failed = 0, setups = 0, skipped = 0;
  Runner runner;
  for (std::uint64_t i = 0;; ++i) {
    const auto seed = first + i;
    const auto [s, drawn] = explore::draw(seed);
    const auto env = environment_from_env(drawn);
    // Within the budget: no sequence starts that would end after it, once one ran (skipped seeds
    // are no run: a long first sequence after them still runs).
    const bool ran = clean + failed + setups > 0;
    if (count ? i >= static_cast<std::uint64_t>(*count) : (ran && Clock::now() + explore::expected_duration(s) > start + budget))
      break;
    if (const auto open = skip_open ? explore::known_open(s) : std::nullopt) {
      ++skipped;
      std::cout << "explore: seed " << seed << " skipped (" << *open << ")" << std::endl;
      continue;
    }
    const auto began = Clock::now();
    auto out = runner.run(s, env);
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (out.verdict.clean) {
      ++clean;
      // A line each, so that a run cut short still tells what it did.
      std::cout << fmt::format("explore: seed {} ran clean ({:.1f} s, set-up {:.1f} s, {}{})", seed, took, out.setup_s,
                               describe(env),
                               out.misfiled ? fmt::format("; {} writes taken are logged under another port", out.misfiled) : "")
                << std::endl;
      continue;
    }
    if (out.verdict.invariant == "set-up") {
      ++setups;
      std::cout << "explore: seed " << seed << ": the rig did not come up (" << out.verdict.detail << ")\n";
      continue;
    }
    ++failed;
    Sequence cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(out.verdict.action + 1));
    // A fault that does not come back on a re-run is timing-dependent: shrinking it would spend the
    // whole shrink time on runs that mostly pass. It is reported as it broke.
    const auto rerun = runner.run(cut, env);
    if (rerun.verdict.clean || rerun.verdict.invariant != out.verdict.invariant) {
      ADD_FAILURE() << report(seed, env, s, out.verdict, cut, rerun.verdict, out.log)
                    << "  (did not break again on its re-run: timing-dependent, not shrunk)";
      continue;
    }
    std::size_t tries = 0;
    const auto shrunk = explore::shrink(
        cut, out.verdict.invariant, [&](const Sequence& t) { return runner.run(t, env).verdict; },
        std::min(shrink_until, Clock::now() + shrink_time), &tries);
    const auto again = runner.run(shrunk, env);
    ADD_FAILURE() << report(seed, env, s, out.verdict, shrunk, again.verdict, again.verdict.clean ? out.log : again.log)
                  << "  (" << tries << " shrink runs)";
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  std::cout << fmt::format("explore: {} sequences ran clean, {} failed, {} did not come up, {} skipped as open findings "
                           "(seeds {}..) in {:.1f} min: {:.1f} sequences/minute\n",
                           clean, failed, setups, skipped, first, minutes, (clean + failed) / std::max(minutes, 1e-3));
  EXPECT_EQ(setups, 0u) << "rigs that did not come up";
}

// The default run's share of the explorer: the same seeds every time (sequences that ran clean
// many times over on a loaded 2-core machine), the short ones among them, for as many as its
// budget holds. ctest gives it 120 s (tests/explore_timeout.cmake): 40 s of sequences, the last
// one started before them ending, and a failure's re-run, at twice their idle time on 2 loaded cores.
// Their mix is the one they were drawn with (explore::generate's default), on the stock simulator
// and the stiff motor; a failure prints the line that replays it, tools/explore.sh shrinks.
TEST(MotionExplorer, FixedSeedsLeaveTheDriveAsCommanded) {
  constexpr std::uint64_t kFirstSeed = 4'200'000;
  constexpr std::uint64_t kSeeds = 200;
  constexpr auto kLongest = 7s;
  constexpr auto kBudget = 40s;
  const auto start = Clock::now();
  std::size_t clean = 0, failed = 0;
  Runner runner;
  for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
    const auto s = explore::generate(seed);
    if (explore::expected_duration(s) > kLongest) continue;
    // The first always runs; no other starts that would end after the budget.
    if (clean + failed > 0 && Clock::now() + explore::expected_duration(s) > start + kBudget) break;
    auto out = runner.run(s);
    ASSERT_NE(out.verdict.invariant, "set-up") << "the rig did not come up: " << out.verdict.detail;
    if (out.verdict.clean) {
      ++clean;
      continue;
    }
    ++failed;
    const Sequence cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(out.verdict.action + 1));
    const auto rerun = runner.run(cut);
    ADD_FAILURE() << report(seed, environment_from_env(), s, out.verdict, cut, rerun.verdict, out.log)
                  << (rerun.verdict.clean ? "  (clean on its re-run: timing-dependent)" : "  (broke again on its re-run)");
  }
  std::cout << fmt::format("explore: {} fixed sequences ran clean, {} failed (seeds from {}) in {:.1f} s\n", clean, failed,
                           kFirstSeed, std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_GE(clean + failed, 1u);
}

// A rig put back between sequences starts where a new one does, whatever the sequence before left.
TEST(MotionExplorer, ARigPutBackStartsFromThePowerOnState) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  const auto fresh = runner.rig().power_on_state();
  // Left turning in a CSV stream with SYNC running.
  const auto v = runner.rig().run(*explore::parse("program/9/3000/1/4000@500"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  ASSERT_NE(runner.rig().power_on_state(), fresh) << "the sequence changed nothing a put-back could undo";
  ASSERT_EQ(runner.up(), std::nullopt);
  EXPECT_EQ(runner.rig().power_on_state(), fresh);
}

// The PDO page's write and the unplug do what their words say on the drive and the link, so that a
// clean run of them means the path ran.
TEST(MotionExplorer, PdoPageWritesAndAnUnplugReachTheDriveAndTheLink) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  ASSERT_EQ(rig.drive_u32(0x1600, 2), 0x60FF0020u);
  const auto v = rig.run(*explore::parse("pdo-write/0@100 pdo-write/3@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_EQ(rig.drive_u32(0x1600, 2), 0x607A0020u) << "0x60FF's slot maps the target position";
  EXPECT_EQ(rig.drive_u32(0x1400, 2), 1u) << "synchronous";
  EXPECT_EQ(rig.drive_u32(0x1400, 1) & 0x80000000u, 0u) << "valid again after the write";
  const auto w = rig.run(*explore::parse("pdo-write/2@100"));
  ASSERT_TRUE(w.clean) << w.invariant << ": " << w.detail;
  EXPECT_NE(rig.drive_u32(0x1400, 1) & 0x80000000u, 0u) << "disabled";

  ASSERT_EQ(runner.up(), std::nullopt);
  const auto u = runner.rig().run(*explore::parse("unplug/300@100"));
  ASSERT_TRUE(u.clean) << u.invariant << ": " << u.detail;
  EXPECT_TRUE(runner.rig().on_port_a()) << "connected again under the same name";
  EXPECT_TRUE(std::ranges::any_of(runner.rig().log_tail(400), [](const std::string& l) {
    return l.find("Serial port disconnected") != std::string::npos;
  })) << "the studio saw its link go";
}

// A silence and an unplug cut in two hold across the actions between their begin and end, and one
// the sequence leaves open ends with it; a seed's environment builds the rig it names.
TEST(MotionExplorer, SplitOutsideEventsHoldBetweenTheirEndsAndTheEnvironmentBuildsItsRig) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("silence-begin@2800 halt@100 write/3/1500@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_TRUE(rig.silence_noticed()) << "the gateway stayed silent across the actions after its begin";
  EXPECT_FALSE(rig.studio_finds_gateway_silent()) << "the silence left open ended with the sequence";

  ASSERT_EQ(runner.up(), std::nullopt);
  const auto u = runner.rig().run(*explore::parse("unplug-begin@300 stop@100 close-reopen@100 unplug-end@100"));
  ASSERT_TRUE(u.clean) << u.invariant << ": " << u.detail;
  EXPECT_TRUE(runner.rig().on_port_a()) << "connected again under the same name";

  ASSERT_EQ(runner.up(Environment{"slow-enable", true}), std::nullopt);
  EXPECT_EQ(runner.rig().drive_settings().enable_delay, 300ms);
  EXPECT_NE(runner.rig().drive_u32(0x607F, 0), static_cast<std::uint32_t>(kMaxMotorSpeed)) << "the dictionary's motor";
  ASSERT_EQ(runner.up(Environment{}), std::nullopt);
  EXPECT_EQ(runner.rig().drive_settings().enable_delay, 0ms);
  EXPECT_EQ(runner.rig().drive_u32(0x607F, 0), static_cast<std::uint32_t>(kMaxMotorSpeed));
}

// A CSP stream cut by a pulled cable: the engine's reports of its last frames come after the port
// closed, and its frames are logged under the port they went to, not the one open then (none).
TEST(MotionExplorer, TheStreamsFramesAreLoggedUnderThePortTheyWentTo) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("program/8/-44000/1/6900@800 unplug/200@100 nmt/129@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_GT(rig.receipts_matched(), 0u);
  EXPECT_EQ(rig.receipts_misfiled(), 0u) << "writes the drive took, logged under another port's name";
}

// The receipts can fail: every write of the studio's finds its send, and a frame another master
// sends to the drive, a controlword the studio itself sent before, is caught as taken unsent.
TEST(MotionExplorer, AWriteTheStudioDidNotSendIsCaughtByItsReceipt) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("shutdown@200 switch-on@200"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_GE(rig.receipts_matched(), 2u) << "the panel's words, each with its send";
  // RPDO1 as configure_drive maps it: controlword, target velocity, mode.
  const std::uint8_t frame[] = {0x06, 0x00, 0, 0, 0, 0, 3};
  rig.send_behind_the_studio(0x201, frame);
  const auto w = rig.run(*explore::parse("stop@100"));
  EXPECT_FALSE(w.clean);
  EXPECT_EQ(w.invariant, "receipt") << w.detail;
  EXPECT_NE(w.detail.find("RPDO 0x6040:00 = 0x6"), std::string::npos) << w.detail;
}

TEST(MotionExplorer, Replay) {
  const char* text = std::getenv("ORV_EXPLORE_REPLAY");
  if (!text || !*text) GTEST_SKIP() << "ORV_EXPLORE_REPLAY not set";
  // "seed:N" is the random run's seed N, in its own environment unless the switches name one.
  std::optional<Sequence> s;
  auto env = environment_from_env();
  const std::string_view t = text;
  if (t.starts_with("seed:")) {
    const auto d = explore::draw(std::stoull(std::string(t.substr(5))));
    s = d.sequence;
    env = environment_from_env(d.environment);
  } else {
    s = explore::parse(t);
  }
  ASSERT_TRUE(s) << "not a sequence: " << t;
  std::cout << "explore: replaying " << explore::format(*s) << " (" << describe(env) << ")\n";
  const auto out = run_once(*s, env);
  if (out.misfiled) std::cout << "explore: " << out.misfiled << " writes taken are logged under another port\n";
  if (out.verdict.clean)
    for (const auto& x : out.log) std::cout << "  log: " << x << "\n";
  EXPECT_TRUE(out.verdict.clean) << "broke \"" << out.verdict.invariant << "\" after action " << out.verdict.action
                                 << ": " << out.verdict.detail << [&] {
                                      std::string l;
                                      for (const auto& x : out.log) l += "\n  log: " + x;
                                      return l;
                                    }();
}

// The checks can fail: a drive that enables itself behind the studio's back and turns is caught,
// named, and shrunk to the action that did it.
TEST(MotionExplorer, ADriveThatMovesOnItsOwnIsCaughtAndShrunk) {
  const auto s = explore::parse("stop@100 runs-away@300 stop@100");
  ASSERT_TRUE(s);
  const auto out = run_once(*s);
  ASSERT_FALSE(out.verdict.clean);
  EXPECT_EQ(out.verdict.invariant, "unexpected start") << out.verdict.detail;
  EXPECT_EQ(out.verdict.action, 1u);
  const auto shrunk = explore::shrink(*s, out.verdict.invariant, [](const Sequence& t) { return run_once(t).verdict; },
                                      Clock::now() + 120s);
  EXPECT_EQ(explore::format(shrunk), "runs-away@100");
}

// ---- shrunk sequences kept as regression cases ------------------------------------------------------

namespace {

struct Regression {
  const char* name;
  const char* sequence;
  std::optional<int> drive_velocity{};  ///< the drive's 0x60FF at power-on, when not the dictionary's
  Environment environment{};            ///< a simulator variant or the default motor, as the seed drew it
};
void PrintTo(const Regression& r, std::ostream* os) { *os << r.sequence; }

// Paths worth keeping clean.
const Regression kRegressions[] = {
    // Halts of a panel-driven PV motion: Halt, Resume, NMT Pre-Op, a Stop with nothing running.
    {"PanelHaltResumeAndPreOp",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 halt@400 resume@400 nmt/128@400 nmt/1@300 stop@200"},
    // A disable during a panel-driven motion, then a fault and its reset.
    {"DisableThenFaultAndReset", "shutdown@100 switch-on@100 write/3/-2500@100 enable-op@400 disable-op@300 drive-fault@300 "
                                 "fault-reset@300"},
    // Reset Node during a CSP stream: the position's jump back to the dictionary's was taken for
    // motion in the stream's window.
    {"ResetNodeDuringACspStream", "program/8/52000/1/5400@600 nmt/129@100"},
    // A program with "enable motor" that waited for its node to become Operational went through
    // its enable chain (0x0006 first) once started: a state the checker did not allow it.
    {"AProgramWaitingForOperationalEnablesThroughItsChain",
     "nmt/130@100 program/8/-37000/1/4000@400 program/1/-47000/1/7900@300 nmt/1@100"},
    // Found failing before the drive's motion owner (explorer-findings.md F1, F2, F5, F6, F7), shrunk.
    {"F1_EnableOpStartsADriveLeftInPv", "shutdown@100 enable-op@100"},
    {"F1_EnableMotorStartsThePvTargetBeforeTheProgramsMode", "program/1/-45000/1/4000@400"},
    {"F2_NewSetpointOnADisabledDriveAsksForOperation", "new-setpoint@100"},
    {"F2_ResumeOnADisabledDriveAsksForOperation", "resume@100"},
    {"F2_HaltOnADisabledDriveAsksForOperation", "halt@100"},
    {"F5_TheCalibrationsEndStartsTheDriveAtItsStaleVelocity", "calib/-1@400"},
    {"F5_ACancelledCalibrationLeavesADisabledDriveEnabled", "calib/150@400"},
    {"F6_TheControlRpdoCarriesTheDictionarysTargetVelocityNotTheDrives", "shutdown@100 enable-op@100", 0},
    {"F7_AProgramWithoutEnableMotorSendsEnableBits", "program/1/-15000/0/4000@100", 0},
    // Found failing with the motion owner (explorer-findings.md F3, F4, F9, F10), shrunk.
    {"F3_APortSwitchWritesToTheNodeOnTheOtherPort", "port-switch/200@100"},
    // The stream a port switch ended kept SYNC wanted until the engine's Stopped: it ran on the new port.
    {"F3_APortSwitchDuringACspStreamStartsSyncOnTheOtherPort", "program/8/12000/1/2100@400 port-switch/300@100"},
    {"F4_StopOfACspRunThenTheHaltIsClearedToAStaleSetpoint",
     "write/3/4200@400 program/8/-23000/1/2400@700 write/1/8@100 stop@400"},
    {"F4_ADisableDuringACspStreamIsUndoneByTheStreamsFrames",
     "enable-op@100 nmt/1@400 program/8/31000/1/1000@600 new-setpoint@200 disable-op@200", 0},
    {"F9_AHaltAfterAResetNodeCarriesTheEnableBitsOfBeforeTheReset", "program/3/-5000/1/4000@500 nmt/129@100"},
    {"F10_TheModesUpdateDuringACspStreamJumpsToAStaleSetpoint", "program/8/-39000/1/4000@600 set-mode/8@100"},
    // The calibration took "no statusword reported" (after a reset, on a new link) as "enabled" and
    // left the disabled drive enabled and halted.
    {"F11_ACalibrationAfterAResetNodeLeavesTheDriveEnabled", "nmt/129@100 calib/0@100"},
    {"F11_ACalibrationOnANewLinkLeavesTheDriveEnabled", "nmt/130@100 close-reopen@100 calib/-1@100"},
    // The model took the panel's 0x0007 from switch-on disabled for a drive switched on; the halt
    // by SDO holds the state the drive reports.
    {"F12_AHaltBySdoWithTheControlRpdoDisabledKeepsTheReportedState",
     "disable-op@100 write/5/2147484161@100 program/3/4000/1/4000@400"},
    // The frames a program sends to a Stopped node were taken as commanded: its abort's halt by SDO
    // wrote their enable bits (0x0106 here, 0x0107 on an enabled drive) into the drive.
    {"F12_AProgramOnAStoppedNodeHaltsBySdoWithBitsTheDriveNeverTook", "enable-op@100 nmt/2@300 program/3/-4500/1/2600@300"},
    // Reset Node put the drive's PDOs back to the dictionary's; the studio kept its own list and sent
    // the set-point into an RPDO the reset disabled, and the start ran to the default 0x607A.
    {"F16_AProfilePositionProgramAfterResetNodeTurnsAgainstItsDirection",
     "program/1/-21000/0/4000@100 nmt/129@100 nmt/1@100 program/1/23000/1/4000@700"},
    // A calibration started while a program waited in Pre-Op: the run's abort halt by SDO took the
    // answer of the chain's controlword, and the run waited on it enabled (0x010F) for good.
    {"F14_ACalibrationBesideAProgramLosesItsChainToTheProgramsHalt",
     "nmt/128@100 program/3/-1000/0/4000@100 calib/-1@100"},
    // A faulted drive takes no enable chain: the run waited on it with the start bit set (0x001F).
    {"F15_ACalibrationOnAFaultedDriveLeavesItEnabled", "drive-fault@100 calib/-1@100"},
    // A drive set turning from the panel (no program) turned on through every halt path but a
    // program's: Close Device, a port switch, NMT Pre-Op, Stop or Reset Communication, a lost link.
    // The last dwell outlasts the halt's bound.
    {"PanelMotionTurnsOnAfterCloseDevice",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 close-reopen@3500"},
    {"PanelMotionTurnsOnAfterAPortSwitch",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 port-switch/200@3500"},
    {"PanelMotionTurnsOnInPreOp", "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/128@3500"},
    {"PanelMotionTurnsOnWhenStopped", "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/2@3500"},
    {"PanelMotionTurnsOnAfterResetCommunication",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/130@3500"},
    {"PanelMotionTurnsOnAfterAnUnplug",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 unplug/200@3500"},
    // NMT Stop, then Start before a heartbeat showed the node Stopped: the run was never ended and
    // no halt went; the stream's drive went on (CSV), held no halt (CSP), a profile move ran on.
    {"NmtStopThenStartDuringACsvStream", "program/9/3000/1/4000@500 nmt/2@100 nmt/1@3500"},
    {"NmtStopThenStartDuringACspStream", "program/8/-40000/1/4000@400 nmt/2@100 nmt/1@3500"},
    {"NmtStopThenStartDuringAProfilePositionMove", "program/1/50000/1/4000@300 nmt/2@100 nmt/1@3500"},
    // The Cancel of a calibration refused at its start (the drive in Fault) halted with 0x010F:
    // enable bits the sequence never asked for, which the drive then held.
    {"F17_ACancelAfterACalibrationRefusedOnAFaultedDriveWritesEnableBits", "drive-fault@100 calib/150@300"},
    // A calibration started on a Stopped node found no state: after a Reset Node its end left the
    // rebooted drive "as found" with 0x010F, enable bits from before the reset.
    {"F18_ACalibrationsLeaveAfterAResetNodeEnablesTheRebootedDrive", "nmt/2@200 halt@400 stop@400 calib/0@100 nmt/129@300"},
    // A halt sent into a silent gateway went unanswered after the user had enabled the drive again;
    // given up, it became pending and went out over the next program's enable (0x0107).
    {"AHaltLostToASilentGatewayUndoesTheNextEnable",
     "program/9/-1000/1/1700@300 disable-op@400 silent-gateway/4000@100 enable-op@300 program/3/3300/1/3300@600"},
    // The calibration's cancel word 0x010F went to a drive it had not enabled (a cancel with no
    // run under way; a close during a run that could not start on a Stopped node): it enabled it.
    {"ACalibrationCancelEnablesADriveItNeverEnabled", "program/3/-1000/0/4000@100 calib/0@100"},
    {"ACloseDuringACalibrationOnAStoppedNodeEnablesTheDrive",
     "nmt/2@400 stop@400 disable-op@300 write/0/0@300 set-mode/1@400 calib/-1@300 port-switch/500@400"},
    // A calibration started while the studio still listed the node Stopped found no state; the next
    // Start, once the node was reachable, ran on without reading it and left the drive, off before,
    // enabled and halted.
    {"F20_ACalibrationAfterOneStartedOnAStoppedNodeLeavesTheDriveEnabled",
     "nmt/2@1500 nmt/128@100 calib/-1@100 calib/-1@100"},
    // The sidebar's mode write during a CSP stream went straight to the drive: in PV it ran at the
    // 0x60FF an earlier CSV run left, against the stream's direction.
    {"F21_ASidebarModeWriteDuringAStreamRunsTheDriveAtAStaleVelocity",
     "program/9/500/0/7800@100 quick-stop@100 program/8/-13000/1/1100@400 write/1/3@300"},
    // That halt went by RPDO and the mode by SDO: the mode reached the drive first, which ran in
    // CSV at the 0x60FF a stream had left (the panel's Resume had lifted the halt in PP).
    {"F22_ASidebarModeWriteOvertakesItsHaltByRpdo", "program/9/3000/1/4000@800 set-mode/1@100 resume@100 write/1/9@100"},
    // A calibration started and cancelled on a Stopped node found no state: after Reset
    // Communication its word "as found" went out as 0x010F into the disabled drive.
    {"F24_ACalibrationCancelledOnAStoppedNodeLeavesTheDriveEnabledAfterAReset",
     "stop@300 nmt/2@100 write/1/8@300 write/1/9@300 calib/0@100 nmt/130@100"},
    // A halt by SDO of a drive the studio knew nothing of (a Stopped node on the port switched to;
    // a silent gateway after Reset Communication) wrote 0x0100 and switched the drive off.
    {"F19_AHaltBySdoOfADriveInAnUnknownStateSwitchesItOff",
     "shutdown@200 nmt/2@200 port-switch/300@100 program/1/-40000/1/2100@500 program/8/-5000/0/1600@800"},
    {"F19_AHaltBySdoAfterResetCommAndASilentGatewaySwitchesTheDriveOff",
     "program/9/700/1/6500@700 nmt/130@100 silent-gateway/6000@300 program/8/-49000/0/7800@800"},
    // A program whose mode could not go out (the node Stopped) left the panel showing that mode:
    // New Set-point for profile position lifted the halt of a drive still in profile velocity.
    {"F25_ANewSetpointForProfilePositionRunsADriveLeftInProfileVelocity",
     "program/3/-300/1/6000@400 nmt/2@400 program/1/-37000/1/7300@500 nmt/1@100 enable-op@200 shutdown@300 new-setpoint@400"},
    // The same with the control RPDO disabled: the frame that lifted the halt carried no mode.
    {"F25_ANewSetpointOnARpdoWithoutTheModeRunsACsvDrive",
     "nmt/130@200 nmt/129@200 write/11/255@100 quick-stop@200 disable-op@200 write/1/9@100 quick-stop@400 nmt/1@400 "
     "program/8/-3000/1/4400@500 write/11/1@200 program/9/-4700/1/4100@800 pdo-write/2@200 write/5/2147484161@200 "
     "enable-op@100 set-mode/1@200 silent-gateway/8000@400 enable-op@200 new-setpoint@300"},
    // NMT Stop then Start left the SYNC off: the panel's frames on the synchronous RPDO waited in
    // the drive and ran it when the SYNC came back after a lost link.
    {"F26_PanelFramesAfterNmtStopAndStartWaitForASyncAndRunAfterTheLinkIsLost",
     "program/3/-2200/0/2400@400 pdo-write/3@300 switch-on@200 shutdown@200 set-mode/3@200 nmt/2@400 nmt/1@400 "
     "enable-op@200 halt@100 resume@400 unplug/200@300 write/1/8@400 stop@400"},
    // A sidebar mode write on an enabled drive halted it by SDO again each time it waited for the
    // link: the mode never went, and the halts overwrote the panel's next command.
    {"F27_ASidebarModeWriteOnAnEnabledDriveHaltsItOverAndOver",
     "program/1/54000/1/3100@700 stop@100 write/7/-500@200 program/8/-52000/1/4200@800 set-mode/1@200 resume@300 "
     "write/1/8@100 new-setpoint@100"},
    // A panel Shutdown left the program running: its enable sequence enabled the drive again.
    {"F28_APanelShutdownLeavesTheProgramToEnableTheDriveAgain",
     "nmt/129@100 new-setpoint@100 program/3/200/1/4000@500 shutdown@200 nmt/1@200 enable-op@200"},
    // A run cut by a silent gateway was halted by SDO, but the control frames sent before the
    // silence reached the drive after that write once the gateway answered (frames and SDO go by
    // separate paths in it): the move went on.
    {"F30_AHaltBySdoAfterASilenceIsUndoneByAFrameTheGatewayHeld", "program/1/33000/1/4000@600 silent-gateway/3000@300"},
    {"F30_ACsvRunCutByASilenceKeepsStreaming", "program/9/2000/1/4000@400 silent-gateway/3000@200"},
    // Disable Op with no RPDO mapping the controlword and the mode (the PDO page's defaults written)
    // was refused: the drive stayed enabled.
    {"F31_ADisableWithNoControlRpdoIsRefused",
     "program/8/-45000/1/2800@400 enable-op@300 new-setpoint@400 pdo-write/4@100 disable-op@300"},
    // The same for a mode Update on a turning drive: its halt went nowhere and the drive kept on.
    {"F32_AModeUpdateWithNoControlRpdoLeavesTheDriveTurning",
     "program/3/3700/1/6200@300 enable-op@100 new-setpoint@400 pdo-write/4@100 set-mode/1@200"},
    // But a stopping word by SDO to a drive that was off switched it on, landing after Reset Node.
    {"F33_ADisableOpBySdoOnADriveThatIsOffSwitchesItOn", "nmt/130@100 nmt/2@100 disable-op@100 nmt/129@100"},
    // A late answer of a cancelled poll read of 0x6060 was taken for the calibration's mode write.
    {"F34_ACalibrationAfterAResetStartsOnlyInItsMode", "resume@300 switch-on@200 nmt/129@300 nmt/1@100 calib/-1@400"},
    {"F34_ACalibrationAfterAProgramAndPreOpStartsOnlyInItsMode",
     "fault-reset@200 program/8/-55000/1/6600@600 pdo-write/0@300 nmt/128@400 shutdown@100 fault-reset@100 stop@200 "
     "calib/-1@300"},
    // Reset Node overtook a halt by SDO still on its way, which the drive then took after its boot-up.
    {"F35_AResetNodeWaitsForTheHaltBySdoOnItsWay",
     "quick-stop@300 shutdown@400 program/1/-12000/1/7500@600 write/11/255@400 nmt/128@300 write/5/513@300 nmt/2@300 "
     "switch-on@100 nmt/129@300"},
    // A sidebar fault reset waiting behind the reconnect's reads went out after the program that
    // followed it, and switched the drive off under it.
    {"F36_ASidebarWriteWaitingForTheLinkDoesNotOvertakeTheNextCommand",
     "program/3/-4600/1/6200@600 silent-gateway/3000@400 write/0/128@100 program/8/-15000/1/3100@700"},
    // A halt by SDO given up on the port switched to was made owed to that port: the drive of the
    // first port never got it and ran on once that port was back.
    {"F38_AHaltGivenUpAcrossAPortSwitchIsOwedToItsOwnPort",
     "program/1/-58000/1/8000@800 silent-gateway/3000@100 port-switch/700@100"},
    {"F38_AHaltGivenUpAcrossAPortSwitchReachesNoDriveOfTheOtherPort",
     "nmt/130@300 calib/150@200 program/9/-400/1/1300@500 silent-gateway/2000@200 port-switch/700@300"},
    // A halt owed since a silent gateway went out after a Reset Node, to the booted drive.
    {"F39_AResetNodeDropsTheHaltStillOwedToTheDrive", "program/3/3300/1/1700@800 silent-gateway/4000@200 nmt/129@200"},
    {"F39_AResetNodeDropsASidebarWriteStillWaiting",
     "program/8/6000/0/6700@100 silent-gateway/4000@300 write/0/271@100 nmt/129@100"},
    // After Reset Node the drive holds its stored RPDO mapping again, but the frames went by the
    // version kept for an unwritten edit: the drive took -55000 as its velocity target.
    {"F37_AfterAResetTheFramesFollowTheMappingTheDriveHolds",
     "pdo-write/0@200 write/2/-55000@300 stop@100 resume@300 disable-op@400 program/9/1600/1/1300@800 pdo-write/1@100 "
     "write/5/513@400 shutdown@200 switch-on@300 nmt/129@200 disable-voltage@100 nmt/1@100 program/3/2600/1/6000@600"},
    // A PP move halted before a CSP run stayed pending in the simulated drive: the next PP
    // set-point first went on to that old target, against the one commanded.
    {"F42_APpSetPointAfterOtherModesGoesToItsOwnTarget",
     "program/1/-1000/1/8000@800 nmt/130@100 nmt/1@200 write/8/1025@300 halt@400 halt@100 program/1/9000/0/5400@500 "
     "program/8/24000/1/7600@600 silent-gateway/8000@300 enable-op@400 set-mode/9@300 stop@100 set-mode/1@100 "
     "new-setpoint@100"},
    // The explorer's own model: a Reset Node right after a CSP stream put the position back to its
    // default within what the stream's catch-up allows, and that jump was taken for a speed.
    // A halt by SDO lost in a silent gateway was taken as delivered by the reconnect's read of
    // 0x6040, and the NMT Stop went behind it: the drive ran on at its CSV set-point, Stopped.
    {"F44_AReadOf6040AfterASilenceIsNoHaltAcknowledgement", "program/9/-1000/1/4000@800 silent-gateway/4000@100 nmt/2@100"},
    // A sidebar write of 0x6040 to a Stopped node, in its busy back-off, went out after Reset Node
    // and enabled the booted drive.
    {"F45_ResetNodeDropsASidebarWriteInItsBusyBackOff", "nmt/2@100 write/0/271@100 nmt/129@100"},
    // A drive set going by the panel's Resume, whose controlword the poll read since: a silent
    // gateway cleared that read before its halt, which then found nothing to halt.
    {"F46_ASilenceHaltsAPanelDrivenDriveWhoseControlwordWasRead",
     "disable-op@100 program/9/2400/1/6200@400 stop@100 resume@100 stop@400 silent-gateway/7000@100"},
    // A profile move left in progress (crawling at a profile velocity of 0, then halted by Stop)
    // kept the drive's set-point buffer: the next program's first move waited behind it, and the
    // drive went on towards the old target, against the one commanded.
    {"F47_ARunsFirstProfileMoveReplacesAMoveLeftInProgress",
     "program/3/800/1/2600@600 set-mode/1@300 new-setpoint@400 write/6/0@300 program/1/-32000/1/4200@800 write/4/5000@400 "
     "stop@100 program/1/-50000/1/3400@800"},
    // The explorer's own model: a calibration Start skipped while an earlier run (started on a
    // Stopped node) was still active was taken for a halt path.
    {"F48_ACalibrationStartSkippedBesideAnActiveRunIsNoHalt",
     "nmt/2@300 write/7/-550@400 resume@200 nmt/1@200 set-mode/9@300 calib/-1@400 program/3/2200/0/3000@300 "
     "program/8/-16000/1/4200@500 program/3/-2500/1/5500@600 program/9/1300/0/1800@400 new-setpoint@400 calib/-1@400"},
    // A halt by SDO made before a silence, given up and sent again after it, kept the word made for
    // the enabled drive: the drive had faulted and the user had switched it off meanwhile, and
    // 0x010F asked for operation enabled again.
    {"F49_APendingHaltSentAgainKeepsADriveSwitchedOffOff",
     "program/8/-44000/0/4800@800 program/1/-42000/1/5000@500 program/8/2000/0/6800@400 program/3/-3500/1/4600@300 "
     "switch-on@400 new-setpoint@300 shutdown@300 set-mode/3@400 halt@400 program/3/-100/1/7600@500 "
     "silent-gateway/3000@300 drive-fault@100 disable-voltage@200 shutdown@200 stop@200 nmt/129@200"},
    // The halt sent again after a cable was plugged back in went on the control RPDO too, right
    // before the Reset Node waiting behind it: the frame reached the drive after its boot-up.
    {"F50_NoHaltFrameGoesBeforeAResetNodeBehindTheHalt", "program/8/-44000/1/6900@800 unplug/200@100 nmt/129@100"},
    {"F43_ABootUpAfterACspStreamIsNoMotion",
     "program/8/-21000/1/4000@700 drive-fault@100 pdo-write/2@400 program/8/-57000/0/1700@300 nmt/129@100"},
    // Drawn with their seed's environment.
    // The port opened again while Close Device waited for its halts in a silence stayed closed:
    // the halt owed to the drive never went out.
    {"AClosedPortOpenedAgainWhileItsHaltsAreOutOpensAndHaltsTheDrive",
     "program/8/59000/1/2000@800 write/5/2147484161@200 silence-begin@3500 program/8/-5000/0/6200@400 stop@400 "
     "close-reopen@400 write/3/4000@200 nmt/2@300",
     std::nullopt, {"", true}},
    // A cyclic halt by SDO (the control RPDO disabled from the sidebar) wrote its held set-point
    // while the stream's last set-points were still on their way: a drive that ignores the halt bit
    // stood, then followed them on.
    {"ACyclicHaltBySdoHoldsTheSetpointBehindTheStreamsLastFrames",
     "program/9/-4000/1/4000@500 write/5/2147484161@100 set-mode/3@100", std::nullopt, {"cyclic-ignores-halt", false}},
    // A Reset Node and a Reset Communication sent into a silence too short to notice never reached
    // the drive: the studio took them as done and the drive ran on.
    {"AResetLostInAShortSilenceHaltsTheDriveItLeftTurning",
     "program/1/42000/1/5100@800 silence-begin@1500 write/1/3@100 nmt/129@100 enable-op@100 nmt/130@100"},
    // A CSP drive that stood when its halt went by RPDO, the frame lost in a short silence: its
    // standing was taken for the halt, and the drive stayed enabled without it.
    {"AStandingCyclicDriveIsNoProofOfItsHalt", "program/8/-37000/1/4000@700 silence-begin@1000 stop@100"},
    // The held set-point of an NMT Stop's halt by SDO came before the stream's last frames: a drive
    // that ignores the halt bit jumped on to them.
    {"AnNmtStopDuringACspStreamHoldsTheSetpointBehindItsFrames", "program/8/-28000/1/4000@500 nmt/2@100",
     std::nullopt, {"cyclic-ignores-halt", false}},
    // A CSP run, the panel's Shut Down, then an enabling word from the sidebar: the drive stood,
    // and the speed it reported was the CSP window's movement from before the Shut Down.
    // A program's halt and the panel's halted Enable Op went into a silence; Close Device then
    // found the drive's word halted and sent nothing, and the drive ran on after the reopen.
    {"AHaltedWordLostInASilenceIsStillOwedAtTheClose",
     "program/1/-39000/1/7700@600 silence-begin@1500 enable-op@300 close-reopen@200 silence-end@400"},
    // A drive turning in PV, its control RPDO disabled from the sidebar, then the panel's Halt: it
    // was refused for want of a frame, and the drive turned on.
    {"APanelHaltWithTheControlRpdoDisabledGoesBySdo",
     "shutdown@100 write/3/-2000@100 enable-op@100 resume@100 write/5/2147484161@100 halt@100", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A PV run, then CSV typed into 0x6060 in the sidebar: a drive that ignores the halt bit
    // followed the stale 0x60FF once it took the mode.
    {"ACyclicModeTypedInTheSidebarHoldsItsSetpointFirst", "program/3/-100/1/7000@700 write/1/9@100", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A CSV run, then a CSP program at once: the drive still coasted from the velocity halt when
    // the position mode took the position last seen, and one that ignores the halt bit turned back.
    {"APositionModeAfterAVelocityRunWaitsForTheDriveToStand",
     "program/9/-3700/1/5000@800 program/8/-34000/0/4200@100 silence-begin@500", std::nullopt,
     {"cyclic-ignores-halt", true}},
    // An NMT Pre-Op mid CSP stream: the hold took the position last reported, behind the drive,
    // and one that ignores the halt bit turned back to it.
    {"AHaltMidPositionStreamHoldsTheStreamsLastSetpoint", "program/8/34000/1/4200@1200 nmt/128@100", std::nullopt,
     {"cyclic-ignores-halt", true}},
    // A Quick Stop by RPDO into a silence the studio had not noticed yet: the frame was lost, and
    // nothing watched it as a halt is watched.
    {"AQuickStopLostToAnUnnoticedSilenceGoesAgainBySdo", "program/9/2000/1/4000@400 silence-begin@1500 quick-stop@100",
     std::nullopt, {}},
    // The panel's commands all lost the same way, the last an enabling (halted) word: its halt was
    // no longer watched once the silence was noticed, so nothing was owed when the gateway came back.
    {"AHaltedWordLostBeforeTheSilenceWasNoticedIsOwedWhenItEnds",
     "program/9/2000/1/4000@400 silence-begin@1500 quick-stop@100 fault-reset@100 shutdown@100 switch-on@100 enable-op@1500",
     std::nullopt, {}},
    // The panel's Update to CSP during a CSV run: as the program's mode above, the panel's waits
    // for the drive to stand.
    {"APanelPositionModeDuringAVelocityRunWaitsForTheDriveToStand", "program/9/-3000/1/4000@300 set-mode/8@100",
     std::nullopt, {"cyclic-ignores-halt", true}},
    // A Halt while a slow drive was still on its way to operation enabled: the halt took the state
    // it passed through (switched on) and undid the Enable Operation.
    {"AHaltWhileTheDriveStillEnablesKeepsTheEnable", "shutdown@100 enable-op@300 halt@100", std::nullopt,
     {"slow-enable", true}},
    // A CSV run stopped and another run at once: the engine took the new axis after its stop and
    // without a start; the stopped report then dropped it, and the drive stood halted under a run.
    {"AStreamStartedWhileTheEngineStopsStartsItAgain", "program/9/-3000/1/4000@700 stop@100 program/9/-1000/1/4000@300",
     std::nullopt, {}},
    {"AShutDownMidStreamThenAnEnablingWordLeavesTheDriveStanding",
     "fault-reset@300 program/8/48000/1/3800@600 shutdown@100 write/0/271@200", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A run started with the cable pulled went on once another port opened; cut at the switch back,
    // its halt went to node 1 of that port's gateway, a drive it never commanded.
    {"ARunStartedWithItsPortClosedReachesNoDriveOfThePortSwitchedTo",
     "unplug-begin@100 program/9/1000/1/4000@300 port-switch/200@100"},
    // The control RPDO disabled from the sidebar, the panel's Enable Op, refused for want of a
    // frame, dropped the halt by SDO that a silent gateway swallowed: after the close and reopen
    // nothing halted the drive.
    {"ACommandRefusedForWantOfAFrameLeavesTheHaltOwedAcrossAReopen",
     "program/1/-39000/1/7700@600 write/5/2147484161@300 silence-begin@1500 enable-op@300 close-reopen@200 "
     "silence-end@400"},
};

}  // namespace

class MotionExplorerRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(MotionExplorerRegression, RunsClean) {
  const auto s = explore::parse(GetParam().sequence);
  ASSERT_TRUE(s) << GetParam().sequence;
  if (GetParam().drive_velocity) ::setenv("ORV_EXPLORE_DRIVE_VELOCITY", std::to_string(*GetParam().drive_velocity).c_str(), 1);
  const auto out = run_once(*s, GetParam().environment);
  ::unsetenv("ORV_EXPLORE_DRIVE_VELOCITY");
  std::string log;
  for (const auto& l : out.log) log += "\n  log: " + l;
  EXPECT_TRUE(out.verdict.clean) << "broke \"" << out.verdict.invariant << "\" after action " << out.verdict.action << ": "
                                 << out.verdict.detail << log;
}

const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Shrunk, MotionExplorerRegression, ::testing::ValuesIn(kRegressions), kCaseName);

// ---- the text form and the shrinker, without a rig ----------------------------------------------

TEST(MotionExplorerActions, TextRoundTripsAndGeneratedSequencesAreReproducible) {
  for (std::uint64_t seed : {1ull, 2ull, 977ull, 123456789ull}) {
    const auto s = explore::generate(seed);
    EXPECT_GE(s.size(), 5u);
    EXPECT_LE(s.size(), 30u);
    EXPECT_EQ(explore::generate(seed), s) << "seed " << seed;
    const auto back = explore::parse(explore::format(s));
    ASSERT_TRUE(back) << explore::format(s);
    EXPECT_EQ(*back, s) << explore::format(s);
  }
  // The whole silence and unplug of older replay lines parse beside their split forms.
  const std::string words =
      "pdo-write/3@100 unplug/400@200 write/11/1@100 runs-away@100 silent-gateway/3000@100 silence-begin@2500 stop@100 "
      "silence-end@100 unplug-begin@100 unplug-end@100";
  ASSERT_TRUE(explore::parse(words));
  EXPECT_EQ(explore::format(*explore::parse(words)), words);
  for (const char* bad : {"jump", "program/1/2", "write/3/x", "stop@", "nmt/1/2", "unplug", "pdo-write/1/2", "silence-begin/2000"})
    EXPECT_FALSE(explore::parse(bad)) << bad;
}

// The random run's draws: reproducible, each begin closed by its end before the next begin, the
// rare shapes planted often enough to come up within minutes, and a share of seeds on a variant
// and on the default motor.
TEST(MotionExplorerActions, RandomDrawsSplitOutsideEventsAndPlantTheRareShapes) {
  constexpr std::uint64_t kDraws = 1500;
  std::size_t variants = 0, default_motors = 0, two_drives = 0, rpdo_off_then_halt = 0, write_then_reset = 0, split = 0;
  std::set<std::string> seen_variants;
  const auto is = [](const Action& x, std::uint16_t index, std::uint8_t sub) {
    return x.kind == Kind::Write && explore::kWriteTargets[x.a].index == index && explore::kWriteTargets[x.a].sub == sub;
  };
  for (std::uint64_t seed = 1; seed <= kDraws; ++seed) {
    const auto d = explore::draw(seed);
    const auto& s = d.sequence;
    ASSERT_EQ(explore::draw(seed).sequence, s) << "seed " << seed;
    ASSERT_EQ(explore::draw(seed).environment, d.environment) << "seed " << seed;
    ASSERT_EQ(explore::parse(explore::format(s)), s) << explore::format(s);
    ASSERT_GE(s.size(), 5u);
    ASSERT_LE(s.size(), 34u);
    std::optional<Kind> open;
    bool rpdo = false, wrote = false;
    for (const auto& x : s) {
      ASSERT_NE(x.kind, Kind::SilentGateway) << "the random mix splits the silence";
      ASSERT_NE(x.kind, Kind::Unplug) << "and the unplug";
      if (x.kind == Kind::SilenceBegin || x.kind == Kind::UnplugBegin) {
        ASSERT_FALSE(open) << "a begin inside another: " << explore::format(s);
        open = x.kind;
        ++split;
      }
      if (x.kind == Kind::SilenceEnd) ASSERT_EQ(open, Kind::SilenceBegin) << explore::format(s);
      if (x.kind == Kind::UnplugEnd) ASSERT_EQ(open, Kind::UnplugBegin) << explore::format(s);
      if (x.kind == Kind::SilenceEnd || x.kind == Kind::UnplugEnd) open.reset();
    }
    // The shapes, as adjacent actions.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      const bool moving = (s[i - 1].kind == Kind::Program && s[i - 1].c) || s[i - 1].kind == Kind::Resume;
      const bool off = (is(s[i], 0x1400, 1) && s[i].b == 0x80000201) || (is(s[i], 0x1600, 0) && s[i].b == 0);
      const auto h = s[i + 1].kind;
      const bool halt = h == Kind::Stop || h == Kind::Halt || h == Kind::DisableOp || h == Kind::QuickStop ||
                        h == Kind::Shutdown || (h == Kind::Nmt && s[i + 1].a != 0x01) || h == Kind::SetMode ||
                        h == Kind::CloseReopen || h == Kind::PortSwitch || h == Kind::Calib || h == Kind::SilenceBegin ||
                        h == Kind::UnplugBegin || h == Kind::DriveFault;
      rpdo = rpdo || (moving && off && halt);
      const bool motion_write = is(s[i], 0x6040, 0) || is(s[i], 0x6060, 0) || is(s[i], 0x607A, 0) || is(s[i], 0x60FF, 0);
      wrote = wrote || (motion_write && s[i + 1].kind == Kind::Nmt && (s[i + 1].a == 0x81 || s[i + 1].a == 0x82));
    }
    rpdo_off_then_halt += rpdo;
    write_then_reset += wrote;
    if (!d.environment.variant.empty()) {
      ++variants;
      seen_variants.insert(d.environment.variant);
    }
    default_motors += d.environment.default_motor;
    two_drives += d.environment.two_drives;
  }
  // A worker runs some ten sequences a minute: each shape in one sequence of ten or more.
  EXPECT_GE(rpdo_off_then_halt, kDraws / 10);
  EXPECT_GE(write_then_reset, kDraws / 10);
  EXPECT_GE(split, kDraws / 4);
  EXPECT_NEAR(double(variants) / kDraws, 1.0 / 3, 0.06);
  EXPECT_NEAR(double(default_motors) / kDraws, 1.0 / 3, 0.06);
  EXPECT_NEAR(double(two_drives) / kDraws, 0.5, 0.06);
  EXPECT_EQ(seen_variants.size(), std::size(explore::kVariants));
  // The fixed seeds' mix is not the random run's: their sequences stay as they ran clean.
  EXPECT_NE(explore::generate(4'200'000), explore::draw(4'200'000).sequence);
}

TEST(MotionExplorerActions, TheShrinkerKeepsOnlyWhatTheFaultNeeds) {
  // A fault that needs a PV program faster than 2000 followed, at any distance, by a Stop.
  const auto fault = [](const Sequence& t) {
    Verdict v;
    bool fast = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind == Kind::Program && t[i].a == 3 && std::abs(t[i].b) > 2000) fast = true;
      if (fast && t[i].kind == Kind::Stop) return Verdict{false, "halt", "", i};
    }
    return v;
  };
  auto s = *explore::parse(
      "enable-op@300 write/3/-1500@200 program/3/-4700/1/2000@900 nmt/128@100 silent-gateway/7000@400 stop@500 "
      "calib/-1@200 stop@100");
  ASSERT_FALSE(fault(s).clean);
  const auto shrunk = explore::shrink(s, "halt", fault, Clock::now() + 10s);
  EXPECT_EQ(explore::format(shrunk), "program/3/-4000/0/4000@100 stop@100");
}
