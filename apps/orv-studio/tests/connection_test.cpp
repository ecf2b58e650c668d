// The studio's side of opening and closing the gateway link, the CAN bit-rate choice and the
// SYNC period's log lines, against the recording link.

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/fake_worker.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_gateway_sdk_codec::sdo_key;

class Connection : public AppFixture {};

TEST_F(Connection, OpenClearsTunnelFiltersThenReadsTheGatewayBitRate) {
  app_.sidebar.od_polled[5].insert({0x6041, 0});
  app_.sidebar.od_poll_failures = 3;
  app_.sidebar.od_poll_needed = false;
  app_.sdo_book.auto_poll_read = PendingSdoRead{0x6041, 5, 0, now_};
  app_.sidebar.mode_params_scroll.viewport = 300;
  app_.sync.tx_fifo_stats.record(40, now_);
  app_.pdo_bus.auto_synced.insert(5);

  app_.on_port_opened("/dev/pts/4");
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"clear_iap_filters", "gw_read 0x2100:00"}))
      << "no target: SYNC is not wanted";
  EXPECT_EQ(app_.conn.port, PortState::connected("/dev/pts/4"));
  EXPECT_TRUE(app_.conn.link_up->load());
  EXPECT_TRUE(app_.conn.gw_bitrate_read_pending);
  EXPECT_EQ(app_.sync.tx_fifo_stats, TxFifoStats{});
  EXPECT_TRUE(app_.sidebar.od_polled.empty());
  EXPECT_TRUE(app_.pdo_bus.auto_synced.empty());
  EXPECT_FALSE(app_.sdo_book.auto_poll_read);
  EXPECT_EQ(app_.sidebar.od_poll_failures, 0u);
  EXPECT_TRUE(app_.sidebar.od_poll_needed);
  EXPECT_FALSE(app_.sidebar.mode_params_scroll.viewport);
  EXPECT_EQ(app_.shell.status_text, "Serial port opened: /dev/pts/4");
  EXPECT_EQ(log_with("[OK] Serial port /dev/pts/4 connected").size(), 1u);
  EXPECT_EQ(log_with("[SEND] GW OD R 0x2100:00").size(), 1u);

  // The gateway's answer moves the studio's choice to its rate.
  respond(0, 0x2100, 0, 2);
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 500'000u);
  EXPECT_FALSE(app_.conn.gw_bitrate_read_pending);
}

TEST_F(Connection, OpenRestartsSyncForAnOperationalTargetUnlessTheMaintenancePageTakesTheGateway) {
  connect_with_target(5, data::NodeState::Operational);
  app_.conn.port = PortState::disconnected();
  app_.sync.period_us = 2000;
  app_.on_port_opened("/dev/pts/4");
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 2000}}));
  EXPECT_EQ(app_.sync.applied_us, 2000u);

  // On the maintenance page, SYNC goes out in step 7 and is stopped again before the tunnel.
  link_->clear();
  app_.shell.top_page = MainTab::Maint;
  app_.on_port_opened("/dev/pts/4");
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 2000}, {0x1006, 0, 4, 0}}));
  EXPECT_EQ(app_.sync.applied_us, 0u);
}

// Commands reach the node picked on the port it was picked on: after a switch, the same node ID on
// the new port is another drive. Before, the stream the switch ended still wanted SYNC and the
// target's probe wrote 0x1017 there.
TEST_F(Connection, APortSwitchSendsNothingToTheSameNodeIdOnTheNewPort) {
  connect_with_target(5, data::NodeState::Operational);
  app_.dict.target_port = app_.bridge.halt_port = "/dev/pts/9";
  app_.sync.period_us = 2000;
  app_.sync.engine_streaming = true;  // the ended stream's Stopped has not come yet
  app_.note_command(5, 0x60FF, 0, 3000);
  link_->clear();
  app_.update(Message::Connect{"/dev/pts/4"});
  ASSERT_TRUE(app_.connected());
  EXPECT_TRUE(app_.dict.target.is_none());
  for (const auto& w : link_->writes) EXPECT_EQ(w.value, 0u) << "SYNC 0x" << std::hex << w.index;
  for (const auto& c : link_->calls) EXPECT_EQ(c.find("sdo_write 5 "), std::string::npos) << c;
  EXPECT_FALSE(app_.motion.value(5, 0x60FF, 0)) << "what was commanded on the other port";

  // Back on the first port with the node picked there again, its SYNC runs.
  app_.sync.engine_streaming = false;
  app_.update(Message::Connect{"/dev/pts/9"});
  app_.dict.nodes[0].state = data::NodeState::Operational;
  app_.update(Message::SelectNode{NodeTarget::known(5)});
  EXPECT_EQ(app_.dict.target_port, "/dev/pts/9");
  app_.apply_sync_period();
  EXPECT_EQ(link_->writes.back().value, 2000u);
}

TEST_F(Connection, CloseForgetsEveryPendingReadAndTheBusObservations) {
  connect_with_target(5);
  app_.dict.od_entries = {row(0x1000, 0, data::DataType::UNSIGNED32, data::AccessType::Ro, "0")};
  ASSERT_TRUE(app_.request_sdo_read(5, 0x1000, 0));
  ASSERT_TRUE(app_.request_sdo_read(5, 0x1018, 1));
  app_.observed.drive_feedback[5] = 0x1000237;
  app_.observed.target_reached_bits[5] = true;
  app_.observed.target_reached_counts[5] = 2;
  app_.sdo_book.retry = SdoRetry{true, 0x1800, 1, 2};
  app_.probe.identity_reads[5].vendor_id = 9;
  app_.conn.gw_bitrate_read_pending = true;

  app_.disconnect_bus();
  EXPECT_FALSE(app_.conn.gw_bitrate_read_pending) << "a closed link answers nothing, not even 0x1000";
  EXPECT_TRUE(app_.observed.drive_feedback.empty());
  EXPECT_TRUE(app_.observed.target_reached_bits.empty());
  EXPECT_TRUE(app_.observed.target_reached_counts.empty());
  EXPECT_TRUE(app_.probe.identity_reads.empty());
  EXPECT_EQ(app_.sdo_book.retry, SdoRetry{});
  EXPECT_FALSE(app_.sidebar.od_poll_needed);
  EXPECT_FALSE(app_.conn.gw_bitrate_read_pending);
  EXPECT_EQ(app_.shell.status_text, "Serial port closed");
  EXPECT_EQ(log_with("[INFO] Serial port disconnected").size(), 1u);

  // A late answer of the old read is not taken for a read: it is a write acknowledgement
  // and updates no row.
  respond(5, 0x1000, 0, 0x20192);
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "0");
  EXPECT_EQ(log_with("W-ACK 1000:00").size(), 1u);
}

TEST_F(Connection, GatewayBitRateChoice) {
  struct Case {
    std::uint32_t rate;
    bool connected;
    std::vector<std::string> calls;
    const char* status;
  };
  const Case cases[] = {
      {800'000, true, {"gw_write 0x2100:00 = 1 (1B)"},
       "Baud rate set to 800K (sent to gateway; CANopen reset, bus restarts at new baud rate)"},
      {125'000, true, {"gw_write 0x2100:00 = 4 (1B)"},
       "Baud rate set to 125K (sent to gateway; CANopen reset, bus restarts at new baud rate)"},
      {100'000, true, {}, "Invalid CAN baud input: '100K'"},
      {500'000, false, {}, "Baud rate set to 500K (not connected — will be sent automatically on connect)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    link_->clear();
    log_.clear();
    app_.conn.port = c.connected ? PortState::connected("/dev/pts/4") : PortState::disconnected();
    app_.conn.gateway_can_bitrate = c.rate;
    app_.select_gateway_can_baud();
    EXPECT_EQ(link_->calls, c.calls);
    EXPECT_EQ(app_.shell.status_text, c.status);
  }
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[SKIP] GW OD W 0x2100:00 not sent — port not connected (500K will be sent on connect)"}));
  EXPECT_EQ(App{}.conn.gateway_can_bitrate, 1'000'000u) << "the start value is one of the five rates";
}

TEST_F(Connection, SyncPeriodLogNamesThePeriod) {
  app_.conn.port = PortState::connected("/dev/pts/4");
  app_.set_sync_period(1500);
  app_.set_sync_period(2000);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[SEND] GW OD W 0x1006:00 <- 0x000005DC (4B) — Cmd 0x30 SYNC period 1500μs",
                      "[SEND] GW OD W 0x1006:00 <- 0x000007D0 (4B) — Cmd 0x30 SYNC period 2ms"}));
}

TEST_F(Connection, TheEngineFollowsTheSyncPeriodAndStopsWhenThePortCloses) {
  using graph_engine::EngineCommand;
  app_.set_sync_period(2000);  // not connected: the engine is not told
  EXPECT_TRUE(engine_commands().empty());
  app_.conn.port = PortState::connected("/dev/pts/4");
  app_.set_sync_period(5000);
  EXPECT_EQ(engine_commands(), std::vector<EngineCommand>{EngineCommand::SetSyncPeriodUs{5000}});
  app_.on_port_closed();
  EXPECT_EQ(engine_commands(), std::vector<EngineCommand>{EngineCommand::Stop{false}});
  EXPECT_FALSE(app_.conn.link_up->load());
}

// A lost link says more than "Serial port closed": it names the half-done PDO write, the
// calibration and the stream it cut short.
TEST_F(Connection, ClosingNamesEveryJobItCutShort) {
  connect_with_target(5);
  app_.run_calib_command(calib::value(calib::CalibSubmode::Resistance));
  app_.run_calib_command(calib::command_value(calib::CalibAction::Start));
  ASSERT_TRUE(app_.calib.active);
  PdoWriteQueue q;
  q.nodes = {5};
  q.done = 3;
  q.total = 38;
  q.requests.resize(35);
  app_.pdo_bus.write_queue = q;
  app_.sync.engine_streaming = true;
  log_.clear();

  app_.handle_bus_event(Event::Disconnected{});
  EXPECT_FALSE(app_.connected());
  EXPECT_EQ(log_with("[ABORT]"),
            (std::vector<std::string>{"[ABORT] PDO config write queue to node 5 dropped after 3/38 writes — device may be "
                                      "half-configured, click Write again",
                                      "[ABORT] Calibration interrupted: Serial port closed",
                                      "[ABORT] Set-point stream interrupted: Serial port closed"}));
  EXPECT_EQ(app_.shell.status_text, "Serial port closed — interrupted: PDO write 3/38, calibration, set-point stream");
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Interrupted) << "the page shows the run did not finish";
  EXPECT_FALSE(app_.calib.active);
  EXPECT_FALSE(app_.pdo_bus.write_queue);

  // Closing an idle link says only that.
  app_.sync.engine_streaming = false;  // the engine's Stopped event
  connect_with_target(0);
  app_.disconnect_bus();
  EXPECT_EQ(app_.shell.status_text, "Serial port closed");
}

class GatewayWatchTest : public Connection {
 protected:
  /// Opened with node 5 known, the open's bit-rate read answered through the event list.
  void open_and_answer() {
    connect_with_target(5, data::NodeState::PreOperational);
    app_.on_port_opened("/dev/pts/4");
    heard(Event::SdoResponse{response(0, 0x2100, 0, 0)});
    ASSERT_FALSE(app_.conn.gw_bitrate_read_pending);
    link_->clear();
    log_.clear();
  }
  /// An event the gateway sent, drained by the next Tick.
  void heard(Event e) {
    app_.conn.bus_events->push(std::move(e));
    tick();
  }
  void tick(std::chrono::milliseconds d = 50ms) {
    advance(d);
    app_.update(Message::Tick{});
  }
  /// Ticks for `d` with nothing from the gateway.
  void quiet_for(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 50ms) tick();
  }
};

TEST_F(GatewayWatchTest, ASilentGatewayEndsEveryJobAndComesBackAsAfterAReconnect) {
  open_and_answer();
  app_.dict.od_entries = {row(0x6040, 0, data::DataType::UNSIGNED16)};
  // The Operational drive reports switch-on disabled, so the calibration starts without reading its
  // state first (out of Operational a report may be old, and it would read 0x6041).
  app_.dict.nodes.back().state = data::NodeState::Operational;
  app_.observed.drive_feedback[5] = 0x0040 | 1u << 24;
  app_.run_calib_command(calib::value(calib::CalibSubmode::Resistance));
  app_.run_calib_command(calib::command_value(calib::CalibAction::Start));
  ASSERT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6060:00 = 0x000000FF (1B)"}));
  (void)engine_commands();

  quiet_for(4900ms);
  EXPECT_FALSE(app_.conn.gateway_watch.silent) << "within the bound";
  quiet_for(250ms);
  ASSERT_TRUE(app_.conn.gateway_watch.silent);
  EXPECT_TRUE(app_.connected()) << "the port itself stays open";
  EXPECT_EQ(log_with("[ERR]"), (std::vector<std::string>{"[ERR] Gateway not responding (no frame for 5 s) — node "
                                                         "states unknown, running jobs stopped"}));
  EXPECT_EQ(log_with("[ABORT] Calibration interrupted: Gateway not responding (no frame for 5 s)").size(), 1u);
  EXPECT_EQ(app_.shell.status_text, "Gateway not responding (no frame for 5 s) — interrupted: calibration");
  EXPECT_EQ(app_.dict.nodes[0].state, data::NodeState::Unknown);
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Interrupted);
  EXPECT_FALSE(app_.conn.link_up->load()) << "the engine sends nothing more";
  EXPECT_EQ(engine_commands(), std::vector<graph_engine::EngineCommand>{graph_engine::EngineCommand::Stop{false}});
  quiet_for(5s);
  EXPECT_EQ(log_with("[ERR]").size(), 1u) << "said once";

  // Anything from the gateway: the link is taken up again as after an open.
  link_->clear();
  heard(node_event(4, 5, 0x7F));
  EXPECT_FALSE(app_.conn.gateway_watch.silent);
  EXPECT_EQ(log_with("[OK] Gateway on /dev/pts/4 is answering again").size(), 1u);
  EXPECT_TRUE(app_.conn.link_up->load());
  EXPECT_EQ(app_.dict.nodes[0].state, data::NodeState::PreOperational);
  ASSERT_GE(link_->calls.size(), 2u);
  EXPECT_EQ(link_->calls[0], "clear_iap_filters");
  EXPECT_EQ(link_->calls[1], "gw_read 0x2100:00");
}

// A TPDO log cut by a lost link was closed without a word, and one cut by a silent gateway was
// reported "[OK] TPDO file log stopped", as if the user had stopped it.
TEST_F(GatewayWatchTest, ACutTpdoLogNamesItsCauseAndTheRowsInTheFile) {
  struct Case {
    const char* what;
    std::function<void()> cut;
    const char* status;
    const char* log;
  };
  const Case cases[] = {
      {"the gateway goes silent", [this] { quiet_for(5200ms); },
       "Gateway not responding (no frame for 5 s) — interrupted: TPDO log stopped after 1,234 rows",
       "[WARN] TPDO file log {} stopped after 1,234 rows: Gateway not responding (no frame for 5 s)"},
      {"the link is lost", [this] { app_.handle_bus_event(Event::Disconnected{}); },
       "Serial port closed — interrupted: TPDO log stopped after 1,234 rows",
       "[WARN] TPDO file log {} stopped after 1,234 rows: Serial port closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_and_answer());
    app_.sync.applied_us = 1000;  // SYNC runs: a gateway that sends nothing is silent
    const auto path = (root_ / "log.csv").string();
    app_.start_tpdo_log(path);
    ASSERT_TRUE(app_.tpdo_log_recording());
    canopen_gateway_sdk_codec::RawCanFrame f(0x185, 8, {});
    for (int i = 0; i < 1234; ++i) app_.tpdo_log.write_frame(f, app_.dict.pdo_configs);
    log_.clear();

    c.cut();
    EXPECT_FALSE(app_.tpdo_log_recording());
    EXPECT_EQ(app_.shell.status_text, c.status);
    EXPECT_EQ(log_with("TPDO file log"), std::vector<std::string>{fmt::format(fmt::runtime(c.log), path)});
    std::ifstream in(path);
    std::size_t rows = 0;
    for (std::string l; std::getline(in, l);) rows += !l.empty() && l[0] != '#' && !l.starts_with("seq,");
    EXPECT_EQ(rows, 1234u) << "every row reached the file";
  }
}

// Idle with nothing due and no SYNC, a frozen gateway went unnoticed: after a second of quiet the
// watch reads 0x1006:00, which a living gateway answers (taken without a word) and a frozen one not.
TEST_F(GatewayWatchTest, SilenceCountsWhileAnAnswerIsDueSyncRunsOrTheWatchAsked) {
  open_and_answer();
  // An answered request, then a long idle stretch whose reads of the watch are answered.
  app_.conn.link->sdo_read(5, 0x1000, 0);
  heard(Event::SdoResponse{response(5, 0x1000, 0, 0x192)});
  for (int i = 0; i < 10; ++i) {
    quiet_for(1000ms);
    if (!link_->calls.empty() && link_->calls.back() == "gw_read 0x1006:00")
      heard(Event::SdoResponse{response(0, 0x1006, 0, 0)});
  }
  EXPECT_FALSE(app_.conn.gateway_watch.silent);
  EXPECT_GE(std::count(link_->calls.begin(), link_->calls.end(), "gw_read 0x1006:00"), 4);
  EXPECT_TRUE(log_with("1006").empty()) << "the answers are the watch's own";
  link_->clear();

  // SYNC running with the drive's heartbeat coming back through the gateway.
  app_.sync.applied_us = 1000;
  for (int i = 0; i < 10; ++i) {
    quiet_for(4s);
    heard(node_event(4, 5, 0x7F));
  }
  EXPECT_FALSE(app_.conn.gateway_watch.silent);
  quiet_for(5100ms);
  EXPECT_TRUE(app_.conn.gateway_watch.silent) << "SYNC runs and nothing came back";
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 0}})) << "SYNC stopped";
  EXPECT_EQ(app_.shell.status_text, "Gateway not responding (no frame for 5 s)");
}

TEST_F(GatewayWatchTest, AnIdleGatewayThatStopsAnsweringIsShownWithinTheBound) {
  open_and_answer();
  quiet_for(1050ms);
  EXPECT_EQ(link_->calls, std::vector<std::string>{"gw_read 0x1006:00"});
  quiet_for(3800ms);
  EXPECT_FALSE(app_.conn.gateway_watch.silent) << "within the bound";
  quiet_for(250ms);
  EXPECT_TRUE(app_.conn.gateway_watch.silent);
  EXPECT_EQ(app_.shell.status_text, "Gateway not responding (no frame for 5 s)");
}

// With the maintenance tunnel open the keep-alive read was held but its silence rule was not: 5 s
// after the last drive left its bootloader, the gateway alive, the page said it was not responding.
TEST_F(GatewayWatchTest, WhileTheTunnelHoldsTheReadAQuietGatewayIsNotCalledSilent) {
  open_and_answer();
  quiet_for(1050ms);
  ASSERT_EQ(link_->calls, std::vector<std::string>{"gw_read 0x1006:00"});
  heard(Event::SdoResponse{response(0, 0x1006, 0, 0)});
  auto probe = std::make_shared<FakeWorker::Probe>();
  app_.maint.worker = std::make_unique<FakeWorker>(probe);  // the tunnel opens
  link_->clear();
  quiet_for(8s);
  EXPECT_FALSE(app_.conn.gateway_watch.silent);
  EXPECT_TRUE(link_->calls.empty()) << "nothing asked while the tunnel holds the link";

  // The tunnel goes: asking starts again, and the silence counts from there.
  app_.maint.worker.reset();
  tick();
  EXPECT_EQ(link_->calls, std::vector<std::string>{"gw_read 0x1006:00"}) << "long quiet: asked at once";
  quiet_for(4900ms);
  EXPECT_FALSE(app_.conn.gateway_watch.silent) << "within the bound";
  quiet_for(200ms);
  EXPECT_TRUE(app_.conn.gateway_watch.silent) << "an unanswered read after the tunnel still shows";
}

// A port whose peer never sent one valid frame (nothing, or garbage) was "connected" to a gateway.
TEST_F(GatewayWatchTest, APortThatNeverAnsweredHasNoGateway) {
  connect_with_target(5, data::NodeState::PreOperational);
  app_.on_port_opened("/dev/pts/4");
  for (int i = 0; i < 200; ++i)
    heard(Event::FrameError{canopen_gateway_sdk_codec::DecodeError::crc_mismatch(1, 2)});
  quiet_for(100ms);
  EXPECT_TRUE(app_.conn.gateway_watch.silent) << "bad frames are no gateway speaking";
  EXPECT_EQ(app_.shell.status_text, "No gateway answers on /dev/pts/4 (no valid frame for 5 s)");
  EXPECT_EQ(app_.conn.gateway_watch.bad_frames, 200u);
}

// A sidebar write with no answer is released after 800 ms, and the user is told.
TEST_F(GatewayWatchTest, AnUnansweredSidebarWriteSaysSo) {
  open_and_answer();
  app_.dict.od_entries = {row(0x6081, 0, data::DataType::UNSIGNED32)};
  app_.write_od_value(0, "1234");
  ASSERT_TRUE(app_.sdo_book.od_read);
  quiet_for(850ms);
  EXPECT_FALSE(app_.sdo_book.od_read);
  EXPECT_EQ(log_with("[TIMEOUT] SDO W 0x6081:00: no answer from the gateway within 800 ms").size(), 1u);
  EXPECT_EQ(app_.shell.status_text, "SDO W 0x6081:00: no answer from the gateway within 800 ms");
}

}  // namespace
