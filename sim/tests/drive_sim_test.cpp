#include "sim/drive_sim.hpp"

#include <gtest/gtest.h>

#include "sim/drive_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "can_frames.hpp"
#include "sim/vcan.hpp"

using namespace std::chrono_literals;
using sim::drive::CanFrame;
using sim::drive::Clock;
using sim::drive::DriveSim;
using sim::drive::Nmt;

namespace {

using sim_test::dump;
using sim_test::frame;

constexpr std::uint8_t kNode = 3;
const Clock::time_point t0{};

std::vector<std::uint8_t> bytes(const CanFrame& f) { return {f.data().begin(), f.data().end()}; }

std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

CanFrame sdo_read(std::uint16_t index, std::uint8_t sub) {
  return frame(0x600 + kNode, {0x40, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub, 0, 0, 0, 0});
}

CanFrame sdo_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value, std::uint8_t size) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(0x23 | ((4 - size) << 2)), static_cast<std::uint8_t>(index),
                              static_cast<std::uint8_t>(index >> 8), sub};
  auto v = le32(value);
  d.insert(d.end(), v.begin(), v.end());
  return frame(0x600 + kNode, d);
}

CanFrame nmt(std::uint8_t cs, std::uint8_t node = kNode) { return frame(0x000, {cs, node}); }

// The drive with its boot-up already taken, at t0.
class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::drive::Config cfg;
    cfg.node_id = kNode;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    configure(cfg);
    auto d = DriveSim::create(cfg);
    ASSERT_TRUE(d) << d.error().to_string();
    drive.emplace(std::move(*d));
    auto boot = drive->power_on(t0);
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0], frame(0x703, {0x00}));
  }

  virtual void configure(sim::drive::Config&) {}

  // The one SDO reply to `request`; a failure when the drive sends anything else.
  std::vector<std::uint8_t> ask(const CanFrame& request) {
    auto out = drive->on_frame(request, now);
    EXPECT_EQ(out.size(), 1u) << dump(out);
    if (out.size() != 1) return {};
    EXPECT_EQ(out[0].id().value(), 0x580u + kNode);
    return bytes(out[0]);
  }
  // Writes and expects the download acknowledgement.
  void write(std::uint16_t index, std::uint8_t sub, std::uint32_t value, std::uint8_t size) {
    auto r = ask(sdo_write(index, sub, value, size));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], 0x60) << fmt::format("write of 0x{:04X}:{:02X} answered {}", index, sub, dump({frame(0x583, r)}));
  }
  std::uint32_t abort_of(const std::vector<std::uint8_t>& r) {
    if (r.size() != 8 || r[0] != 0x80) return 0;
    return r[4] | r[5] << 8 | r[6] << 16 | static_cast<std::uint32_t>(r[7]) << 24;
  }
  std::vector<CanFrame> run_until(Clock::time_point end, std::chrono::milliseconds tick = 1ms) {
    std::vector<CanFrame> all;
    while (now < end) {
      now += tick;
      auto out = drive->step(now);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }
  std::vector<CanFrame> with_id(const std::vector<CanFrame>& frames, std::uint32_t id) {
    std::vector<CanFrame> out;
    for (const auto& f : frames)
      if (f.id().value() == id) out.push_back(f);
    return out;
  }

  std::optional<DriveSim> drive;
  Clock::time_point now = t0;
};

}  // namespace

TEST_F(Drive, UploadsTheDeviceNameInSegments) {
  // 0x1008 is "QLX63_V1": eight bytes, one more than a segment holds.
  auto init = ask(sdo_read(0x1008, 0));
  EXPECT_EQ(init, (std::vector<std::uint8_t>{0x41, 0x08, 0x10, 0x00, 8, 0, 0, 0}));
  auto seg1 = ask(frame(0x603, {0x60, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(seg1, (std::vector<std::uint8_t>{0x00, 'Q', 'L', 'X', '6', '3', '_', 'V'}));
  auto seg2 = ask(frame(0x603, {0x70, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(seg2.size(), 8u);
  EXPECT_EQ(seg2[0], 0x1D);  // toggle 1, 6 bytes unused, last
  EXPECT_EQ(seg2[1], '1');
  // A repeated toggle aborts.
  ask(sdo_read(0x1008, 0));
  ask(frame(0x603, {0x60, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(abort_of(ask(frame(0x603, {0x60, 0, 0, 0, 0, 0, 0, 0}))), 0x05030000u);
}

TEST_F(Drive, ExpeditedTransfersAndTheirAborts) {
  EXPECT_EQ(ask(sdo_read(0x1018, 1)), (std::vector<std::uint8_t>{0x43, 0x18, 0x10, 0x01, 0xEE, 0x0B, 0, 0}));
  EXPECT_EQ(ask(sdo_read(0x6060, 0)), (std::vector<std::uint8_t>{0x4F, 0x60, 0x60, 0x00, 3, 0, 0, 0}));
  write(0x6081, 0, 1234, 4);
  EXPECT_EQ(drive->object_u32(0x6081, 0), 1234u);
  // The COB-IDs follow the node ID.
  EXPECT_EQ(drive->object_u32(0x1800, 1), 0x183u);

  struct Case {
    const char* what;
    CanFrame request;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"missing object", sdo_read(0x2222, 0), 0x06020000},
      {"missing sub-index", sdo_read(0x1018, 9), 0x06090011},
      {"write to a read-only object", sdo_write(0x1018, 1, 5, 4), 0x06010002},
      {"wrong length", sdo_write(0x6081, 0, 5, 2), 0x06070010},
      {"mode out of range", sdo_write(0x6060, 0, 5, 1), 0x06090030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(abort_of(ask(c.request)), c.code);
  }
  EXPECT_EQ(drive->object_u32(0x6081, 0), 1234u);
}

// What the drive hears and does not take goes into its probe, with why: an SDO download it aborts
// or hears while Stopped, an RPDO's fields (read by its own mapping) while it is not Operational or
// the RPDO is not valid, a synchronous RPDO a newer frame replaced before its SYNC. What it takes
// is no refusal.
TEST_F(Drive, ItsProbeRecordsWhatItRefusedAndWhy) {
  using Why = sim::drive::DriveProbe::Refused::Why;
  using Path = sim::drive::DriveProbe::Taken::Path;
  auto probe = std::make_shared<sim::drive::DriveProbe>();
  drive->set_probe(probe);
  drive->set_object(0x1600, 0, 0);
  drive->set_object(0x1600, 1, 0x60400010);
  drive->set_object(0x1600, 2, 0x60FF0020);
  drive->set_object(0x1600, 0, 2);
  const auto rpdo1 = frame(0x200 + kNode, {0x0F, 0x00, 0xD0, 0x07, 0x00, 0x00});
  struct Seen {
    Path path;
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t value;
    Why why;
    std::uint32_t code;
    bool operator==(const Seen&) const = default;
  };
  const auto refused = [&] {
    std::vector<Seen> out;
    for (const auto& r : probe->take().refused) out.push_back({r.path, r.field.index, r.field.sub, r.field.value, r.why, r.code});
    return out;
  };

  EXPECT_EQ(abort_of(ask(sdo_write(0x1018, 1, 5, 4))), 0x06010002u);
  write(0x6081, 0, 1234, 4);
  (void)drive->on_frame(rpdo1, now);  // pre-operational
  EXPECT_EQ(refused(), (std::vector<Seen>{{Path::Sdo, 0x1018, 1, 5, Why::Aborted, 0x06010002},
                                          {Path::Rpdo, 0x6040, 0, 0x0F, Why::NotOperational, 0},
                                          {Path::Rpdo, 0x60FF, 0, 2000, Why::NotOperational, 0}}));

  (void)drive->on_frame(nmt(0x01), now);
  (void)drive->on_frame(rpdo1, now);
  EXPECT_EQ(refused(), std::vector<Seen>{}) << "taken";
  drive->set_object(0x1400, 1, 0x80000200u + kNode);
  (void)drive->on_frame(rpdo1, now);
  EXPECT_EQ(refused(), (std::vector<Seen>{{Path::Rpdo, 0x6040, 0, 0x0F, Why::PdoNotValid, 0},
                                          {Path::Rpdo, 0x60FF, 0, 2000, Why::PdoNotValid, 0}}));

  // Synchronous: of two frames before a SYNC, the first is replaced.
  drive->set_object(0x1400, 2, 1);
  drive->set_object(0x1400, 1, 0x200u + kNode);
  (void)drive->on_frame(rpdo1, now);
  (void)drive->on_frame(frame(0x200 + kNode, {0x0F, 0x00, 0xE8, 0x03, 0x00, 0x00}), now);
  EXPECT_EQ(refused(), (std::vector<Seen>{{Path::Rpdo, 0x6040, 0, 0x0F, Why::Replaced, 0},
                                          {Path::Rpdo, 0x60FF, 0, 2000, Why::Replaced, 0}}));
  ASSERT_EQ(drive->held_rpdo_fields().size(), 2u) << "the newer frame waits for the SYNC";
  EXPECT_EQ(drive->held_rpdo_fields()[1].value, 1000u);
  (void)drive->on_frame(frame(0x080, {}), now);
  EXPECT_EQ(drive->object_u32(0x60FF, 0), 1000u);
  EXPECT_TRUE(drive->held_rpdo_fields().empty());

  (void)drive->on_frame(nmt(0x02), now);
  EXPECT_TRUE(drive->on_frame(sdo_write(0x6081, 0, 7, 4), now).empty());
  EXPECT_EQ(refused(), (std::vector<Seen>{{Path::Sdo, 0x6081, 0, 7, Why::Stopped, 0}}));
  EXPECT_EQ(drive->object_u32(0x6081, 0), 1234u);
  // The fields a frame carries by the drive's mapping, for a frame someone else dropped.
  const auto fields = drive->rpdo_fields(0x200 + kNode, bytes(rpdo1));
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[1].index, 0x60FF);
  EXPECT_EQ((*fields)[1].value, 2000u);
  EXPECT_FALSE(drive->rpdo_fields(0x555, bytes(rpdo1)));
}

TEST_F(Drive, NmtStatesAndHeartbeat) {
  // The heartbeat carries the state byte every 0x1017 ms (1000 in the file).
  auto beats = with_id(run_until(t0 + 2001ms, 10ms), 0x703);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(bytes(beats[0]), std::vector<std::uint8_t>{0x7F});

  EXPECT_TRUE(drive->on_frame(nmt(0x02), now).empty());
  EXPECT_EQ(drive->state().nmt, Nmt::Stopped);
  EXPECT_TRUE(drive->on_frame(sdo_read(0x1000, 0), now).empty()) << "no SDO while stopped";
  beats = with_id(run_until(now + 1000ms, 10ms), 0x703);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(bytes(beats[0]), std::vector<std::uint8_t>{0x04});

  // Another node's command changes nothing; a broadcast does.
  drive->on_frame(nmt(0x01, 9), now);
  EXPECT_EQ(drive->state().nmt, Nmt::Stopped);
  drive->on_frame(nmt(0x01, 0), now);
  EXPECT_EQ(drive->state().nmt, Nmt::Operational);

  // Reset node: the dictionary returns to its defaults and the drive boots again.
  write(0x6081, 0, 77, 4);
  write(0x1017, 0, 50, 2);
  auto out = drive->on_frame(nmt(0x81), now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], frame(0x703, {0x00}));
  EXPECT_EQ(drive->state().nmt, Nmt::PreOperational);
  EXPECT_EQ(drive->object_u32(0x6081, 0), 3000u);
  EXPECT_EQ(drive->object_u32(0x1017, 0), 1000u);

  // Reset communication keeps the application objects.
  write(0x6081, 0, 77, 4);
  write(0x1017, 0, 50, 2);
  drive->on_frame(nmt(0x82), now);
  EXPECT_EQ(drive->object_u32(0x6081, 0), 77u);
  EXPECT_EQ(drive->object_u32(0x1017, 0), 1000u);
}

TEST_F(Drive, ControlwordWalksThePowerStates) {
  EXPECT_EQ(drive->state().statusword, 0x0250);
  write(0x6040, 0, 0x06, 2);
  EXPECT_EQ(drive->state().statusword, 0x0231);
  write(0x6040, 0, 0x07, 2);
  EXPECT_EQ(drive->state().statusword, 0x0233);
  write(0x6040, 0, 0x0F, 2);
  EXPECT_EQ(drive->state().statusword, 0x0237);
  write(0x6040, 0, 0x00, 2);
  EXPECT_EQ(drive->state().statusword, 0x0250);
}

class SlowEnableDrive : public Drive {
 protected:
  void configure(sim::drive::Config& c) override { c.enable_delay = 300ms; }
};

// A drive whose enable takes 300 ms: it reports Switched on until then (and keeps being stepped
// meanwhile); the enable word held again does not restart it, another word cancels it.
TEST_F(SlowEnableDrive, EnablingTakesItsDelayAndAnotherWordCancelsIt) {
  write(0x6040, 0, 0x06, 2);
  EXPECT_EQ(drive->state().statusword, 0x0231) << "the other steps stay instant";
  write(0x6040, 0, 0x07, 2);
  write(0x6040, 0, 0x0F, 2);
  EXPECT_EQ(drive->state().statusword, 0x0233);
  EXPECT_EQ(drive->next_due(now), now) << "a sleeping runner would never end the enable";
  run_until(now + 150ms);
  write(0x6040, 0, 0x0F, 2);
  run_until(now + 140ms);
  EXPECT_EQ(drive->state().statusword, 0x0233) << "enabled before its time";
  run_until(now + 20ms);
  EXPECT_EQ(drive->state().statusword, 0x0237);

  // Back to Switched on, the enable asked again and overtaken by a shutdown: it never comes.
  write(0x6040, 0, 0x07, 2);
  write(0x6040, 0, 0x0F, 2);
  run_until(now + 100ms);
  write(0x6040, 0, 0x06, 2);
  run_until(now + 500ms);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::ReadyToSwitchOn);
  // From Ready to switch on straight to enable: the same wait.
  write(0x6040, 0, 0x0F, 2);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::SwitchedOn);
  run_until(now + 310ms);
  EXPECT_EQ(drive->state().power, sim::drive::PowerState::OperationEnabled);
}

class LossyDrive : public Drive {
 protected:
  void configure(sim::drive::Config& c) override {
    c.loses_control_frames = 4;
    c.record_writes = true;
  }
};

// A bus whose errors cost one control frame in four: the drive takes the others, and its probe
// names each frame it lost, so that a test tells a lost frame from one never sent.
TEST_F(LossyDrive, LosesOneControlFrameInFourAndSaysWhichItLost) {
  auto probe = std::make_shared<sim::drive::DriveProbe>();
  drive->set_probe(probe);
  drive->on_frame(nmt(0x01), now);
  drive->clear_writes();
  for (std::uint8_t cw : {0x06, 0x07, 0x0F, 0x07, 0x06, 0x07, 0x0F, 0x06})
    drive->on_frame(frame(0x200 + kNode, {cw, 0x00, 0, 0, 0, 0}), now);
  std::vector<std::uint32_t> taken;
  for (const auto& w : drive->writes())
    if (w.index == 0x6040) taken.push_back(w.value);
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{0x06, 0x07, 0x0F, 0x06, 0x07, 0x0F}));
  std::vector<std::uint32_t> lost;
  for (const auto& r : probe->take().refused) {
    EXPECT_EQ(r.why, sim::drive::DriveProbe::Refused::Why::Lost);
    EXPECT_EQ(r.cob, 0x200u + kNode);
    if (r.field.index == 0x6040) lost.push_back(r.field.value);
  }
  EXPECT_EQ(lost, (std::vector<std::uint32_t>{0x07, 0x06}));
}

class EnabledModeDrive : public Drive {
 protected:
  void configure(sim::drive::Config& c) override { c.mode_change_while_enabled = false; }
};

// A drive that takes a mode only with its power stage off refuses one while enabled, standing or
// not, and takes it once switched on.
TEST_F(EnabledModeDrive, RefusesAModeWhileEnabledAndTakesItSwitchedOn) {
  write(0x6060, 0, 3, 1);
  for (std::uint32_t cw : {0x06u, 0x07u, 0x0Fu}) write(0x6040, 0, cw, 2);
  EXPECT_EQ(abort_of(ask(sdo_write(0x6060, 0, 9, 1))), 0x0800'0022u);
  write(0x6040, 0, 0x07, 2);
  write(0x6060, 0, 9, 1);
  EXPECT_EQ(drive->state().mode_display, 9);
}

TEST_F(Drive, EventTimerAndSyncTpdos) {
  // TPDO1: event timer 20 ms, no inhibit time; TPDO2: every SYNC. Changes only while invalid.
  write(0x1800, 1, 0x80000183, 4);
  write(0x1800, 3, 0, 2);
  write(0x1800, 5, 20, 2);
  write(0x1800, 1, 0x183, 4);
  write(0x1801, 1, 0x80000283, 4);
  write(0x1801, 2, 1, 1);
  write(0x1801, 1, 0x283, 4);
  drive->on_frame(nmt(0x01), now);

  std::vector<Clock::time_point> at;
  std::size_t tpdo2 = 0;
  while (now < t0 + 200ms) {
    now += 1ms;
    auto out = drive->step(now);
    if (now.time_since_epoch() % 10ms == 0ms) {
      auto s = drive->on_frame(frame(0x080, {}), now);
      out.insert(out.end(), s.begin(), s.end());
      ++tpdo2;
      EXPECT_EQ(with_id(s, 0x283).size(), 1u) << "one TPDO2 per SYNC";
    }
    for (const auto& f : with_id(out, 0x183)) {
      at.push_back(now);
      EXPECT_EQ(f.size(), 6u);  // statusword and position
    }
  }
  ASSERT_GE(at.size(), 9u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 20ms) << i;
  EXPECT_EQ(tpdo2, 20u);

  // Stopped: no PDOs.
  drive->on_frame(nmt(0x02), now);
  auto quiet = run_until(now + 100ms);
  EXPECT_TRUE(with_id(quiet, 0x183).empty());
  EXPECT_TRUE(drive->on_frame(frame(0x080, {}), now).empty());
}

TEST_F(Drive, ALateStepSendsTheMissedTimerTpdosOnlyWhenAskedTo) {
  // TPDO1 every 1 ms, stepped every 5 ms for 100 ms: a restarting timer sends one frame a step.
  for (const bool catch_up : {false, true}) {
    SCOPED_TRACE(catch_up ? "catch up" : "restart");
    sim::drive::Config cfg;
    cfg.node_id = kNode;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    cfg.timer_catch_up = catch_up;
    auto d = DriveSim::create(cfg);
    ASSERT_TRUE(d) << d.error().to_string();
    drive.emplace(std::move(*d));
    now = t0;
    drive->power_on(now);
    write(0x1800, 1, 0x80000183, 4);
    write(0x1800, 3, 0, 2);
    write(0x1800, 5, 1, 2);
    write(0x1800, 1, 0x183, 4);
    drive->on_frame(nmt(0x01), now);
    std::size_t sent = 0;
    for (const auto end = now + 100ms; now < end;) {
      now += 5ms;
      sent += with_id(drive->step(now), 0x183).size();
    }
    EXPECT_NEAR(static_cast<double>(sent), catch_up ? 100 : 20, 2);
  }
}

TEST_F(Drive, PdoParametersChangeOnlyInOrder) {
  struct Step {
    const char* what;
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t value;
    std::uint8_t size;
    std::uint32_t code;  // 0: accepted
  };
  const Step steps[] = {
      {"mapping of a valid PDO", 0x1A00, 1, 0x60640020, 4, 0x08000022},
      {"COB-ID change of a valid PDO", 0x1800, 1, 0x185, 4, 0x06090030},
      {"type change of a valid PDO", 0x1800, 2, 1, 1, 0x08000022},
      {"invalidate", 0x1800, 1, 0x80000183, 4, 0},
      {"entry while sub 0 is 2", 0x1A00, 1, 0x60640020, 4, 0x08000022},
      {"sub 0 to zero", 0x1A00, 0, 0, 1, 0},
      {"unmappable object", 0x1A00, 1, 0x10000020, 4, 0x06040041},
      {"missing object", 0x1A00, 1, 0x22220020, 4, 0x06020000},
      {"wrong length", 0x1A00, 1, 0x60640010, 4, 0x06070010},
      {"entry 1", 0x1A00, 1, 0x60640020, 4, 0},
      {"entry 2", 0x1A00, 2, 0x606C0020, 4, 0},
      {"entry 3", 0x1A00, 3, 0x60410010, 4, 0},
      {"three entries, 80 bits", 0x1A00, 0, 3, 1, 0x06040042},
      {"more than eight entries", 0x1A00, 0, 9, 1, 0x06040042},
      {"two entries", 0x1A00, 0, 2, 1, 0},
      {"type change of the invalid PDO", 0x1800, 2, 1, 1, 0},
      {"validate with a new COB-ID", 0x1800, 1, 0x185, 4, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = ask(sdo_write(s.index, s.sub, s.value, s.size));
    ASSERT_EQ(r.size(), 8u);
    if (s.code == 0)
      EXPECT_EQ(r[0], 0x60);
    else
      EXPECT_EQ(abort_of(r), s.code);
  }
  // The new mapping goes out on SYNC under the new COB-ID.
  drive->on_frame(nmt(0x01), now);
  auto out = with_id(drive->on_frame(frame(0x080, {}), now), 0x185);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 8u);
}

// The frame paths keep the PDO and SYNC settings beside the dictionary: every way a setting
// changes (SDO, the drive's own firmware, a reset of communication) counts from the next frame on.
TEST_F(Drive, PdoAndSyncSettingsCountFromTheirChangeUntilAResetPutsTheDefaultsBack) {
  // TPDO1 on every SYNC.
  write(0x1800, 1, 0x80000183, 4);
  write(0x1800, 2, 1, 1);
  write(0x1800, 1, 0x183, 4);
  drive->on_frame(nmt(0x01), now);
  auto on_sync = [&](std::uint32_t sync_id, std::uint32_t tpdo_id) {
    return with_id(drive->on_frame(frame(sync_id, {}), now), tpdo_id).size();
  };
  EXPECT_EQ(on_sync(0x080, 0x183), 1u);

  write(0x1005, 0, 0x81, 4);
  EXPECT_FALSE(drive->addressed_by(frame(0x080, {})));
  EXPECT_EQ(on_sync(0x080, 0x183), 0u) << "the old SYNC identifier";
  EXPECT_EQ(on_sync(0x081, 0x183), 1u);

  drive->set_object(0x1800, 1, 0x80000183);
  EXPECT_TRUE(drive->on_frame(frame(0x081, {}), now).empty()) << "invalidated by the firmware";
  drive->set_object(0x1800, 1, 0x190);
  EXPECT_EQ(on_sync(0x081, 0x190), 1u);
  drive->set_object(0x1A00, 0, 1);
  auto one = with_id(drive->on_frame(frame(0x081, {}), now), 0x190);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 2u) << "the statusword alone";

  // RPDO1 (controlword and target velocity, applied at once) on an identifier of the firmware's.
  drive->set_object(0x1400, 1, 0x210);
  EXPECT_FALSE(drive->addressed_by(frame(0x203, {0x06, 0, 0, 0, 0, 0})));
  drive->on_frame(frame(0x210, {0x06, 0, 0, 0, 0, 0}), now);
  EXPECT_EQ(drive->state().controlword, 0x06);

  drive->on_frame(nmt(0x82), now);
  drive->on_frame(nmt(0x01), now);
  EXPECT_TRUE(drive->addressed_by(frame(0x080, {})));
  EXPECT_FALSE(drive->addressed_by(frame(0x081, {})));
  EXPECT_TRUE(drive->addressed_by(frame(0x203, {0x07, 0, 0, 0, 0, 0})));
  EXPECT_FALSE(drive->addressed_by(frame(0x210, {0x07, 0, 0, 0, 0, 0})));
  EXPECT_EQ(on_sync(0x080, 0x183), 0u) << "TPDO1 is event-driven again";
  auto event = with_id(run_until(now + 10ms), 0x183);
  ASSERT_FALSE(event.empty());
  EXPECT_EQ(event[0].size(), 6u) << "its mapping is the file's again";
}

TEST_F(Drive, CspJumpBeyondTheWindowFaultsWithAnEmergency) {
  write(0x6065, 0, 1000, 4);
  write(0x6060, 0, 8, 1);
  EXPECT_EQ(drive->state().mode_display, 8);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  drive->on_frame(nmt(0x01), now);
  const std::int32_t start = drive->state().position;

  // RPDO2 carries the mode and the target position; its type 1 applies it on the next SYNC.
  auto rpdo2 = [&](std::int32_t target) {
    std::vector<std::uint8_t> d{8};
    auto t = le32(static_cast<std::uint32_t>(target));
    d.insert(d.end(), t.begin(), t.end());
    drive->on_frame(frame(0x303, d), now);
    EXPECT_NE(drive->state().demand_position, target) << "before the SYNC";
    drive->on_frame(frame(0x080, {}), now);
  };
  for (int i = 1; i <= 10; ++i) {
    rpdo2(start + 5 * i);
    run_until(now + 1ms);
  }
  EXPECT_EQ(drive->state().position, start + 50);
  EXPECT_EQ(drive->state().statusword & 0x6F, 0x27);
  EXPECT_EQ(drive->state().emergencies, 0u);

  rpdo2(start + 100000);
  auto out = with_id(run_until(now + 2ms), 0x083);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bytes(out[0]), (std::vector<std::uint8_t>{0x11, 0x86, 0x01, 0, 0, 0, 0, 0}));
  EXPECT_EQ(drive->state().statusword & 0x4F, 0x08);
  EXPECT_EQ(drive->state().error_code, 0x8611);
  EXPECT_EQ(drive->object_u32(0x1001, 0), 1u);

  // Only the rising edge of bit 7 resets the fault, and the EMCY says so.
  write(0x6040, 0, 0x00, 2);
  EXPECT_EQ(drive->state().statusword & 0x4F, 0x08);
  auto reset = drive->on_frame(sdo_write(0x6040, 0, 0x80, 2), now);
  ASSERT_EQ(reset.size(), 2u) << dump(reset);
  EXPECT_EQ(reset[0], frame(0x083, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reset[1].id().value(), 0x583u);
  EXPECT_EQ(drive->state().statusword, 0x0250);
  EXPECT_EQ(drive->object_u32(0x1001, 0), 0u);
  EXPECT_EQ(drive->state().emergencies, 2u);
}

// A cyclic position stream reaches the drive in steps of one SYNC; the motor catches up on each in
// a few microseconds of simulated time. Its speed is that of the stream, so a halt brakes from the
// stream's speed: before, it braked from the catch-up's 0x607F and ran on for tens of thousands of counts.
TEST_F(Drive, AHaltDuringACspStreamBrakesFromTheStreamsSpeed) {
  write(0x6060, 0, 8, 1);
  write(0x607F, 0, 200000, 4);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  const std::int32_t start = drive->state().position;
  std::int32_t peak = 0;
  for (int i = 1; i <= 100; ++i) {  // 2400 counts/s: 12 counts every 5 ms
    write(0x607A, 0, static_cast<std::uint32_t>(start + 12 * i), 4);
    for (auto dt : {3us, 5us, 4992us}) {
      now += dt;
      drive->step(now);
      peak = std::max(peak, std::abs(drive->state().velocity));
    }
  }
  EXPECT_EQ(drive->state().position, start + 1200);
  EXPECT_GT(peak, 2400 / 2);
  EXPECT_LT(peak, 2 * 2400) << "0x606C during the stream";
  // The halt comes just after a set-point's catch-up.
  write(0x607A, 0, static_cast<std::uint32_t>(start + 1212), 4);
  now += 3us;
  drive->step(now);
  write(0x6040, 0, 0x010F, 2);
  const std::int32_t at_halt = drive->state().position;
  run_until(now + 500ms);
  EXPECT_EQ(drive->state().velocity, 0);
  EXPECT_LT(std::abs(drive->state().position - at_halt), 200) << "run-off after the halt";
}

TEST_F(Drive, ProfilePositionReachesItsTarget) {
  write(0x6060, 0, 1, 1);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  const std::int32_t start = drive->state().position;
  write(0x607A, 0, 3000, 4);
  write(0x6040, 0, 0x5F, 2);  // new set-point, relative
  EXPECT_TRUE(drive->state().statusword & 0x1000) << "set-point acknowledged";
  EXPECT_FALSE(drive->state().statusword & 0x0400);
  write(0x6040, 0, 0x4F, 2);
  EXPECT_FALSE(drive->state().statusword & 0x1000);
  run_until(now + 100ms);
  EXPECT_GT(drive->state().position, start);
  EXPECT_LT(drive->state().position, start + 3000);
  run_until(now + 3s, 5ms);
  EXPECT_EQ(drive->state().position, start + 3000);
  EXPECT_EQ(drive->state().velocity, 0);
  EXPECT_TRUE(drive->state().statusword & 0x0400) << "target reached";
}

class RefusingDrive : public Drive {
 protected:
  void configure(sim::drive::Config& c) override { c.takes_setpoints = false; }
};

// A drive that refuses the move: the set-point's edge gets no acknowledge and moves nothing.
TEST_F(RefusingDrive, AProfileSetpointIsNotTaken) {
  write(0x6060, 0, 1, 1);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  const std::int32_t start = drive->state().position;
  write(0x607A, 0, 3000, 4);
  write(0x6040, 0, 0x3F, 2);
  EXPECT_FALSE(drive->state().statusword & 0x1000);
  run_until(now + 200ms);
  EXPECT_EQ(drive->state().position, start);
  EXPECT_TRUE(drive->state().statusword & 0x0400) << "standing where it was";
}

// A move halted halfway and left for another mode is over: back in PP, a new set-point (without
// "change immediately") goes to its own target, not first to the old one.
TEST_F(Drive, AModeChangeEndsAHaltedProfileMove) {
  write(0x6060, 0, 1, 1);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  const std::int32_t start = drive->state().position;
  write(0x607A, 0, static_cast<std::uint32_t>(start - 5000), 4);
  write(0x6040, 0, 0x1F, 2);
  run_until(now + 100ms);
  write(0x6040, 0, 0x10F, 2);  // halt, the move unfinished
  run_until(now + 500ms);
  ASSERT_EQ(drive->state().velocity, 0);
  const std::int32_t halted = drive->state().position;
  ASSERT_GT(halted, start - 5000);
  write(0x6060, 0, 3, 1);
  write(0x6060, 0, 1, 1);
  write(0x607A, 0, static_cast<std::uint32_t>(halted + 2000), 4);
  write(0x6040, 0, 0x0F, 2);
  write(0x6040, 0, 0x1F, 2);
  run_until(now + 50ms);
  EXPECT_GT(drive->state().position, halted) << "it went on towards the old target";
  run_until(now + 3s, 5ms);
  EXPECT_EQ(drive->state().position, halted + 2000);
}

// ---- calibration mode ----------------------------------------------------------------------------

class CalibDrive : public Drive {
 protected:
  // Enabled in mode -1 with `submode` written, then the bit-4 edge.
  void start(std::int16_t submode) {
    write(0x1017, 0, 0, 2);  // no heartbeats in the way
    write(0x6060, 0, 0xFF, 1);
    for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
    write(0x3000, 1, static_cast<std::uint16_t>(submode), 2);
    write(0x6040, 0, 0x0F, 2);
    write(0x6040, 0, 0x1F, 2);
  }
  std::uint16_t statusword() { return drive->state().statusword; }
};

TEST_F(CalibDrive, ASubmodeRunsForItsTimeThenReportsDoneWithItsResults) {
  EXPECT_EQ(drive->object_u32(0x3000, 3), 0xFFu) << "every sub-mode by default";
  start(4);
  EXPECT_EQ(drive->state().mode_display, -1);
  EXPECT_TRUE(drive->state().calib_running);
  EXPECT_EQ(drive->object_u32(0x3000, 2), 0u);
  run_until(now + 150ms);
  EXPECT_EQ(statusword() & 0x2400, 0);
  run_until(now + 100ms);  // 200 ms by default
  EXPECT_FALSE(drive->state().calib_running);
  EXPECT_EQ(drive->object_u32(0x3000, 2), 0x0001u);
  EXPECT_EQ(statusword() & 0x2400, 0x0400);
  for (std::uint8_t s = 1; s <= 9; ++s)
    EXPECT_EQ(drive->object_u32(0x3013, s), DriveSim::calib_result_value(0x3013, s, kNode));
  EXPECT_EQ(drive->object_u32(0x3011, 1), 0u) << "only the sub-mode's own results";
  EXPECT_EQ(drive->state().calib_runs, (std::vector<std::int16_t>{4}));
  // Leaving operation enabled clears the end bits.
  write(0x6040, 0, 0x06, 2);
  EXPECT_EQ(drive->object_u32(0x3000, 2), 0u);
}

TEST_F(CalibDrive, UnsupportedOrFailingSubmodesEndWithBit13AndHaltCancels) {
  sim::drive::Config cfg;
  cfg.node_id = kNode;
  cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
  cfg.calib_support_mask = 0x05;
  cfg.calib_fail_mask = 0x04;
  drive.emplace(std::move(*DriveSim::create(cfg)));
  drive->power_on(now);
  EXPECT_EQ(drive->object_u32(0x3000, 3), 0x05u);
  start(2);  // not offered
  EXPECT_EQ(drive->object_u32(0x3000, 2), 0x0002u);
  EXPECT_EQ(statusword() & 0x2400, 0x2000);
  start(3);  // offered, but it fails at the end
  run_until(now + 250ms);
  EXPECT_EQ(drive->object_u32(0x3000, 2), 0x0002u);
  EXPECT_EQ(drive->object_u32(0x3011, 6), 0u);
  start(1);
  write(0x6040, 0, 0x010F, 2);  // halt
  EXPECT_FALSE(drive->state().calib_running);
  run_until(now + 250ms);
  EXPECT_EQ(statusword() & 0x2400, 0);
  EXPECT_EQ(drive->state().calib_runs, (std::vector<std::int16_t>{2, 3, 1}));
}

TEST_F(CalibDrive, StoreSnapshotAndRestoreNeedTheirSignatures) {
  start(1);
  run_until(now + 250ms);
  const auto rs = DriveSim::calib_result_value(0x3011, 1, kNode);
  ASSERT_EQ(drive->object_u32(0x3011, 1), rs);
  EXPECT_EQ(abort_of(ask(sdo_write(0x1010, 4, 0x12345678, 4))), 0x08000020u);
  write(0x1010, 4, 0x65766173, 4);  // factory snapshot
  write(0x1010, 1, 0x65766173, 4);  // store
  drive->set_object(0x3011, 1, 7);
  EXPECT_EQ(abort_of(ask(sdo_write(0x1011, 4, 0x65766173, 4))), 0x08000020u);
  write(0x1011, 4, 0x64616F6C, 4);  // restore the snapshot
  EXPECT_EQ(drive->object_u32(0x3011, 1), rs);
  const auto s = drive->state();
  EXPECT_EQ(s.stores, 1u);
  EXPECT_EQ(s.factory_snapshots, 1u);
  EXPECT_EQ(s.factory_restores, 1u);
  // What was stored survives a reset of the node.
  drive->on_frame(nmt(0x81), now);
  EXPECT_EQ(drive->object_u32(0x3011, 1), rs);
}

// ---- sleeping until due --------------------------------------------------------------------------

// Two drives get the same frames at the same times: one is stepped every millisecond, the other
// only once next_due says a step can do something. What the second skips must change nothing: both
// send the same frames at the same times, through heartbeats, event-timer TPDOs with their inhibit
// time, a profile move, a quick stop and a fault of the drive's own.
TEST(DriveSleep, SteppedOnlyWhenDueItSendsWhatAStepEveryMillisecondSends) {
  auto make = [] {
    sim::drive::Config cfg;
    cfg.node_id = kNode;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    auto d = DriveSim::create(cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
  };
  DriveSim every = make(), lazy = make();
  struct Input {
    int at_ms;
    std::optional<CanFrame> frame;  // none: a fault of the drive's own
  };
  const std::vector<Input> inputs = {
      {10, sdo_write(0x1017, 0, 7, 2)},    {30, nmt(0x01)},  // TPDO1: event timer 5 ms, inhibit 2 ms
      {50, sdo_write(0x6060, 0, 1, 1)},    {60, sdo_write(0x6040, 0, 0x06, 2)},
      {61, sdo_write(0x6040, 0, 0x07, 2)}, {62, sdo_write(0x6040, 0, 0x0F, 2)},
      {63, sdo_write(0x607A, 0, 1500, 4)}, {64, sdo_write(0x6040, 0, 0x5F, 2)},
      {65, sdo_write(0x6040, 0, 0x4F, 2)}, {500, sdo_write(0x6040, 0, 0x02, 2)},  // quick stop while moving
      {800, std::nullopt},                 {900, nmt(0x80)},
  };
  std::vector<std::string> sent_every, sent_lazy;
  auto keep = [](std::vector<std::string>& log, int ms, const std::vector<CanFrame>& out) {
    if (!out.empty()) log.push_back(fmt::format("{} ms:\n{}", ms, dump(out)));
  };
  keep(sent_every, 0, every.power_on(t0));
  keep(sent_lazy, 0, lazy.power_on(t0));
  auto due = lazy.next_due(t0);
  int lazy_steps = 0;
  auto next_input = inputs.begin();
  for (int ms = 1; ms <= 1200; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    keep(sent_every, ms, every.step(now));
    if (now >= due) {
      keep(sent_lazy, ms, lazy.step(now));
      ++lazy_steps;
    }
    for (; next_input != inputs.end() && next_input->at_ms == ms; ++next_input) {
      if (next_input->frame) {
        keep(sent_every, ms, every.on_frame(*next_input->frame, now));
        keep(sent_lazy, ms, lazy.on_frame(*next_input->frame, now));
      } else {
        every.inject_fault(0x2310);
        lazy.inject_fault(0x2310);
      }
    }
    due = lazy.next_due(now);
  }
  EXPECT_EQ(sent_lazy, sent_every);
  EXPECT_EQ(lazy.state().position, every.state().position);
  std::string all;
  for (const auto& s : sent_every) all += s;
  for (const char* id : {"703: 05", "183:", "083: 10 23"}) EXPECT_NE(all.find(id), std::string::npos) << id << " never sent";
  EXPECT_LT(lazy_steps, 900) << "it slept through no step";
}

// The runner sleeps while nothing is due: a frame or a caller that makes something due wakes it.
TEST(DriveSleep, ASleepingRunnerWakesForWhatAFrameOrACallerMakesDue) {
  sim::vcan::VirtualBus bus;
  sim::drive::Config cfg;
  cfg.node_id = kNode;
  cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
  cfg.heartbeat_ms = 0;  // nothing due after the boot-up
  auto d = DriveSim::create(cfg);
  ASSERT_TRUE(d) << d.error().to_string();
  auto runner = std::make_shared<sim::drive::DriveRunner>(bus, std::move(*d));
  auto host = bus.attach("host", [](const CanFrame&) {});
  auto from_drive = [&](std::uint32_t id, std::size_t n) {
    return bus.wait_records(
        [&](const std::vector<sim::vcan::Record>& r) {
          return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](const sim::vcan::Record& x) {
                   return x.sender == "drive3" && x.frame.id().value() == id;
                 })) >= n;
        },
        10s);
  };
  runner->start();
  ASSERT_TRUE(from_drive(0x703, 1)) << "boot-up";
  std::this_thread::sleep_for(100ms);  // let it fall asleep: only a wake-up can bring what follows

  ASSERT_TRUE(host->send(sdo_write(0x1017, 0, 10, 2)));
  EXPECT_TRUE(from_drive(0x703, 4)) << "heartbeats every 10 ms after the write";

  ASSERT_TRUE(host->send(sdo_write(0x1017, 0, 0, 2)));
  std::this_thread::sleep_for(100ms);
  runner->with([](DriveSim& drive) { drive.inject_fault(0x2310); });
  EXPECT_TRUE(from_drive(0x083, 1)) << "the emergency of a fault injected while it slept";
  runner->stop();
}

// ---- node profiles ----------------------------------------------------------------------------

namespace {

// A node of a profile, its boot-up taken at t0; every write recorded.
class ProfileNode : public Drive {
 protected:
  void SetUp() override {
    sim::drive::Config cfg;
    cfg.node_id = kNode;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    cfg.record_writes = true;
    configure(cfg);
    auto d = sim::drive::create_profile(profile(), cfg);
    ASSERT_TRUE(d) << d.error().to_string();
    drive.emplace(std::move(*d));
    ASSERT_EQ(drive->power_on(t0).size(), 1u);
  }
  virtual std::string profile() const = 0;
  std::uint32_t read_u32(std::uint16_t index, std::uint8_t sub) {
    auto r = ask(sdo_read(index, sub));
    if (r.size() != 8 || (r[0] & 0xE0) != 0x40) return 0xDEAD'BEEF;
    return r[4] | r[5] << 8 | r[6] << 16 | static_cast<std::uint32_t>(r[7]) << 24;
  }
};

class IoNode : public ProfileNode {
  std::string profile() const override { return "io"; }
};
class TimedDrive : public ProfileNode {
  std::string profile() const override { return "timed"; }
};
class NoisyDrive : public ProfileNode {
  std::string profile() const override { return "drive"; }
  void configure(sim::drive::Config& c) override { c.measured_noise = true; }
};
class FastTpdoDrive : public ProfileNode {
  std::string profile() const override { return "drive"; }
  void configure(sim::drive::Config& c) override { c.tpdo_period_ms = 1; }
};

using sim::drive::Write;

}  // namespace

TEST(NodeProfiles, AnUnknownProfileIsRefused) {
  EXPECT_FALSE(sim::drive::profile_config("servo"));
  EXPECT_FALSE(sim::drive::create_profile("servo"));
}

TEST_F(IoNode, HasNoDriveObjectsNoIdentityAndNoHeartbeatUntilWritten) {
  for (std::uint8_t s = 1; s <= 4; ++s) EXPECT_EQ(read_u32(0x1018, s), 0u) << "0x1018:" << int(s);
  EXPECT_EQ(read_u32(0x1000, 0) & 0xFFFF, 401u);
  for (std::uint16_t index : {0x6040, 0x6041, 0x6060, 0x6064, 0x3000})
    EXPECT_EQ(abort_of(ask(sdo_read(index, 0))), 0x06020000u) << fmt::format("0x{:04X}", index);
  EXPECT_TRUE(with_id(run_until(t0 + 3500ms, 10ms), 0x700 + kNode).empty()) << "0x1017 = 0: silent";
  write(0x1017, 0, 100, 2);
  EXPECT_GE(with_id(run_until(now + 500ms, 10ms), 0x700 + kNode).size(), 4u);
}

TEST_F(IoNode, RefusesTheMappingOfObjectsItLacksAndPdoSettingsItCannotTake) {
  write(0x1800, 1, 0x8000'0183, 4);  // invalid first
  write(0x1A00, 0, 0, 1);
  struct Case {
    const char* what;
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t value;
    std::uint8_t size;
    std::uint32_t abort;
  };
  const Case cases[] = {
      {"statusword", 0x1A00, 1, 0x6041'0010, 4, 0x0602'0000},
      {"actual position", 0x1A00, 1, 0x6064'0020, 4, 0x0602'0000},
      {"controlword into the RPDO", 0x1600, 1, 0x6040'0010, 4, 0x0800'0022},  // RPDO1 still valid
      {"five entries", 0x1A00, 0, 5, 1, 0x0609'0030},
      {"an extended identifier", 0x1800, 1, 0xA000'0183, 4, 0x0609'0030},
      {"identifier 0", 0x1800, 1, 0x8000'0000, 4, 0x0609'0030},
      {"a count over an empty entry", 0x1A00, 0, 2, 1, 0x0609'0030},
      {"the enable of an empty TPDO", 0x1800, 1, 0x183, 4, 0x0609'0030},
      {"a second TPDO", 0x1801, 1, 0x8000'0283, 4, 0x0602'0000},
      {"a second RPDO's mapping", 0x1601, 0, 0, 1, 0x0602'0000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(abort_of(ask(sdo_write(c.index, c.sub, c.value, c.size))), c.abort) << c.what;
  write(0x1400, 1, 0x8000'0203, 4);
  write(0x1600, 0, 0, 1);
  EXPECT_EQ(abort_of(ask(sdo_write(0x1600, 1, 0x6040'0010, 4))), 0x0602'0000u) << "controlword, RPDO invalid";

  // What it has, it maps: the inputs, wired to the outputs, come back on its TPDO.
  write(0x1600, 1, 0x6200'0108, 4);
  write(0x1600, 0, 1, 1);
  write(0x1400, 1, 0x203, 4);
  write(0x1A00, 1, 0x6000'0108, 4);
  write(0x1A00, 0, 1, 1);
  write(0x1800, 1, 0x183, 4);
  drive->on_frame(nmt(0x01), now);
  run_until(now + 5ms);
  drive->on_frame(frame(0x203, {0x5A}), now);
  const auto tpdos = with_id(run_until(now + 20ms), 0x183);
  ASSERT_FALSE(tpdos.empty());
  EXPECT_EQ(bytes(tpdos.back()), std::vector<std::uint8_t>{0x5A});
  // The record holds what it took, by its path; refusals are not in it.
  ASSERT_FALSE(drive->writes().empty());
  EXPECT_EQ(drive->writes().back(), (Write{Write::Path::Rpdo, 0x6200, 1, 0x5A}));
  EXPECT_EQ(drive->writes().front(), (Write{Write::Path::Sdo, 0x1800, 1, 0x8000'0183}));
  EXPECT_EQ(std::ranges::count_if(drive->writes(), [](const Write& w) { return w.index == 0x1801 || w.value == 5; }), 0);
}

TEST_F(TimedDrive, TransitionsTakeTheirTimeAndAMovingDriveRefusesModeAndSecondSetpoint) {
  using P = sim::drive::PowerState;
  write(0x6060, 0, 1, 1);
  write(0x6040, 0, 0x06, 2);
  EXPECT_EQ(drive->state().power, P::ReadyToSwitchOn);
  write(0x6040, 0, 0x07, 2);
  run_until(now + 15ms);
  EXPECT_EQ(drive->state().power, P::ReadyToSwitchOn) << "switched on before 20 ms";
  run_until(now + 10ms);
  EXPECT_EQ(drive->state().power, P::SwitchedOn);
  write(0x6040, 0, 0x0F, 2);
  run_until(now + 45ms);
  EXPECT_EQ(drive->state().power, P::SwitchedOn) << "enabled before 50 ms";
  run_until(now + 10ms);
  EXPECT_EQ(drive->state().power, P::OperationEnabled);

  // A move runs: a second set-point without "change immediately" gets no acknowledge, and the
  // mode stays.
  write(0x607A, 0, 100000, 4);
  write(0x6040, 0, 0x1F, 2);
  EXPECT_TRUE(drive->state().statusword & 0x1000);
  write(0x6040, 0, 0x0F, 2);
  run_until(now + 100ms);
  ASSERT_NE(drive->state().velocity, 0);
  write(0x607A, 0, 0, 4);
  write(0x6040, 0, 0x1F, 2);
  EXPECT_FALSE(drive->state().statusword & 0x1000) << "no buffer for a second set-point";
  EXPECT_EQ(abort_of(ask(sdo_write(0x6060, 0, 3, 1))), 0x0800'0022u);
  EXPECT_EQ(drive->state().mode_display, 1);
  // "Change immediately" is taken; standing (halted), the mode changes.
  write(0x6040, 0, 0x0F, 2);
  write(0x6040, 0, 0x3F, 2);
  EXPECT_TRUE(drive->state().statusword & 0x1000);
  write(0x6040, 0, 0x10F, 2);
  run_until(now + 3s, 5ms);
  ASSERT_EQ(drive->state().velocity, 0);
  write(0x6060, 0, 3, 1);
  EXPECT_EQ(drive->state().mode_display, 3);

  // A fault reset takes 30 ms.
  drive->inject_fault(0x2310);
  run_until(now + 1ms);
  ASSERT_EQ(drive->state().power, P::Fault);
  write(0x6040, 0, 0x80, 2);
  write(0x6040, 0, 0x00, 2);
  run_until(now + 25ms);
  EXPECT_EQ(drive->state().power, P::Fault) << "reset before 30 ms";
  run_until(now + 10ms);
  EXPECT_EQ(drive->state().power, P::SwitchOnDisabled);
  EXPECT_EQ(drive->state().error_code, 0);
}

TEST_F(NoisyDrive, ActualValuesJitterAtStandstillWhileTheMotionStaysExact) {
  write(0x6060, 0, 1, 1);
  for (std::uint16_t cw : {0x06, 0x07, 0x0F}) write(0x6040, 0, cw, 2);
  const std::int32_t start = drive->state().position;
  std::set<std::int32_t> positions;
  std::set<std::uint32_t> torques;
  for (int i = 0; i < 200; ++i) {
    run_until(now + 1ms);
    positions.insert(drive->state().position);
    torques.insert(*drive->object_u32(0x6077, 0));
    EXPECT_LE(std::abs(drive->state().position - start), 2);
    EXPECT_LE(std::abs(drive->state().velocity), 4);
  }
  EXPECT_GT(positions.size(), 2u) << "a flat line";
  EXPECT_GT(torques.size(), 2u);
  for (auto t : torques) EXPECT_NEAR(static_cast<double>(static_cast<std::int16_t>(t)), 30.0, 4.0) << "holding torque";

  // A move ends where it was sent, within the jitter.
  write(0x607A, 0, 3000, 4);
  write(0x6040, 0, 0x5F, 2);
  write(0x6040, 0, 0x4F, 2);
  run_until(now + 3s, 5ms);
  EXPECT_NEAR(drive->state().position, start + 3000, 2);
  EXPECT_TRUE(drive->state().statusword & 0x0400);
}

TEST_F(FastTpdoDrive, EveryTimedTpdoSendsAtTheRateAsked) {
  drive->on_frame(nmt(0x01), now);
  const auto out = run_until(now + 200ms);
  for (std::uint32_t id : {0x183u, 0x283u})  // the two the EDS maps
    EXPECT_GE(with_id(out, id).size(), 190u) << fmt::format("0x{:03X}", id);
}
