// The drive-maintenance page with a fake worker: commands, event folding, the log and the
// tunnel's opening and closing.
#include "maint/maint_page.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_worker.hpp"
#include "support/idle_client.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using maint::MaintMessage;
using orv_maintain::model::DeviceSnapshot;
using Action = FakeWorker::Action;
using Event = FakeWorker::Event;
namespace state = orv_maintain::client::state;

// Runs a maintenance page against a fake worker and checks both directions of its traffic.
// Messages given to update() come out as actions recorded in the shared probe, while events queued
// in the probe are folded into rows, flags and log by poll_events(). The fixture installs the fake
// before a tunnel is opened, and tests that feed events call open() first, since their worker
// exists only from then on. The last two tests time how opening or destroying the page waits for
// the previous worker's finished flag.
DeviceSnapshot device(std::uint32_t uuid, bool firmware = true, std::optional<std::uint8_t> progress = std::nullopt) {
  DeviceSnapshot s;
  s.uuid = uuid;
  s.node_id = 5;
  s.product_id = 0x1234;
  s.version = 0x0102;
  if (firmware) s.available_firmware = orv_maintain::firmware::FirmwareInfo{"1.3", 4096, 0x1234};
  if (progress) {
    s.progress.emplace();
    s.progress->state = *progress;
    s.progress->bytes_written = 10;
    s.progress->bytes_total = 100;
  }
  return s;
}

class MaintPageTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    page = maint::MaintPage::create();
    probe = FakeWorker::install(page);
    // Whole days plus 5 s: the days fall out of the time of day, so a new log line is stamped
    // 00:00:05 whenever the test runs.
    page.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000) + 5s); };
  }
  void open() {
    page.open_tunnel(*client.client);
    // A fatal assertion leaves only this helper, so the calling test runs on after a failed open.
    ASSERT_NE(probe->worker, nullptr);
  }
  void events(std::vector<Event> es) {
    for (auto& e : es) probe->events.push_back(std::move(e));
    page.poll_events();
  }
  /// The log's texts without their time stamps, from line `from` on.
  std::vector<std::string> texts(std::size_t from = 1) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < page.log.size(); ++i) out.push_back(page.log[i].substr(10));
    // HH:MM:SS and two spaces are 10 characters. The default start skips "Ready", which has no
    // stamp and, at 5 characters, would make substr(10) throw.
    return out;
  }

  IdleClient client;
  maint::MaintPage page;
  std::shared_ptr<FakeWorker::Probe> probe;
};

TEST_F(MaintPageTest, LogLinesCarryTheUtcTimeOfDay) {
  EXPECT_EQ(page.log, std::vector<std::string>{"Ready"}) << "the first line has no time";
  page.push_log("text");
  EXPECT_EQ(page.log.back(), "00:00:05  text");
  EXPECT_EQ(maint::stamped_line(std::chrono::system_clock::time_point(-10s), "x"), "00:00:00  x")
      << "before the epoch counts as the epoch";
  // 49 h is two days and 1 h, and 61 s is 1 min 1 s, which leaves 01:01:01.
  EXPECT_EQ(maint::stamped_line(std::chrono::system_clock::time_point(std::chrono::hours(49) + 61s), "y"),
            "01:01:01  y");
}

TEST_F(MaintPageTest, UpdateAllQueuesTheUpdatableRowsInUuidOrder) {
  open();
  // 0x30 arrives before 0x10, so the expected order cannot come from arrival. The other three each
  // have one reason to be left out: 0x20 has no firmware, 0x40 is writing, 0x50 is jumped below.
  events({Event::Connected{"gateway"}, Event::DeviceAdded{device(0x30)}, Event::DeviceAdded{device(0x10)},
          Event::DeviceAdded{device(0x20, false)}, Event::DeviceAdded{device(0x40, true, state::Writing)},
          Event::DeviceAdded{device(0x50)}});
  page.update(MaintMessage::jump(0x50));
  // The jump sent an action of its own, which would otherwise stand ahead of the updates compared
  // below.
  probe->actions.clear();
  const auto before = page.log.size();
  page.update(MaintMessage::update_all());
  EXPECT_EQ(texts(before), (std::vector<std::string>{"Update all: 2 device(s) queued",
                                                     "Firmware update in progress — do not power off or disconnect!"}));
  EXPECT_EQ(probe->actions, (std::vector<Action>{Action::Update{0x10}, Action::Update{0x30}}))
      << "no firmware, busy and jumped rows are left out";

  page.rows.clear();
  probe->actions.clear();
  const auto again = page.log.size();
  page.update(MaintMessage::update_all());
  EXPECT_EQ(texts(again),
            std::vector<std::string>{"Nothing to update (no firmware available, or devices are already upgrading)"});
  EXPECT_TRUE(probe->actions.empty());
}

TEST_F(MaintPageTest, CommandsBecomeWorkerActions) {
  struct Case {
    const char* what;
    MaintMessage message;
    std::vector<Action> sent;
  };
  using WS = Action::WriteSetting;
  // A WriteSetting carries the uuid, the setting (0 node id, 1 bit rate, 2 protocol) and the
  // value. Node ids 1 to 127 pass; their neighbours 0 and 128 send nothing.
  const Case cases[] = {
      {"node id 0", MaintMessage::set_node_id(7, 0), {}},
      {"node id 128", MaintMessage::set_node_id(7, 128), {}},
      {"node id 1", MaintMessage::set_node_id(7, 1), {WS{7, 0, 1}}},
      {"node id 127", MaintMessage::set_node_id(7, 127), {WS{7, 0, 127}}},
      {"bit rate", MaintMessage::set_baudrate(7, 250), {WS{7, 1, 250}}},
      {"protocol", MaintMessage::set_protocol(7, 1), {WS{7, 2, 1}}},
      {"save", MaintMessage::save(7), {Action::SaveSettings{7}}},
      {"locate", MaintMessage::flash_led(7), {Action::FlashLed{7}}},
      {"jump", MaintMessage::jump(7), {Action::Jump{7}}},
      {"update", MaintMessage::update(7), {Action::Update{7}}},
      {"refresh", MaintMessage::refresh(), {Action::Refresh{}}},
      {"fetch", MaintMessage::fetch_remote(), {Action::FetchRemote{}}},
      {"select", MaintMessage::select(7), {}},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probe->actions.clear();
    // No row for uuid 7 was ever added, so these commands need none. The page carries over between
    // cases: the jump has already marked 7 when the update case runs, and that single update is
    // still sent.
    page.update(c.message);
    EXPECT_EQ(probe->actions, c.sent);
  }
}

TEST_F(MaintPageTest, WithoutAWorkerOnlyTheWarningAndTheJumpMarkRemain) {
  page.update(MaintMessage::update(7));
  page.update(MaintMessage::jump(8));
  page.update(MaintMessage::refresh());
  EXPECT_EQ(texts(), std::vector<std::string>{"Firmware update in progress — do not power off or disconnect!"});
  EXPECT_TRUE(page.jumped.contains(8));
  EXPECT_TRUE(probe->actions.empty());
  EXPECT_EQ(probe->spawned, 0);
}

TEST_F(MaintPageTest, SelectionAndHover) {
  page.update(MaintMessage::select(3));
  page.update(MaintMessage::hover(3, true));
  // A leave counts only for the row now hovered, so if entering a new row is reported before
  // leaving the old one, the new hover survives.
  page.update(MaintMessage::hover(4, false));
  EXPECT_EQ(page.hovered, 3u) << "leaving another row leaves the hover alone";
  page.update(MaintMessage::hover(3, false));
  EXPECT_FALSE(page.hovered);
  EXPECT_EQ(page.selected, 3u) << "nothing deselects";
}

TEST_F(MaintPageTest, EventsFoldIntoTheTunnelStateRowsAndLog) {
  open();
  EXPECT_EQ(texts(), std::vector<std::string>{"Establishing gateway IAP tunnel…"});
  // Tests whether the optional holds a value: a stored false would fail here. No answer has come
  // yet, unlike the comparison with false further down.
  EXPECT_FALSE(page.tunnel_supported);
  events({Event::Connected{"gateway"}, Event::DeviceAdded{device(0x0B)}, Event::DeviceAdded{device(0x0A)},
          Event::DeviceProgress{device(0x99, true, state::Writing)},
          Event::DeviceProgress{device(0x0A, true, state::Writing)}, Event::FirmwareStatus{2, "/f"},
          Event::UpdateFinished{true, 0x0A, std::nullopt}, Event::UpdateFinished{false, 0x0B, "boom"},
          Event::UpdateFinished{false, 0x0C, std::nullopt}, Event::RefreshDone{2, 1},
          Event::DeviceRemoved{0x0B, "offline"}, Event::DeviceRemoved{0x0C, "Offline"}, Event::Error{"E!"},
          Event::Log{"L!"}});
  EXPECT_TRUE(page.tunnel_ready);
  EXPECT_EQ(page.tunnel_supported, true);
  ASSERT_EQ(page.rows.size(), 1u) << "progress of an unknown device adds no row";
  EXPECT_EQ(page.rows[0].uuid, 0x0Au);
  // device() gives 10 of 100 bytes, hence 10.0. The later UpdateFinished for this device adds a
  // log line but leaves this status as it was.
  EXPECT_EQ(page.rows[0].status, maint::DeviceStatus(maint::DeviceStatus::Updating{10.0}));
  // Index 2 skips "Ready" and the line logged on opening. A failure without a text ends after the
  // colon and space. The removal wording depends on the exact reason: "offline" gives the offline
  // line, "Offline" the plain one.
  EXPECT_EQ(texts(2), (std::vector<std::string>{
                          "Gateway IAP tunnel ready",
                          "Update succeeded for 0x0000000A",
                          "Update failed for 0x0000000B: boom",
                          "Update failed for 0x0000000C: ",
                          "Device refresh done: 2 online, 1 removed",
                          "Device 0x0000000B offline, removed",
                          "Removed device 0x0000000C",
                          "E!",
                          "L!",
                      }));

  events({Event::Disconnected{}});
  EXPECT_FALSE(page.tunnel_ready);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_NE(page.worker, nullptr) << "a lost tunnel keeps its worker";
  // A notice sets tunnel_supported to false and keeps its text in the page, but the log gets a
  // fixed line instead of that text.
  events({Event::Notice{"no tunnel"}});
  EXPECT_EQ(page.tunnel_supported, false);
  EXPECT_EQ(page.notice, "no tunnel");
  EXPECT_EQ(texts().back(), "Gateway firmware does not support the IAP tunnel; please upgrade it");
}

TEST_F(MaintPageTest, AJumpedDeviceStaysOutUntilSeenInTheBootloaderAgain) {
  open();
  events({Event::Connected{"gateway"}, Event::DeviceAdded{device(1)}});
  // Marks the device again before each event, since an earlier one may have cleared the mark, and
  // tells whether it outlived this one.
  const auto jumped_then = [&](Event e) {
    page.update(MaintMessage::jump(1));
    events({std::move(e)});
    return page.jumped.contains(1);
  };
  EXPECT_TRUE(jumped_then(Event::DeviceUpdated{device(1, true, state::Completed)})) << "a completed upgrade";
  // The same event type as above but without progress: the Completed state kept the mark, not the
  // kind of event.
  EXPECT_FALSE(jumped_then(Event::DeviceUpdated{device(1)}));
  EXPECT_FALSE(jumped_then(Event::DeviceAdded{device(1)}));
  EXPECT_FALSE(jumped_then(Event::DeviceRemoved{1, "manual"}));
}

TEST_F(MaintPageTest, APollTrimsTheLogTo300Lines) {
  open();
  while (page.log.size() < 301) page.push_log("x");
  ASSERT_EQ(page.log[0], "Ready");
  page.poll_events();
  ASSERT_EQ(page.log.size(), 300u);
  EXPECT_NE(page.log[0], "Ready");
  page.close_tunnel();
  page.push_log("y");
  page.poll_events();
  // The trim left 300 lines, the release adds one and "y" another.
  EXPECT_EQ(page.log.size(), 302u) << "only a poll with a worker trims";
}

TEST_F(MaintPageTest, ClosingEmptiesTheTableAndKeepsTheLog) {
  page.close_tunnel();
  EXPECT_EQ(page.log.size(), 1u) << "no worker: nothing logged";
  open();
  events({Event::Connected{"gateway"}, Event::DeviceAdded{device(1)}});
  page.update(MaintMessage::select(1));
  page.update(MaintMessage::hover(1, true));
  page.update(MaintMessage::jump(1));
  page.close_tunnel();
  EXPECT_EQ(probe->worker, nullptr);
  EXPECT_EQ(texts().back(), "Gateway IAP tunnel released");
  EXPECT_TRUE(page.rows.empty());
  // The optionals are tested for holding a value, so closing must empty tunnel_supported; a stored
  // false would fail.
  EXPECT_FALSE(page.selected || page.hovered || page.tunnel_ready || page.tunnel_supported);
  EXPECT_TRUE(page.jumped.empty());
  EXPECT_EQ(page.log[0], "Ready");
}

// The old worker's release (an empty filter set) must reach the gateway before the new worker's
// filters: a new worker is started only once the old thread has ended, or after about a second.
TEST_F(MaintPageTest, ANewWorkerWaitsForThePreviousThreadToEnd) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  page.previous_finished = ended;
  bool ended_at_spawn = false;
  auto inner = page.spawn;
  // Wraps the fake's spawn to read the flag at the moment the new worker is made. Read after
  // open(), it could have been set in between and would prove nothing.
  page.spawn = [&](const std::filesystem::path& d, canopen_gateway_sdk::SerialClient c) {
    ended_at_spawn = ended->load();
    return inner(d, std::move(c));
  };
  std::thread ender([ended] {
    // Holds the flag back, so that an open() that did not wait would spawn while it is still
    // false.
    std::this_thread::sleep_for(30ms);
    ended->store(true);
  });
  open();
  ender.join();
  EXPECT_TRUE(ended_at_spawn);

  page.close_tunnel();
  page.previous_finished = std::make_shared<std::atomic<bool>>(false);  // a thread that never ends
  const auto t0 = std::chrono::steady_clock::now();
  open();
  // The 50 ms give room for a wait that ends slightly early by this clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, maint::kPreviousWorkerWait - 50ms);
  EXPECT_EQ(probe->spawned, 2);
}

// Closing the program drops the page: it must not return while the worker's thread still runs
// (it would log into torn-down loggers), nor hang on a thread that never ends.
TEST_F(MaintPageTest, DroppingThePageWaitsForTheWorkersThread) {
  struct Case {
    bool ends;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends);
    // Held in an optional so that reset() runs the page's destructor between the two clock
    // readings.
    auto held = std::make_optional(maint::MaintPage::create());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    held->previous_finished = ended;
    std::thread ender;
    if (c.ends) {
      ender = std::thread([ended] {
        std::this_thread::sleep_for(30ms);
        ended->store(true);
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    held.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    // A thread that never ends leaves the flag false, so then only a wait of the full bound, less
    // 50 ms, passes.
    EXPECT_TRUE(ended->load() || took >= maint::kPreviousWorkerWait - 50ms);
    if (!c.ends) {
      EXPECT_LT(took, maint::kPreviousWorkerWait + 5s) << "bounded";
    }
    // Destroying a joinable std::thread ends the program. In the second case none was started, so
    // there is nothing to join.
    if (ender.joinable()) ender.join();
  }
}

}  // namespace
