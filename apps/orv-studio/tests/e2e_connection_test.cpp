// The studio's CANopen services end to end: App without a window, the real serial link, the gateway
// simulator on a pty and a drive simulator behind it.
#include "support/e2e_fixture.hpp"

#include <iostream>

#include <gtest/gtest.h>

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

class StudioEndToEnd : public EndToEnd {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
    }
    EndToEnd::TearDown();
  }
};

}  // namespace

TEST_F(StudioEndToEnd, OpenClearsTheTunnelFiltersThenReadsTheBitRate) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(gw_.wait_received(codec::cmd::kGatewayOdRead, 1, 5000ms));
  const auto frames = gw_.received();
  std::vector<std::uint8_t> cmds;
  for (const auto& f : frames) cmds.push_back(f.cmd);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(frames[0].cmd, codec::cmd::kIapFilterSet);
  EXPECT_EQ(frames[0].payload, codec::Bytes{0x00});
  EXPECT_EQ(frames[1].cmd, codec::cmd::kGatewayOdRead);
  EXPECT_EQ(frames[1].payload, (codec::Bytes{0x00, 0x21, 0x00}));
  // The gateway's code 2 comes back as the studio's choice.
  EXPECT_TRUE(pump_until([&] { return !app_->conn.gw_bitrate_read_pending; }));
  EXPECT_EQ(app_->conn.gateway_can_bitrate, 500'000u);
}

TEST_F(StudioEndToEnd, ReadsWritesAndFollowsTheDrive) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); })) << "boot-up lists node 3";

  app_->dict.target = NodeTarget::known(3);
  const auto vendor = row_of(0x1018, 1);
  ASSERT_TRUE(vendor);
  app_->dict.od_entries[*vendor].default_value = "?";
  // The node probe may hold the bus for a moment after the target is chosen (and step again after
  // a busy gateway, on the Tick).
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy() && app_->read_od_entry(3, 0x1018, 1); }));
  const auto want = data::format_scalar(app_->dict.od_entries[*vendor].data_type, 0x0BEE);
  EXPECT_TRUE(pump_until([&] { return app_->dict.od_entries[*vendor].default_value == want; }))
      << app_->dict.od_entries[*vendor].default_value;

  const auto velocity = row_of(0x6081, 0);
  ASSERT_TRUE(velocity);
  EXPECT_TRUE(tick_until([&] {
    if (drive->with([](auto& d) { return d.object_u32(0x6081, 0); }) == 1234u) return true;
    if (!app_->is_bus_busy()) app_->write_od_value(*velocity, "1234");
    return false;
  }));
  // Sent is not written: the drive's acknowledgement is logged on its own line.
  EXPECT_TRUE(log_with("[OK] W 0x6081").empty());
  EXPECT_FALSE(log_with("[SEND] W 0x6081:00 <- 1234").empty());
  EXPECT_TRUE(pump_until([&] { return !log_with("[OK] SDO W-ACK 6081:00").empty(); }));

  // Operational: the drive's TPDOs fill the feedback.
  app_->conn.link->send_nmt(3, 1);
  EXPECT_TRUE(pump_until([&] { return app_->observed.drive_feedback.contains(3); }));
  EXPECT_EQ(app_->observed.drive_feedback[3] & 0xFFFF, drive->state().statusword);
  EXPECT_EQ(app_->observed.drive_feedback[3] >> 24 & 1u, 1u);
}

// A gateway-busy answer to the sidebar's write sends the write again: ending it with a re-read of
// the row would drop the value the user entered.
class QuietGatewayEndToEnd : public EndToEnd {
 protected:
  // State events only on a change: no probe starts on a heartbeat to take the busy answer instead.
  QuietGatewayEndToEnd() { can_options.nmt_change_only = true; }
};

TEST_F(QuietGatewayEndToEnd, ASidebarWriteMetByABusyGatewayGoesOutAgain) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->sidebar.hidden = true;  // no dictionary poll beside the write
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy() && !app_->pdo_bus.auto_sync_deferred; }));
  const auto velocity = row_of(0x6081, 0);
  ASSERT_TRUE(velocity);

  gw_.clear_received();
  gw_.push_reply_fault({sim::ReplyFault::Kind::Abort, 0x05040005});
  app_->write_od_value(*velocity, "4321");
  EXPECT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));
  std::size_t writes = 0;
  for (const auto& f : gw_.received(codec::cmd::kSdoWrite))
    writes += f.payload.size() >= 3 && f.payload[0] == 0x81 && f.payload[1] == 0x60 && f.payload[2] == 0;
  EXPECT_EQ(writes, 2u) << "the busy answer, then the write again";
  EXPECT_EQ(log_with("[WAIT] W 0x6081:00").size(), 1u);
  EXPECT_TRUE(log_with("[ERR] SDO W-ACK 6081:00").empty());
  EXPECT_TRUE(gw_.received(codec::cmd::kSdoRead).empty()) << "no re-read of the row";
  EXPECT_EQ(app_->dict.od_entries[*velocity].default_value, "4321");
  EXPECT_EQ(drive->with([](auto& d) { return d.object_u32(0x6081, 0); }), 4321u);
}

TEST_F(StudioEndToEnd, LosingTheGatewayClosesThePortOnce) {
  auto drive = add_drive(3);
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  app_->conn.link->send_nmt(3, 1);
  ASSERT_TRUE(pump_until([&] { return app_->observed.drive_feedback.contains(3); }));
  gw_.hang_up();
  ASSERT_TRUE(pump_until([&] { return !app_->connected(); }));
  // Whatever is still queued is handled; the close ran once.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(log_with("Serial port disconnected").size(), 1u);
  EXPECT_TRUE(app_->observed.drive_feedback.empty());
}

TEST_F(StudioEndToEnd, ASilentDriveIsMarkedOfflineByTheHeartbeatLoss) {
  auto drive = add_drive(3);
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return state_of(3) == data::NodeState::PreOperational; }));
  // A few beats give the gateway the drive's period (50 ms).
  pump_until([] { return false; }, 200ms);
  drive->stop();
  EXPECT_TRUE(pump_until([&] { return state_of(3) == data::NodeState::Offline; }, 3000ms));
  EXPECT_EQ(log_with("[EVT] Heartbeat Lost node=3").size(), 1u);
}

// The probe ran again on every heartbeat that reported the target's state, holding the gateway's
// one SDO client twice a second, so that user requests met a busy channel.
// Its drive beats every 50 ms: on a loaded machine a gap of three periods (the gateway's default
// loss time) is no lost node, and a loss would rightly probe it again.
namespace {
class RepeatedHeartbeats : public StudioEndToEnd {
 protected:
  RepeatedHeartbeats() { can_options.heartbeat_timeout = 3s; }
};
}  // namespace

TEST_F(RepeatedHeartbeats, HeartbeatsThatRepeatTheStateStartNoProbe) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->sidebar.hidden = true;  // no dictionary poll
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return state_of(3) == data::NodeState::PreOperational; }));
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(3) && !app_->is_busy(); }));
  // The probe set the heartbeat to 1000 ms: back to 50 ms, so that a short wait sees many.
  app_->send_sdo_write(3, 0x1017, 0, 2, 50);
  ASSERT_TRUE(pump_until([&] { return !log_with("SDO W-ACK 1017:00 = 0x00000032").empty(); }));
  gw_.clear_received();
  const auto status = app_->shell.status_text;
  const auto beats = log_with("[EVT] NMT State node=3").size();
  // Ten heartbeats of the drive (50 ms).
  tick_until([] { return false; }, 500ms);
  EXPECT_GE(log_with("[EVT] NMT State node=3").size(), beats + 5);
  EXPECT_TRUE(gw_.received(codec::cmd::kSdoWrite).empty());
  EXPECT_TRUE(gw_.received(codec::cmd::kSdoRead).empty());
  EXPECT_EQ(app_->shell.status_text, status) << "a repeated heartbeat changes nothing on screen";
}

// The dictionary's device record listed node 1 online and Operational before any link, and the
// nodes of a bus stayed online after its port closed.
TEST_F(StudioEndToEnd, OnlyNodesSeenOnThisLinkAreOnline) {
  ASSERT_FALSE(app_->dict.nodes.empty());
  for (const auto& n : app_->dict.nodes) EXPECT_EQ(n.state, data::NodeState::Offline) << int(n.node_id);
  auto d7 = add_drive(7);
  auto d3 = add_drive(3);
  ASSERT_TRUE(d7 && d3);
  ASSERT_TRUE(open());
  d7->start();
  ASSERT_TRUE(pump_until([&] { return state_of(7) == data::NodeState::PreOperational; }));
  app_->update(Message::SelectNode{NodeTarget::known(7)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_busy() && !app_->pdo_bus.auto_sync_deferred; }));
  EXPECT_EQ(state_of(1), data::NodeState::Offline) << "listed, but not on this bus";

  app_->update(Message::Disconnect{});
  for (const auto& n : app_->dict.nodes) EXPECT_EQ(n.state, data::NodeState::Offline) << int(n.node_id);
  // Another bus, without node 7 (at another bit rate it hears and says nothing).
  d7->set_bus_rate(125'000);
  ASSERT_TRUE(open());
  d3->start();
  ASSERT_TRUE(pump_until([&] { return state_of(3) == data::NodeState::PreOperational; }));
  tick_until([] { return false; }, 300ms);
  EXPECT_EQ(state_of(7), data::NodeState::Offline);
}

// A drive with its heartbeat off boots and says nothing more: the gateway, which supervises a
// heartbeat from the first beat, never reports it lost; it is probed when selected and shown with
// its own PDOs (not node 1's COB-IDs).
class HeartbeatOffEndToEnd : public EndToEnd {
 protected:
  HeartbeatOffEndToEnd() {
    drive_config.heartbeat_ms = 0;
    // Longer than the probe's 1000 ms heartbeat, so that its beats keep the drive online.
    can_options.heartbeat_timeout = std::chrono::milliseconds(1500);
  }
};

TEST_F(HeartbeatOffEndToEnd, SelectingTheBootedDriveProbesItAndShowsItsOwnPdos) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->sidebar.hidden = true;
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }, 5s)) << "boot-up only";
  tick_until([] { return false; }, 1700ms);
  EXPECT_EQ(state_of(3), data::NodeState::Unknown) << "no beat, no loss";
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  for (const auto& p : app_->dict.pdo_configs) EXPECT_EQ(p.cob_id & 0x7F, 3u) << data::to_string(p);
  EXPECT_TRUE(app_->probe.node_probe) << "selected, it is probed";
  EXPECT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(3) && !app_->is_busy(); }, 15s));
  EXPECT_EQ(drive->with([](auto& d) { return d.object_u32(0x1017, 0); }), 1000u);
  EXPECT_EQ(state_of(3), data::NodeState::PreOperational) << "the probe started its heartbeats";
  for (const auto& p : app_->dict.pdo_configs) EXPECT_EQ(p.cob_id & 0x7F, 3u) << data::to_string(p);
}

// A gateway whose firmware hangs keeps its port open, so only the studio's own watch can show it.
TEST_F(StudioEndToEnd, AFrozenGatewayIsShownAndTheStudioCarriesOnWhenItThaws) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->conn.gateway_watch.bound = 500ms;
  app_->sidebar.hidden = true;
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy() && !app_->pdo_bus.auto_sync_deferred; }));
  const auto velocity = row_of(0x6081, 0);
  ASSERT_TRUE(velocity);
  // Beats well within the bound: with the probe's 1 s the gap between two beats is longer than the
  // bound, and once a late beat made the watch send its keepalive, that gap alone reads as a
  // silence, which a loaded machine brings before the freeze.
  app_->send_sdo_write(3, 0x1017, 0, 2, 100);
  ASSERT_TRUE(tick_until([&] { return drive->with([](auto& d) { return d.object_u32(0x1017, 0); }) == 100u && !app_->is_bus_busy(); }));
  ASSERT_FALSE(app_->conn.gateway_watch.silent);

  gw_.set_frozen(true);
  // What left before the freeze is heard before the write, so that the write is what goes
  // unanswered (an event read after it would show the gateway alive since).
  ASSERT_TRUE(gw_.wait_read_by_host(2s));
  std::this_thread::sleep_for(50ms);
  app_->drain_bus_events(false);
  app_->write_od_value(*velocity, "77");
  ASSERT_TRUE(tick_until([&] { return app_->conn.gateway_watch.silent; }, 5s));
  EXPECT_TRUE(app_->connected());
  EXPECT_EQ(app_->shell.status_text.rfind("Gateway not responding", 0), 0u) << app_->shell.status_text;
  EXPECT_EQ(state_of(3), data::NodeState::Unknown);
  EXPECT_EQ(log_with("[ERR] Gateway not responding").size(), 1u);
  EXPECT_EQ(log_with("[ABORT] SDO W 0x6081:00 got no answer").size(), 1u);

  gw_.set_frozen(false);
  ASSERT_TRUE(tick_until([&] { return !app_->conn.gateway_watch.silent && state_of(3) == data::NodeState::PreOperational; }));
  EXPECT_EQ(log_with("is answering again").size(), 1u);
  // Work goes on without a reconnect.
  EXPECT_TRUE(tick_until([&] {
    if (drive->with([](auto& d) { return d.object_u32(0x6081, 0); }) == 1234u) return true;
    if (!app_->is_bus_busy()) app_->write_od_value(*velocity, "1234");
    return false;
  }));
}
