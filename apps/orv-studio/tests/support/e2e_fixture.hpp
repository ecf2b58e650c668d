#pragma once
// End to end without a window: the gateway simulator on a pseudo-terminal, drive simulators on its CAN
// bus, the real serial link manager (serial::start) handed to App::create, a temporary HOME.
//
//   class MyTest : public EndToEnd {};
//   TEST_F(MyTest, X) {
//     auto drive = add_drive(3);         // boots when the link is up, if started after open()
//     ASSERT_TRUE(open());                // link open, then App::on_port_opened, as the dispatch does
//     drive->start();
//     ASSERT_TRUE(pump_until([&] { return has_node(3); }));
//   }
//
// Periods are short by default (heartbeat 50 ms, gateway SDO time-out 300 ms); set `can_options` or
// `drive_config` in the test's constructor or before SetUp runs to change them.
//
// With ORV_E2E_IO_NODE=<id> in the environment (ctest runs the bus suites so once more), a generic
// I/O node (identity 0, no CiA-402 objects, heartbeat off) boots at that ID beside the test's
// drives when the link opens, unless the test puts a drive there itself: the studio must not
// take it for a drive, nor need a node 1.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "serial_bus_link.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "temp_home.hpp"

class EndToEnd : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    prepare_home();
    gw_.attach_bus(bus_, can_options);
    auto p = gw_.start();
    ASSERT_TRUE(p) << p.error().to_string();
    path_ = *p;
    create_app();
  }
  /// A studio on the real serial link manager, its log tapped (not connected).
  void create_app() {
    auto [link, events] = serial::start();
    AppServices services;
    services.link = std::make_shared<SerialBusLink>(std::move(link));
    services.bus_events = events;
    services.diagnostics = &err_;
    auto created = App::create(std::move(services));
    app_.emplace(std::move(created.first));
    app_->shell.log_tap = [this](const std::string& line) {
      std::lock_guard lk(log_m_);
      log_.push_back(line);
    };
  }
  /// The studio ends (port closed, log flushed) and a fresh one starts, not connected; the drives
  /// keep running.
  void restart_studio() {
    expect_writes_logged();
    if (app_->connected()) app_->conn.link->close();
    app_->shell.log.close(std::chrono::seconds(10));
    app_.reset();
    create_app();
  }
  void TearDown() override {
    end_studio();
    TempHomeTest::TearDown();
  }
  /// The studio ends without its close path (port closed, log flushed, workers gone); the
  /// simulators keep running.
  void end_studio() {
    if (!app_) return;
    expect_writes_logged();
    // A maintenance worker (the Maint page was shown) ends on its own detached thread, which
    // may still log: it must be gone before the process exits.
    auto worker_done = app_->maint.worker ? app_->maint.worker->finished_flag() : app_->maint.previous_finished;
    if (app_->connected()) app_->conn.link->close();
    // The log writer appends in the temporary HOME: done before the folder goes. The App goes
    // here too, before the log it taps.
    app_->shell.log.close(std::chrono::seconds(10));
    app_.reset();
    for (int i = 0; worker_done && !worker_done->load() && i < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  /// Runs before App::create, with the temporary HOME in place (for files App::create reads).
  virtual void prepare_home() {}

  /// A drive simulator on the bus at the gateway's bit rate (not started). `tweak` edits its settings.
  std::shared_ptr<sim::drive::DriveRunner> add_drive(std::uint8_t node,
                                                     const std::function<void(sim::drive::Config&)>& tweak = {}) {
    sim::drive::Config cfg = drive_config;
    cfg.node_id = node;
    cfg.bitrate = gw_.can_bitrate();
    cfg.record_writes = true;  // for expect_writes_logged
    if (tweak) tweak(cfg);
    drive_ids_.push_back(node);
    auto d = sim::drive::DriveSim::create(cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return nullptr;
    auto runner = std::make_shared<sim::drive::DriveRunner>(bus_, std::move(*d), drive_period);
    gw_.add_drive(runner);
    runners_.emplace_back(node, runner);
    return runner;
  }

  /// Writes of another master on the bus (`fn` on the drive itself): the studio's writes so far
  /// are checked first, and these are none of them.
  template <class F>
  void another_master(const std::shared_ptr<sim::drive::DriveRunner>& runner, F fn) {
    expect_writes_logged();
    runner->with([&](sim::drive::DriveSim& d) {
      fn(d);
      d.clear_writes();
      return 0;
    });
  }

  /// A test that takes the studio's place (it drives the stream's engine and takes its reports
  /// itself): the drive's writes are none of the studio's logs to hold.
  void leave_writes_unchecked(const std::shared_ptr<sim::drive::DriveRunner>& runner) {
    std::erase_if(runners_, [&](const auto& r) { return r.second.lock() == runner; });
  }

  /// Every write a drive took left the studio: by SDO through its door, in the order the drive
  /// took them; by RPDO through its door or in the stream's frames (the engine's events drained
  /// first). Nothing reached a drive that the drive channels' logs do not hold. Across several
  /// ports, for a drive renumbered since, or past what a log keeps, the logs cannot say; the
  /// drives' records start again.
  void expect_writes_logged() {
    namespace ch = drive::channel;
    // What the drives took first, then the engine's reports of what it sent: a frame a drive took
    // had left before, and its report with it (the engine may stream on meanwhile).
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::vector<sim::drive::Write>>> records;
    for (auto& [id, weak] : runners_)
      if (const auto runner = weak.lock())
        records.push_back(runner->with([&, id = id](sim::drive::DriveSim& d) {
          auto out = std::tuple{id, d.node_id(), d.writes()};
          d.clear_writes();
          return out;
        }));
    if (app_) app_->drain_engine_events();
    for (const auto& [id, node, taken] : records) {
      if (!app_ || node != id || app_->conn.channels.size() != 1) continue;
      auto& channels = app_->conn.channels.begin()->second.channels();
      const auto it = channels.find(node);
      std::vector<ch::Sent> by_sdo, by_frame;
      if (it != channels.end()) {
        const auto& sent = it->second.sent();
        if (!sent.empty() && sent.front().seq != 1) continue;
        for (const auto& s : sent)
          if (s.path != ch::Path::Nmt) (s.path == ch::Path::Sdo ? by_sdo : by_frame).push_back(s);
      }
      // By SDO one transfer at a time, so in the order sent. Of a frame's fields, no value more
      // often than sent: a drive applies the synchronous RPDOs latched at a SYNC by their number
      // and only the last of each, and the stream's frames reach the log after the engine sent
      // them, later than the door's.
      std::size_t at = 0;
      std::map<std::tuple<std::uint16_t, std::uint8_t, std::uint32_t>, std::size_t> frames_left;
      for (const auto& s : by_frame) ++frames_left[{s.index, s.sub, s.value}];
      for (const auto& w : taken) {
        bool found = false;
        if (w.path == sim::drive::Write::Path::Sdo) {
          while (at < by_sdo.size() && !(by_sdo[at].index == w.index && by_sdo[at].sub == w.sub && by_sdo[at].value == w.value)) ++at;
          found = at < by_sdo.size();
          ++at;
        } else if (auto& left = frames_left[{w.index, w.sub, w.value}]; left > 0) {
          --left;
          found = true;
        }
        EXPECT_TRUE(found) << "drive " << int{node} << " took 0x" << std::hex << w.index << ":" << int{w.sub} << " = 0x"
                           << w.value << std::dec << (w.path == sim::drive::Write::Path::Sdo ? " by SDO" : " by RPDO")
                           << ", which the studio's log does not hold";
        if (!found) break;
      }
    }
  }

  /// Opens the link on the simulator's port and runs App::on_port_opened; false when the open fails.
  bool open() {
    auto r = app_->conn.link->open({path_, 115200});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return false;
    app_->on_port_opened(path_);
    start_io_node();
    return true;
  }
  /// The I/O node of ORV_E2E_IO_NODE, booted once, when the test's drives leave its ID free.
  void start_io_node() {
    const char* env = std::getenv("ORV_E2E_IO_NODE");
    const int id = env ? std::atoi(env) : 0;
    if (io_node_ || id < 1 || id > 127 || std::ranges::count(drive_ids_, id) != 0) return;
    sim::drive::Config cfg{.node_id = static_cast<std::uint8_t>(id), .bitrate = gw_.can_bitrate()};
    auto d = sim::drive::create_profile("io", cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return;
    io_node_ = std::make_shared<sim::drive::DriveRunner>(bus_, std::move(*d), drive_period);
    gw_.add_drive(io_node_);
    io_node_->start();
  }

  /// Drains the bus events (as the Tick does) until `pred` holds; false after `timeout`.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      app_->drain_bus_events(false);
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  /// Runs the timers as the window would (the 5 ms tick while wanted, the Tick every 50 ms) through
  /// App::update until `pred` holds; false after `timeout`.
  bool tick_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() >= next_tick) {
        app_->update(Message::Tick{});
        next_tick += std::chrono::milliseconds(50);
      } else if (app_->fast_tick_wanted()) {
        app_->update(Message::FastTick{});
      }
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  /// RPDO1 of the drive carries controlword and mode (its default maps 0x60FF in place of 0x6060)
  /// and TPDO1 also the mode display. Set after the boot-up, whose reset loads the defaults.
  static void map_drive_control_pdos(sim::drive::DriveSim& d) {
    d.set_object(0x1600, 1, 0x60400010);
    d.set_object(0x1600, 2, 0x60600008);
    d.set_object(0x1A00, 3, 0x60610008);
    d.set_object(0x1A00, 0, 3);
  }
  /// The studio's view of the same PDOs, for the target (after its PDO sync).
  void map_studio_control_pdos() {
    for (auto& p : app_->dict.pdo_configs) {
      if (p.kind == data::PdoKind::RPDO && p.number == 1)
        p.mappings = {{"Controlword", 0x6040, 0, data::DataType::UNSIGNED16, 16},
                      {"Modes of operation", 0x6060, 0, data::DataType::INTEGER8, 8}};
      if (p.kind == data::PdoKind::TPDO && p.number == 1)
        p.mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16},
                      {"Position actual value", 0x6064, 0, data::DataType::INTEGER32, 32},
                      {"Modes of operation display", 0x6061, 0, data::DataType::INTEGER8, 8}};
    }
  }

  /// The node's state in the node list; none when it is not listed.
  std::optional<data::NodeState> state_of(std::uint8_t node) const {
    for (const auto& n : app_->dict.nodes)
      if (n.node_id == node) return n.state;
    return std::nullopt;
  }
  bool has_node(std::uint8_t node) const {
    for (const auto& n : app_->dict.nodes)
      if (n.node_id == node) return true;
    return false;
  }
  /// The row of `od_entries` with that index and sub-index.
  std::optional<std::size_t> row_of(std::uint16_t index, std::uint8_t sub) const {
    for (std::size_t i = 0; i < app_->dict.od_entries.size(); ++i)
      if (app_->dict.od_entries[i].index == index && app_->dict.od_entries[i].sub_index == sub) return i;
    return std::nullopt;
  }
  /// A drive on the bus, the link open, the drive booted and picked as the target (not started),
  /// and the bus idle again after its probe and PDO set-up; nullptr, with a failure, otherwise.
  std::shared_ptr<sim::drive::DriveRunner> open_with_target(std::uint8_t node) {
    auto drive = add_drive(node);
    app_->sidebar.hidden = true;
    if (!drive || !open()) return nullptr;
    drive->start();
    if (!pump_until([&] { return has_node(node); })) {
      ADD_FAILURE() << "no boot-up of node " << int(node);
      return nullptr;
    }
    app_->update(Message::SelectNode{NodeTarget::known(node)});
    if (!tick_until([&] { return !app_->is_bus_busy() && !app_->pdo_bus.auto_sync_deferred; })) {
      ADD_FAILURE() << "the bus stays busy";
      return nullptr;
    }
    return drive;
  }
  /// The log lines so far on standard error, for a test that failed.
  void print_log_if_failed() {
    if (!::testing::Test::HasFailure()) return;
    std::lock_guard lk(log_m_);
    for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
  }
  std::vector<std::string> log_with(std::string_view part) {
    std::lock_guard lk(log_m_);
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  sim::CanSideOptions can_options{.sdo_timeout = std::chrono::milliseconds(300)};
  sim::drive::Config drive_config{.heartbeat_ms = 50};
  std::chrono::microseconds drive_period{1000};

  sim::vcan::VirtualBus bus_;
  sim::GatewaySim gw_;
  std::vector<int> drive_ids_;
  std::vector<std::pair<std::uint8_t, std::weak_ptr<sim::drive::DriveRunner>>> runners_;
  std::shared_ptr<sim::drive::DriveRunner> io_node_;
  std::string path_;
  std::optional<App> app_;
  std::ostringstream err_;
  std::mutex log_m_;
  std::vector<std::string> log_;
};
