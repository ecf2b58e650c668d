// The PDO SDO queues against the recording link and a stepped clock: the write queue, the manual
// read, the automatic sync and setup, and the table's field edits.

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using data::PdoKind;
// SDO abort code for an object that does not exist; serve() sends it for a read its device map
// cannot answer.
constexpr std::uint32_t kNoObject = 0x06020000;

// The fake link records each request as text and answers nothing by itself. A test plays the
// device with respond() or serve() and moves time with advance(), after which it calls the check
// that would notice the time passed. Because the queues keep a single request outstanding, the
// link's last call is normally the one awaiting an answer.
class PdoQueues : public AppFixture {
 protected:
  using Object = std::pair<std::uint16_t, std::uint8_t>;

  /// Connected, node 5 the pre-operational target, the default layout, the TPDO page.
  void SetUp() override {
    AppFixture::SetUp();
    fresh();
  }
  /// A new App in the state above (table cases start from it).
  void fresh() {
    // Assigning a new App also drops its link, clock and log tap, so each is set again before
    // connecting. now_ is left alone: the clock runs on from the previous case.
    app_ = App{};
    link_ = std::make_shared<FakeBusLink>();
    log_.clear();
    app_.conn.link = link_;
    app_.shell.diagnostics = &err_;
    app_.clock = [this] { return now_; };
    app_.shell.log_tap = [this](const std::string& line) { log_.push_back(line); };
    connect_with_target(5);
    // Tests index this list by position: 0 is RPDO1, 2 TPDO1, 3 TPDO2, 4 RPDO3 and 6 TPDO3.
    app_.dict.pdo_configs = data::default_pdo_layout(5);
    app_.shell.drive_page = DrivePage::Tpdo;
  }

  /// The last call the link recorded, parsed: (read?, node, index, sub, value).
  struct Call {
    bool read = false;
    std::uint8_t node = 0;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint32_t value = 0;
  };
  // Gives nothing when the latest call is something else, such as a cancel or the "served" mark;
  // serve() relies on that to avoid answering one request twice.
  std::optional<Call> last_sdo_call() const {
    if (link_->calls.empty()) return std::nullopt;
    const auto& c = link_->calls.back();
    unsigned node = 0, index = 0, sub = 0, value = 0;
    // The count of converted fields tells the two forms apart, since a different prefix stops the
    // scan at zero. "sdo_write 5 0x1800:01 = 0x80000185 (4B)" gives 5, 0x1800, 1 and 0x80000185;
    // the size at the end is not read.
    if (std::sscanf(c.c_str(), "sdo_read %u 0x%x:%x", &node, &index, &sub) == 3)
      return Call{true, static_cast<std::uint8_t>(node), static_cast<std::uint16_t>(index),
                  static_cast<std::uint8_t>(sub), 0};
    if (std::sscanf(c.c_str(), "sdo_write %u 0x%x:%x = 0x%x", &node, &index, &sub, &value) == 4)
      return Call{false, static_cast<std::uint8_t>(node), static_cast<std::uint16_t>(index),
                  static_cast<std::uint8_t>(sub), value};
    return std::nullopt;
  }

  /// Answers every SDO request as a device holding `od` would (reads of a missing object are
  /// refused; writes are stored), until the application sends nothing new. Returns the writes.
  std::vector<Call> serve(std::map<Object, std::uint32_t>& od) {
    std::vector<Call> writes;
    for (int guard = 0; guard < 1000; ++guard) {
      // Taken before the answer: the mark adds one call, so a larger growth means that respond()
      // made the application send its next request. Time stands still here, so a request waiting
      // for a retry is not picked up.
      const auto before = link_->calls.size();
      const auto c = last_sdo_call();
      if (!c) break;
      // The mark goes in before the answer, because the answer can append the next request, which
      // has to stay last.
      link_->calls.push_back("served");  // one answer per request
      if (c->read) {
        auto it = od.find({c->index, c->sub});
        if (it == od.end()) respond(c->node, c->index, c->sub, kNoObject, kAbort);
        else respond(c->node, c->index, c->sub, it->second);
      } else {
        writes.push_back(*c);
        // Stored without asking whether the object exists, so an empty map can serve as a device
        // for writes.
        od[{c->index, c->sub}] = c->value;
        respond(c->node, c->index, c->sub, 0);
      }
      if (link_->calls.size() == before + 1) break;
    }
    return writes;
  }

  /// A drive whose PDO objects are as `data::pdo_write_steps` of `pdos` would leave them.
  static std::map<Object, std::uint32_t> device_with(const std::vector<data::PdoConfig>& pdos) {
    std::map<Object, std::uint32_t> od;
    od[{0x6041, 0}] = 0x0250;  // a drive: the set-up is for a device with a statusword
    // The steps write the COB-ID twice, first with the PDO disabled and last with its final value.
    // Replayed in order, a later step overwrites an earlier one, as on the device.
    for (const auto& p : pdos)
      for (const auto& s : data::pdo_write_steps(p)) od[{s.index, s.sub_index}] = s.value;
    return od;
  }

  /// An entry as it reads back from a device whose object is not in the dictionary.
  static data::PdoMappingEntry entry(std::uint16_t index, std::uint8_t bits) {
    // A width other than 16 or 32 is taken as 8 bits. The name and type have to equal what the
    // read makes of an unknown object, because tests compare whole mappings.
    const auto type = bits == 16 ? data::DataType::UNSIGNED16 : bits == 32 ? data::DataType::UNSIGNED32 : data::DataType::UNSIGNED8;
    return {fmt::format("0x{:04X}:00", index), index, 0, type, bits};
  }

  // Makes a write look as if it were running; its request is blank, and the tests that use it
  // expect it not to be sent.
  static PdoWriteQueue one_request_queue() {
    PdoWriteQueue q;
    q.nodes = {5};
    q.requests.resize(1);
    return q;
  }

  std::vector<std::string> writes_sent() const {
    std::vector<std::string> out;
    for (const auto& c : link_->calls)
      if (c.starts_with("sdo_write")) out.push_back(c);
    return out;
  }
};

// ---- write queue ---------------------------------------------------------------------------------

TEST_F(PdoQueues, WriteSendsEveryPdoOfThePageInTheDeviceOrder) {
  app_.dict.pdo_configs = {data::default_pdo_layout(5)[2], data::default_pdo_layout(5)[0]};  // TPDO1, RPDO1
  // The device counts in steps of 100 µs, so 2050 µs becomes 20 steps and the odd 50 µs are lost.
  app_.dict.pdo_configs[0].inhibit_time_us = 2050;
  app_.submit_pdo_config();
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  // Eight requests for the TPDO's parameters and two for its entries; the RPDO in the same list
  // adds none.
  EXPECT_EQ(app_.pdo_bus.write_queue->total, 10u) << "a TPDO with two entries";
  EXPECT_EQ(app_.shell.status_text, "Writing PDO config 0/10 (one SDO at a time)…");
  // Submitting sends the first request at once and the other nine wait. Bit 31 marks the PDO as
  // disabled: 0x80000185 is 0x185 with that bit, so the device stops using the PDO before its
  // mapping changes.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x1800:01 = 0x80000185 (4B)"}));
  const auto queued = log_with("[QUEUE] W ");
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued[3], "[QUEUE] W 0x1800:03 <- 0x0014  (Inhibit time 2050us) node 5") << "2050 µs is written as 20";
  // The last write clears bit 31, so the PDO comes back once its whole mapping is in place.
  EXPECT_EQ(queued[9], "[QUEUE] W 0x1800:01 <- 0x00000185  (COB-ID, Enable PDO) node 5");
  EXPECT_EQ(log_with("[QUEUE] 10 PDO config writes queued for node 5").size(), 1u);

  auto od = std::map<Object, std::uint32_t>{};
  serve(od);
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_EQ(app_.shell.status_text, "PDO config write done: 10 parameters written");
  EXPECT_EQ(od.at({0x1800, 3}), 20u);

  // The RPDO page: eight requests, never the TPDO-only sub-indices 3 and 6.
  link_->clear();
  app_.shell.drive_page = DrivePage::Rpdo;
  app_.submit_pdo_config();
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  EXPECT_EQ(app_.pdo_bus.write_queue->total, 8u);
  od.clear();
  const auto writes = serve(od);
  // Six parameter requests and two entries: the TPDO's eight less inhibit time and sync start.
  ASSERT_EQ(writes.size(), 8u);
  for (const auto& w : writes) EXPECT_TRUE(w.sub != 3 && w.sub != 6) << w.sub;
}

// The status line's history keeps the notice from before a long write: the write's progress lines
// take one place in it, not all ten.
TEST_F(PdoQueues, AWritesProgressTakesOnePlaceInTheStatusHistory) {
  app_.dict.pdo_configs = {data::default_pdo_layout(5)[2], data::default_pdo_layout(5)[0]};
  (void)app_.update(Message::CycleTheme{});
  // Changing the theme is just a way to leave a notice in the status line; its text is read back,
  // not spelled out.
  const auto notice = app_.shell.status_text;
  (void)app_.update(Message::PdoPage{PdoPageMessage::WriteConfig{}});
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  // The answers travel through the event queue and a Tick instead of respond(), so each step
  // passes through update(). The bound ends the loop should the queue not drain.
  for (int guard = 0; guard < 100 && app_.pdo_bus.write_queue; ++guard) {
    const auto c = last_sdo_call();
    ASSERT_TRUE(c);
    link_->calls.push_back("served");
    app_.conn.bus_events->push(Event::SdoResponse{response(c->node, c->index, c->sub, 0)});
    (void)app_.update(Message::Tick{});
  }
  EXPECT_FALSE(app_.pdo_bus.write_queue) << "every write answered";
  const auto& h = app_.shell.status_history;
  EXPECT_NE(std::find(h.begin(), h.end(), notice), h.end()) << "the notice before the write is still listed";
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const std::string& l) { return l.starts_with("Writing PDO config"); }), 1);
  EXPECT_EQ(h.back(), "PDO config write done: 10 parameters written");
}

TEST_F(PdoQueues, WriteRefusals) {
  struct Case {
    const char* what;
    std::function<void(App&)> set;
    std::string status;
  };
  const Case cases[] = {
      {"not connected", [](App& a) { a.conn.port = PortState::disconnected(); },
       "Serial port not connected — connect the gateway first"},
      {"no target", [](App& a) { a.dict.target = NodeTarget::none(); }, "Please select a target node first"},
      {"no TPDO", [](App& a) { a.dict.pdo_configs = pdo::configs_of_kind(a.dict.pdo_configs, PdoKind::RPDO); },
       "No TPDO config to submit"},
      {"a queue runs", [](App& a) { a.pdo_bus.write_queue = one_request_queue(); },
       "A PDO config write is in progress — please wait"},
      {"the manual read runs", [](App& a) { a.pdo_bus.read_watch.active = true; },
       "Another SDO queue is running on the gateway — retry in a moment"},
      {"the sync runs", [](App& a) { a.pdo_bus.auto_sync_queue = AutoPdoSyncQueue{5, {{0x1800, 1}}, {}}; },
       "Another SDO queue is running on the gateway — retry in a moment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    c.set(app_);
    // One case installs a queue itself, so the check is that a refusal leaves the queue as it was,
    // present or absent.
    const auto had_queue = app_.pdo_bus.write_queue.has_value();
    app_.submit_pdo_config();
    EXPECT_EQ(app_.shell.status_text, c.status);
    EXPECT_TRUE(writes_sent().empty());
    EXPECT_EQ(app_.pdo_bus.write_queue.has_value(), had_queue);
  }
}

TEST_F(PdoQueues, AStartWhileAQueueRunsIsDroppedSilently) {
  // The step's fields are label, index, sub-index, size in bytes and value; the node follows.
  const std::vector<PdoWriteRequest> one{{{"step", 0x1400, 2, 1, 255}, 5}};
  ASSERT_TRUE(app_.queue_pdo_writes(PdoWritePurpose::Manual, one));
  const auto lines = log_.size();
  EXPECT_FALSE(app_.queue_pdo_writes(PdoWritePurpose::AutoSetup, one));
  EXPECT_FALSE(app_.queue_pdo_writes(PdoWritePurpose::Manual, {}));
  EXPECT_EQ(log_.size(), lines);
  EXPECT_EQ(app_.pdo_bus.write_queue->purpose, PdoWritePurpose::Manual);
  EXPECT_EQ(link_->calls.size(), 1u);
}

TEST_F(PdoQueues, TheNinthBusyAbortFailsTheRequestBeforeTheNextGoesOut) {
  ASSERT_TRUE(app_.queue_pdo_writes(PdoWritePurpose::Manual,
                                    {{{"a", 0x1A00, 0, 1, 0}, 5}, {{"b", 0x1800, 2, 1, 1}, 5}}));
  // A busy answer is retried 60 ms later: nothing at 50 ms, the same write at 60. The first send
  // and i − 1 repeats make i calls before the i-th repeat.
  for (int i = 1; i <= 8; ++i) {
    respond(5, 0x1A00, 0, kBusy, kAbort);
    advance(50ms);
    app_.check_pdo_write_queue();
    EXPECT_EQ(link_->calls.size(), static_cast<std::size_t>(i)) << "still backing off";
    advance(10ms);
    app_.check_pdo_write_queue();
    EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x1A00:00 = 0x00000000 (1B)");
  }
  // Eight repeats are the limit, so this answer counts as a failure and the queue moves on without
  // a back-off.
  respond(5, 0x1A00, 0, kBusy, kAbort);
  EXPECT_EQ(log_.back().substr(0, 6), "[FAIL]");
  EXPECT_EQ(log_with("[FAIL] W 0x1A00:00 abort=0x05040005  (a)").size(), 1u);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x1800:02 = 0x00000001 (1B)") << "sent at once";
  EXPECT_EQ(app_.pdo_bus.write_queue->failed, 1u);
  // The queue ends on a success, yet the summary still counts the failure and names the first
  // refused write with its abort text.
  respond(5, 0x1800, 2, 0);
  EXPECT_EQ(app_.shell.status_text, "PDO config write to node 5 incomplete: 1 of 2 writes failed; first refused: 0x1A00:00 = "
                              "0x00 — out of memory (gateway busy) (0x05040005)");
}

TEST_F(PdoQueues, AnOkDuringABackOffIsTakenAndTheNextRequestGoesOutAtOnce) {
  ASSERT_TRUE(app_.queue_pdo_writes(PdoWritePurpose::Manual,
                                    {{{"a", 0x1A00, 0, 1, 0}, 5}, {{"b", 0x1800, 2, 1, 1}, 5}}));
  respond(5, 0x1A00, 0, kBusy, kAbort);
  // The answer arrives before the 60 ms are over, while no repeat has been sent. It settles the
  // request, and the pending retry goes with it; time does not move between the two answers.
  respond(5, 0x1A00, 0, 0);
  EXPECT_EQ(app_.pdo_bus.write_queue->done, 1u);
  EXPECT_FALSE(app_.pdo_bus.write_queue->busy_retry_at);
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x1800:02 = 0x00000001 (1B)");
}

TEST_F(PdoQueues, AFrontIsTimedOutAfterMoreThan800Ms) {
  ASSERT_TRUE(app_.queue_pdo_writes(PdoWritePurpose::Manual, {{{"a", 0x1400, 2, 1, 255}, 5}}));
  // The limit is exclusive: at exactly 800 ms the request still counts as pending.
  advance(800ms);
  app_.check_pdo_write_queue();
  EXPECT_EQ(link_->calls.size(), 1u) << "800 ms is not yet a time-out";
  advance(1ms);
  app_.check_pdo_write_queue();
  // The old request is cancelled before it is repeated, which keeps one transfer open at a time.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x1400:02 = 0x000000FF (1B)", "cancel 0",
                                                    "sdo_write 5 0x1400:02 = 0x000000FF (1B)"}));
  // Each repeat starts its own 800 ms. With the time-out above these make four: three lead to a
  // repeat and the last ends the queue.
  for (int i = 0; i < 3; ++i) {
    advance(801ms);
    app_.check_pdo_write_queue();
  }
  EXPECT_FALSE(app_.pdo_bus.write_queue) << "the fourth time-out aborts";
  EXPECT_EQ(log_with("[TIMEOUT] W 0x1400:02 no SDO response — aborting write queue").size(), 1u);
}

// Ruling: a value read from the device stays as read, so a read-then-write round trip gives the
// device back exactly its inhibit time (700 × 100 µs does not fit 16 bits of µs).
TEST_F(PdoQueues, ADeviceInhibitOf700ReadThroughTheQueueIsWrittenBackAs700) {
  auto od = device_with(app_.dict.pdo_configs);
  od[{0x1800, 3}] = 700;
  app_.read_pdo_config();
  serve(od);
  // 700 steps are 70000 µs, more than the 65500 a table cell accepts, so the field has to be wider
  // than 16 bits and a read value must not go through the cell's check.
  EXPECT_EQ(app_.dict.pdo_configs[2].inhibit_time_us, 70000u);
  app_.submit_pdo_config();
  serve(od);
  EXPECT_EQ(od.at({0x1800, 3}), 700u);
  EXPECT_EQ(log_with("[OK] W 0x1800:03").size(), 1u);
}

// ---- manual read ---------------------------------------------------------------------------------

TEST_F(PdoQueues, ReadingTheDefaultTpdoPageFillsTheTableFromTheDevice) {
  auto device_pdos = data::default_pdo_layout(5);
  // These entries add up to ten bytes, more than the eight a PDO carries. The read stores what the
  // device reports and does not trim the list to fit.
  device_pdos[2].mappings = {entry(0x6041, 16), entry(0x6064, 32), entry(0x606C, 32)};
  device_pdos[2].event_timer_ms = 20;
  auto od = device_with(device_pdos);
  od[{0x1A01, 0}] = 10;  // more entries than a PDO can hold
  // 0x60770008 packs index 0x6077, sub-index 0 and a length of 8 bits.
  for (std::uint8_t k = 1; k <= 10; ++k) od[{0x1A01, k}] = 0x60770008;
  od[{0x1A01, 2}] = 0;    // an empty entry
  od[{0x1800, 3}] = 20;

  app_.read_pdo_config();
  // Five communication parameters and the mapping count make six.
  EXPECT_EQ(app_.pdo_bus.read_watch.total, 24u) << "four TPDOs, six reads each";
  EXPECT_EQ(link_->calls.front(), "sdo_read 5 0x1800:01");
  serve(od);
  EXPECT_FALSE(app_.pdo_bus.read_watch.active);
  // The total grows as the mapping counts arrive: three entries for TPDO1 and, with ten cut to
  // eight, eight for TPDO2. TPDO3 and TPDO4 report zero entries and add nothing, so the end is 35.
  EXPECT_EQ(app_.pdo_bus.read_watch.total, 24u + 3 + 8);
  EXPECT_EQ(log_with("[OK] Mapping 0x1A01:00 = 8 entries").size(), 1u);
  EXPECT_EQ(log_with("[READ] Reading 24 PDO parameters from node 5").size(), 1u);
  EXPECT_EQ(log_with("[INFO] Mapping 0x1A01:02 is empty").size(), 1u);

  const auto& t1 = app_.dict.pdo_configs[2];
  EXPECT_EQ(t1.mappings.size(), 3u);
  EXPECT_EQ(t1.event_timer_ms, 20);
  EXPECT_EQ(t1.inhibit_time_us, 2000u);
  EXPECT_EQ(log_with("[OK] Comm param TPDO1 Inhibit time = 2000µs").size(), 1u);
  EXPECT_EQ(app_.dict.pdo_configs[3].mappings.size(), 7u) << "eight entries read, one of them empty";
  EXPECT_EQ(log_with("→ 0x6077:00 8bit · U8").size(), 7u);
  EXPECT_EQ(app_.shell.status_text, "PDO config read done: 35 parameters");
  EXPECT_EQ(app_.dict.pdo_configs[0], data::default_pdo_layout(5)[0]) << "RPDOs are not on the TPDO page";
}

TEST_F(PdoQueues, DisabledCobIdsAreStoredAsThePdosOwn) {
  struct Case {
    std::size_t position;  // in the default layout: 2 = TPDO1, 6 = TPDO3
    std::uint32_t value;
    std::uint32_t cob_id;
    bool enabled;
  };
  // A disabled TPDO3 whose COB-ID lies in TPDO1's range gets its own base and keeps the low seven
  // bits: 0x185 becomes 0x380 + 0x05 = 0x385, and 0x1A0 becomes 0x3A0. The value stays as read
  // when it lies in TPDO2's range (0x285), when the PDO is enabled, or when TPDO1 itself holds it.
  const Case cases[] = {
      {6, 0x80000185, 0x385, false}, {6, 0x800001A0, 0x3A0, false}, {6, 0x80000285, 0x285, false},
      {6, 0x00000185, 0x185, true},  {2, 0x80000185, 0x185, false},
  };
  for (const auto& c : cases) {
    // The reply is applied directly, with no read running. The index and sub-index 1 name the
    // object, and the position picks the row it is stored in.
    app_.apply_pdo_read_reply({app_.dict.pdo_configs[c.position].comm_index, 1, c.position, false}, c.value);
    EXPECT_EQ(app_.dict.pdo_configs[c.position].cob_id, c.cob_id) << std::hex << c.value;
    EXPECT_EQ(app_.dict.pdo_configs[c.position].enabled, c.enabled) << std::hex << c.value;
  }
  EXPECT_EQ(app_.shell.status_text, "TPDO1 COB-ID = 0x185 (disabled)");
}

TEST_F(PdoQueues, ReadRefusals) {
  app_.pdo_bus.write_queue = one_request_queue();
  app_.read_pdo_config();
  EXPECT_EQ(app_.shell.status_text, "A PDO config write is in progress — please wait");
  app_.pdo_bus.write_queue.reset();
  app_.shell.drive_page = DrivePage::Calib;
  app_.read_pdo_config();
  EXPECT_FALSE(app_.pdo_bus.read_watch.active);
  app_.shell.drive_page = DrivePage::Tpdo;
  app_.dict.pdo_configs = pdo::configs_of_kind(app_.dict.pdo_configs, PdoKind::RPDO);
  app_.read_pdo_config();
  EXPECT_EQ(app_.shell.status_text, "No TPDO to read");
  app_.dict.target = NodeTarget::none();
  app_.read_pdo_config();
  EXPECT_EQ(log_with("[FAIL] No target node — cannot read PDO config").size(), 1u);
  EXPECT_TRUE(link_->calls.empty());
}

// Ruling: the manual read, and the time-out retry of its front, take answers only from the node
// they read.
TEST_F(PdoQueues, AnotherNodesReplyDuringAManualReadIsNotStored) {
  app_.read_pdo_config();
  ASSERT_EQ(link_->calls.back(), "sdo_read 5 0x1800:01");
  // Same object, different node. Had it been stored, TPDO1 would now hold 0x187 and be disabled,
  // which the next lines rule out.
  respond(7, 0x1800, 1, 0x80000187);
  EXPECT_EQ(app_.pdo_bus.read_watch.answered, 0u);
  EXPECT_EQ(app_.dict.pdo_configs[2].cob_id, 0x185u);
  EXPECT_TRUE(app_.dict.pdo_configs[2].enabled);
  respond(7, 0x1800, 1, 0, kTimeout);
  EXPECT_FALSE(app_.sdo_book.retry.active) << "another node's time-out retries nothing";

  // The time-out of the node being read does start a retry, and the read goes out again.
  respond(5, 0x1800, 1, 0x185, kTimeout);
  EXPECT_EQ(app_.sdo_book.retry.attempt, 1);
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x1800:01");
  respond(5, 0x1800, 1, 0x80000185);
  EXPECT_EQ(app_.pdo_bus.read_watch.answered, 1u);
  EXPECT_FALSE(app_.dict.pdo_configs[2].enabled);
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x1800:02");
}

// A busy gateway's read is asked again, not ended as failed: the page would show a value the device does not hold.
TEST_F(PdoQueues, ABusyReadIsAskedAgainAfterTheBackOff) {
  struct Case {
    const char* what;
    std::function<void(App&)> start;
    std::uint16_t first_index;  // the first read is sub-index 1 of it
  };
  // The manual read covers the TPDO page and begins with TPDO1; the sync covers both kinds and
  // begins with RPDO1.
  const Case cases[] = {
      {"manual read", [](App& a) { a.read_pdo_config(); }, 0x1800},
      {"automatic sync", [](App& a) { a.start_auto_pdo_sync(5); }, 0x1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    c.start(app_);
    const auto first = fmt::format("sdo_read 5 0x{:04X}:01", c.first_index);
    ASSERT_EQ(link_->calls.back(), first);
    for (int i = 0; i < 8; ++i) {
      link_->clear();
      // The busy answer comes just inside the 800 ms limit. The 59 ms that follow bring the time
      // since the request to 849 ms, so the watchdog would act if it still counted from the
      // sending.
      advance(790ms);
      respond(5, c.first_index, 1, kBusy, kAbort);
      advance(59ms);
      app_.run_sdo_watchdogs();
      EXPECT_TRUE(link_->calls.empty()) << i << ": not before 60 ms, and the back-off is no time-out";
      // 60 ms after the busy answer the same read goes out again and starts a new wait.
      advance(1ms);
      app_.run_sdo_watchdogs();
      EXPECT_EQ(link_->calls, (std::vector<std::string>{first})) << i;
    }
    EXPECT_TRUE(log_with("read failed").empty());
    EXPECT_FALSE(app_.sdo_book.retry.active);
    // The ninth busy answer is the read's failure; the next object follows.
    respond(5, c.first_index, 1, kBusy, kAbort);
    EXPECT_EQ(log_with("read failed (status=2)").size(), 1u);
    EXPECT_EQ(link_->calls.back(), fmt::format("sdo_read 5 0x{:04X}:02", c.first_index));
  }
}

TEST_F(PdoQueues, AnAbortedReadIsSkippedAndAnUnansweredOneEndsInTheAbort) {
  app_.read_pdo_config();
  respond(5, 0x1800, 1, kNoObject, kAbort);
  EXPECT_EQ(log_with("[ERR] 0x1800:01 read failed (status=2)").size(), 1u);
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x1800:02") << "a refused read is not repeated";
  advance(800ms);
  app_.check_pdo_read_timeout();
  EXPECT_EQ(link_->calls.size(), 2u);
  // Three repeats follow time-outs; the fourth time-out below ends the whole read, not just this
  // object.
  for (int i = 0; i < 3; ++i) {
    advance(801ms);
    app_.check_pdo_read_timeout();
    EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x1800:02");
  }
  advance(801ms);
  app_.check_pdo_read_timeout();
  EXPECT_FALSE(app_.pdo_bus.read_watch.active);
  EXPECT_EQ(log_with("[TIMEOUT] Read Dict watchdog 0x1800:02").size(), 1u);
  // The refused object counts as answered, because the counter follows replies and not values.
  EXPECT_EQ(app_.pdo_bus.read_watch.answered, 1u) << "the counters stay";
}

// ---- automatic sync and setup --------------------------------------------------------------------

TEST_F(PdoQueues, ADeviceThatAlreadyFitsIsAdoptedUnchanged) {
  // TPDO2 and RPDO3 are made to differ from the application's own layout, so the checks below can
  // tell values adopted from the device from defaults left in place.
  auto pdos = data::default_pdo_layout(5);
  pdos[3].mappings = {entry(0x6061, 8), entry(0x6041, 16)};                     // TPDO2
  pdos[4].enabled = true;                                                        // RPDO3
  pdos[4].mappings = {entry(0x6060, 8), entry(0x6040, 16)};
  auto od = device_with(pdos);
  app_.start_auto_pdo_sync(5);
  // Four RPDOs with four reads each and four TPDOs with six make 40; the mapping entries are not
  // in this number, as their counts are still unknown.
  EXPECT_EQ(log_with("[READ] Node 5: syncing all device PDOs (40 params)").size(), 1u);
  serve(od);
  EXPECT_EQ(app_.shell.status_text, "Node 5: device PDOs already suitable — no auto-setup needed");
  EXPECT_TRUE(writes_sent().empty());
  EXPECT_EQ(app_.dict.pdo_configs[3].mappings, pdos[3].mappings);
  EXPECT_TRUE(app_.dict.pdo_configs[4].enabled);
  EXPECT_TRUE(app_.pdo_bus.auto_synced.contains(5));

  link_->clear();
  app_.start_auto_pdo_sync(5);
  EXPECT_TRUE(link_->calls.empty()) << "decided for this connection";
  app_.on_port_opened("/dev/pts/9");
  link_->clear();
  app_.start_auto_pdo_sync(5);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x1400:01"})) << "a reconnect syncs again";
}

TEST_F(PdoQueues, SetupCompletesPdo1OfTheLackingKind) {
  struct Case {
    const char* what;
    std::vector<data::PdoMappingEntry> tpdo1;  // the device's TPDO1 mapping
    std::vector<data::PdoMappingEntry> want;   // TPDO1 after the setup
    std::uint32_t cob_id;
    std::uint8_t trans;
    const char* changes;  // what the status line says the setup changed
  };
  const auto sw = data::PdoMappingEntry{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16};
  const auto md = data::PdoMappingEntry{"Mode display", 0x6061, 0, data::DataType::INTEGER8, 8};
  const auto pos = entry(0x6064, 32);
  // 32 bits leave room for the 16 and 8 that are missing, so the entry stays and 4 + 2 + 1 = 7
  // bytes result, with the COB-ID kept. Two 32-bit entries fill the PDO, so the record replaces
  // them and sets COB-ID 0x185 and type 1. In the third case the length grows to 16 bits while the
  // stored type stays UNSIGNED8.
  const Case cases[] = {
      {"only 0x6064/32 grows to 7 bytes", {pos}, {pos, entry(0x6041, 16), entry(0x6061, 8)}, 0x1A5, 254,
       "TPDO1 was 0x6064, event 5 ms, disabled, now 0x6064/0x6041/0x6061, event 5 ms"},
      {"full: the fixed record", {pos, entry(0x606C, 32)}, {sw, md}, 0x185, 1,
       "TPDO1 was 0x6064/0x606C, event 5 ms, disabled, now 0x6041/0x6061, on SYNC"},
      {"an 8-bit statusword is widened in place", {entry(0x6041, 8)},
       {{"0x6041:00", 0x6041, 0, data::DataType::UNSIGNED8, 16}, entry(0x6061, 8)}, 0x1A5, 254,
       "TPDO1 was 0x6041, event 5 ms, disabled, now 0x6041/0x6061, event 5 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto pdos = data::default_pdo_layout(5);
    // The RPDO side already has controlword and mode, so the setup has TPDO1 alone to complete.
    pdos[0].mappings = {entry(0x6040, 16), entry(0x6060, 8)};
    pdos[2].mappings = c.tpdo1;
    // An unusual COB-ID shows whether the setup keeps the device's value or falls back to 0x185;
    // starting disabled shows that it also enables the PDO.
    pdos[2].cob_id = 0x1A5;
    pdos[2].enabled = false;
    auto od = device_with(pdos);
    app_.start_auto_pdo_sync(5);
    serve(od);
    const auto writes = std::to_string(8 + c.want.size());  // a TPDO's n + 8 downloads
    // The setup changed the device on its own: its end says what it changed, before and after.
    EXPECT_EQ(app_.shell.status_text, std::string("Node 5: PDO auto-setup written — ") + c.changes);
    EXPECT_EQ(log_with(std::string("[WARN] Node 5: PDO auto-setup changes the device's PDOs: ") + c.changes).size(), 1u);
    const auto& t1 = app_.dict.pdo_configs[2];
    EXPECT_EQ(t1.mappings, c.want);
    EXPECT_TRUE(t1.enabled);
    EXPECT_EQ(t1.cob_id, c.cob_id);
    EXPECT_EQ(t1.transmission_type, c.trans);
    EXPECT_EQ(od.at({0x1800, 1}), c.cob_id) << "enabled on the device";
    EXPECT_EQ(od.at({0x1A00, 0}), c.want.size());
    // A mapping value holds the index in the upper 16 bits and the length in the lowest eight; the
    // sub-index between them is 0 here. 0x6041 with 16 bits is 0x60410010.
    for (std::size_t k = 0; k < c.want.size(); ++k)
      EXPECT_EQ(od.at({0x1A00, static_cast<std::uint8_t>(k + 1)}),
                std::uint32_t{c.want[k].index} << 16 | c.want[k].bit_length);
    EXPECT_EQ(log_with("[OK] Node 5: PDO auto-setup written (" + writes + " parameters)").size(), 1u);
    EXPECT_EQ(log_with("[OK] W 0x1400").size(), 0u) << "the RPDO side was fine";
  }
}

// A run's frames, some still on their way, would be decoded by a mapping half rewritten: the
// set-up of a node a program drives waits for the run's end.
TEST_F(PdoQueues, TheSetupOfADrivenNodeWaitsForTheRunsEnd) {
  auto pdos = data::default_pdo_layout(5);
  pdos[0].mappings = {entry(0x6040, 16), entry(0x6060, 8)};
  pdos[2].mappings = {entry(0x6064, 32)};
  auto od = device_with(pdos);
  app_.bridge.streaming_nodes.insert(5);
  app_.start_auto_pdo_sync(5);
  // The sync's reads are answered to the end; it is the writes that are held back.
  serve(od);
  EXPECT_FALSE(app_.pdo_bus.write_queue);
  EXPECT_TRUE(log_with("[OK] W 0x18").empty()) << "nothing written while the stream runs";
  EXPECT_EQ(app_.pdo_bus.auto_sync_deferred, std::optional<std::uint8_t>(5));
  app_.start_deferred_pdo_sync();
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue) << "not even read again before the end";

  // With the stream gone the deferred sync reads the device afresh and then writes; the mapping
  // grows from one entry to three.
  app_.bridge.streaming_nodes.clear();
  app_.start_deferred_pdo_sync();
  serve(od);
  EXPECT_EQ(log_with("[OK] Node 5: PDO auto-setup written").size(), 1u);
  EXPECT_EQ(od.at({0x1A00, 0}), 3u);
}

// Writing back a mapping that was read only in part would remove the missing entries from the
// device.
TEST_F(PdoQueues, APdo1MappingNotReadWholeIsNotSetUp) {
  auto od = device_with(data::default_pdo_layout(5));
  // The count still says two, so the gap shows up as a refused read of the second entry.
  od.erase({0x1A00, 2});  // TPDO1's second entry cannot be read
  app_.start_auto_pdo_sync(5);
  serve(od);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  EXPECT_TRUE(writes_sent().empty());
  EXPECT_FALSE(app_.pdo_bus.auto_synced.contains(5)) << "undecided: the next trigger reads again";
}

TEST_F(PdoQueues, SyncStartConditions) {
  // A running manual read blocks the sync. The request is remembered, and trying again while the
  // read goes on starts nothing.
  app_.pdo_bus.read_watch.active = true;
  app_.start_auto_pdo_sync(5);
  EXPECT_EQ(app_.pdo_bus.auto_sync_deferred, 5) << "busy: deferred";
  app_.start_deferred_pdo_sync();
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  app_.pdo_bus.read_watch.active = false;
  // Once the read is over the deferred sync starts, and the note is cleared so that it does not
  // start twice.
  app_.start_deferred_pdo_sync();
  EXPECT_TRUE(app_.pdo_bus.auto_sync_queue);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_deferred);

  app_.pdo_bus.auto_sync_queue.reset();
  app_.dict.nodes[0].state = data::NodeState::Offline;
  app_.start_auto_pdo_sync(5);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  app_.dict.nodes[0].state = data::NodeState::Stopped;
  app_.start_auto_pdo_sync(5);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  EXPECT_EQ(log_with("[SKIP] SDO blocked — node 5 is in NMT STOP").size(), 1u) << "the stopped node is reported";
}

// Ruling: a sync whose read list is empty starts nothing and aborts nothing.
TEST_F(PdoQueues, ANodeWithoutPdosAbortsNothing) {
  app_.dict.pdo_configs.clear();
  app_.drive_panel.mode_write = ModeWrite{5, now_};  // SDO work an abort would drop
  app_.start_auto_pdo_sync(5);
  EXPECT_FALSE(app_.pdo_bus.auto_sync_queue);
  // 2403 ms pass, three times the time-out, so a sync counted as running without a request would
  // be given up here and take the mode write with it.
  for (int i = 0; i < 3; ++i) {
    advance(801ms);
    app_.update(Message::Tick{});
  }
  EXPECT_TRUE(app_.drive_panel.mode_write);
  EXPECT_TRUE(log_with("[ABORT]").empty());
  EXPECT_TRUE(log_with("[READ]").empty());
  EXPECT_FALSE(app_.pdo_bus.auto_synced.contains(5)) << "undecided";
}

// ---- field edits ---------------------------------------------------------------------------------

TEST_F(PdoQueues, FieldValidation) {
  struct Case {
    PdoField field;
    const char* text;
    std::optional<std::uint32_t> stored;  // none: refused
  };
  // A number without 0x is decimal: 385 is 0x181 and 181 is 0xB5. The COB-ID rows stand on both
  // sides of each range's edge, and a leading plus is accepted while -0 is not.
  const Case cases[] = {
      {PdoField::CobId, "0x181", 0x181},   {PdoField::CobId, "0X181", 0x181}, {PdoField::CobId, "385", 0x181},
      {PdoField::CobId, " 0x181 ", 0x181}, {PdoField::CobId, "181", 0xB5},
      {PdoField::CobId, "0x080", 0x080},   {PdoField::CobId, "0x100", 0x100}, {PdoField::CobId, "0x580", 0x580},
      {PdoField::CobId, "0x600", 0x600},   {PdoField::CobId, "0x680", 0x680}, {PdoField::CobId, "0x6DF", 0x6DF},
      {PdoField::CobId, "0x700", 0x700},   {PdoField::CobId, "0x07F", {}},    {PdoField::CobId, "0x101", {}},
      {PdoField::CobId, "0x180", {}},      {PdoField::CobId, "0x581", {}},    {PdoField::CobId, "0x5FF", {}},
      {PdoField::CobId, "0x601", {}},      {PdoField::CobId, "0x67F", {}},    {PdoField::CobId, "0x6E0", {}},
      {PdoField::CobId, "0x6FF", {}},      {PdoField::CobId, "0x701", {}},    {PdoField::CobId, "0x800", {}},
      {PdoField::Trans, "240", 240},       {PdoField::Trans, "252", 252},     {PdoField::Trans, "+5", 5},
      {PdoField::Trans, "241", {}},        {PdoField::Trans, "251", {}},      {PdoField::Trans, "-0", {}},
      {PdoField::Trans, "256", {}},        {PdoField::Sync, "240", 240},      {PdoField::Sync, "241", {}},
      {PdoField::Inhibit, "65500", 65500}, {PdoField::Inhibit, "65536", {}},  {PdoField::Event, "", {}},
      // The device holds the inhibit time in 100 µs steps: 2050 would be written as 2000.
      {PdoField::Inhibit, "2000", 2000},   {PdoField::Inhibit, "2050", {}},   {PdoField::Inhibit, "65535", {}},
      {PdoField::Event, "+", {}},          {PdoField::Event, "1e3", {}},      {PdoField::Event, "0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app_.dict.pdo_configs = data::default_pdo_layout(5);
    // A draft from the previous case would otherwise still lie over the reset row.
    app_.pdo_table.drafts.clear();
    app_.edit_pdo_field(2, c.field, c.text);
    // The edit is the page's draft; the device's row waits for a Write.
    EXPECT_EQ(app_.dict.pdo_configs[2], data::default_pdo_layout(5)[2]);
    const auto& p = pdo::page_row(app_.pdo_table, app_.dict.pdo_configs, 2);
    const std::uint32_t now_value = c.field == PdoField::CobId     ? p.cob_id
                                    : c.field == PdoField::Trans   ? p.transmission_type
                                    : c.field == PdoField::Inhibit ? p.inhibit_time_us
                                    : c.field == PdoField::Event   ? p.event_timer_ms
                                                                   : p.sync_start;
    if (c.stored) {
      EXPECT_EQ(now_value, *c.stored);
      EXPECT_EQ(log_.back().substr(0, 10), "[OK] TPDO1");
    } else {
      EXPECT_EQ(p, data::default_pdo_layout(5)[2]);
      EXPECT_EQ(log_.back().substr(0, 10), "[FAIL] PDO");
    }
  }
}

// A refused cell said only "Invalid COB ID input: '0x800'": not what the cell takes.
TEST_F(PdoQueues, ARefusedCellSaysWhatItTakesInTheWindowsLanguage) {
  struct Case {
    PdoField field;
    const char* text;
    const char* en;
    const char* zh;
  };
  // The accepted values named here match the limits in the validation cases, so a change to a
  // range has to reach the texts of both languages.
  const Case cases[] = {
      {PdoField::CobId, "0x800",
       "Invalid COB ID input: '0x800' (a COB-ID from 0x080 to 0x100, 0x181 to 0x580, 0x600, 0x680 to 0x6DF or 0x700)",
       "COB ID 输入无效：'0x800'（应为 0x080 到 0x100、0x181 到 0x580、0x600、0x680 到 0x6DF 或 0x700 的 COB-ID）"},
      {PdoField::Trans, "241", "Invalid Trans type input: '241' (an integer from 0 to 240 or from 252 to 255)",
       "传输类型 输入无效：'241'（应为 0 到 240 或 252 到 255 的整数）"},
      {PdoField::Inhibit, "2050", "Invalid Inhibit time input: '2050' (a multiple of 100 from 0 to 65500)",
       "禁止时间 输入无效：'2050'（应为 0 到 65500 之间 100 的整数倍）"},
      {PdoField::Event, "65536", "Invalid Event timer input: '65536' (an integer from 0 to 65535)",
       "事件定时器 输入无效：'65536'（应为 0 到 65535 的整数）"},
      {PdoField::Sync, "241", "Invalid Sync start input: '241' (an integer from 0 to 240)",
       "同步起始值 输入无效：'241'（应为 0 到 240 的整数）"},
  };
  // The locale outlives the test, and the destructor sets it back however the test ends.
  struct English {
    ~English() { i18n::set_locale("en"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    i18n::set_locale("en");
    app_.edit_pdo_field(2, c.field, c.text);
    EXPECT_EQ(app_.shell.status_text, c.en);
    i18n::set_locale("zh-CN");
    app_.edit_pdo_field(2, c.field, c.text);
    EXPECT_EQ(app_.shell.status_text, c.zh);
  }
  EXPECT_EQ(app_.dict.pdo_configs[2], data::default_pdo_layout(5)[2]);
}

// A mapping entry that does not fit was dropped without a word.
TEST_F(PdoQueues, AMappingEntryWithoutRoomSaysHowMuchItNeeds) {
  auto entry = row(0x6064, 0, data::DataType::INTEGER32, data::AccessType::Ro, "0", "Position actual");
  // The flag is set so that the refusal comes from the missing room.
  entry.pdo_mappable = true;
  app_.dict.od_entries = {entry};
  const auto before = app_.dict.pdo_configs[3];  // TPDO2: all 8 bytes mapped
  // The arguments are the PDO's position and the object's position in the dictionary; a
  // replacement puts the entry's position between them.
  app_.update(Message::PdoPage{PdoPageMessage::MapAdd{3, 0}});
  EXPECT_EQ(app_.shell.status_text, "0x6064:00 does not fit into TPDO2: it takes 4 bytes, 0 are free (8 in all)");
  // The entry being replaced counts as free: 0 + 2 bytes, still short of the 4 needed.
  app_.update(Message::PdoPage{PdoPageMessage::MapReplace{3, 1, 0}});  // in place of the 2-byte torque
  EXPECT_EQ(app_.shell.status_text, "0x6064:00 does not fit into TPDO2: it takes 4 bytes, 2 are free (8 in all)");
  EXPECT_EQ(app_.dict.pdo_configs[3], before);
}

TEST_F(PdoQueues, EditTextsAndTheCellAnEditStartsFrom) {
  app_.edit_pdo_field(2, PdoField::CobId, "181");
  EXPECT_EQ(app_.shell.status_text, "TPDO1 COB ID = 0x0B5");
  EXPECT_EQ(app_.format_pdo_cell(2, PdoField::CobId), "0x0B5");
  app_.edit_pdo_field(2, PdoField::Inhibit, "65500");
  EXPECT_EQ(log_.back(), "[OK] TPDO1 Inhibit time = 65500 µs");
  EXPECT_EQ(app_.format_pdo_cell(2, PdoField::Inhibit), "65500");
  // Position 0 is RPDO1 and may be edited although the TPDO page is showing. The refusal quotes
  // the input as typed, with its trailing space.
  app_.edit_pdo_field(0, PdoField::Event, "abc ");
  EXPECT_EQ(app_.shell.status_text, "Invalid Event timer input: 'abc ' (an integer from 0 to 65535)");
  EXPECT_EQ(log_.back(), "[FAIL] PDO Event timer invalid input: 'abc '");
  app_.edit_pdo_field(0, PdoField::Event, "20");
  EXPECT_EQ(app_.shell.status_text, "RPDO1 Event timer = 20 ms");
  const auto lines = log_.size();
  app_.edit_pdo_field(99, PdoField::Event, "20");
  EXPECT_EQ(log_.size(), lines) << "a row outside the list: nothing stored, nothing reported";
  EXPECT_EQ(app_.format_pdo_cell(99, PdoField::Event), "");
}

}  // namespace
