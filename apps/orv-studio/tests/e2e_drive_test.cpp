// Drive commands and the calibration end to end: App without a window and real Messages, the real
// serial link, the gateway simulator on a pty and a drive simulator behind it.
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

#include "calib/calib_state.hpp"

using namespace std::chrono_literals;
using calib::CalibPhase;
using drive::Cia402State;

namespace {

constexpr std::uint8_t kNode = 3;

class DriveEndToEnd : public EndToEnd {
 protected:
  // The probe slows the drive's heartbeat to 1 s: the gateway must not call it lost meanwhile.
  DriveEndToEnd() { can_options.heartbeat_timeout = 3s; }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
    }
    EndToEnd::TearDown();
  }
  /// Drive 3 on the bus, selected as the target, its probe done; RPDO1 of drive and studio carries
  /// controlword and mode (the drive's default maps 0x60FF in place of 0x6060), TPDO1 also the
  /// mode display.
  std::shared_ptr<sim::drive::DriveRunner> target_drive(const std::function<void(sim::drive::Config&)>& tweak = {}) {
    auto drive = add_drive(kNode, tweak);
    EXPECT_TRUE(drive);
    if (!drive || !open()) return nullptr;
    drive->start();
    // After the boot-up, whose reset loads the defaults over anything set before it.
    EXPECT_TRUE(pump_until([&] { return has_node(kNode); }));
    drive->with([](sim::drive::DriveSim& d) {
      map_drive_control_pdos(d);
      return 0;
    });
    app_->update(Message::SelectNode{NodeTarget::known(kNode)});
    EXPECT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));
    map_studio_control_pdos();
    return drive;
  }
  /// Runs the Tick (as the shell's 50 ms timer would, faster) until `pred` holds.
  bool tick_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      app_->update(Message::Tick{});
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  /// Types `text` into the sidebar row of (index, 0) once the bus is free, and waits until the
  /// drive holds `want` there.
  void typed(sim::drive::DriveRunner& drive, std::uint16_t index, const char* text, std::uint32_t want) {
    const auto row = row_of(index, 0);
    ASSERT_TRUE(row);
    ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));
    app_->write_od_value(*row, text);
    ASSERT_TRUE(tick_until([&] {
      return drive.with([&](auto& d) { return d.object_u32(index, 0); }) == want && !app_->is_bus_busy();
    })) << std::hex << index << " <- " << text;
  }
  void operational() {
    app_->update(Message::SendNmt{NmtCommand::Start});
    // The Tick: the probe that every heartbeat starts may meet a busy gateway and step again later.
    ASSERT_TRUE(tick_until([&] {
      return app_->live_feedback_of(kNode) && node_operational() && !app_->is_bus_busy();
    }));
  }
  bool node_operational() const {
    const auto n = std::find_if(app_->dict.nodes.begin(), app_->dict.nodes.end(), [](auto& i) { return i.node_id == kNode; });
    return n != app_->dict.nodes.end() && n->state == data::NodeState::Operational;
  }
  /// The studio's live statusword of the drive.
  std::uint16_t live_statusword() const { return app_->live_feedback_of(kNode).value_or(drive::LiveFeedback{}).statusword; }
  /// Sends a controlword command and waits until the decoded live state is `want`.
  void command(Cia402Command c, Cia402State want) {
    app_->update(Message::SendControlword{c});
    EXPECT_TRUE(pump_until([&] { return app_->drive_state_of(kNode) == want; }))
        << display_name(c) << ": statusword 0x" << std::hex << live_statusword();
  }
};

/// A gateway that waits 3 s for a drive's SDO answer.
class SlowDriveEndToEnd : public DriveEndToEnd {
 protected:
  SlowDriveEndToEnd() { can_options.sdo_timeout = 3s; }
};

}  // namespace

TEST_F(DriveEndToEnd, StateMachineThenAProfilePositionMove) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  // Enabled in the EDS default mode (profile velocity at 2,000 counts/s) the drive would run for as
  // long as the steps below take; on a loaded machine it ran far from the position profile position
  // then holds, which never reported its target reached. It stands instead.
  drive->with([](sim::drive::DriveSim& d) {
    d.set_object(0x60FF, 0, 0);
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(operational());
  EXPECT_EQ(app_->drive_state_of(kNode), Cia402State::SwitchOnDisabled);

  command(Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn);
  command(Cia402Command::SwitchOn, Cia402State::SwitchedOn);
  command(Cia402Command::EnableOperation, Cia402State::OperationEnabled);
  // Enabled and halted (target reached: standing): enabling starts no motion by itself.
  EXPECT_EQ(live_statusword(), 0x0637);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::OperationEnabled);
  // Every frame carries the mode the drive displays (the EDS default, profile velocity).
  EXPECT_EQ(log_with("[SEND] RPDO 0x203 <- cw=0x010F mode=3 (Enable Op) node 3 (DLC 3)").size(), 1u);

  // Profile position, written by RPDO on the enabled drive and confirmed by its mode display.
  app_->update(Message::SelectMode{data::OperationMode::PP});
  app_->update(Message::WriteMode{});
  ASSERT_TRUE(tick_until([&] { return !app_->drive_panel.mode_confirm_deadline; }));
  EXPECT_EQ(log_with("[OK] Mode confirmed by 0x6061: Profile Position (1)").size(), 1u);
  EXPECT_EQ(drive->state().mode_display, 1);

  drive->with([](sim::drive::DriveSim& d) {
    d.set_object(0x607A, 0, 2000);
    d.set_object(0x6081, 0, 40000);
    d.set_object(0x6083, 0, 400000);
    d.set_object(0x6084, 0, 400000);
    return 0;
  });
  ASSERT_TRUE(pump_until([&] { return (live_statusword() & 0x0400) != 0; })) << "standing: target reached";
  const auto reached_before = app_->observed.target_reached_counts[kNode];
  app_->update(Message::ModeCommand{ModeButton{false, 0, data::OperationMode::PP}});
  EXPECT_EQ(app_->drive_panel.last_controlword, 0x001F);
  EXPECT_EQ(app_->shell.status_text, "[PP] New Set-point → 0x6040 = 0x001F, node 3");
  ASSERT_TRUE(pump_until([&] {
    return drive->state().position == 2000 && app_->observed.target_reached_counts[kNode] > reached_before;
  })) << "position " << drive->state().position;
}

TEST_F(DriveEndToEnd, AFaultReportedWithBit5IsResetByFaultReset) {
  auto drive = target_drive([](sim::drive::Config& c) { c.fault_keeps_bit5 = true; });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  drive->with([](sim::drive::DriveSim& d) {
    d.inject_fault(0x2310);
    return 0;
  });
  ASSERT_TRUE(pump_until([&] { return app_->drive_state_of(kNode) == Cia402State::Fault; }))
      << "statusword 0x" << std::hex << live_statusword();
  EXPECT_EQ(live_statusword(), 0x0238);
  // The emergency leaves the node's NMT state unknown until its next heartbeat.
  ASSERT_TRUE(pump_until([&] { return node_operational(); }));

  command(Cia402Command::FaultReset, Cia402State::SwitchOnDisabled);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::SwitchOnDisabled);
  EXPECT_EQ(drive->state().error_code, 0u);
}

TEST_F(DriveEndToEnd, CalibrationAllRunsTheSupportedSubmodesAndFillsTheResults) {
  auto drive = target_drive([](sim::drive::Config& c) { c.calib_support_mask = 0x05; });
  ASSERT_TRUE(drive);
  // The probe read the drive's support mask.
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x05u; }));

  // Profile position before the calibration: the mode it comes back to.
  app_->update(Message::SelectMode{data::OperationMode::PP});
  ASSERT_TRUE(tick_until([&] {
    // A write that met the probe's or the poll's SDO traffic is skipped: the user clicks again.
    if (drive->state().mode_display != 1 && !app_->drive_panel.mode_confirm_deadline && !app_->is_busy())
      app_->update(Message::WriteMode{});
    return drive->state().mode_display == 1 && !app_->drive_panel.mode_confirm_deadline;
  }));

  app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::All)}});
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
  EXPECT_EQ(app_->calib.phase, CalibPhase::SetMode);
  ASSERT_TRUE(tick_until([&] { return app_->calib.phase == CalibPhase::Saved || app_->calib.phase == CalibPhase::Error; },
                         20s));
  EXPECT_EQ(app_->calib.phase, CalibPhase::Saved);
  const auto s = drive->state();
  EXPECT_EQ(s.calib_runs, (std::vector<std::int16_t>{1, 3}));
  EXPECT_EQ(s.stores, 1u);
  // The drive leaves the calibration mode (-1): an Enable Op after it must not enable it there.
  EXPECT_TRUE(tick_until([&] { return drive->state().mode_display == 1 && !app_->calib_bus.mode_restoring; }))
      << "mode " << int{drive->state().mode_display};
  EXPECT_EQ(app_->drive_panel.selected_mode, data::OperationMode::PP);
  EXPECT_FALSE(app_->calib_bus.mode_note);
  EXPECT_EQ(log_with("the mode before the calibration").size(), 1u);
  using Sim = sim::drive::DriveSim;
  EXPECT_EQ(app_->calib.motor_params[0], Sim::calib_result_value(0x3011, 1, kNode));
  EXPECT_EQ(app_->calib.motor_params[5], Sim::calib_result_value(0x3011, 6, kNode));
  EXPECT_FALSE(app_->calib.motor_params[1]) << "inductance did not run";
  EXPECT_EQ(app_->calib.submode_results[1], calib::SubmodeResult::Done);
  EXPECT_EQ(app_->calib.submode_results[3], calib::SubmodeResult::Done);
  EXPECT_EQ(app_->calib.submode_results[2], calib::SubmodeResult::Unsupported);
  EXPECT_EQ(app_->calib.submode, calib::CalibSubmode::All);
  EXPECT_FALSE(app_->calib.active || app_->calib.all_mode || app_->calib_bus.poll.active);
}

// A calibration turns the motor: Close Device while one runs writes its halt before the port goes,
// and the drive ends the calibration instead of running on with nobody watching it.
TEST_F(DriveEndToEnd, ClosingThePortDuringACalibrationHaltsItFirst) {
  auto drive = target_drive([](sim::drive::Config& c) {
    c.calib_support_mask = 0x01;
    c.calib_duration = 60s;
  });
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x01u; }));
  app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
  ASSERT_TRUE(tick_until([&] { return drive->state().calib_running; }, 20s));

  app_->update(Message::Disconnect{});
  // The port closes once its halts are out, from the ticks.
  ASSERT_TRUE(tick_until([&] { return !app_->bridge.close_wait; }));
  EXPECT_FALSE(app_->connected());
  EXPECT_TRUE(pump_until([&] { return !drive->state().calib_running; }, 5s)) << "still calibrating";
  EXPECT_EQ(drive->state().controlword & 0x0100, 0x0100);
  EXPECT_EQ(log_with("[HALT] Before closing: halt 0x010F acknowledged by drive 3").size(), 1u);
}

// A calibration leaves the drive as it found it: enabled and halted when it was enabled (its old
// profile-velocity target of 1500 must not start it when the mode comes back), disabled when it
// was disabled; and it says so.
TEST_F(DriveEndToEnd, ACalibrationLeavesTheDriveAsItFoundIt) {
  auto drive = target_drive([](sim::drive::Config& c) { c.calib_support_mask = 0x01; });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x01u; }));
  struct Case {
    const char* what;
    bool enabled;
    const char* said;
  };
  for (const auto& c : {Case{"found enabled", true, "left enabled and halted"},
                        Case{"found disabled", false, "left disabled"}}) {
    SCOPED_TRACE(c.what);
    if (c.enabled) {
      command(Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn);
      command(Cia402Command::SwitchOn, Cia402State::SwitchedOn);
      command(Cia402Command::EnableOperation, Cia402State::OperationEnabled);
    } else {
      command(Cia402Command::DisableVoltage, Cia402State::SwitchOnDisabled);
    }
    drive->with([](sim::drive::DriveSim& d) {
      d.set_object(0x60FF, 0, 1500);
      return 0;
    });
    ASSERT_EQ(drive->state().mode_display, 3);
    ASSERT_TRUE(tick_until([&] { return !app_->is_busy(); }));
    app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
    app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
    ASSERT_EQ(app_->calib.phase, CalibPhase::SetMode);
    ASSERT_TRUE(tick_until([&] { return app_->calib.phase == CalibPhase::Done; }, 20s));
    ASSERT_TRUE(tick_until([&] { return drive->state().mode_display == 3 && !app_->calib_bus.mode_restoring; }));
    drive->with([](sim::drive::DriveSim& d) {
      d.clear_peak_velocity();
      return 0;
    });
    tick_until([] { return false; }, 500ms);
    const auto s = drive->state();
    EXPECT_EQ(s.peak_velocity, 0) << "the drive turned after the calibration";
    EXPECT_EQ(s.power, c.enabled ? sim::drive::PowerState::OperationEnabled : sim::drive::PowerState::SwitchOnDisabled);
    if (c.enabled) {
      EXPECT_EQ(s.controlword & 0x0100, 0x0100);
    }
    EXPECT_FALSE(log_with(c.said).empty());
    // The mode's read-back put "SDO response [OK] 6061:00 = …" over the calibration's end notice.
    EXPECT_NE(app_->shell.status_text.find(c.said), std::string::npos) << app_->shell.status_text;
  }
}

// A Cancel that meets one of the enable chain's writes in flight: the gateway refuses the Cancel's
// words as busy, and the chain's word lands after them. Before, the drive stayed switched on (found
// disabled) or switched on without operation (found enabled): the busy refusal counted as the answer.
TEST_F(DriveEndToEnd, ACancelDuringTheEnableChainLeavesTheDriveAsItFoundIt) {
  auto drive = target_drive([](sim::drive::Config& c) { c.calib_support_mask = 0x01; });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x01u; }));
  using sim::drive::PowerState;
  struct Case {
    const char* what;
    bool enabled;
    PowerState want;
  };
  for (const auto& c : {Case{"found disabled", false, PowerState::SwitchOnDisabled},
                        Case{"found enabled", true, PowerState::OperationEnabled}}) {
    SCOPED_TRACE(c.what);
    if (c.enabled) {
      command(Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn);
      command(Cia402Command::SwitchOn, Cia402State::SwitchedOn);
      command(Cia402Command::EnableOperation, Cia402State::OperationEnabled);
    }
    ASSERT_TRUE(tick_until([&] { return !app_->is_busy() && !app_->calib_bus.mode_restoring; }));
    // The chain's "switch on" reaches the drive 150 ms late (within the gateway's SDO time-out).
    bus_.add_fault(sim::vcan::Fault::delay_by(150ms)
                       .matching([](const can_driver::CanFrame& f) {
                         const auto d = f.data();
                         return f.id().value() == 0x600u + kNode && d.size() == 8 && d[0] == 0x2B && d[1] == 0x40 &&
                                d[2] == 0x60 && d[4] == 0x07;
                       })
                       .times(1));
    app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
    app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
    ASSERT_TRUE(tick_until([&] { return app_->calib.phase == CalibPhase::Enable && app_->calib.enable_step == 1; }));
    app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Cancel)}});
    EXPECT_TRUE(tick_until([&] {
      return drive->state().power == c.want && !app_->calib_bus.leave_due && !app_->calib_bus.leave_token &&
             !app_->calib_bus.mode_restoring;
    }))
        << "power " << static_cast<int>(drive->state().power) << ", controlword 0x" << std::hex << drive->state().controlword;
    // And it stays so: no late word of the chain follows.
    tick_until([] { return false; }, 500ms);
    EXPECT_EQ(drive->state().power, c.want);
    EXPECT_EQ(drive->state().calib_running, false);
  }
}

// A Cancel behind a transfer that holds the gateway for longer than 20 busy backoffs (a slow drive
// on a loaded machine): the leave word gave up after its twentieth busy refusal and said "left
// disabled", and the chain's enable word, landing last, left a switched-on drive enabled.
TEST_F(SlowDriveEndToEnd, ACancelBehindALongTransferStillLeavesTheDriveAsItFoundIt) {
  auto drive = target_drive([](sim::drive::Config& c) { c.calib_support_mask = 0x01; });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x01u; }));
  command(Cia402Command::Shutdown, Cia402State::ReadyToSwitchOn);
  command(Cia402Command::SwitchOn, Cia402State::SwitchedOn);
  ASSERT_TRUE(tick_until([&] { return !app_->is_busy(); }));
  // The chain's "enable op 0x10F" reaches the drive 2 s late, within the gateway's time-out.
  bus_.add_fault(sim::vcan::Fault::delay_by(2s)
                     .matching([](const can_driver::CanFrame& f) {
                       const auto d = f.data();
                       return f.id().value() == 0x600u + kNode && d.size() == 8 && d[0] == 0x2B && d[1] == 0x40 &&
                              d[2] == 0x60 && d[4] == 0x0F && d[5] == 0x01;
                     })
                     .times(1));
  app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
  ASSERT_TRUE(tick_until([&] { return app_->calib.phase == CalibPhase::Enable && app_->calib.enable_step == 2; }));
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Cancel)}});
  EXPECT_TRUE(tick_until([&] {
    return drive->state().power == sim::drive::PowerState::SwitchedOn && !app_->calib_bus.leave_due &&
           !app_->calib_bus.leave_token && !app_->calib_bus.mode_restoring;
  }, 15s))
      << "power " << static_cast<int>(drive->state().power) << ", controlword 0x" << std::hex << drive->state().controlword;
  tick_until([] { return false; }, 500ms);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::SwitchedOn);
  EXPECT_EQ(drive->state().controlword, 0x0007);
  EXPECT_TRUE(log_with("could not be left").empty());
}

namespace {

/// A drive whose enable (Switched on -> Operation enabled) takes `delay`.
struct SlowEnable {
  const char* what;
  std::chrono::milliseconds delay;
  bool runs;  ///< the calibration runs; else it ends naming the step
};

void PrintTo(const SlowEnable& c, std::ostream* os) { *os << c.what; }

class SlowEnableCalibration : public DriveEndToEnd, public ::testing::WithParamInterface<SlowEnable> {};

}  // namespace

// The start bit went out on the acknowledgement of the enable word: a drive still switching on
// took it before it was enabled, saw no edge once it was, and the run waited on it for 600 s with
// the bit set. Each step waits for the state it asked for; a drive that never gets there ends the
// run named, and is left as found, never started.
TEST_P(SlowEnableCalibration, EachEnableStepWaitsForTheStateItAskedFor) {
  const auto& c = GetParam();
  auto drive = target_drive([&](sim::drive::Config& cfg) {
    cfg.calib_support_mask = 0x01;
    cfg.enable_delay = c.delay;
  });
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] { return app_->calib.supported_mask == 0x01u; }));
  ASSERT_TRUE(tick_until([&] { return !app_->is_busy(); }));
  app_->update(Message::CalibCommand{CalibCommand{calib::value(calib::CalibSubmode::Resistance)}});
  app_->update(Message::CalibCommand{CalibCommand{calib::command_value(calib::CalibAction::Start)}});
  ASSERT_TRUE(tick_until([&] { return app_->calib.phase == CalibPhase::Done || app_->calib.phase == CalibPhase::Error; },
                         20s))
      << "phase " << static_cast<int>(app_->calib.phase) << ", drive power " << static_cast<int>(drive->state().power);
  if (c.runs) {
    EXPECT_EQ(app_->calib.phase, CalibPhase::Done) << app_->shell.status_text;
    EXPECT_EQ(drive->state().calib_runs, (std::vector<std::int16_t>{1}));
    EXPECT_TRUE(tick_until([&] {
      return app_->calib.motor_params[0] == sim::drive::DriveSim::calib_result_value(0x3011, 1, kNode);
    }));
    return;
  }
  EXPECT_EQ(app_->calib.phase, CalibPhase::Error);
  const std::string said = "Calibration stopped: drive 3 did not report Operation enabled within 2000 ms of its step "
                           "0x6040 = 0x010F — the start was not sent";
  EXPECT_EQ(app_->shell.status_text, said);
  // Left as found (disabled): the enable it still waits on is called off.
  EXPECT_TRUE(tick_until([&] {
    return drive->state().power == sim::drive::PowerState::SwitchOnDisabled && !app_->calib_bus.leave_due &&
           !app_->calib_bus.leave_token && !app_->calib_bus.mode_restoring;
  }))
      << "power " << static_cast<int>(drive->state().power) << ", controlword 0x" << std::hex << drive->state().controlword;
  tick_until([] { return false; }, 500ms);
  const auto s = drive->state();
  EXPECT_EQ(s.power, sim::drive::PowerState::SwitchOnDisabled);
  EXPECT_TRUE(s.calib_runs.empty());
  EXPECT_EQ(s.controlword & 0x0010, 0) << "the start bit went out";
  EXPECT_EQ(app_->shell.status_text, said) << "the reason stays on the line";
}

INSTANTIATE_TEST_SUITE_P(Enable, SlowEnableCalibration,
                         ::testing::Values(SlowEnable{"300 ms", 300ms, true}, SlowEnable{"never", 3600s, false}),
                         [](const auto& info) { return info.param.runs ? "Takes300ms" : "NeverComes"; });

// A drive that ignores the halt bit in CSP and keeps its set-point through the enable follows that
// set-point at once: an enabling word typed in the sidebar holds it where the drive stands first.
TEST_F(DriveEndToEnd, AnEnablingWordTypedInACyclicModeHoldsTheSetPointWhereTheDriveStands) {
  const auto drive = target_drive([](sim::drive::Config& c) {
    c.cyclic_ignores_halt = true;
    c.csp_starts_at_position = false;
  });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  const auto write = [&](std::uint16_t index, const char* text, std::uint32_t want) {
    ASSERT_NO_FATAL_FAILURE(typed(*drive, index, text, want));
  };
  write(0x6060, "8", 8);
  write(0x6040, "6", 6);
  write(0x6040, "7", 7);
  ASSERT_TRUE(tick_until([&] { return app_->drive_state_of(kNode) == Cia402State::SwitchedOn; }));
  // A set-point left from before, far from where the drive stands.
  const auto stands = drive->state().position;
  write(0x607A, std::to_string(stands + 50000).c_str(), static_cast<std::uint32_t>(stands + 50000));
  const auto row = row_of(0x6040, 0);
  ASSERT_TRUE(row);
  app_->write_od_value(*row, "271");
  ASSERT_TRUE(tick_until([&] { return drive->state().controlword == 0x010F; }));
  // Given the time to run off towards the old set-point: it stands where it stood.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  ASSERT_TRUE(tick_until([&] { return std::chrono::steady_clock::now() >= until; }, 5s));
  EXPECT_NEAR(drive->state().position, stands, 4);
  EXPECT_EQ(app_->drive_state_of(kNode), Cia402State::OperationEnabled);
  EXPECT_FALSE(log_with("(set-point held before enabling)").empty());
}

// A position mode typed in the sidebar while the drive turns: it halts first, and the mode goes
// only once the drive stands, so that the set-point it holds in CSP is where it stopped. A drive
// that ignores the halt bit in CSP would otherwise turn back to where it was when the mode went.
TEST_F(DriveEndToEnd, APositionModeTypedWhileTheDriveTurnsWaitsUntilItStands) {
  const auto drive = target_drive([](sim::drive::Config& c) { c.cyclic_ignores_halt = true; });
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(operational());
  const auto write = [&](std::uint16_t index, const char* text, std::uint32_t want) {
    ASSERT_NO_FATAL_FAILURE(typed(*drive, index, text, want));
  };
  write(0x6060, "3", 3);
  write(0x6084, "10000", 10000);  // a heavy load: a second to stand from its speed
  write(0x60FF, "10000", 10000);
  write(0x6040, "6", 6);
  write(0x6040, "7", 7);
  write(0x6040, "15", 15);
  ASSERT_TRUE(tick_until([&] { return drive->state().velocity > 9000; })) << "turning";
  ASSERT_TRUE(tick_until([&] { return app_->motion.moving(kNode); })) << "seen turning";
  const auto row = row_of(0x6060, 0);
  ASSERT_TRUE(row);
  app_->write_od_value(*row, "8");
  std::optional<std::int32_t> at_mode;
  ASSERT_TRUE(tick_until([&] {
    if (!at_mode && drive->with([](auto& d) { return d.object_u32(0x6060, 0); }) == 8) at_mode = drive->state().position;
    return at_mode && !app_->is_bus_busy();
  })) << "the mode went";
  // Once it stood, not at its speed (10,000): where it is seen lags its last counts a little.
  EXPECT_LT(std::abs(drive->state().velocity), 500) << "it went once the drive stood";
  const auto until = std::chrono::steady_clock::now() + 500ms;
  ASSERT_TRUE(tick_until([&] { return std::chrono::steady_clock::now() >= until; }, 5s));
  EXPECT_NEAR(drive->state().position, *at_mode, 20) << "it holds where it stopped";
  EXPECT_EQ(drive->state().controlword & 0x0100, 0x0100) << "halted";
  EXPECT_FALSE(log_with("waits until the drive stands").empty());
}
