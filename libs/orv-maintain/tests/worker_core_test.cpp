/*
 * Runs the worker with no usable CAN bus: its start-up, the end of its thread, the answers to
 * actions sent while unconnected, and a connection that can't be opened. Each test spawns a worker
 * on a temporary home, sends actions through the handle and checks the events drained back. Events
 * arrive from another thread, so a test waits for a known last event or for the finished flag
 * before it compares anything. The order of events is part of what is checked, with the start-up
 * scan's report first.
 */
#include "orv_maintain/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "orv_common/i18n.hpp"
#include "orv_maintain/worker_options.hpp"
#include "worker_test_support.hpp"

using namespace orv_maintain;
using namespace orv_maintain::worker;
using namespace std::chrono_literals;
using namespace worker_test;
namespace fs = std::filesystem;


TEST(WorkerStart, WithoutLinkOrInterfaceStaysUnconnectedAndFetches) {
  TempHome home;
  Joined w(WorkerHandle::spawn_with_firmware_dir(home.firmware_dir()));
  ASSERT_TRUE(w);
  auto events = collect(*w, [](auto& es) { return has_log(es, "Network firmware update failed"); });
  EXPECT_TRUE(fs::is_directory(home.firmware_dir()));
  ASSERT_FALSE(events.empty());
  // The start-up scan reports first, then the queued fetch runs (and fails on the closed port).
  auto* status = events.front().get_if<Event::FirmwareStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->count, 0u);
  EXPECT_EQ(status->dir, home.firmware_dir().string());
  const auto lines = logs(events);
  // Stops the test here if lines are missing, since the indexing below reads up to lines[2].
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Local firmware ready: 0 file(s)");
  EXPECT_EQ(lines[1], "Fetching firmware from the network…");
  // A plain-http address is refused before any request.
  EXPECT_EQ(lines[2], "Network firmware update failed: Remote firmware is fetched over https only, address refused: http://127.0.0.1:9/m.json"
                      " (set firmware_url in config.toml to an https:// address or a local file)");
  for (auto& e : events) EXPECT_FALSE(e.is<Event::Connected>() || e.is<Event::Error>());
}

TEST(WorkerStart, DroppingTheHandleEndsTheThread) {
  TempHome home;
  // Declared outside the block so that the shared flag outlives the handle and can still be read
  // once the handle is gone.
  std::shared_ptr<const std::atomic<bool>> finished;
  {
    auto w = WorkerHandle::spawn_with_firmware_dir(home.firmware_dir());
    ASSERT_TRUE(w);
    finished = w->finished_flag();
    // Gives the thread time to end by itself; with the flag still false afterwards, the end seen
    // below comes from dropping the handle.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(finished->load());
  }
  EXPECT_TRUE(wait_flag(finished, 3s));
}

TEST(WorkerActions, ShutdownEndsTheQueueAndLaterSendsVanish) {
  TempHome home;
  Joined w(WorkerHandle::spawn_with_firmware_dir(home.firmware_dir()));
  ASSERT_TRUE(w);
  w->send(Action::RescanFirmware{});
  w->send(Action::Shutdown{});
  w->send(Action::RescanFirmware{});  // behind the shutdown: never carried out
  // The wait has to come before the next send: a worker still running would make that one just
  // another action queued behind the shutdown.
  ASSERT_TRUE(wait_flag(w->finished_flag(), 3s));
  w->send(Action::RescanFirmware{});  // after the end: dropped silently
  std::size_t statuses = 0;
  // Events sent before the end can still be drained after it; each status adds 1, any other event
  // 0.
  for (auto& e : w->drain_events()) statuses += e.is<Event::FirmwareStatus>();
  EXPECT_EQ(statuses, 2u);  // start-up scan and the one queued before the shutdown
  EXPECT_TRUE(w->drain_events().empty());
}

TEST(WorkerActions, DeviceActionsNeedAConnection) {
  TempHome home;
  Joined w(WorkerHandle::spawn_with_firmware_dir(home.firmware_dir()));
  ASSERT_TRUE(w);
  (void)collect(*w, [](auto& es) { return has_log(es, "Network firmware update failed"); });
  // The start-up lines were collected above, so the exact comparison below sees only the answers
  // to these actions.
  for (Action a : {Action(Action::Update{1}), Action(Action::UpdateFile{1, "x.zip"}), Action(Action::WriteSetting{1, 0, 3}),
                   Action(Action::SaveSettings{1}), Action(Action::Jump{1}), Action(Action::FlashLed{1}),
                   Action(Action::RemoveDevice{1})})
    w->send(a);
  w->send(Action::Refresh{});
  w->send(Action::Disconnect{});
  // Disconnect is sent last, so its event as the newest one shows that the actions queued before
  // it have been handled.
  auto events = collect(*w, [](auto& es) { return !es.empty() && es.back().template is<Event::Disconnected>(); });
  // Each device action fails with its own result, as it would on a lost bus: they were dropped
  // without a word, and a caller waiting for an update's end waited for ever.
  const std::string no_bus = "Not connected to a CAN interface";
  // Nine actions give seven lines: RemoveDevice, Refresh and Disconnect together account for only
  // the bare last one. Setting index 0 is reported by its name, CAN_ID.
  EXPECT_EQ(logs(events), (std::vector<std::string>{
                              "Failed to start update for 0x00000001: " + no_bus,
                              "Failed to start update for 0x00000001: " + no_bus,
                              "Write CAN_ID failed for 0x00000001: " + no_bus,
                              "Save settings failed for 0x00000001: " + no_bus,
                              "Jump failed for 0x00000001: " + no_bus,
                              "Locate LED failed for 0x00000001: " + no_bus,
                              no_bus,
                          }));
  std::size_t finished = 0;
  for (const auto& e : events)
    if (auto* f = e.get_if<Event::UpdateFinished>()) {
      ++finished;
      EXPECT_EQ(*f, (Event::UpdateFinished{false, 1, no_bus}));
    }
  // One result for Update and one for UpdateFile; the other actions must not produce any.
  EXPECT_EQ(finished, 2u);
  EXPECT_TRUE(events.back().is<Event::Disconnected>());  // also when there was no connection
}

TEST(WorkerActions, ConnectToAMissingInterfaceReportsTheDriverError) {
  TempHome home;
  Options options;
  // Replaces the opening of the bus with one that fails the same way every time, so the result
  // doesn't depend on the interfaces of the machine running the test.
  options.open_bus = [](asio::any_io_executor, const std::string&)
      -> std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> {
    return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
  };
  // The connect request goes in at spawn, so the worker tries to open can9 without being sent an
  // action.
  Joined w(WorkerHandle::spawn_inner(home.firmware_dir(), ConnectRequest{"can9", 1000}, std::move(options)));
  ASSERT_TRUE(w);
  auto events = collect(*w, [](auto& es) { return has_log(es, "Failed to open"); });
  // Stays empty if no Error event came, and the comparison below then fails instead of passing
  // unnoticed.
  std::optional<std::string> error;
  for (auto& e : events)
    if (auto* x = e.get_if<Event::Error>()) error = x->text;
  EXPECT_EQ(error, "Opening can9 failed: I/O error: No such device");
  const auto lines = logs(events);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Local firmware ready: 0 file(s)");  // the start-up scan comes first
  EXPECT_EQ(lines[1], "Opening CAN interface can9");
  EXPECT_EQ(lines[2], "Failed to open can9: I/O error: No such device");
}
