// The motion owner's rules in isolation: the controlword a command starts from, the enable word,
// the control RPDO as the studio last configured it, and the confirmation of a halt by feedback.

#include "drive/motion_owner.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using drive::MotionOwner;
using Instant = MotionOwner::Instant;

const Instant t0{std::chrono::seconds(100)};

TEST(MotionOwner, TheBaseKeepsTheEnableBitsTheDriveReportsOnceACommandHasSettled) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> commanded;
    std::chrono::milliseconds commanded_ago;
    std::optional<std::uint16_t> statusword;
    std::optional<std::uint16_t> read;
    std::uint16_t want;
  } cases[] = {
      {"nothing known", std::nullopt, 0ms, std::nullopt, std::nullopt, 0x0000},
      {"only a read", std::nullopt, 0ms, std::nullopt, 0x0006, 0x0006},
      {"enabled by another master after a read of 0", std::nullopt, 0ms, 0x0237, 0x0000, 0x000F},
      // A Resume in cyclic position holds the drive where it stands only when it knows it halted.
      {"a halt read back after the command", std::nullopt, 0ms, 0x0237, 0x010F, 0x010F},
      {"a halted read of a drive switched on since", std::nullopt, 0ms, 0x0233, 0x010F, 0x0107},
      {"a stale command of 0 on an enabled drive", 0x0000, 2s, 0x0237, std::nullopt, 0x000F},
      {"an old halted word on a drive switched on since", 0x010F, 2s, 0x0233, std::nullopt, 0x0107},
      {"the halt and mode bits stay the studio's", 0x015F, 2s, 0x0237, std::nullopt, 0x015F},
      {"a fresh command outranks the report still on its way", 0x000F, 50ms, 0x0233, std::nullopt, 0x000F},
      // A slow drive passes through switched on on its way to operation enabled: still the word asked.
      {"a drive still on its way up to the enable asked", 0x010F, 300ms, 0x0233, std::nullopt, 0x010F},
      {"a drive still on its way up to switched on", 0x0007, 300ms, 0x0231, std::nullopt, 0x0007},
      {"a disable not yet taken is no step up", 0x0007, 300ms, 0x0237, std::nullopt, 0x000F},
      {"a fault reset taken", 0x0080, 2s, 0x0250, std::nullopt, 0x0000},
      {"a fault shown after an enable", 0x000F, 2s, 0x0218, std::nullopt, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionOwner m;
    if (c.commanded) m.command(1, 0x6040, 0, *c.commanded, t0 - c.commanded_ago);
    EXPECT_EQ(m.base_controlword(1, c.statusword, c.read, t0), c.want);
  }
}

// Words sent into a silence may never have reached the drive: the state it reports wins at once,
// and with no report nothing is known of its enable bits, until it shows the word taken.
TEST(MotionOwner, AWordThatMayNotHaveReachedTheDriveIsNoStateOfIt) {
  MotionOwner m;
  m.command(1, 0x6040, 0, 0x0007, t0 - 300ms);
  EXPECT_EQ(m.base_controlword(1, 0x0231, std::nullopt, t0), 0x0007);  // believed on its way up
  m.doubt_controlwords();
  EXPECT_EQ(m.base_controlword(1, 0x0231, std::nullopt, t0), 0x0006);
  EXPECT_FALSE(m.knows_controlword(1, std::nullopt, std::nullopt));
  EXPECT_TRUE(m.knows_controlword(1, std::nullopt, 0x0006));
  m.report(1, 0x0231, std::nullopt, std::nullopt, t0);  // still ready: the word is not shown taken
  EXPECT_FALSE(m.knows_controlword(1, std::nullopt, std::nullopt));
  m.report(1, 0x0233, std::nullopt, std::nullopt, t0);
  EXPECT_TRUE(m.knows_controlword(1, std::nullopt, std::nullopt));
  m.doubt_controlword(1);
  m.command(1, 0x6040, 0, 0x000F, t0);  // a word sent since is trusted as any other
  EXPECT_TRUE(m.knows_controlword(1, std::nullopt, std::nullopt));
  EXPECT_EQ(m.base_controlword(1, 0x0233, std::nullopt, t0 + 50ms), 0x000F);
}

TEST(MotionOwner, EnablingCarriesTheHaltBit) {
  EXPECT_EQ(MotionOwner::enable_word(0x000F), 0x010F);
  EXPECT_EQ(MotionOwner::enable_word(0x001F), 0x011F);
  for (std::uint16_t other : {0x0006, 0x0007, 0x0002, 0x0080, 0x0000}) EXPECT_EQ(MotionOwner::enable_word(other), other);
}

// A control frame's other objects: never the dictionary's default for a motion target, and in a
// cyclic mode the drive's actual value (0x60FF = 2000 from the EDS started a drive nobody asked to).
TEST(MotionOwner, AFrameCarriesTheCommandedElseTheActualElseTheReadValue) {
  struct Case {
    const char* what;
    std::uint16_t index;
    std::int8_t mode;
    std::optional<std::uint32_t> commanded, read, fallback;
    bool reported;  ///< the drive reported position 5000 and velocity -300
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"commanded wins", 0x60FF, 3, 700, 100, 2000, true, 700},
      {"read, never commanded", 0x60FF, 3, std::nullopt, 100, 2000, true, 100},
      {"a motion target never read", 0x60FF, 3, std::nullopt, std::nullopt, 2000, true, 0},
      {"a motion target without a dictionary row", 0x6071, 4, std::nullopt, std::nullopt, std::nullopt, false, 0},
      {"another object never read", 0x6081, 3, std::nullopt, std::nullopt, 1000, true, 1000},
      {"CSP: the actual position over a stale read", 0x607A, 8, std::nullopt, 90000, 0, true, 5000},
      {"CSP without feedback: the read", 0x607A, 8, std::nullopt, 90000, 0, false, 90000},
      {"CSV: the actual velocity", 0x60FF, 9, std::nullopt, 100, 2000, true, static_cast<std::uint32_t>(-300)},
      {"PP: the read target, not the position", 0x607A, 1, std::nullopt, 90000, 0, true, 90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionOwner m;
    if (c.commanded) m.command(1, c.index, 0, *c.commanded, t0);
    if (c.reported) m.report(1, 0x0237, 5000, -300, t0);
    EXPECT_EQ(m.frame_value(1, c.index, 0, c.mode, c.read, c.fallback), c.want);
  }
}

data::PdoConfig control_rpdo_cob(std::uint8_t number, std::uint32_t cob) {
  data::PdoConfig p;
  p.kind = data::PdoKind::RPDO;
  p.number = number;
  p.enabled = true;
  p.cob_id = cob;
  p.comm_index = static_cast<std::uint16_t>(0x1400 + number - 1);
  p.mapping_index = static_cast<std::uint16_t>(0x1600 + number - 1);
  p.mappings = {{"cw", 0x6040, 0, data::DataType::UNSIGNED16, 16}, {"mode", 0x6060, 0, data::DataType::INTEGER8, 8}};
  return p;
}

// A controlword read says what the drive holds only while no controlword went to it since; a boot-up
// forgets the commands but not that they were sent after the read.
TEST(MotionOwner, AControlwordReadIsCurrentOnlyWhenNewerThanEveryCommand) {
  enum Step { ReadSent, ReadOk, ReadFailed, Command, BootUp };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool current;
  };
  const Case cases[] = {
      {"never read", {}, false},
      {"read, never commanded", {ReadSent, ReadOk}, true},
      {"read, then commanded", {ReadSent, ReadOk, Command}, false},
      {"read before a command that a boot-up forgot", {ReadSent, ReadOk, Command, BootUp}, false},
      {"commanded, then read", {Command, ReadSent, ReadOk}, true},
      {"read sent before the command, answered after it", {ReadSent, Command, ReadOk}, false},
      {"a failed read after the command", {ReadSent, ReadOk, Command, ReadSent, ReadFailed}, false},
      {"read after the boot-up", {Command, BootUp, ReadSent, ReadOk}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotionOwner m;
    for (const auto s : c.steps) {
      switch (s) {
        case ReadSent: m.read_sent(1, 0x6040, 0); break;
        case ReadOk: m.read_answered(1, 0x6040, 0, true); break;
        case ReadFailed: m.read_answered(1, 0x6040, 0, false); break;
        case Command: m.command(1, 0x6040, 0, 0x010F, t0); break;
        case BootUp: m.forget(1); break;
      }
    }
    EXPECT_EQ(m.read_is_current(1, 0x6040, 0), c.current);
    EXPECT_FALSE(m.read_is_current(2, 0x6040, 0));
  }
}

TEST(MotionOwner, TheControlRpdoIsTheOneTheStudioLastConfigured) {
  const std::vector<data::PdoConfig> pdos{control_rpdo_cob(1, 0x201), control_rpdo_cob(2, 0x301)};
  struct Case {
    const char* what;
    std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint32_t>> writes;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"as listed", {}, 0x201},
      {"RPDO1 disabled", {{0x1400, 1, 0x80000201}}, 0x301},
      {"RPDO1 unmapped", {{0x1600, 0, 0}}, 0x301},
      {"both disabled", {{0x1400, 1, 0x80000201}, {0x1401, 1, 0x80000301}}, std::nullopt},
      {"disabled, then enabled on a new identifier", {{0x1400, 1, 0x80000201}, {0x1400, 1, 0x00000281}}, 0x281},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionOwner m;
    for (const auto& [index, sub, value] : c.writes) m.command(1, index, sub, value, t0);
    const auto pdo = m.control_rpdo(1, pdos);
    ASSERT_EQ(pdo.has_value(), c.want.has_value());
    EXPECT_EQ(pdo ? std::optional(pdo->cob_id) : std::nullopt, c.want);
    EXPECT_TRUE(m.control_rpdo(2, pdos)) << "another node's writes are its own";
  }
}

TEST(MotionOwner, AHaltIsConfirmedByTheDrivesFeedbackOrReportedOnce) {
  constexpr std::uint16_t kEnabled = 0x0237;
  struct Report {
    std::chrono::milliseconds at;
    std::uint16_t statusword;
    std::optional<std::int32_t> position;
    std::optional<std::int32_t> velocity;
  };
  struct Case {
    const char* what;
    std::vector<Report> before;  // reports before the halt, which goes at 0 ms
    std::vector<Report> after;
    bool confirmed;
    bool cyclic = false;
  } cases[] = {
      {"velocity falling", {{-10ms, kEnabled, std::nullopt, 2000}}, {{20ms, kEnabled, std::nullopt, 800}}, true},
      {"velocity kept", {{-10ms, kEnabled, std::nullopt, 2000}}, {{20ms, kEnabled, std::nullopt, 1900}}, false},
      {"position standing", {{-10ms, kEnabled, 1020, std::nullopt}},
       {{10ms, kEnabled, 1030, std::nullopt}, {100ms, kEnabled, 1030, std::nullopt}, {210ms, kEnabled, 1030, std::nullopt}},
       true},
      // Reports that repeat a position for less (a drive whose reports came in a burst) are no proof.
      {"position repeated briefly", {{-10ms, kEnabled, 1020, std::nullopt}},
       {{10ms, kEnabled, 1030, std::nullopt}, {20ms, kEnabled, 1030, std::nullopt}, {250ms, kEnabled, 1490, std::nullopt},
        {400ms, kEnabled, 1790, std::nullopt}},
       false},
      // Two frames of one drive step, the window's thread starved between them: the drive moves on.
      {"one step's position taken far apart", {{-10ms, kEnabled, 1020, std::nullopt}},
       {{10ms, kEnabled, 1030, std::nullopt}, {260ms, kEnabled, 1030, std::nullopt}, {270ms, kEnabled, 1040, std::nullopt}},
       false},
      {"switched off", {}, {{20ms, 0x0250, std::nullopt, std::nullopt}}, true},
      // A profile velocity at speed reports its target reached as well.
      {"target reached is no confirmation", {}, {{300ms, kEnabled | 0x0400, std::nullopt, std::nullopt}}, false},
      {"no feedback at all", {}, {}, false},
      // A drive that stood before the halt shows nothing by standing on.
      {"standing before and after", {{-10ms, kEnabled, 1030, 0}},
       {{10ms, kEnabled, 1030, 0}, {100ms, kEnabled, 1030, 0}, {250ms, kEnabled, 1030, 0}}, false},
      // In a cyclic mode the drive stands once its stream does, halt or none.
      {"a cyclic stream that stopped", {{-10ms, kEnabled, 1020, 2000}},
       {{10ms, kEnabled, 1030, 0}, {100ms, kEnabled, 1030, 0}, {250ms, kEnabled, 1030, 0}}, false, true},
      {"a cyclic drive switched off", {{-10ms, kEnabled, 1020, 2000}}, {{20ms, 0x0250, 1030, 0}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionOwner m;
    for (const auto& r : c.before) m.report(1, r.statusword, r.position, r.velocity, t0 + r.at);
    m.halt_sent_by_rpdo(1, 0x010F, t0, c.cyclic);
    for (const auto& r : c.after) m.report(1, r.statusword, r.position, r.velocity, t0 + r.at);
    EXPECT_TRUE(m.take_unconfirmed_halts(t0 + 500ms).empty()) << "not before the bound";
    const auto unconfirmed = m.take_unconfirmed_halts(t0 + MotionOwner::kHaltConfirmWait);
    EXPECT_EQ(unconfirmed.empty(), c.confirmed);
    EXPECT_TRUE(m.take_unconfirmed_halts(t0 + 5s).empty()) << "reported once";
  }
}

}  // namespace

namespace {

// Which drives a halt path must halt besides a program's: one the studio set going that may still
// turn. A drive nobody here commanded, or one already halted, is left alone.
TEST(MotionOwner, AHaltPathHaltsADriveTheStudioSetGoingThatMayStillTurn) {
  struct Case {
    const char* what;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> commanded;  // object, value
    std::optional<std::uint16_t> statusword;
    std::optional<std::int32_t> velocity;
    std::uint16_t base;
    bool want;
  } cases[] = {
      {"resumed from the panel", std::pair{0x6040, 0x000F}, 0x0237, 0, 0x000F, true},
      {"a new set-point started", std::pair{0x6040, 0x001F}, 0x0237, 0, 0x001F, true},
      {"enabled from the panel: halted", std::pair{0x6040, 0x010F}, 0x0237, 0, 0x010F, false},
      {"halted, still braking", std::pair{0x6040, 0x010F}, 0x0237, 1500, 0x010F, false},
      {"a target velocity written to a drive enabled elsewhere", std::pair{0x60FF, 3000}, 0x0237, 0, 0x000F, true},
      {"switched on, coasting", std::pair{0x6040, 0x0007}, 0x0233, 800, 0x0007, true},
      {"switched on, standing", std::pair{0x6040, 0x0007}, 0x0233, 0, 0x0007, false},
      {"enabled and turning, nothing commanded here", std::nullopt, 0x0237, 2000, 0x000F, false},
      {"commanded, nothing reported since (a silent gateway)", std::pair{0x6040, 0x000F}, std::nullopt, std::nullopt,
       0x000F, true},
      {"only a profile velocity written", std::pair{0x6081, 5000}, 0x0233, 0, 0x0007, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionOwner m;
    if (c.commanded) m.command(1, c.commanded->first, 0, c.commanded->second, t0);
    if (c.statusword) m.report(1, *c.statusword, 0, c.velocity, t0);
    EXPECT_EQ(m.needs_halt(1, c.base), c.want);
  }
  MotionOwner m;
  m.command(1, 0x6040, 0, 0x000F, t0);
  m.forget(1);
  EXPECT_FALSE(m.needs_halt(1, 0x000F)) << "a boot-up: the drive starts from its own state";
}

}  // namespace
