/*
 * Checks how an SDO upload is put together from the gateway's reports and how it ends, either with
 * the object's bytes or with an UploadError. The fixture opens a link to a simulated gateway; a
 * test scripts what that gateway reports, then upload() sends the request and polls for the
 * result. The size limit is tested on the assembler alone, without link or gateway.
 */
#include "serial/serial_link.hpp"

#include <gtest/gtest.h>
#include <sim/gateway_sim.hpp>

#include <thread>

namespace sdk = canopen_gateway_sdk;
namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;
using serial::UploadError;
using serial::UploadOutcome;

namespace {

const serial::Bytes kName{'O', 'R', 'V', '-', 'D', 'R', 'I', 'V', 'E', '-', '0', '1'};

class SerialUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.add_node(5, {{{0x1008, 0}, kName}});
    auto p = gw.start();
    ASSERT_TRUE(p);
    ASSERT_TRUE(link.open({*p}));
  }
  // Returns a value, so it can't use the ASSERT macros: a missing result is recorded with
  // ADD_FAILURE. The 3 s limit has to stay above the upload's own timeout, or a late answer would
  // count as missing.
  serial::SdoUploadResult upload(std::chrono::milliseconds timeout = 800ms) {
    EXPECT_TRUE(link.request_upload(5, 0x1008, 0, timeout));
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = link.take_upload_results();
      if (!r.empty()) return r.front();
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no upload result";
    return {};
  }
  sim::GatewaySim gw;
  // Member order matters: link refers into started, and gw, declared first, is destroyed after
  // both.
  std::pair<serial::SerialLink, std::shared_ptr<serial::BusEventList>> started = serial::start();
  serial::SerialLink& link = started.first;
};

// Values wrap at 256: seq(0, 400) ends in 143.
serial::Bytes seq(std::uint8_t from, std::size_t n) {
  serial::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

}  // namespace

TEST_F(SerialUploadTest, ReassemblesTheReports) {
  struct Case {
    const char* what;
    sim::UploadScript script;
    UploadOutcome want;
    bool cancels;
  };
  // The first case holds 8 bytes when six arrive at offset 4; they replace the tail and give 10.
  // In the next case the second report ends at 2 with 4 bytes already held, so it is dropped. In
  // the gap case offset 20 lies past the 10 bytes held. 0x05040005 comes back as busy, while
  // 0x06020000 is passed on as an abort.
  const Case cases[] = {
      {"overlap and resent tail",
       {0, 10, {{0, seq(0, 4)}, {4, seq(4, 4)}, {4, seq(14, 6)}}, true, 0, 10},
       serial::Bytes{0, 1, 2, 3, 14, 15, 16, 17, 18, 19}, false},
      {"report already received", {0, 4, {{0, seq(0, 4)}, {0, seq(9, 2)}}, true, 0, 4}, seq(0, 4), false},
      {"gap after 10 bytes",
       {0, 10, {{0, seq(0, 4)}, {4, seq(4, 4)}, {4, seq(14, 6)}, {20, seq(0, 1)}}, true, 0, 10},
       std::unexpected(UploadError::io("I/O error: SDO upload report gap")), true},
      {"gateway busy", {0, 0, {{0, seq(0, 2)}}, true, 2, 0x05040005}, std::unexpected(UploadError::busy()), false},
      {"node aborts", {0, 0, {}, true, 2, 0x06020000}, std::unexpected(UploadError::abort(0x06020000)), false},
      {"node does not answer", {0, 0, {}, true, 1, 0}, std::unexpected(UploadError::timeout()), false},
      {"start refused", {3, 0, {}, true, 0, 0}, std::unexpected(UploadError::busy()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw.clear_received();
    gw.set_upload_script(5, 0x1008, 0, c.script);
    auto r = upload();
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.node, 5);
    EXPECT_EQ(r.index, 0x1008);
    // The closing 0x04 is queued before the result; the send-side marker below orders behind it.
    link.send_nmt(127, 0x80);
    ASSERT_TRUE(gw.wait_received(0x20, 1, 1000ms));
    auto cancels = gw.received(0x04);
    EXPECT_EQ(cancels.size(), c.cancels ? 1u : 0u);
    if (!cancels.empty()) {
      EXPECT_EQ(cancels[0].seq, 5);
    }
  }
}

// A peer sending data reports without end grew the buffer without bound: past the largest upload
// the upload ends, and is cancelled at the gateway.
TEST(UploadAssembler, DataPastTheLargestUploadEndsIt) {
  serial::UploadAssembler up;
  EXPECT_FALSE(up.on_report({sdk::UploadReport::Start{0, 0}}).outcome);
  const std::size_t max = serial::UploadAssembler::kMaxUploadBytes;
  // Offsets run to 1048400, where min() cuts the last report to 176 bytes so that the total lands
  // exactly on the limit.
  for (std::size_t at = 0; at < max; at += 400)
    ASSERT_FALSE(up.on_report({sdk::UploadReport::Data{static_cast<std::uint32_t>(at), seq(0, std::min<std::size_t>(400, max - at))}}).outcome) << at;
  EXPECT_EQ(up.bytes().size(), max) << "the largest upload itself is taken";
  const auto step = up.on_report({sdk::UploadReport::Data{static_cast<std::uint32_t>(max), seq(0, 1)}});
  EXPECT_EQ(step.outcome, UploadOutcome(std::unexpected(UploadError::io("I/O error: SDO upload past 1048576 bytes"))));
  EXPECT_TRUE(step.cancel);
}

TEST_F(SerialUploadTest, ObjectTableUploadEndsWithItsBytes) {
  // No script is set, so the bytes come from the object added in SetUp; 12 bytes don't divide by
  // 5, which leaves a short last piece.
  gw.set_upload_chunk(5);
  EXPECT_EQ(upload().outcome, UploadOutcome(kName));
}

TEST_F(SerialUploadTest, MissingDoneTimesOutAtTheDeadline) {
  // The false leaves out the ending report: the 4 bytes received are not returned and the deadline
  // decides.
  gw.set_upload_script(5, 0x1008, 0, {0, 0, {{0, seq(0, 4)}}, false});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = upload(120ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.outcome, UploadOutcome(std::unexpected(UploadError::timeout())));
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(gw.wait_received(0x04, 1, 1000ms));
}

TEST_F(SerialUploadTest, SecondUploadWhileOneRunsIsBusy) {
  gw.set_upload_script(5, 0x1008, 0, {0, 0, {}, false});
  ASSERT_TRUE(link.request_upload(5, 0x1008, 0, 300ms));
  auto second = upload();
  EXPECT_EQ(second.outcome, UploadOutcome(std::unexpected(UploadError::busy())));
  link.send_nmt(127, 0x80);  // written after both uploads were handled
  ASSERT_TRUE(gw.wait_received(0x20, 1, 1000ms));
  // Busy can also come from the gateway; a single 0x05 there shows that the link itself turned the
  // second upload away.
  EXPECT_EQ(gw.received(0x05).size(), 1u);
}

TEST(UploadErrorText, ReadsAsDebugText) {
  EXPECT_EQ(UploadError::busy().debug_text(), "Busy");
  EXPECT_EQ(UploadError::timeout().debug_text(), "Timeout");
  EXPECT_EQ(UploadError::abort(0x06020000).debug_text(), "Abort(100794368)");
  EXPECT_EQ(UploadError::not_open().debug_text(), "NotOpen");
  EXPECT_EQ(UploadError::io("I/O error: \"x\"").debug_text(), "Io(\"I/O error: \\\"x\\\"\")");
}
