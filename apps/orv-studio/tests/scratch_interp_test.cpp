#include "scratch/interp/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <ostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orv_common/i18n.hpp"
#include "scratch/document/document.hpp"

using namespace scratch::interp;
using scratch::document::BlockKind;
using A = ScratchAction;
using Actions = std::vector<ScratchAction>;

namespace {

/// A workspace from stacks in the document's array form: each stack is the JSON list of its
/// blocks, e.g. R"(["event_whenflagclicked", {"node": 5}], ["motor_enable"])".
Workspace program(std::initializer_list<std::string> stacks) {
  std::string doc = "[2, [";
  bool first = true;
  for (const auto& s : stacks) {
    doc += (first ? "" : ", ") + std::string("[0, 0, [") + s + "]]";
    first = false;
  }
  doc += "]]";
  auto r = scratch::document::from_json(doc);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(r->workspace) : Workspace{};
}

std::string hat(int node) { return R"(["event_whenflagclicked", {"node": )" + std::to_string(node) + "}]"; }

ScratchFeedback at(std::uint64_t now_ms, std::initializer_list<std::pair<const std::uint8_t, NodeFeedback>> nodes = {}) {
  ScratchFeedback f;
  f.now_ms = now_ms;
  f.nodes = nodes;
  return f;
}

NodeFeedback fed(std::uint16_t statusword, std::int8_t mode_display = 0) {
  NodeFeedback n;
  n.statusword = statusword;
  n.mode_display = mode_display;
  n.status_known = n.mode_known = true;
  return n;
}

std::vector<std::string> reports(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions)
    if (const auto* r = a.get_if<A::Report>()) out.push_back(r->text);
  return out;
}

Actions without_reports(const Actions& actions) {
  Actions out;
  for (const auto& a : actions)
    if (!a.is<A::Report>()) out.push_back(a);
  return out;
}

class InterpTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }

  /// Starts `ws` and checks that it runs.
  void run(Workspace ws) {
    ws_ = std::move(ws);
    in_.start(ws_);
    ASSERT_TRUE(in_.running);
  }
  Actions step(ScratchFeedback f) { return in_.tick(ws_, std::move(f)); }

  Workspace ws_;
  Interpreter in_;
};

}  // namespace

namespace scratch::interp {
// Readable failures: node, variant number and the report text.
void PrintTo(const ScratchAction& a, std::ostream* os) {
  *os << "{node " << int(a.node) << ", #" << a.what.v.index();
  if (const auto* r = a.get_if<A::Report>()) *os << " \"" << r->text << "\"";
  *os << "}";
}
}  // namespace scratch::interp

namespace {

constexpr std::uint16_t kFault = 0x0008, kSwitchOnDisabled = 0x0040, kReady = 0x0021, kSwitchedOn = 0x0023,
                        kEnabled = 0x0027, kQuickStop = 0x0007;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks and steps

TEST_F(InterpTest, ReadStatusOfANodeWithoutFeedback) {
  run(program({hat(4) + R"(, ["sensor_read_status"])"}));
  const Actions a = step(at(0));
  // Nothing of the drive's is said as its value.
  EXPECT_EQ(a, (Actions{{4, A::Report{"0x6041=? · 0x6061=?"}}}));
  EXPECT_FALSE(in_.running);  // the only script ended
  run(program({hat(4) + R"(, ["sensor_read_status"])"}));
  EXPECT_EQ(reports(step(at(0, {{4, fed(0x0237, -3)}}))), (std::vector<std::string>{"0x6041=0x0237 Operation enabled · 0x6061=-3"}));
  // The state name follows the window's language.
  i18n::set_locale("zh-CN");
  run(program({hat(4) + R"(, ["sensor_read_status"])"}));
  EXPECT_EQ(reports(step(at(0, {{4, fed(0x0237, -3)}}))), (std::vector<std::string>{"0x6041=0x0237 运行已使能 · 0x6061=-3"}));
  i18n::set_locale("en");
}

TEST_F(InterpTest, WaitZeroFinishesInTheSameStep) {
  run(program({hat(1) + R"(, ["control_wait", {"secs": 0}], ["sensor_read_status"])"}));
  EXPECT_EQ(reports(step(at(0))).size(), 1u);
  EXPECT_FALSE(in_.running);

  run(program({hat(1) + R"(, ["control_wait", {"secs": 0.25}], ["sensor_read_status"])"}));
  EXPECT_TRUE(step(at(0)).empty());
  EXPECT_TRUE(step(at(249)).empty());
  EXPECT_EQ(reports(step(at(250))).size(), 1u);
}

TEST_F(InterpTest, RepeatCounts) {
  struct Case {
    const char* block;
    std::size_t reports;
  };
  const Case cases[] = {
      {R"(["control_repeat", {"times": 3}, [["sensor_read_status"]]])", 3},
      {R"(["control_repeat", {"times": 2.9}, [["sensor_read_status"]]])", 2},
      {R"(["control_repeat", {"times": 0}, [["sensor_read_status"]]])", 0},
      {R"(["control_repeat", {"times": -4}, [["sensor_read_status"]]])", 0},
      {R"(["control_repeat", {"times": 3}])", 0},
      {R"(["control_forever"])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    run(program({hat(1) + ", " + c.block + R"(, ["motion_stop"])"}));
    const Actions a = step(at(0));
    EXPECT_EQ(reports(a).size(), c.reports);
    EXPECT_EQ(without_reports(a), (Actions{{1, A::Halt{}}}));  // the block after the loop ran
    EXPECT_FALSE(in_.running);
  }
}

TEST_F(InterpTest, ForeverWithoutWaitsRuns4096RepetitionsPerStep) {
  run(program({hat(1) + R"(, ["control_forever", {}, [["sensor_read_status"]]])", hat(2) + R"(, ["sensor_read_status"])"}));
  const auto count = [](const Actions& a, std::uint8_t node) {
    std::size_t n = 0;
    for (const auto& x : a) n += x.node == node;
    return n;
  };
  // Hat and forever take two, then block and loop step alternate: 2047 reads in the first step.
  const Actions first = step(at(0));
  EXPECT_EQ(count(first, 1), 2047u);
  EXPECT_EQ(count(first, 2), 1u);  // the other script still had its turn
  EXPECT_EQ(count(step(at(10)), 1), 2048u);
  EXPECT_TRUE(in_.running);
}

TEST_F(InterpTest, SetTargetUsesTheObjectOfTheMode) {
  run(program({hat(3) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_set_target", {"target": 24831, "value": 100}])"}));
  EXPECT_EQ(step(at(0)), (Actions{{3, A::SetMode{1}}}));
  const Actions a = step(at(10, {{3, fed(kEnabled, 1)}}));
  EXPECT_EQ(a, (Actions{{3, A::Report{"set target 0x607A = 100"}}, {3, A::SetTarget{0x607A, 100, false}}}));
  EXPECT_EQ(in_.nodes.at(3).target_object, 0x607A);

  // Interpolated position writes 0x60C1, marked as such.
  run(program({hat(3) + R"(, ["motor_set_mode", {"mode": 7}], ["motion_set_target", {"target": 24698, "value": 5}])"}));
  step(at(0));
  EXPECT_EQ(without_reports(step(at(10, {{3, fed(kEnabled, 7)}}))), (Actions{{3, A::SetTarget{0x60C1, 5, true}}}));
}

TEST_F(InterpTest, SetpointValueText) {
  EXPECT_EQ(format_setpoint_value(2.00004), "2");
  EXPECT_EQ(format_setpoint_value(0.5), "0.5");
  EXPECT_EQ(format_setpoint_value(-1999.99995), "-2000");
  EXPECT_EQ(format_setpoint_value(0.1), "0.1");
  EXPECT_EQ(format_setpoint_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
  run(program({hat(1) + R"(, ["motion_set_target", {"target": 24831, "value": 2.00004}])"}));
  EXPECT_EQ(reports(step(at(0))), (std::vector<std::string>{"set target 0x60FF = 2"}));
}

TEST_F(InterpTest, MotionStartByMode) {
  struct Case {
    int mode;
    Actions want;
  };
  const Case cases[] = {
      // The run's first profile move goes at once (bit 5): a move left in progress before the run
      // would otherwise go first.
      {1, {{1, A::ControlwordRaw{0x000F}}, {1, A::ControlwordRaw{0x003F}}}},
      {6, {{1, A::ControlwordRaw{0x000F}}, {1, A::ControlwordRaw{0x001F}}}},
      // Profile velocity lifts the halt that enabling left.
      {3, {{1, A::ControlwordRaw{0x000F}}}},
      {4, {}},
      {0, {}},
      // The cyclic modes read the value their stream starts from (in CSP the actual position, which
      // every drive has); the stream lifts the halt.
      {8, {{1, A::SdoRead{0x6064, 0}}}},
      {9, {{1, A::SdoRead{0x606C, 0}}}},
      {10, {{1, A::SdoRead{0x6077, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    run(program({hat(1) + R"(, ["motor_set_mode", {"mode": )" + std::to_string(c.mode) + R"(}], ["motion_start"])"}));
    step(at(0));
    EXPECT_EQ(step(at(10, {{1, fed(kEnabled, static_cast<std::int8_t>(c.mode))}})), c.want);
  }
}

// The run's later profile moves queue behind the one running, as the program asks (bit 5 clear).
TEST_F(InterpTest, OnlyTheRunsFirstProfileMoveGoesAtOnce) {
  NodeFeedback n = fed(kEnabled, 1);
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_start"], ["motion_start"])"}));
  step(at(0));
  EXPECT_EQ(step(at(10, {{1, n}})), (Actions{{1, A::ControlwordRaw{0x000F}}, {1, A::ControlwordRaw{0x003F}}}));
  n.statusword = static_cast<std::uint16_t>(kEnabled | 0x1000);
  n.feedback_count = 2;
  Actions later;
  for (std::uint64_t t = 20; t <= 60; t += 10) {
    const auto a = step(at(t, {{1, n}}));
    later.insert(later.end(), a.begin(), a.end());
  }
  EXPECT_EQ(std::count(later.begin(), later.end(), ScratchAction{1, A::ControlwordRaw{0x001F}}), 1) << "the second move queues";
  EXPECT_EQ(std::count(later.begin(), later.end(), ScratchAction{1, A::ControlwordRaw{0x003F}}), 0);
}

// A second move's "wait until target reached" ended on the previous move's bit 10 before the drive
// had even taken the new set-point: bit 4 now stays up until the drive acknowledges it (bit 12), and
// the wait that follows starts from there.
TEST_F(InterpTest, AProfilePositionStartHoldsBit4UntilTheDriveAcknowledges) {
  const auto pp = [](std::uint16_t extra, std::uint64_t reports) {
    NodeFeedback n = fed(static_cast<std::uint16_t>(kEnabled | extra), 1);
    n.feedback_count = reports;
    n.target_reached = (extra & 0x0400) != 0;
    return n;
  };
  constexpr std::uint16_t kReached = 0x0400, kAcknowledged = 0x1000;
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_start"], ["motion_wait_for", {"cond": 0}],
      ["sensor_read_status"])"}));
  step(at(0));
  EXPECT_EQ(step(at(10, {{1, pp(kReached, 5)}})), (Actions{{1, A::ControlwordRaw{0x000F}}, {1, A::ControlwordRaw{0x003F}}}));
  // The old move's target reached, reported again and again: bit 4 stays, nothing ends.
  for (std::uint64_t r = 6; r < 10; ++r) EXPECT_TRUE(step(at(10 + r, {{1, pp(kReached, r)}})).empty()) << r;
  EXPECT_EQ(step(at(30, {{1, pp(kAcknowledged, 10)}})), (Actions{{1, A::ControlwordRaw{0x000F}}}));
  EXPECT_TRUE(step(at(40, {{1, pp(0, 11)}})).empty()) << "moving";
  EXPECT_EQ(reports(step(at(50, {{1, pp(kReached, 12)}}))).size(), 1u) << "reached: the status block ran";

  // A drive that never acknowledges (not enabled, or refusing the move) did not take it: the run
  // ends there, halted, and the wait after it never starts. Before, bit 4 dropped and the next
  // "wait until target reached" ended on the standing drive's bit: a move never made was reached.
  struct Case {
    const char* what;
    std::uint16_t status;
  } cases[] = {{"standing, target reached", kReached}, {"not acknowledged at all", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_start"], ["motion_wait_for", {"cond": 0}],
        ["sensor_read_status"])"}));
    step(at(0));
    step(at(10, {{1, pp(c.status, 1)}}));
    EXPECT_TRUE(step(at(5000, {{1, pp(c.status, 2)}})).empty());
    const Actions a = step(at(5010, {{1, pp(c.status, 3)}}));
    EXPECT_EQ(reports(a), (std::vector<std::string>{
                              "Run aborted: the drive did not take the set-point (no acknowledge, statusword bit 12, "
                              "within 5 s)"}));
    EXPECT_EQ(std::count(a.begin(), a.end(), ScratchAction{1, A::Halt{}}), 1);
    EXPECT_EQ(in_.error_block, 3u) << "the start block is named";
    EXPECT_FALSE(in_.running);
  }
}

TEST_F(InterpTest, MotionStopWithoutStream) {
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 9}], ["motion_stop"])"}));
  step(at(0));
  EXPECT_EQ(step(at(10, {{1, fed(kEnabled, 9)}})), (Actions{{1, A::StopStream{false}}}));
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_stop"])"}));
  step(at(0));
  EXPECT_EQ(step(at(10, {{1, fed(kEnabled, 1)}})), (Actions{{1, A::Halt{}}}));
}

TEST_F(InterpTest, CspStreamReplansAndKeepsTheRunGoing) {
  run(program({hat(2) + R"(, ["motor_set_mode", {"mode": 8}], ["motion_set_trajectory", {"profile": 0, "vmax": 50}],
      ["motion_set_target", {"target": 24698, "value": 1000}], ["motion_start"],
      ["motion_set_target", {"target": 24698, "value": 2000}])"}));
  const NodeFeedback csp = fed(kEnabled, 8);
  step(at(0));
  Actions a = step(at(10, {{2, csp}}));
  // A CSP target before the start is the stream's goal: nothing is written, the start follows at once.
  EXPECT_EQ(reports(a), (std::vector<std::string>{"set trajectory [point-to-point]", "set target 0x607A = 1000"}));
  EXPECT_EQ(without_reports(a), (Actions{{2, A::SdoRead{0x6064, 0}}}));
  ScratchFeedback f = at(30, {{2, csp}});
  f.sdo_result = {2, ScratchSdoResult::Value{-400}};
  EXPECT_EQ(step(f), (Actions{{2, A::StartStream{8, 0x607A, -400, 1000, MotionProfile::PointToPoint{50, 0, 0}}}}));
  f = at(40, {{2, csp}});
  f.live_streams = {2};
  a = step(f);
  EXPECT_EQ(a, (Actions{{2, A::Report{"set target 0x607A = 2000 (re-planned)"}}, {2, A::UpdateStream{2000}}}));
  EXPECT_TRUE(in_.threads[0].done);
  EXPECT_TRUE(in_.running);  // all scripts ended, the stream is live
  EXPECT_TRUE(step(at(50, {{2, csp}})).empty());
  EXPECT_TRUE(in_.running);
  EXPECT_EQ(in_.stop_all(), (Actions{{2, A::StopStream{false}}, {2, A::Halt{}}}));
  EXPECT_FALSE(in_.running);
}

TEST_F(InterpTest, WaveformStreamIgnoresTargets) {
  run(program({hat(2) + R"(, ["motor_set_mode", {"mode": 9}], ["motion_set_trajectory", {"profile": 12}],
      ["motion_start"], ["motion_set_target", {"value": 7}], ["motion_stop"])"}));
  step(at(0));
  const NodeFeedback csv = fed(kEnabled, 9);
  const Actions a = step(at(10, {{2, csv}}));
  EXPECT_EQ(reports(a), (std::vector<std::string>{"set trajectory []"}));
  EXPECT_EQ(without_reports(a), (Actions{{2, A::SdoRead{0x606C, 0}}}));
  ScratchFeedback f = at(15, {{2, csv}});
  f.sdo_result = {2, ScratchSdoResult::Value{-12}};
  const Actions moves = step(f);  // held: `start` points into it
  ASSERT_EQ(moves.size(), 1u);
  const auto* start = moves[0].get_if<A::StartStream>();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->start, -12);
  ASSERT_TRUE(start->profile);
  EXPECT_EQ(start->profile->get_if<MotionProfile::Waveform>()->profile, 12);
  f = at(20, {{2, csv}});
  f.live_streams = {2};
  EXPECT_EQ(step(f), (Actions{{2, A::Report{"target value ignored during waveform streaming"}}, {2, A::StopStream{true}}}));
  // The axis reports stopped: the smooth stop ends and the stream is over.
  NodeFeedback stopped = csv;
  stopped.axis_stopped_count = 1;
  EXPECT_TRUE(step(at(30, {{2, stopped}})).empty());
  EXPECT_FALSE(in_.nodes.at(2).streaming);
  EXPECT_FALSE(in_.running);
}

// ---------------------------------------------------------------------------------------------
// Waits and drive sequences

TEST_F(InterpTest, EnableFromFaultWalksTheStateMachine) {
  run(program({hat(1) + R"(, ["motor_enable"], ["sensor_read_status"])"}));
  const auto cw = [](Cia402Command c) { return Actions{{1, A::Controlword{c}}}; };
  EXPECT_EQ(step(at(0, {{1, fed(kFault)}})), cw(Cia402Command::FaultReset));
  EXPECT_TRUE(step(at(100, {{1, fed(kSwitchOnDisabled)}})).empty());  // commands at most every 200 ms
  EXPECT_EQ(step(at(200, {{1, fed(kSwitchOnDisabled)}})), cw(Cia402Command::Shutdown));
  EXPECT_EQ(step(at(400, {{1, fed(kReady)}})), cw(Cia402Command::SwitchOn));
  EXPECT_EQ(step(at(600, {{1, fed(kSwitchedOn)}})), cw(Cia402Command::EnableOperation));
  EXPECT_EQ(reports(step(at(610, {{1, fed(kEnabled)}}))).size(), 1u);
  EXPECT_FALSE(in_.running);
}

TEST_F(InterpTest, EnableTimesOutFirst) {
  run(program({hat(1) + R"(, ["motor_enable"])"}));
  EXPECT_EQ(step(at(0, {{1, fed(kReady)}})), (Actions{{1, A::Controlword{Cia402Command::SwitchOn}}}));
  const Actions a = step(at(5001, {{1, fed(kEnabled)}}));
  EXPECT_EQ(reports(a), (std::vector<std::string>{"Run aborted: Enable timeout: drive 1 stayed in Operation enabled"}));
  EXPECT_EQ(in_.error_block, 2u);
  EXPECT_FALSE(in_.running);

  run(program({hat(1) + R"(, ["motor_enable"])"}));
  for (std::uint64_t t = 0; t <= 5000; t += 10) ASSERT_TRUE(step(at(t, {{1, fed(kQuickStop)}})).empty()) << t;
  EXPECT_EQ(reports(step(at(5010, {{1, fed(kQuickStop)}}))),
            (std::vector<std::string>{"Run aborted: Enable timeout: drive 1 stayed in Quick stop"}));
}

// A sequence that times out names its drive and why: the reason its words cannot reach it, its
// silence, or the state it stayed in.
TEST_F(InterpTest, ASequenceTimeOutNamesTheDriveAndWhy) {
  struct Case {
    const char* block;
    std::optional<std::uint16_t> statusword;  ///< none: the drive sent nothing
    const char* unreachable;                  ///< why the application cannot command it; "": it can
    const char* report;
  };
  const Case cases[] = {
      {"motor_enable", std::nullopt, "", "Run aborted: Enable timeout: drive 2 reported no statusword"},
      {"motor_enable", kSwitchOnDisabled, "", "Run aborted: Enable timeout: drive 2 stayed in Switch on disabled"},
      {"motor_enable", kSwitchOnDisabled, "no enabled RPDO maps 0x6040:00 + 0x6060:00",
       "Run aborted: Enable timeout: drive 2: no enabled RPDO maps 0x6040:00 + 0x6060:00"},
      {"motor_disable", kEnabled, "", "Run aborted: Disable timeout: drive 2 stayed in Operation enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    run(program({hat(1), hat(2) + R"(, [")" + c.block + R"("])"}));
    const auto feedback = [&](std::uint64_t t) {
      ScratchFeedback f = at(t);
      if (c.statusword) f.nodes[2] = fed(*c.statusword);
      if (*c.unreachable) f.unreachable[2] = c.unreachable;
      return f;
    };
    (void)step(feedback(0));
    const Actions a = step(feedback(5001));
    EXPECT_EQ(reports(a), (std::vector<std::string>{c.report}));
    EXPECT_FALSE(in_.running);
  }
}

TEST_F(InterpTest, DisableSequence) {
  run(program({hat(1) + R"(, ["motor_disable"], ["sensor_read_status"])"}));
  EXPECT_EQ(without_reports(step(at(0, {{1, fed(kSwitchOnDisabled)}}))), Actions{});
  EXPECT_FALSE(in_.running);

  run(program({hat(1) + R"(, ["motor_disable"])"}));
  const Actions off{{1, A::Controlword{Cia402Command::DisableVoltage}}};
  EXPECT_EQ(step(at(0)), off);  // no feedback: not ready, keep sending
  EXPECT_TRUE(step(at(150)).empty());
  EXPECT_EQ(step(at(200)), off);
  EXPECT_EQ(reports(step(at(5001))), (std::vector<std::string>{"Run aborted: Disable timeout: drive 1 reported no statusword"}));
}

TEST_F(InterpTest, FaultResetWaitsForTheFaultToClear) {
  run(program({hat(1) + R"(, ["motor_fault_reset"], ["sensor_read_status"])"}));
  EXPECT_EQ(step(at(0, {{1, fed(kFault)}})), (Actions{{1, A::Controlword{Cia402Command::FaultReset}}}));
  EXPECT_TRUE(step(at(99999, {{1, fed(kFault)}})).empty());  // no time-out, no second command
  EXPECT_EQ(reports(step(at(100000, {{1, fed(kSwitchOnDisabled)}}))).size(), 1u);
}

TEST_F(InterpTest, SetpointAcknowledgement) {
  struct Case {
    int mode;
    std::uint16_t object;
    const char* value;
    double written;
  };
  const Case cases[] = {
      {4, 0x6071, "40000", 32767},
      {4, 0x6071, "-40000", -32768},
      {1, 0x607A, "1.9", 1},
      {1, 0x607A, "-1.9", -1},
      {3, 0x60FF, "1e12", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    run(program({hat(1) + R"(, ["motor_set_mode", {"mode": )" + std::to_string(c.mode) +
                 R"(}], ["motion_set_target", {"value": )" + c.value + "}]"}));
    const auto mode = static_cast<std::int8_t>(c.mode);
    step(at(0));
    step(at(10, {{1, fed(kEnabled, mode)}}));
    NodeFeedback other = fed(kEnabled, mode);
    other.setpoint_object = 0x1234;  // another object's outcome is ignored
    other.setpoint_outcome = SetpointOutcome::Failed;
    EXPECT_TRUE(step(at(20, {{1, other}})).empty());
    NodeFeedback ok = other;
    ok.setpoint_object = c.object;
    ok.setpoint_outcome = SetpointOutcome::Ok;
    step(at(30, {{1, ok}}));
    EXPECT_EQ(in_.nodes.at(1).target_value, c.written);
    EXPECT_FALSE(in_.running);
  }

  run(program({hat(1) + R"(, ["motion_set_target", {"value": 3}])"}));
  step(at(0));
  NodeFeedback failed;
  failed.setpoint_object = 0x60FF;
  failed.setpoint_outcome = SetpointOutcome::Failed;
  EXPECT_EQ(reports(step(at(10, {{1, failed}}))),
            (std::vector<std::string>{"Run aborted: setpoint write failed (async RPDO)"}));
  run(program({hat(1) + R"(, ["motion_set_target", {"value": 3}])"}));
  step(at(0));
  EXPECT_TRUE(step(at(4999)).empty());
  EXPECT_EQ(reports(step(at(5000))), (std::vector<std::string>{"Run aborted: setpoint write timeout (async RPDO)"}));
}

TEST_F(InterpTest, ModeSwitchCountsOnlyItsOwnNode) {
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 8}], ["sensor_read_status"])"}));
  step(at(0));
  EXPECT_TRUE(step(at(10, {{1, fed(kEnabled, 3)}, {2, fed(kEnabled, 8)}})).empty());
  EXPECT_EQ(reports(step(at(20, {{1, fed(kEnabled, 8)}}))).size(), 1u);
  EXPECT_EQ(in_.nodes.at(1).mode, 8);
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 8}])"}));
  step(at(0));
  EXPECT_EQ(reports(step(at(5000))), (std::vector<std::string>{"Run aborted: Mode switch timeout"}));
}

TEST_F(InterpTest, StartPositionReadsTakeTurns) {
  const std::string csp = R"(, ["motor_set_mode", {"mode": 8}], ["motion_start"])";
  run(program({hat(1) + csp, hat(2) + csp}));
  step(at(0));
  const ScratchFeedback both = at(10, {{1, fed(kEnabled, 8)}, {2, fed(kEnabled, 8)}});
  EXPECT_EQ(without_reports(step(both)),
            (Actions{{1, A::SdoRead{0x6064, 0}}}));
  EXPECT_EQ(in_.sdo_owner, 0u);
  ScratchFeedback f = both;
  f.now_ms = 20;
  EXPECT_TRUE(step(f).empty());  // node 2 waits for the owner's result
  f.now_ms = 30;
  f.sdo_result = {1, ScratchSdoResult::Value{77}};
  // Once the owner has its result, the next thread issues its read, in the same step.
  // Without a target the stream holds where the drive stands.
  EXPECT_EQ(step(f), (Actions{{1, A::StartStream{8, 0x607A, 77, 77, std::nullopt}}, {2, A::SdoRead{0x6064, 0}}}));
  EXPECT_EQ(in_.sdo_owner, 1u);
  f.now_ms = 40;
  f.sdo_result = {};
  EXPECT_TRUE(step(f).empty());
  // A result for another node is not the owner's.
  f.now_ms = 50;
  f.sdo_result = {1, ScratchSdoResult::Timeout{}};
  EXPECT_TRUE(step(f).empty());
  f.now_ms = 60;
  f.sdo_result = {2, ScratchSdoResult::Abort{0x06020000}};
  const Actions a = step(f);
  EXPECT_EQ(reports(a), (std::vector<std::string>{"Run aborted: SDO abort 0x06020000"}));
  EXPECT_EQ(in_.error_text, "SDO abort 0x06020000");
  EXPECT_FALSE(in_.sdo_owner);
}

// A drive that faults under the stream, or while it starts, ends the run with its fault code: it is
// not streamed on, and the run does not end with a "Stream start timeout" that hides the cause.
TEST_F(InterpTest, ADriveFaultWhileTheStreamStartsOrRunsEndsTheRunNamingTheCode) {
  struct Case {
    const char* what;
    bool live;
    std::uint16_t statusword;
    std::uint64_t emergencies;
  };
  const Case cases[] = {
      {"fault bit while the stream starts", false, 0x0008, 0},
      {"emergency while the stream starts", false, kEnabled, 1},
      {"fault bit while the stream runs", true, 0x0008, 0},
      {"emergency while the stream runs", true, kEnabled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 8}], ["motion_start"], ["control_wait", {"secs": 60}])"}));
    NodeFeedback ok = fed(kEnabled, 8);
    ok.emcy_count = 3;  // emergencies from before the start do not count
    step(at(0, {{1, ok}}));
    step(at(10, {{1, ok}}));
    ScratchFeedback f = at(20, {{1, ok}});
    f.sdo_result = {1, ScratchSdoResult::Value{500}};
    ASSERT_EQ(without_reports(step(f)), (Actions{{1, A::StartStream{8, 0x607A, 500, 500, std::nullopt}}}));
    if (c.live) {
      f = at(30, {{1, ok}});
      f.live_streams = {1};
      EXPECT_TRUE(without_reports(step(f)).empty());
    }
    NodeFeedback bad = ok;
    bad.statusword = c.statusword;
    bad.emcy_count += c.emergencies;
    bad.emcy_code = 0x8611;
    f = at(40, {{1, bad}});
    if (c.live) f.live_streams = {1};
    const Actions a = step(f);
    EXPECT_EQ(reports(a), (std::vector<std::string>{"Run aborted: drive fault 0x8611 during the stream"}));
    EXPECT_FALSE(in_.running);
  }
  // A fault outside a stream is left to the program's own waits.
  run(program({hat(1) + R"(, ["control_wait", {"secs": 60}])"}));
  step(at(0));
  EXPECT_TRUE(step(at(10, {{1, fed(0x0008)}})).empty());
  EXPECT_TRUE(in_.running);
}

TEST_F(InterpTest, StartPositionTimeouts) {
  const std::string csp = hat(1) + R"(, ["motor_set_mode", {"mode": 8}], ["motion_start"])";
  run(program({csp}));
  step(at(0));
  step(at(10, {{1, fed(kEnabled, 8)}}));
  ScratchFeedback f = at(20);
  f.sdo_result = {1, ScratchSdoResult::Timeout{}};
  EXPECT_EQ(reports(step(f)), (std::vector<std::string>{"Run aborted: SDO timeout"}));

  run(program({csp}));
  step(at(0));
  step(at(10, {{1, fed(kEnabled, 8)}}));
  EXPECT_TRUE(step(at(5009)).empty());
  EXPECT_EQ(reports(step(at(5010))), (std::vector<std::string>{"Run aborted: timeout reading the actual value 0x6064"}));

  // The stream itself must go live within 5000 ms of the start position.
  run(program({csp}));
  step(at(0));
  step(at(10, {{1, fed(kEnabled, 8)}}));
  f = at(20);
  f.sdo_result = {1, ScratchSdoResult::Value{0}};
  step(f);
  EXPECT_TRUE(step(at(5019)).empty());
  EXPECT_EQ(reports(step(at(5020))), (std::vector<std::string>{"Run aborted: Stream start timeout"}));
}

// Two drives' streams: the first one live says nothing of the second, whose start still times out.
TEST_F(InterpTest, AStreamStartWaitsForItsOwnDrivesStream) {
  const auto csv = [](int node) {
    return hat(node) + R"(, ["motor_set_mode", {"mode": 9}], ["motion_start"], ["control_wait", {"secs": 60}])";
  };
  run(program({csv(1), csv(2)}));
  step(at(0));
  step(at(10, {{1, fed(kEnabled, 9)}, {2, fed(kEnabled, 9)}}));
  for (const std::uint8_t node : {1, 2}) {
    ScratchFeedback f = at(15, {{1, fed(kEnabled, 9)}, {2, fed(kEnabled, 9)}});
    f.sdo_result = {node, ScratchSdoResult::Value{0}};
    step(f);
  }
  ScratchFeedback f = at(5000, {{1, fed(kEnabled, 9)}, {2, fed(kEnabled, 9)}});
  f.live_streams = {1};
  EXPECT_TRUE(without_reports(step(f)).empty());
  f.now_ms = 5020;
  EXPECT_EQ(reports(step(f)), (std::vector<std::string>{"Run aborted: Stream start timeout"}));
  EXPECT_FALSE(in_.running);
}

TEST_F(InterpTest, SmoothStopTimeoutLeavesTheStreamDown) {
  run(program({hat(1) + R"(, ["motor_set_mode", {"mode": 9}], ["motion_start"], ["motion_stop"])"}));
  step(at(0));
  step(at(10, {{1, fed(kEnabled, 9)}}));
  ScratchFeedback f = at(15, {{1, fed(kEnabled, 9)}});
  f.sdo_result = {1, ScratchSdoResult::Value{0}};
  step(f);
  f = at(20, {{1, fed(kEnabled, 9)}});
  f.live_streams = {1};
  EXPECT_EQ(step(f), (Actions{{1, A::StopStream{true}}}));
  EXPECT_TRUE(step(at(2019)).empty());
  // The stream is already down when the abort stops the nodes: no second stop.
  EXPECT_EQ(step(at(2020)), (Actions{{1, A::Halt{}}, {1, A::Report{"Run aborted: smooth stop timeout"}}}));
}

TEST_F(InterpTest, WaitForConditions) {
  run(program({hat(1) + R"(, ["motion_wait_for", {"cond": 0}], ["motion_wait_for", {"cond": 1}],
      ["motion_wait_for", {"cond": 2}], ["sensor_read_status"])"}));
  NodeFeedback n = fed(kSwitchedOn);
  n.target_reached_count = 4;
  EXPECT_TRUE(step(at(0, {{1, n}})).empty());
  n.target_reached_count = 5;
  EXPECT_TRUE(step(at(10, {{1, n}})).empty());  // reached; now waits for operation enabled
  n.statusword = kFault;
  EXPECT_TRUE(step(at(20, {{1, n}})).empty());
  n.statusword = kEnabled;
  EXPECT_EQ(reports(step(at(30, {{1, n}}))).size(), 1u);
}

// A profile move started at a standing, halted drive: the reports still on their way from before the
// drive took the new set-point say "target reached" too, and a busy host or link may bring any number
// of them. None of them ends the wait: it starts once the drive acknowledged the set-point (bit 12);
// the edge of a finished move ends it too.
TEST_F(InterpTest, AProfilePositionWaitTakesOnlyReportsThatAcknowledgedTheSetpoint) {
  const auto program_text = hat(1) + R"(, ["motor_set_mode", {"mode": 1}], ["motion_start"], ["motion_wait_for", {"cond": 0}],
      ["sensor_read_status"])";
  run(program({program_text}));
  constexpr std::uint16_t kReached = kEnabled | 0x0400, kAcknowledged = 0x1000;
  NodeFeedback n = fed(kReached, 1);
  n.target_reached = true;
  step(at(0));
  EXPECT_EQ(without_reports(step(at(10, {{1, n}}))), (Actions{{1, A::ControlwordRaw{0x000F}}, {1, A::ControlwordRaw{0x003F}}}));
  for (std::uint64_t t = 20; t <= 100; t += 10) {  // however many of the old reports come
    ++n.feedback_count;
    EXPECT_TRUE(step(at(t, {{1, n}})).empty()) << t;
  }
  // The drive took it, the target being where it stands: bit 4 drops, and the reports after it end the wait.
  n.statusword = kReached | kAcknowledged;
  ++n.feedback_count;
  EXPECT_EQ(without_reports(step(at(110, {{1, n}}))), (Actions{{1, A::ControlwordRaw{0x000F}}}));
  n.statusword = kReached;
  std::size_t reported = 0;
  for (std::uint64_t t = 120; t <= 140 && reported == 0; t += 10) {
    ++n.feedback_count;
    reported = reports(step(at(t, {{1, n}}))).size();
  }
  EXPECT_EQ(reported, 1u);

  // A move that ends later is ended by its edge.
  run(program({program_text}));
  n = fed(kReached, 1);
  n.target_reached = true;
  step(at(0));
  step(at(10, {{1, n}}));
  n.statusword = kEnabled | kAcknowledged;
  n.target_reached = false;
  n.feedback_count += 3;
  step(at(20, {{1, n}}));
  n.statusword = kEnabled;
  ++n.feedback_count;
  EXPECT_TRUE(step(at(30, {{1, n}})).empty()) << "moving";
  n.statusword = kReached;
  n.target_reached = true;
  ++n.target_reached_count;
  ++n.feedback_count;
  EXPECT_EQ(reports(step(at(40, {{1, n}}))).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Start, stop, abort

TEST_F(InterpTest, HatNodeBinding) {
  struct Case {
    const char* node;
    std::optional<std::uint8_t> bound;
  };
  const Case cases[] = {{"0.4", std::nullopt}, {"0.5", 1}, {"127.4", 127}, {"127.5", std::nullopt},
                        {"-1", std::nullopt},  {"1e30", std::nullopt}, {"42", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Workspace ws = program({std::string(R"(["event_whenflagclicked", {"node": )") + c.node + "}]"});
    Interpreter in;
    in.start(ws);
    EXPECT_EQ(in.running, c.bound.has_value());
    if (c.bound) {
      EXPECT_EQ(in.threads.at(0).node, *c.bound);
      EXPECT_TRUE(in.nodes.contains(*c.bound));
    } else {
      EXPECT_EQ(in.error_block, 1u);
      EXPECT_TRUE(in.threads.empty());
    }
  }
  Workspace ws = program({hat(9)});
  ws.block_mut(1)->fields.clear();
  Interpreter in;
  in.start(ws);
  EXPECT_EQ(in.threads.at(0).node, 1);
}

TEST_F(InterpTest, OneInvalidHatBlocksTheRun) {
  Workspace ws = program({hat(3), hat(200), R"(["control_wait"], ["motor_enable"])"});
  Interpreter in;
  in.start(ws);
  EXPECT_FALSE(in.running);
  EXPECT_TRUE(in.threads.empty());
  EXPECT_TRUE(in.nodes.empty());
  EXPECT_EQ(in.error_block, 2u);

  EXPECT_FALSE(has_run_script(program({R"(["control_wait"], ["motor_enable"])"})));
  Workspace two = program({R"(["control_wait"])", hat(5)});
  EXPECT_TRUE(has_run_script(two));
  in.start(two);
  EXPECT_EQ(in.threads.size(), 1u);
  EXPECT_FALSE(in.error_block);
}

TEST_F(InterpTest, StopAllAndAbort) {
  Interpreter in;
  EXPECT_TRUE(in.stop_all().empty());
  in.nodes[5].streaming = true;
  in.nodes[2].mode = 3;
  in.running = true;
  EXPECT_EQ(in.stop_all(), (Actions{{2, A::Halt{}}, {5, A::StopStream{false}}, {5, A::Halt{}}}));
  EXPECT_FALSE(in.nodes.at(5).streaming);
  EXPECT_EQ(in.nodes.at(2).mode, 3);  // node entries stay
  EXPECT_FALSE(in.running);

  const Actions a = in.abort("Enable timeout", 17, 2);
  EXPECT_EQ(a, (Actions{{2, A::Halt{}}, {5, A::Halt{}}, {2, A::Report{"Run aborted: Enable timeout"}}}));
  EXPECT_EQ(in.error_block, 17u);
  EXPECT_EQ(in.error_text, "Enable timeout");
  i18n::set_locale("zh-CN");
  EXPECT_EQ(reports(in.abort("x", std::nullopt, 0)).back().rfind(i18n::translate("scratch.report.aborted") + ": x", 0), 0u);
  i18n::set_locale("en");
  in.reset();
  EXPECT_FALSE(in.error_text);
  EXPECT_FALSE(in.error_block);
  EXPECT_TRUE(in.nodes.empty());
  EXPECT_TRUE(in.tick(Workspace{}, at(0)).empty());  // not running
}

TEST_F(InterpTest, FailureKeepsOnlyEarlierReportsBehindTheHalts) {
  // Thread 1 reports and commands, thread 2 fails at once, thread 3 is never visited.
  run(program({hat(1) + R"(, ["sensor_read_status"], ["motor_fault_reset"])",
               hat(2) + R"(, ["motion_set_target", {"value": 9}])", hat(3) + R"(, ["sensor_read_status"])"}));
  NodeFeedback failed;
  failed.setpoint_object = 0x60FF;
  failed.setpoint_outcome = SetpointOutcome::Failed;
  const Actions a = step(at(0, {{1, fed(kFault)}, {2, failed}}));
  const Actions want{
      {1, A::Halt{}},
      {2, A::Halt{}},
      {3, A::Halt{}},
      {2, A::Report{"Run aborted: setpoint write failed (async RPDO)"}},
      {1, A::Report{"0x6041=0x0008 Fault · 0x6061=0"}},
      {2, A::Report{"set target 0x60FF = 9"}},
  };
  EXPECT_EQ(a, want);
  EXPECT_EQ(in_.error_block, 5u);  // the set-target block of thread 2
  EXPECT_EQ(in_.error_text, "setpoint write failed (async RPDO)");
  in_.start(ws_);
  EXPECT_FALSE(in_.error_text);  // a new start clears the error
}
