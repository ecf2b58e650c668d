// The studio's CANopen services end to end: App without a window, the real serial link, the gateway
// simulator on a pty and a drive simulator behind it.
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

class StudioEndToEnd : public EndToEnd {};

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
  EXPECT_TRUE(pump_until([&] { return !app_->gw_bitrate_read_pending; }));
  EXPECT_EQ(app_->gateway_can_bitrate, 500'000u);
}

TEST_F(StudioEndToEnd, ReadsWritesAndFollowsTheDrive) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); })) << "boot-up lists node 3";

  app_->target = NodeTarget::known(3);
  const auto vendor = row_of(0x1018, 1);
  ASSERT_TRUE(vendor);
  app_->od_entries[*vendor].default_value = "?";
  // The node probe may hold the bus for a moment after the target is chosen (and step again after
  // a busy gateway, on the Tick).
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy() && app_->read_od_entry(3, 0x1018, 1); }));
  const auto want = data::format_scalar(app_->od_entries[*vendor].data_type, 0x0BEE);
  EXPECT_TRUE(pump_until([&] { return app_->od_entries[*vendor].default_value == want; }))
      << app_->od_entries[*vendor].default_value;

  const auto velocity = row_of(0x6081, 0);
  ASSERT_TRUE(velocity);
  EXPECT_TRUE(tick_until([&] {
    if (drive->with([](auto& d) { return d.object_u32(0x6081, 0); }) == 1234u) return true;
    if (!app_->is_bus_busy()) app_->write_od_value(*velocity, "1234");
    return false;
  }));
  EXPECT_TRUE(pump_until([&] { return !log_with("[OK] W").empty(); }));

  // Operational: the drive's TPDOs fill the feedback.
  app_->link->send_nmt(3, 1);
  EXPECT_TRUE(pump_until([&] { return app_->drive_feedback.contains(3); }));
  EXPECT_EQ(app_->drive_feedback[3] & 0xFFFF, drive->state().statusword);
  EXPECT_EQ(app_->drive_feedback[3] >> 24, 1u);
}

// A gateway-busy answer used to end the sidebar's write with a re-read of the row: the value the
// user entered was never written again.
class QuietGatewayEndToEnd : public EndToEnd {
 protected:
  // State events only on a change: no probe starts on a heartbeat to take the busy answer instead.
  QuietGatewayEndToEnd() { can_options.nmt_change_only = true; }
};

TEST_F(QuietGatewayEndToEnd, ASidebarWriteMetByABusyGatewayGoesOutAgain) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->sidebar_hidden = true;  // no dictionary poll beside the write
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy() && !app_->auto_pdo_sync_deferred; }));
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
  EXPECT_EQ(app_->od_entries[*velocity].default_value, "4321");
  EXPECT_EQ(drive->with([](auto& d) { return d.object_u32(0x6081, 0); }), 4321u);
}

TEST_F(StudioEndToEnd, LosingTheGatewayClosesThePortOnce) {
  auto drive = add_drive(3);
  ASSERT_TRUE(open());
  drive->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  app_->link->send_nmt(3, 1);
  ASSERT_TRUE(pump_until([&] { return app_->drive_feedback.contains(3); }));
  gw_.hang_up();
  ASSERT_TRUE(pump_until([&] { return !app_->connected(); }));
  // Whatever is still queued is handled; the close ran once.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(log_with("Serial port disconnected").size(), 1u);
  EXPECT_TRUE(app_->drive_feedback.empty());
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
