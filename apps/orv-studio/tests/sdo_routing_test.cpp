// SDO response routing: which pending job a response answers, in the routing's fixed order.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_gateway_sdk_codec::sdo_key;
using data::AccessType;
using data::DataType;


// Starts each test connected to node 5 as target, with two read-only rows at "0": row 0 is 0x6041
// and row 1 is 0x1000. Tests put jobs into the application's state, feed in a response and check
// which job took it, what the row, log and status line say, and which calls went out on the link.
class SdoRouting : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    connect_with_target(5);
    app_.dict.od_entries = {row(0x6041, 0, DataType::UNSIGNED16, AccessType::Ro, "0"),
                       row(0x1000, 0, DataType::UNSIGNED32, AccessType::Ro, "0")};
  }
};

// One answer settles one read, so three equal answers meet two reads and then none. With no read
// left, the third is taken as a write acknowledgement.
TEST_F(SdoRouting, TwoReadsOfOneObjectAreMatchedTwiceThenAWriteAck) {
  app_.request_sdo_read(5, 0x6041, 0);
  app_.request_sdo_read(5, 0x6041, 0);
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_TRUE(in_flight(5, 0x6041, 0)) << "the second read";
  // 0x0237 is 567; rows hold decimal text while the status line shows hex.
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "567");
  EXPECT_EQ(app_.shell.status_text, "SDO response [OK] 6041:00 = 0x00000237");
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_FALSE(in_flight(5, 0x6041, 0));
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_EQ(app_.shell.status_text, "SDO response [OK] 6041:00 = 0x00000237 (write ack)");
  // The closing tag tells whether a row changed, not whether a read was found: the second answer
  // settles a read but brings the value the row already has, so it is logged as unmatched.
  EXPECT_EQ(log_, (std::vector<std::string>{"[OK] SDO R 6041:00 = 0x00000237 node=5 [updated]",
                                            "[OK] SDO R 6041:00 = 0x00000237 node=5 [unmatched]",
                                            "[OK] SDO W-ACK 6041:00 = 0x00000237 node=5 [unmatched]"}));
  // Objects already read are remembered per node, as pairs of index and sub-index.
  EXPECT_TRUE(app_.sidebar.od_polled.at(5).contains({0x6041, 0})) << "read with success, changed or not";
}

// Rows are the target's: another node's answer serves its own jobs only.
TEST_F(SdoRouting, AnotherNodesReplyLeavesTheRows) {
  app_.request_sdo_read(7, 0x1000, 0);
  // The sidebar's record names the object without a node. Node 7 answers for the same object here,
  // so the routing must compare the sender with the target before it ends this job.
  app_.sdo_book.od_read = OdRead{0x1000, 0, now_};
  respond(7, 0x1000, 0, 0x20192);
  EXPECT_EQ(app_.dict.od_entries[1].default_value, "0");
  EXPECT_FALSE(in_flight(7, 0x1000, 0)) << "node 7's read was answered";
  EXPECT_TRUE(app_.sdo_book.od_read) << "the sidebar waits for the target's answer";
  EXPECT_TRUE(app_.sidebar.od_polled.at(7).contains({0x1000, 0}));
  // The object counts as read for node 7 only, so node 5 still has to be asked.
  EXPECT_FALSE(app_.sidebar.od_polled.contains(5));
  EXPECT_EQ(log_with("node=7 [unmatched]").size(), 1u);

  // The same object and value, now from the target, fill the row (0x20192 is 131474) and end the
  // sidebar's read.
  app_.request_sdo_read(5, 0x1000, 0);
  respond(5, 0x1000, 0, 0x20192);
  EXPECT_EQ(app_.dict.od_entries[1].default_value, "131474");
  EXPECT_FALSE(app_.sdo_book.od_read);
}

TEST_F(SdoRouting, AResponseForTheUploadInProgressIsLeftToTheUpload) {
  // The record covers node 5, object 0x1008:00. A plain response for that object is not logged or
  // shown, and the result is expected from the upload itself.
  app_.sdo_book.upload = SdoUpload{now_, 0x1008, false, 5, 0};
  app_.shell.status_text = "before";
  respond(5, 0x1008, 0, 0);
  EXPECT_EQ(app_.shell.status_text, "before");
  EXPECT_TRUE(log_.empty());
}

// A time-out comes with data 0, which is logged and shown but is not a reading, so the row must
// not take it.
TEST_F(SdoRouting, AMatchedTimeoutLeavesTheRows) {
  app_.request_sdo_read(5, 0x6041, 0);
  respond(5, 0x6041, 0, 0, kTimeout);
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "0");
  EXPECT_EQ(log_, (std::vector<std::string>{"[ERR] SDO R 6041:00 = 0x00000000 node=5 [unmatched]"}));
  EXPECT_EQ(app_.shell.status_text, "SDO response [TIMEOUT] 6041:00 = 0x00000000");
}

TEST_F(SdoRouting, GatewayBitRateReadAndSwitch) {
  // Answers to a read and to a switch look the same: node 0, object 0x2100:00, a rate code. This
  // flag alone tells them apart, and the answer clears it, so it is set again before the second
  // read.
  app_.conn.gw_bitrate_read_pending = true;
  respond(0, 0x2100, 0, 2);
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 500'000u);
  EXPECT_EQ(app_.shell.status_text, "Gateway CAN baud rate: 500K (picker synced)");
  EXPECT_FALSE(app_.conn.gateway_bitrate_unknown);
  // A read answered with a code of no rate: the rate is unknown, not the one shown before it.
  app_.conn.gw_bitrate_read_pending = true;
  respond(0, 0x2100, 0, 9);
  EXPECT_TRUE(app_.conn.gateway_bitrate_unknown);
  EXPECT_EQ(app_.shell.status_text, "Gateway CAN baud rate: code 9 names no rate the studio knows; the rate is unknown");
  EXPECT_EQ(log_with("GW CAN baud rate code 9 is not among").size(), 1u);

  // A switch acknowledged: the rate its code names, else the one asked for; a code of no rate
  // names no rate (it said 1000K).
  respond(0, 0x2100, 0, 3);
  EXPECT_EQ(app_.shell.status_text, "Gateway CAN baud rate switched to 250K");
  // No read is pending here, so code 3 counts as an acknowledged switch and also lifts the unknown
  // state left by code 9.
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 250'000u);
  EXPECT_FALSE(app_.conn.gateway_bitrate_unknown) << "a switch acknowledged confirms its rate";
  // Code 7 names no rate, so the rate asked for is used in its place. The first acknowledgement
  // uses it up: the next code 7 finds nothing to fall back on and leaves 125K standing.
  app_.lss.bitrate_wanted = 125'000u;
  respond(0, 0x2100, 0, 7);
  EXPECT_EQ(app_.shell.status_text, "Gateway CAN baud rate switched to 125K");
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 125'000u);
  respond(0, 0x2100, 0, 7);
  EXPECT_EQ(app_.shell.status_text,
            "Gateway CAN baud rate: code 7 names no rate the studio knows; the rate shown is the one last confirmed");
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 125'000u) << "the rate stays the one last confirmed";
  // For an abort the value field carries the abort code, not a rate code.
  respond(0, 0x2100, 0, 0x06090030, kAbort);
  EXPECT_EQ(app_.shell.status_text, "Gateway CAN baud rate switch rejected (abort 0x06090030)");
  EXPECT_EQ(log_with("[FAIL] GW CAN baud rate switch refused: abort=0x06090030").size(), 1u);
}

TEST_F(SdoRouting, BlockProgramReadTakesItsAnswerFirst) {
  // Dated 10 ms back so that a second sending shows as a changed time stamp.
  app_.sdo_book.scratch_read = PendingSdoRead{0x6064, 5, 0, now_ - 10ms};
  respond(5, 0x6064, 0, kBusy, kAbort);
  EXPECT_EQ(app_.sdo_book.scratch_read->sent_at, now_) << "still pending, sent again";
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x6064:00"}));
  // Busy only means ask again, but a time-out ends the read and hands the block program an error
  // result.
  respond(5, 0x6064, 0, 0, kTimeout);
  EXPECT_FALSE(app_.sdo_book.scratch_read);
  EXPECT_EQ(app_.scratch.last_read, (scratch::SdoReadResult{5, 2, 0}));
  EXPECT_EQ(log_.back(), "[RECV] SCRATCH SDO 0x6064:00 status=ERR data=0x00000000");
}

TEST_F(SdoRouting, PollReadAnswers) {
  struct Case {
    std::uint8_t status;
    std::uint32_t value;
    std::uint32_t failures;
    bool polled;
  };
  // The failure count starts at 1 in each case. Busy leaves it and the object stays unread; a
  // time-out raises it to 2. Any other abort is a real answer from the node, so the object counts
  // as read and is not asked for again, with the count unchanged. Success resets it to 0.
  const Case cases[] = {{kAbort, kBusy, 1, false}, {kTimeout, 0, 2, false}, {kAbort, 0x06020000, 1, true}, {kOk, 3, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    // The cases share one application, so what the previous one left has to be cleared.
    app_.sidebar.od_polled.clear();
    app_.sidebar.od_poll_failures = 1;
    app_.sidebar.od_poll_needed = false;
    // A poll read is held in two places, as a read in flight and as the poll's own record; the
    // answer has to settle both.
    app_.request_sdo_read(5, 0x6041, 0);
    app_.sdo_book.auto_poll_read = PendingSdoRead{0x6041, 5, 0, now_};
    respond(5, 0x6041, 0, c.value, c.status);
    EXPECT_FALSE(app_.sdo_book.auto_poll_read);
    // Set after failures too, so that one bad answer does not stop the polling.
    EXPECT_TRUE(app_.sidebar.od_poll_needed);
    EXPECT_EQ(app_.sidebar.od_poll_failures, c.failures);
    EXPECT_EQ(app_.sidebar.od_polled.contains(5), c.polled);
  }
}

TEST_F(SdoRouting, ModeWriteAcknowledgement) {
  app_.drive_panel.mode_write = ModeWrite{5, now_};
  respond(5, 0x6060, 0, 8);
  EXPECT_FALSE(app_.drive_panel.mode_write);
  // The acknowledgement shows only that 0x6060 was accepted; the mode in effect is in 0x6061.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x6061:00"})) << "the mode display is read back";

  link_->clear();
  // The second half starts with no recorded call and no sidebar read, so the one call checked
  // below comes from the refusal.
  app_.sdo_book.od_read.reset();
  // The third value is the mode asked for; the refusal text needs it to say what was refused.
  app_.drive_panel.mode_write = ModeWrite{5, now_, 5};
  respond(5, 0x6060, 0, 0x06090030, kAbort);
  EXPECT_FALSE(app_.drive_panel.mode_write);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x6060:00"}))
      << "no mode display read; the row's refused mode is read back";
  EXPECT_EQ(log_with("[WARN] SDO mode write 0x6060:00 node 5 not confirmed (status=2), 0x6061 read-back skipped").size(), 1u);
  // The refusal is said, and the read-back's answer leaves it on the status line.
  const std::string refused = "Write refused: 0x6060:00 = 5 — value range of parameter exceeded (0x06090030)";
  EXPECT_EQ(app_.shell.status_text, refused);
  EXPECT_EQ(log_with("[FAIL] W 0x6060:00 <- 5 node 5 refused: value range of parameter exceeded (0x06090030)").size(), 1u);
  respond(5, 0x6060, 0, 3);
  // The read-back is the application's own doing, so its answer must not wipe out the refusal
  // before the user has seen it. A user action releases the line, and a read the user asked for
  // may then replace it.
  EXPECT_EQ(app_.shell.status_text, refused);
  app_.update(Message::SelectSidebarSection{SidebarSection{}});  // the user's next action
  ASSERT_TRUE(app_.read_od_entry(5, 0x6060, 0));                  // a read the user waits on
  respond(5, 0x6060, 0, 3);
  EXPECT_TRUE(app_.shell.status_text.starts_with("SDO response [OK] 6060:00")) << app_.shell.status_text;
}

// The poll's answers replaced every line that was not held: an NMT notice or an "Invalid … input"
// refusal vanished within 50 ms under "SDO response [OK] …".
TEST_F(SdoRouting, AnAnswerNobodyWaitsOnReplacesOnlyARoutineLine) {
  const std::string notice = "NMT Start (0x01) sent to node 5";
  app_.shell.status_text = notice;
  // request_sdo_read stands for background traffic, read_od_entry for a read the user waits on.
  // Only the second may replace a notice at once.
  app_.request_sdo_read(5, 0x6041, 0);  // the poll's read
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_EQ(app_.shell.status_text, notice);
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "567") << "the row still takes the value";

  // The answer to the user's own read is news; the routine answers after it leave it too.
  ASSERT_TRUE(app_.read_od_entry(5, 0x1000, 0));
  respond(5, 0x1000, 0, 0x20192);
  const std::string answer = "SDO response [OK] 1000:00 = 0x00020192";
  EXPECT_EQ(app_.shell.status_text, answer);
  app_.request_sdo_read(5, 0x6041, 0);
  respond(5, 0x6041, 0, 0x0238);
  // The later routine answer, 0x0238, leaves the line alone although it has the same form: the
  // answer the user asked for is protected like a notice.
  EXPECT_EQ(app_.shell.status_text, answer);
}

TEST_F(SdoRouting, ThreeTimeoutRetriesOfAPdoWriteHeadThenTheAbort) {
  PdoWriteQueue q;
  q.nodes = {5};
  // The request holds a label, index, sub-index, size in bytes and value, followed by the node it
  // goes to.
  q.requests.push_back({{"COB-ID", 0x1800, 1, 4, 0x80000185}, 5});
  q.total = 1;
  app_.pdo_bus.write_queue = q;
  for (int i = 1; i <= 3; ++i) {
    // Each time-out sends the head of the queue again and raises the attempt count; the queue
    // itself stays.
    respond(5, 0x1800, 1, 0, kTimeout);
    ASSERT_TRUE(app_.pdo_bus.write_queue) << i;
    EXPECT_EQ(app_.sdo_book.retry.attempt, i);
  }
  // The queue was put in place directly, so its first sending is not among the calls: 3 retries of
  // 2 calls each make 6.
  EXPECT_EQ(link_->calls.size(), 6u) << "each retry: the gateway cancel, then the write again";
  EXPECT_EQ(link_->calls[1], "sdo_write 5 0x1800:01 = 0x80000185 (4B)");
  EXPECT_EQ(log_with("timed out, retry").size(), 3u);

  // The fourth time-out finds the three retries used up, so the whole queue is dropped and the
  // retry state is cleared with it.
  respond(5, 0x1800, 1, 0, kTimeout);
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_FALSE(app_.sdo_book.retry.active);
  EXPECT_EQ(log_with("[TIMEOUT] gateway confirmed timeout: node 5 0x1800:01 not responding").size(), 1u);
  EXPECT_EQ(log_with("[ABORT] SDO queue aborted: 1 pending").size(), 1u);
}

TEST_F(SdoRouting, AnotherObjectsAnswerEndsTheRetriesOfItsOwnOnly) {
  // Active, for 0x1800:01, at its second attempt.
  app_.sdo_book.retry = SdoRetry{true, 0x1800, 1, 2};
  // Same index but another sub-index: both must agree before an answer ends the retries.
  respond(5, 0x1800, 2, 0);
  EXPECT_TRUE(app_.sdo_book.retry.active);
  respond(5, 0x1800, 1, 0);
  EXPECT_FALSE(app_.sdo_book.retry.active) << "the object answered";
}

TEST_F(SdoRouting, BusyProbeStepIsRepeatedAfterSixtyMs) {
  NodeProbe p;
  p.node = 5;
  p.current = ProbeStepKind::IdentityRead;
  p.current_sub = 2;
  p.queue = {{ProbeStepKind::HeartbeatWrite, 0}};
  app_.probe.node_probe = p;
  // The read has to stand as asked, or the response would have nothing to answer.
  read_asked(5, 0x1018, 2);
  respond(5, 0x1018, 2, kBusy, kAbort);
  ASSERT_TRUE(app_.probe.node_probe);
  EXPECT_EQ(app_.probe.node_probe->current, ProbeStepKind::Idle);
  // The refused step goes back in front of the heartbeat write with its sub-index, so the probe
  // keeps its order. Nothing is current until the 60 ms are over.
  EXPECT_EQ(app_.probe.node_probe->queue.front(), (ProbeStep{ProbeStepKind::IdentityRead, 2}));
  EXPECT_EQ(app_.probe.node_probe->not_before, now_ + 60ms);
  EXPECT_EQ(app_.probe.node_probe->busy_retries, 1);
}

// The modes are a bit mask kept on the dictionary itself. This fixture has no row for 0x6502, so
// storing them does not depend on one.
TEST_F(SdoRouting, SupportedModesComeFromTheTarget) {
  app_.request_sdo_read(5, 0x6502, 0);
  respond(5, 0x6502, 0, 0x3A5);
  EXPECT_EQ(app_.dict.supported_modes, 0x3A5u);
  EXPECT_EQ(log_with("[OK] Supported modes 0x6502:00 = 0x03A5 (picker options synced)").size(), 1u);
}

}  // namespace
