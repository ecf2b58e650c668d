// The drive channel's rules, each with the exact sends in order: node 1 Operational, the gateway
// answering, an asynchronous control RPDO 0x201 mapping 0x6040, 0x6060 and 0x60FF.

#include "drive/channel/channel.hpp"
#include "drive/channel/pack.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

namespace {

using namespace drive::channel;
using namespace std::chrono_literals;
using Sends = std::vector<std::string>;

data::PdoConfig control_rpdo(std::uint8_t transmission = 255) {
  data::PdoConfig p;
  p.kind = data::PdoKind::RPDO;
  p.number = 1;
  p.enabled = true;
  p.cob_id = 0x201;
  p.comm_index = 0x1400;
  p.mapping_index = 0x1600;
  p.transmission_type = transmission;
  p.mappings = {{"cw", 0x6040, 0, data::DataType::UNSIGNED16, 16},
                {"mode", 0x6060, 0, data::DataType::INTEGER8, 8},
                {"vel", 0x60FF, 0, data::DataType::INTEGER32, 32}};
  return p;
}

std::string describe(const Request& r) {
  return std::visit(
      [](const auto& q) -> std::string {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, SdoRequest>) {
          return q.write ? fmt::format("SDO W 0x{:04X}:{:02X} 0x{:X}", q.object.index, q.object.sub, q.value)
                         : fmt::format("SDO R 0x{:04X}:{:02X}", q.object.index, q.object.sub);
        } else if constexpr (std::is_same_v<T, Frame>) {
          const auto cw = q.data[0] | q.data[1] << 8;
          const auto v = static_cast<std::int32_t>(q.data[3] | q.data[4] << 8 | q.data[5] << 16 |
                                                   static_cast<std::uint32_t>(q.data[6]) << 24);
          return fmt::format("RPDO 0x{:03X} cw 0x{:04X} mode {} 0x60FF {}", q.cob_id, cw,
                             static_cast<std::int8_t>(q.data[2]), v);
        } else if constexpr (std::is_same_v<T, NmtFrame>) {
          return fmt::format("NMT 0x{:02X}", static_cast<std::uint8_t>(q.command));
        } else if constexpr (std::is_same_v<T, CancelSdo>) {
          return "cancel";
        } else if constexpr (std::is_same_v<T, StreamWord>) {
          return fmt::format("word 0x{:04X}", q.controlword);
        } else {
          return fmt::format("plan mode {} start {}", q.mode, q.start);
        }
      },
      r);
}

/// One drive channel and its clock; what it returns is kept as text.
struct Rig {
  DriveChannel ch{"/dev/pts/9", 1};
  Instant now{std::chrono::seconds(100)};
  Sends out;
  std::vector<Event> events;
  std::optional<SdoRequest> last_sdo;
  Token last_token = 0;

  Rig(std::uint8_t transmission = 255) {
    keep(ch.tell(Layout{{control_rpdo(transmission)}, {}}, now));
    keep(ch.tell(NodeSeen{data::NodeState::Operational}, now));
  }
  void keep(Effects fx) {
    for (const auto& r : fx.requests) {
      out.push_back(describe(r));
      if (const auto* s = std::get_if<SdoRequest>(&r)) last_sdo = *s;
    }
    for (auto& e : fx.events) events.push_back(std::move(e));
  }
  void take(const Intent& i, Origin from = Origin::panel()) {
    auto [token, fx] = ch.take(i, from, now);
    last_token = token;
    keep(std::move(fx));
  }
  void tell(const Told& t) { keep(ch.tell(t, now)); }
  void report(std::uint16_t sw, std::int8_t mode, std::optional<std::int32_t> vel = 0,
              std::optional<std::int32_t> pos = std::nullopt) {
    tell(Report{sw, pos, vel, mode});
  }
  /// The answer to the request in flight.
  void answer(std::uint32_t value = 0, std::uint8_t status = 0) {
    ASSERT_TRUE(last_sdo);
    keep(ch.answer(last_sdo->object.index, last_sdo->object.sub, status, value, now));
  }
  void advance(std::chrono::milliseconds d) {
    now += d;
    keep(ch.tick(now));
  }
  /// Enabled in mode 3 and turning at 500 after a Motion.
  void turning() {
    report(0x0237, 3, 0);
    take(SetTarget{{0x60FF, 0, 4}, 500});
    take(Motion{MotionKind::Resume, 3});
    advance(10ms);
    report(0x0237, 3, 500);
  }
  /// The control RPDO disabled from the sidebar, acknowledged.
  void rpdo_disabled() {
    take(Write{{0x1400, 1, 4}, 0x8000'0201}, Origin::sidebar());
    answer();
  }
  bool has(EventKind k) const {
    return std::any_of(events.begin(), events.end(), [k](const Event& e) { return e.kind == k; });
  }
};

TEST(ChannelTable, EveryIntentInEveryState) {
  struct Row {
    const char* name;
    std::uint8_t transmission;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> act;
    Sends sends;
  } rows[] = {
      {"enable a switched-on drive: halted", 255, [](Rig& r) { r.report(0x0233, 3); },
       [](Rig& r) { r.take(Enable{}); }, {"RPDO 0x201 cw 0x010F mode 3 0x60FF 0"}},
      {"resume an enabled, halted drive: the target commanded", 255,
       [](Rig& r) {
         r.report(0x0237, 3);
         r.take(SetTarget{{0x60FF, 0, 4}, 3000});
       },
       [](Rig& r) { r.take(Motion{MotionKind::Resume, 3}); }, {"RPDO 0x201 cw 0x000F mode 3 0x60FF 3000"}},
      {"a profile start keeps the state bits of a drive switched off", 255, [](Rig& r) { r.report(0x0250, 1); },
       [](Rig& r) { r.take(Motion{MotionKind::Start, 1}); }, {"RPDO 0x201 cw 0x0010 mode 1 0x60FF 0"}},
      {"a mode change of a turning drive halts first and holds the cyclic set-point", 255, [](Rig& r) { r.turning(); },
       [](Rig& r) { r.take(SetMode{9}); },
       {"RPDO 0x201 cw 0x010F mode 3 0x60FF 500", "RPDO 0x201 cw 0x010F mode 9 0x60FF 0", "SDO R 0x6061:00"}},
      {"a velocity stream starts from the drive's velocity", 255, [](Rig& r) { r.report(0x0237, 9, -700); },
       [](Rig& r) {
         r.take(StreamBegin{9});
         r.tell(StreamSent{1, 0});  // nothing out yet: still halted
         r.tell(StreamSent{1, 3});
       },
       {"plan mode 9 start -700", "word 0x010F", "word 0x000F", "RPDO 0x201 cw 0x000F mode 9 0x60FF -700"}},
      {"a halt by RPDO not seen taken goes again by SDO", 255, [](Rig& r) { r.turning(); },
       [](Rig& r) {
         r.take(Halt{HaltReason::Stop});
         for (int i = 0; i < 10; ++i) {
           r.advance(100ms);
           r.report(0x0237, 3, 400);
         }
       },
       {"RPDO 0x201 cw 0x010F mode 3 0x60FF 500", "SDO W 0x6040:00 0x10F"}},
      {"a halt with the control RPDO disabled goes by SDO at once", 255,
       [](Rig& r) {
         r.turning();
         r.rpdo_disabled();
       },
       [](Rig& r) { r.take(Halt{HaltReason::Stop}); }, {"SDO W 0x6040:00 0x10F"}},
      {"a halt of a Stopped node goes in through Pre-Operational and back", 255,
       [](Rig& r) {
         r.turning();
         r.tell(NodeSeen{data::NodeState::Stopped});
       },
       [](Rig& r) {
         r.take(Halt{HaltReason::Stop});
         r.answer();
       },
       {"NMT 0x80", "SDO W 0x6040:00 0x10F", "NMT 0x02"}},
      {"an NMT Stop waits for the halt by SDO", 255, [](Rig& r) { r.turning(); },
       [](Rig& r) {
         r.take(Nmt{NmtCommand::Stop});
         r.out.push_back("--");
         r.answer();
       },
       {"SDO W 0x6040:00 0x10F", "--", "NMT 0x02"}},
      {"an owed halt lost with the link goes again from the state read back", 255,
       [](Rig& r) {
         r.turning();
         r.rpdo_disabled();
         r.take(Halt{HaltReason::Stop});
       },
       [](Rig& r) {
         r.tell(Link{true, false, false});
         r.tell(Link{true, true, true});
         r.advance(300ms);  // the fence after the request given up
         r.answer(0x0233);
       },
       {"cancel", "SDO R 0x6041:00", "SDO W 0x6040:00 0x107"}},
      {"a Reset Node behind a halt in flight: nothing until its answer, then no halt frame", 1,
       [](Rig& r) {
         r.turning();
         r.take(Nmt{NmtCommand::EnterPreOp});
       },
       [](Rig& r) {
         r.take(Nmt{NmtCommand::ResetNode});
         r.out.push_back("--");
         r.answer();
       },
       {"--", "NMT 0x81"}},
      {"a position resume holds the drive where it stands before the halt lifts", 255,
       [](Rig& r) {
         r.report(0x0237, 8, 0, 5000);
         r.take(Enable{});
         r.take(SetTarget{{0x607A, 0, 4}, 9000});
         r.answer();
       },
       [](Rig& r) {
         r.take(Motion{MotionKind::Resume, 8});
         r.answer();
       },
       {"SDO W 0x607A:00 0x1388", "RPDO 0x201 cw 0x000F mode 8 0x60FF 0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r(row.transmission);
    row.setup(r);
    r.out.clear();
    row.act(r);
    EXPECT_EQ(r.out, row.sends);
  }
}

// Enabling never starts motion, and each step waits for the state it asked for, bounded.
TEST(Channel, EnablingStepsThroughTheStatesAndNamesTheOneNotReached) {
  Rig r;
  r.report(0x0250, 9, 0, 100);
  r.take(Enable{});
  EXPECT_EQ(r.out, (Sends{"RPDO 0x201 cw 0x0006 mode 9 0x60FF 0"}));
  r.advance(100ms);
  r.report(0x0221, 9, 0, 100);
  EXPECT_EQ(r.out.back(), "RPDO 0x201 cw 0x010F mode 9 0x60FF 0");  // the halt bit, a zero velocity
  r.advance(2000ms);
  ASSERT_TRUE(r.has(EventKind::StepTimedOut));
  EXPECT_EQ(r.events.back().detail, "drive 1 did not reach operation enabled");
  // A word the sidebar writes to enable gets the halt bit too.
  r.take(Write{{0x6040, 0, 2}, 0x000F}, Origin::sidebar());
  EXPECT_EQ(r.out.back(), "SDO W 0x6040:00 0x10F");
}

TEST(Channel, AMotionCommandInAnotherModeIsRefused) {
  Rig r;
  r.report(0x0237, 1);
  r.take(Motion{MotionKind::Resume, 3});
  EXPECT_TRUE(r.out.empty());
  ASSERT_TRUE(r.has(EventKind::Refused));
  EXPECT_EQ(r.events.back().detail, "the drive runs in mode 1, not 3");
}

TEST(Channel, AProfileSetPointTheDriveDoesNotAcknowledgeIsNamedAndHalted) {
  Rig r;
  r.report(0x0237, 1);
  r.take(Motion{MotionKind::Start, 1});
  r.advance(1000ms);
  r.report(0x1237, 1);  // acknowledged: bit 4 goes back
  EXPECT_EQ(r.out.back(), "RPDO 0x201 cw 0x000F mode 1 0x60FF 0");
  EXPECT_FALSE(r.has(EventKind::SetpointNotTaken));
  r.take(Motion{MotionKind::Start, 1});
  r.advance(2000ms);
  ASSERT_TRUE(r.has(EventKind::SetpointNotTaken));
  EXPECT_EQ(r.out.back(), "RPDO 0x201 cw 0x010F mode 1 0x60FF 0");  // halted, the set-point bit back
}

// One request in flight; an answer reaches only the request that asked; a request given up is
// fenced, so a late answer finds nothing to take it.
TEST(Channel, TheSdoLaneBindsEachAnswerToItsRequest) {
  Rig r;
  r.take(Read{{0x6064, 0, 4}});
  const auto first = r.last_token;
  r.take(Read{{0x606C, 0, 4}});
  const auto second = r.last_token;
  EXPECT_NE(first, second);
  EXPECT_EQ(r.out, (Sends{"SDO R 0x6064:00"}));
  // An answer for another object is stray and changes nothing.
  r.keep(r.ch.answer(0x6041, 0, 0, 0x0237, r.now));
  EXPECT_TRUE(r.has(EventKind::Stray));
  EXPECT_TRUE(r.ch.view().in_flight);
  EXPECT_FALSE(r.ch.view().reported);
  r.answer(1234);
  ASSERT_EQ(r.events.back().kind, EventKind::Answered);
  EXPECT_EQ(r.events.back().token, first);
  EXPECT_EQ(r.events.back().value, 1234u);
  EXPECT_EQ(r.out.back(), "SDO R 0x606C:00");
  // Given up: cancelled, and the next request waits out the fence.
  r.take(Read{{0x6061, 0, 1}});
  r.advance(3500ms);
  EXPECT_EQ(r.out[r.out.size() - 1], "cancel");
  EXPECT_EQ(r.events.back().kind, EventKind::Failed);
  EXPECT_EQ(r.events.back().token, second);
  r.events.clear();
  r.keep(r.ch.answer(0x606C, 0, 0, 99, r.now));  // the late answer
  EXPECT_EQ(r.events.back().kind, EventKind::Stray);
  r.advance(300ms);
  EXPECT_EQ(r.out.back(), "SDO R 0x6061:00");
}

// The studio's requests performed at its door: each answer is bound to the oldest request in flight
// for its object; one given up is late, not the next request's; any other is stray.
TEST(Channel, TheDoorBindsEachAnswerToTheRequestThatAsked) {
  using B = DriveChannel::Bound;
  DriveChannel ch{"/dev/ttyUSB0", 1};
  Instant t{};
  const auto w1 = ch.door_request(true, {0x2010, 0, 4}, 7, t);
  const auto w2 = ch.door_request(true, {0x2010, 0, 4}, 8, t);
  const auto r1 = ch.door_request(false, {0x6041, 0, 2}, 0, t);
  struct Step {
    const char* what;
    std::uint16_t index;
    B bound;
    Token token;
    std::uint32_t value;
  };
  const Step first[] = {{"not asked for", 0x6064, B::Stray, 0, 0},
                        {"the older write first", 0x2010, B::Current, w1, 7},
                        {"then the newer", 0x2010, B::Current, w2, 8},
                        {"once only", 0x2010, B::Stray, 0, 0}};
  for (const auto& c : first) {
    SCOPED_TRACE(c.what);
    const auto a = ch.door_answer(c.index, 0, t);
    EXPECT_EQ(a.bound, c.bound);
    EXPECT_EQ(a.token, c.token);
    EXPECT_EQ(a.value, c.value);
  }
  // Given up with the gateway's cancel: its late answer is told apart from the next request's.
  ch.door_give_up(t);
  EXPECT_EQ(ch.door_in_flight(), 0u);
  const auto r2 = ch.door_request(false, {0x6041, 0, 2}, 0, t + 100ms);
  const auto a = ch.door_answer(0x6041, 0, t + 200ms);
  EXPECT_EQ(a.bound, B::Current) << "the request in flight takes the answer";
  EXPECT_EQ(a.token, r2);
  const auto late = ch.door_answer(0x6041, 0, t + 300ms);
  EXPECT_EQ(late.bound, B::Late);
  EXPECT_EQ(late.token, r1);
  // One its caller stopped waiting for is late too, and forgotten a while after.
  ch.door_request(false, {0x6061, 0, 1}, 0, t);
  ch.door_request(false, {0x6062, 0, 4}, 0, t);
  EXPECT_EQ(ch.door_answer(0x6061, 0, t + 60s).bound, B::Late);
  EXPECT_EQ(ch.door_answer(0x6062, 0, t + 120s).bound, B::Stray);
  // One request given up by its caller while the next of its object waits: the next answer is the
  // waiting one's. A request is waited for until it is answered or the lane watchdog has passed.
  const Instant u = t + 200s;
  const auto lost = ch.door_request(false, {0x3000, 2, 0}, 0, u);
  const auto next = ch.door_request(false, {0x3000, 2, 0}, 0, u + 900ms);
  EXPECT_TRUE(ch.door_waits(lost, u + 800ms));
  ch.door_give_up_request(lost, u + 900ms);
  EXPECT_FALSE(ch.door_waits(lost, u + 900ms));
  EXPECT_TRUE(ch.door_waits(next, u + 900ms));
  EXPECT_FALSE(ch.door_waits(next, u + 900ms + ChannelTimes{}.lane_watchdog)) << "past the watchdog";
  const auto b = ch.door_answer(0x3000, 2, u + 1s);
  EXPECT_EQ(b.bound, B::Current);
  EXPECT_EQ(b.token, next);
  EXPECT_FALSE(ch.door_waits(next, u + 1s)) << "answered";
  // The gateway refuses a request as busy at once, while the one before it still runs: the refusal
  // is the newer request's, and the older one's answer stays its own.
  const Instant v = u + 10s;
  const auto running = ch.door_request(true, {0x6040, 0, 2}, 0x010F, v);
  const auto refused = ch.door_request(false, {0x6040, 0, 2}, 0, v + 1ms);
  const auto busy = ch.door_answer(0x6040, 0, v + 2ms, true);
  EXPECT_EQ(busy.token, refused);
  EXPECT_FALSE(busy.write);
  const auto ok = ch.door_answer(0x6040, 0, v + 20ms);
  EXPECT_EQ(ok.token, running);
  EXPECT_TRUE(ok.write);
  // A write sent into a silence never gets its answer, and the requests after it are answered: it
  // is given up with the first of them, so the next read of its object takes its own answer.
  const Instant w = v + 10s;
  const auto into_silence = ch.door_request(true, {0x6040, 0, 2}, 0x010F, w);
  ch.door_request(false, {0x1000, 0, 4}, 0, w + 4s);
  EXPECT_EQ(ch.door_answer(0x1000, 0, w + 4s + 50ms).bound, B::Current);
  EXPECT_FALSE(ch.door_waits(into_silence, w + 4s + 50ms));
  const auto read = ch.door_request(false, {0x6040, 0, 2}, 0, w + 4s + 60ms);
  const auto its_own = ch.door_answer(0x6040, 0, w + 4s + 110ms);
  EXPECT_EQ(its_own.bound, B::Current);
  EXPECT_EQ(its_own.token, read);
  EXPECT_FALSE(its_own.write);
}

// A busy gateway's answer sends the request again under its token, and the resend is recorded.
TEST(Channel, ABusyAnswerIsSentAgainUnderItsTokenAndRecorded) {
  Rig r;
  r.take(Write{{0x6081, 0, 4}, 4000}, Origin::sidebar());
  const auto token = r.last_token;
  r.answer(0x0504'0005, 2);
  r.advance(60ms);
  EXPECT_EQ(r.out, (Sends{"SDO W 0x6081:00 0xFA0", "SDO W 0x6081:00 0xFA0"}));
  const auto& log = r.ch.sent();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Sent& s) { return s.index == 0x6081; }), 2);
  r.answer();
  EXPECT_EQ(r.events.back().kind, EventKind::Answered);
  EXPECT_EQ(r.events.back().token, token);
}

// A user's command drops the motion writes still waiting, each said, and a run it overtook sends nothing more.
TEST(Channel, AUserIntentDropsQueuedMotionWritesAndTheRunItOvertook) {
  Rig r;
  r.report(0x0237, 3);
  r.take(Read{{0x6064, 0, 4}});                                    // holds the lane
  r.take(Write{{0x60FF, 0, 4}, 800}, Origin::sidebar());           // waits
  const auto waiting = r.last_token;
  r.take(Write{{0x6081, 0, 4}, 800}, Origin::sidebar());           // not a motion object: stays
  r.take(SetTarget{{0x60FF, 0, 4}, 100}, Origin::program(7));
  r.take(Halt{HaltReason::Stop});
  ASSERT_TRUE(r.has(EventKind::Overtaken));
  const auto dropped = std::find_if(r.events.begin(), r.events.end(), [](const Event& e) { return e.kind == EventKind::Overtaken; });
  EXPECT_EQ(dropped->token, waiting);
  r.events.clear();
  r.take(SetTarget{{0x60FF, 0, 4}, 200}, Origin::program(7));
  EXPECT_TRUE(r.has(EventKind::Refused));
  r.out.clear();
  r.answer();
  EXPECT_EQ(r.out, (Sends{"SDO W 0x6081:00 0x320"}));
}

// While its port is closed a channel sends nothing; its owed halt goes once the port is open again.
TEST(Channel, AnOwedHaltIsSilentWhileThePortIsClosed) {
  Rig r;
  r.turning();
  r.out.clear();
  r.tell(Link{false, false, false});
  r.take(Halt{HaltReason::PortSwitch});
  r.take(Enable{});
  r.advance(5000ms);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.ch.view().halt_owed);
  r.tell(Link{true, true, true});
  EXPECT_EQ(r.out, (Sends{"SDO R 0x6041:00"}));
  r.answer(0x0237);
  EXPECT_EQ(r.out.back(), "SDO W 0x6040:00 0x10F");
  r.answer();
  EXPECT_FALSE(r.ch.view().halt_owed);
}

// An owed halt ends only by evidence, and the channel says which.
TEST(Channel, AnOwedHaltEndsOnlyByEvidence) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> evidence;
    const char* by;
  } cases[] = {
      {"switched off", [](Rig& r) { r.report(0x0233, 3, 0); }, "the drive reports it is not enabled"},
      {"standing", [](Rig& r) { r.report(0x1237, 3, 0); }, "the drive reports it stands"},
      {"boot-up", [](Rig& r) { r.tell(NodeSeen{data::NodeState::PreOperational, true}); }, "the drive booted"},
      {"its position unchanged over several reports",
       [](Rig& r) {
         for (int i = 0; i < 3; ++i) {
           r.report(0x0237, 3, std::nullopt, 7000);
           r.advance(120ms);
         }
         r.report(0x0237, 3, std::nullopt, 7000);
       },
       "the drive reports it stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.turning();
    r.take(Halt{HaltReason::Stop});
    r.advance(100ms);
    r.report(0x0237, 3, 450);  // still turning: still owed
    EXPECT_TRUE(r.ch.view().halt_owed);
    c.evidence(r);
    EXPECT_FALSE(r.ch.view().halt_owed);
    EXPECT_EQ(r.events.back().kind, EventKind::HaltTaken);
    EXPECT_EQ(r.events.back().detail, c.by);
  }
}

// Two frames of one drive step carry one position; a caller starved between them is no proof of
// a drive standing.
TEST(Channel, OnePositionTakenTwiceFarApartIsNoStanding) {
  Rig r;
  r.turning();
  r.take(Halt{HaltReason::Stop});
  r.report(0x0237, 3, std::nullopt, 7000);
  r.advance(300ms);
  r.report(0x0237, 3, std::nullopt, 7000);
  EXPECT_TRUE(r.ch.view().halt_owed);
  r.report(0x0237, 3, std::nullopt, 7012);
  EXPECT_TRUE(r.ch.view().halt_owed);
}

// The port's channels share one SDO transfer at a time; a port's halt path halts every driven node.
TEST(PortChannelsTest, OneTransferAtATimeAndAHaltForEveryDrivenNode) {
  PortChannels port("/dev/pts/9");
  Instant now{std::chrono::seconds(5)};
  Sends out;
  const auto keep = [&](Effects fx) {
    for (const auto& q : fx.requests) out.push_back(describe(q));
  };
  for (std::uint8_t id : {1, 2}) {
    auto& ch = port.node(id);
    ch.tell(Layout{{control_rpdo()}, {}}, now);
    ch.tell(NodeSeen{data::NodeState::Operational}, now);
    ch.tell(Report{0x0237, {}, 0, 3}, now);
  }
  keep(port.node(1).take(Read{{0x6064, 0, 4}}, Origin::panel(), now).second);
  keep(port.node(2).take(Read{{0x6064, 0, 4}}, Origin::panel(), now).second);
  keep(port.grant(now));
  EXPECT_EQ(out, (Sends{"SDO R 0x6064:00"}));
  keep(port.route(2, 0x6064, 0, 0, 1, now));  // node 2 asked nothing yet: stray
  EXPECT_EQ(out.size(), 1u);
  keep(port.route(1, 0x6064, 0, 0, 1, now));
  EXPECT_EQ(out.size(), 2u);
  keep(port.route(2, 0x6064, 0, 0, 1, now));
  out.clear();
  keep(port.node(2).take(Motion{MotionKind::Resume, 3}, Origin::panel(), now).second);
  keep(port.halt_driven(HaltReason::Close, now));
  EXPECT_EQ(out, (Sends{"RPDO 0x201 cw 0x000F mode 3 0x60FF 0", "RPDO 0x201 cw 0x010F mode 3 0x60FF 0"}));
  EXPECT_FALSE(port.node(1).view().halt_owed);
  EXPECT_TRUE(port.node(2).view().halt_owed);
}

// Equal inputs in equal order give equal outputs and logs.
TEST(Channel, ACaseReplaysExactly) {
  const auto run = [] {
    Rig r;
    r.turning();
    r.take(Nmt{NmtCommand::Stop});
    r.answer();
    r.tell(NodeSeen{data::NodeState::Stopped});
    r.take(Halt{HaltReason::Stop});
    std::vector<std::string> all = r.out;
    for (const auto& s : r.ch.sent()) all.push_back(fmt::format("{} {} {:04X} {:X}", s.seq, static_cast<int>(s.path), s.index, s.value));
    return all;
  };
  EXPECT_EQ(run(), run());
}

}  // namespace

// One packer lays out every RPDO frame the studio sends: mapping order, little-endian, entries
// under a byte take none, a value gives at most 4 bytes, and a mapping past 8 bytes is cut at 8.
TEST(ChannelPack, AFrameIsItsMappingInOrder) {
  using E = data::PdoMappingEntry;
  const auto u16 = data::DataType::UNSIGNED16;
  const auto i32 = data::DataType::INTEGER32;
  struct Case {
    const char* what;
    std::vector<E> mappings;
    std::vector<std::uint8_t> bytes;
    std::size_t mapped;
  };
  const Case cases[] = {
      {"controlword, mode, velocity", control_rpdo().mappings, {0x0F, 0x01, 0x09, 0x9C, 0xFF, 0xFF, 0xFF}, 7},
      {"a bit entry takes no byte", {{"bit", 0x2000, 1, data::DataType::BOOLEAN, 1}, {"cw", 0x6040, 0, u16, 16}},
       {0x0F, 0x01}, 2},
      {"a 64-bit entry gives its low 4 bytes", {{"wide", 0x2001, 0, data::DataType::UNSIGNED32, 64}},
       {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, 8},
      {"cut at 8 bytes", {{"a", 0x607A, 0, i32, 32}, {"b", 0x60FF, 0, i32, 32}, {"cw", 0x6040, 0, u16, 16}},
       {0x78, 0x56, 0x34, 0x12, 0x9C, 0xFF, 0xFF, 0xFF}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    data::PdoConfig p = control_rpdo();
    p.mappings = c.mappings;
    std::vector<std::size_t> offsets;
    const auto f = pack_rpdo(p, [&](const data::PdoMappingEntry& e, std::size_t offset) -> std::optional<std::uint32_t> {
      offsets.push_back(offset);
      switch (e.index) {
        case 0x6040: return 0x010F;
        case 0x6060: return 9;
        case 0x60FF: return static_cast<std::uint32_t>(-100);
        case 0x607A: case 0x2001: return 0x12345678;
        default: return std::nullopt;
      }
    });
    EXPECT_EQ(std::vector<std::uint8_t>(f.data.begin(), f.data.begin() + f.dlc), c.bytes);
    EXPECT_EQ(f.mapped_bytes, c.mapped);
    EXPECT_TRUE(std::all_of(f.data.begin() + f.dlc, f.data.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // A field nobody gave a value carries 0 and says so.
  data::PdoConfig p = control_rpdo();
  const auto f = pack_rpdo(p, [](const data::PdoMappingEntry& e, std::size_t) -> std::optional<std::uint32_t> {
    return e.index == 0x6040 ? std::optional<std::uint32_t>{0x0006} : std::nullopt;
  });
  ASSERT_EQ(f.fields.size(), 3u);
  EXPECT_TRUE(f.fields[0].known);
  EXPECT_FALSE(f.fields[2].known);
  EXPECT_EQ(f.fields[2].value, 0u);
}

// The words a client writes by SDO on its own follow the channel's rules: a halt keeps the state
// and the PP bits 5, 6 but never carries a new set-point or a fault reset; a start lifts the halt
// with a new set-point; a leave holds what the drive was found in.
TEST(ChannelWords, HaltStartAndLeaveKeepOnlyTheBitsTheyMay) {
  struct Case {
    const char* what;
    std::uint16_t got, want;
  };
  const Case cases[] = {
      {"halt of a started PP move", halt_word(0x001F), 0x010F},
      {"halt keeps change-immediately and relative", halt_word(0x006F), 0x016F},
      {"halt of a fault reset", halt_word(0x0080), 0x0100},
      {"start of a halted drive", start_word(0x010F), 0x001F},
      {"start keeps bits 5, 6", start_word(0x016F), 0x007F},
      {"enable never starts motion", enable_word(), 0x010F},
      {"leave an enabled drive halted", leave_word(0x0237), 0x010F},
      {"leave a switched-on drive so", leave_word(0x0233), 0x0007},
      {"leave with nothing found: halted", leave_word(std::nullopt), 0x010F},
      // A slow drive, its enable still on the way when the state was found: left as it was told.
      {"found switched on, told to enable", leave_word(found_state(0x0233, 0x010F)), 0x010F},
      {"found ready, told to switch on", leave_word(found_state(0x0231, 0x0007)), 0x0007},
      {"found switched on, told to shut down", leave_word(found_state(0x0233, 0x0006)), 0x0007},
      {"found switch-on disabled, told to enable", leave_word(found_state(0x0250, 0x000F)), 0x0000},
      {"found switched on, told a fault reset", leave_word(found_state(0x0233, 0x008F)), 0x0007},
      {"found switched on, nothing told", leave_word(found_state(0x0233, std::nullopt)), 0x0007},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}
