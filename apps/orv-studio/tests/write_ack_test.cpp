// Write acknowledgements: the PDO write queue and the calibration start chain.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Tests feed SDO answers in with respond() and then compare the application's state, its log and
// the requests recorded in `link_->calls`. Time is the fixture's `now_`, so waits pass only when a
// test advances it.
class WriteAck : public AppFixture {
 protected:
  // Installs a queue whose first request counts as already sent: `head_sent_at` is set, but
  // nothing goes through the link. The recorded calls therefore begin with the second object, or
  // with the first resend.
  void queue(std::vector<std::pair<std::uint16_t, std::uint8_t>> objects, std::uint8_t node = 5) {
    PdoWriteQueue q;
    q.nodes = {node};
    for (auto [index, sub] : objects) q.requests.push_back({{"step", index, sub, 4, 0x185}, node});
    q.total = static_cast<std::uint32_t>(objects.size());
    q.head_sent_at = now_;
    app_.pdo_bus.write_queue = q;
  }
};

TEST_F(WriteAck, APartlyFailedQueueGoesOnAndReportsTheFailures) {
  connect_with_target(5);
  queue({{0x1800, 1}, {0x1800, 2}, {0x1800, 3}});
  respond(5, 0x1800, 1, 0x185);
  // The abort is counted as an answer, so the progress reads 2/3, and the third write still goes
  // out.
  respond(5, 0x1800, 2, 0x06090030, kAbort);
  EXPECT_EQ(app_.shell.status_text, "Writing PDO config 2/3 (one SDO at a time)…");
  respond(5, 0x1800, 3, 0x185);
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_EQ(log_with("  (step)"),
            (std::vector<std::string>{
                "[OK] W 0x1800:01 <- 0x00000185  (step)",
                "[FAIL] W 0x1800:02 abort=0x06090030  (step): value range of parameter exceeded (0x06090030)",
                "[OK] W 0x1800:03 <- 0x00000185  (step)"}));
  // The refusal is named, and stays through the answers that follow until the user acts.
  const std::string said = "PDO config write to node 5 incomplete: 1 of 3 writes failed; first refused: 0x1800:02 = "
                           "0x00000185 — value range of parameter exceeded (0x06090030)";
  EXPECT_EQ(app_.shell.status_text, said);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x1800:02 = 0x00000185 (4B)",
                                                    "sdo_write 5 0x1800:03 = 0x00000185 (4B)"}));
  EXPECT_TRUE(log_with("W-ACK").empty()) << "the queue's acknowledgements end the routing";
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_EQ(app_.shell.status_text, said);
  // Acting releases the hold but does not clear the text, so the refusal stays readable.
  app_.update(Message::SelectSidebarSection{SidebarSection{}});
  EXPECT_FALSE(app_.shell.status_held) << "the user acted";
  respond(5, 0x6041, 0, 0x0237);
  EXPECT_EQ(app_.shell.status_text, said) << "an answer nobody waits on replaces only a routine line";
}

TEST_F(WriteAck, NineBusyAbortsGiveEightWaitsThenAFailure) {
  connect_with_target(5);
  queue({{0x1A00, 0}});
  // A busy abort keeps the request at the head of the queue and sets a retry 60 ms later. Time
  // must be advanced before the check, or the head would not be due. Eight rounds give eight
  // resends; the ninth abort finds the retries used up and is logged as a failure, which ends this
  // one-entry queue.
  for (int i = 1; i <= 8; ++i) {
    respond(5, 0x1A00, 0, kBusy, kAbort);
    // An ASSERT, because the next line dereferences the optional queue.
    ASSERT_TRUE(app_.pdo_bus.write_queue);
    EXPECT_EQ(app_.pdo_bus.write_queue->busy_retry_at, now_ + 60ms);
    advance(60ms);
    app_.check_pdo_write_queue();  // the back-off is over: the head goes out again
  }
  EXPECT_EQ(log_with("[WAIT]").size(), 8u);
  EXPECT_EQ(link_->calls.size(), 8u);
  respond(5, 0x1A00, 0, kBusy, kAbort);
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_EQ(log_with("[FAIL] W 0x1A00:00 abort=0x05040005").size(), 1u);
}

TEST_F(WriteAck, AnotherNodesAcknowledgementDoesNotAdvanceTheQueue) {
  connect_with_target(5);
  queue({{0x1800, 1}, {0x1800, 2}});
  // Node 7 answers for the very object that node 5's queue is waiting on, so only the node id
  // tells them apart. It is logged as an ordinary acknowledgement.
  respond(7, 0x1800, 1, 0x185);
  EXPECT_EQ(app_.pdo_bus.write_queue->done, 0u);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(log_with("W-ACK 1800:01").size(), 1u);
}

TEST_F(WriteAck, CalibrationChainAdvancesOnItsAcknowledgements) {
  connect_with_target(5);
  app_.calib.active = true;
  app_.calib.phase = calib::CalibPhase::SetMode;
  app_.calib.submode = calib::CalibSubmode::EncoderDir;
  // Registers the mode write directly with the node's channel, so it is missing from the calls
  // compared below. 0xFF is -1 as a signed byte.
  app_.calib_bus.chain_token = app_.drive_channel(5).door_request(true, {0x6060, 0, 1}, 0xFF, now_);  // the mode write went out
  // In order: the mode write, three enable controlwords, the submode write to 0x3000:01, and the
  // controlword that prepares the start edge.
  const std::pair<std::uint16_t, std::uint8_t> acks[] = {{0x6060, 0}, {0x6040, 0}, {0x6040, 0}, {0x6040, 0},
                                                         {0x3000, 1}, {0x6040, 0}};
  // Each enable step waits for the state it asked for, read from the statusword.
  const std::uint32_t states[] = {0x0231, 0x0233, 0x0237};
  std::size_t enabled = 0;
  for (auto [index, sub] : acks) {
    respond(5, index, sub, 0);
    // `state_wait` is set only after an enable write is acknowledged. The low bits of the
    // statusword then show the step reached: 0x0231 & 0x6F = 0x21 (ready to switch on), then 0x23
    // (switched on) and 0x27 (operation enabled).
    if (app_.calib_bus.state_wait) respond(5, 0x6041, 0, states[enabled++]);
  }
  EXPECT_EQ(enabled, 3u);
  // The start edge waits for the mode display: an acknowledgement meanwhile is not the chain's.
  respond(5, 0x6040, 0, 0);
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Start);
  // The mode display now reads back the requested 0xFF, which releases the start write; the
  // acknowledgement after it moves the phase to Running.
  respond(5, 0x6061, 0, 0xFF);
  respond(5, 0x6040, 0, 0);
  // The last two controlwords form the edge: bit 4 is clear in 0x010F and set in 0x001F, so the
  // drive sees it rise.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{
                              "sdo_write 5 0x6040:00 = 0x00000006 (2B)", "sdo_read 5 0x6041:00",
                              "sdo_write 5 0x6040:00 = 0x00000007 (2B)", "sdo_read 5 0x6041:00",
                              "sdo_write 5 0x6040:00 = 0x0000010F (2B)", "sdo_read 5 0x6041:00",
                              "sdo_write 5 0x3000:01 = 0x00000003 (2B)",
                              "sdo_write 5 0x6040:00 = 0x0000010F (2B)", "sdo_read 5 0x6061:00",
                              "sdo_write 5 0x6040:00 = 0x0000001F (2B)"}));
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Running);
  EXPECT_EQ(app_.calib.enable_step, 2) << "the enable step stays within 0..2";
  EXPECT_EQ(app_.calib_bus.running_since, now_);
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x1F);
  EXPECT_EQ(log_with("[SEND] SDO W 0x6040:00 <- 0x00000006 node 5 (shutdown 0x06)").size(), 1u);

  // While running, a controlword acknowledgement changes nothing.
  link_->clear();
  respond(5, 0x6040, 0, 0);
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Running);
  EXPECT_TRUE(link_->calls.empty());
}

TEST_F(WriteAck, CalibrationAckWhileStoppedAdvancesThePhaseAndSendsNothing) {
  connect_with_target(5, data::NodeState::Stopped);
  app_.calib.active = true;
  app_.calib.phase = calib::CalibPhase::SetMode;
  // The mode write went out before the node stopped.
  app_.calib_bus.chain_token = app_.drive_channel(5).door_request(true, {0x6060, 0, 1}, 0xFF, now_);
  // The acknowledgement still belongs to the chain and moves the phase on, but the controlword
  // that would follow is held back because the node is stopped.
  respond(5, 0x6060, 0, 0);
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Enable);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(log_with("NMT STOP").size(), 1u);
  EXPECT_TRUE(log_with("0x6060=-1 confirmed").empty());

  // The step after it never went out: a refusal of its object is another transfer's.
  app_.dict.nodes[0].state = data::NodeState::Operational;
  // The chain has no controlword write outstanding, so this abort must neither fail nor advance
  // it, even with the node operational again.
  respond(5, 0x6040, 0, 0x08000022, kAbort);
  EXPECT_EQ(app_.calib.phase, calib::CalibPhase::Enable);
  EXPECT_TRUE(app_.calib.active);
  EXPECT_TRUE(link_->calls.empty());
}

}  // namespace
