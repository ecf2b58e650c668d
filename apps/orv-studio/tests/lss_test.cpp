/*
 * Drives three LSS procedures, the bit-rate change, the global node-ID change and the selective
 * node-ID change, as pure steps: a test hands in an answer or an instant and checks the actions
 * that come back. The state object given to the start call carries the procedure from call to
 * call, so calls must come in the order the bus would deliver the answers. show() turns a returned
 * step into text lines, which makes an expectation read like a bus trace. Time moves only through
 * the instants passed in, so a deadline can be checked one millisecond early and at its exact
 * moment. Expected texts depend on the process-wide locale, which is set to Chinese before the
 * first test.
 */
#include "lss/lss.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_common/i18n.hpp"

namespace {

// The procedures' texts as the Chinese catalogue gives them; one case reads them in English.
class ChineseTexts : public ::testing::Environment {
 public:
  // Runs once, before the first test. A case that switches the locale has to put zh-CN back, or
  // the cases after it compare against the wrong language.
  void SetUp() override { i18n::set_locale("zh-CN"); }
};
// The initializer registers the environment before main() runs the tests. GoogleTest takes
// ownership of it, so nothing here may delete the pointer.
const auto* const kChinese = ::testing::AddGlobalTestEnvironment(new ChineseTexts);

using namespace std::chrono_literals;
using lss::LssAction;

// Not the zero of the clock, so a time left at its zero value cannot pass for one that was set
// from t0.
const lss::Instant t0{std::chrono::hours(1)};

// One line per action: "send 13 00 02 00 00 00 00 00", "read 3:1", "failed <text>", ...
std::vector<std::string> show(const lss::LssStep& step) {
  std::vector<std::string> out;
  for (const auto& a : step) {
    if (auto s = a.get<LssAction::SendFrame>()) {
      // Frames from an LSS master go out on 0x7E5 and are eight bytes long. Checking that here
      // covers each test that shows a step, and a mismatch still lets the text be built.
      EXPECT_EQ(s->frame.id, 0x7E5u);
      EXPECT_EQ(s->frame.len, 8);
      // The format applies to each byte in turn, so 13, 00, 02 and so on come out as two-digit hex
      // separated by spaces.
      out.push_back(fmt::format("send {:02X}", fmt::join(s->frame.data, " ")));
    } else if (auto r = a.get<LssAction::ReadIdentity>()) {
      out.push_back(fmt::format("read {}:{}", r->node, r->sub));
    } else if (a.is<LssAction::BitrateDone>()) {
      out.push_back("bitrate done");
    } else if (auto n = a.get<LssAction::NodeIdChanged>()) {
      out.push_back(fmt::format("changed {} -> {}", n->old_id, n->new_id));
    } else if (auto g = a.get<LssAction::GlobalDone>()) {
      out.push_back(fmt::format("global done {}", g->new_id));
    } else if (auto f = a.get<LssAction::Failed>()) {
      out.push_back("failed " + f->text);
    } else {
      // The fallback for an action none of the branches matched: an unexpected kind still adds a
      // line and breaks the comparison instead of vanishing.
      out.push_back("fastscan done");
    }
  }
  return out;
}
using Lines = std::vector<std::string>;

// Data bytes of an answer: the command specifier, then the error code, then zeros. The default
// code 0 is the accepting answer; reply(0x13, 0xFF) gives 13 FF 00 00 00 00 00 00.
std::vector<std::uint8_t> reply(std::uint8_t spec, std::uint8_t code = 0) { return {spec, code, 0, 0, 0, 0, 0, 0}; }

// Node 3 and node 5 identities.
constexpr std::uint32_t kId3[] = {0x000001A2, 0x00000402, 0x00010003, 0x12345678};
// Differs from kId3 only in the last value, so only the fourth select frame tells the two nodes
// apart: 0x0000BEEF goes out as 43 EF BE 00 00.
constexpr std::uint32_t kId5[] = {0x000001A2, 0x00000402, 0x00010003, 0x0000BEEF};

// ================================================================================================
// Frames

TEST(LssFrames, SelectiveSwitchFramesAreInListOrderWithLittleEndianValues) {
  // The first of a pair becomes byte 0, the second fills bytes 1 to 4 with the low byte first, and
  // the rest stays zero. The list leaves out 0x41 and 0x42 to show that one frame is made per pair
  // and none is added.
  const std::pair<std::uint8_t, std::uint32_t> pairs[] = {{0x40, 0x12345678}, {0x43, 1}};
  const auto frames = lss::switch_selective_frames(pairs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], lss::RawCanFrame(0x7E5, 8, {0x40, 0x78, 0x56, 0x34, 0x12, 0, 0, 0}));
  EXPECT_EQ(frames[1], lss::RawCanFrame(0x7E5, 8, {0x43, 1, 0, 0, 0, 0, 0, 0}));
}

// ================================================================================================
// Bit-rate change

// Answers the four identity reads of `node` one by one; returns the step of the last answer.
lss::LssStep answer_identity(lss::LssBitrateChange& c, std::uint8_t node, const std::uint32_t (&id)[4],
                             lss::Instant now) {
  lss::LssStep last;
  for (std::uint8_t sub = 1; sub <= 4; ++sub) {
    // Sub-indices start at 1 and the array at 0, so sub-index 1 carries id[0].
    last = lss::bitrate_on_identity(c, node, sub, true, id[sub - 1], now);
    // The first three answers each ask for the next sub-index. The fourth produces the select
    // frames instead, which are left to the caller to check.
    if (sub < 4) {
      EXPECT_EQ(show(last), Lines{fmt::format("read {}:{}", node, sub + 1)});
    }
  }
  return last;
}

// Node 3's accepted rate leads to the first read of node 5, not to activation. The new rate is
// activated once, after the last node, because a node already running at another rate could not
// talk to the rest of the bus.
TEST(LssBitrateChange, SwitchesEveryNodeThenActivatesAfterTheDelay) {
  lss::LssBitrateChange c;
  // Both numbers return in the frames below: 2 as the third byte of 13 00 02, and 150 in the
  // activate frame as 96 00, low byte first.
  EXPECT_EQ(show(lss::bitrate_change_start(c, {3, 5}, 2, 150, t0)), Lines{"read 3:1"});
  EXPECT_EQ(show(answer_identity(c, 3, kId3, t0)), (Lines{"send 40 A2 01 00 00 00 00 00", "send 41 02 04 00 00 00 00 00",
                                                          "send 42 03 00 01 00 00 00 00", "send 43 78 56 34 12 00 00 00"}));
  EXPECT_EQ(show(lss::bitrate_on_frame(c, reply(0x44), t0)), Lines{"send 13 00 02 00 00 00 00 00"});
  EXPECT_EQ(show(lss::bitrate_on_frame(c, reply(0x13), t0)), Lines{"read 5:1"});
  EXPECT_EQ(show(answer_identity(c, 5, kId5, t0)), (Lines{"send 40 A2 01 00 00 00 00 00", "send 41 02 04 00 00 00 00 00",
                                                          "send 42 03 00 01 00 00 00 00", "send 43 EF BE 00 00 00 00 00"}));
  EXPECT_EQ(show(lss::bitrate_on_frame(c, reply(0x44), t0)), Lines{"send 13 00 02 00 00 00 00 00"});
  // Later than the start, so the test can tell a delay counted from the last configure answer from
  // one counted from t0.
  const auto t1 = t0 + 10ms;
  // 04 01 puts all nodes into the configuration state together, so the single 15 frame that
  // follows reaches both of them.
  EXPECT_EQ(show(lss::bitrate_on_frame(c, reply(0x13), t1)),
            (Lines{"send 04 01 00 00 00 00 00 00", "send 15 96 00 00 00 00 00 00"}));
  // The delay ends at t1 + 150 ms, which is t0 + 160 ms, and that instant itself counts as
  // expired.
  EXPECT_TRUE(lss::bitrate_on_timeout(c, t1 + 149ms).empty());
  EXPECT_EQ(show(lss::bitrate_on_timeout(c, t1 + 150ms)), Lines{"bitrate done"});
  // Ended: nothing answers any more.
  EXPECT_TRUE(lss::bitrate_on_timeout(c, t1 + 1s).empty());
  EXPECT_TRUE(lss::bitrate_on_frame(c, reply(0x13), t1 + 1s).empty());
}

TEST(LssBitrateChange, AnEmptyNodeListFailsAtOnce) {
  lss::LssBitrateChange c;
  EXPECT_EQ(show(lss::bitrate_change_start(c, {}, 2, 150, t0)), Lines{"failed 目标节点列表为空"});
}

// A refusal by the first node ends the whole change. Code 0xFF gets the wording for a manufacturer
// error, 0x01 the plain one.
TEST(LssBitrateChange, ARefusedRateEndsTheChange) {
  struct Case {
    std::uint8_t code;
    const char* want;
  };
  for (const auto& k : {Case{0x01, "failed 节点 3 拒绝新速率（错误码 0x01）"},
                        Case{0xFF, "failed 节点 3 不支持新速率（厂商错误码 0xFF）"}}) {
    SCOPED_TRACE(k.code);
    lss::LssBitrateChange c;
    lss::bitrate_change_start(c, {3, 5}, 3, 150, t0);
    answer_identity(c, 3, kId3, t0);
    lss::bitrate_on_frame(c, reply(0x44), t0);
    EXPECT_EQ(show(lss::bitrate_on_frame(c, reply(0x13, k.code), t0)), Lines{k.want});
    // Ten seconds is past each wait of the procedure, so an empty step shows that neither node 5
    // nor the activation is still pending.
    EXPECT_TRUE(lss::bitrate_on_timeout(c, t0 + 10s).empty());
  }
}

TEST(LssBitrateChange, BusyReadsAreResentTwentyTimesAndTheTwentyFirstFails) {
  lss::LssBitrateChange c;
  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  // Sub-index 1 is answered first so that the busy answers fall on the second read, and the
  // failure text must name 0x1018:02.
  EXPECT_EQ(show(lss::bitrate_on_identity(c, 3, 1, true, kId3[0], t0)), Lines{"read 3:2"});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(show(lss::bitrate_on_identity_busy(c, 3, 2, t0)), Lines{"read 3:2"}) << i;
  // All answers carry the same instant, so the limit is a count of busy answers and not a span of
  // time.
  EXPECT_EQ(show(lss::bitrate_on_identity_busy(c, 3, 2, t0)),
            Lines{"failed 节点 3 读取 0x1018:02 持续 Busy（网关 SDO client 被占用）"});
}

TEST(LssBitrateChange, ASuccessResetsTheBusyCount) {
  lss::LssBitrateChange c;
  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  // Uses up the whole allowance on sub-index 1. If the count survived the good answer, the first
  // busy answer for sub-index 2 would be the twenty-first and fail.
  for (int i = 0; i < 20; ++i) lss::bitrate_on_identity_busy(c, 3, 1, t0);
  lss::bitrate_on_identity(c, 3, 1, true, kId3[0], t0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(show(lss::bitrate_on_identity_busy(c, 3, 2, t0)), Lines{"read 3:2"}) << i;
}

TEST(LssBitrateChange, AnswersForAnotherReadAreIgnoredAndTheReadTimesOut) {
  lss::LssBitrateChange c;
  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  // The read under way is 3:1, so an answer with another sub-index or another node yields an empty
  // step. These answers come at 100 ms and must not extend the wait, which still ends at 300 ms
  // and not at 400.
  EXPECT_TRUE(lss::bitrate_on_identity(c, 3, 2, true, 7, t0 + 100ms).empty());
  EXPECT_TRUE(lss::bitrate_on_identity(c, 4, 1, true, 7, t0 + 100ms).empty());
  EXPECT_TRUE(lss::bitrate_on_identity_busy(c, 3, 2, t0 + 100ms).empty());
  EXPECT_TRUE(lss::bitrate_on_timeout(c, t0 + 299ms).empty());
  EXPECT_EQ(show(lss::bitrate_on_timeout(c, t0 + 300ms)), Lines{"failed 节点 3 读取 0x1018:01 超时"});
}

TEST(LssBitrateChange, EachWaitingStepFailsWithItsOwnText) {
  lss::LssBitrateChange c;
  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  // A read that failed ends the change at once, unlike a busy one, which is sent again.
  EXPECT_EQ(show(lss::bitrate_on_identity(c, 3, 1, false, 0, t0)), Lines{"failed 节点 3 读取 0x1018:01 失败"});

  // The same object is used again after a failure, so the start call has to replace what the
  // earlier run left in it.
  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  answer_identity(c, 3, kId3, t0);
  EXPECT_TRUE(lss::bitrate_on_frame(c, reply(0x13), t0).empty());  // not in its step
  EXPECT_EQ(show(lss::bitrate_on_timeout(c, t0 + 300ms)), Lines{"failed 节点 3 LSS select 无响应"});

  lss::bitrate_change_start(c, {3}, 2, 150, t0);
  answer_identity(c, 3, kId3, t0);
  // Each step has a wait of its own. The select answer at 100 ms starts the configure wait, which
  // therefore ends at 100 + 300 = 400 ms.
  lss::bitrate_on_frame(c, reply(0x44), t0 + 100ms);
  EXPECT_TRUE(lss::bitrate_on_timeout(c, t0 + 399ms).empty());
  EXPECT_EQ(show(lss::bitrate_on_timeout(c, t0 + 400ms)), Lines{"failed 节点 3 LSS configure 无响应"});
}

// ================================================================================================
// Global node-ID change

TEST(LssGlobalSwitch, AnIdOutsideTheRangeFailsWithoutAFrame) {
  // 0 and 128 are the values just outside the range on either side.
  for (std::uint8_t id : {0, 128, 200}) {
    lss::LssGlobalSwitch g;
    EXPECT_EQ(show(lss::lss_global_start(g, id, t0)), Lines{"failed 新节点编号超出范围 (1..127)"}) << int(id);
    // A refused start leaves the state equal to a new object, so no step is left waiting.
    EXPECT_EQ(g, lss::LssGlobalSwitch{});
  }
}

TEST(LssGlobalSwitch, ASilentBusFailsAfterTheConfigureWait) {
  lss::LssGlobalSwitch g;
  // Nodes do not acknowledge a global state switch, so the procedure goes on after a fixed 50 ms
  // instead of waiting for an answer. The ID 12 then appears as 0C in the configure frame.
  EXPECT_EQ(show(lss::lss_global_start(g, 12, t0)), Lines{"send 04 01 00 00 00 00 00 00"});
  EXPECT_TRUE(lss::lss_global_on_timeout(g, t0 + 49ms).empty());
  EXPECT_EQ(show(lss::lss_global_on_timeout(g, t0 + 50ms)), Lines{"send 11 0C 00 00 00 00 00 00"});
  // The 300 ms for the configure answer start when that frame goes out at 50 ms, which puts the
  // deadline at 350 ms.
  EXPECT_TRUE(lss::lss_global_on_timeout(g, t0 + 349ms).empty());
  EXPECT_EQ(show(lss::lss_global_on_timeout(g, t0 + 350ms)),
            Lines{"failed 无 LSS 从站应答（确认总线上只有一台设备且支持 LSS）"});
  EXPECT_EQ(g.log.back(), "失败：无 LSS 从站应答（确认总线上只有一台设备且支持 LSS）");
}

TEST(LssGlobalSwitch, AFailedStoreStillEndsInGlobalDone) {
  lss::LssGlobalSwitch g;
  lss::lss_global_start(g, 12, t0);
  lss::lss_global_on_timeout(g, t0 + 50ms);
  EXPECT_EQ(show(lss::lss_global_on_frame(g, reply(0x11), t0 + 60ms)), Lines{"send 17 00 00 00 00 00 00 00"});
  // The new ID is already configured by now, so a refused store must not stop the procedure: 04 00
  // still takes the node out of the configuration state.
  EXPECT_EQ(show(lss::lss_global_on_frame(g, reply(0x17, 0x08), t0 + 70ms)), Lines{"send 04 00 00 00 00 00 00 00"});
  const auto done = lss::lss_global_on_timeout(g, t0 + 120ms);
  EXPECT_EQ(show(done), Lines{"global done 12"});
  // show() prints only the ID, so the reason the store did not hold is checked on the action
  // itself.
  EXPECT_EQ(done[0].get<LssAction::GlobalDone>()->not_stored, "存储配置被拒绝（0x08）");
  EXPECT_EQ(g.log, (Lines{"LSS Global Switch：广播改号 → 12", "LSS Global：全部从站进入配置态…",
                          "LSS Global：configure node-ID → 12", "LSS Global：节点编号已更新为 12",
                          "LSS Global：store 失败（0x08），本次运行仍生效"}));
}

TEST(LssGlobalSwitch, AMissingStoreAnswerStillLeavesConfigurationState) {
  lss::LssGlobalSwitch g;
  lss::lss_global_start(g, 12, t0);
  lss::lss_global_on_timeout(g, t0 + 50ms);
  lss::lss_global_on_frame(g, reply(0x11), t0 + 60ms);
  // The store wait runs from 60 ms to 360 ms. Its end moves the procedure on where the configure
  // wait would fail it, and the 50 ms after 04 00 then end at 410 ms.
  EXPECT_EQ(show(lss::lss_global_on_timeout(g, t0 + 360ms)), Lines{"send 04 00 00 00 00 00 00 00"});
  EXPECT_EQ(g.log.back(), "LSS Global：store 无应答，本次运行仍生效");
  EXPECT_EQ(show(lss::lss_global_on_timeout(g, t0 + 410ms)), Lines{"global done 12"});
}

TEST(LssGlobalSwitch, ARefusedIdFails) {
  lss::LssGlobalSwitch g;
  lss::lss_global_start(g, 12, t0);
  lss::lss_global_on_timeout(g, t0 + 50ms);
  // A refused ID fails before any store frame: nothing was changed that could be stored.
  EXPECT_EQ(show(lss::lss_global_on_frame(g, reply(0x11, 0x01), t0 + 60ms)), Lines{"failed 节点拒绝新编号（错误码 0x01）"});
}

// ================================================================================================
// Selective node-ID change

TEST(LssNodeIdChange, RefusesTheSameIdAndIdsOutsideTheRange) {
  struct Case {
    std::uint8_t old_id, new_id;
    const char* want;
  };
  // 0 and 128 both differ from the old ID, so only the range check can refuse them.
  for (const auto& k : {Case{5, 5, "failed 新编号与当前编号相同"}, Case{5, 0, "failed 新节点编号超出范围 (1..127)"},
                        Case{5, 128, "failed 新节点编号超出范围 (1..127)"}}) {
    lss::LssNodeIdChange c;
    EXPECT_EQ(show(lss::lss_set_id_start(c, k.old_id, k.new_id, t0)), Lines{k.want});
    EXPECT_EQ(c, lss::LssNodeIdChange{});
  }
}

// Runs 5 -> 12 up to the configure answer.
void select_and_configure(lss::LssNodeIdChange& c) {
  // Leaves the object waiting for the answer to the configure frame. Each step is taken at t0, so
  // the callers' waits count from t0 as well.
  EXPECT_EQ(show(lss::lss_set_id_start(c, 5, 12, t0)), Lines{"read 5:1"});
  for (std::uint8_t sub = 1; sub < 4; ++sub) lss::lss_set_id_on_identity(c, 5, sub, true, kId5[sub - 1], t0);
  EXPECT_EQ(show(lss::lss_set_id_on_identity(c, 5, 4, true, kId5[3], t0)),
            (Lines{"send 40 A2 01 00 00 00 00 00", "send 41 02 04 00 00 00 00 00", "send 42 03 00 01 00 00 00 00",
                   "send 43 EF BE 00 00 00 00 00"}));
  EXPECT_EQ(show(lss::lss_set_id_on_frame(c, reply(0x44), t0)), Lines{"send 11 0C 00 00 00 00 00 00"});
}

TEST(LssNodeIdChange, SelectsConfiguresStoresAndLeaves) {
  lss::LssNodeIdChange c;
  select_and_configure(c);
  EXPECT_EQ(show(lss::lss_set_id_on_frame(c, reply(0x11), t0)), Lines{"send 17 00 00 00 00 00 00 00"});
  EXPECT_EQ(show(lss::lss_set_id_on_frame(c, reply(0x17), t0)), Lines{"send 04 00 00 00 00 00 00 00"});
  // 04 00 gets no answer, so the change is reported only after the 50 ms that follow it.
  EXPECT_TRUE(lss::lss_set_id_on_timeout(c, t0 + 49ms).empty());
  EXPECT_EQ(show(lss::lss_set_id_on_timeout(c, t0 + 50ms)), Lines{"changed 5 -> 12"});
  EXPECT_EQ(c.log, (Lines{"LSS 修改节点编号：5 → 12",
                          "节点 5 身份 0x000001A2/0x00000402/0x00010003/0x0000BEEF — LSS select…",
                          "节点 5 已进入 LSS 配置态 — configure node-ID → 12", "节点 5 编号已更新为 12",
                          "节点 5 配置已存储"}));
}

TEST(LssNodeIdChange, TheLogIsInTheLanguageOfTheWindow) {
  i18n::set_locale("en");
  lss::LssNodeIdChange c;
  select_and_configure(c);
  lss::lss_set_id_on_frame(c, reply(0x11), t0);
  lss::lss_set_id_on_frame(c, reply(0x17), t0);
  lss::lss_set_id_on_timeout(c, t0 + 50ms);
  // Put back before the check, since later tests expect Chinese. The log stays English because its
  // lines became text as each step ran.
  i18n::set_locale("zh-CN");
  EXPECT_EQ(c.log, (Lines{"LSS node ID change: 5 → 12",
                          "Node 5 identity 0x000001A2/0x00000402/0x00010003/0x0000BEEF — LSS select…",
                          "Node 5 is in the LSS configuration state — configure node-ID → 12",
                          "Node 5: ID updated to 12", "Node 5: configuration stored"}));
}

// The new ID was configured when the store went unanswered: the change failed, and the node was
// left in the configuration state with nothing saying which ID it would take.
TEST(LssNodeIdChange, AMissingStoreAnswerStillLeavesAndSaysNotStored) {
  lss::LssNodeIdChange c;
  select_and_configure(c);
  lss::lss_set_id_on_frame(c, reply(0x11), t0);
  EXPECT_EQ(show(lss::lss_set_id_on_timeout(c, t0 + 300ms)), Lines{"send 04 00 00 00 00 00 00 00"});
  EXPECT_EQ(c.log.back(), "节点 5 LSS store 无响应");
  const auto done = lss::lss_set_id_on_timeout(c, t0 + 350ms);
  ASSERT_EQ(done.size(), 1u);
  // Compares the whole action, because show() would leave out the third value, the reason the ID
  // was not stored.
  EXPECT_EQ(done[0], (LssAction{LssAction::NodeIdChanged{5, 12, "存储配置无应答"}}));
}

TEST(LssNodeIdChange, ConfigureAnswersOtherThanZeroFail) {
  struct Case {
    std::uint8_t code;
    const char* want;
  };
  for (const auto& k : {Case{0xFF, "failed 节点 5 拒绝新编号（厂商错误码 0xFF）"},
                        Case{0x01, "failed 节点 5 拒绝新编号（错误码 0x01）"}}) {
    lss::LssNodeIdChange c;
    select_and_configure(c);
    // The failure is the only action, so no store frame follows a refused ID.
    EXPECT_EQ(show(lss::lss_set_id_on_frame(c, reply(0x11, k.code), t0)), Lines{k.want});
  }
}

TEST(LssNodeIdChange, AFailedStoreIsLoggedAndTheChangeGoesOn) {
  lss::LssNodeIdChange c;
  select_and_configure(c);
  lss::lss_set_id_on_frame(c, reply(0x11), t0);
  EXPECT_EQ(show(lss::lss_set_id_on_frame(c, reply(0x17, 0x02), t0)), Lines{"send 04 00 00 00 00 00 00 00"});
  EXPECT_EQ(c.log.back(), "节点 5 store configuration 失败（0x02），本次运行仍生效");
  const auto done = lss::lss_set_id_on_timeout(c, t0 + 50ms);
  ASSERT_EQ(done.size(), 1u);
  // A refused store carries its code in the reason, which sets it apart from a store that got no
  // answer.
  EXPECT_EQ(done[0], (LssAction{LssAction::NodeIdChanged{5, 12, "存储配置被拒绝（0x02）"}}));
}

}  // namespace
