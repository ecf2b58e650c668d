// The dispatch end to end: App without a window, real Messages only, the real serial link, the
// gateway simulator on a pty and a drive simulator behind it.
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

class DispatchEndToEnd : public EndToEnd {
 protected:
  /// Position of the first frame received by the gateway at or after `from` that `match` accepts.
  std::optional<std::size_t> find_frame(std::size_t from, const std::function<bool(const codec::RawFrame&)>& match) {
    const auto frames = gw_.received();
    for (std::size_t i = from; i < frames.size(); ++i)
      if (match(frames[i])) return i;
    return std::nullopt;
  }
  static bool sync_write(const codec::RawFrame& f, bool zero) {
    if (f.cmd != codec::cmd::kGatewayOdWrite || f.payload.size() < 8 || f.payload[0] != 0x06 || f.payload[1] != 0x10)
      return false;
    const bool is_zero = f.payload[4] == 0 && f.payload[5] == 0 && f.payload[6] == 0 && f.payload[7] == 0;
    return is_zero == zero;
  }
  static bool nmt(const codec::RawFrame& f, std::uint8_t node, std::uint8_t cs) {
    return f.cmd == codec::cmd::kNmt && f.seq == node && f.payload == codec::Bytes{cs};
  }
};

TEST_F(DispatchEndToEnd, ConnectSelectNmtAndDisconnectDriveTheSimulator) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  app_->update(Message::Connect{path_});
  ASSERT_TRUE(app_->connected()) << app_->shell.status_text;
  drive->start();
  ASSERT_TRUE(tick_until([&] { return has_node(3); })) << "boot-up lists node 3";

  app_->update(Message::SelectNode{NodeTarget::known(3)});
  EXPECT_EQ(app_->dict.target, NodeTarget::known(3));
  // The probe reads the identity of node 3.
  ASSERT_TRUE(tick_until([&] {
    return find_frame(0, [](const codec::RawFrame& f) {
             return f.cmd == codec::cmd::kSdoRead && f.seq == 3 && f.payload.size() >= 3 && f.payload[0] == 0x18 &&
                    f.payload[1] == 0x10;
           }).has_value();
  }));
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));

  // Start: the drive goes Operational and SYNC starts with it.
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(tick_until([&] { return state_of(3) == data::NodeState::Operational && app_->sync.applied_us != 0; }));
  ASSERT_TRUE(tick_until([&] { return gw_.gateway_object(0x1006, 0).value_or(0) != 0; }));

  // Stop: the SYNC producer is switched off before the NMT frame goes out.
  const auto before = gw_.received().size();
  app_->update(Message::SendNmt{NmtCommand::Stop});
  ASSERT_TRUE(tick_until([&] { return drive->state().nmt == sim::drive::Nmt::Stopped; }));
  const auto sync_off = find_frame(before, [](const codec::RawFrame& f) { return sync_write(f, true); });
  const auto stop = find_frame(before, [](const codec::RawFrame& f) { return nmt(f, 3, 0x02); });
  ASSERT_TRUE(sync_off && stop);
  EXPECT_LT(*sync_off, *stop);
  EXPECT_EQ(gw_.gateway_object(0x1006, 0), std::optional<std::uint32_t>(0));
  ASSERT_TRUE(tick_until([&] { return state_of(3) == data::NodeState::Stopped; }));

  // Start again: Operational, and SYNC resumes.
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(tick_until([&] { return drive->state().nmt == sim::drive::Nmt::Operational; }));
  ASSERT_TRUE(tick_until([&] { return gw_.gateway_object(0x1006, 0).value_or(0) == app_->sync.period_us; }));

  // Disconnect: SYNC off first, then the port closes.
  const auto at_disconnect = gw_.received().size();
  app_->update(Message::Disconnect{});
  EXPECT_FALSE(app_->connected());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!find_frame(at_disconnect, [](const codec::RawFrame& f) { return sync_write(f, true); }) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(find_frame(at_disconnect, [](const codec::RawFrame& f) { return sync_write(f, true); }))
      << "the SYNC stop reached the gateway before the port closed";
  EXPECT_EQ(gw_.gateway_object(0x1006, 0), std::optional<std::uint32_t>(0));
  EXPECT_EQ(log_with("Serial port disconnected").size(), 1u);
}

}  // namespace
