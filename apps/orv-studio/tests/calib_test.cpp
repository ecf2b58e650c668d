// The calibration sequence: commands, the write chain, polling, the All sequence, the result reads,
// the factory snapshot and restore, and the mask functions.

#include "calib/calib_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using calib::CalibAction;
using calib::CalibPhase;
using calib::CalibSubmode;
using calib::SubmodeResult;
using Calls = std::vector<std::string>;

// ---- mask functions ------------------------------------------------------------------------------

std::vector<int> numbers(const std::vector<CalibSubmode>& v) {
  std::vector<int> out;
  for (auto s : v) out.push_back(calib::value(s));
  return out;
}

TEST(CalibMask, AllSequenceFollowsTheMasterOrderAndTheMask) {
  struct Case {
    std::optional<std::uint32_t> mask;
    std::vector<int> want;  // empty: no sequence
  } cases[] = {
      {std::nullopt, {1, 2, 3, 4, 5, 6, 8, 7}},
      {0x05, {1, 3}},
      {0xC0, {8, 7}},
      {0x0, {}},
      {0xFFFFFF00, {}},  // none of bits 0..7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask ? *c.mask : 0xDEAD);
    const auto q = calib::all_mode_queue(c.mask);
    if (c.want.empty()) {
      EXPECT_FALSE(q);
      continue;
    }
    ASSERT_TRUE(q);
    std::vector<CalibSubmode> all{q->first};
    all.insert(all.end(), q->second.begin(), q->second.end());
    EXPECT_EQ(numbers(all), c.want);
  }
  // The page's pick list: All is never one of the supported sub-modes themselves.
  EXPECT_EQ(numbers(calib::supported_submodes(0x05, calib::kMasterSubmodes)), (std::vector<int>{1, 3}));
}

TEST(CalibMask, PickMovesOnlyAnUnsupportedRealSelection) {
  struct Case {
    std::optional<std::uint32_t> mask;
    std::int16_t selected, want;
  } cases[] = {
      {std::nullopt, 4, 4},  // mask unknown: everything allowed
      {0x05, 2, 1},          {0x04, 2, 3},  {0xC0, 1, 8},  // Flux comes before Cogging
      {0x05, 3, 3},          {0x00, 2, 0},  {0x05, 0x7fff, 0x7fff}, {0x05, 0, 0},
      {0x05, 0x7ffe, 1},     // beyond the mask's bits: not supported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selected);
    calib::CalibState s;
    s.supported_mask = c.mask;
    s.submode = static_cast<CalibSubmode>(c.selected);
    calib::pick_supported_submode(s);
    EXPECT_EQ(calib::value(s.submode), c.want);
  }
}

TEST(CalibMask, UnsupportedMarksOnlyUntouchedResultsAndNeverGoBack) {
  calib::CalibState s;
  calib::mark_unsupported_submodes(s);
  EXPECT_EQ(s.submode_results, calib::CalibState{}.submode_results) << "no mask: nothing marked";
  s.submode_results[2] = SubmodeResult::Done;
  s.supported_mask = 0x01;
  calib::mark_unsupported_submodes(s);
  EXPECT_EQ(s.submode_results[0], SubmodeResult::None) << "sub-mode 0 has no bit";
  EXPECT_EQ(s.submode_results[1], SubmodeResult::None);
  EXPECT_EQ(s.submode_results[2], SubmodeResult::Done);
  for (int i = 3; i <= 8; ++i) EXPECT_EQ(s.submode_results[i], SubmodeResult::Unsupported) << i;
  s.supported_mask = 0xFF;
  calib::mark_unsupported_submodes(s);
  EXPECT_EQ(s.submode_results[3], SubmodeResult::Unsupported);
}

TEST(CalibLabels, NamedValuesAndEverythingElseIsAll) {
  i18n::set_locale("en");
  EXPECT_EQ(calib::submode_label(CalibSubmode::None), "None (0)");
  EXPECT_EQ(calib::submode_label(CalibSubmode::Flux), "Flux linkage");
  for (std::int16_t v : {9, 0x7fff, -1, 100}) EXPECT_EQ(calib::submode_label(static_cast<CalibSubmode>(v)), "All");
  i18n::set_locale("zh-CN");
  EXPECT_EQ(calib::submode_label(CalibSubmode::Resistance), "相电阻 RS");
  i18n::set_locale("en");
}

// ---- the run through App -------------------------------------------------------------------------

class Calib : public AppFixture {
 protected:
  // The drive's statusword as its TPDO reports it (switch-on disabled): the run starts at once. A
  // run with none reported reads 0x6041 first (the explorer's F11 cases).
  void SetUp() override {
    AppFixture::SetUp();
    app_.observed.drive_feedback[5] = 0x0250 | 1u << 24;
  }
  // Operational: the reported statusword is a current one.
  void connect_with_target(std::uint8_t node, data::NodeState state = data::NodeState::Operational) {
    AppFixture::connect_with_target(node, state);
  }
  void command(CalibAction a) { app_.run_calib_command(calib::command_value(a)); }
  void select(CalibSubmode s) { app_.run_calib_command(calib::value(s)); }
  /// Advances the clock, then runs the calibration's tick.
  void tick(std::chrono::milliseconds d = 50ms) {
    advance(d);
    app_.calib_tick();
  }
  /// The statusword of a drive in `s` (remote, voltage enabled).
  static std::uint32_t statusword_in(drive::Cia402State s) {
    using S = drive::Cia402State;
    return s == S::ReadyToSwitchOn ? 0x0231 : s == S::SwitchedOn ? 0x0233 : s == S::OperationEnabled ? 0x0237 : 0x0250;
  }
  /// Answers an enable step's statusword read with the state the step asked for.
  void answer_state(std::uint8_t node = 5) {
    ASSERT_TRUE(app_.calib_bus.state_wait);
    ASSERT_EQ(app_.calib_bus.poll, (CalibPoll{true, 0x6041, 0}));
    respond(node, 0x6041, 0, statusword_in(app_.calib_bus.state_wait->want));
  }
  /// Acknowledges the whole write chain from the mode write to Running; each enable step's
  /// statusword read answers the state it asked for, and the mode display read before the start
  /// edge the calibration mode.
  void ack_chain(std::uint8_t node = 5) {
    const std::pair<std::uint16_t, std::uint8_t> acks[] = {{0x6060, 0}, {0x6040, 0}, {0x6040, 0}, {0x6040, 0},
                                                           {0x3000, 1}, {0x6040, 0}};
    for (auto [index, sub] : acks) {
      respond(node, index, sub, 0);
      if (app_.calib_bus.state_wait) answer_state(node);
    }
    if (app_.calib_checks_mode()) respond(node, 0x6061, 0, 0xFF);
    respond(node, 0x6040, 0, 0);
  }
  /// A read reply: counted as answering a read that went out.
  void read_reply(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t value,
                  std::uint8_t status = kOk) {
    read_asked(node, index, sub);
    respond(node, index, sub, value, status);
  }
  /// Answers the calibration read in flight with `value`.
  void answer_poll(std::uint32_t value, std::uint8_t status = kOk) {
    ASSERT_TRUE(app_.calib_bus.poll.active);
    respond(5, app_.calib_bus.poll.index, app_.calib_bus.poll.sub, value, status);
  }
  /// The sub-modes written to 0x3000:01 so far, in order.
  std::vector<int> submodes_written() const {
    std::vector<int> out;
    for (const auto& c : link_->calls)
      if (c.starts_with("sdo_write 5 0x3000:01 = ")) out.push_back(std::stoi(c.substr(24, 10), nullptr, 16));
    return out;
  }
  /// Runs the All sequence against a drive that finishes every sub-mode at its first progress poll.
  void run_all_sequence() {
    for (int guard = 0; guard < 400 && app_.calib.phase != CalibPhase::Saving && app_.calib.phase != CalibPhase::Error;
         ++guard) {
      if (app_.calib.phase == CalibPhase::SetMode) ack_chain();
      tick(100ms);
      if (app_.calib_bus.poll.active) {
        const bool progress = app_.calib_bus.poll.index == 0x3000 && app_.calib_bus.poll.sub == 2;
        answer_poll(progress ? 0x0001 : 0x1234);
      }
    }
  }
};

TEST_F(Calib, StartLogsItsLineThenTheModeWrite) {
  connect_with_target(5);
  select(CalibSubmode::Resistance);
  log_.clear();
  command(CalibAction::Start);
  EXPECT_EQ(log_, (Calls{"[CALIB] node 5 auto start: 0x6060:00 <- -1 (Stator resistance)",
                         "[SEND] SDO W 0x6060:00 <- 0x000000FF node 5 (mode -1)"}));
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6060:00 = 0x000000FF (1B)"}));
  EXPECT_EQ(app_.shell.status_text, "Auto calibration started — enabling drive…");
  EXPECT_EQ(app_.calib.phase, CalibPhase::SetMode);
  EXPECT_TRUE(app_.calib.active);
  EXPECT_TRUE(app_.is_busy());
}

TEST_F(Calib, ChainIgnoresOtherObjectsAndEndsInErrorOnARefusal) {
  connect_with_target(5);
  command(CalibAction::Start);
  link_->clear();
  respond(5, 0x6040, 0, 0);  // SetMode waits for 0x6060:00
  EXPECT_EQ(app_.calib.phase, CalibPhase::SetMode);
  EXPECT_TRUE(link_->calls.empty());
  respond(5, 0x6060, 0, 0);
  respond(5, 0x6040, 0, 0x08000022, kAbort);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
  EXPECT_FALSE(app_.calib.active);
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6040:00 = 0x00000006 (2B)"}));
  // The refusal is said, and the answers of the poll that follow leave it.
  const std::string said = "Calibration stopped: the drive refused 0x6040:00 — data cannot be stored in the present "
                           "device state (0x08000022)";
  EXPECT_EQ(app_.shell.status_text, said);
  EXPECT_EQ(log_with("[FAIL] Calibration stopped").size(), 1u);
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_EQ(app_.shell.status_text, said);
}

TEST_F(Calib, AChainWriteAnsweredBusyIsSentAgainUpToEightTimes) {
  constexpr std::uint32_t kBusy = 0x05040005;
  connect_with_target(5);
  command(CalibAction::Start);
  respond(5, 0x6060, 0, 0);
  link_->clear();
  // The shutdown controlword finds the gateway busy: it goes out again 60 ms later, not at once.
  respond(5, 0x6040, 0, kBusy, kAbort);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Enable);
  EXPECT_TRUE(link_->calls.empty());
  tick(50ms);
  EXPECT_TRUE(link_->calls.empty());
  tick(50ms);
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6040:00 = 0x00000006 (2B)"}));
  respond(5, 0x6040, 0, 0);
  answer_state();
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000007 (2B)") << "the chain goes on";
  // Eight busy answers in a row are repeated; the ninth ends the run like any refusal.
  link_->clear();
  for (int i = 0; i < 8; ++i) {
    respond(5, 0x6040, 0, kBusy, kAbort);
    tick(100ms);
    ASSERT_EQ(link_->calls.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000007 (2B)");
  }
  respond(5, 0x6040, 0, kBusy, kAbort);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
  EXPECT_FALSE(app_.calib.active);
  tick(100ms);
  // After the run the drive is left as found (disabled, as it reported), then only the mode it
  // found goes back (none was known here: 0).
  ASSERT_EQ(link_->calls.size(), 9u);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000000 (2B)");
  respond(5, 0x6040, 0, 0);
  tick(100ms);
  ASSERT_EQ(link_->calls.size(), 10u);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6060:00 = 0x00000000 (1B)");
}

// Ruling: the chain takes only the target's acknowledgements.
TEST_F(Calib, AnotherNodesAcknowledgementChangesNothing) {
  connect_with_target(5);
  command(CalibAction::Start);
  link_->clear();
  const auto before = app_.calib;
  respond(7, 0x6060, 0, 0);
  respond(7, 0x6060, 0, 0x08000022, kAbort);
  EXPECT_EQ(app_.calib, before);
  EXPECT_TRUE(link_->calls.empty());
  respond(5, 0x6060, 0, 0);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Enable);
}

// Ruling: the poll and the result slots take only the target's replies.
TEST_F(Calib, AnotherNodesReadRepliesAreNotTaken) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  tick(100ms);
  ASSERT_EQ(app_.calib_bus.poll, (CalibPoll{true, 0x3000, 2}));
  read_reply(7, 0x3000, 2, 0x0001);
  EXPECT_TRUE(app_.calib_bus.poll.active);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Running);
  read_reply(7, 0x3011, 1, 77);
  EXPECT_FALSE(app_.calib.motor_params[0]);
  read_reply(5, 0x3011, 1, 77);  // any read of a result object fills its slot, whoever asked
  EXPECT_EQ(app_.calib.motor_params[0], 77u);
}

TEST_F(Calib, ProgressAndStatuswordEndTheRun) {
  connect_with_target(5);
  struct Case {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t value;
    CalibPhase want;
  } cases[] = {
      {0x3000, 2, 0x0001, CalibPhase::Done},  {0x3000, 2, 0x0002, CalibPhase::Error},
      {0x3000, 2, 0x0003, CalibPhase::Error}, {0x3000, 2, 0x0000, CalibPhase::Running},
      {0x6041, 0, 0x0400, CalibPhase::Done},  {0x6041, 0, 0x2400, CalibPhase::Error},
      {0x6041, 0, 0x0237, CalibPhase::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.index << ":" << int(c.sub) << " = " << c.value);
    app_.calib = {};
    app_.calib.submode = CalibSubmode::Inductance;
    app_.calib.active = true;
    app_.calib.phase = CalibPhase::Running;
    app_.calib.submode_results[2] = SubmodeResult::Running;
    app_.calib_bus.running_since = now_;
    read_reply(5, c.index, c.sub, c.value);
    EXPECT_EQ(app_.calib.phase, c.want);
    const auto result = app_.calib.submode_results[2];
    EXPECT_EQ(result, c.want == CalibPhase::Done    ? SubmodeResult::Done
                      : c.want == CalibPhase::Error ? SubmodeResult::Failed
                                                    : SubmodeResult::Running);
    if (c.want == CalibPhase::Done) {
      EXPECT_EQ(app_.calib.result_reads, (std::deque<calib::ResultRead>{{0x3011, 2}, {0x3011, 3}}));
    }
    EXPECT_EQ(app_.calib_bus.running_since.has_value(), c.want == CalibPhase::Running);
  }
}

TEST_F(Calib, PollsAlternateAndALostReplyIsGivenUpAfter800ms) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  link_->clear();
  tick(100ms);
  answer_poll(0);
  tick(50ms);  // only 50 ms since the last poll
  tick(50ms);
  EXPECT_EQ(link_->calls, (Calls{"sdo_read 5 0x3000:02", "sdo_read 5 0x6041:00"}));
  link_->clear();
  // The 0x6041 reply is lost: no poll while it is outstanding, for 800 ms.
  for (int i = 0; i < 16; ++i) tick(50ms);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_TRUE(app_.calib_bus.poll.active);
  tick(1ms);  // 801 ms: given up, and the next poll goes out in the same tick
  EXPECT_EQ(link_->calls, (Calls{"sdo_read 5 0x3000:02"}));
}

TEST_F(Calib, SixHundredSecondsOfRunningAreAllowedOneTickMoreIsNot) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  const auto started = now_;
  app_.calib_bus.poll = CalibPoll{true, 0x3000, 2};  // keep the poll out of the way
  while (now_ - started < 600s) {
    advance(50ms);
    app_.calib_bus.last_poll_at = now_;
    app_.calib_tick();
  }
  EXPECT_EQ(app_.calib.phase, CalibPhase::Running);
  advance(50ms);
  app_.calib_tick();
  EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
  EXPECT_EQ(app_.calib.submode_results[1], SubmodeResult::Failed);
}

TEST_F(Calib, AllWithMask05RunsOneThenThreeAndSaves) {
  connect_with_target(5);
  app_.calib.supported_mask = 0x05;
  select(CalibSubmode::All);
  command(CalibAction::Start);
  EXPECT_EQ(log_with("[CALIB]").back(),
            "[CALIB] node 5 auto start (ALL 2 submodes): 0x6060:00 <- -1, first: Stator resistance");
  run_all_sequence();
  EXPECT_EQ(submodes_written(), (std::vector<int>{1, 3}));
  EXPECT_EQ(app_.calib.phase, CalibPhase::Saving);
  EXPECT_EQ(log_with("all mode").size(), 2u);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x1010:01 = 0x65766173 (4B)");
  respond(5, 0x1010, 1, 0);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Saved);
  EXPECT_FALSE(app_.calib.active);
  EXPECT_EQ(app_.calib.submode, CalibSubmode::All);
  EXPECT_EQ(app_.shell.status_text, "Parameters saved to drive flash.");
  EXPECT_FALSE(app_.is_busy());
}

TEST_F(Calib, AllWithoutAMaskRunsEveryRealSubmode) {
  connect_with_target(5);
  select(CalibSubmode::All);
  command(CalibAction::Start);
  run_all_sequence();
  EXPECT_EQ(submodes_written(), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 7}));
  EXPECT_EQ(app_.calib.phase, CalibPhase::Saving);
}

TEST_F(Calib, AllWithNothingSupportedSendsNothing) {
  connect_with_target(5);
  app_.calib.supported_mask = 0;
  select(CalibSubmode::All);
  log_.clear();
  command(CalibAction::Start);
  EXPECT_EQ(app_.shell.status_text, "No calibration sub-module supported by drive — cannot start 'All'.");
  EXPECT_EQ(app_.calib.phase, CalibPhase::Idle);
  EXPECT_FALSE(app_.calib.active || app_.calib.all_mode);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(Calib, AFailingSubmodeStopsTheAllSequence) {
  connect_with_target(5);
  select(CalibSubmode::All);
  command(CalibAction::Start);
  ack_chain();
  tick(100ms);
  answer_poll(0x0002);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
  EXPECT_FALSE(app_.calib.all_mode || app_.calib.active);
  EXPECT_TRUE(app_.calib.all_queue.empty());
  EXPECT_EQ(log_with("[CALIB] All-mode stopped").size(), 1u);
  link_->clear();
  tick(100ms);
  respond(5, 0x6040, 0, 0);
  for (int i = 0; i < 10; ++i) tick(100ms);
  // Nothing of the sequence goes on; the drive is left disabled as found and gets back the mode the
  // run found, once.
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6040:00 = 0x00000000 (2B)", "sdo_write 5 0x6060:00 = 0x00000000 (1B)"}));
}

// The word that leaves the drive as found is not taken for sent until it is answered. It waits for
// the run's controlword still out (the cancel's halt, unanswered here) until the channel's watchdog
// gives that up; unanswered itself, it goes again once the watchdog gives it up; 6 s after it first
// went, the mode goes back and the status line says the drive may not be as found. Before, the
// mode followed after 800 ms and the status line said "left disabled".
TEST_F(Calib, AnUnansweredLeaveWordGoesAgainThenIsSaidNotTaken) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  command(CalibAction::Cancel);
  link_->clear();
  const std::string leave = "sdo_write 5 0x6040:00 = 0x00000000 (2B)";
  const std::string mode = "sdo_write 5 0x6060:00 = 0x00000000 (1B)";
  const auto watchdog = drive::channel::ChannelTimes{}.lane_watchdog;
  auto waited = 0ms;
  for (; waited < watchdog - 100ms; waited += 100ms) tick(100ms);
  EXPECT_TRUE(link_->calls.empty()) << "the cancel's halt is still waited for";
  for (; waited < 20s && std::ranges::count(link_->calls, mode) == 0; waited += 100ms) tick(100ms);
  EXPECT_EQ(link_->calls, (Calls{leave, leave, mode})) << "no mode before the leave is answered or given up";
  EXPECT_EQ(app_.shell.status_text,
            "Calibration ended: drive 5 could not be left as it was found (the controlword was not taken) — check its state");
  for (int i = 0; i < 10; ++i) tick(100ms);
  EXPECT_EQ(std::ranges::count(link_->calls, mode), 1);
}

// A cancel while the chain's write is out: the leave word waits for both answers (the gateway
// refuses a second transfer busy while one is out, and the node's door binds answers of one object
// in the order their requests went), so the answer it takes for its own is its own.
TEST_F(Calib, TheLeaveWordWaitsForTheRunsControlwordsStillOut) {
  connect_with_target(5);
  app_.observed.drive_feedback[5] = 0x0231 | 1u << 24;  // ready to switch on: left at 0x0006
  command(CalibAction::Start);
  respond(5, 0x6060, 0, 0);  // the chain's shutdown 0x0006 goes out
  command(CalibAction::Cancel);
  link_->clear();
  const std::string leave = "sdo_write 5 0x6040:00 = 0x00000006 (2B)";
  tick(100ms);
  respond(5, 0x6040, 0, 0x0006);  // the chain's write
  tick(100ms);
  EXPECT_EQ(std::ranges::count(link_->calls, leave), 0) << "the cancel's halt is still out";
  respond(5, 0x6040, 0, 0x0106);  // the cancel's
  tick(100ms);
  EXPECT_EQ(std::ranges::count(link_->calls, leave), 1);
  respond(5, 0x6040, 0, 0x0006);
  for (int i = 0; i < 3; ++i) tick(100ms);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6060:00 = 0x00000000 (1B)") << "the mode once the leave word is answered";
}

// The mode written back after a run, confirmed only after its wait (a loaded link): the page said
// the drive kept its calibration mode, though it had taken the old one.
TEST_F(Calib, AModeRestoreConfirmedLateClearsTheKeptModeNote) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  command(CalibAction::Cancel);
  respond(5, 0x6040, 0, 0x010F);  // the cancel's halt
  tick(100ms);
  respond(5, 0x6040, 0, 0);       // the leave word
  tick(100ms);
  ASSERT_TRUE(app_.calib_bus.mode_restoring) << testing::PrintToString(link_->calls);
  respond(5, 0x6060, 0, 0);
  advance(2s);
  app_.check_mode_confirm_timeout();
  ASSERT_TRUE(app_.calib_bus.mode_note) << "not confirmed in time";
  app_.on_mode_display_reply(5, 0xFF);
  EXPECT_TRUE(app_.calib_bus.mode_note) << "the calibration mode: the note is right";
  app_.on_mode_display_reply(5, 0);
  EXPECT_FALSE(app_.calib_bus.mode_note) << "the old mode, seen late";
}

TEST_F(Calib, FinishedSubmodesQueueTheirResultReads) {
  struct Case {
    CalibSubmode submode;
    std::size_t reads;
  } cases[] = {{CalibSubmode::HallSensor, 9}, {CalibSubmode::Cogging, 0}, {CalibSubmode::EncoderLinearization, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(calib::value(c.submode));
    app_.calib = {};
    app_.calib.submode = c.submode;
    app_.calib.phase = CalibPhase::Running;
    app_.calib_submode_done();
    EXPECT_EQ(app_.calib.result_reads.size(), c.reads);
  }
}

TEST_F(Calib, ReadResultsSendsNineteenReadsAtLeast100msApart) {
  connect_with_target(5);
  command(CalibAction::ReadResults);
  EXPECT_TRUE(link_->calls.empty());
  std::vector<Instant> sent;
  for (int i = 0; i < 200 && sent.size() < 19; ++i) {
    const auto before = link_->calls.size();
    tick(50ms);
    if (link_->calls.size() > before) {
      sent.push_back(now_);
      answer_poll(1000 + static_cast<std::uint32_t>(sent.size()));
    }
  }
  ASSERT_EQ(sent.size(), 19u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], 100ms);
  EXPECT_EQ(link_->calls.front(), "sdo_read 5 0x3011:01");
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x3012:04");
  EXPECT_EQ(app_.calib.motor_params[0], 1001u);
  EXPECT_EQ(app_.calib.sensor_params[8], 1015u);
  EXPECT_EQ(app_.calib.phase_params[2], 1018u);
}

TEST_F(Calib, AResultReadAnsweredBusyIsAskedAgainUpToEightTimes) {
  constexpr std::uint32_t kBusy = 0x05040005;
  connect_with_target(5);
  command(CalibAction::ReadResults);
  // Sends the next read when it is due and answers it; returns the object read.
  auto next = [&](std::uint32_t value, std::uint8_t status) {
    const auto before = link_->calls.size();
    for (int i = 0; i < 10 && link_->calls.size() == before; ++i) tick(50ms);
    EXPECT_EQ(link_->calls.size(), before + 1);
    const auto sent = link_->calls.back();
    answer_poll(value, status);
    return sent;
  };
  EXPECT_EQ(next(kBusy, kAbort), "sdo_read 5 0x3011:01");
  EXPECT_EQ(next(kBusy, kAbort), "sdo_read 5 0x3011:01") << "asked again after the busy answer";
  EXPECT_EQ(next(77, kOk), "sdo_read 5 0x3011:01");
  EXPECT_EQ(app_.calib.motor_params[0], 77u);
  // The count starts afresh for each read: eight busy answers are repeated, the ninth gives up.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(next(kBusy, kAbort), "sdo_read 5 0x3011:02") << i;
  EXPECT_EQ(next(5, kOk), "sdo_read 5 0x3011:03");
  EXPECT_FALSE(app_.calib.motor_params[1]);
  EXPECT_EQ(app_.calib.motor_params[2], 5u);
  // Any other abort gives the read up at once.
  EXPECT_EQ(next(0x06020000, kAbort), "sdo_read 5 0x3011:04");
  EXPECT_EQ(next(1, kOk), "sdo_read 5 0x3011:05");
}

TEST_F(Calib, FactorySnapshotNeedsTwoClicksAndAnyOtherCommandDisarms) {
  connect_with_target(5);
  command(CalibAction::SaveFactory);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text,
            "Click 'Save as factory' again to overwrite the factory baseline (0x1010:04).");
  command(CalibAction::SaveFactory);
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x1010:04 = 0x65766173 (4B)"}));
  EXPECT_FALSE(app_.calib.factory_save_armed);

  command(CalibAction::SaveFactory);
  command(CalibAction::RestoreFactory);
  EXPECT_FALSE(app_.calib.factory_save_armed);
  EXPECT_TRUE(app_.calib.factory_restore_armed);
  // Disarmed even when the command itself is refused.
  app_.dict.target = NodeTarget::none();
  command(CalibAction::FaultReset);
  EXPECT_FALSE(app_.calib.factory_restore_armed);
  EXPECT_EQ(log_with("[SKIP] SDO W 0x6040:00 not sent — no target node").size(), 1u);
  app_.dict.target = NodeTarget::known(5);
  command(CalibAction::SaveFactory);
  select(CalibSubmode::Flux);
  EXPECT_FALSE(app_.calib.factory_save_armed);
  EXPECT_EQ(link_->calls.size(), 1u);
}

TEST_F(Calib, FactoryRestoreRereadsTheResultsOnceTheBusIsFree) {
  connect_with_target(5);
  command(CalibAction::RestoreFactory);
  command(CalibAction::RestoreFactory);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x1011:04 = 0x64616F6C (4B)");
  respond(5, 0x1011, 4, 0x64616F6C);  // the drive takes it
  tick(1500ms);
  EXPECT_FALSE(app_.calib_bus.restore_at);
  EXPECT_EQ(app_.calib.result_reads.size(), 19u);
  EXPECT_EQ(app_.shell.status_text,
            "Factory defaults restored — re-reading the calibration results (re-read the OD / PDO views as well).");
}

// "Factory defaults restored" was said 1.5 s after the write went out, whatever the drive answered.
TEST_F(Calib, AFactoryRestoreTheDriveRefusesIsSaidRefused) {
  connect_with_target(5);
  for (const std::uint8_t status : {kAbort, kTimeout}) {
    SCOPED_TRACE(static_cast<int>(status));
    command(CalibAction::RestoreFactory);
    command(CalibAction::RestoreFactory);
    tick(1500ms);
    EXPECT_FALSE(app_.shell.status_text.starts_with("Factory defaults restored")) << "no answer yet: " << app_.shell.status_text;
    respond(5, 0x1011, 4, 0x08000020, status);
    const std::string refused = "Factory defaults not restored: the drive refused 0x1011:04 — ";
    EXPECT_TRUE(app_.shell.status_text.starts_with(refused)) << app_.shell.status_text;
    for (int i = 0; i < 40; ++i) tick(300ms);
    EXPECT_TRUE(app_.shell.status_text.starts_with(refused)) << app_.shell.status_text;
    EXPECT_TRUE(app_.calib.result_reads.empty()) << "nothing changed on the drive to read back";
    EXPECT_TRUE(log_with("Factory defaults restored").empty());
    app_.update(Message::SelectSidebarSection{SidebarSection{}});  // the user's next action ends the hold
  }
}

TEST_F(Calib, FactoryRestoreOnABusyBusGivesUpAfterTwentyPostponements) {
  connect_with_target(5);
  command(CalibAction::RestoreFactory);
  command(CalibAction::RestoreFactory);
  respond(5, 0x1011, 4, 0x64616F6C);
  const auto restored_at = now_;
  app_.sdo_book.od_read = OdRead{0x1008, 0, now_};  // the bus stays busy
  Instant last_check = now_;
  while (app_.calib_bus.restore_at) {
    const auto due = *app_.calib_bus.restore_at;
    now_ = due;
    app_.calib_tick();
    last_check = now_;
  }
  EXPECT_EQ(app_.calib_bus.restore_retries, 21u);
  EXPECT_EQ(last_check - restored_at, 1500ms + 20 * 300ms);  // about 7.5 s
  EXPECT_TRUE(app_.calib.result_reads.empty());
  EXPECT_TRUE(log_with("Factory defaults restored").empty());
}

TEST_F(Calib, SelectionDuringARunIsIgnored) {
  connect_with_target(5);
  command(CalibAction::Start);
  const auto status = app_.shell.status_text;
  select(CalibSubmode::Flux);
  EXPECT_EQ(app_.calib.submode, CalibSubmode::Resistance);
  EXPECT_EQ(app_.shell.status_text, status);
}

TEST_F(Calib, CommandsAreRefusedWhileAnotherSdoJobRuns) {
  connect_with_target(5);
  app_.pdo_bus.write_queue = PdoWriteQueue{};
  command(CalibAction::Start);
  EXPECT_EQ(app_.shell.status_text, "Another SDO queue is running on the gateway — retry in a moment");
  EXPECT_EQ(log_with("[SKIP] SDO busy: calibration command skipped, retry in a moment").size(), 1u);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Idle);
  EXPECT_TRUE(link_->calls.empty());
}

// Ruling: Cancel always leaves a run, even one stuck on a stopped node, and frees the bus.
TEST_F(Calib, CancelFromSetModeOnAStoppedNodeEndsTheBusyState) {
  connect_with_target(5, data::NodeState::Stopped);
  command(CalibAction::Start);
  EXPECT_EQ(app_.calib.phase, CalibPhase::SetMode);
  EXPECT_TRUE(app_.calib.active);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_TRUE(app_.is_busy());
  app_.calib_bus.poll = CalibPoll{true, 0x3000, 2};  // even with a calibration read outstanding
  command(CalibAction::Cancel);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Idle);
  EXPECT_FALSE(app_.calib.active || app_.calib.all_mode);
  EXPECT_TRUE(link_->calls.empty()) << "the halt cannot reach a stopped node";
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x0000) << "a halt not sent is not shown as commanded";
  app_.calib_bus.poll = {};
  EXPECT_FALSE(app_.is_busy());
}

TEST_F(Calib, CancelOfARunningSubmodeSendsTheHalt) {
  connect_with_target(5);
  select(CalibSubmode::All);
  command(CalibAction::Start);
  ack_chain();
  link_->clear();
  log_.clear();
  command(CalibAction::Cancel);
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6040:00 = 0x0000010F (2B)"}));
  EXPECT_EQ(log_, (Calls{"[CALIB] node 5 cancelled: 0x6040 halt (0x010F)",
                         "[SEND] SDO W 0x6040:00 <- 0x0000010F node 5 (halt cancel)"}));
  EXPECT_EQ(app_.calib.submode_results[1], SubmodeResult::Running) << "Cancel leaves the result";
  EXPECT_TRUE(app_.calib.all_queue.empty());
  EXPECT_FALSE(app_.calib_bus.running_since);
}

// The start bit means motion in any mode but the calibration's: a drive that reports another one
// (its mode write undone, a late answer taken for the write's) is left halted, never started.
TEST_F(Calib, TheStartEdgeGoesOutOnlyInTheCalibrationMode) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> displays;  // the answers to the mode display reads, in order
    bool started;
  } cases[] = {
      {"calibration mode at once", {0xFF}, true},
      {"the mode display follows late", {0x03, 0x03, 0xFF}, true},
      {"profile velocity throughout", {0x03, 0x03, 0x03, 0x03, 0x03}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.calib = {};
    app_.calib_bus = {};
    app_.drive_channel(5).door_give_up(now_);  // the case before's requests answer none of this one's
    app_.dict.nodes.clear();
    connect_with_target(5);
    link_->clear();
    command(CalibAction::Start);
    const std::pair<std::uint16_t, std::uint8_t> acks[] = {{0x6060, 0}, {0x6040, 0}, {0x6040, 0},
                                                           {0x6040, 0}, {0x3000, 1}, {0x6040, 0}};
    for (auto [index, sub] : acks) {
      respond(5, index, sub, 0);
      if (app_.calib_bus.state_wait) answer_state();
    }
    for (const auto d : c.displays) {
      ASSERT_EQ(app_.calib_bus.poll, (CalibPoll{true, 0x6061, 0}));
      EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x6061:00");
      respond(5, 0x6040, 0, 0);  // another transfer's answer meanwhile: not the chain's
      answer_poll(d);
      if (app_.calib_bus.mode_check_at) tick(100ms);
    }
    const bool sent_start =
        std::ranges::count(link_->calls, std::string("sdo_write 5 0x6040:00 = 0x0000001F (2B)")) == 1;
    EXPECT_EQ(sent_start, c.started);
    if (c.started) {
      respond(5, 0x6040, 0, 0);
      EXPECT_EQ(app_.calib.phase, CalibPhase::Running);
      continue;
    }
    EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
    EXPECT_FALSE(app_.calib.active);
    EXPECT_EQ(app_.shell.status_text,
              "Calibration stopped: drive 5 reports mode 3, not the calibration mode (-1) — the start was not sent");
    // Its end leaves the drive as found (disabled), and the line keeps why the run stopped.
    const auto said = app_.shell.status_text;
    link_->clear();
    tick(100ms);
    ASSERT_FALSE(link_->calls.empty());
    EXPECT_EQ(link_->calls.front(), "sdo_write 5 0x6040:00 = 0x00000000 (2B)") << "left disabled, as found";
    EXPECT_EQ(app_.shell.status_text, said);
  }
}

// The chain's acknowledgements carry no request: a late answer of a cancelled poll read of
// 0x6060 (the drive's old mode) came before the chain's own write, and the run went on with the
// drive in profile velocity.
TEST_F(Calib, AnAnswerBeforeTheChainsWriteWentOutIsNotItsAcknowledgement) {
  connect_with_target(5, data::NodeState::PreOperational);  // no current statusword: read first
  link_->clear();
  command(CalibAction::Start);
  ASSERT_EQ(link_->calls, (Calls{"sdo_read 5 0x6041:00"}));
  respond(5, 0x6060, 0, 0x03);
  EXPECT_EQ(app_.calib.phase, CalibPhase::SetMode);
  EXPECT_EQ(link_->calls.size(), 1u) << "no enable word before the mode write went out";
  answer_poll(0x0250);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6060:00 = 0x000000FF (1B)");
  respond(5, 0x6060, 0, 0xFF);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Enable);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000006 (2B)");
}

// A faulted drive takes no enable chain: the run waited on it with the start bit set (0x001F).
TEST_F(Calib, ADriveInFaultIsNotCalibratedUntilItsFaultIsReset) {
  connect_with_target(5);
  struct Case {
    const char* what;
    std::optional<std::uint16_t> reported;
    std::optional<std::uint16_t> read;
  } cases[] = {
      {"reported in Fault", 0x0218, std::nullopt},
      {"reported in fault reaction", 0x021F, std::nullopt},
      {"none reported, read in Fault", std::nullopt, 0x0218},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.observed.drive_feedback.erase(5);
    if (c.reported) app_.observed.drive_feedback[5] = *c.reported | 1u << 24;
    link_->clear();
    command(CalibAction::Start);
    const Calls read = c.read ? Calls{"sdo_read 5 0x6041:00"} : Calls{};
    EXPECT_EQ(link_->calls, read);
    if (c.read) answer_poll(*c.read);
    for (int i = 0; i < 10; ++i) tick(100ms);
    EXPECT_EQ(link_->calls, read) << "nothing is written to the faulted drive, no mode goes back";
    EXPECT_EQ(app_.shell.status_text, "Calibration not started: drive 5 is in Fault — reset the fault first");
    EXPECT_TRUE(app_.shell.status_held);
    EXPECT_FALSE(app_.calib.active);
    EXPECT_FALSE(app_.is_busy());
  }
  // The fault reset: switch-on disabled, and the run starts.
  app_.observed.drive_feedback[5] = 0x0250 | 1u << 24;
  link_->clear();
  command(CalibAction::Start);
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6060:00 = 0x000000FF (1B)"}));
}

// An acknowledged enable word is not an enabled drive: a slow one still reports Switched on, and
// the start bit sent then is lost (no edge once it is enabled) while the run waits up to 600 s.
// Each step waits for the state it asked for, read from 0x6041 until it shows or 2 s are up.
TEST_F(Calib, AnEnableStepWaitsForItsStateAndEndsTheRunWhenItDoesNotCome) {
  constexpr std::uint32_t kBusy = 0x05040005;
  struct Answer {
    std::uint32_t value;
    std::uint8_t status = kOk;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // to the reads after the enable word's acknowledgement, 50 ms apart
    const char* ends;             // none: the sub-mode write follows the last answer
  } cases[] = {
      {"enabled on the third read", {{0x0233}, {0x0233}, {0x0237}}, nullptr},
      {"a busy and an unanswered read are asked again", {{kBusy, kAbort}, {0, kTimeout}, {0x0637}}, nullptr},
      {"switched on throughout", {}, "Calibration stopped: drive 5 did not report Operation enabled within 2000 ms "
                                     "of its step 0x6040 = 0x010F — the start was not sent"},
      {"a fault instead", {{0x0218}}, "Calibration stopped: drive 5 reported a fault"},
      {"the read refused", {{0x06020000, kAbort}}, "Calibration stopped: the drive refused 0x6041:00 — the object does "
                                                   "not exist (0x06020000)"},
  };
  connect_with_target(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.calib = {};
    app_.calib_bus = {};
    app_.drive_channel(5).door_give_up(now_);  // the case before's requests answer none of this one's
    app_.shell.status_held = false;
    select(CalibSubmode::Resistance);
    command(CalibAction::Start);
    respond(5, 0x6060, 0, 0);
    for (int step = 0; step < 2; ++step) {
      respond(5, 0x6040, 0, 0);
      answer_state();
    }
    link_->clear();
    respond(5, 0x6040, 0, 0);  // "enable op" taken
    for (const auto& a : c.answers) {
      ASSERT_EQ(link_->calls.back(), "sdo_read 5 0x6041:00");
      answer_poll(a.value, a.status);
      tick(50ms);
    }
    if (!c.ends) {
      EXPECT_EQ(std::ranges::count(link_->calls, std::string("sdo_read 5 0x6041:00")), std::ssize(c.answers));
      EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x3000:01 = 0x00000001 (2B)");
      EXPECT_EQ(app_.calib.phase, CalibPhase::WriteSubmode);
      continue;
    }
    // Still switched on: read again every 50 ms until its time is up, not a moment before.
    for (auto waited = 50ms * c.answers.size(); c.answers.empty() && waited < 2000ms; waited += 50ms) {
      ASSERT_EQ(app_.calib.phase, CalibPhase::Enable) << waited.count() << " ms";
      if (app_.calib_bus.poll.active) answer_poll(0x0233);
      tick(50ms);
    }
    EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
    EXPECT_EQ(app_.shell.status_text, c.ends);
    EXPECT_TRUE(app_.shell.status_held);
    for (int i = 0; i < 10; ++i) {
      tick(100ms);
      if (app_.calib_bus.leave_token) respond(5, 0x6040, 0, 0);
    }
    for (const auto& call : link_->calls)
      EXPECT_FALSE(call.starts_with("sdo_write 5 0x3000:01") || call.starts_with("sdo_write 5 0x6040:00 = 0x0000001F"))
          << call << ": the run went on";
    EXPECT_FALSE(app_.calib_bus.state_wait);
    EXPECT_FALSE(app_.is_busy());
  }
}

// A fault after the start (the start saw the state before it): the faulted drive still
// acknowledges the chain's writes but follows none, and the run waited on it with the start bit
// set for its whole limit. It ends at once, the drive left without enable bits.
TEST_F(Calib, AFaultReportedDuringTheRunEndsIt) {
  connect_with_target(5);
  struct Case {
    const char* what;
    bool running;  ///< the fault comes as the run's statusword poll; else by the TPDO in the chain
  } cases[] = {{"reported during the chain", false}, {"read by the run's poll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.calib = {};
    app_.calib_bus = {};
    app_.drive_channel(5).door_give_up(now_);  // the case before's requests answer none of this one's
    app_.shell.status_held = false;
    app_.observed.drive_feedback[5] = 0x0250 | 1u << 24;
    command(CalibAction::Start);
    ASSERT_TRUE(app_.calib.active);
    if (c.running) {
      ack_chain();
      ASSERT_EQ(app_.calib.phase, CalibPhase::Running);
      for (int i = 0; i < 4 && !(app_.calib_bus.poll.active && app_.calib_bus.poll.index == 0x6041); ++i) {
        if (app_.calib_bus.poll.active) answer_poll(0);
        tick(100ms);
      }
      answer_poll(0x0218);
    } else {
      respond(5, 0x6060, 0, 0);
      app_.observed.drive_feedback[5] = 0x0218 | 1u << 24;
      tick();
    }
    EXPECT_FALSE(app_.calib.active);
    EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
    EXPECT_EQ(app_.shell.status_text, "Calibration stopped: drive 5 reported a fault");
    EXPECT_TRUE(app_.shell.status_held);
    link_->clear();
    for (int i = 0; i < 10; ++i) {
      tick(100ms);
      if (app_.calib_bus.leave_token) respond(5, 0x6040, 0, 0);
    }
    for (const auto& call : link_->calls)
      EXPECT_FALSE(call.starts_with("sdo_write 5 0x6040:00 = 0x0000000F") || call.starts_with("sdo_write 5 0x6040:00 = 0x0000001F") ||
                   call.starts_with("sdo_write 5 0x6040:00 = 0x0000010F"))
          << call << ": no word with enable bits goes to the faulted drive";
    EXPECT_FALSE(app_.is_busy());
  }
}

// Out of Operational no TPDO comes: the last statusword reported (enabled, here) is an old one.
// The run left a drive disabled since at 0x010F, or a drive enabled since at 0x0000.
TEST_F(Calib, OutOfOperationalTheStateTheRunStartsFromIsRead) {
  struct Case {
    const char* what;
    data::NodeState state;
    std::optional<NmtCommand> sent;
  } cases[] = {
      {"listed pre-operational", data::NodeState::PreOperational, std::nullopt},
      {"pre-op sent, no heartbeat since", data::NodeState::Operational, NmtCommand::EnterPreOp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.dict.nodes.clear();
    app_.bridge.nmt_sent.clear();
    app_.calib = {};
    app_.calib_bus = {};
    app_.drive_channel(5).door_give_up(now_);  // the case before's requests answer none of this one's
    connect_with_target(5, c.state);
    if (c.sent) app_.bridge.nmt_sent[5] = *c.sent;
    app_.observed.drive_feedback[5] = 0x0237 | 1u << 24;
    link_->clear();
    command(CalibAction::Start);
    ASSERT_EQ(link_->calls, (Calls{"sdo_read 5 0x6041:00"})) << "nothing goes out before the answer";
    answer_poll(0x0250);
    EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6060:00 = 0x000000FF (1B)");
    command(CalibAction::Cancel);
    respond(5, 0x6040, 0, 0);  // the cancel's halt: the leave word waits for its answer
    tick(100ms);
    EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000000 (2B)") << "left disabled, as read";
  }
}

// The read of the state the run starts from met a busy gateway (the probe's traffic on a loaded
// machine): it ended the run as a refusal. It is asked again as the chain's writes are.
TEST_F(Calib, TheStartingStatuswordReadAnsweredBusyIsAskedAgainUpToEightTimes) {
  constexpr std::uint32_t kBusy = 0x05040005;
  connect_with_target(5, data::NodeState::PreOperational);
  select(CalibSubmode::Resistance);
  link_->clear();
  command(CalibAction::Start);
  ASSERT_EQ(link_->calls, (Calls{"sdo_read 5 0x6041:00"}));
  answer_poll(kBusy, kAbort);
  EXPECT_TRUE(app_.calib.active);
  EXPECT_EQ(app_.calib.phase, CalibPhase::SetMode);
  tick(50ms);
  EXPECT_EQ(link_->calls.size(), 1u) << "not at once";
  tick(50ms);
  ASSERT_EQ(link_->calls, (Calls{"sdo_read 5 0x6041:00", "sdo_read 5 0x6041:00"}));
  answer_poll(0x0250);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6060:00 = 0x000000FF (1B)") << "the run goes on from the answer";
  EXPECT_EQ(log_with("[FAIL] Calibration stopped").size(), 0u);

  // Eight busy answers in a row are asked again; the ninth ends the run like any refusal, with
  // nothing sent to the drive.
  app_.calib = {};
  app_.calib_bus = {};
  app_.drive_channel(5).door_give_up(now_);  // the case before's requests answer none of this one's
  select(CalibSubmode::Resistance);
  link_->clear();
  command(CalibAction::Start);
  for (int i = 0; i < 8; ++i) {
    answer_poll(kBusy, kAbort);
    tick(100ms);
    ASSERT_EQ(link_->calls.size(), static_cast<std::size_t>(i + 2));
    EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x6041:00");
  }
  answer_poll(kBusy, kAbort);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Error);
  EXPECT_FALSE(app_.calib.active);
  tick(100ms);
  EXPECT_EQ(link_->calls.size(), 9u) << "no leave word for a drive the run never touched";
}

// A gateway silent during the run cut it with the chain's enable in the drive (0x010F), and the word
// that leaves the drive as found was dropped with it: the drive, disabled before, stayed enabled.
TEST_F(Calib, ARunCutByASilentGatewayLeavesTheDriveAsFoundOnceTheGatewayAnswers) {
  connect_with_target(5);
  command(CalibAction::Start);
  ack_chain();
  ASSERT_EQ(app_.calib.phase, CalibPhase::Running);
  link_->clear();
  app_.conn.gateway_watch.silent = true;
  (void)app_.end_bus_jobs("the gateway does not answer", false);
  EXPECT_EQ(app_.calib.phase, CalibPhase::Interrupted);
  for (int i = 0; i < 10; ++i) tick(100ms);
  EXPECT_TRUE(link_->calls.empty()) << "nothing goes into the silence";
  app_.conn.gateway_watch.silent = false;
  tick(100ms);
  ASSERT_FALSE(link_->calls.empty());
  EXPECT_EQ(link_->calls.front(), "sdo_write 5 0x6040:00 = 0x00000000 (2B)") << "left disabled, as found";
}

TEST_F(Calib, SupportMaskReplyMarksAndPicks) {
  connect_with_target(5);
  select(CalibSubmode::Inductance);
  app_.probe.calib_support_poll = CalibSupportPoll{false, std::nullopt, 3};
  read_reply(5, 0x3000, 3, 0x05);
  EXPECT_EQ(app_.calib.supported_mask, 0x05u);
  EXPECT_EQ(app_.calib.submode, CalibSubmode::Resistance);
  EXPECT_EQ(app_.calib.submode_results[2], SubmodeResult::Unsupported);
  EXPECT_EQ(app_.probe.calib_support_poll.attempts, 0u);
  read_reply(5, 0x3000, 3, 0x06020000, kAbort);
  EXPECT_FALSE(app_.calib.supported_mask);
}

}  // namespace
