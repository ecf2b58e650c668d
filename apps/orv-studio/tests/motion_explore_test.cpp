// The motion explorer: random sequences of user actions against the studio's App on its real serial
// link, the gateway simulator on a pty and a drive simulator behind it, each checked on the drive's
// side after every action and between them:
//   - it never moves faster than the largest speed commanded since the last halt (+5 %), nor
//     against every direction commanded since then;
//   - it stands within a bounded time after any halt path (Stop, Halt, a disable, NMT, close, a
//     port switch, a silent gateway noticed, a fault, a calibration, a mode change while enabled);
//   - it never starts moving without a motion command since it last stood after a halt;
//   - the power state its controlword asks for is one the sequence asked for;
//   - every write and NMT command the drive took, the studio sent it (same object and value, in
//     order per path): its send log for the port and node is the receipt;
//   - every SDO download, RPDO field and stream field the studio's log shows sent arrived at the
//     drive, or the gateway (frozen, busy, TX-FIFO full, restarted, its port gone) or the drive
//     (not Operational, Stopped, an abort, a mode refused, a synchronous frame replaced) names its
//     drop, or it went into a pulled cable;
//   - the drive of the same node ID on the other port takes no write and hears no SYNC while
//     nobody picked it there, and a second drive on the port takes nothing the studio did not
//     send to it.
//
// Environment (all optional):
//   ORV_EXPLORE_SEED=N          first seed (sequence i runs seed N+i); default: a new one each run
//   ORV_EXPLORE_SEQUENCES=N     sequences to run; default: as many as ORV_EXPLORE_SECONDS allows
//   ORV_EXPLORE_SECONDS=S       time budget of the random test; default 25
//   ORV_EXPLORE_SHRINK_SECONDS  time for shrinking each failure (all end by the budget's end plus
//                               this); default 20
//   ORV_EXPLORE_SKIP_OPEN=0     also run the sequences of open findings (explore::known_open)
//   ORV_EXPLORE_REPLAY          a sequence's text (as printed) or "seed:N", for the Replay test
//   ORV_EXPLORE_DRIVE_VELOCITY  the drive's 0x60FF at power-on in place of the dictionary's 2000
//   ORV_EXPLORE_VARIANT         a drive unlike the stock simulator: cyclic-ignores-halt (bit 8 ignored
//                               in CSP and CSV), slow-enable (operation enabled 300 ms after it is asked),
//                               no-setpoint-ack (a profile set-point is not taken), timed (the drive
//                               profile with a real drive's timing and refusals), io-beside (an I/O
//                               node at 5 on the drive's bus), none; default: none, and in the random
//                               run each seed's own (a third of them draw a variant)
//   ORV_EXPLORE_MOTOR           stiff (0x607F = 200000, the explorer's own) or default (the drive's
//                               dictionary value); default: stiff, and in the random run each seed's
//                               own (a third of them run the default motor)
//   ORV_EXPLORE_DRIVES          1, or 2 for a second drive (node 2) on port A that nothing may reach;
//                               default: 1, and in the random run each seed's own (half of them draw 2)
//   ORV_EXPLORE_LOG_LINES=N     the studio log lines a failure shows (its last ones; a clean replay too); default 25
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "support/explore_rig.hpp"

using namespace std::chrono_literals;
using explore::Action;
using explore::Environment;
using explore::Kind;
using explore::Runner;
using explore::Sequence;
using explore::Verdict;
using explore::env_int;
using explore::environment_from_env;
using explore::kMaxMotorSpeed;
using explore::report;
using explore::run_once;
using Clock = std::chrono::steady_clock;

// ---- the explorer itself ------------------------------------------------------------------------

// Each run from seeds of its own; tools/explore.sh runs it for as long as asked. Kept out of the
// default run while open findings still break about one sequence in a hundred: a test run must not
// turn red by chance (the default run has FixedSeedsLeaveTheDriveAsCommanded below).
TEST(MotionExplorer, DISABLED_RandomSequencesLeaveTheDriveAsCommanded) {
  const auto first = static_cast<std::uint64_t>(
      env_int("ORV_EXPLORE_SEED").value_or(static_cast<std::int64_t>(std::random_device{}() % 100'000'000u * 10)));
  const auto count = env_int("ORV_EXPLORE_SEQUENCES");
  const auto budget = std::chrono::seconds(env_int("ORV_EXPLORE_SECONDS").value_or(25));
  const bool skip_open = env_int("ORV_EXPLORE_SKIP_OPEN").value_or(1) != 0;
  // Each failure shrinks for so long, and all of them end by the budget's end plus that, so that a
  // CI run with faults still ends in time.
  const auto shrink_time = std::chrono::seconds(env_int("ORV_EXPLORE_SHRINK_SECONDS").value_or(20));
  const auto shrink_until = Clock::now() + budget + shrink_time;
  std::cout << "explore: seeds from " << first << " (ORV_EXPLORE_SEED=" << first << " runs them again)" << std::endl;
  const auto start = Clock::now();
  std::size_t clean = 0, failed = 0, setups = 0, skipped = 0, named = 0;
  Runner runner;
  for (std::uint64_t i = 0;; ++i) {
    const auto seed = first + i;
    const auto [s, drawn] = explore::draw(seed);
    const auto env = environment_from_env(drawn);
    // Within the budget: no sequence starts that would end after it, once one ran (skipped seeds
    // are no run: a long first sequence after them still runs).
    const bool ran = clean + failed + setups > 0;
    if (count ? i >= static_cast<std::uint64_t>(*count) : (ran && Clock::now() + explore::expected_duration(s) > start + budget))
      break;
    if (const auto open = skip_open ? explore::known_open(s) : std::nullopt) {
      ++skipped;
      std::cout << "explore: seed " << seed << " skipped (" << *open << ")" << std::endl;
      continue;
    }
    const auto began = Clock::now();
    auto out = runner.run(s, env);
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (out.verdict.clean) {
      ++clean;
      // A line each, so that a run cut short still tells what it did.
      named += out.named_drops;
      std::cout << fmt::format("explore: seed {} ran clean ({:.1f} s, set-up {:.1f} s, {}{}{})", seed, took, out.setup_s,
                               describe(env),
                               out.misfiled ? fmt::format("; {} writes taken are logged under another port", out.misfiled) : "",
                               out.named_drops ? fmt::format("; {} sends dropped by name", out.named_drops) : "")
                << std::endl;
      continue;
    }
    if (out.verdict.invariant == "set-up") {
      ++setups;
      std::cout << "explore: seed " << seed << ": the rig did not come up (" << out.verdict.detail << ")\n";
      continue;
    }
    ++failed;
    Sequence cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(out.verdict.action + 1));
    // A fault that does not come back on a re-run is timing-dependent: shrinking it would spend the
    // whole shrink time on runs that mostly pass. It is reported as it broke.
    const auto rerun = runner.run(cut, env);
    if (rerun.verdict.clean || rerun.verdict.invariant != out.verdict.invariant) {
      ADD_FAILURE() << report(seed, env, s, out.verdict, cut, rerun.verdict, out.log)
                    << "  (did not break again on its re-run: timing-dependent, not shrunk)";
      continue;
    }
    std::size_t tries = 0;
    const auto shrunk = explore::shrink(
        cut, out.verdict.invariant, [&](const Sequence& t) { return runner.run(t, env).verdict; },
        std::min(shrink_until, Clock::now() + shrink_time), &tries);
    const auto again = runner.run(shrunk, env);
    ADD_FAILURE() << report(seed, env, s, out.verdict, shrunk, again.verdict, again.verdict.clean ? out.log : again.log)
                  << "  (" << tries << " shrink runs)";
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  std::cout << fmt::format("explore: {} sequences ran clean, {} failed, {} did not come up, {} skipped as open findings "
                           "(seeds {}..) in {:.1f} min: {:.1f} sequences/minute; {} sends of the clean ones dropped by name\n",
                           clean, failed, setups, skipped, first, minutes, (clean + failed) / std::max(minutes, 1e-3), named);
  EXPECT_EQ(setups, 0u) << "rigs that did not come up";
}

// The default run's share of the explorer: the same seeds every time (sequences that ran clean
// many times over on a loaded 2-core machine), the short ones among them, for as many as its
// budget holds. ctest gives it 120 s (tests/explore_timeout.cmake): 40 s of sequences, the last
// one started before them ending, and a failure's re-run, at twice their idle time on 2 loaded cores.
// Their mix is the one they were drawn with (explore::generate's default), on the stock simulator
// and the stiff motor; a failure prints the line that replays it, tools/explore.sh shrinks.
TEST(MotionExplorer, FixedSeedsLeaveTheDriveAsCommanded) {
  constexpr std::uint64_t kFirstSeed = 4'200'000;
  constexpr std::uint64_t kSeeds = 200;
  constexpr auto kLongest = 7s;
  constexpr auto kBudget = 40s;
  const auto start = Clock::now();
  std::size_t clean = 0, failed = 0;
  Runner runner;
  for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
    const auto s = explore::generate(seed);
    if (explore::expected_duration(s) > kLongest) continue;
    // The first always runs; no other starts that would end after the budget.
    if (clean + failed > 0 && Clock::now() + explore::expected_duration(s) > start + kBudget) break;
    auto out = runner.run(s);
    ASSERT_NE(out.verdict.invariant, "set-up") << "the rig did not come up: " << out.verdict.detail;
    if (out.verdict.clean) {
      ++clean;
      continue;
    }
    ++failed;
    const Sequence cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(out.verdict.action + 1));
    const auto rerun = runner.run(cut);
    ADD_FAILURE() << report(seed, environment_from_env(), s, out.verdict, cut, rerun.verdict, out.log)
                  << (rerun.verdict.clean ? "  (clean on its re-run: timing-dependent)" : "  (broke again on its re-run)");
  }
  std::cout << fmt::format("explore: {} fixed sequences ran clean, {} failed (seeds from {}) in {:.1f} s\n", clean, failed,
                           kFirstSeed, std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_GE(clean + failed, 1u);
}

// A rig put back between sequences starts where a new one does, whatever the sequence before left.
TEST(MotionExplorer, ARigPutBackStartsFromThePowerOnState) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  const auto fresh = runner.rig().power_on_state();
  // Left turning in a CSV stream with SYNC running.
  const auto v = runner.rig().run(*explore::parse("program/9/3000/1/4000@500"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  ASSERT_NE(runner.rig().power_on_state(), fresh) << "the sequence changed nothing a put-back could undo";
  ASSERT_EQ(runner.up(), std::nullopt);
  EXPECT_EQ(runner.rig().power_on_state(), fresh);
}

// The PDO page's write and the unplug do what their words say on the drive and the link, so that a
// clean run of them means the path ran.
TEST(MotionExplorer, PdoPageWritesAndAnUnplugReachTheDriveAndTheLink) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  ASSERT_EQ(rig.drive_u32(0x1600, 2), 0x60FF0020u);
  const auto v = rig.run(*explore::parse("pdo-write/0@100 pdo-write/3@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_EQ(rig.drive_u32(0x1600, 2), 0x607A0020u) << "0x60FF's slot maps the target position";
  EXPECT_EQ(rig.drive_u32(0x1400, 2), 1u) << "synchronous";
  EXPECT_EQ(rig.drive_u32(0x1400, 1) & 0x80000000u, 0u) << "valid again after the write";
  const auto w = rig.run(*explore::parse("pdo-write/2@100"));
  ASSERT_TRUE(w.clean) << w.invariant << ": " << w.detail;
  EXPECT_NE(rig.drive_u32(0x1400, 1) & 0x80000000u, 0u) << "disabled";

  ASSERT_EQ(runner.up(), std::nullopt);
  const auto u = runner.rig().run(*explore::parse("unplug/300@100"));
  ASSERT_TRUE(u.clean) << u.invariant << ": " << u.detail;
  EXPECT_TRUE(runner.rig().on_port_a()) << "connected again under the same name";
  EXPECT_TRUE(std::ranges::any_of(runner.rig().log_tail(400), [](const std::string& l) {
    return l.find("Serial port disconnected") != std::string::npos;
  })) << "the studio saw its link go";
}

// A silence and an unplug cut in two hold across the actions between their begin and end, and one
// the sequence leaves open ends with it; a seed's environment builds the rig it names.
TEST(MotionExplorer, SplitOutsideEventsHoldBetweenTheirEndsAndTheEnvironmentBuildsItsRig) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("silence-begin@2800 halt@100 write/3/1500@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_TRUE(rig.silence_noticed()) << "the gateway stayed silent across the actions after its begin";
  EXPECT_FALSE(rig.studio_finds_gateway_silent()) << "the silence left open ended with the sequence";

  ASSERT_EQ(runner.up(), std::nullopt);
  const auto u = runner.rig().run(*explore::parse("unplug-begin@300 stop@100 close-reopen@100 unplug-end@100"));
  ASSERT_TRUE(u.clean) << u.invariant << ": " << u.detail;
  EXPECT_TRUE(runner.rig().on_port_a()) << "connected again under the same name";

  ASSERT_EQ(runner.up(Environment{"slow-enable", true}), std::nullopt);
  EXPECT_EQ(runner.rig().drive_settings().enable_delay, 300ms);
  EXPECT_NE(runner.rig().drive_u32(0x607F, 0), static_cast<std::uint32_t>(kMaxMotorSpeed)) << "the dictionary's motor";
  ASSERT_EQ(runner.up(Environment{}), std::nullopt);
  EXPECT_EQ(runner.rig().drive_settings().enable_delay, 0ms);
  EXPECT_EQ(runner.rig().drive_u32(0x607F, 0), static_cast<std::uint32_t>(kMaxMotorSpeed));
}

// A CSP stream cut by a pulled cable: the engine's reports of its last frames come after the port
// closed, and its frames are logged under the port they went to, not the one open then (none).
TEST(MotionExplorer, TheStreamsFramesAreLoggedUnderThePortTheyWentTo) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("program/8/-44000/1/6900@800 unplug/200@100 nmt/129@100"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_GT(rig.receipts_matched(), 0u);
  EXPECT_EQ(rig.receipts_misfiled(), 0u) << "writes the drive took, logged under another port's name";
}

// The receipts can fail: every write of the studio's finds its send, and a frame another master
// sends to the drive, a controlword the studio itself sent before, is caught as taken unsent.
TEST(MotionExplorer, AWriteTheStudioDidNotSendIsCaughtByItsReceipt) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("shutdown@200 switch-on@200"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  EXPECT_GE(rig.receipts_matched(), 2u) << "the panel's words, each with its send";
  // RPDO1 as configure_drive maps it: controlword, target velocity, mode.
  const std::uint8_t frame[] = {0x06, 0x00, 0, 0, 0, 0, 3};
  rig.send_behind_the_studio(0x201, frame);
  const auto w = rig.run(*explore::parse("stop@100"));
  EXPECT_FALSE(w.clean);
  EXPECT_EQ(w.invariant, "receipt") << w.detail;
  EXPECT_NE(w.detail.find("RPDO 0x6040:00 = 0x6"), std::string::npos) << w.detail;
}

// The receipts hold the other way too: sends into a frozen gateway are named as its drops and pass,
// and a send the drive never got with nothing naming why (a drive that hears nothing) is caught.
TEST(MotionExplorer, ASendTheDriveNeverGotIsCaughtUnlessADropNamesIt) {
  Runner runner;
  ASSERT_EQ(runner.up(), std::nullopt);
  auto& rig = runner.rig();
  const auto v = rig.run(*explore::parse("silence-begin@300 shutdown@200 switch-on@200 silence-end@300"));
  ASSERT_TRUE(v.clean) << v.invariant << ": " << v.detail;
  const auto& named = rig.sends_named_dropped();
  const auto frozen = named.find("the gateway dropped it: it was frozen");
  ASSERT_NE(frozen, named.end()) << "the panel's words went into the silence";
  EXPECT_GE(frozen->second, 2u);

  rig.deafen_drive(true);
  const auto w = rig.run(*explore::parse("shutdown@200"));
  rig.deafen_drive(false);
  EXPECT_FALSE(w.clean);
  EXPECT_EQ(w.invariant, "receipt-lost") << w.detail;
  EXPECT_NE(w.detail.find("RPDO 0x6040:00 = 0x6 "), std::string::npos) << w.detail;
}

TEST(MotionExplorer, Replay) {
  const char* text = std::getenv("ORV_EXPLORE_REPLAY");
  if (!text || !*text) GTEST_SKIP() << "ORV_EXPLORE_REPLAY not set";
  // "seed:N" is the random run's seed N, in its own environment unless the switches name one.
  std::optional<Sequence> s;
  auto env = environment_from_env();
  const std::string_view t = text;
  if (t.starts_with("seed:")) {
    const auto d = explore::draw(std::stoull(std::string(t.substr(5))));
    s = d.sequence;
    env = environment_from_env(d.environment);
  } else {
    s = explore::parse(t);
  }
  ASSERT_TRUE(s) << "not a sequence: " << t;
  std::cout << "explore: replaying " << explore::format(*s) << " (" << describe(env) << ")\n";
  const auto out = run_once(*s, env);
  if (out.misfiled) std::cout << "explore: " << out.misfiled << " writes taken are logged under another port\n";
  if (out.verdict.clean)
    for (const auto& x : out.log) std::cout << "  log: " << x << "\n";
  EXPECT_TRUE(out.verdict.clean) << "broke \"" << out.verdict.invariant << "\" after action " << out.verdict.action
                                 << ": " << out.verdict.detail << [&] {
                                      std::string l;
                                      for (const auto& x : out.log) l += "\n  log: " + x;
                                      return l;
                                    }();
}

// The checks can fail: a drive that enables itself behind the studio's back and turns is caught,
// named, and shrunk to the action that did it.
TEST(MotionExplorer, ADriveThatMovesOnItsOwnIsCaughtAndShrunk) {
  const auto s = explore::parse("stop@100 runs-away@300 stop@100");
  ASSERT_TRUE(s);
  const auto out = run_once(*s);
  ASSERT_FALSE(out.verdict.clean);
  EXPECT_EQ(out.verdict.invariant, "unexpected start") << out.verdict.detail;
  EXPECT_EQ(out.verdict.action, 1u);
  const auto shrunk = explore::shrink(*s, out.verdict.invariant, [](const Sequence& t) { return run_once(t).verdict; },
                                      Clock::now() + 120s);
  EXPECT_EQ(explore::format(shrunk), "runs-away@100");
}

// ---- shrunk sequences kept as regression cases ------------------------------------------------------

namespace {

struct Regression {
  const char* name;
  const char* sequence;
  std::optional<int> drive_velocity{};  ///< the drive's 0x60FF at power-on, when not the dictionary's
  Environment environment{};            ///< a simulator variant or the default motor, as the seed drew it
};
void PrintTo(const Regression& r, std::ostream* os) { *os << r.sequence; }

// Paths worth keeping clean.
const Regression kRegressions[] = {
    // Halts of a panel-driven PV motion: Halt, Resume, NMT Pre-Op, a Stop with nothing running.
    {"PanelHaltResumeAndPreOp",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 halt@400 resume@400 nmt/128@400 nmt/1@300 stop@200"},
    // A disable during a panel-driven motion, then a fault and its reset.
    {"DisableThenFaultAndReset", "shutdown@100 switch-on@100 write/3/-2500@100 enable-op@400 disable-op@300 drive-fault@300 "
                                 "fault-reset@300"},
    // Reset Node during a CSP stream: the position's jump back to the dictionary's was taken for
    // motion in the stream's window.
    {"ResetNodeDuringACspStream", "program/8/52000/1/5400@600 nmt/129@100"},
    // A program with "enable motor" that waited for its node to become Operational went through
    // its enable chain (0x0006 first) once started: a state the checker did not allow it.
    {"AProgramWaitingForOperationalEnablesThroughItsChain",
     "nmt/130@100 program/8/-37000/1/4000@400 program/1/-47000/1/7900@300 nmt/1@100"},
    // Found failing before the drive's motion owner (explorer-findings.md F1, F2, F5, F6, F7), shrunk.
    {"F1_EnableOpStartsADriveLeftInPv", "shutdown@100 enable-op@100"},
    {"F1_EnableMotorStartsThePvTargetBeforeTheProgramsMode", "program/1/-45000/1/4000@400"},
    {"F2_NewSetpointOnADisabledDriveAsksForOperation", "new-setpoint@100"},
    {"F2_ResumeOnADisabledDriveAsksForOperation", "resume@100"},
    {"F2_HaltOnADisabledDriveAsksForOperation", "halt@100"},
    {"F5_TheCalibrationsEndStartsTheDriveAtItsStaleVelocity", "calib/-1@400"},
    {"F5_ACancelledCalibrationLeavesADisabledDriveEnabled", "calib/150@400"},
    {"F6_TheControlRpdoCarriesTheDictionarysTargetVelocityNotTheDrives", "shutdown@100 enable-op@100", 0},
    {"F7_AProgramWithoutEnableMotorSendsEnableBits", "program/1/-15000/0/4000@100", 0},
    // Found failing with the motion owner (explorer-findings.md F3, F4, F9, F10), shrunk.
    {"F3_APortSwitchWritesToTheNodeOnTheOtherPort", "port-switch/200@100"},
    // The stream a port switch ended kept SYNC wanted until the engine's Stopped: it ran on the new port.
    {"F3_APortSwitchDuringACspStreamStartsSyncOnTheOtherPort", "program/8/12000/1/2100@400 port-switch/300@100"},
    {"F4_StopOfACspRunThenTheHaltIsClearedToAStaleSetpoint",
     "write/3/4200@400 program/8/-23000/1/2400@700 write/1/8@100 stop@400"},
    {"F4_ADisableDuringACspStreamIsUndoneByTheStreamsFrames",
     "enable-op@100 nmt/1@400 program/8/31000/1/1000@600 new-setpoint@200 disable-op@200", 0},
    {"F9_AHaltAfterAResetNodeCarriesTheEnableBitsOfBeforeTheReset", "program/3/-5000/1/4000@500 nmt/129@100"},
    {"F10_TheModesUpdateDuringACspStreamJumpsToAStaleSetpoint", "program/8/-39000/1/4000@600 set-mode/8@100"},
    // The calibration took "no statusword reported" (after a reset, on a new link) as "enabled" and
    // left the disabled drive enabled and halted.
    {"F11_ACalibrationAfterAResetNodeLeavesTheDriveEnabled", "nmt/129@100 calib/0@100"},
    {"F11_ACalibrationOnANewLinkLeavesTheDriveEnabled", "nmt/130@100 close-reopen@100 calib/-1@100"},
    // The model took the panel's 0x0007 from switch-on disabled for a drive switched on; the halt
    // by SDO holds the state the drive reports.
    {"F12_AHaltBySdoWithTheControlRpdoDisabledKeepsTheReportedState",
     "disable-op@100 write/5/2147484161@100 program/3/4000/1/4000@400"},
    // The frames a program sends to a Stopped node were taken as commanded: its abort's halt by SDO
    // wrote their enable bits (0x0106 here, 0x0107 on an enabled drive) into the drive.
    {"F12_AProgramOnAStoppedNodeHaltsBySdoWithBitsTheDriveNeverTook", "enable-op@100 nmt/2@300 program/3/-4500/1/2600@300"},
    // Reset Node put the drive's PDOs back to the dictionary's; the studio kept its own list and sent
    // the set-point into an RPDO the reset disabled, and the start ran to the default 0x607A.
    {"F16_AProfilePositionProgramAfterResetNodeTurnsAgainstItsDirection",
     "program/1/-21000/0/4000@100 nmt/129@100 nmt/1@100 program/1/23000/1/4000@700"},
    // A calibration started while a program waited in Pre-Op: the run's abort halt by SDO took the
    // answer of the chain's controlword, and the run waited on it enabled (0x010F) for good.
    {"F14_ACalibrationBesideAProgramLosesItsChainToTheProgramsHalt",
     "nmt/128@100 program/3/-1000/0/4000@100 calib/-1@100"},
    // A faulted drive takes no enable chain: the run waited on it with the start bit set (0x001F).
    {"F15_ACalibrationOnAFaultedDriveLeavesItEnabled", "drive-fault@100 calib/-1@100"},
    // A drive set turning from the panel (no program) turned on through every halt path but a
    // program's: Close Device, a port switch, NMT Pre-Op, Stop or Reset Communication, a lost link.
    // The last dwell outlasts the halt's bound.
    {"PanelMotionTurnsOnAfterCloseDevice",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 close-reopen@3500"},
    {"PanelMotionTurnsOnAfterAPortSwitch",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 port-switch/200@3500"},
    {"PanelMotionTurnsOnInPreOp", "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/128@3500"},
    {"PanelMotionTurnsOnWhenStopped", "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/2@3500"},
    {"PanelMotionTurnsOnAfterResetCommunication",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 nmt/130@3500"},
    {"PanelMotionTurnsOnAfterAnUnplug",
     "shutdown@100 switch-on@100 write/3/3000@100 enable-op@400 resume@400 unplug/200@3500"},
    // NMT Stop, then Start before a heartbeat showed the node Stopped: the run was never ended and
    // no halt went; the stream's drive went on (CSV), held no halt (CSP), a profile move ran on.
    {"NmtStopThenStartDuringACsvStream", "program/9/3000/1/4000@500 nmt/2@100 nmt/1@3500"},
    {"NmtStopThenStartDuringACspStream", "program/8/-40000/1/4000@400 nmt/2@100 nmt/1@3500"},
    {"NmtStopThenStartDuringAProfilePositionMove", "program/1/50000/1/4000@300 nmt/2@100 nmt/1@3500"},
    // The Cancel of a calibration refused at its start (the drive in Fault) halted with 0x010F:
    // enable bits the sequence never asked for, which the drive then held.
    {"F17_ACancelAfterACalibrationRefusedOnAFaultedDriveWritesEnableBits", "drive-fault@100 calib/150@300"},
    // A calibration started on a Stopped node found no state: after a Reset Node its end left the
    // rebooted drive "as found" with 0x010F, enable bits from before the reset.
    {"F18_ACalibrationsLeaveAfterAResetNodeEnablesTheRebootedDrive", "nmt/2@200 halt@400 stop@400 calib/0@100 nmt/129@300"},
    // A halt sent into a silent gateway went unanswered after the user had enabled the drive again;
    // given up, it became pending and went out over the next program's enable (0x0107).
    {"AHaltLostToASilentGatewayUndoesTheNextEnable",
     "program/9/-1000/1/1700@300 disable-op@400 silent-gateway/4000@100 enable-op@300 program/3/3300/1/3300@600"},
    // The calibration's cancel word 0x010F went to a drive it had not enabled (a cancel with no
    // run under way; a close during a run that could not start on a Stopped node): it enabled it.
    {"ACalibrationCancelEnablesADriveItNeverEnabled", "program/3/-1000/0/4000@100 calib/0@100"},
    {"ACloseDuringACalibrationOnAStoppedNodeEnablesTheDrive",
     "nmt/2@400 stop@400 disable-op@300 write/0/0@300 set-mode/1@400 calib/-1@300 port-switch/500@400"},
    // A calibration started while the studio still listed the node Stopped found no state; the next
    // Start, once the node was reachable, ran on without reading it and left the drive, off before,
    // enabled and halted.
    {"F20_ACalibrationAfterOneStartedOnAStoppedNodeLeavesTheDriveEnabled",
     "nmt/2@1500 nmt/128@100 calib/-1@100 calib/-1@100"},
    // The sidebar's mode write during a CSP stream went straight to the drive: in PV it ran at the
    // 0x60FF an earlier CSV run left, against the stream's direction.
    {"F21_ASidebarModeWriteDuringAStreamRunsTheDriveAtAStaleVelocity",
     "program/9/500/0/7800@100 quick-stop@100 program/8/-13000/1/1100@400 write/1/3@300"},
    // That halt went by RPDO and the mode by SDO: the mode reached the drive first, which ran in
    // CSV at the 0x60FF a stream had left (the panel's Resume had lifted the halt in PP).
    {"F22_ASidebarModeWriteOvertakesItsHaltByRpdo", "program/9/3000/1/4000@800 set-mode/1@100 resume@100 write/1/9@100"},
    // A calibration started and cancelled on a Stopped node found no state: after Reset
    // Communication its word "as found" went out as 0x010F into the disabled drive.
    {"F24_ACalibrationCancelledOnAStoppedNodeLeavesTheDriveEnabledAfterAReset",
     "stop@300 nmt/2@100 write/1/8@300 write/1/9@300 calib/0@100 nmt/130@100"},
    // A halt by SDO of a drive the studio knew nothing of (a Stopped node on the port switched to;
    // a silent gateway after Reset Communication) wrote 0x0100 and switched the drive off.
    {"F19_AHaltBySdoOfADriveInAnUnknownStateSwitchesItOff",
     "shutdown@200 nmt/2@200 port-switch/300@100 program/1/-40000/1/2100@500 program/8/-5000/0/1600@800"},
    {"F19_AHaltBySdoAfterResetCommAndASilentGatewaySwitchesTheDriveOff",
     "program/9/700/1/6500@700 nmt/130@100 silent-gateway/6000@300 program/8/-49000/0/7800@800"},
    // A program whose mode could not go out (the node Stopped) left the panel showing that mode:
    // New Set-point for profile position lifted the halt of a drive still in profile velocity.
    {"F25_ANewSetpointForProfilePositionRunsADriveLeftInProfileVelocity",
     "program/3/-300/1/6000@400 nmt/2@400 program/1/-37000/1/7300@500 nmt/1@100 enable-op@200 shutdown@300 new-setpoint@400"},
    // The same with the control RPDO disabled: the frame that lifted the halt carried no mode.
    {"F25_ANewSetpointOnARpdoWithoutTheModeRunsACsvDrive",
     "nmt/130@200 nmt/129@200 write/11/255@100 quick-stop@200 disable-op@200 write/1/9@100 quick-stop@400 nmt/1@400 "
     "program/8/-3000/1/4400@500 write/11/1@200 program/9/-4700/1/4100@800 pdo-write/2@200 write/5/2147484161@200 "
     "enable-op@100 set-mode/1@200 silent-gateway/8000@400 enable-op@200 new-setpoint@300"},
    // NMT Stop then Start left the SYNC off: the panel's frames on the synchronous RPDO waited in
    // the drive and ran it when the SYNC came back after a lost link.
    {"F26_PanelFramesAfterNmtStopAndStartWaitForASyncAndRunAfterTheLinkIsLost",
     "program/3/-2200/0/2400@400 pdo-write/3@300 switch-on@200 shutdown@200 set-mode/3@200 nmt/2@400 nmt/1@400 "
     "enable-op@200 halt@100 resume@400 unplug/200@300 write/1/8@400 stop@400"},
    // A sidebar mode write on an enabled drive halted it by SDO again each time it waited for the
    // link: the mode never went, and the halts overwrote the panel's next command.
    {"F27_ASidebarModeWriteOnAnEnabledDriveHaltsItOverAndOver",
     "program/1/54000/1/3100@700 stop@100 write/7/-500@200 program/8/-52000/1/4200@800 set-mode/1@200 resume@300 "
     "write/1/8@100 new-setpoint@100"},
    // A panel Shutdown left the program running: its enable sequence enabled the drive again.
    {"F28_APanelShutdownLeavesTheProgramToEnableTheDriveAgain",
     "nmt/129@100 new-setpoint@100 program/3/200/1/4000@500 shutdown@200 nmt/1@200 enable-op@200"},
    // A run cut by a silent gateway was halted by SDO, but the control frames sent before the
    // silence reached the drive after that write once the gateway answered (frames and SDO go by
    // separate paths in it): the move went on.
    {"F30_AHaltBySdoAfterASilenceIsUndoneByAFrameTheGatewayHeld", "program/1/33000/1/4000@600 silent-gateway/3000@300"},
    {"F30_ACsvRunCutByASilenceKeepsStreaming", "program/9/2000/1/4000@400 silent-gateway/3000@200"},
    // Disable Op with no RPDO mapping the controlword and the mode (the PDO page's defaults written)
    // was refused: the drive stayed enabled.
    {"F31_ADisableWithNoControlRpdoIsRefused",
     "program/8/-45000/1/2800@400 enable-op@300 new-setpoint@400 pdo-write/4@100 disable-op@300"},
    // The same for a mode Update on a turning drive: its halt went nowhere and the drive kept on.
    {"F32_AModeUpdateWithNoControlRpdoLeavesTheDriveTurning",
     "program/3/3700/1/6200@300 enable-op@100 new-setpoint@400 pdo-write/4@100 set-mode/1@200"},
    // But a stopping word by SDO to a drive that was off switched it on, landing after Reset Node.
    {"F33_ADisableOpBySdoOnADriveThatIsOffSwitchesItOn", "nmt/130@100 nmt/2@100 disable-op@100 nmt/129@100"},
    // A late answer of a cancelled poll read of 0x6060 was taken for the calibration's mode write.
    {"F34_ACalibrationAfterAResetStartsOnlyInItsMode", "resume@300 switch-on@200 nmt/129@300 nmt/1@100 calib/-1@400"},
    {"F34_ACalibrationAfterAProgramAndPreOpStartsOnlyInItsMode",
     "fault-reset@200 program/8/-55000/1/6600@600 pdo-write/0@300 nmt/128@400 shutdown@100 fault-reset@100 stop@200 "
     "calib/-1@300"},
    // Reset Node overtook a halt by SDO still on its way, which the drive then took after its boot-up.
    {"F35_AResetNodeWaitsForTheHaltBySdoOnItsWay",
     "quick-stop@300 shutdown@400 program/1/-12000/1/7500@600 write/11/255@400 nmt/128@300 write/5/513@300 nmt/2@300 "
     "switch-on@100 nmt/129@300"},
    // A sidebar fault reset waiting behind the reconnect's reads went out after the program that
    // followed it, and switched the drive off under it.
    {"F36_ASidebarWriteWaitingForTheLinkDoesNotOvertakeTheNextCommand",
     "program/3/-4600/1/6200@600 silent-gateway/3000@400 write/0/128@100 program/8/-15000/1/3100@700"},
    // A halt by SDO given up on the port switched to was made owed to that port: the drive of the
    // first port never got it and ran on once that port was back.
    {"F38_AHaltGivenUpAcrossAPortSwitchIsOwedToItsOwnPort",
     "program/1/-58000/1/8000@800 silent-gateway/3000@100 port-switch/700@100"},
    {"F38_AHaltGivenUpAcrossAPortSwitchReachesNoDriveOfTheOtherPort",
     "nmt/130@300 calib/150@200 program/9/-400/1/1300@500 silent-gateway/2000@200 port-switch/700@300"},
    // A halt owed since a silent gateway went out after a Reset Node, to the booted drive.
    {"F39_AResetNodeDropsTheHaltStillOwedToTheDrive", "program/3/3300/1/1700@800 silent-gateway/4000@200 nmt/129@200"},
    {"F39_AResetNodeDropsASidebarWriteStillWaiting",
     "program/8/6000/0/6700@100 silent-gateway/4000@300 write/0/271@100 nmt/129@100"},
    // After Reset Node the drive holds its stored RPDO mapping again, but the frames went by the
    // version kept for an unwritten edit: the drive took -55000 as its velocity target.
    {"F37_AfterAResetTheFramesFollowTheMappingTheDriveHolds",
     "pdo-write/0@200 write/2/-55000@300 stop@100 resume@300 disable-op@400 program/9/1600/1/1300@800 pdo-write/1@100 "
     "write/5/513@400 shutdown@200 switch-on@300 nmt/129@200 disable-voltage@100 nmt/1@100 program/3/2600/1/6000@600"},
    // A PP move halted before a CSP run stayed pending in the simulated drive: the next PP
    // set-point first went on to that old target, against the one commanded.
    {"F42_APpSetPointAfterOtherModesGoesToItsOwnTarget",
     "program/1/-1000/1/8000@800 nmt/130@100 nmt/1@200 write/8/1025@300 halt@400 halt@100 program/1/9000/0/5400@500 "
     "program/8/24000/1/7600@600 silent-gateway/8000@300 enable-op@400 set-mode/9@300 stop@100 set-mode/1@100 "
     "new-setpoint@100"},
    // The explorer's own model: a Reset Node right after a CSP stream put the position back to its
    // default within what the stream's catch-up allows, and that jump was taken for a speed.
    // A halt by SDO lost in a silent gateway was taken as delivered by the reconnect's read of
    // 0x6040, and the NMT Stop went behind it: the drive ran on at its CSV set-point, Stopped.
    {"F44_AReadOf6040AfterASilenceIsNoHaltAcknowledgement", "program/9/-1000/1/4000@800 silent-gateway/4000@100 nmt/2@100"},
    // A sidebar write of 0x6040 to a Stopped node, in its busy back-off, went out after Reset Node
    // and enabled the booted drive.
    {"F45_ResetNodeDropsASidebarWriteInItsBusyBackOff", "nmt/2@100 write/0/271@100 nmt/129@100"},
    // A drive set going by the panel's Resume, whose controlword the poll read since: a silent
    // gateway cleared that read before its halt, which then found nothing to halt.
    {"F46_ASilenceHaltsAPanelDrivenDriveWhoseControlwordWasRead",
     "disable-op@100 program/9/2400/1/6200@400 stop@100 resume@100 stop@400 silent-gateway/7000@100"},
    // A profile move left in progress (crawling at a profile velocity of 0, then halted by Stop)
    // kept the drive's set-point buffer: the next program's first move waited behind it, and the
    // drive went on towards the old target, against the one commanded.
    {"F47_ARunsFirstProfileMoveReplacesAMoveLeftInProgress",
     "program/3/800/1/2600@600 set-mode/1@300 new-setpoint@400 write/6/0@300 program/1/-32000/1/4200@800 write/4/5000@400 "
     "stop@100 program/1/-50000/1/3400@800"},
    // The explorer's own model: a calibration Start skipped while an earlier run (started on a
    // Stopped node) was still active was taken for a halt path.
    {"F48_ACalibrationStartSkippedBesideAnActiveRunIsNoHalt",
     "nmt/2@300 write/7/-550@400 resume@200 nmt/1@200 set-mode/9@300 calib/-1@400 program/3/2200/0/3000@300 "
     "program/8/-16000/1/4200@500 program/3/-2500/1/5500@600 program/9/1300/0/1800@400 new-setpoint@400 calib/-1@400"},
    // A halt by SDO made before a silence, given up and sent again after it, kept the word made for
    // the enabled drive: the drive had faulted and the user had switched it off meanwhile, and
    // 0x010F asked for operation enabled again.
    {"F49_APendingHaltSentAgainKeepsADriveSwitchedOffOff",
     "program/8/-44000/0/4800@800 program/1/-42000/1/5000@500 program/8/2000/0/6800@400 program/3/-3500/1/4600@300 "
     "switch-on@400 new-setpoint@300 shutdown@300 set-mode/3@400 halt@400 program/3/-100/1/7600@500 "
     "silent-gateway/3000@300 drive-fault@100 disable-voltage@200 shutdown@200 stop@200 nmt/129@200"},
    // The halt sent again after a cable was plugged back in went on the control RPDO too, right
    // before the Reset Node waiting behind it: the frame reached the drive after its boot-up.
    {"F50_NoHaltFrameGoesBeforeAResetNodeBehindTheHalt", "program/8/-44000/1/6900@800 unplug/200@100 nmt/129@100"},
    {"F43_ABootUpAfterACspStreamIsNoMotion",
     "program/8/-21000/1/4000@700 drive-fault@100 pdo-write/2@400 program/8/-57000/0/1700@300 nmt/129@100"},
    // Drawn with their seed's environment.
    // The port opened again while Close Device waited for its halts in a silence stayed closed:
    // the halt owed to the drive never went out.
    {"AClosedPortOpenedAgainWhileItsHaltsAreOutOpensAndHaltsTheDrive",
     "program/8/59000/1/2000@800 write/5/2147484161@200 silence-begin@3500 program/8/-5000/0/6200@400 stop@400 "
     "close-reopen@400 write/3/4000@200 nmt/2@300",
     std::nullopt, {"", true}},
    // A cyclic halt by SDO (the control RPDO disabled from the sidebar) wrote its held set-point
    // while the stream's last set-points were still on their way: a drive that ignores the halt bit
    // stood, then followed them on.
    {"ACyclicHaltBySdoHoldsTheSetpointBehindTheStreamsLastFrames",
     "program/9/-4000/1/4000@500 write/5/2147484161@100 set-mode/3@100", std::nullopt, {"cyclic-ignores-halt", false}},
    // A Reset Node and a Reset Communication sent into a silence too short to notice never reached
    // the drive: the studio took them as done and the drive ran on.
    {"AResetLostInAShortSilenceHaltsTheDriveItLeftTurning",
     "program/1/42000/1/5100@800 silence-begin@1500 write/1/3@100 nmt/129@100 enable-op@100 nmt/130@100"},
    // A second velocity stream started while the first turned the drive: its axis was held at the
    // velocity read before the halt, and a drive that ignores the halt bit ran on at it.
    {"ANewVelocityStreamHoldsTheHaltsZeroUntilItsHaltLifts",
     "program/9/1000/1/4000@600 program/9/-4000/0/4000@100 write/5/2147484161@100 halt@100", std::nullopt,
     {"cyclic-ignores-halt", false, true}},
    // A calibration started while a slow drive was still on its way to the enable it was told: the
    // run left it switched on, as it happened to be found, not enabled as the user had left it.
    {"ACalibrationLeavesASlowDriveAsItWasToldNotAsItWasHalfway", "shutdown@100 enable-op@100 calib/-1@100",
     std::nullopt, {"slow-enable", false, true}},
    // A Reset Communication sent into a silence never reached the drive: the studio took the
    // words it sent next for dropped, and a CSP stream started with the mode the drive had before.
    {"AResetCommLostInASilenceLeavesTheNextWordsTaken",
     "shutdown@100 silence-begin@2000 nmt/130@200 silence-end@100 program/8/-54000/1/1200@700", std::nullopt,
     {"timed", true}},
    // A CSP drive that stood when its halt went by RPDO, the frame lost in a short silence: its
    // standing was taken for the halt, and the drive stayed enabled without it.
    {"AStandingCyclicDriveIsNoProofOfItsHalt", "program/8/-37000/1/4000@700 silence-begin@1000 stop@100"},
    // The held set-point of an NMT Stop's halt by SDO came before the stream's last frames: a drive
    // that ignores the halt bit jumped on to them.
    {"AnNmtStopDuringACspStreamHoldsTheSetpointBehindItsFrames", "program/8/-28000/1/4000@500 nmt/2@100",
     std::nullopt, {"cyclic-ignores-halt", false}},
    // A CSP run, the panel's Shut Down, then an enabling word from the sidebar: the drive stood,
    // and the speed it reported was the CSP window's movement from before the Shut Down.
    // A program's halt and the panel's halted Enable Op went into a silence; Close Device then
    // found the drive's word halted and sent nothing, and the drive ran on after the reopen.
    {"AHaltedWordLostInASilenceIsStillOwedAtTheClose",
     "program/1/-39000/1/7700@600 silence-begin@1500 enable-op@300 close-reopen@200 silence-end@400"},
    // A drive turning in PV, its control RPDO disabled from the sidebar, then the panel's Halt: it
    // was refused for want of a frame, and the drive turned on.
    {"APanelHaltWithTheControlRpdoDisabledGoesBySdo",
     "shutdown@100 write/3/-2000@100 enable-op@100 resume@100 write/5/2147484161@100 halt@100", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A PV run, then CSV typed into 0x6060 in the sidebar: a drive that ignores the halt bit
    // followed the stale 0x60FF once it took the mode.
    {"ACyclicModeTypedInTheSidebarHoldsItsSetpointFirst", "program/3/-100/1/7000@700 write/1/9@100", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A CSV run, then a CSP program at once: the drive still coasted from the velocity halt when
    // the position mode took the position last seen, and one that ignores the halt bit turned back.
    {"APositionModeAfterAVelocityRunWaitsForTheDriveToStand",
     "program/9/-3700/1/5000@800 program/8/-34000/0/4200@100 silence-begin@500", std::nullopt,
     {"cyclic-ignores-halt", true}},
    // An NMT Pre-Op mid CSP stream: the hold took the position last reported, behind the drive,
    // and one that ignores the halt bit turned back to it.
    {"AHaltMidPositionStreamHoldsTheStreamsLastSetpoint", "program/8/34000/1/4200@1200 nmt/128@100", std::nullopt,
     {"cyclic-ignores-halt", true}},
    // A Quick Stop by RPDO into a silence the studio had not noticed yet: the frame was lost, and
    // nothing watched it as a halt is watched.
    {"AQuickStopLostToAnUnnoticedSilenceGoesAgainBySdo", "program/9/2000/1/4000@400 silence-begin@1500 quick-stop@100",
     std::nullopt, {}},
    // The panel's commands all lost the same way, the last an enabling (halted) word: its halt was
    // no longer watched once the silence was noticed, so nothing was owed when the gateway came back.
    {"AHaltedWordLostBeforeTheSilenceWasNoticedIsOwedWhenItEnds",
     "program/9/2000/1/4000@400 silence-begin@1500 quick-stop@100 fault-reset@100 shutdown@100 switch-on@100 enable-op@1500",
     std::nullopt, {}},
    // The panel's Update to CSP during a CSV run: as the program's mode above, the panel's waits
    // for the drive to stand.
    {"APanelPositionModeDuringAVelocityRunWaitsForTheDriveToStand", "program/9/-3000/1/4000@300 set-mode/8@100",
     std::nullopt, {"cyclic-ignores-halt", true}},
    // A Halt while a slow drive was still on its way to operation enabled: the halt took the state
    // it passed through (switched on) and undid the Enable Operation.
    {"AHaltWhileTheDriveStillEnablesKeepsTheEnable", "shutdown@100 enable-op@300 halt@100", std::nullopt,
     {"slow-enable", true}},
    // A CSV run stopped and another run at once: the engine took the new axis after its stop and
    // without a start; the stopped report then dropped it, and the drive stood halted under a run.
    {"AStreamStartedWhileTheEngineStopsStartsItAgain", "program/9/-3000/1/4000@700 stop@100 program/9/-1000/1/4000@300",
     std::nullopt, {}},
    {"AShutDownMidStreamThenAnEnablingWordLeavesTheDriveStanding",
     "fault-reset@300 program/8/48000/1/3800@600 shutdown@100 write/0/271@200", std::nullopt,
     {"cyclic-ignores-halt", false}},
    // A run started with the cable pulled went on once another port opened; cut at the switch back,
    // its halt went to node 1 of that port's gateway, a drive it never commanded.
    {"ARunStartedWithItsPortClosedReachesNoDriveOfThePortSwitchedTo",
     "unplug-begin@100 program/9/1000/1/4000@300 port-switch/200@100"},
    // The control RPDO disabled from the sidebar, the panel's Enable Op, refused for want of a
    // frame, dropped the halt by SDO that a silent gateway swallowed: after the close and reopen
    // nothing halted the drive.
    // The explorer's own receipts: a stream's last synchronous frames, which the drive holds for a
    // SYNC that stopped with the run's abort, were taken for lost.
    {"AStreamsLastFramesHeldForASyncThatNeverComesAreNoLoss", "program/9/-3300/1/4400@700 drive-fault@200 silence-begin@2500",
     std::nullopt, {"", true}},
    {"ACommandRefusedForWantOfAFrameLeavesTheHaltOwedAcrossAReopen",
     "program/1/-39000/1/7700@600 write/5/2147484161@300 silence-begin@1500 enable-op@300 close-reopen@200 "
     "silence-end@400"},
    // A CSP stream to a drive never enabled, cut by a close: the halt held the stream's last
    // set-point, 3,000 counts from where the drive stood, and a calibration enabled it onto that.
    {"AHaltOfAStreamToADisabledDriveHoldsWhereItStands",
     "program/8/-41000/0/4000@500 close-reopen@100 stop@300 calib/-1@100", std::nullopt, {"", true, true}},
    // The control RPDO remapped to controlword and mode, then a CSV run: a drive that ignores the
    // halt bit took the mode and ran at the 0x60FF it held from power-on.
    {"ACyclicModeNoFrameCarriesTheSetPointOfZeroesItFirst", "pdo-write/1@100 program/9/1000/1/4000@800", std::nullopt,
     {"cyclic-ignores-halt", false, true}},
    // NMT Pre-Op then Stop into a silence too short to notice: the drive never took them, and the
    // studio, still counting it Stopped, took every later word for dropped; the stream went out
    // in the drive's old mode.
    // A CSP run cut by another at once: the second stream started from a position read while a
    // drive that ignores the halt bit still followed the first one's last set-points, and turned
    // it back by a few counts.
    {"ASecondPositionStreamStartsWhereTheDriveStands", "program/8/-6000/1/4000@500 program/8/47000/1/4000@700",
     std::nullopt, {"cyclic-ignores-halt", false, false}},
    // A Reset Node lost in a silence, then NMT Stop at once: the studio, counting the drive off by
    // its reset, sent the Stop with no halt before it, and the drive stayed enabled in CSP.
    {"AStopBehindAResetNotYetSeenWaitsForItsBootUpOrItsHalt",
     "program/8/24000/1/7200@400 program/8/-48000/1/3700@600 silence-begin@2000 write/2/-50000@100 nmt/129@100 "
     "switch-on@200 close-reopen@100 silence-end@400 nmt/2@200",
     std::nullopt, {"", false, true}},
    // RPDO1 switched on again from the sidebar into a silence: the write never landed, and the
    // program's words went by an RPDO the drive held switched off, lost without a trace.
    {"AControlRpdoSwitchedOnIntoASilenceCarriesNothingUntilReadAgain",
     "resume@300 write/5/2147484161@100 quick-stop@100 silence-begin@2500 write/1/1@100 nmt/129@200 "
     "program/1/-34000/1/2200@400 write/5/513@200 silence-end@200 shutdown@300 program/1/19000/1/1600@600",
     std::nullopt, {"slow-enable", true, true}},
    // A halt resent once the cable was back, before SYNC ran again, then a close: its frames to
    // synchronous RPDOs waited in the drive for the first SYNC of the next connection.
    {"AHaltSentWhileNoSyncRanIsTakenBeforeTheClose",
     "halt@200 enable-op@100 program/8/26000/0/7800@400 write/10/1618608160@100 unplug-begin@100 enable-op@400 "
     "write/0/7@300 unplug-end@400 drive-fault@200 close-reopen@300",
     std::nullopt, {"", false, false}},
    // The program's enable words went into a silence; right after it, with the drive still ready
    // to switch on, a panel Halt built from them switched it on.
    {"APanelHaltRightAfterASilenceKeepsAReadyDriveReady",
     "shutdown@100 silence-begin@1500 program/9/1000/1/4000@300 silence-end@100 halt@100",
     std::nullopt, {"", false, true}},
    // A Shut Down lost to a silence too short to notice; the dictionary's read after the cable came
    // back said 0x000F, which the halt's watch took for a newer command: the drive ran on in PV.
    {"AShutDownLostToAShortSilenceGoesAgainThoughTheControlwordWasReadSince",
     "unplug-end@400 stop@400 write/11/255@400 unplug-begin@100 resume@100 program/1/12000/1/1700@700 quick-stop@400 "
     "unplug-end@200 write/3/1500@400 program/3/2500/1/3500@300 silence-begin@500 new-setpoint@400 shutdown@100 "
     "silence-end@100",
     std::nullopt, {"", false, true}},
    // A halt typed into the sidebar while a CSP program streamed: the run went on, and its stream's
    // start, still in the gateway's queue, reached the drive after the write and lifted the halt.
    {"AControlwordTypedWhileAProgramStreamsEndsTheRunAndStands",
     "program/9/-1000/1/4000@500 program/8/-21000/0/4000@300 write/0/271@100", std::nullopt, {"", true, true}},
    // A run started on the other port, cut by a switch back that failed before its first frame went:
    // its halt was owed to that port's drive and went to it once the port was open again.
    {"ARunCutBeforeItsFirstFrameOwesTheOtherPortsDriveNoHalt",
     "unplug-begin@100 port-switch/200@100 program/9/-1000/0/4000@100 port-switch/200@100", std::nullopt,
     {"no-setpoint-ack", true, false}},
    {"AStopLostInASilenceIsShownLostByTheHeartbeats",
     "disable-voltage@200 silence-begin@2500 drive-fault@400 nmt/128@200 nmt/2@300 silence-end@200 program/8/14000/1/8000@400",
     std::nullopt, {"", false, true}},
};

}  // namespace

class MotionExplorerRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(MotionExplorerRegression, RunsClean) {
  const auto s = explore::parse(GetParam().sequence);
  ASSERT_TRUE(s) << GetParam().sequence;
  if (GetParam().drive_velocity) ::setenv("ORV_EXPLORE_DRIVE_VELOCITY", std::to_string(*GetParam().drive_velocity).c_str(), 1);
  const auto out = run_once(*s, GetParam().environment);
  ::unsetenv("ORV_EXPLORE_DRIVE_VELOCITY");
  std::string log;
  for (const auto& l : out.log) log += "\n  log: " + l;
  EXPECT_TRUE(out.verdict.clean) << "broke \"" << out.verdict.invariant << "\" after action " << out.verdict.action << ": "
                                 << out.verdict.detail << log;
}

const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Shrunk, MotionExplorerRegression, ::testing::ValuesIn(kRegressions), kCaseName);

// ---- the text form and the shrinker, without a rig ----------------------------------------------

TEST(MotionExplorerActions, TextRoundTripsAndGeneratedSequencesAreReproducible) {
  for (std::uint64_t seed : {1ull, 2ull, 977ull, 123456789ull}) {
    const auto s = explore::generate(seed);
    EXPECT_GE(s.size(), 5u);
    EXPECT_LE(s.size(), 30u);
    EXPECT_EQ(explore::generate(seed), s) << "seed " << seed;
    const auto back = explore::parse(explore::format(s));
    ASSERT_TRUE(back) << explore::format(s);
    EXPECT_EQ(*back, s) << explore::format(s);
  }
  // The whole silence and unplug of older replay lines parse beside their split forms.
  const std::string words =
      "pdo-write/3@100 unplug/400@200 write/11/1@100 runs-away@100 silent-gateway/3000@100 silence-begin@2500 stop@100 "
      "silence-end@100 unplug-begin@100 unplug-end@100";
  ASSERT_TRUE(explore::parse(words));
  EXPECT_EQ(explore::format(*explore::parse(words)), words);
  for (const char* bad : {"jump", "program/1/2", "write/3/x", "stop@", "nmt/1/2", "unplug", "pdo-write/1/2", "silence-begin/2000"})
    EXPECT_FALSE(explore::parse(bad)) << bad;
}

// The random run's draws: reproducible, each begin closed by its end before the next begin, the
// rare shapes planted often enough to come up within minutes, and a share of seeds on a variant
// and on the default motor.
TEST(MotionExplorerActions, RandomDrawsSplitOutsideEventsAndPlantTheRareShapes) {
  constexpr std::uint64_t kDraws = 1500;
  std::size_t variants = 0, default_motors = 0, two_drives = 0, rpdo_off_then_halt = 0, write_then_reset = 0, split = 0;
  std::set<std::string> seen_variants;
  const auto is = [](const Action& x, std::uint16_t index, std::uint8_t sub) {
    return x.kind == Kind::Write && explore::kWriteTargets[x.a].index == index && explore::kWriteTargets[x.a].sub == sub;
  };
  for (std::uint64_t seed = 1; seed <= kDraws; ++seed) {
    const auto d = explore::draw(seed);
    const auto& s = d.sequence;
    ASSERT_EQ(explore::draw(seed).sequence, s) << "seed " << seed;
    ASSERT_EQ(explore::draw(seed).environment, d.environment) << "seed " << seed;
    ASSERT_EQ(explore::parse(explore::format(s)), s) << explore::format(s);
    ASSERT_GE(s.size(), 5u);
    ASSERT_LE(s.size(), 34u);
    std::optional<Kind> open;
    bool rpdo = false, wrote = false;
    for (const auto& x : s) {
      ASSERT_NE(x.kind, Kind::SilentGateway) << "the random mix splits the silence";
      ASSERT_NE(x.kind, Kind::Unplug) << "and the unplug";
      if (x.kind == Kind::SilenceBegin || x.kind == Kind::UnplugBegin) {
        ASSERT_FALSE(open) << "a begin inside another: " << explore::format(s);
        open = x.kind;
        ++split;
      }
      if (x.kind == Kind::SilenceEnd) ASSERT_EQ(open, Kind::SilenceBegin) << explore::format(s);
      if (x.kind == Kind::UnplugEnd) ASSERT_EQ(open, Kind::UnplugBegin) << explore::format(s);
      if (x.kind == Kind::SilenceEnd || x.kind == Kind::UnplugEnd) open.reset();
    }
    // The shapes, as adjacent actions.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      const bool moving = (s[i - 1].kind == Kind::Program && s[i - 1].c) || s[i - 1].kind == Kind::Resume;
      const bool off = (is(s[i], 0x1400, 1) && s[i].b == 0x80000201) || (is(s[i], 0x1600, 0) && s[i].b == 0);
      const auto h = s[i + 1].kind;
      const bool halt = h == Kind::Stop || h == Kind::Halt || h == Kind::DisableOp || h == Kind::QuickStop ||
                        h == Kind::Shutdown || (h == Kind::Nmt && s[i + 1].a != 0x01) || h == Kind::SetMode ||
                        h == Kind::CloseReopen || h == Kind::PortSwitch || h == Kind::Calib || h == Kind::SilenceBegin ||
                        h == Kind::UnplugBegin || h == Kind::DriveFault;
      rpdo = rpdo || (moving && off && halt);
      const bool motion_write = is(s[i], 0x6040, 0) || is(s[i], 0x6060, 0) || is(s[i], 0x607A, 0) || is(s[i], 0x60FF, 0);
      wrote = wrote || (motion_write && s[i + 1].kind == Kind::Nmt && (s[i + 1].a == 0x81 || s[i + 1].a == 0x82));
    }
    rpdo_off_then_halt += rpdo;
    write_then_reset += wrote;
    if (!d.environment.variant.empty()) {
      ++variants;
      seen_variants.insert(d.environment.variant);
    }
    default_motors += d.environment.default_motor;
    two_drives += d.environment.two_drives;
  }
  // A worker runs some ten sequences a minute: each shape in one sequence of ten or more.
  EXPECT_GE(rpdo_off_then_halt, kDraws / 10);
  EXPECT_GE(write_then_reset, kDraws / 10);
  EXPECT_GE(split, kDraws / 4);
  EXPECT_NEAR(double(variants) / kDraws, 1.0 / 3, 0.06);
  EXPECT_NEAR(double(default_motors) / kDraws, 1.0 / 3, 0.06);
  EXPECT_NEAR(double(two_drives) / kDraws, 0.5, 0.06);
  EXPECT_EQ(seen_variants.size(), std::size(explore::kVariants));
  // The fixed seeds' mix is not the random run's: their sequences stay as they ran clean.
  EXPECT_NE(explore::generate(4'200'000), explore::draw(4'200'000).sequence);
}

TEST(MotionExplorerActions, TheShrinkerKeepsOnlyWhatTheFaultNeeds) {
  // A fault that needs a PV program faster than 2000 followed, at any distance, by a Stop.
  const auto fault = [](const Sequence& t) {
    Verdict v;
    bool fast = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind == Kind::Program && t[i].a == 3 && std::abs(t[i].b) > 2000) fast = true;
      if (fast && t[i].kind == Kind::Stop) return Verdict{false, "halt", "", i};
    }
    return v;
  };
  auto s = *explore::parse(
      "enable-op@300 write/3/-1500@200 program/3/-4700/1/2000@900 nmt/128@100 silent-gateway/7000@400 stop@500 "
      "calib/-1@200 stop@100");
  ASSERT_FALSE(fault(s).clean);
  const auto shrunk = explore::shrink(s, "halt", fault, Clock::now() + 10s);
  EXPECT_EQ(explore::format(shrunk), "program/3/-4000/0/4000@100 stop@100");
}
