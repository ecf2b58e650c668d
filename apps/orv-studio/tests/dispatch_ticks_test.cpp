// The dispatch of the timer messages, through App::update with the recording link and the
// injected clock.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

using namespace std::chrono_literals;

namespace {

class DispatchTicks : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_.shell.tick_trace = [this](std::string_view step) { trace_.emplace_back(step); };
  }
  void send(Message m) { app_.update(std::move(m)); }
  long refreshes() const { return std::count(trace_.begin(), trace_.end(), "refresh_scopes"); }

  std::vector<std::string> trace_;
};

TEST_F(DispatchTicks, TickRunsItsStepsInTheFixedOrder) {
  send(Message::Tick{});
  const std::vector<std::string> want{
      "note_tick",         "canvas_frame_stats",   "perf_report",          "drain_bus_events",
      "sdo_upload_results", "waiting_od_writes",   "gateway_watch",        "tx_fifo_sample",
      "maint_events",      "gateway_poll_job",
      "gateway_finished",  "update_poll",          "lss_poll",             "sdo_timeouts",
      "node_probe_watch",  "pdo_write_queue",      "upload_watchdog",      "calib_tick",
      "mode_confirm_timeout", "deferred_pdo_sync", "scratch_read_timeout", "scratch_sdo_halts",
      "scratch_stop_deadline", "step_scratch",      "scratch_setpoints",    "auto_poll",            "scope_refresh",
      "refresh_scopes"};
  EXPECT_EQ(trace_, want);

  // While a scope captures the Tick leaves the refresh to the animation messages.
  trace_.clear();
  app_.scope_capture.parked_capturing[7] = true;
  send(Message::Tick{});
  EXPECT_EQ(trace_.size(), 27u);
  EXPECT_EQ(trace_.back(), "scope_refresh");
}

TEST_F(DispatchTicks, TickReleasesAnUploadOnlyPast1300Ms) {
  connect_with_target(5, data::NodeState::Operational);
  app_.sdo_book.upload = SdoUpload{now_, 0x1008, true, 5, 0};
  advance(1200ms);
  send(Message::Tick{});
  EXPECT_TRUE(app_.sdo_book.upload);
  advance(110ms);
  send(Message::Tick{});
  EXPECT_FALSE(app_.sdo_book.upload);
  EXPECT_EQ(log_with("[WARN] SDO(seg) 0x1008:00 node 5").size(), 1u);
}

TEST_F(DispatchTicks, AnimationTickRefreshesOnceFramesHaveStoppedFor40Ms) {
  app_.scope_capture.capturing = true;
  send(Message::AnimationFrame{now_});
  EXPECT_EQ(refreshes(), 1);
  advance(16ms);
  send(Message::AnimationTick{});
  // A tick that leaves the refresh to the frames changed nothing: the window is left alone.
  EXPECT_TRUE(app_.shell.quiet_update);
  EXPECT_FALSE(app_.shell.scope_only_update);
  advance(23ms);
  send(Message::AnimationTick{});
  EXPECT_EQ(refreshes(), 1) << "frames less than 40 ms old drive the refresh";
  advance(1ms);
  send(Message::AnimationTick{});
  EXPECT_EQ(refreshes(), 2);
  EXPECT_FALSE(app_.shell.quiet_update) << "its own refresh is shown";
  EXPECT_TRUE(app_.shell.scope_only_update);
  // Without any frame so far the timer refreshes at once.
  app_.scope_capture.frame_time.reset();
  send(Message::AnimationTick{});
  EXPECT_EQ(refreshes(), 3);
}

// A scope's refresh changes the scope alone: the shell then renders the scope page and the status
// bar instead of the whole window. Anything else the update did takes the whole pass.
TEST_F(DispatchTicks, AScopeRefreshAsksForTheScopePageAlone) {
  app_.scope_capture.capturing = true;
  send(Message::AnimationFrame{now_});
  EXPECT_TRUE(app_.shell.scope_only_update) << "a window frame";
  advance(50ms);
  send(Message::AnimationTick{});
  EXPECT_TRUE(app_.shell.scope_only_update) << "the animation timer";
  send(Message::ToggleSidebar{});
  EXPECT_FALSE(app_.shell.scope_only_update) << "a user's action";
  send(Message::Tick{});
  EXPECT_FALSE(app_.shell.scope_only_update) << "the tick";
  // The plot reports its ticks and camera after an autoscale: its own state, shown on its page.
  plot::Interaction report;
  report.y_ticks = std::vector<plot::PositionedTick>{};
  send(Message::ScopePlot{report});
  EXPECT_TRUE(app_.shell.scope_only_update) << "the plot's report";
  send(Message::ScopePlot{plot::msg::ToggleVisibility{1}});
  EXPECT_FALSE(app_.shell.scope_only_update) << "a trace shown or hidden from the legend";
}

TEST_F(DispatchTicks, FinishedGatewayUpdateReconnectsToTheRememberedPortOnly) {
  app_.conn.reconnect_port = "/dev/ttyACM3";
  app_.gateway_page.events->push({gateway::GatewayJobEvent::Failed{"verify failed"}});
  send(Message::Tick{});
  EXPECT_FALSE(app_.conn.reconnect_port);
  ASSERT_FALSE(link_->calls.empty());
  EXPECT_EQ(link_->calls.front(), "open /dev/ttyACM3 115200");
  EXPECT_EQ(app_.conn.port, PortState::connected("/dev/ttyACM3"));

  // An update that ends with no port recorded opens nothing.
  app_.conn.link->close();
  app_.on_port_closed();
  link_->clear();
  app_.gateway_page.events->push({gateway::GatewayJobEvent::Done{0x0103}});
  send(Message::Tick{});
  EXPECT_TRUE(link_->calls.empty()) << link_->calls.front();
  EXPECT_FALSE(app_.connected());
}

TEST_F(DispatchTicks, PassedSmoothStopDeadlineStopsAtTheNextTick) {
  app_.bridge.stop_deadline = now_ + 2s;
  advance(1999ms);
  send(Message::Tick{});
  EXPECT_TRUE(app_.bridge.stop_deadline);
  // The GUI was blocked well past the deadline: the first Tick afterwards stops at once.
  advance(5s);
  send(Message::Tick{});
  EXPECT_FALSE(app_.bridge.stop_deadline);
  EXPECT_EQ(log_with("[WARN] SCRATCH smooth stop timed out, stopping at once").size(), 1u);
}

TEST_F(DispatchTicks, BlockProgramReadTimesOutAfter800MsWithACancel) {
  connect_with_target(5, data::NodeState::Operational);
  app_.sdo_book.scratch_read = PendingSdoRead{0x6064, 5, 0, now_};
  advance(800ms);
  send(Message::Tick{});
  EXPECT_TRUE(app_.sdo_book.scratch_read) << "800 ms is not past 800 ms";
  advance(1ms);
  send(Message::Tick{});
  EXPECT_FALSE(app_.sdo_book.scratch_read);
  ASSERT_TRUE(app_.scratch.last_read);
  EXPECT_EQ(*app_.scratch.last_read, (scratch::SdoReadResult{5, 2, 0}));
  EXPECT_EQ(std::count(link_->calls.begin(), link_->calls.end(), "cancel 0"), 1);
  EXPECT_EQ(log_with("[WARN] SCRATCH SDO timed out").size(), 1u);
}

TEST_F(DispatchTicks, DeferredPdoSyncWaitsForAConnectedIdleBus) {
  app_.pdo_bus.auto_sync_deferred = 5;
  send(Message::Tick{});
  EXPECT_EQ(app_.pdo_bus.auto_sync_deferred, std::optional<std::uint8_t>(5)) << "not connected";
  connect_with_target(5, data::NodeState::Operational);
  app_.pdo_bus.read_watch.active = true;
  app_.pdo_bus.read_watch.last_sent = now_;
  send(Message::Tick{});
  EXPECT_TRUE(app_.pdo_bus.auto_sync_deferred) << "the manual PDO read keeps the bus busy";
  app_.pdo_bus.read_watch = {};
  send(Message::Tick{});
  EXPECT_FALSE(app_.pdo_bus.auto_sync_deferred);
}

TEST_F(DispatchTicks, FastTickLeavesPdoBatchesForTheTick) {
  connect_with_target(5, data::NodeState::Operational);
  app_.shell.perf_log = true;
  canopen_gateway_sdk_codec::RawCanFrame f{};
  f.id = 0x185;
  f.len = 2;
  app_.conn.bus_events->push(canopen_gateway_sdk::Event::CanFrames{{f}, 7});
  send(Message::FastTick{});
  EXPECT_EQ(app_.shell.perf.fast_tick_count, 1u);
  EXPECT_EQ(app_.sync.tx_fifo_last, 0u) << "the batch waits";
  send(Message::Tick{});
  EXPECT_EQ(app_.sync.tx_fifo_last, 7u);
}

// The shell skips the view pass after a quiet update; a tick that brought anything must not be one.
TEST_F(DispatchTicks, ATickIsQuietOnlyWhenItChangedNothingTheWindowShows) {
  connect_with_target(5, data::NodeState::Operational);
  send(Message::Tick{});  // the connection's own first work
  send(Message::Tick{});
  EXPECT_TRUE(app_.shell.quiet_update) << "an idle tick";

  // A step of the tick itself changes the window: the gateway is heard no more.
  for (int i = 0; i < 200 && !app_.conn.gateway_watch.silent; ++i) {
    advance(100ms);
    send(Message::Tick{});
  }
  ASSERT_TRUE(app_.conn.gateway_watch.silent);
  EXPECT_FALSE(app_.shell.quiet_update);

  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"a received frame", [&] {
         canopen_gateway_sdk_codec::RawCanFrame f{};
         f.id = 0x185;
         f.len = 2;
         app_.conn.bus_events->push(canopen_gateway_sdk::Event::CanFrames{{f}, 7});
       }},
      {"a job under way", [&] { app_.sdo_book.upload = SdoUpload{now_, 0x1008, true, 5, 0}; }},
      {"a heartbeat", [&] { app_.conn.bus_events->push(node_event(4, 5, 0x05)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send(Message::Tick{});
    ASSERT_TRUE(app_.shell.quiet_update);
    c.before();
    send(Message::Tick{});
    EXPECT_FALSE(app_.shell.quiet_update);
    app_.sdo_book.upload.reset();
  }
}

}  // namespace
