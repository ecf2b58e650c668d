// Block programs end to end: App without a window and real Messages (Run, the run tick, the engine
// tick, the Tick), the engine thread, the real serial link, the gateway simulator on a pty and a
// drive simulator behind it.
#include <fmt/format.h>
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "calib/calib_state.hpp"
#include "main_view_model.hpp"
#include "orv_common/paths.hpp"
#include "scratch/bridge/stream_job.hpp"
#include "scratch/document/document.hpp"
#include "sim/drive_probe.hpp"

using namespace std::chrono_literals;
using drive::Cia402State;
namespace dsim = sim::drive;

namespace {

/// A program on an enabled drive: set mode `mode`, set 0x60FF to `velocity`, start, then wait.
std::string set_target_program(int mode, int velocity) {
  return fmt::format(R"json({{"version": 2, "stacks": [{{"x": 0.0, "y": 0.0, "blocks": [
    {{"kind": "event_whenflagclicked", "fields": {{"node": 1}}}},
    {{"kind": "motor_set_mode", "fields": {{"mode": {}}}}},
    {{"kind": "motion_set_target", "fields": {{"target": 24831, "value": {}}}}},
    {{"kind": "motion_start"}},
    {{"kind": "control_wait", "fields": {{"secs": 60.0}}}}]}}]}})json",
                     mode, velocity);
}

constexpr std::uint8_t kProgNode = 1;  // the sample program's node

// Profile position to 30000, then a streamed move in cyclic synchronous position to 45000, held.
constexpr std::string_view kCspProgram = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
  {"kind": "event_whenflagclicked", "fields": {"node": 1}},
  {"kind": "motor_set_mode", "fields": {"mode": 1}},
  {"kind": "motion_set_target", "fields": {"target": 24698, "value": 30000}},
  {"kind": "motion_start"},
  {"kind": "motion_wait_for", "fields": {"cond": 0}},
  {"kind": "motor_set_mode", "fields": {"mode": 8}},
  {"kind": "motion_set_trajectory", "fields": {"profile": 0, "vmax": 10000, "amax": 40000, "dmax": 40000}},
  {"kind": "motion_start"},
  {"kind": "motion_set_target", "fields": {"target": 24698, "value": 45000}},
  {"kind": "motion_wait_for", "fields": {"cond": 3}},
  {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";

// The same move with the target set before the stream starts, the order the sample program uses.
constexpr std::string_view kCspTargetFirstProgram = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
  {"kind": "event_whenflagclicked", "fields": {"node": 1}},
  {"kind": "motor_set_mode", "fields": {"mode": 1}},
  {"kind": "motion_set_target", "fields": {"target": 24698, "value": 30000}},
  {"kind": "motion_start"},
  {"kind": "motion_wait_for", "fields": {"cond": 0}},
  {"kind": "motor_set_mode", "fields": {"mode": 8}},
  {"kind": "motion_set_trajectory", "fields": {"profile": 0, "vmax": 10000, "amax": 40000, "dmax": 40000}},
  {"kind": "motion_set_target", "fields": {"target": 24698, "value": 45000}},
  {"kind": "motion_start"},
  {"kind": "motion_wait_for", "fields": {"cond": 3}},
  {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";

// Profile velocity at 2000 counts/s, then a long wait: the drive turns until something stops it.
constexpr std::string_view kPvProgram = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
  {"kind": "event_whenflagclicked", "fields": {"node": 1}},
  {"kind": "motor_enable"},
  {"kind": "motor_set_mode", "fields": {"mode": 3}},
  {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
  {"kind": "motion_start"},
  {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";

// Profile velocity at 5000 counts/s (the drive's 0x60FF holds 2000 when the studio probes it).
constexpr std::string_view kPv5000Program = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
  {"kind": "event_whenflagclicked", "fields": {"node": 1}},
  {"kind": "motor_enable"},
  {"kind": "motor_set_mode", "fields": {"mode": 3}},
  {"kind": "motion_set_target", "fields": {"target": 24831, "value": 5000}},
  {"kind": "motion_start"},
  {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";

class ScratchEndToEnd : public EndToEnd {
 protected:
  // The probe slows the drive's heartbeat to 1 s: the gateway must not call it lost meanwhile. A
  // simulator thread the scheduler held back sends the SYNCs it owes, as the gateway's timer would:
  // skipped, they leave the stream's frames to a full TX-FIFO, which drops them (a following error).
  ScratchEndToEnd() {
    can_options.heartbeat_timeout = 3s;
    can_options.sync_catch_up = true;
  }

  // A cyclic-position drive with the velocity offset 0x60B1 that the stream's second value goes to,
  // under an identity of its own, so that the studio takes its EDS from the user's folder. SYNC
  // every 5 ms: a simulator starved on a busy machine skips SYNCs, and at 1 ms the stream then
  // outruns the gateway's FIFO.
  void prepare_home() override {
    write_config("locale = \"en\"\nsync_period_us = 5000\n");
    std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
    std::stringstream text;
    text << in.rdbuf();
    auto eds = text.str();
    const auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = eds.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      eds.replace(at, from.size(), to);
    };
    for (int i = 0; i < 2; ++i) replace("0x00402B00", "0x00406B00");  // device information and 0x1018:02
    const std::string nl = eds.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    replace("SupportedObjects=56" + nl, "SupportedObjects=57" + nl);
    replace("56=0x6502" + nl, "56=0x6502" + nl + "57=0x60B1" + nl);
    for (const char* line : {"", "[60B1]", "ParameterName=Velocity offset", "ObjectType=0x7", "DataType=0x0004",
                             "AccessType=rw", "DefaultValue=0", "PDOMapping=1"})
      eds += line + nl;
    const auto dir = *orv_common::paths::eds_dir();
    std::filesystem::create_directories(dir);
    csp_eds_ = dir / "csp.eds";
    std::ofstream(csp_eds_) << eds;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
    }
    if (app_) app_->sync.engine.send(graph_engine::EngineCommand::Stop{false});
    EndToEnd::TearDown();
  }

  /// Drive 1 selected, operational and enabled; RPDO1 carries controlword and mode (with `velocity`,
  /// between them the target velocity 0x60FF, as the studio's PDO set-up leaves the drive's own
  /// RPDO1), TPDO1 statusword, position and mode display; with `stiff`, fast profile moves, a stiff
  /// motor and a tight following-error window; without it the simulator's default motor and profile.
  void enabled_drive(bool csp = false, bool velocity = false, bool stiff = true) {
    drive_ = add_drive(kProgNode, [&](dsim::Config& c) {
      if (csp) {
        c.eds = csp_eds_;
      }
      if (tweak_drive) tweak_drive(c);
    });
    ASSERT_TRUE(drive_);
    ASSERT_TRUE(open());
    drive_->start();
    ASSERT_TRUE(pump_until([&] { return has_node(kProgNode); }));
    drive_->with([&](dsim::DriveSim& d) {
      map_drive_control_pdos(d);
      if (velocity) {
        d.set_object(0x1600, 2, 0x60FF0020);
        d.set_object(0x1600, 3, 0x60600008);
        d.set_object(0x1600, 0, 3);
      }
      if (!stiff) return 0;
      d.set_object(0x6081, 0, 600000);
      d.set_object(0x6083, 0, 4000000);
      d.set_object(0x6084, 0, 4000000);
      // A stiff motor (10000 counts per millisecond in CSP) and a 5000-count window: the SYNCs a
      // simulator held back by a busy machine owes come in a burst, each with its set-point, and
      // half a second of a 10000 counts/s stream stays inside it, while a first set-point off by
      // 15000 still trips it.
      d.set_object(0x607F, 0, 10000000);
      d.set_object(0x6065, 0, 5000);
      return 0;
    });
    ASSERT_NO_FATAL_FAILURE(select_drive(velocity));
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] {
      return app_->live_feedback_of(kProgNode) && state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy();
    }));
    if (csp) {
      ASSERT_TRUE(data::find_entry(app_->dict.od_entries, 0x60B1, 0)) << "the studio took the drive's EDS";
    }
    for (auto [c, want] : {std::pair{drive::Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn},
                           std::pair{drive::Cia402Command::SwitchOn, Cia402State::SwitchedOn},
                           std::pair{drive::Cia402Command::EnableOperation, Cia402State::OperationEnabled}}) {
      app_->update(Message::SendControlword{c});
      ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == want; })) << display_name(c);
    }
  }

  /// A second gateway with a drive of its own, node 1 as well, its control PDOs mapped.
  struct OtherPort {
    sim::vcan::VirtualBus bus;
    sim::GatewaySim gw;
    std::string path;
    std::shared_ptr<dsim::DriveRunner> drive;
  };
  void start_other_port(OtherPort& o) {
    o.gw.attach_bus(o.bus, can_options);
    const auto p = o.gw.start();
    ASSERT_TRUE(p) << p.error().to_string();
    o.path = *p;
    dsim::Config c = drive_config;
    c.node_id = kProgNode;
    c.bitrate = o.gw.can_bitrate();
    auto d = dsim::DriveSim::create(c);
    ASSERT_TRUE(d) << d.error().to_string();
    o.drive = std::make_shared<dsim::DriveRunner>(o.bus, std::move(*d), drive_period);
    o.gw.add_drive(o.drive);
    o.drive->start();  // the boot loads the dictionary: the mapping goes in after it
    o.drive->with([](dsim::DriveSim& dr) {
      map_drive_control_pdos(dr);
      return 0;
    });
  }

  /// A fresh studio on the same, still enabled drive, ready for a program. Until its first heartbeat
  /// the node's NMT state is unknown and a program's control frames are refused: on a busy machine
  /// the probe can end before it.
  void reopen_studio(bool velocity) {
    restart_studio();
    ASSERT_TRUE(open());
    ASSERT_NO_FATAL_FAILURE(select_drive(velocity));
    ASSERT_TRUE(run_until([&] {
      return app_->drive_state_of(kProgNode) == Cia402State::OperationEnabled &&
             state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy();
    }));
  }

  /// Drive 1 becomes the target, its PDOs as enabled_drive maps them.
  void select_drive(bool velocity) {
    app_->update(Message::SelectNode{NodeTarget::known(kProgNode)});
    ASSERT_TRUE(run_until([&] { return !app_->is_bus_busy(); }));
    map_studio_control_pdos();
    if (velocity)
      for (auto& p : app_->dict.pdo_configs)
        if (p.kind == data::PdoKind::RPDO && p.number == 1)
          p.mappings.insert(p.mappings.begin() + 1, {"Target velocity", 0x60FF, 0, data::DataType::INTEGER32, 32});
  }

  /// The shell's timers, faster where it helps: the run tick every 10 ms while a program runs, the
  /// Tick and the engine tick every 50 ms, the 5 ms tick while wanted. True once `pred` holds.
  /// The next case of a table that closes the port: open again where a case closed it, the node
  /// Operational and the bus idle, no close pending.
  /// The velocity program run again on the port as it is, until the drive turns at its 2000.
  void run_pv_again() {
    ASSERT_NO_FATAL_FAILURE(open_again());
    run_program();
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
  }
  void open_again() {
    if (!app_->connected()) {
      ASSERT_TRUE(open());
    }
    ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
    app_->shell.close_state = {};
  }
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto next_tick = std::chrono::steady_clock::now();
    auto next_run = next_tick;
    for (;;) {
      const auto t = std::chrono::steady_clock::now();
      if (t >= next_tick) {
        app_->update(Message::Tick{});
        app_->update(Message::EngineTick{});
        next_tick = t + 50ms;
      }
      if (app_->scratch.running() && t >= next_run) {
        app_->update(Message::ScratchRunTick{});
        next_run = t + 10ms;
      }
      if (app_->fast_tick_wanted()) app_->update(Message::FastTick{});
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  void load_program(std::string_view json) {
    auto doc = scratch::document::from_json(json);
    ASSERT_TRUE(doc) << doc.error();
    app_->scratch.editor.set_workspace(std::move(doc->workspace));
  }
  void run_program() {
    app_->update(Message::Scratch{scratch::ScratchMessage::Run{}});
    ASSERT_TRUE(app_->scratch.running()) << "preflight: " << app_->scratch.issues.size() << " issue(s)";
  }
  /// Halted (bit 8 of the controlword) and standing.
  bool halted_at_rest() const {
    const auto s = drive_->state();
    return (s.controlword & 0x0100) != 0 && s.velocity == 0;
  }

  /// Records the drive's motion from now on.
  std::shared_ptr<dsim::DriveProbe> watch_drive() {
    auto probe = std::make_shared<dsim::DriveProbe>();
    drive_->with([&](dsim::DriveSim& d) {
      d.set_probe(probe);
      return 0;
    });
    return probe;
  }
  /// An edit of the sidebar's row, written to the drive; true once the drive holds it.
  bool write_from_sidebar(std::uint16_t index, std::uint32_t value) {
    const auto row = row_of(index, 0);
    if (!row) return false;
    app_->update(Message::ValueEditorTextChanged{std::to_string(value), *row});
    app_->update(Message::WriteOdValue{*row});
    return run_until([&] {
      return drive_->with([&](dsim::DriveSim& d) { return d.object_u32(index, 0).value_or(0); }) == value &&
             !app_->is_bus_busy();
    });
  }

  std::shared_ptr<dsim::DriveRunner> drive_;
  std::filesystem::path csp_eds_;
  std::function<void(dsim::Config&)> tweak_drive;  ///< more settings of the drive enabled_drive adds
};

using ProbeSteps = std::vector<dsim::DriveProbe::Step>;

/// The first step at which the enabled drive runs in `mode` without the halt bit: the stream's
/// release.
std::optional<std::size_t> release_of(const ProbeSteps& steps, std::int8_t mode) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].enabled && steps[i].mode == mode && (steps[i].controlword & 0x0100) == 0) return i;
  return std::nullopt;
}

/// The drive's highest speed over any `window` of steps[from..]: its position's change over the
/// window, so that a burst of SYNCs a busy machine held back counts as the catch-up it is.
double peak_speed(const ProbeSteps& steps, std::size_t from, std::chrono::milliseconds window) {
  double peak = 0;
  std::size_t j = from;
  for (std::size_t i = from; i < steps.size(); ++i) {
    while (j < steps.size() && steps[j].at - steps[i].at < window) ++j;
    if (j == steps.size()) break;
    const double s = std::chrono::duration<double>(steps[j].at - steps[i].at).count();
    peak = std::max(peak, std::abs(steps[j].position - steps[i].position) / s);
  }
  return peak;
}

}  // namespace

TEST_F(ScratchEndToEnd, TheSampleProgramHomesThenMovesBetweenItsTwoPositions) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  run_program();  // the page starts with the built-in sample
  EXPECT_TRUE(run_until([&] { return drive_->state().position == 150000; })) << drive_->state().position;
  EXPECT_TRUE(run_until([&] { return drive_->state().position == 50000; })) << drive_->state().position;
  EXPECT_TRUE(app_->scratch.running());  // it loops for ever
  // The set-points went over the asynchronous RPDO configured on the way.
  EXPECT_FALSE(log_with("[SEND] RPDO 0x").empty());
  EXPECT_FALSE(log_with("= 150000 node 1").empty());

  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  EXPECT_FALSE(app_->scratch.running());
  EXPECT_TRUE(run_until([&] { return halted_at_rest(); })) << "controlword 0x" << std::hex << drive_->state().controlword;
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

TEST_F(ScratchEndToEnd, ACspProgramStreamsFromThePositionItRead) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag; })) << "stream live";
  const auto start = drive_->state();
  EXPECT_EQ(start.demand_position, 30000);
  // The streamed demand never leaves the way from the start to the target: a first set-point of
  // 0 or a stale value would jump (and trip the following-error window).
  std::int32_t lowest = start.demand_position, highest = start.demand_position;
  const bool done = run_until([&] {
    const auto s = drive_->state();
    lowest = std::min(lowest, s.demand_position);
    highest = std::max(highest, s.demand_position);
    return app_->bridge.traj_done_counts[kProgNode] > 0 && s.position == 45000;
  });
  EXPECT_TRUE(done) << "position " << drive_->state().position;
  EXPECT_EQ(lowest, 30000);
  EXPECT_EQ(highest, 45000);
  EXPECT_EQ(drive_->state().emergencies, 0u);
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled);
  EXPECT_EQ(gw_.tx_fifo_overflows(), 0u);
  EXPECT_EQ(log_with("streaming started").size(), 1u);
}

TEST_F(ScratchEndToEnd, ATabSwitchAbortsTheStreamAndRunWorksAgain) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  app_->update(Message::SelectPage{MainTab::Scratch});
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag && drive_->state().velocity != 0; }));

  app_->update(Message::SelectPage{MainTab::Maint});
  EXPECT_FALSE(app_->scratch.running());
  EXPECT_EQ(log_with("[SCRATCH] run aborted: tab switched").size(), 1u);
  EXPECT_TRUE(run_until([&] { return !app_->sync.engine_streaming && halted_at_rest(); }))
      << "engine " << app_->sync.engine_streaming << ", controlword 0x" << std::hex << drive_->state().controlword;
  EXPECT_FALSE(app_->scratch.engine_flag);
  EXPECT_TRUE(app_->bridge.active_streams.empty());
  EXPECT_EQ(drive_->state().emergencies, 0u);

  app_->update(Message::SelectPage{MainTab::Scratch});
  run_program();
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
}

// A stop while the node is outside Operational halts by SDO: the drive drops an RPDO there, and the
// motor would keep turning at 2000 counts/s.
TEST_F(ScratchEndToEnd, AStopOutsideOperationalHaltsTheDriveBySdo) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    NmtCommand command;
    std::optional<data::NodeState> seen;  // waited for in the node list; none: stopped before the heartbeat tells
  };
  for (const auto& c : {Case{NmtCommand::EnterPreOp, data::NodeState::PreOperational},
                        Case{NmtCommand::Stop, std::nullopt}, Case{NmtCommand::Stop, data::NodeState::Stopped}}) {
    SCOPED_TRACE(std::string(display_name(c.command)) + (c.seen ? " (seen)" : ""));
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational; }));
    const auto sdo_halts = log_with("halt by SDO").size();
    run_program();
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
    app_->update(Message::SendNmt{c.command});
    if (c.seen) {
      ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == *c.seen; }));
    }
    app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
    EXPECT_TRUE(run_until([&] { return halted_at_rest(); }))
        << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
    EXPECT_EQ(log_with("halt by SDO").size(), sdo_halts + 1);
    EXPECT_TRUE(run_until([&] { return app_->bridge.sdo_halts.empty(); }));
    EXPECT_TRUE(log_with("could not be halted").empty());
  }
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// Each way of closing the port or the window, and a bit-rate switch, ends the run and sends its halt
// while the port is still open: the drive stops, and the log names the halt.
TEST_F(ScratchEndToEnd, EveryCloseOfThePortOrTheWindowHaltsTheRunningDriveFirst) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    const char* what;
    Message close;
  };
  const Case cases[] = {
      {"Close Device", Message::Disconnect{}},
      {"the window", Message::WindowCloseRequested{kMainWindowId, std::nullopt}},
      {"SIGTERM", Message::WindowCloseRequested{kMainWindowId, SIGTERM}},
      {"the port chosen again", Message::Connect{path_}},
      // The bus, not the port: drives switched to another bit rate would hear no halt.
      {"the CAN bit rate chosen", Message::CanBitrateSelected{app_->conn.gateway_can_bitrate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_again());
    const auto halts = log_with("Before closing: halt 0x").size();
    run_program();
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
    const auto t0 = std::chrono::steady_clock::now();
    app_->update(c.close);
    // The closes and the bus's reconfiguration wait for their halts on the ticks, never on the
    // window's thread.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the window's thread waited for the drive";
    EXPECT_TRUE(app_->bridge.close_wait);
    EXPECT_FALSE(app_->scratch.running());
    ASSERT_TRUE(run_until([&] { return !app_->bridge.close_wait; }));
    EXPECT_EQ(log_with("Before closing: halt 0x").size(), halts + 1);
    EXPECT_TRUE(pump_until([&] { return halted_at_rest(); }, 10s))
        << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
    EXPECT_TRUE(log_with("could not be halted").empty());
  }
  EXPECT_FALSE(log_with("[HALT] Before closing: halt 0x010F written to drive 1 by RPDO").empty());
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// The README's set-up runs each kind of program, and a close in the middle of its motion leaves the
// drive halted: the sample (homing, then profile moves), profile velocity with a target other than
// the drive's, and a position and a velocity stream on the shipped dictionary (no velocity offset).
TEST_F(ScratchEndToEnd, EachKindOfProgramCutByACloseLeavesTheDriveHalted) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  ASSERT_FALSE(data::find_entry(app_->dict.od_entries, 0x60B1, 0));
  constexpr std::string_view kCsp = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 8}},
    {"kind": "motion_set_trajectory", "fields": {"profile": 0, "vmax": 4000, "amax": 40000, "dmax": 40000}},
    {"kind": "motion_start"},
    {"kind": "motion_set_target", "fields": {"target": 24698, "value": 900000}},
    {"kind": "motion_wait_for", "fields": {"cond": 3}},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";
  constexpr std::string_view kCsv = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 9}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";
  const auto velocity = [&] { return drive_->state().velocity; };
  struct Case {
    const char* what;
    std::string_view program;
    std::function<bool()> moving;
    Message close;
  };
  const Case cases[] = {
      {"the sample, Close Device", scratch::document::kSampleDocument,
       [&] { return app_->scratch.running() && velocity() != 0 && !log_with("= 150000 node 1").empty(); },
       Message::Disconnect{}},
      {"profile velocity 5000, the window", kPv5000Program, [&] { return std::abs(velocity() - 5000) <= 50; },
       Message::WindowCloseRequested{kMainWindowId, std::nullopt}},
      {"position stream, SIGTERM", kCsp, [&] { return app_->scratch.engine_flag && velocity() > 1000; },
       Message::WindowCloseRequested{kMainWindowId, SIGTERM}},
      {"velocity stream, the port chosen again", kCsv, [&] { return velocity() == 3000; }, Message::Connect{path_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_again());
    ASSERT_NO_FATAL_FAILURE(load_program(c.program));
    run_program();
    ASSERT_TRUE(run_until(c.moving, 30s)) << "velocity " << velocity();
    const auto halts = log_with("Before closing: halt 0x").size();
    app_->update(c.close);
    EXPECT_FALSE(app_->scratch.running());
    // The window's close waits for its halts on the ticks.
    ASSERT_TRUE(run_until([&] { return !app_->bridge.close_wait; }));
    EXPECT_EQ(log_with("Before closing: halt 0x").size(), halts + 1);
    EXPECT_TRUE(pump_until([&] { return halted_at_rest(); }, 10s))
        << "velocity " << velocity() << ", controlword 0x" << std::hex << drive_->state().controlword;
    EXPECT_TRUE(log_with("could not be halted").empty());
  }
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// A halt that a silent gateway swallowed stays pending, is said on the status line and the page,
// and goes out once the gateway answers again: the drive stops.
TEST_F(ScratchEndToEnd, AHaltTheSilentGatewayDroppedGoesOutWhenItAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  // Long enough that a starved simulator thread on a loaded machine is not taken for silence.
  app_->conn.gateway_watch.bound = 2s;
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;

  gw_.set_frozen(true);
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running() && app_->bridge.pending_halts.contains({path_, kProgNode}); }))
      << "running " << app_->scratch.running() << " failures " << log_with("could not be halted").size() << " sdo halts " << app_->bridge.sdo_halts.size() << " retry "
      << (app_->bridge.sdo_halts.empty() ? -1 : app_->bridge.sdo_halts.begin()->second.busy_retries);
  EXPECT_EQ(log_with("Drive 1 could not be halted").size(), 1u);
  const std::string pending = "Drive 1 could not be halted — the halt is pending";
  EXPECT_EQ(app_->shell.status_text.rfind(pending, 0), 0u) << app_->shell.status_text;
  // The monitor keeps the run's end and its cause first; what became of its halt goes below.
  const auto monitor_lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(app_->scratch.monitor.report_text.value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const std::string run_end = "Run aborted: Gateway not responding";
  auto lines = monitor_lines();
  ASSERT_EQ(lines.size(), 2u) << app_->scratch.monitor.report_text.value_or("");
  EXPECT_EQ(lines[0].rfind(run_end, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(pending, 0), 0u) << lines[1];
  EXPECT_EQ(drive_->state().velocity, 2000) << "nothing reached the drive";

  gw_.set_frozen(false);
  EXPECT_TRUE(run_until([&] { return app_->bridge.pending_halts.empty() && halted_at_rest(); }, 30s))
      << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
  // Sent again from the state the drive holds then, read first.
  EXPECT_FALSE(log_with("its state is read before the halt (halt by SDO: a halt left pending is sent again)").empty());
  EXPECT_FALSE(log_with("(halt by SDO: a halt left pending is sent again)").empty());
  EXPECT_FALSE(log_with("halt by SDO: the gateway does not answer").empty());
  // The page keeps the run's end and each outcome below it; the status line may have gone on to
  // the heartbeats that followed.
  lines = monitor_lines();
  ASSERT_EQ(lines.size(), 3u) << app_->scratch.monitor.report_text.value_or("");
  EXPECT_EQ(lines[0].rfind(run_end, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(pending, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Drive 1 halted: the pending halt was acknowledged");
}

// A close while the gateway is silent never waits on the window's thread: it says it halts first,
// asks once the halt is not confirmed (naming the drive), and answers every further request; the
// halt stays owed to the port whatever the answer, and a signal's close says so on standard error.
TEST_F(ScratchEndToEnd, AWindowCloseWhileTheGatewayIsSilentAsksAndNamesTheDrive) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  app_->conn.gateway_watch.bound = 2s;
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    const char* what;
    std::optional<int> signal;
    std::optional<bool> close_anyway;  // the notice's answer
  } cases[] = {{"wait", std::nullopt, false}, {"close anyway", std::nullopt, true}, {"SIGTERM", SIGTERM, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(run_pv_again());
    const auto asked = log_with("[HALT] Close requested: the halt of drive 1 was not confirmed").size();
    gw_.set_frozen(true);
    const auto t0 = std::chrono::steady_clock::now();
    app_->update(Message::WindowCloseRequested{kMainWindowId, c.signal});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the window's thread waited for the drive";
    EXPECT_FALSE(app_->scratch.running());
    EXPECT_TRUE(app_->connected());
    EXPECT_EQ(app_->shell.close_state.phase, CloseState::Phase::Idle);
    EXPECT_EQ(app_->shell.status_text, "Halting the drives before closing…");
    if (c.signal) {
      ASSERT_TRUE(run_until([&] { return !app_->bridge.close_wait; }));
      EXPECT_NE(err_.str().find("[HALT] SIGTERM received: closing although the halt of drive 1 was not confirmed"),
                std::string::npos)
          << err_.str();
    } else {
      ASSERT_TRUE(run_until([&] { return app_->bridge.close_wait && app_->bridge.close_wait->asking; }));
      EXPECT_EQ(app_->shell.status_text, "The halt of drive 1 was not confirmed: wait, or close anyway");
      EXPECT_EQ(view::shown_dialog(*app_), view::DialogKind::CloseConfirm);
      EXPECT_EQ(log_with("[HALT] Close requested: the halt of drive 1 was not confirmed").size(), asked + 1);
      // A second request is answered too.
      app_->shell.status_text.clear();
      app_->update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
      EXPECT_EQ(app_->shell.status_text, "The halt of drive 1 was not confirmed: wait, or close anyway");
      app_->update(Message::CloseHaltsAnswer{*c.close_anyway});
      if (!*c.close_anyway) {
        EXPECT_EQ(app_->shell.status_text, "Closing once the halt of drive 1 is confirmed…");
        EXPECT_FALSE(run_until([&] { return !app_->connected(); }, 500ms)) << "closed while the user waits";
        // Asked again while it waits: the question comes back, so close anyway stays a choice.
        app_->update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
        EXPECT_TRUE(app_->bridge.close_wait && app_->bridge.close_wait->asking);
        EXPECT_EQ(app_->shell.status_text, "The halt of drive 1 was not confirmed: wait, or close anyway");
        app_->update(Message::CloseHaltsAnswer{false});
        gw_.set_frozen(false);
        ASSERT_TRUE(run_until([&] { return !app_->bridge.close_wait; }, 30s));
        EXPECT_EQ(log_with("[HALT] The halt of drive 1 is confirmed: closing").size(), 1u);
        EXPECT_TRUE(halted_at_rest()) << "velocity " << drive_->state().velocity;
      } else {
        EXPECT_FALSE(app_->bridge.close_wait);
        EXPECT_EQ(log_with("[WARN] Closing although the halt of drive 1 was not confirmed").size(), 1u);
      }
    }
    EXPECT_FALSE(app_->connected());
    gw_.set_frozen(false);
    // The halt stays owed to the port: it goes once the port is open again.
    ASSERT_TRUE(open());
    EXPECT_TRUE(run_until([&] { return halted_at_rest() && app_->bridge.pending_halts.empty(); }, 30s))
        << "velocity " << drive_->state().velocity;
  }
}

// Close Device and a port chosen while the close's halts are still out: the latest of the two is
// what the user gets once the halts are done (the port open, or closed), and the halt the silent
// gateway kept from the drive goes out once it answers.
TEST_F(ScratchEndToEnd, ClosingAndChoosingThePortWhileTheHaltsAreOutEndsAsTheUserLastAsked) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  app_->conn.gateway_watch.bound = 2s;
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    const char* what;
    std::vector<Message> asks;
    bool ends_open;
  } cases[] = {{"Close Device, then the port again", {Message::Disconnect{}, Message::Connect{path_}}, true},
               {"the port again, then Close Device", {Message::Connect{path_}, Message::Disconnect{}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(run_pv_again());
    gw_.set_frozen(true);
    for (const auto& m : c.asks) app_->update(m);
    EXPECT_TRUE(app_->bridge.close_wait) << "the halts go first";
    ASSERT_TRUE(run_until([&] { return !app_->bridge.close_wait; }));
    EXPECT_EQ(app_->connected(), c.ends_open) << app_->shell.status_text;
    gw_.set_frozen(false);
    if (!app_->connected()) ASSERT_TRUE(open());
    EXPECT_TRUE(run_until([&] { return halted_at_rest() && app_->bridge.pending_halts.empty(); }, 30s))
        << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
  }
}

// A drive that ignores the halt bit in CSP and CSV (it is optional there) follows its set-point
// on: every halt path of a cyclic run also holds the set-point (0x60FF = 0, 0x607A where the drive
// stands), on the control RPDO, on the program's own set-point RPDO, or by SDO where no frame
// reaches the drive.
TEST_F(ScratchEndToEnd, EveryHaltOfACyclicRunStandsADriveThatIgnoresTheHaltBit) {
  drive_config.cyclic_ignores_halt = true;
  constexpr std::string_view kCsv = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 9}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";
  struct Case {
    const char* what;
    bool csp;                       // the position stream, else the velocity program
    bool velocity_in_control;       // the control RPDO maps 0x60FF, else only the program's RPDO does
    std::optional<NmtCommand> nmt;  // the halt path: this NMT command, else the page's Stop
  };
  const Case cases[] = {
      {"CSV, Stop, 0x60FF on the control RPDO", false, true, std::nullopt},
      {"CSV, NMT Stop", false, true, NmtCommand::Stop},
      {"CSV, Stop, 0x60FF only on the program's RPDO", false, false, std::nullopt},
      {"CSV, NMT Pre-Operational", false, false, NmtCommand::EnterPreOp},
      {"CSP stream, Stop", true, false, std::nullopt},
  };
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  bool remapped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.velocity_in_control && !std::exchange(remapped, true)) {
      // RPDO1 back to controlword and mode alone, on the drive and in the studio.
      drive_->with([](dsim::DriveSim& d) {
        d.set_object(0x1600, 0, 2);
        map_drive_control_pdos(d);
        return 0;
      });
      map_studio_control_pdos();
    }
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
    ASSERT_NO_FATAL_FAILURE(load_program(c.csp ? kCspProgram : kCsv));
    run_program();
    // The run's start lifted the halt (this drive moves before that already).
    const auto moving = [&] {
      const auto s = drive_->state();
      return (s.controlword & 0x0100) == 0 &&
             (c.csp ? app_->scratch.engine_flag && s.velocity > 1000 : s.velocity == 3000);
    };
    ASSERT_TRUE(run_until(moving, 30s)) << "velocity " << drive_->state().velocity;
    if (c.nmt)
      app_->update(Message::SendNmt{*c.nmt});
    else
      app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
    EXPECT_FALSE(app_->scratch.running());
    EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 0 && app_->bridge.sdo_halts.empty(); }, 5s))
        << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
    // Standing, not passing through 0: the set-points the engine had made before the stop (they
    // go out after it) do not start it again.
    run_until([] { return false; }, 500ms);
    const auto at = drive_->state().position;
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(drive_->state().velocity, 0);
    EXPECT_EQ(drive_->state().position, at);
    EXPECT_NE(drive_->state().controlword & 0x0100, 0) << "halted";
    EXPECT_TRUE(log_with("could not be halted").empty());
  }
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// Enabling in CSV carries a zero velocity: a run that ended with the drive disabled left 0x60FF =
// 3000 commanded, and the panel's Enable Operation started a drive that ignores the halt bit there.
TEST_F(ScratchEndToEnd, EnablingFromThePanelInCsvDoesNotStartTheDriveOnAnOldVelocity) {
  drive_config.cyclic_ignores_halt = true;
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 9}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 3.0}},
    {"kind": "motor_disable"}]}]})json"));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << drive_->state().velocity;
  ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::SwitchOnDisabled; }));
  ASSERT_EQ(app_->motion.value(kProgNode, 0x60FF, 0), 3000u) << "the run left its velocity commanded";
  // The panel's commands take the drive from the program (its halts go first), then enable it.
  for (auto [cmd, want] : {std::pair{drive::Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn},
                           std::pair{drive::Cia402Command::SwitchOn, Cia402State::SwitchedOn},
                           std::pair{drive::Cia402Command::EnableOperation, Cia402State::OperationEnabled}}) {
    app_->update(Message::SendControlword{cmd});
    ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == want; })) << display_name(cmd);
  }
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(drive_->state().velocity, 0);
  EXPECT_EQ(drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x60FF, 0).value_or(1); }), 0u);
  EXPECT_EQ(drive_->state().controlword, 0x010F);
}

// Node 1 of two gateways, each owed a halt that its silent gateway swallowed: each halt is kept for
// its own port. Keyed by the node alone, the second replaced the first, and the first port's drive
// ran on once that port was chosen again.
TEST_F(ScratchEndToEnd, HaltsOwedToNode1OfTwoGatewaysAreEachKeptForTheirPort) {
  OtherPort port2;
  ASSERT_NO_FATAL_FAILURE(start_other_port(port2));
  auto& gw2 = port2.gw;
  const std::string path2 = port2.path;
  const auto other = port2.drive;

  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  app_->conn.gateway_watch.bound = 2s;  // a starved simulator thread is not taken for silence
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
  gw_.set_frozen(true);
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running() && app_->bridge.pending_halts.contains({path_, kProgNode}); }));

  app_->update(Message::Connect{path2});
  ASSERT_TRUE(app_->connected());
  ASSERT_NO_FATAL_FAILURE(select_drive(false));
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(run_until([&] {
    return app_->live_feedback_of(kProgNode) && state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy();
  }));
  run_program();
  ASSERT_TRUE(run_until([&] { return other->state().velocity == 2000; })) << other->state().velocity;
  gw2.set_frozen(true);
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running() && app_->bridge.pending_halts.contains({path2, kProgNode}); }));
  EXPECT_TRUE(app_->bridge.pending_halts.contains({path_, kProgNode})) << "the first port's halt is still owed";
  EXPECT_EQ(drive_->state().velocity, 2000) << "nothing reached the first port's drive";

  gw_.set_frozen(false);
  app_->update(Message::Connect{path_});
  ASSERT_TRUE(app_->connected());
  EXPECT_TRUE(run_until([&] { return !app_->bridge.pending_halts.contains({path_, kProgNode}) && halted_at_rest(); }, 30s))
      << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
  EXPECT_TRUE(app_->bridge.pending_halts.contains({path2, kProgNode})) << "owed to the other port's drive";
  EXPECT_EQ(other->state().velocity, 2000) << "the other port was not written";
  app_->conn.link->close();
  gw2.set_frozen(false);
}

// A run started with its port closed commands that port's drives: a switch to another port ends it,
// its halt owed to its own port. Left running, it was cut at the switch back, and its halt went to
// node 1 of the other gateway, a drive it never commanded.
TEST_F(ScratchEndToEnd, ARunStartedWithItsPortClosedEndsAtAPortSwitchAndReachesNoDriveThere) {
  OtherPort port2;
  ASSERT_NO_FATAL_FAILURE(start_other_port(port2));
  const auto probe = std::make_shared<dsim::DriveProbe>();
  port2.drive->with([&](dsim::DriveSim& d) {
    d.set_probe(probe);
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  app_->update(Message::Disconnect{});
  ASSERT_TRUE(run_until([&] { return !app_->connected(); }));
  run_program();

  app_->update(Message::Connect{port2.path});
  ASSERT_TRUE(app_->connected());
  EXPECT_FALSE(app_->scratch.running()) << "the run ended before the other port opened";
  EXPECT_TRUE(app_->bridge.pending_halts.contains({path_, kProgNode})) << "its halt is owed to its own port";
  // The other port's node 1 picked and started: a frame for it would reach that drive.
  ASSERT_NO_FATAL_FAILURE(select_drive(false));
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(run_until([&] {
    return app_->live_feedback_of(kProgNode) && state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy();
  }));
  app_->update(Message::Connect{path_});
  ASSERT_TRUE(run_until([&] { return app_->connected() && app_->conn.port.path == path_; })) << app_->shell.status_text;
  EXPECT_TRUE(run_until([&] { return !app_->bridge.pending_halts.contains({path_, kProgNode}) && halted_at_rest(); }, 30s))
      << "controlword 0x" << std::hex << drive_->state().controlword;
  const auto took = probe->take().controlwords;
  EXPECT_TRUE(took.empty()) << "the other port's drive took 0x" << std::hex << took.front().controlword;
}

// In CSP, "set target" before the start is the stream's goal: 45000 written into 0x607A at once is a
// 15000-count step that trips the following-error window (EMCY 0x8611).
TEST_F(ScratchEndToEnd, ACspTargetSetBeforeTheStartIsTheStreamsGoalNotAStep) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspTargetFirstProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag; })) << "stream live";
  std::int32_t lowest = drive_->state().demand_position, highest = lowest;
  EXPECT_EQ(lowest, 30000);
  const bool done = run_until([&] {
    const auto s = drive_->state();
    lowest = std::min(lowest, s.demand_position);
    highest = std::max(highest, s.demand_position);
    return app_->bridge.traj_done_counts[kProgNode] > 0 && s.position == 45000;
  });
  EXPECT_TRUE(done) << "position " << drive_->state().position;
  EXPECT_EQ(lowest, 30000);
  EXPECT_EQ(highest, 45000);
  EXPECT_EQ(drive_->state().emergencies, 0u);
  EXPECT_TRUE(log_with("= 45000 node 1").empty()) << "no direct write of the CSP target";
  EXPECT_TRUE(app_->scratch.running());
}

// A CSP stream to a drive that is not enabled moves nothing: its Stop holds the position where the
// drive stands, not the stream's last set-point, which a drive enabled later would run to.
TEST_F(ScratchEndToEnd, AStopOfAStreamToADisabledDriveHoldsWhereTheDriveStands) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  app_->update(Message::SendControlword{drive::Cia402Command::DisableVoltage});
  ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::SwitchOnDisabled; }));
  const auto stands = drive_->state().position;
  ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_set_mode", "fields": {"mode": 8}},
    {"kind": "motion_set_trajectory", "fields": {"profile": 0, "vmax": 10000, "amax": 40000, "dmax": 40000}},
    {"kind": "motion_start"},
    {"kind": "motion_set_target", "fields": {"target": 24698, "value": -400000}},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json"));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag; })) << "stream live";
  const auto target = [&] { return drive_->with([](dsim::DriveSim& d) { return static_cast<std::int32_t>(d.object_u32(0x607A, 0).value_or(0)); }); };
  ASSERT_TRUE(run_until([&] { return target() < stands - 2000; })) << "the stream went on without the drive";
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  EXPECT_TRUE(run_until([&] { return !app_->scratch.running() && target() == stands; }, 5s)) << "target " << target() << ", stands " << stands << ", now " << drive_->state().position;
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(target(), stands) << "no later frame brings the stream's set-point back";
  EXPECT_EQ(drive_->state().position, stands);
}

// A cyclic velocity mode taken while no RPDO carries 0x60FF: a drive that ignores the halt bit there
// followed the velocity it held (another tool's) as soon as it took the mode. It is zeroed first.
TEST_F(ScratchEndToEnd, ACyclicModeNoFrameCarriesTheSetPointOfIsTakenOnlyOnceItIsZeroed) {
  drive_config.cyclic_ignores_halt = true;
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  struct Case {
    const char* what;
    bool panel;  // the panel's Update, else a program's "set mode"
  };
  for (const auto& c : {Case{"the panel's Update", true}, Case{"a program's set mode", false}}) {
    SCOPED_TRACE(c.what);
    drive_->with([](dsim::DriveSim& d) {
      d.set_object(0x60FF, 0, 2000);
      d.clear_peak_velocity();
      return 0;
    });
    if (c.panel) {
      app_->update(Message::SelectMode{data::OperationMode::CSV});
      app_->update(Message::WriteMode{});
    } else {
      ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
        {"kind": "event_whenflagclicked", "fields": {"node": 1}},
        {"kind": "motor_set_mode", "fields": {"mode": 9}},
        {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json"));
      run_program();
    }
    ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 9; })) << "mode " << int{drive_->state().mode_display};
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(drive_->state().peak_velocity, 0);
    EXPECT_EQ(drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x60FF, 0).value_or(1); }), 0u);
    EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled);
    if (!c.panel) app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
    app_->update(Message::SelectMode{data::OperationMode::PV});
    app_->update(Message::WriteMode{});
    ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 3 && !app_->scratch.running(); }));
  }
}

// CSP from the panel while the drive still turns in PV: the mode waits for it to stand, and then,
// no RPDO carrying 0x607A, a drive that ignores the halt bit would follow the target it held
// (another tool's) the moment it took the mode. The hold is written first there too.
TEST_F(ScratchEndToEnd, APositionModeTakenOnceTheDriveStandsHoldsWhereItStandsFirst) {
  drive_config.cyclic_ignores_halt = true;
  drive_config.csp_starts_at_position = false;
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, false, false));
  // RPDO2 (0x6060, 0x607A) switched off from the sidebar: no frame carries a position.
  const auto comm = row_of(0x1401, 1);
  ASSERT_TRUE(comm);
  app_->update(Message::ValueEditorTextChanged{"0x80000301", *comm});
  app_->update(Message::WriteOdValue{*comm});
  ASSERT_TRUE(run_until([&] {
    return drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x1401, 1).value_or(0); }) == 0x8000'0301u && !app_->is_bus_busy();
  }));
  app_->update(Message::SelectMode{data::OperationMode::PV});
  app_->update(Message::WriteMode{});
  ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 3; }));
  drive_->with([](dsim::DriveSim& d) {
    d.set_object(0x60FF, 0, 2000);
    return 0;
  });
  using drive::ModeButtonKind;
  app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(ModeButtonKind::Halt), data::OperationMode::PV}});
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity > 1500; })) << "velocity " << drive_->state().velocity;
  const auto far = drive_->state().position - 60000;
  drive_->with([&](dsim::DriveSim& d) {
    d.set_object(0x607A, 0, static_cast<std::uint32_t>(far));
    return 0;
  });
  ASSERT_TRUE(run_until([&] { return app_->motion.moving(kProgNode); })) << "the studio sees the drive turn";
  const auto probe = watch_drive();
  app_->update(Message::SelectMode{data::OperationMode::CSP});
  app_->update(Message::WriteMode{});
  ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 8; }, 5s)) << "mode " << int{drive_->state().mode_display};
  const auto took = drive_->state().position;
  run_until([] { return false; }, 500ms);
  EXPECT_LE(std::abs(drive_->state().position - took), 50) << "took CSP at " << took << ", stale target " << far;
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled);
  // The hold was the drive's before the mode: a hold after it races the drive's first cycle.
  const auto writes = probe->take().writes;
  const auto mode = std::ranges::find_if(writes, [](const auto& w) { return w.index == 0x6060 && w.value == 8; });
  ASSERT_NE(mode, writes.end());
  const auto hold = std::find_if(writes.begin(), mode, [](const auto& w) { return w.index == 0x607A; });
  ASSERT_NE(hold, mode) << "no hold before the mode";
  EXPECT_LE(std::abs(static_cast<std::int32_t>(hold->value) - took), 50) << "the hold is where the drive stands";
}

// A CSP run stopped mid-stream and another run at once, the same way: a drive that ignores the halt
// bit follows the first stream's last set-points to their end, and the second stream starts there,
// not at a position read on the way (which turned the drive back by a few counts).
TEST_F(ScratchEndToEnd, ASecondPositionStreamAtOnceNeverTurnsADriveThatIgnoresTheHaltBack) {
  drive_config.cyclic_ignores_halt = true;
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  const auto program = [](int target) {
    return fmt::format(R"json({{"version": 2, "stacks": [{{"x": 0.0, "y": 0.0, "blocks": [
      {{"kind": "event_whenflagclicked", "fields": {{"node": 1}}}},
      {{"kind": "motor_set_mode", "fields": {{"mode": 8}}}},
      {{"kind": "motion_set_trajectory", "fields": {{"profile": 0, "vmax": 6000, "amax": 40000, "dmax": 40000}}}},
      {{"kind": "motion_start"}},
      {{"kind": "motion_set_target", "fields": {{"target": 24698, "value": {}}}}},
      {{"kind": "control_wait", "fields": {{"secs": 60.0}}}}]}}]}})json", target);
  };
  ASSERT_NO_FATAL_FAILURE(load_program(program(-400000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity < -5000; })) << "velocity " << drive_->state().velocity;
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_NO_FATAL_FAILURE(load_program(program(-800000)));
  run_program();
  auto lowest = drive_->state().position;
  std::int32_t back = 0;
  run_until([&] {
    const auto at = drive_->state().position;
    back = std::max(back, at - lowest);
    lowest = std::min(lowest, at);
    return false;
  }, 1500ms);
  EXPECT_EQ(back, 0) << "counts turned back";
  EXPECT_LT(drive_->state().velocity, -1000) << "the second stream moves it on";
}

// A drive fault stops the stream and ends the run with the fault code, so the user learns why it stopped moving.
TEST_F(ScratchEndToEnd, ADriveFaultDuringTheStreamEndsTheRunNamingTheCode) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag; }));
  // A motor that cannot follow: the stream's next moves leave the following-error window.
  drive_->with([](dsim::DriveSim& d) {
    d.set_object(0x607F, 0, 1);
    return 0;
  });
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running(); }));
  EXPECT_EQ(drive_->state().power, dsim::PowerState::Fault);
  ASSERT_TRUE(app_->scratch.monitor.report_text);
  EXPECT_NE(app_->scratch.monitor.report_text->find("drive fault 0x8611"), std::string::npos)
      << *app_->scratch.monitor.report_text;
  EXPECT_TRUE(app_->bridge.active_streams.empty());
  EXPECT_TRUE(run_until([&] { return (drive_->state().controlword & 0x0100) != 0; })) << "halted";

  // The run's end frees the bus: a calibration command is taken, not skipped as "SDO busy".
  EXPECT_TRUE(run_until([&] { return !app_->is_busy(); }, 5s))
      << "SDO halts " << app_->bridge.sdo_halts.size() << ", pending streams " << app_->bridge.pending_streams.size()
      << ", PDO queue " << app_->pdo_bus.write_queue.has_value();
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::FaultReset)}});
  EXPECT_TRUE(log_with("calibration command skipped").empty());
  EXPECT_TRUE(run_until([&] { return drive_->state().power == dsim::PowerState::SwitchOnDisabled; }))
      << "the calibration's fault reset reached the drive";
}

// The shipped drive dictionary has no velocity offset 0x60B1: a position and a velocity stream run
// on their target alone (the preflight warns, it does not refuse).
TEST_F(ScratchEndToEnd, CspAndCsvStreamsRunOnTheShippedDictionaryWithoutTheVelocityOffset) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_FALSE(data::find_entry(app_->dict.od_entries, 0x60B1, 0));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  EXPECT_TRUE(run_until([&] { return app_->bridge.traj_done_counts[kProgNode] > 0 && drive_->state().position == 45000; }))
      << "position " << drive_->state().position;
  EXPECT_EQ(drive_->state().emergencies, 0u);
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_TRUE(run_until([&] { return app_->bridge.active_streams.empty() && !app_->is_bus_busy(); }));

  // Cyclic synchronous velocity: a streamed move of the velocity to 3000 counts/s, held.
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(9, 3000)));
  run_program();
  EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << "velocity " << drive_->state().velocity;
  EXPECT_EQ(drive_->state().emergencies, 0u);
  EXPECT_TRUE(app_->scratch.running());
}

// A cyclic stream starts with the drive halted, and a halted drive does not follow its set-points.
// Until the halt lifts the stream stays where the drive stands; then it moves on one step at a
// time, so the drive never runs faster than commanded to catch up with a stream that ran ahead of
// it. At the simulator's default motor (it follows a set-point at up to 6000 counts/s), on a drive
// built on the shipped EDS, which has no position demand value 0x6062 to start from.
TEST_F(ScratchEndToEnd, ACyclicStreamMovesOnFromWhereTheDriveStandsWhenItsHaltLifts) {
  drive_config.demand_value = false;
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, false, false));
  ASSERT_FALSE(drive_->with([](dsim::DriveSim& d) { return d.object(0x6062, 0).has_value(); }));
  constexpr double kSync = 0.005;  // the SYNC period prepare_home sets
  // 3000 counts on from where the drive stands at 2000 counts/s (10 counts a SYNC), at full speed
  // after two SYNCs.
  const std::int32_t goal = drive_->state().position + 3000;
  const auto csp = fmt::format(R"json({{"version": 2, "stacks": [{{"x": 0.0, "y": 0.0, "blocks": [
    {{"kind": "event_whenflagclicked", "fields": {{"node": 1}}}},
    {{"kind": "motor_set_mode", "fields": {{"mode": 8}}}},
    {{"kind": "motion_set_trajectory", "fields": {{"profile": 0, "vmax": 2000, "amax": 200000, "dmax": 200000}}}},
    {{"kind": "motion_set_target", "fields": {{"target": 24698, "value": {}}}}},
    {{"kind": "motion_start"}},
    {{"kind": "motion_wait_for", "fields": {{"cond": 3}}}},
    {{"kind": "control_wait", "fields": {{"secs": 60.0}}}}]}}]}})json",
                               goal);
  struct Case {
    const char* what;
    std::string program;
    std::int8_t mode;
    std::function<double()> rate;  ///< what the stream commands: counts/s in CSP, counts/s² in CSV
    std::function<bool(const dsim::State&)> done;
  };
  const Case cases[] = {
      {"CSP", csp, 8, [] { return 2000.0; },
       [&](const dsim::State& d) { return app_->bridge.traj_done_counts[kProgNode] > 0 && d.position == goal; }},
      // Without a trajectory the velocity ramps to 3000 counts/s by the dictionary's 0x6081 a second.
      {"CSV", set_target_program(9, 3000), 9,
       [&] { return scratch::bridge::resolve_ptp(std::nullopt, app_->dict.od_entries, 0x60FF).ptp.vmax; },
       [](const dsim::State& d) { return d.velocity == 3000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double rate = c.rate();
    ASSERT_GT(rate, 0);
    ASSERT_LT(rate, 100000) << "a ramp slow enough to see";
    ASSERT_NO_FATAL_FAILURE(load_program(c.program));
    const auto probe = watch_drive();
    run_program();
    EXPECT_TRUE(run_until([&] { return c.done(drive_->state()); }))
        << "position " << drive_->state().position << ", velocity " << drive_->state().velocity;
    EXPECT_TRUE(app_->scratch.running());
    EXPECT_EQ(drive_->state().emergencies, 0u);
    const auto steps = probe->take().steps;
    const auto release = release_of(steps, c.mode);
    ASSERT_TRUE(release) << "the halt never lifted";
    ASSERT_GT(*release, 0u) << "halted before the run";
    const auto& at_release = steps[*release - 1];  // the drive as it stood when the halt lifted
    const bool position = c.mode == 8;
    const auto value = [&](const dsim::DriveProbe::Step& s) { return position ? s.position : s.velocity; };
    // No further from where the drive stood at the release than a stream starting there could take
    // it (a step of slack for the SYNC under way); a burst of SYNCs held back only lags.
    double worst = 0;
    std::size_t worst_at = *release;
    for (std::size_t i = *release; i < steps.size(); ++i) {
      const double since = std::chrono::duration<double>(steps[i].at - at_release.at).count();
      const double ahead = std::abs(value(steps[i]) - value(at_release)) - rate * (since + kSync);
      if (ahead > worst) {
        worst = ahead;
        worst_at = i;
      }
    }
    EXPECT_LE(worst, 1.0) << "ahead of the stream since the release: " << value(at_release) << " at the release, "
                          << value(steps[worst_at]) << " "
                          << std::chrono::duration<double, std::milli>(steps[worst_at].at - at_release.at).count()
                          << " ms later";
    if (position) {
      // The first set-point that moves is one step from where the drive stands.
      const auto moved = std::find_if(steps.begin() + static_cast<std::ptrdiff_t>(*release), steps.end(),
                                      [&](const auto& s) { return s.target != std::lround(at_release.position); });
      ASSERT_NE(moved, steps.end());
      EXPECT_LE(std::abs(moved->target - at_release.position), 4 * rate * kSync);
      EXPECT_LE(peak_speed(steps, *release, 100ms), rate * 1.3);
    } else {
      double peak = 0;
      for (std::size_t i = *release; i < steps.size(); ++i) peak = std::max(peak, std::abs(steps[i].velocity));
      EXPECT_LE(peak, 3000 * 1.02);
    }
    app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
    ASSERT_TRUE(run_until([&] { return halted_at_rest() && app_->bridge.active_streams.empty() && !app_->is_bus_busy(); }));
  }
}

// Without a trajectory block a position stream takes its speed from 0x6081, but never beyond the
// drive's maximum profile velocity 0x607F: a set-point the motor cannot follow trips its
// following-error window.
TEST_F(ScratchEndToEnd, ACspStreamWithoutATrajectoryStaysWithinTheDrivesMaximumProfileVelocity) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, false, false));
  drive_->with([](dsim::DriveSim& d) {
    d.set_object(0x6065, 0, 1000);
    return 0;
  });
  ASSERT_TRUE(write_from_sidebar(0x6081, 40000));
  const std::int32_t goal = drive_->state().position + 20000;
  const auto limit = drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x607F, 0).value_or(0); });
  ASSERT_EQ(limit, 6000u);
  ASSERT_NO_FATAL_FAILURE(load_program(fmt::format(R"json({{"version": 2, "stacks": [{{"x": 0.0, "y": 0.0, "blocks": [
    {{"kind": "event_whenflagclicked", "fields": {{"node": 1}}}},
    {{"kind": "motor_set_mode", "fields": {{"mode": 8}}}},
    {{"kind": "motion_set_target", "fields": {{"target": 24698, "value": {}}}}},
    {{"kind": "motion_start"}},
    {{"kind": "motion_wait_for", "fields": {{"cond": 3}}}},
    {{"kind": "control_wait", "fields": {{"secs": 60.0}}}}]}}]}})json",
                                                   goal)));
  run_program();
  EXPECT_TRUE(run_until([&] {
    return !app_->scratch.running() ||
           (app_->bridge.traj_done_counts[kProgNode] > 0 && drive_->state().position == goal);
  })) << "position " << drive_->state().position;
  EXPECT_TRUE(app_->scratch.running());
  EXPECT_EQ(drive_->state().emergencies, 0u) << "error code 0x" << std::hex << drive_->state().error_code;
  EXPECT_EQ(log_with("[SCRATCH] vmax 40000 is above the drive's maximum profile velocity 0x607F: the stream runs at 6000").size(), 1u);
}

// The halt that ends a run goes by SDO as well: a stream cut while the node is outside Operational
// never delivers an RPDO halt.
TEST_F(ScratchEndToEnd, AStreamStoppedOutsideOperationalHaltsBySdo) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag && drive_->state().velocity != 0; }));
  app_->update(Message::SendNmt{NmtCommand::EnterPreOp});
  ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::PreOperational; }));
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  EXPECT_TRUE(run_until([&] { return halted_at_rest() && !app_->sync.engine_streaming && app_->bridge.sdo_halts.empty(); }))
      << "controlword 0x" << std::hex << drive_->state().controlword;
  EXPECT_FALSE(log_with("halt by SDO").empty());
  EXPECT_TRUE(log_with("could not be halted").empty());
}

// A control RPDO mapping the target velocity repeats the one last commanded (the program's set-point,
// a sidebar write), not the 2000 read at the probe, which would land after the set-point.
TEST_F(ScratchEndToEnd, TheControlRpdoCarriesTheVelocityLastCommandedNotTheOneReadAtTheProbe) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  // The enabling frames carried the drive's own 2000 where the poll had read it, else 0: never a
  // dictionary default nobody read.
  const auto before = drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x60FF, 0).value_or(0); });
  ASSERT_TRUE(before == 2000u || before == 0u) << before;
  ASSERT_NO_FATAL_FAILURE(load_program(kPv5000Program));
  const auto settled_at = [&](std::int32_t want) {
    // Within 1 %, and still there a moment later: a stale frame lands just after the set-point.
    const auto near = [&] { return std::abs(drive_->state().velocity - want) <= want / 100; };
    if (!run_until(near)) return false;
    run_until([] { return false; }, 300ms);
    return near();
  };
  run_program();
  EXPECT_TRUE(settled_at(5000)) << "velocity " << drive_->state().velocity;

  // The program stopped, the drive halted; the panel's resume carries the same velocity.
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_TRUE(run_until([&] { return halted_at_rest(); })) << "velocity " << drive_->state().velocity;
  app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt),
                                               data::OperationMode::PV}});
  EXPECT_TRUE(settled_at(5000)) << "velocity " << drive_->state().velocity;

  // A sidebar write of the target velocity, then Enable Op on the panel.
  app_->update(Message::SendControlword{drive::Cia402Command::DisableOperation});
  ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::SwitchedOn; }));
  const auto row = row_of(0x60FF, 0);
  ASSERT_TRUE(row);
  app_->update(Message::ValueEditorTextChanged{"3000", *row});
  app_->update(Message::WriteOdValue{*row});
  ASSERT_TRUE(run_until([&] {
    return drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x60FF, 0).value_or(0); }) == 3000u &&
           !app_->is_bus_busy();
  }));
  // Enable Op leaves the drive halted; the panel's Resume is the motion command.
  app_->update(Message::SendControlword{drive::Cia402Command::EnableOperation});
  ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::OperationEnabled; }));
  EXPECT_TRUE(halted_at_rest());
  app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt),
                                               data::OperationMode::PV}});
  EXPECT_TRUE(settled_at(3000)) << "velocity " << drive_->state().velocity;
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// A fresh studio has sent no controlword: "set mode" on a drive left enabled carries the drive's own
// state (0x000F), so the drive stays enabled and the program moves it.
TEST_F(ScratchEndToEnd, AFreshStudioChangesTheModeOfAnEnabledDriveWithoutSwitchingItOff) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  ASSERT_NO_FATAL_FAILURE(reopen_studio(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kPv5000Program));
  run_program();
  const bool moving = run_until([&] { return std::abs(drive_->state().velocity - 5000) <= 50; });
  EXPECT_TRUE(moving) << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex
                      << drive_->state().controlword;
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled);
  // Enabled and halted through the mode change; the program's start lifts the halt.
  for (const auto& l : log_with("scratch set mode")) EXPECT_NE(l.find("cw=0x010F"), std::string::npos) << l;
  EXPECT_FALSE(log_with("scratch set mode").empty());
}

// A wait for the target reached that begins with the target already reached ends too (no new edge
// comes for the same set-point): the program goes on past the second wait.
TEST_F(ScratchEndToEnd, AWaitForATargetReachedBeforeTheBlockBeganEnds) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
    {"kind": "motion_start"},
    {"kind": "motion_wait_for", "fields": {"cond": 0}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
    {"kind": "motion_wait_for", "fields": {"cond": 0}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json"));
  run_program();
  EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << "velocity " << drive_->state().velocity;
  EXPECT_TRUE(app_->scratch.running());
}

// A profile move the drive does not take (no set-point acknowledge) was reported done after 5 s,
// and the "wait until target reached" after it ended on the standing drive's bit: a move never
// made was said reached, and the program went on. The run ends naming it, the drive where it was.
TEST_F(ScratchEndToEnd, AProfileMoveTheDriveDoesNotTakeEndsTheRunNamingIt) {
  tweak_drive = [](dsim::Config& c) { c.takes_setpoints = false; };
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  const auto start = drive_->state().position;
  ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_set_mode", "fields": {"mode": 1}},
    {"kind": "motion_set_target", "fields": {"target": 24698, "value": 30000}},
    {"kind": "motion_start"},
    {"kind": "motion_wait_for", "fields": {"cond": 0}},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json"));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 1; }));
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running(); }, 15s)) << "the program went on";
  ASSERT_TRUE(app_->scratch.monitor.report_text);
  EXPECT_EQ(*app_->scratch.monitor.report_text,
            "Run aborted: the drive did not take the set-point (no acknowledge, statusword bit 12, within 5 s)");
  EXPECT_EQ(drive_->state().mode_display, 1) << "a block after the wait ran";
  EXPECT_TRUE(run_until([&] { return halted_at_rest(); }));
  EXPECT_EQ(drive_->state().position, start);
}

// A stream runs on PDOs: a sidebar write meanwhile goes out and reaches the drive.
TEST_F(ScratchEndToEnd, ASidebarWriteDuringAStreamReachesTheDrive) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag; })) << "stream live";
  const auto row = row_of(0x6081, 0);
  ASSERT_TRUE(row);
  app_->update(Message::ValueEditorTextChanged{"12345", *row});
  app_->update(Message::WriteOdValue{*row});
  EXPECT_TRUE(run_until([&] {
    return drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x6081, 0).value_or(0); }) == 12345u;
  }));
  EXPECT_TRUE(log_with("OD write skipped").empty());
  EXPECT_TRUE(app_->scratch.running());
}

// A stream's RPDO set-up is the drive's only once it acknowledged every step: one the drive refuses
// (its own dictionary does not map the velocity offset the studio's file offers) never reaches the
// list frames and pages read, the run ends naming the refusal, and the RPDO is read back.
TEST_F(ScratchEndToEnd, AStreamRpdoTheDriveRefusesStaysOutOfItsPdosAndEndsTheRunNamingWhy) {
  std::string eds;
  {
    std::ifstream in(csp_eds_);
    std::stringstream text;
    text << in.rdbuf();
    eds = text.str();
  }
  const auto at = eds.find("PDOMapping=1", eds.find("[60B1]"));
  ASSERT_NE(at, std::string::npos);
  eds.replace(at, 12, "PDOMapping=0");
  const auto drive_eds = root_ / "drive-no-offset-mapping.eds";
  std::ofstream(drive_eds) << eds;
  tweak_drive = [&](dsim::Config& c) { c.eds = drive_eds; };
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  const auto maps_offset = [&] {
    const auto& pdos = app_->pdo_list_of(kProgNode);
    return std::any_of(pdos.begin(), pdos.end(), [](const data::PdoConfig& p) {
      return std::any_of(p.mappings.begin(), p.mappings.end(), [](const auto& e) { return e.index == 0x60B1; });
    });
  };
  ASSERT_FALSE(maps_offset());
  run_program();
  bool configuring = false, listed_early = false;
  ASSERT_TRUE(run_until([&] {
    if (app_->pdo_bus.write_queue && app_->pdo_bus.write_queue->purpose == PdoWritePurpose::ScratchStream) {
      configuring = true;
      listed_early = listed_early || maps_offset();
    }
    return !app_->scratch.running();
  })) << "the run went on";
  ASSERT_TRUE(configuring);
  EXPECT_FALSE(listed_early) << "the list took the set-up before the drive acknowledged it";
  const auto report = app_->scratch.monitor.report_text.value_or("");
  EXPECT_NE(report.find("refused the streaming RPDO"), std::string::npos) << report;
  EXPECT_NE(report.find("0x60B1"), std::string::npos) << report;
  EXPECT_EQ(report.find(tr("scratch.report.stream_timeout")), std::string::npos) << report;
  EXPECT_TRUE(log_with("streaming started").empty());

  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.read_watch.active && !app_->is_bus_busy(); }));
  EXPECT_FALSE(maps_offset());
  // The RPDO the set-up touched is listed as the drive holds it, half-written as it is.
  const auto line = log_with("configuring streaming RPDO");
  ASSERT_EQ(line.size(), 1u);
  const auto number = std::stoi(line[0].substr(line[0].find("RPDO ") + 5));
  const auto comm = static_cast<std::uint16_t>(0x1400 + number - 1);
  const auto& pdos = app_->pdo_list_of(kProgNode);
  const auto row = std::find_if(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) { return p.comm_index == comm; });
  ASSERT_NE(row, pdos.end());
  const auto [cob, count, first] = drive_->with([&](dsim::DriveSim& d) {
    const auto map = static_cast<std::uint16_t>(comm + 0x200);
    return std::tuple{d.object_u32(comm, 1).value_or(0), d.object_u32(map, 0).value_or(0), d.object_u32(map, 1).value_or(0)};
  });
  EXPECT_EQ(row->enabled, (cob & 0x80000000u) == 0) << std::hex << cob;
  ASSERT_GT(count, 0u);
  ASSERT_FALSE(row->mappings.empty());
  EXPECT_EQ(row->mappings[0].index, first >> 16);
}

// Enabling never starts motion by itself: the panel's Enable Op and the block "enable motor" leave a
// profile-velocity drive whose 0x60FF still holds 2500 enabled and halted, and the panel shows it
// so; only a motion command (the panel's Resume, the program's start) turns it.
TEST_F(ScratchEndToEnd, EnablingLeavesTheDriveHaltedUntilAMotionCommand) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  constexpr std::string_view kEnableThenStart = R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "motor_enable"},
    {"kind": "control_wait", "fields": {"secs": 0.6}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";
  struct Case {
    const char* what;
    std::function<void()> enable;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"the panel's Enable Op, then Resume",
       [&] { app_->update(Message::SendControlword{drive::Cia402Command::EnableOperation}); },
       [&] {
         app_->update(Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt),
                                                      data::OperationMode::PV}});
       }},
      {"the program's enable motor, then its start",
       [&] {
         ASSERT_NO_FATAL_FAILURE(load_program(kEnableThenStart));
         run_program();
       },
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_->update(Message::SendControlword{drive::Cia402Command::DisableOperation});
    ASSERT_TRUE(run_until([&] {
      return drive_->state().power == dsim::PowerState::SwitchedOn && drive_->state().velocity == 0 &&
             app_->drive_state_of(kProgNode) == Cia402State::SwitchedOn;
    }));
    drive_->with([](dsim::DriveSim& d) {
      d.set_object(0x60FF, 0, 2500);  // left by an earlier session
      return 0;
    });
    ASSERT_EQ(drive_->state().mode_display, 3);
    c.enable();
    ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::OperationEnabled; }));
    drive_->with([](dsim::DriveSim& d) {
      d.clear_peak_velocity();
      return 0;
    });
    run_until([] { return false; }, 400ms);
    EXPECT_EQ(drive_->state().peak_velocity, 0) << "turned without a motion command";
    EXPECT_EQ(drive_->state().controlword & 0x0100, 0x0100);
    EXPECT_EQ(app_->controlword_base(kProgNode) & 0x0100, 0x0100) << "the panel shows the halt";
    c.start();
    EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 2500; })) << drive_->state().velocity;
    app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  }
}

// A drive enabled by another master after the studio read its controlword (0x0000 then): the
// program's "set mode" and the panel's mode Update keep it enabled (the enable bits are the ones
// its statusword reports now), and the program's start moves it.
TEST_F(ScratchEndToEnd, AModeChangeKeepsTheEnableBitsTheDriveReportsNow) {
  drive_ = add_drive(kProgNode);
  ASSERT_TRUE(drive_);
  ASSERT_TRUE(open());
  drive_->start();
  ASSERT_TRUE(pump_until([&] { return has_node(kProgNode); }));
  drive_->with([&](dsim::DriveSim& d) {
    map_drive_control_pdos(d);
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(select_drive(false));
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(run_until([&] {
    return app_->drive_state_of(kProgNode) == Cia402State::SwitchOnDisabled && state_of(kProgNode) == data::NodeState::Operational &&
           !app_->is_bus_busy();
  }));
  const auto row = row_of(0x6040, 0);
  ASSERT_TRUE(row);
  app_->update(Message::ReadOdEntry{*row});
  ASSERT_TRUE(run_until([&] { return !app_->is_bus_busy() && app_->sidebar.od_polled[kProgNode].contains({0x6040, 0}); }));
  ASSERT_EQ(app_->dict.od_entries[*row].default_value, "0");

  // Another master's SDO writes enable the drive.
  const auto now = std::chrono::steady_clock::now();
  another_master(drive_, [&](dsim::DriveSim& d) {
    for (std::uint8_t cw : {0x06, 0x07, 0x0F})
      (void)d.on_frame(*dsim::CanFrame::classic(0x600 + kProgNode, {0x2B, 0x40, 0x60, 0x00, cw, 0x00, 0, 0}), now);
  });
  ASSERT_TRUE(run_until([&] { return app_->drive_state_of(kProgNode) == Cia402State::OperationEnabled; }));

  app_->update(Message::SelectMode{data::OperationMode::PP});
  app_->update(Message::WriteMode{});
  ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 1; }));
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled) << "the panel's mode Update";

  ASSERT_NO_FATAL_FAILURE(load_program(kPv5000Program));
  run_program();
  EXPECT_TRUE(run_until([&] { return std::abs(drive_->state().velocity - 5000) <= 50; }))
      << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled) << "the program's set mode";
  for (const auto& l : log_with("scratch set mode")) EXPECT_EQ(l.find("cw=0x0000"), std::string::npos) << l;
}

// A halt goes where the drive listens: with the control RPDO disabled from the sidebar (acknowledged)
// the studio knows no RPDO reaches the drive and halts by SDO at once, on Stop and on Close Device;
// with it disabled behind the studio's back, the RPDO halt shows no effect on the drive's feedback
// and goes again by SDO within a bounded time.
TEST_F(ScratchEndToEnd, AHaltTheControlRpdoCannotCarryGoesBySdo) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    const char* what;
    bool from_sidebar;
    Message halt;
    const char* why;
  };
  const Case cases[] = {
      {"behind the studio's back, Stop", false, Message::Scratch{scratch::ScratchMessage::Stop{}},
       "did not show the RPDO halt taken"},
      {"sidebar, Stop", true, Message::Scratch{scratch::ScratchMessage::Stop{}}, "no enabled RPDO maps"},
      {"sidebar, Close Device", true, Message::Disconnect{}, "no enabled RPDO maps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!app_->connected()) {
      ASSERT_TRUE(open());
      ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
      ASSERT_NO_FATAL_FAILURE(select_drive(false));
    }
    // RPDO1 valid again, and the studio told so (a sidebar write it sees acknowledged). The write
    // may wait behind the last case's halt by SDO: a program run before it reaches the drive sends
    // its start into the disabled RPDO.
    const auto row = row_of(0x1400, 1);
    ASSERT_TRUE(row);
    app_->update(Message::ValueEditorTextChanged{"0x00000201", *row});
    app_->update(Message::WriteOdValue{*row});
    ASSERT_TRUE(run_until([&] {
      return drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x1400, 1).value_or(0); }) == 0x201u &&
             app_->sdo_book.od_writes_waiting.empty() && !app_->is_bus_busy();
    }));
    run_program();
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
    const auto sdo_halts = log_with(c.why).size();
    if (c.from_sidebar) {
      app_->update(Message::ValueEditorTextChanged{"0x80000201", *row});
      app_->update(Message::WriteOdValue{*row});
      ASSERT_TRUE(run_until([&] {
        return drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x1400, 1).value_or(0); }) == 0x80000201u &&
               !app_->is_bus_busy();
      }));
    } else {
      drive_->with([](dsim::DriveSim& d) {
        d.set_object(0x1400, 1, 0x80000201);
        return 0;
      });
    }
    app_->update(c.halt);
    EXPECT_FALSE(app_->scratch.running());
    EXPECT_TRUE(pump_until([&] {
      if (app_->connected()) app_->update(Message::Tick{});
      return halted_at_rest();
    }, 10s)) << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
    EXPECT_EQ(log_with(c.why).size(), sdo_halts + 1);
    EXPECT_TRUE(log_with("could not be halted").empty());
  }
}

// A velocity stream after a profile-velocity run at 3000 and its Stop starts from the drive's own
// velocity (0): the control RPDO that lifts the halt carries the stream's value for 0x60FF, not the
// 3000 the other mode left, and the drive ramps to 500 without a jump.
TEST_F(ScratchEndToEnd, AVelocityStreamAfterAnotherModeStartsFromTheDrivesVelocity) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(false, true));
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(3, 3000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << drive_->state().velocity;
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_TRUE(run_until([&] { return halted_at_rest() && !app_->is_bus_busy(); }));

  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(9, 500)));
  drive_->with([](dsim::DriveSim& d) {
    d.clear_peak_velocity();
    return 0;
  });
  run_program();
  EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 500; })) << drive_->state().velocity;
  EXPECT_LE(drive_->state().peak_velocity, 525) << "a jump before the ramp";
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// A stream's RPDO left on SYNC transmission by an earlier studio is re-configured whole (disabled,
// changed, enabled) when a profile-velocity set-point needs it asynchronous: the drive refuses a
// new transmission type on a valid PDO, which aborted every such program.
TEST_F(ScratchEndToEnd, ASetpointRpdoLeftByAnEarlierStreamIsRewrittenWhole) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(9, 1500)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 1500; })) << drive_->state().velocity;
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_TRUE(run_until([&] { return halted_at_rest() && !app_->is_bus_busy(); }));

  ASSERT_NO_FATAL_FAILURE(reopen_studio(false));
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  run_program();
  EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
  EXPECT_TRUE(app_->scratch.running()) << app_->scratch.monitor.report_text.value_or("");
  EXPECT_TRUE(log_with("0x08000022").empty());
}

// A run ended by an NMT command is named on the block page's monitor with its cause, and the
// name stays until the next run; NMT Stop leaves the node Stopped after its halt, as asked. The
// user's Stop is named there too.
TEST_F(ScratchEndToEnd, ARunsEndIsNamedOnTheMonitorAndNmtStopEndsStopped) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(kPvProgram));
  struct Case {
    const char* what;
    std::optional<NmtCommand> nmt;  // none: the user's Stop
    data::NodeState ends;
    dsim::Nmt drive_ends;
    const char* named;
  };
  for (const auto& c :
       {Case{"Pre-Op", NmtCommand::EnterPreOp, data::NodeState::PreOperational, dsim::Nmt::PreOperational,
             "NMT Pre-Op asked for the node"},
        Case{"Stop", NmtCommand::Stop, data::NodeState::Stopped, dsim::Nmt::Stopped, "NMT Stop asked for the node"},
        Case{"the user's Stop", std::nullopt, data::NodeState::Operational, dsim::Nmt::Operational, "Stopped"}}) {
    SCOPED_TRACE(c.what);
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
    run_program();
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
    if (c.nmt)
      app_->update(Message::SendNmt{*c.nmt});
    else
      app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
    ASSERT_TRUE(run_until([&] { return !app_->scratch.running() && halted_at_rest(); }))
        << "velocity " << drive_->state().velocity;
    ASSERT_TRUE(run_until([&] { return app_->bridge.sdo_halts.empty(); }));
    run_until([] { return false; }, 1500ms);
    ASSERT_TRUE(app_->scratch.monitor.report_text);
    EXPECT_NE(app_->scratch.monitor.report_text->find(c.named), std::string::npos) << *app_->scratch.monitor.report_text;
    EXPECT_TRUE(run_until([&] { return state_of(kProgNode) == c.ends && drive_->state().nmt == c.drive_ends; }))
        << "drive's NMT state 0x" << std::hex << static_cast<int>(drive_->state().nmt);
  }
}

// A program that ends with the drive still turning says so on the monitor.
TEST_F(ScratchEndToEnd, AProgramThatEndsWithTheDriveTurningSaysSo) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 0.5}}]}]})json"));
  run_program();
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running(); }));
  EXPECT_EQ(drive_->state().velocity, 2000);
  EXPECT_EQ(app_->scratch.monitor.report_text, "Program ended · drive 1 is still turning");
}

// The monitor said "TX FIFO full ×73" (the reports of a full level) while the gateway lost 6,866
// set-points of the node; and the engine, which took a report only when its level changed, went on
// sending into the FIFO that a stalled bus kept full. Every report holds it back now: the stall
// loses at most what was on its way, and the monitor's count of set-points sent into a FIFO
// reported full is no more than the gateway lost.
TEST_F(ScratchEndToEnd, AStalledBusHoldsTheStreamBackAndTheMonitorCountsOnlyLostSetpoints) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(9, 3000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << "velocity " << drive_->state().velocity;
  ASSERT_EQ(gw_.tx_fifo_overflows(), 0u);
  const auto monitor_count = [&]() -> std::optional<std::uint64_t> {
    if (app_->scratch.monitor.lines.empty()) return std::nullopt;
    const std::string& line = app_->scratch.monitor.lines.back();
    const auto at = line.find(" set-points sent into a TX FIFO reported full (lost unless it drained)");
    if (at == std::string::npos) return std::nullopt;
    const auto from = line.rfind(' ', at - 1) + 1;
    return std::stoull(line.substr(from, at - from));
  };
  EXPECT_FALSE(monitor_count());

  gw_.set_bus_stalled(true);
  // Two seconds of set-points (200 a second at the fixture's 5 ms SYNC): 400, three times the
  // FIFO's 128 slots. Before, the gateway lost them all but the 128.
  const auto lost = [&] { return gw_.node_counters()[kProgNode].overflows; };
  const auto sent = [&] { return app_->bridge.engine_stats.sent; };
  const auto sent_before = sent();
  run_until([] { return false; }, 2s);
  const std::uint64_t lost_stalled = lost();
  run_until([] { return false; }, 1s);  // the engine's events of what it sent reach the monitor
  const auto shown = monitor_count();
  gw_.set_bus_stalled(false);
  EXPECT_LT(lost_stalled, 64u) << "sent meanwhile: " << sent() - sent_before;
  EXPECT_LE(shown.value_or(0), lost()) << "every set-point counted was lost";
  // The stream goes on once the bus carries frames again.
  const auto resumed = sent();
  EXPECT_TRUE(run_until([&] { return sent() > resumed + 100; })) << "sent " << sent() - resumed;
  EXPECT_EQ(drive_->state().velocity, 3000);
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  EXPECT_TRUE(run_until([&] { return !app_->scratch.running() && halted_at_rest(); }));
}

// A set-mode frame that cannot go out (the node is not Operational) ended the run only with the
// mode wait's "Mode switch timeout", seconds later: the run now ends at once and says why.
TEST_F(ScratchEndToEnd, ASetModeThatCannotGoOutEndsTheRunNamingWhy) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  app_->update(Message::SendNmt{NmtCommand::EnterPreOp});
  ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::PreOperational; }));
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(3, 1000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running(); }));
  ASSERT_TRUE(app_->scratch.monitor.report_text);
  EXPECT_TRUE(app_->scratch.monitor.report_text->starts_with("Run aborted: the node is NMT Pre-Operational"))
      << *app_->scratch.monitor.report_text;
  EXPECT_EQ(drive_->state().velocity, 0);
}

// A set-point RPDO disabled from the sidebar (acknowledged) was taken as the studio had read it at
// the probe: the next run sent its set-point into the disabled RPDO, reported it sent, and its start
// ran the drive to the last run's velocity, still held in 0x60FF.
TEST_F(ScratchEndToEnd, ASetpointRpdoDisabledFromTheSidebarIsConfiguredAgainFirst) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(3, 3000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 3000; })) << drive_->state().velocity;
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_TRUE(run_until([&] { return !app_->scratch.running() && halted_at_rest() && !app_->is_bus_busy(); }));
  // The set-point's RPDO, as its frame went out.
  const auto sent = log_with("<- 0x60FF:00 = 3000");
  ASSERT_FALSE(sent.empty());
  const auto cob = std::stoul(sent.back().substr(sent.back().find("RPDO 0x") + 7, 3), nullptr, 16);
  ASSERT_GE(cob, 0x200u);

  const auto comm = static_cast<std::uint16_t>(0x1400 + (cob - 0x200) / 0x100);
  const auto row = row_of(comm, 1);
  ASSERT_TRUE(row);
  app_->update(Message::ValueEditorTextChanged{fmt::format("0x{:08X}", 0x8000'0000u | cob), *row});
  app_->update(Message::WriteOdValue{*row});
  ASSERT_TRUE(run_until([&] {
    return (drive_->with([&](dsim::DriveSim& d) { return d.object_u32(comm, 1).value_or(0); }) & 0x8000'0000u) != 0 &&
           !app_->is_bus_busy();
  }));
  drive_->with([](dsim::DriveSim& d) {
    d.clear_peak_velocity();
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(load_program(set_target_program(3, 1000)));
  run_program();
  ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 1000; })) << drive_->state().velocity;
  run_until([] { return false; }, 200ms);
  EXPECT_LE(drive_->state().peak_velocity, 1000) << "ran towards the last run's 3000 first";
  EXPECT_EQ(drive_->state().velocity, 1000);
}

// A program stopped while its set-point RPDO is being configured, and the next run's set-point at
// once: the configuration still running refused the new one, and its end sent the new value into
// no RPDO ("not sent"); the drive kept its 0x607A. The newest value goes out once the RPDO is
// configured.
TEST_F(ScratchEndToEnd, ASetpointWhileTheLastRunsRpdoIsConfiguredReachesTheDrive) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  const auto target_of = [&] {
    return static_cast<std::int32_t>(drive_->with([](dsim::DriveSim& d) { return d.object_u32(0x607A, 0).value_or(0); }));
  };
  const auto program = [](int value) {
    return fmt::format(R"json({{"version": 2, "stacks": [{{"x": 0.0, "y": 0.0, "blocks": [
      {{"kind": "event_whenflagclicked", "fields": {{"node": 1}}}},
      {{"kind": "motion_set_target", "fields": {{"target": 24698, "value": {}}}}},
      {{"kind": "control_wait", "fields": {{"secs": 60.0}}}}]}}]}})json",
                       value);
  };
  ASSERT_NE(target_of(), 2000);
  ASSERT_NO_FATAL_FAILURE(load_program(program(1000)));
  run_program();
  app_->update(Message::ScratchRunTick{});
  ASSERT_TRUE(app_->pdo_bus.write_queue) << "the set-point RPDO is being configured";
  app_->update(Message::Scratch{scratch::ScratchMessage::Stop{}});
  ASSERT_NO_FATAL_FAILURE(load_program(program(2000)));
  run_program();
  EXPECT_TRUE(run_until([&] { return target_of() == 2000 && !app_->is_bus_busy(); })) << "0x607A " << target_of();
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(target_of(), 2000);
  EXPECT_TRUE(app_->scratch.running()) << app_->scratch.monitor.report_text.value_or("");
  EXPECT_TRUE(log_with(tr("scratch.report.set_target_no_rpdo")).empty());
}

// The panel's Halt of a CSP program's stream stopped the drive while the stream ran on along its
// path; Resume then ran the drive at top speed to a set-point far away. The Halt now ends the run
// first (named on the monitor), and Resume holds the drive where it stands: a halted stream left
// 0x607A behind it by the braking distance.
TEST_F(ScratchEndToEnd, APanelHaltEndsTheCspRunAndResumeKeepsTheDriveWhereItStands) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag && drive_->state().velocity > 5000; }))
      << "velocity " << drive_->state().velocity;
  // A soft halt: the drive brakes over some 2,500 counts.
  drive_->with([](dsim::DriveSim& d) {
    d.set_object(0x6084, 0, 20000);
    return 0;
  });
  const auto panel = [&](bool halt) {
    app_->update(Message::ModeCommand{
        ModeButton{halt, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt), data::OperationMode::CSP}});
  };
  panel(true);
  EXPECT_FALSE(app_->scratch.running());
  ASSERT_TRUE(app_->scratch.monitor.report_text);
  EXPECT_TRUE(app_->scratch.monitor.report_text->starts_with("Run aborted: halted in the drive panel"))
      << *app_->scratch.monitor.report_text;
  ASSERT_TRUE(run_until([&] { return halted_at_rest() && !app_->motion.moving(kProgNode); }, 30s))
      << "velocity " << drive_->state().velocity;
  run_until([] { return false; }, 300ms);
  const auto stood_at = drive_->state().position;
  drive_->with([](dsim::DriveSim& d) {
    d.clear_peak_velocity();
    return 0;
  });
  panel(false);
  ASSERT_TRUE(run_until([&] { return (drive_->state().controlword & 0x0100) == 0; })) << "resumed";
  run_until([] { return false; }, 500ms);
  EXPECT_LE(std::abs(drive_->state().position - stood_at), 5) << "stood at " << stood_at;
  EXPECT_LE(drive_->state().peak_velocity, 100);
  EXPECT_EQ(drive_->state().emergencies, 0u);
  EXPECT_EQ(drive_->state().power, dsim::PowerState::OperationEnabled);
}

// A drive set turning from the drive panel, with no program, turned on after Close Device, a port
// or bit-rate switch or NMT Pre-Op or Stop: only a program's motion was halted. Each halt path halts
// it now, the motion owner's way: by RPDO while the node takes one, confirmed by the drive's
// feedback; by SDO before an NMT command, which goes once the drive has acknowledged the halt.
// The node ends in the NMT state asked for, and a later Start leaves the drive standing.
TEST_F(ScratchEndToEnd, ADriveTurningFromThePanelIsHaltedByEveryHaltPath) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  struct Case {
    const char* what;
    Message path;
    std::optional<dsim::Nmt> ends;  // none: the port or the bus goes
    const char* said;               // the log line that names the way the halt went
  };
  const Case cases[] = {
      {"Close Device", Message::Disconnect{}, std::nullopt,
       "[HALT] Before closing: halt 0x010F written to drive 1 by RPDO, taken by the drive"},
      {"the port chosen again", Message::Connect{path_}, std::nullopt, ", taken by the drive"},
      {"NMT Pre-Op", Message::SendNmt{NmtCommand::EnterPreOp}, dsim::Nmt::PreOperational,
       "node 1 (halt by SDO: NMT Pre-Op goes to the node after the halt)"},
      {"NMT Stop", Message::SendNmt{NmtCommand::Stop}, dsim::Nmt::Stopped,
       "node 1 (halt by SDO: NMT Stop goes to the node after the halt)"},
      // Last: the bus goes on at the rate it switched to.
      {"the CAN bit rate chosen", Message::CanBitrateSelected{app_->conn.gateway_can_bitrate}, std::nullopt,
       ", taken by the drive"},
  };
  const auto panel = [&](drive::ModeButtonKind b, bool set) {
    app_->update(Message::ModeCommand{ModeButton{set, static_cast<std::uint8_t>(b), data::OperationMode::PV}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!app_->connected()) {
      ASSERT_TRUE(open());
    }
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] {
      return state_of(kProgNode) == data::NodeState::Operational &&
             app_->drive_state_of(kProgNode) == Cia402State::OperationEnabled && !app_->is_bus_busy();
    }));
    // Profile velocity at the drive's own 0x60FF (2000), started by the panel's Resume.
    app_->update(Message::SelectMode{data::OperationMode::PV});
    app_->update(Message::WriteMode{});
    ASSERT_TRUE(run_until([&] { return drive_->state().mode_display == 3; }));
    panel(drive::ModeButtonKind::Halt, false);
    ASSERT_TRUE(run_until([&] { return drive_->state().velocity == 2000; })) << drive_->state().velocity;
    const auto said = log_with(c.said).size();
    app_->update(c.path);
    // Through App::update, as the window's timers run it: a held line is kept or replaced there.
    EXPECT_TRUE(tick_until([&] { return halted_at_rest(); }, 10s))
        << "velocity " << drive_->state().velocity << ", controlword 0x" << std::hex << drive_->state().controlword;
    EXPECT_TRUE(tick_until([&] { return log_with(c.said).size() == said + 1; }, 5s)) << c.said;
    EXPECT_TRUE(log_with("could not be halted").empty());
    if (!c.ends) continue;
    EXPECT_TRUE(run_until([&] { return drive_->state().nmt == *c.ends; })) << static_cast<int>(drive_->state().nmt);
    // The line that said the NMT waits for the halt gives way once it went (to the NMT sent, or to
    // later news such as a late mode confirmation).
    EXPECT_TRUE(tick_until([&] { return app_->shell.status_text.find("once its halt is acknowledged") == std::string::npos; }, 2s))
        << app_->shell.status_text;
    // The halt stays with the drive: back in Operational it still stands.
    app_->update(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(run_until([&] { return drive_->state().nmt == dsim::Nmt::Operational; }));
    run_until([] { return false; }, 800ms);
    EXPECT_TRUE(halted_at_rest()) << "velocity " << drive_->state().velocity;
  }
  EXPECT_EQ(drive_->state().emergencies, 0u);
}

// NMT Stop during a block program's stream: the halt went by RPDO after the Stop, which a Stopped
// drive does not take. It goes by SDO before the Stop now, the node ends Stopped as asked, and a
// later Start leaves the drive where it stood.
TEST_F(ScratchEndToEnd, NmtStopDuringAStreamHaltsBeforeTheStopAndAStartLeavesTheDriveStanding) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive(true));
  ASSERT_NO_FATAL_FAILURE(load_program(kCspProgram));
  run_program();
  ASSERT_TRUE(run_until([&] { return app_->scratch.engine_flag && drive_->state().velocity > 5000; }))
      << "velocity " << drive_->state().velocity;
  const auto first = [&] {
    std::lock_guard lk(log_m_);
    return log_.size();
  }();
  app_->update(Message::SendNmt{NmtCommand::Stop});
  EXPECT_FALSE(app_->scratch.running());
  ASSERT_TRUE(run_until([&] { return halted_at_rest() && drive_->state().nmt == dsim::Nmt::Stopped; }))
      << "velocity " << drive_->state().velocity << ", NMT " << static_cast<int>(drive_->state().nmt);
  {
    std::lock_guard lk(log_m_);
    const auto at = [&](std::string_view part) {
      for (std::size_t i = first; i < log_.size(); ++i)
        if (log_[i].find(part) != std::string::npos) return i;
      return log_.size();
    };
    EXPECT_LT(at("halt by SDO: NMT Stop goes to the node after the halt"), at("[SEND] NMT 0x02 node 1"));
    EXPECT_LT(at("halt written by SDO"), at("[SEND] NMT 0x02 node 1"));
    EXPECT_EQ(at("[SEND] NMT 0x80"), log_.size()) << "no detour through Pre-Operational";
  }
  ASSERT_TRUE(app_->scratch.monitor.report_text);
  EXPECT_NE(app_->scratch.monitor.report_text->find("NMT Stop asked for the node"), std::string::npos)
      << *app_->scratch.monitor.report_text;
  EXPECT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Stopped; }));
  const auto stood_at = drive_->state().position;
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(run_until([&] { return state_of(kProgNode) == data::NodeState::Operational; }));
  run_until([] { return false; }, 1s);
  EXPECT_TRUE(halted_at_rest()) << "velocity " << drive_->state().velocity;
  EXPECT_LE(std::abs(drive_->state().position - stood_at), 5) << "stood at " << stood_at;
  EXPECT_TRUE(log_with("could not be halted").empty());
}

namespace {

// One stack per drive, each in profile velocity: drive 1 at 2000 counts/s, drive 2 at 3000.
constexpr std::string_view kTwoDrivePvProgram = R"json({"version": 2, "stacks": [
  {"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]},
  {"x": 400.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 2}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 3}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 60.0}}]}]})json";

constexpr std::uint8_t kOtherNode = 2;

/// The RPDOs a simulated drive holds enabled: COB-ID -> the bytes its mapping carries.
std::map<std::uint32_t, std::size_t> held_rpdos(dsim::DriveRunner& drive) {
  return drive.with([](dsim::DriveSim& d) {
    std::map<std::uint32_t, std::size_t> out;
    for (std::uint16_t k = 0; k < 4; ++k) {
      const auto cob = d.object_u32(static_cast<std::uint16_t>(0x1400 + k), 1);
      if (!cob || (*cob & 0x80000000u) != 0) continue;
      std::size_t bytes = 0;
      const auto map = static_cast<std::uint16_t>(0x1600 + k);
      for (std::uint8_t s = 1; s <= d.object_u32(map, 0).value_or(0); ++s) bytes += (d.object_u32(map, s).value_or(0) & 0xFF) / 8;
      out[*cob & 0x7FF] = bytes;
    }
    return out;
  });
}

}  // namespace

// A second drive that was never picked holds its control RPDO elsewhere than its dictionary says
// (RPDO2 at a COB-ID of its own, RPDO1 disabled): the Run reads its PDOs from the device first, as
// a pick does, and both drives move; every RPDO frame went by a mapping a drive holds.
TEST_F(ScratchEndToEnd, ARunReadsThePdosOfADriveNotPickedAndDrivesItByTheRpdoItHolds) {
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  auto other = add_drive(kOtherNode);
  ASSERT_TRUE(other);
  other->start();
  ASSERT_TRUE(run_until([&] { return has_node(kOtherNode); }));
  other->with([](dsim::DriveSim& d) {
    map_drive_control_pdos(d);
    d.set_object(0x1400, 1, 0x80000000u | 0x202);
    d.set_object(0x1401, 1, 0x312);
    d.set_object(0x1401, 2, 255);
    d.set_object(0x1601, 0, 0);
    d.set_object(0x1601, 1, 0x60400010);
    d.set_object(0x1601, 2, 0x60600008);
    d.set_object(0x1601, 0, 2);
    return 0;
  });
  auto nmt = bus_.attach("operator", [](const dsim::CanFrame&) {});
  const std::uint8_t start[] = {0x01, kOtherNode};
  ASSERT_TRUE(nmt->send(*dsim::CanFrame::classic(0x000, start)));
  ASSERT_TRUE(run_until([&] { return state_of(kOtherNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
  ASSERT_EQ(app_->dict.target.node_id(), kProgNode);

  ASSERT_NO_FATAL_FAILURE(load_program(kTwoDrivePvProgram));
  bus_.clear_records();
  app_->update(Message::Scratch{scratch::ScratchMessage::Run{}});
  EXPECT_TRUE(run_until([&] { return drive_->state().velocity == 2000 && other->state().velocity == 3000; }))
      << "drive 1 at " << drive_->state().velocity << ", drive 2 at " << other->state().velocity << "; "
      << app_->scratch.monitor.report_text.value_or("");
  EXPECT_TRUE(app_->scratch.running());

  auto held = held_rpdos(*drive_);
  held.merge(held_rpdos(*other));
  bool by_own_rpdo = false;
  for (const auto& r : bus_.records()) {
    const auto id = r.frame.id().raw();
    if (r.sender != "gateway-can" || id < 0x200 || id >= 0x580) continue;
    const auto it = held.find(id);
    EXPECT_TRUE(it != held.end() && it->second == r.frame.data().size())
        << fmt::format("a frame on 0x{:03X} (DLC {}) that no drive holds", id, r.frame.data().size());
    if (id == 0x312) by_own_rpdo = true;
  }
  EXPECT_TRUE(by_own_rpdo) << "drive 2's words went by its RPDO2";
}

// Where the Run's read of a drive not picked fails or finds no control RPDO, the Run is refused
// naming the drive and the reason, and nothing is sent to either drive.
TEST_F(ScratchEndToEnd, ARunWhoseOtherDriveCannotBeCommandedIsRefusedNamingItAndWhy) {
  struct Case {
    const char* name;
    bool answers;  ///< false: the drive's SDO answers are lost
    const char* why;
  };
  const Case cases[] = {
      {"the dictionary's own PDOs, no RPDO with controlword and mode", true, "no enabled RPDO maps 0x6040:00 + 0x6060:00"},
      {"no SDO answer", false, "no answer from the node"},
  };
  ASSERT_NO_FATAL_FAILURE(enabled_drive());
  auto other = add_drive(kOtherNode);
  ASSERT_TRUE(other);
  other->start();
  auto nmt = bus_.attach("operator", [](const dsim::CanFrame&) {});
  const std::uint8_t start[] = {0x01, kOtherNode};
  ASSERT_TRUE(run_until([&] { return has_node(kOtherNode); }));
  ASSERT_TRUE(nmt->send(*dsim::CanFrame::classic(0x000, start)));
  ASSERT_TRUE(run_until([&] { return state_of(kOtherNode) == data::NodeState::Operational && !app_->is_bus_busy(); }));
  ASSERT_NO_FATAL_FAILURE(load_program(kTwoDrivePvProgram));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.answers) bus_.add_fault(sim::vcan::Fault::drop().matching(sim::vcan::id_is(0x580 + kOtherNode)));
    bus_.clear_records();
    app_->update(Message::Scratch{scratch::ScratchMessage::Run{}});
    ASSERT_TRUE(run_until([&] { return app_->scratch.monitor.report_text && !app_->is_bus_busy(); }));
    run_until([] { return false; }, 300ms);
    EXPECT_FALSE(app_->scratch.running());
    for (const auto& text : {*app_->scratch.monitor.report_text, app_->shell.status_text}) {
      EXPECT_NE(text.find("Run refused"), std::string::npos) << text;
      EXPECT_NE(text.find("drive 2"), std::string::npos) << text;
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
    for (const auto& r : bus_.records()) {
      const auto id = r.frame.id().raw();
      EXPECT_FALSE(r.sender == "gateway-can" && id >= 0x200 && id < 0x580) << fmt::format("a frame on 0x{:03X}", id);
    }
    EXPECT_EQ(drive_->state().velocity, 0);
    EXPECT_EQ(other->state().velocity, 0);
  }
}
