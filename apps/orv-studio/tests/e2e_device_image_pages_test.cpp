// The pages beside the dictionary show what the drive sent, end to end: the gateway simulator on a
// pseudo-terminal, a simulated drive behind it, the real serial link.
#include "support/e2e_fixture.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "calib/calib_state.hpp"

using namespace std::chrono_literals;

namespace {

class DeviceImagePagesEndToEnd : public EndToEnd {
 protected:
  static constexpr std::uint8_t kNode = 3;
  /// Every result slot holds a value read.
  bool all_results_read() const {
    const auto& c = app_->calib;
    const auto full = [](const auto& slots) {
      return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
    };
    return c.result_reads.empty() && full(c.motor_params) && full(c.sensor_params) && full(c.phase_params);
  }
  void TearDown() override {
    print_log_if_failed();
    EndToEnd::TearDown();
  }
};

// The calibration page's results were read from the drive; a Reset Node put the drive's unsaved
// results back to its defaults, and the page kept showing the values read before as the drive's.
TEST_F(DeviceImagePagesEndToEnd, ACalibrationResultReadBeforeAResetIsNotShownAfterIt) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  // A result the drive holds in RAM, as a run leaves it until it is stored.
  drive->with([](sim::drive::DriveSim& s) { s.set_object(0x3011, 1, 4242); });
  app_->update(Message::CalibCommand{::CalibCommand{calib::command_value(calib::CalibAction::ReadResults)}});
  ASSERT_TRUE(tick_until([&] { return all_results_read() && !app_->is_bus_busy(); }, 20s));
  EXPECT_EQ(app_->calib.motor_params[0], 4242u) << "read from the drive";

  const auto boot_ups = log_with("Boot-Up node=3").size();
  const auto set_ups = log_with("PDO auto-setup written").size();
  app_->update(Message::SendNmt{NmtCommand::ResetNode});
  ASSERT_TRUE(tick_until([&] { return log_with("Boot-Up node=3").size() > boot_ups; })) << "the drive booted";
  ASSERT_EQ(drive->with([](sim::drive::DriveSim& s) { return s.object(0x3011, 1); }), (sim::drive::Bytes{0, 0, 0, 0}))
      << "with its default";
  for (const auto& slot : app_->calib.motor_params) EXPECT_FALSE(slot) << "unknown since the boot-up, until read again";
  for (const auto& slot : app_->calib.sensor_params) EXPECT_FALSE(slot);
  for (const auto& slot : app_->calib.phase_params) EXPECT_FALSE(slot);

  // Read again, once the probe and PDO set-up of the boot-up are done: the drive's own value.
  ASSERT_TRUE(tick_until([&] { return log_with("PDO auto-setup written").size() > set_ups && !app_->is_bus_busy(); }));
  app_->update(Message::CalibCommand{::CalibCommand{calib::command_value(calib::CalibAction::ReadResults)}});
  ASSERT_TRUE(tick_until([&] { return app_->calib.motor_params[0].has_value(); }, 20s));
  EXPECT_EQ(app_->calib.motor_params[0], 0u);
}

}  // namespace
