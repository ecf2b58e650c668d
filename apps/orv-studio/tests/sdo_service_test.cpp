// The SDO service against the recording link: the sidebar's read and write, counted reads, the
// NMT-stopped refusal, uploads, the cancel of background reads, the time-out retry and the abort.

#include <gtest/gtest.h>

#include "sdo/sidebar.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_gateway_sdk_codec::sdo_key;
using data::AccessType;
using data::DataType;

class SdoService : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_.dict.od_entries = {row(0x6040, 0, DataType::UNSIGNED16, AccessType::Rw, "0", "Controlword"),
                       row(0x1008, 0, DataType::VISIBLE_STRING, AccessType::Const, "", "Device name"),
                       row(0x6041, 0, DataType::UNSIGNED16, AccessType::Ro, "0", "Statusword"),
                       row(0x2000, 1, DataType::VISIBLE_STRING, AccessType::Rw, "abc", "Label")};
  }
};

TEST_F(SdoService, WritingTheControlwordSendsItAndArmsTheSidebarJob) {
  connect_with_target(5);
  app_.write_od_value(0, "0x0F");
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x0000000F (2B)"}));
  EXPECT_EQ(app_.drive_panel.last_controlword, 15);
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "0") << "the drive's value until it acknowledges";
  EXPECT_EQ(sdo::row_context(app_).pending.at(0), "0x0F") << "the typed value shows as pending";
  EXPECT_EQ(log_, (std::vector<std::string>{"[SEND] W 0x6040:00 <- 0x0F (UNSIGNED16)"}))
      << "sent, not yet acknowledged";
  EXPECT_EQ(app_.shell.status_text, "SDO write 0x6040:00 = 0x0F");
  EXPECT_EQ(app_.sdo_book.od_read, (OdRead{0x6040, 0, now_, true, 2, 0x0F, 0, std::nullopt, "0x0F"}));
  EXPECT_FALSE(app_.drive_channel(5).door_answer(0x6040, 0, now_).bound == drive::channel::DriveChannel::Bound::Stray)
      << "the write stands at the door";
}

// A write that was not sent is never reported as written.
TEST_F(SdoService, AnUnsentWriteKeepsTheRowAndSaysWhy) {
  struct Case {
    const char* what;
    bool connected;
    bool target;
    std::size_t row;
    const char* text;
    const char* status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"disconnected", false, true, 0, "7", "Serial port closed", {}},
      {"no target", true, false, 0, "7", "Please select a target node first",
       {"[SKIP] SDO W not sent — no target node"}},
      // A refusal says what the type takes; it said only "Invalid … input".
      {"not a number", true, true, 0, "seven", "Invalid Controlword input: 'seven' (an integer from 0 to 65535)", {}},
      {"out of range", true, true, 0, "70000", "Invalid Controlword input: '70000' (an integer from 0 to 65535)", {}},
      {"empty", true, true, 0, "", "Invalid Controlword input: '' (an integer from 0 to 65535)", {}},
      {"string row", true, true, 3, "xyz", "Invalid Label input: 'xyz'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.dict.nodes.clear();
    app_.dict.target = NodeTarget::none();
    app_.conn.port = PortState::disconnected();
    if (c.connected) connect_with_target(c.target ? 5 : 0);
    if (c.target && !c.connected) app_.dict.target = NodeTarget::known(5);
    link_->clear();
    log_.clear();
    const auto before = app_.dict.od_entries;

    app_.write_od_value(c.row, c.text);
    EXPECT_EQ(app_.dict.od_entries, before);
    EXPECT_EQ(app_.shell.status_text, c.status);
    EXPECT_EQ(log_, c.log) << "never \"[OK] W\"";
    EXPECT_TRUE(link_->calls.empty());
    EXPECT_FALSE(app_.sdo_book.od_read);
  }
  // The reason in the Chinese session too.
  i18n::set_locale("zh-CN");
  app_.write_od_value(0, "seven");
  i18n::set_locale("en");
  EXPECT_EQ(app_.shell.status_text, "Controlword 输入无效：'seven'（应为 0 到 65535 的整数）");
}

TEST_F(SdoService, WritesThatAreRefusedBeforeSending) {
  // Read-only row: nothing at all.
  connect_with_target(5);
  app_.shell.status_text = "before";
  app_.write_od_value(2, "1");
  app_.write_od_value(9, "1");
  EXPECT_EQ(app_.shell.status_text, "before");
  EXPECT_TRUE(log_.empty());

  // Stopped target: only the blocked line.
  log_.clear();
  app_.dict.nodes[0].state = data::NodeState::Stopped;
  app_.write_od_value(0, "6");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[SKIP] SDO blocked — node 5 is in NMT STOP (SDO disabled). Send NMT Start first"}));
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "0");
}

// A write that meets another SDO job waits behind it: dropped, its status would be overwritten by the next heartbeat.
TEST_F(SdoService, AWriteMetByAnotherJobWaitsBehindItAndIsReportedOnlyIfItNeverGoesOut) {
  connect_with_target(5);
  app_.pdo_bus.write_queue = PdoWriteQueue{};
  app_.write_od_value(0, "6");
  app_.write_od_value(0, "7");
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text, "SDO write 0x6040:00 = 7 waits for the running transfer…");
  EXPECT_TRUE(app_.fast_tick_wanted());
  advance(2999ms);
  app_.send_waiting_od_writes();
  EXPECT_TRUE(link_->calls.empty());
  app_.pdo_bus.write_queue.reset();
  app_.send_waiting_od_writes();
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x00000006 (2B)"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"[SEND] W 0x6040:00 <- 6 (UNSIGNED16)"}));
  // The second waits for the first's acknowledgement.
  respond(5, 0x6040, 0, 6);
  app_.send_waiting_od_writes();
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000007 (2B)");
  respond(5, 0x6040, 0, 7);

  // Still busy when its time is up: said so in the log.
  log_.clear();
  link_->clear();
  app_.pdo_bus.write_queue = PdoWriteQueue{};
  app_.write_od_value(0, "8");
  advance(3000ms);
  app_.send_waiting_od_writes();
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_TRUE(app_.sdo_book.od_writes_waiting.empty());
  EXPECT_EQ(app_.shell.status_text, "Another SDO queue is running on the gateway — retry in a moment");
  EXPECT_EQ(log_, (std::vector<std::string>{"[SKIP] SDO busy: OD write skipped, retry in a moment"}));
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "7") << "the row keeps the value last written";
}

// A waiting write of a motion object is dropped once its node is commanded again (sent after the
// command it would undo it). That was said in the log only: the row went back to the drive's
// value and the status line showed the command's, so the user took the value as written. The row
// and the status line say it was not sent, until the user acts on the row.
TEST_F(SdoService, AWaitingMotionWriteOvertakenByACommandIsSaidNotSentOnItsRowAndTheStatusLine) {
  constexpr std::uint32_t kBusy = 0x05040005;
  app_.dict.od_entries.push_back(row(0x607A, 0, DataType::INTEGER32, AccessType::Rw, "0", "Target position"));
  constexpr std::size_t kRow = 4;
  struct Case {
    const char* what;
    bool busy_refused;  ///< the write went out and waits for its busy back-off; else it waits behind a queue
  } cases[] = {{"waiting behind another job", false}, {"refused busy, due to go again", true}};
  connect_with_target(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.sdo_book = {};
    app_.pdo_bus.write_queue.reset();
    log_.clear();
    if (!c.busy_refused) app_.pdo_bus.write_queue = PdoWriteQueue{};
    app_.update(Message::ValueEditorTextChanged{"5000", kRow});
    app_.update(Message::WriteOdValue{kRow});
    if (c.busy_refused) respond(5, 0x607A, 0, kBusy, kAbort);
    ASSERT_TRUE(sdo::row_context(app_).shows_pending(kRow));
    link_->clear();
    app_.update(Message::SendNmt{NmtCommand::ResetNode});
    app_.pdo_bus.write_queue.reset();
    advance(100ms);
    app_.update(Message::Tick{});
    app_.run_sdo_watchdogs();
    app_.send_waiting_od_writes();
    for (const auto& call : link_->calls) EXPECT_FALSE(call.starts_with("sdo_write 5 0x607A")) << call;

    const auto rows = sdo::row_context(app_);
    EXPECT_FALSE(rows.shows_pending(kRow));
    EXPECT_TRUE(rows.shows_not_sent(kRow));
    EXPECT_EQ(rows.input_text(kRow, app_.dict.od_entries[kRow]), "5000") << "the typed text stays on its row";
    EXPECT_EQ(rows.not_sent.size(), 1u) << "no other row says so";
    EXPECT_TRUE(app_.shell.status_text.starts_with(
        "W 0x607A:00 <- 5000 not sent: node 5 was commanded again while it waited · "))
        << app_.shell.status_text;
    EXPECT_NE(app_.shell.status_text.find("Reset Node"), std::string::npos) << "the command's own line follows";
    EXPECT_TRUE(app_.shell.status_held) << "the ticks after it keep it";
    EXPECT_EQ(log_with("[SKIP] W 0x607A:00 <- 5000 not sent").size(), 1u);

    // Another node's dictionary in the same rows does not say it.
    app_.dict.target = NodeTarget::known(6);
    EXPECT_FALSE(sdo::row_context(app_).shows_not_sent(kRow));
    app_.dict.target = NodeTarget::known(5);
    // The user's next value on the row replaces it.
    app_.update(Message::ValueEditorTextChanged{"6", kRow});
    app_.update(Message::CancelEdit{});
    EXPECT_FALSE(sdo::row_context(app_).shows_not_sent(kRow));
  }
}

// The refusal is said with the object, the value and the abort's meaning, and the read-back's
// routine line does not replace it.
TEST_F(SdoService, ARefusedWriteReReadsTheRow) {
  connect_with_target(5);
  const std::pair<std::uint8_t, const char*> said[] = {
      {kAbort, "value range of parameter exceeded (0x06090030)"},
      {kTimeout, "no answer from the node (gateway time-out)"}};
  for (const auto& [status, reason] : said) {
    SCOPED_TRACE(int(status));
    link_->clear();
    app_.write_od_value(0, "6");
    respond(5, 0x6040, 0, 0x06090030, status);
    EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x00000006 (2B)", "sdo_read 5 0x6040:00"}));
    const auto refused = std::string("Write refused: 0x6040:00 = 6 — ") + reason;
    EXPECT_EQ(app_.shell.status_text, refused);
    respond(5, 0x6040, 0, 0x0007);
    EXPECT_EQ(app_.dict.od_entries[0].default_value, "7") << "the device's value replaces the refused text";
    EXPECT_EQ(app_.shell.status_text, refused);
  }
  // An accepted write is not read back.
  link_->clear();
  app_.write_od_value(0, "6");
  respond(5, 0x6040, 0, 6);
  EXPECT_EQ(link_->calls.size(), 1u);
  EXPECT_FALSE(app_.sdo_book.od_read);
}

// A gateway-busy abort sends the write again: ending it with a re-read of the row would drop the value.
TEST_F(SdoService, ABusyGatewayGetsTheWriteAgainAfterTheBackOff) {
  constexpr std::uint32_t kBusy = 0x05040005;
  const std::vector<std::string> write{"sdo_write 5 0x6040:00 = 0x00000006 (2B)"};
  connect_with_target(5);

  // Busy once, then accepted: sent twice, kept, never read back.
  app_.write_od_value(0, "6");
  link_->clear();
  advance(790ms);
  respond(5, 0x6040, 0, kBusy, kAbort);
  advance(59ms);
  app_.run_sdo_watchdogs();
  EXPECT_TRUE(link_->calls.empty()) << "not before the 60 ms back-off";
  EXPECT_TRUE(app_.is_bus_busy()) << "the write still holds the bus";
  advance(1ms);
  app_.run_sdo_watchdogs();
  EXPECT_EQ(link_->calls, write) << "and the back-off did not count as the reply's time-out";
  EXPECT_EQ(app_.sdo_book.od_read->sent_at, now_);
  respond(5, 0x6040, 0, 6);
  EXPECT_FALSE(app_.sdo_book.od_read);
  EXPECT_EQ(link_->calls, write);
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "6");
  EXPECT_EQ(log_with("[WAIT] W 0x6040:00 gateway Busy").size(), 1u);

  // Busy nine times: eight more writes, then reported as the refusal it now is.
  app_.write_od_value(0, "7");
  for (int i = 0; i < 8; ++i) {
    link_->clear();
    respond(5, 0x6040, 0, kBusy, kAbort);
    advance(60ms);
    app_.run_sdo_watchdogs();
    EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x00000007 (2B)"})) << i;
  }
  link_->clear();
  respond(5, 0x6040, 0, kBusy, kAbort);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x6040:00"}));
  EXPECT_EQ(log_with("[ERR] SDO W-ACK 6040:00").size(), 1u);
}

TEST_F(SdoService, SidebarReadOfScalarAndStringRows) {
  connect_with_target(5);
  EXPECT_TRUE(app_.read_od_entry(5, 0x6041, 0));
  EXPECT_EQ(app_.sdo_book.od_read, (OdRead{0x6041, 0, now_}));
  EXPECT_TRUE(in_flight(5, 0x6041, 0));
  app_.sdo_book.od_read.reset();
  app_.drive_channel(5).door_give_up(now_);

  link_->clear();
  EXPECT_TRUE(app_.read_od_entry(5, 0x1008, 0));
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"upload 5 0x1008:00 800ms"}));
  EXPECT_EQ(app_.sdo_book.upload, (SdoUpload{now_, 0x1008, false, 5, 0}));
  EXPECT_FALSE(app_.sdo_book.od_read) << "an upload arms no sidebar read";
}

TEST_F(SdoService, ReadsDuringTheBackgroundUploadOfTheAutomaticPoll) {
  connect_with_target(5);
  ASSERT_TRUE(app_.start_sdo_upload(5, 0x1008, 0, true));
  link_->clear();
  app_.sidebar.od_poll_failures = 2;
  EXPECT_TRUE(app_.read_od_entry(5, 0x1008, 0)) << "the object being uploaded";
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_FALSE(app_.read_od_entry(5, 0x6041, 0));
  EXPECT_EQ(app_.shell.status_text, "Another SDO queue is running on the gateway — retry in a moment");
  EXPECT_EQ(app_.sidebar.od_poll_failures, 2u);

  // With the poll's expedited read instead, a foreground read cancels it and goes ahead.
  app_.sdo_book.upload.reset();
  app_.sdo_book.auto_poll_read = PendingSdoRead{0x6040, 5, 0, now_};
  read_asked(5, 0x6040, 0);
  app_.sidebar.od_poll_needed = false;
  EXPECT_TRUE(app_.read_od_entry(5, 0x6041, 0));
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"cancel 0", "sdo_read 5 0x6041:00"}));
  EXPECT_FALSE(in_flight(5, 0x6040, 0)) << "given up";
  EXPECT_TRUE(app_.sidebar.od_poll_needed);
  EXPECT_EQ(app_.sidebar.od_poll_failures, 0u);

  // Busy otherwise: refused, but the failure count is still reset.
  app_.sidebar.od_poll_failures = 2;
  EXPECT_FALSE(app_.read_od_entry(5, 0x6041, 0)) << "the sidebar read just sent is in flight";
  EXPECT_EQ(app_.sidebar.od_poll_failures, 0u);
}

TEST_F(SdoService, StoppedNodesAreRefusedButTheGatewayNeverIs) {
  connect_with_target(5, data::NodeState::Stopped);
  EXPECT_FALSE(app_.request_sdo_read(5, 0x1000, 0));
  EXPECT_FALSE(app_.start_sdo_upload(5, 0x1008, 0, false));
  EXPECT_EQ(app_.shell.status_text, "Node #5 is in NMT STOP — SDO disabled (CiA-301). Send NMT Start first");
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_FALSE(in_flight(5, 0x6041, 0));

  data::NodeInfo gateway;
  gateway.node_id = 0;
  gateway.state = data::NodeState::Stopped;
  app_.dict.nodes.push_back(gateway);
  EXPECT_TRUE(app_.request_sdo_read(0, 0x2100, 0));
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 0 0x2100:00"}));
}

TEST_F(SdoService, UploadResultsFillTheRowsOfTheirObjectOnly) {
  connect_with_target(5);
  using serial::UploadError;
  struct Case {
    const char* what;
    serial::UploadOutcome outcome;
    bool background;
    const char* row_text;
    std::uint32_t failures;
    bool poll_needed;
    const char* line;
  };
  const Case cases[] = {
      {"bytes", serial::Bytes{'D', 'r', 'v'}, true, "Drv", 0, false, "[RECV] SDO(seg) 0x2000:01 node 5 OK (3 B)"},
      {"busy", std::unexpected(UploadError::busy()), true, "abc", 1, true,
       "[WARN] SDO(seg) 0x2000:01 node 5: gateway busy, retrying later"},
      {"abort", std::unexpected(UploadError::abort(0x06020000)), true, "abc", 2, true,
       "[WARN] SDO(seg) 0x2000:01 node 5 failed: Abort(100794368)"},
      {"foreground timeout", std::unexpected(UploadError::timeout()), false, "abc", 1, false,
       "[WARN] SDO(seg) 0x2000:01 node 5 failed: Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.dict.od_entries[3].default_value = "abc";
    app_.sidebar.od_poll_failures = 1;
    app_.sidebar.od_poll_needed = false;
    log_.clear();
    ASSERT_TRUE(app_.start_sdo_upload(5, 0x2000, 1, c.background));
    link_->upload_results = {{serial::UploadOutcome(serial::Bytes{'x'}), 0x2000, 5, 2},  // another object
                             {c.outcome, 0x2000, 5, 1}};
    app_.take_sdo_upload_results();
    EXPECT_FALSE(app_.sdo_book.upload);
    EXPECT_EQ(app_.dict.od_entries[3].default_value, c.row_text);
    EXPECT_EQ(app_.sidebar.od_poll_failures, c.failures);
    EXPECT_EQ(app_.sidebar.od_poll_needed, c.poll_needed);
    EXPECT_EQ(log_, (std::vector<std::string>{c.line}));
  }
  EXPECT_TRUE(app_.sidebar.od_polled.at(5).contains({0x2000, 1}));

  // A result that comes after the record was released is dropped without a line.
  log_.clear();
  link_->upload_results = {{serial::UploadOutcome(serial::Bytes{'y'}), 0x2000, 5, 1}};
  app_.take_sdo_upload_results();
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(app_.dict.od_entries[3].default_value, "abc");
}

TEST_F(SdoService, AbortWithNothingPendingSendsNothing) {
  connect_with_target(5);
  app_.sdo_book.od_read = OdRead{0x6041, 0, now_};
  app_.abort_sdo_queue();
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(app_.sdo_book.od_read) << "no PDO queue and no block program: nothing is dropped";
}

TEST_F(SdoService, AbortDropsEveryJobAndCancelsTheGatewaysTransfer) {
  connect_with_target(5);
  PdoWriteQueue q;
  q.nodes = {5};
  q.requests.resize(3);
  q.done = 2;
  q.total = 5;
  app_.pdo_bus.write_queue = q;
  app_.pdo_bus.auto_sync_queue = AutoPdoSyncQueue{5, {{0x1800, 1}, {0x1800, 2}}, now_};
  read_asked(5, 0x1800, 1);
  app_.probe.node_probe = NodeProbe{};
  app_.drive_panel.mode_confirm_deadline = now_;
  app_.sdo_book.retry = SdoRetry{true, 0x1800, 1, 3};
  app_.sidebar.od_poll_needed = false;

  app_.abort_sdo_queue();
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"cancel 0"}));
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  EXPECT_FALSE(app_.probe.node_probe);
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_FALSE(app_.sdo_book.retry.active);
  EXPECT_TRUE(app_.sidebar.od_poll_needed);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[ABORT] PDO config write queue to node 5 dropped after 2/5 writes — device may be "
                      "half-configured, click Write again",
                      "[ABORT] SDO queue aborted: 5 pending requests dropped, 0x04 cancel sent to gateway"}));
  EXPECT_EQ(app_.shell.status_text, "SDO timeout: SDO queue aborted (5 pending dropped, gateway in-flight SDO cancelled)");
}

// The time-out retry forgets the count of the node the queue head was sent to, not the target's.
TEST_F(SdoService, RetryReSendsTheAutoSyncHeadToItsOwnNode) {
  connect_with_target(5);
  app_.pdo_bus.auto_sync_queue = AutoPdoSyncQueue{7, {{0x1800, 1}}, now_ - 900ms};
  read_asked(7, 0x1800, 1);
  read_asked(5, 0x1800, 1);

  EXPECT_TRUE(app_.retry_sdo_after_timeout(0x1800, 1));
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"cancel 0", "sdo_read 7 0x1800:01"}));
  EXPECT_EQ(app_.drive_channel(7).door_in_flight(), 1u) << "the old read was given up, the re-send stands";
  EXPECT_EQ(app_.pdo_bus.auto_sync_queue->head_sent_at, now_);
  EXPECT_EQ(app_.sdo_book.retry, (SdoRetry{true, 0x1800, 1, 1}));
  EXPECT_EQ(log_, (std::vector<std::string>{"[WARN] SDO 0x1800:01 timed out, retry 1/3 (0x04 sent to release the gateway client)"}));
}

}  // namespace

namespace {

// A notice that came while a read was on its way is read before the answer's line replaces it; the
// status line's last lines stay listed.
TEST_F(SdoService, AnAnswerLeavesANoticeThatCameMeanwhileUpASecond) {
  connect_with_target(5);
  struct Case {
    const char* what;
    std::chrono::milliseconds notice_up;  ///< how long the notice was shown when the answer came
    bool replaced;
  };
  const Case cases[] = {{"fresh notice", 200ms, false}, {"notice up a second", 1000ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(app_.read_od_entry(5, 0x6041, 0));
    advance(50ms);
    (void)app_.update(Message::CycleTheme{});
    const auto notice = app_.shell.status_text;
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(app_.shell.status_history.back(), notice);
    advance(c.notice_up);
    respond(5, 0x6041, 0, 0x237);
    EXPECT_FALSE(app_.sdo_book.od_read) << "the answer was taken";
    if (c.replaced)
      EXPECT_NE(app_.shell.status_text, notice);
    else
      EXPECT_EQ(app_.shell.status_text, notice);
  }
  // With nothing said meanwhile, the answer's line comes at once.
  ASSERT_TRUE(app_.read_od_entry(5, 0x6041, 0));
  const auto before = app_.shell.status_text;
  advance(10ms);
  respond(5, 0x6041, 0, 0x1234);
  EXPECT_NE(app_.shell.status_text, before);
  EXPECT_NE(app_.shell.status_text.find("6041"), std::string::npos) << app_.shell.status_text;
}

}  // namespace
