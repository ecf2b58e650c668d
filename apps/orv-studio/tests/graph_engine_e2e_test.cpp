// The engine thread App::create starts, streaming a profile move through the real serial link to the
// gateway simulator's TX-FIFO and a drive simulator in cyclic synchronous position mode.
#include <gtest/gtest.h>

#include <cmath>

#include "support/e2e_fixture.hpp"

using namespace std::chrono_literals;
using graph_engine::EngineCommand;
using graph_engine::EngineEvent;
namespace dsim = sim::drive;

namespace {

class GraphEngineEndToEnd : public EndToEnd {
 protected:
  // The engine paces its sends on the gateway's SYNC timer, which loses no SYNC: a simulator thread
  // the scheduler held back sends the ones it owes, or the FIFO fills behind the skipped ones.
  GraphEngineEndToEnd() { can_options.sync_catch_up = true; }

  /// Sends one SDO write and waits until the drive shows its effect.
  bool write_until(std::uint16_t index, std::uint8_t size, std::uint32_t value,
                   const std::function<bool(const dsim::State&)>& done) {
    app_->send_sdo_write(3, index, 0, size, value);
    return pump_until([&] { return done(drive_->state()); });
  }

  std::shared_ptr<dsim::DriveRunner> drive_;
};

}  // namespace

TEST_F(GraphEngineEndToEnd, ProfileMoveReachesTheTargetWithoutFollowingErrorOrOverflow) {
  drive_ = add_drive(3);
  ASSERT_TRUE(drive_);
  ASSERT_TRUE(open());
  drive_->start();
  ASSERT_TRUE(pump_until([&] { return has_node(3); }));
  // RPDO2 (0x303, synchronous) carries only the target position.
  drive_->with([](dsim::DriveSim& d) {
    d.set_object(0x1601, 0, 0);
    d.set_object(0x1601, 1, 0x607A0020);
    d.set_object(0x1601, 0, 1);
  });
  app_->conn.link->send_nmt(3, 1);
  ASSERT_TRUE(pump_until([&] { return drive_->state().nmt == dsim::Nmt::Operational; }));
  ASSERT_TRUE(write_until(0x6060, 1, 8, [](const auto& s) { return s.mode_display == 8; }));
  using P = dsim::PowerState;
  ASSERT_TRUE(write_until(0x6040, 2, 0x06, [](const auto& s) { return s.power == P::ReadyToSwitchOn; }));
  ASSERT_TRUE(write_until(0x6040, 2, 0x07, [](const auto& s) { return s.power == P::SwitchedOn; }));
  ASSERT_TRUE(write_until(0x6040, 2, 0x0F, [](const auto& s) { return s.power == P::OperationEnabled; }));
  app_->set_sync_period(1000);
  ASSERT_TRUE(pump_until([&] { return gw_.gateway_object(0x1006, 0) == 1000u; }));

  const double start = drive_->state().position;
  const double target = start + 3000;
  graph_engine::NodeParams main = graph_engine::default_params(3);
  main.start = main.target = start;
  main.vmax = 3000;
  main.amax = main.dmax = 30000;
  graph_engine::NodeParams out = graph_engine::default_params(3);
  out.object = 0x607A;
  out.rpdo_number = 2;
  app_->sync.engine.send(EngineCommand::InstallAxis{{{out, true, 0}}, graph_engine::NodeKind::Profile, main, 3});
  app_->sync.engine.send(EngineCommand::Start{});
  app_->sync.engine.send(EngineCommand::MoveTo{3, target});

  bool started = false;
  std::size_t done = 0;
  // Observed now and then, however late the threads run: the demand only ever moves on towards the
  // target (a 0, stale or repeated-out-of-order set-point would show as a step back).
  double last_demand = start;
  bool backwards = false, beyond = false;
  const bool arrived = pump_until(
      [&] {
        for (auto& e : app_->sync.engine.take_events()) {
          started = started || e.is<EngineEvent::Started>();
          done += e.is<EngineEvent::TrajectoryDone>();
        }
        const auto s = drive_->state();
        const auto demand = static_cast<double>(s.demand_position);
        backwards = backwards || demand < last_demand;
        beyond = beyond || demand > target;
        last_demand = demand;
        return done >= 1 && s.position == static_cast<std::int32_t>(target);
      },
      15s);
  EXPECT_TRUE(started);
  ASSERT_TRUE(arrived) << "position " << drive_->state().position << ", want " << target;
  const auto s = drive_->state();
  EXPECT_EQ(s.power, P::OperationEnabled);
  EXPECT_EQ(s.emergencies, 0u);
  EXPECT_FALSE(backwards);
  EXPECT_FALSE(beyond);
  EXPECT_EQ(gw_.tx_fifo_overflows(), 0u);
  app_->sync.engine.send(EngineCommand::Stop{false});
  // The engine's reports went to this test, not to the studio: its frames are in no drive log.
  leave_writes_unchecked(drive_);
}
