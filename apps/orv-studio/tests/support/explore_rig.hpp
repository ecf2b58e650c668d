#pragma once
// The motion explorer's rig: the studio's App on its real serial link, the gateway simulator on a
// pty and a drive simulator behind it (a second gateway and drive on another port, optionally a
// second drive or an I/O node on the first), put back to its power-on state before every sequence.
// It performs a sequence's actions as the user would, turns the shell's loop, and after every turn
// hands what the drives' probes recorded to the receipts and the model (explore_receipts.hpp,
// explore_model.hpp), which judge it.
//
//   explore::Runner runner;
//   auto out = runner.run(*explore::parse("program/9/3000/1/4000@500 stop@100"));
//   if (!out.verdict.clean) ... out.verdict.invariant, out.verdict.detail, out.log

#include "e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <fmt/format.h>
#include <iostream>

#include "calib/calib_state.hpp"
#include "scratch/bridge/rpdo_plan.hpp"
#include "drive/channel/channel.hpp"
#include "sim/drive_probe.hpp"
#include "explore_actions.hpp"
#include "explore_model.hpp"
#include "explore_receipts.hpp"

namespace explore {

inline constexpr std::uint8_t kNode = 1;
inline constexpr std::uint8_t kBesideNode = 2;  ///< the second drive of port A, in two-drive environments
/// The drive's profile velocity and accelerations at the start.
inline constexpr std::int64_t kProfileVelocity = 6000;
inline constexpr std::int64_t kAcceleration = 200000;
/// Sends the studio's link may not have written yet when the cable went: lost with it.
inline constexpr auto kUnplugSlack = 100ms;

inline const char* name(sim::GatewaySim::Dropped::Why w) {
  using W = sim::GatewaySim::Dropped::Why;
  switch (w) {
    case W::Frozen: return "it was frozen";
    case W::Busy: return "another SDO request was in flight";
    case W::TxFifoFull: return "its TX-FIFO was full";
    case W::Reset: return "its CAN side restarted";
    case W::HungUp: return "its port went before it read it";
  }
  return "?";
}

/// A block program of one mode: PP and CSP move to `x.b`, PV and CSV turn at `x.b`, then it waits.
inline std::string program_json(const Action& x) {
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
    (void)gw_.take_dropped();
    receipts_.start(sent_log(port_.string(), kNode));
    model_.begin(power_of(drive_->state().controlword), motor_speed_);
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
    // The last writes taken wait for their receipts, the last sends for their arrival (those of a
    // stream still running keep coming: the ones sent by now).
    if (verdict_.clean) {
      const auto by = Clock::now();
      settle([&] { return !receipts_.waiting() && !beside_receipts_.waiting() && !receipts_.unsettled(by); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kReceiptWait + 1s));
      check_lost(Clock::now(), by);
    }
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
  /// The sends of node 1 on port A that a drop named, this sequence (by why).
  const std::map<std::string, std::size_t>& sends_named_dropped() const { return receipts_.named_drops(); }
  /// The drive on port A hears nothing (as on a bus at another bit rate) and nothing names what it
  /// misses, or hears again.
  void deafen_drive(bool deaf) { drive_->set_bus_rate(deaf ? gw_.can_bitrate() / 2 : gw_.can_bitrate()); }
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
    gw_.record_drops(true);
    gw2_.attach_bus(bus2_, can_options);
    auto p2 = gw2_.start();
    if (!p2) return "second gateway: " + p2.error().to_string();
    path2_ = *p2;
    if (!env_.variant.empty() && env_.variant != "none") {
      const std::string_view variant = env_.variant;
      if (variant == "cyclic-ignores-halt") drive_config.cyclic_ignores_halt = true;
      else if (variant == "slow-enable") drive_config.enable_delay = 300ms;
      else if (variant == "loses-control-frames") drive_config.loses_control_frames = 4;
      else if (variant == "mode-only-switched-on") drive_config.mode_change_while_enabled = false;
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
    // The studio may have written RPDO1 itself meanwhile (its auto set-up of an emptied one): its
    // view is its own then.
    const bool as_configured = drive_->with([](dsim::DriveSim& d) {
      return d.object_u32(0x1600, 0) == 3u && d.object_u32(0x1600, 1) == 0x60400010u &&
             d.object_u32(0x1600, 2) == 0x60FF0020u && d.object_u32(0x1600, 3) == 0x60600008u;
    });
    if (!as_configured) return true;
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
    // The studio's reading of its RPDOs before this turn's messages (a boot-up it takes in may put
    // them back to the dictionary's): what the frames dropped since were sent by.
    rpdos_read_ = app_->rpdos_as_written(kNode);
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

  void check() {
    auto rec = probe_->take();
    model_.drive_state(drive_->state().power);
    for (const auto& c : rec.controlwords) model_.controlword_taken(c);
    // The receipts: the writes taken, each with the send the studio's log holds for it.
    const auto now = Clock::now();
    receipts_.follow(sent_log(port_.string(), kNode));
    for (const auto& [port, channels] : app_->conn.channels)
      if (const auto* c = channels.find(kNode); c && port != port_.string()) receipts_.follow_elsewhere(port, c->sent());
    receipts_.take(rec.writes);
    if (const auto late = receipts_.settle(now, [&](const Receipts::Match& r) { model_.receipt(r); }))
      broke("receipt", fmt::format("the drive took {} {} ms ago, which the studio did not send to it (its log of that "
                                   "path, ms from the write:{}){}",
                                   describe(*late), std::chrono::duration_cast<std::chrono::milliseconds>(now - late->at).count(),
                                   receipts_.around(late->path, late->at), model_.taken_before(late->at)));
    // The other way: every send arrived, or the gateway or the drive names its drop.
    name_drops(rec.refused);
    check_lost(now);
    for (const auto& s : rec.steps) model_.step(s);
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

  /// With the link gone, a frame the drive holds for a SYNC is taken at the first SYNC of the next
  /// connection, whatever was commanded meanwhile.
  void check_nothing_held(const char* after) {
    if (silent_ || unplugged_) return;  // what did not reach the gateway is not held by the drive
    const auto held = drive_->with([](dsim::DriveSim& d) { return d.held_rpdo_fields(); });
    if (held.empty()) return;
    std::string fields;
    for (const auto& f : held) fields += fmt::format(" 0x{:04X}:{:02X}=0x{:X}", f.index, f.sub, f.value);
    broke("held-across-close", fmt::format("after {} the drive still holds for a SYNC:{}", after, fields));
  }
  /// Every send older than kReceiptWait, or sent before `all_before`, arrived or is named.
  void check_lost(Clock::time_point now, Clock::time_point all_before = {}) {
    const auto held = drive_->with([](dsim::DriveSim& d) { return d.held_rpdo_fields(); });
    if (const auto lost = receipts_.lost(now, all_before, held))
      broke("receipt-lost", fmt::format("the studio sent {} {} ms ago, which the drive never got and no drop names "
                                        "(its log of that path, ms from the send:{}){}{}",
                                        describe_send(*lost), std::chrono::duration_cast<std::chrono::milliseconds>(now - lost->at).count(),
                                        receipts_.around(path_of(lost->path), lost->at), receipts_.drops_of(*lost),
                                        model_.taken_before(lost->at)));
  }
  /// What the gateway dropped and the drive refused, for the receipts: a frame by the fields the
  /// studio's log read in it when it sent it (by its view of the node's RPDOs), else by those the
  /// drive's mapping reads.
  void name_drops(const std::vector<dsim::DriveProbe::Refused>& refused) {
    using What = sim::GatewaySim::Dropped::What;
    const auto frame = [&](Clock::time_point at, std::uint32_t id, std::uint8_t len, const std::array<std::uint8_t, 8>& data,
                           const std::string& why, std::optional<std::uint16_t> disabled_by,
                           std::optional<std::vector<dsim::DriveProbe::Field>> drive_read) {
      auto fields = studio_read(id, len, data);
      if (!fields) fields = std::move(drive_read);
      if (!fields) {
        receipts_.dropped({at, false, 0, 0, id, why, disabled_by});
        return;
      }
      for (const auto& f : *fields) receipts_.dropped({at, false, f.index, f.sub, f.value, why, disabled_by});
    };
    for (const auto& d : gw_.take_dropped()) {
      const auto why = std::string("the gateway dropped it: ") + name(d.why);
      if (d.what == What::SdoWrite && d.node == kNode) {
        receipts_.dropped({d.at, true, d.index, d.sub, d.value, why});
      } else if (d.what == What::Frame) {
        frame(d.at, d.frame.id & 0x7FF, d.frame.len, d.frame.data, why, std::nullopt,
              drive_->with([&](dsim::DriveSim& s) { return s.rpdo_fields(d.frame.id, d.frame.data_slice()); }));
      }
    }
    using Why = dsim::DriveProbe::Refused::Why;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      const auto& r = refused[i];
      auto why = std::string("the drive ignored it: ") + dsim::name(r.why);
      if (r.why == Why::Aborted) why += fmt::format(" (0x{:08X})", r.code);
      const auto disabled_by = r.why == Why::PdoNotValid ? std::optional(r.rpdo) : std::nullopt;
      if (r.path == dsim::DriveProbe::Taken::Path::Sdo || r.len == 0) {
        receipts_.dropped({r.at, r.path == dsim::DriveProbe::Taken::Path::Sdo, r.field.index, r.field.sub, r.field.value, why,
                           disabled_by});
        continue;
      }
      // The fields of one frame come one after the other, each with the frame.
      std::vector<dsim::DriveProbe::Field> drive_read{r.field};
      const auto same = [&](const dsim::DriveProbe::Refused& x) {
        return x.path == r.path && x.frame == r.frame;
      };
      while (i + 1 < refused.size() && same(refused[i + 1])) drive_read.push_back(refused[++i].field);
      std::erase_if(drive_read, [](const dsim::DriveProbe::Field& f) { return f.index == 0; });
      frame(r.at, r.cob, r.len, r.data, why, disabled_by,
            drive_read.empty() ? std::nullopt : std::optional(std::move(drive_read)));
    }
  }
  /// A frame's fields as the studio's log reads one it sends to node 1 with that COB-ID.
  std::optional<std::vector<dsim::DriveProbe::Field>> studio_read(std::uint32_t id, std::uint8_t len,
                                                                   const std::array<std::uint8_t, 8>& data) const {
    const auto& pdos = rpdos_read_;
    const auto it = std::ranges::find_if(pdos, [&](const data::PdoConfig& p) {
      return p.kind == data::PdoKind::RPDO && (p.cob_id & 0x7FF) == (id & 0x7FF);
    });
    if (it == pdos.end()) return std::nullopt;
    const scratch::bridge::SetpointFrame f{id & 0x7FF, len, data};
    std::vector<dsim::DriveProbe::Field> out;
    for (const auto& m : it->mappings)
      if (const auto v = scratch::bridge::frame_value(*it, f, m.index, m.sub_index)) out.push_back({m.index, m.sub_index, *v});
    return out;
  }
  static dsim::DriveProbe::Taken::Path path_of(dch::Path p) {
    switch (p) {
      case dch::Path::Sdo: return dsim::DriveProbe::Taken::Path::Sdo;
      case dch::Path::Nmt: return dsim::DriveProbe::Taken::Path::Nmt;
      default: return dsim::DriveProbe::Taken::Path::Rpdo;
    }
  }
  static std::string describe_send(const dch::Sent& s) {
    const char* path = s.path == dch::Path::Sdo ? "SDO" : s.path == dch::Path::Stream ? "stream RPDO" : "RPDO";
    return fmt::format("{} 0x{:04X}:{:02X} = 0x{:X}", path, s.index, s.sub, s.value);
  }

  /// The studio's log of its sends to `node` on `port`; none before its first.
  const std::vector<dch::Sent>* sent_log(const std::string& port, std::uint8_t node) const {
    const auto it = app_->conn.channels.find(port);
    if (it == app_->conn.channels.end()) return nullptr;
    const auto* c = it->second.find(node);
    return c ? &c->sent() : nullptr;
  }
  // ---- what an action means to the model ----------------------------------------------------------
  void motion(double speed, bool fwd, bool bwd) { model_.motion(speed, fwd, bwd); }
  void motion_towards(double speed, double target) { model_.motion_towards(speed, target, drive_->state().position); }
  void halt_path() { model_.halt_path(silent_ || unplugged_); }
  bool enabled() { return drive_->state().power == dsim::PowerState::OperationEnabled; }
  void power(PowerSet p) { model_.power(std::move(p)); }
  void same_power() { model_.same_power(); }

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
            else model_.typed_unhalt();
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
                                          drive_->state().statusword, model_.taken_before(Clock::now())));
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
          model_.transit = model_.expected;
        }
        break;
      }
      case Kind::CloseReopen:
        same_power();
        halt_path();
        app_->update(Message::Disconnect{});
        pump(300ms);
        check_nothing_held("the close");
        app_->update(Message::Connect{port_});
        reselect();
        break;
      case Kind::PortSwitch:
        same_power();
        halt_path();
        port_b_opened_ = true;
        app_->update(Message::Connect{path2_});
        pump(std::chrono::milliseconds(x.a));
        check_nothing_held("the switch away");
        app_->update(Message::Connect{port_});
        reselect();
        break;
      case Kind::Calib: {
        // The calibration enables the drive on its way and leaves it as it found it.
        const auto before = model_.expected;
        model_.transit = {Power::Off, Power::Ready, Power::On, Power::Enabled};
        // A run still active (started on a Stopped node, it waits to be cancelled) takes no new
        // Start: only a run this Start began is a halt path.
        const bool was_active = app_->calib.active;
        model_.calibrating = true;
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
        model_.calibrating = false;
        model_.expected = before;
        model_.transit = before;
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
    model_.held(drive_->state().controlword);
  }

  /// The gateway goes silent: nothing reaches the drive, and a halt due is due again after it.
  void silence_begin() {
    silence_noticed_ = false;
    model_.link_lost();
    gw_.set_frozen(true);
    silent_ = true;
  }
  void silence_end() {
    gw_.set_frozen(false);
    silent_ = false;
    model_.link_back();
    if (silence_noticed_) {
      halt_path();
      model_.link_back(1s);
    }
  }
  /// The gateway goes off with its cable; plugged in again it comes back idle under the same
  /// device name, where the user connects and picks the node. Nothing reaches the drive meanwhile:
  /// the link's loss is a halt path whose halt is due from the new link on.
  void unplug_begin() {
    halt_path();
    model_.link_lost();
    receipts_.link_gone(Clock::now() - kUnplugSlack);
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
    receipts_.link_back(Clock::now());
    app_->update(Message::Connect{port_});
    reselect();
    model_.link_back(1s);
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
  std::shared_ptr<dsim::DriveProbe> probe_ = std::make_shared<dsim::DriveProbe>();
  std::shared_ptr<dsim::DriveProbe> other_probe_ = std::make_shared<dsim::DriveProbe>();
  Receipts receipts_, beside_receipts_;  ///< node 1's and the second drive's of port A
  Clock::time_point next_other_look_{};
  Clock::time_point next_tick_{}, next_run_{};
  bool silence_noticed_ = false;
  std::vector<data::PdoConfig> rpdos_read_;  ///< the studio's view of node 1's RPDOs, as the turn began
  Model model_{[this](const std::string& invariant, const std::string& detail) { broke(invariant, detail); }};
  Verdict verdict_;
  std::size_t at_ = 0;
  bool built_ = false;
};

inline std::optional<std::int64_t> env_int(const char* name) {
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
  std::size_t named_drops = 0;  ///< sends the drive never got that a drop names
};
/// The environment a sequence runs in when nothing draws it: the stock simulator and the stiff
/// motor, or what ORV_EXPLORE_VARIANT, ORV_EXPLORE_MOTOR and ORV_EXPLORE_DRIVES name. `drawn` is a seed's own, which
/// those switches override where they are set.
inline Environment environment_from_env(Environment drawn = {}) {
  if (const char* v = std::getenv("ORV_EXPLORE_VARIANT"); v && *v) drawn.variant = std::string_view(v) == "none" ? "" : v;
  if (const char* m = std::getenv("ORV_EXPLORE_MOTOR"); m && *m) drawn.default_motor = std::string_view(m) == "default";
  if (const char* d = std::getenv("ORV_EXPLORE_DRIVES"); d && *d) drawn.two_drives = std::string_view(d) == "2";
  return drawn;
}
inline std::string describe(const Environment& e) {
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
    for (const auto& [why, n] : rig_->sends_named_dropped()) out.named_drops += n;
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
inline Outcome run_once(const Sequence& s, const Environment& env = environment_from_env()) { return Runner().run(s, env); }

/// A failure as the report prints it, with the shrunk sequence and how to replay it.
inline std::string report(std::uint64_t seed, const Environment& env, const Sequence& s, const Verdict& v, const Sequence& shrunk,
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

}  // namespace explore
