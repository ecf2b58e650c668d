// The steps that reset or reconfigure the bus (LSS, a CAN bit-rate switch, a gateway update) with a
// drive turning, through App::update on the recording link and the stepped clock: the halt goes
// first, the step waits for it on the ticks, and its own sends follow once the halt is out.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "canopen_gateway_sdk/ports.hpp"
#include "support/app_fixture.hpp"
#include "support/rpdo_config.hpp"

namespace {

using namespace std::chrono_literals;
using data::DataType;

constexpr std::uint8_t kNode = 5;

class BusStepHalts : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    list_the_port_as_a_gateway();  // a gateway update finds it by its serial number
  }
  void TearDown() override {
    canopen_gateway_sdk::set_port_provider(nullptr);
    AppFixture::TearDown();
  }

  /// A new studio with a gateway package chosen (its update ends at once, as failed, for want of a
  /// thread). Drive 5 operational and picked, its control RPDO known, enabled from the panel and
  /// reported turning at 2000 counts/s.
  void turning_drive() {
    fresh_app();
    app_.gateway_page.local = gateway::LocalFirmware{"/fw/gw-2.0.zip", std::vector<std::uint8_t>(16, 0xAB), 0x0200};
    app_.gateway_page.spawn = [](std::function<void()>) -> std::expected<gateway::JobThread, std::string> {
      return std::unexpected(std::string("no thread"));
    };
    connect_with_target(kNode, data::NodeState::Operational);
    app_.dict.pdo_configs = {rpdo(1, 0x200u + kNode, {{0x6040, 16, DataType::UNSIGNED16}, {0x6060, 8, DataType::INTEGER8}})};
    app_.dict.pdo_defaults = app_.dict.pdo_configs;
    app_.lss.node_id_input = "12";
    app_.lss.global_id_input = "12";
    app_.note_command(kNode, 0x6040, 0, 0x000F);
    app_.motion.report(kNode, 0x0237, 1000, 2000, now_);
    link_->clear();
  }
  /// The halt frame to the drive's control RPDO: its controlword carries the halt bit.
  bool halt_frame_sent() const {
    const auto is_halt = [](const canopen_gateway_sdk_codec::RawCanFrame& f) {
      return f.id == 0x200u + kNode && f.len >= 2 && (f.data[1] & 0x01) != 0;
    };
    return std::ranges::any_of(link_->sent_frames, is_halt) || std::ranges::any_of(link_->single_frames, is_halt);
  }
  void tick(std::chrono::milliseconds d) {
    advance(d);
    app_.update(Message::Tick{});
  }
};

struct Step {
  const char* what;
  Message ask;
  const char* status;                       // while the halts go out
  std::function<bool(const FakeBusLink&)> own_sends;  // the step's own traffic has begun
};

bool called(const FakeBusLink& l, std::string_view prefix) {
  return std::ranges::any_of(l.calls, [&](const std::string& c) { return c.starts_with(prefix); });
}

const Step kSteps[] = {
    {"LSS node-ID change", Message::LssChangeNodeId{}, "Halting the drives before the LSS renumbering…",
     [](const FakeBusLink& l) { return called(l, "sdo_read 5 0x1018") || called(l, "can 0x7E5"); }},
    {"LSS global switch", Message::LssGlobalSwitch{}, "Halting the drives before the LSS renumbering…",
     [](const FakeBusLink& l) { return called(l, "can 0x7E5"); }},
    {"CAN bit rate", Message::CanBitrateSelected{250'000}, "Halting the drives before switching the CAN bit rate to 250K…",
     [](const FakeBusLink& l) { return called(l, "sdo_read 5 0x1018") || called(l, "can 0x7E5") || called(l, "gw_write 0x2100"); }},
    {"gateway update", Message::GatewayFirmware{gateway::GatewayFirmwareMessage::StartUpdate},
     "Halting the drives before the gateway firmware update…",
     [](const FakeBusLink& l) { return called(l, "nmt 0 0x02") || called(l, "close"); }},
};

// The old close of these steps slept on the window's thread (on the wall clock, draining the bus
// itself) and sent the step's own frames before update returned: here nothing but the halt leaves
// until the drive shows it taken.
TEST_F(BusStepHalts, TheStepGoesOnlyOnceTheDriveShowsTheHaltTaken) {
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    turning_drive();
    app_.update(s.ask);
    EXPECT_TRUE(halt_frame_sent()) << testing::PrintToString(link_->calls);
    EXPECT_FALSE(s.own_sends(*link_)) << "before the halt is out: " << testing::PrintToString(link_->calls);
    ASSERT_TRUE(app_.bridge.close_wait);
    EXPECT_EQ(app_.shell.status_text, s.status);
    tick(50ms);
    EXPECT_FALSE(s.own_sends(*link_)) << testing::PrintToString(link_->calls);
    // The drive stands: the halt is taken.
    app_.motion.report(kNode, 0x0237, 1000, 0, now_);
    tick(50ms);
    EXPECT_FALSE(app_.bridge.close_wait);
    EXPECT_TRUE(s.own_sends(*link_)) << testing::PrintToString(link_->calls);
    EXPECT_NE(app_.shell.status_text, s.status) << "the status line moves on to the step's own";
    EXPECT_EQ(log_with("[HALT] Before closing: halt 0x010F written to drive 5 by RPDO, taken by the drive").size(), 1u);
    EXPECT_TRUE(log_with("not acknowledged").empty());
  }
}

// The gateway silent: nothing shows the halt taken and the halt by SDO gets no answer. The step
// goes on after the bounded wait, on the stepped clock, and the log says the halt is pending.
TEST_F(BusStepHalts, WithTheGatewaySilentTheStepGoesOnAfterTheBoundedWait) {
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    turning_drive();
    app_.update(s.ask);
    ASSERT_TRUE(halt_frame_sent());
    tick(900ms);
    EXPECT_FALSE(s.own_sends(*link_));
    // The halt by RPDO not seen taken within 1 s goes again by SDO.
    tick(200ms);
    EXPECT_TRUE(called(*link_, "sdo_write 5 0x6040:00 = 0x0000010F")) << testing::PrintToString(link_->calls);
    EXPECT_FALSE(s.own_sends(*link_));
    EXPECT_TRUE(app_.bridge.close_wait);
    tick(1100ms);
    EXPECT_FALSE(app_.bridge.close_wait);
    EXPECT_TRUE(s.own_sends(*link_)) << testing::PrintToString(link_->calls);
    EXPECT_EQ(log_with("[HALT] Before closing: halt 0x010F to drive 5 not acknowledged within 1 s (pending)").size(), 1u);
  }
}

// A second request while the halts are out: the window's close outranks every step and Close
// Device the bus steps; between bus steps the latest goes; Stop in the LSS dialog calls off a
// renumbering that waits. What is not done is said in the log.
TEST_F(BusStepHalts, ASecondRequestWhileTheHaltsAreOutGoesByRank) {
  struct Case {
    const char* what;
    std::vector<Message> asks;
    std::function<bool(const FakeBusLink&)> goes;  // what the studio does once the halt is out; none: nothing
    std::function<bool(const FakeBusLink&)> not_done;
    const char* log;
  };
  const auto lss = [](const FakeBusLink& l) { return called(l, "can 0x7E5") || called(l, "sdo_read 5 0x1018"); };
  const auto closed = [](const FakeBusLink& l) { return called(l, "close"); };
  const Case cases[] = {
      {"LSS, then the window's close", {Message::LssGlobalSwitch{}, Message::WindowCloseRequested{kMainWindowId, std::nullopt}},
       closed, lss, "[WARN] Not done: LSS renumbering, replaced by closing the serial port while the drives were halted"},
      {"Close Device, then LSS", {Message::Disconnect{}, Message::LssGlobalSwitch{}}, closed, lss,
       "[WARN] Not done: LSS renumbering, asked while the drives were halted before closing the serial port"},
      {"LSS, then a bit rate", {Message::LssGlobalSwitch{}, Message::CanBitrateSelected{250'000}},
       [](const FakeBusLink& l) { return called(l, "sdo_read 5 0x1018") || called(l, "gw_write 0x2100"); },
       [](const FakeBusLink& l) { return called(l, "can 0x7E5"); },
       "[WARN] Not done: LSS renumbering, replaced by changing the CAN bit rate while the drives were halted"},
      {"LSS, then Stop", {Message::LssGlobalSwitch{}, Message::LssStop{}}, nullptr, lss, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turning_drive();
    for (const auto& m : c.asks) app_.update(m);
    ASSERT_TRUE(app_.bridge.close_wait);
    app_.motion.report(kNode, 0x0237, 1000, 0, now_);
    tick(50ms);
    EXPECT_FALSE(app_.bridge.close_wait);
    if (c.goes) {
      EXPECT_TRUE(c.goes(*link_)) << testing::PrintToString(link_->calls);
    }
    EXPECT_FALSE(c.not_done(*link_)) << testing::PrintToString(link_->calls);
    if (c.log) {
      EXPECT_EQ(log_with(c.log).size(), 1u);
    }
    EXPECT_EQ(log_with("[HALT] Before closing: halt 0x010F written to drive 5 by RPDO, taken by the drive").size(), 1u);
  }
}

}  // namespace
