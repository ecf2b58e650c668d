// The automatic dictionary poll and the Tick's SDO watchdogs.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using data::AccessType;
using data::DataType;

// Every test starts with node 5 operational and four rows: one write-only, one constant and two
// readable. poll() clears the recorded calls first, so it returns only what that single poll sent.
class OdPoll : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    connect_with_target(5, data::NodeState::Operational);
    auto r = [](std::uint16_t index, AccessType a) {
      auto e = row(index, 0, DataType::UNSIGNED16, a);
      // The list is grouped by category, and the viewport test depends on the header that
      // separates 0x6041 from the three communication rows.
      e.category = data::category_of(index);
      return e;
    };
    app_.dict.od_entries = {r(0x1017, AccessType::Wo), r(0x1000, AccessType::Const), r(0x1001, AccessType::Ro),
                       r(0x6041, AccessType::Ro)};
  }
  std::vector<std::string> poll() {
    link_->clear();
    app_.auto_poll_od_values();
    return link_->calls;
  }
};

TEST_F(OdPoll, ReadsTheFirstReadableVisibleRowAndSkipsWoAndConst) {
  EXPECT_EQ(poll(), (std::vector<std::string>{"sdo_read 5 0x1001:00"}));
  // The read stays pending until it is answered or the watchdog releases it.
  EXPECT_EQ(app_.sdo_book.auto_poll_read, (PendingSdoRead{0x1001, 5, 0, now_}));
  respond(5, 0x1001, 0, 0);
  // Exactly the shortest gap between polls; the "too soon" case below uses 49 ms.
  advance(50ms);
  EXPECT_EQ(poll(), (std::vector<std::string>{"sdo_read 5 0x6041:00"}));
  respond(5, 0x6041, 0, 0x237);
  // The answer is stored as decimal text: 0x237 is 567.
  EXPECT_EQ(app_.dict.od_entries[3].default_value, "567");
  advance(50ms);
  EXPECT_TRUE(poll().empty()) << "wo and const rows are never polled";
  EXPECT_FALSE(app_.sidebar.od_poll_needed) << "the poll comes to rest";
}

TEST_F(OdPoll, SendsNothingWhenTheSidebarCannotShowIt) {
  // Each case spoils one condition of an app that would otherwise poll, so an empty result is due
  // to that condition alone.
  struct Case {
    const char* what;
    std::function<void(App&)> set;
  };
  const Case cases[] = {
      {"sidebar hidden", [](App& a) { a.sidebar.hidden = true; }},
      {"another page", [](App& a) { a.shell.top_page = MainTab::Scratch; }},
      {"no target", [](App& a) { a.dict.target = NodeTarget::none(); }},
      {"link closed", [](App& a) { a.conn.port = PortState::disconnected(); }},
      {"target stopped", [](App& a) { a.dict.nodes[0].state = data::NodeState::Stopped; }},
      {"too soon", [this](App& a) { a.sidebar.last_od_poll = now_ - 49ms; }},
      {"busy", [](App& a) { a.pdo_bus.write_queue = PdoWriteQueue{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(app_);
    EXPECT_TRUE(poll().empty());
    // Holding back is silent as well: no log line explains it.
    EXPECT_TRUE(log_.empty());
    // A fresh fixture for the next case (App is move-only: the maintenance page holds a worker).
    TearDown();
    app_ = App{};
    SetUp();
  }
}

TEST_F(OdPoll, ThreeUnansweredReadsPauseThePoll) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(poll().size(), 1u) << i;
    // Past the 800 ms limit, so the watchdog releases the read and the next round can send again.
    advance(801ms);
    app_.run_sdo_watchdogs();
    EXPECT_FALSE(app_.sdo_book.auto_poll_read);
  }
  EXPECT_EQ(app_.sidebar.od_poll_failures, 3u);
  // Twice the usual 50 ms gap, so only the pause can explain the silence.
  advance(100ms);
  EXPECT_TRUE(poll().empty());
}

TEST_F(OdPoll, RowsOutsideTheViewportAreNotPolled) {
  // Headers 34 px, rows 40 px: communication header 0..34, rows at 34, 74, 114; the drive-profile
  // header at 154, its row at 188..228. A row counts when it overlaps the viewport widened by 80 px.
  app_.sidebar.od_list_scroll = {400, 40};
  EXPECT_TRUE(poll().empty()) << "320..520 holds no row";
  app_.sidebar.od_list_scroll = {200, 40};
  // 200 - 80 = 120 and 200 + 40 + 80 = 320. Row 1 ends at 114 and is out; row 2 reaches from 114
  // to 154 and row 3 from 188 to 228, so both overlap.
  EXPECT_EQ(app_.visible_poll_rows(), (std::vector<std::size_t>{2, 3})) << "120..320";
  app_.sidebar.od_list_scroll = {0, std::nullopt};
  // The write-only and constant rows are included: visibility is decided here without regard to
  // access.
  EXPECT_EQ(app_.visible_poll_rows().size(), 4u) << "before the height is known every row counts";
}

TEST_F(OdPoll, AnUploadIsReleasedAfterOnePointThreeSeconds) {
  app_.sdo_book.upload = SdoUpload{now_, 0x1008, true, 5, 0};
  advance(1200ms);
  app_.run_sdo_watchdogs();
  EXPECT_TRUE(app_.sdo_book.upload);
  // 1200 + 110 = 1310 ms, just past the limit.
  advance(110ms);
  app_.run_sdo_watchdogs();
  EXPECT_FALSE(app_.sdo_book.upload);
  // A lost upload counts towards the same failures that pause the poll.
  EXPECT_EQ(app_.sidebar.od_poll_failures, 1u);
  EXPECT_EQ(log_, (std::vector<std::string>{"[WARN] SDO(seg) 0x1008:00 node 5: no result came back, released"}));
}

}  // namespace
