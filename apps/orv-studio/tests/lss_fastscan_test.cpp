/*
 * Runs the LSS Fastscan procedure against simulated slaves, without the application around it. The
 * procedure is a state machine: fastscan_start, fastscan_on_frame and fastscan_on_timeout each
 * return a step of actions, which are frames to send or a final result. FastscanBus closes the
 * loop by delivering the frames, feeding back the merged answer or jumping to the deadline, and
 * keeping every frame sent for later checks. Time exists only as values passed in, so waits cost
 * nothing and can be compared exactly.
 */
#include "lss/lss.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "orv_common/i18n.hpp"
#include "sim/lss_slave.hpp"

namespace {

// The procedure's texts as the Chinese catalogue gives them.
class ChineseTexts : public ::testing::Environment {
 public:
  void SetUp() override { i18n::set_locale("zh-CN"); }
};
// Registered during static initialisation, so SetUp runs before the first test. Googletest takes
// ownership of the object, so it must not be deleted here.
const auto* const kChinese = ::testing::AddGlobalTestEnvironment(new ChineseTexts);

using namespace std::chrono_literals;
using lss::LssAction;
using sim::drive::LssSlave;

const lss::Instant t0{std::chrono::hours(1)};

// The simulator's LSS slaves on one bus, with a clock that jumps to the master's deadline when nobody
// answers. Identical answers to one request merge into one frame, as they do on a CAN bus.
struct FastscanBus {
  std::vector<LssSlave> slaves;
  std::vector<lss::RawCanFrame> sent;
  std::optional<std::uint8_t> configure_code;  ///< replaces the answer to configure node-ID
  lss::Instant now = t0;

  std::optional<std::vector<std::uint8_t>> deliver(const lss::RawCanFrame& f) {
    sent.push_back(f);
    std::vector<std::array<std::uint8_t, 8>> answers;
    // Every slave sees every frame, even after one has answered, since each keeps its own scan
    // state.
    for (auto& s : slaves)
      for (auto& r : s.on_request(f.data_slice(), now).replies) answers.push_back(r);
    if (answers.empty()) return std::nullopt;
    // Slaves that answer the same request at once must send identical bytes; different ones could
    // not merge into one frame.
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]) << "answers that would collide";
    std::vector<std::uint8_t> a(answers[0].begin(), answers[0].end());
    // Changes only what the master sees: the simulated slave has already handled the request in
    // its own way.
    if (a[0] == 0x11 && configure_code) a[1] = *configure_code;
    return a;
  }

  /// Runs the procedure from `step` to its final action.
  LssAction run(lss::LssFastscan& f, lss::LssStep step) {
    // A limit against a procedure that never finishes; it turns an endless loop into a test
    // failure.
    for (int guard = 0; guard < 100'000; ++guard) {
      std::optional<std::vector<std::uint8_t>> answer;
      // Frames go out in order, and the answer to the last one counts. The first action that is
      // not a frame is taken as the result.
      for (const auto& a : step) {
        if (auto s = a.get<LssAction::SendFrame>())
          answer = deliver(s->frame);
        else
          return a;
      }
      if (answer) {
        now += 1ms;
        step = lss::fastscan_on_frame(f, *answer, now);
      } else {
        // With no answer and no deadline nothing could ever move the procedure on, so the loop
        // ends in the failure below.
        if (!f.deadline) break;
        now = *f.deadline;
        step = lss::fastscan_on_timeout(f, now);
      }
    }
    ADD_FAILURE() << "Fastscan did not end";
    return {};
  }

  std::size_t queries() const {
    // Byte 0 is the Fastscan specifier and byte 5 the bit number, where 0x80 asks whether any
    // unconfigured slave is left. One such query precedes each slave found.
    return std::count_if(sent.begin(), sent.end(), [](const auto& f) { return f.data[0] == 0x51 && f.data[5] == 0x80; });
  }
};

sim::drive::LssSlaveConfig unconfigured(std::array<std::uint32_t, 4> address) { return {.address = address}; }

TEST(LssFastscan, AStartIdOutsideTheRangeFailsWithoutAFrame) {
  for (std::uint8_t id : {0, 128}) {
    lss::LssFastscan f;
    const auto step = lss::fastscan_start(f, id, t0);
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(step[0], (LssAction{LssAction::Failed{"起始编号超出范围 (1..127)"}}));
    // The session still equals a new one, so a refused start leaves no state or deadline behind.
    EXPECT_EQ(f, lss::LssFastscan{});
  }
}

TEST(LssFastscan, WithoutUnconfiguredSlavesItQueriesOnceAndEndsEmpty) {
  FastscanBus bus;
  bus.slaves.emplace_back(sim::drive::LssSlaveConfig{.address = {1, 2, 3, 4}, .node_id = 5});  // configured: silent
  lss::LssFastscan f;
  const auto end = bus.run(f, lss::fastscan_start(f, 1, t0));
  EXPECT_EQ(end, (LssAction{LssAction::FastscanDone{}}));
  EXPECT_EQ(bus.sent.size(), 1u);
  // The only time spent is one unanswered wait of 150 ms.
  EXPECT_EQ(bus.now, t0 + 150ms);
  ASSERT_GE(f.log.size(), 2u);
  EXPECT_EQ(f.log[f.log.size() - 2], "Fastscan: 无更多未配置节点，扫描完成");
  EXPECT_EQ(f.log.back(), "Fastscan 完成：共分配 0 台节点");
}

TEST(LssFastscan, ProbesBitByBitAndConfirmsEachField) {
  FastscanBus bus;
  bus.slaves.emplace_back(unconfigured({1, 0x20, 0x300, 0x4000}));
  lss::LssFastscan f;
  const auto end = bus.run(f, lss::fastscan_start(f, 9, t0));
  ASSERT_TRUE(end.is<LssAction::FastscanDone>());
  EXPECT_EQ(end.get<LssAction::FastscanDone>()->assigned,
            (std::vector<std::pair<std::uint8_t, lss::Identity>>{{9, {1, 0x20, 0x300, 0x4000}}}));
  // Field 0: the query, probes of bits 31 to 0 (with IDNumber so far), then the confirmation.
  ASSERT_GE(bus.sent.size(), 35u);
  // A slave answers when its upper bits match the number sent, so an answer keeps the probed bit
  // at 0 and silence sets it to 1. For vendor ID 1, bits 31 to 1 are answered and bit 0 is not.
  // That makes one query, 32 probes and one confirmation, frames 0 to 33.
  EXPECT_EQ(bus.sent[0], lss::fastscan_frame(0, 0x80, 0, 0));
  EXPECT_EQ(bus.sent[1], lss::fastscan_frame(0, 31, 0, 0));
  EXPECT_EQ(bus.sent[32], lss::fastscan_frame(0, 0, 0, 0));   // bit 0 unanswered: it is 1
  EXPECT_EQ(bus.sent[33], lss::fastscan_frame(1, 0, 0, 1));   // the confirmation of vendor ID 1
  EXPECT_EQ(bus.sent[34], lss::fastscan_frame(0, 31, 1, 1));  // field 1 starts
  EXPECT_TRUE(std::ranges::count(f.log, "Fastscan: 节点身份 0x00000001/0x00000020/0x00000300/0x00004000 — 分配编号 9"));
  EXPECT_EQ(bus.slaves[0].active_node_id(), 9);  // switched back to waiting: it boots with its ID
  // The first query finds the slave; the second goes unanswered and ends the scan.
  EXPECT_EQ(bus.queries(), 2u);
}

TEST(LssFastscan, FindsRandomSlavesInAddressOrder) {
  // A fixed seed, so that a failing round can be run again with the same addresses.
  std::mt19937 rng(24);
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<std::uint32_t> small(0, 3);  // shared prefixes make ties in early fields
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    FastscanBus bus;
    std::vector<std::array<std::uint32_t, 4>> addresses;
    const int n = 1 + round % 4;
    for (int i = 0; i < n; ++i) {
      std::array<std::uint32_t, 4> a{};
      for (auto& v : a) v = round % 2 ? small(rng) : any(rng);
      // In the odd rounds the values stay below 4, so the index in bits 20 and 21 keeps the
      // addresses apart. Two equal addresses would answer as one slave and receive the same ID.
      a[3] ^= static_cast<std::uint32_t>(i) << 20;  // no two alike
      addresses.push_back(a);
      bus.slaves.emplace_back(unconfigured(a));
    }
    lss::LssFastscan f;
    const std::uint8_t base = static_cast<std::uint8_t>(20 + round);
    const auto end = bus.run(f, lss::fastscan_start(f, base, t0));
    ASSERT_TRUE(end.is<LssAction::FastscanDone>()) << (end.get<LssAction::Failed>() ? end.get<LssAction::Failed>()->text : "");

    auto sorted = addresses;
    // Arrays compare field by field from the first, which is the order of the scan. As 0 is tried
    // first for each bit, the lowest address still unconfigured is found first.
    std::ranges::sort(sorted);
    std::vector<std::pair<std::uint8_t, lss::Identity>> want;
    for (std::size_t i = 0; i < sorted.size(); ++i)
      want.emplace_back(base + i, lss::Identity{sorted[i][0], sorted[i][1], sorted[i][2], sorted[i][3]});
    EXPECT_EQ(end.get<LssAction::FastscanDone>()->assigned, want);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // The slaves were added in random order, so each one's expected ID comes from its place in
      // the sorted list.
      const auto rank = std::ranges::find(sorted, addresses[i]) - sorted.begin();
      EXPECT_EQ(bus.slaves[i].active_node_id(), base + rank);
    }
  }
}

TEST(LssFastscan, StopsAt127) {
  FastscanBus bus;
  bus.slaves.emplace_back(unconfigured({7, 1, 1, 1}));
  bus.slaves.emplace_back(unconfigured({5, 1, 1, 1}));
  lss::LssFastscan f;
  const auto end = bus.run(f, lss::fastscan_start(f, 127, t0));
  // Just one ID is left, and it goes to the lower address although that slave was added second.
  // The other slave stays unconfigured, and no further query is sent.
  EXPECT_EQ(end, (LssAction{LssAction::FastscanDone{{{127, {5, 1, 1, 1}}}}}));
  EXPECT_TRUE(std::ranges::count(f.log, "Fastscan: 编号 1..127 已用尽"));
  EXPECT_EQ(bus.queries(), 1u);
}

TEST(LssFastscan, ARefusedIdFailsWithTheCode) {
  FastscanBus bus;
  bus.slaves.emplace_back(unconfigured({7, 1, 1, 1}));
  bus.configure_code = 0x01;
  lss::LssFastscan f;
  EXPECT_EQ(bus.run(f, lss::fastscan_start(f, 5, t0)), (LssAction{LssAction::Failed{"编号 5 分配被拒绝（错误码 0x01）"}}));
  EXPECT_EQ(f.log.back(), "失败：编号 5 分配被拒绝（错误码 0x01）");
}

TEST(LssFastscan, AnUnansweredConfirmationOrConfigureFails) {
  // A slave that leaves mid-scan: the confirmation of field 0 goes unanswered.
  lss::LssFastscan f;
  lss::fastscan_start(f, 5, t0);
  lss::fastscan_on_frame(f, std::vector<std::uint8_t>{0x4F}, t0);
  // The answer above was to the query; these 32 leave every bit at 0 and bring the procedure to
  // the confirmation, step 3.
  for (int bit = 31; bit >= 0; --bit) lss::fastscan_on_frame(f, std::vector<std::uint8_t>{0x4F}, t0);
  EXPECT_EQ(f.step, 3);
  EXPECT_EQ(lss::fastscan_on_timeout(f, t0 + 150ms), (lss::LssStep{{LssAction::Failed{"Fastscan: 身份字段 0 校验无应答"}}}));

  FastscanBus bus;
  bus.slaves.emplace_back(unconfigured({7, 1, 1, 1}));
  lss::LssFastscan g;
  auto step = lss::fastscan_start(g, 5, t0);
  // Run until the configure request, then let it go unanswered.
  while (g.step != 4) {
    auto answer = bus.deliver(step.at(0).get<LssAction::SendFrame>()->frame);
    step = answer ? lss::fastscan_on_frame(g, *answer, bus.now) : lss::fastscan_on_timeout(g, bus.now = *g.deadline);
  }
  // Configuring has a longer wait than the 150 ms of a scan frame: at 299 ms a poll does nothing,
  // at 300 ms it fails.
  EXPECT_TRUE(lss::fastscan_on_timeout(g, bus.now + 299ms).empty());
  EXPECT_EQ(lss::fastscan_on_timeout(g, bus.now + 300ms), (lss::LssStep{{LssAction::Failed{"Fastscan: 编号 5 分配确认超时"}}}));
}

}  // namespace
