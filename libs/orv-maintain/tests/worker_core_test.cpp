#include "orv_maintain/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "orv_common/i18n.hpp"
#include "orv_maintain/worker_options.hpp"

using namespace orv_maintain;
using namespace orv_maintain::worker;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// A temporary home: config.toml points the manifest at a closed loopback port, so the start-up
/// fetch fails at once instead of reaching out.
struct TempHome {
  fs::path root;
  TempHome() {
    root = fs::temp_directory_path() / fmt::format("orv-worker-{}-{}", ::getpid(), counter()++);
    fs::create_directories(root / "config/brisalt/brisalt-studio");
    std::ofstream(root / "config/brisalt/brisalt-studio/config.toml") << "firmware_url = \"http://127.0.0.1:9/m.json\"\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    i18n::set_locale("en");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path firmware_dir() const { return root / "fw"; }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::vector<Event> collect(const WorkerHandle& w, const std::function<bool(const std::vector<Event>&)>& until,
                           std::chrono::milliseconds limit = 3s) {
  std::vector<Event> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& e : w.drain_events()) all.push_back(std::move(e));
    if (until(all)) break;
    std::this_thread::sleep_for(5ms);
  }
  return all;
}

std::vector<std::string> logs(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (auto& e : es)
    if (auto* l = e.get_if<Event::Log>()) out.push_back(l->text);
  return out;
}

bool has_log(const std::vector<Event>& es, std::string_view prefix) {
  for (auto& t : logs(es))
    if (t.starts_with(prefix)) return true;
  return false;
}

bool wait_flag(const std::shared_ptr<const std::atomic<bool>>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return f->load();
}

}  // namespace

TEST(WorkerStart, WithoutLinkOrInterfaceStaysUnconnectedAndFetches) {
  TempHome home;
  auto w = WorkerHandle::spawn_with_firmware_dir(home.firmware_dir());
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
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Fetching firmware from the network…");
  EXPECT_TRUE(lines[1].starts_with("Network firmware update failed: HTTP 请求失败: ")) << lines[1];
  for (auto& e : events) EXPECT_FALSE(e.is<Event::Connected>() || e.is<Event::Error>());
}

TEST(WorkerStart, DroppingTheHandleEndsTheThread) {
  TempHome home;
  std::shared_ptr<const std::atomic<bool>> finished;
  {
    auto w = WorkerHandle::spawn_with_firmware_dir(home.firmware_dir());
    ASSERT_TRUE(w);
    finished = w->finished_flag();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(finished->load());
  }
  EXPECT_TRUE(wait_flag(finished, 3s));
}

TEST(WorkerActions, ShutdownEndsTheQueueAndLaterSendsVanish) {
  TempHome home;
  auto w = WorkerHandle::spawn_with_firmware_dir(home.firmware_dir());
  ASSERT_TRUE(w);
  w->send(Action::RescanFirmware{});
  w->send(Action::Shutdown{});
  w->send(Action::RescanFirmware{});  // behind the shutdown: never carried out
  ASSERT_TRUE(wait_flag(w->finished_flag(), 3s));
  w->send(Action::RescanFirmware{});  // after the end: dropped silently
  std::size_t statuses = 0;
  for (auto& e : w->drain_events()) statuses += e.is<Event::FirmwareStatus>();
  EXPECT_EQ(statuses, 2u);  // start-up scan and the one queued before the shutdown
  EXPECT_TRUE(w->drain_events().empty());
}

TEST(WorkerActions, DeviceActionsNeedAConnection) {
  TempHome home;
  auto w = WorkerHandle::spawn_with_firmware_dir(home.firmware_dir());
  ASSERT_TRUE(w);
  (void)collect(*w, [](auto& es) { return has_log(es, "Network firmware update failed"); });
  for (Action a : {Action(Action::Update{1}), Action(Action::UpdateFile{1, "x.zip"}), Action(Action::WriteSetting{1, 0, 3}),
                   Action(Action::SaveSettings{1}), Action(Action::Jump{1}), Action(Action::FlashLed{1}),
                   Action(Action::RemoveDevice{1})})
    w->send(a);
  w->send(Action::Refresh{});
  w->send(Action::Disconnect{});
  auto events = collect(*w, [](auto& es) { return !es.empty() && es.back().template is<Event::Disconnected>(); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(logs(events), (std::vector<std::string>{"Not connected to a CAN interface"}));
  EXPECT_TRUE(events[1].is<Event::Disconnected>());  // also when there was no connection
}

TEST(WorkerActions, ConnectToAMissingInterfaceReportsTheDriverError) {
  TempHome home;
  Options options;
  options.open_bus = [](asio::any_io_executor, const std::string&)
      -> std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> {
    return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
  };
  auto w = WorkerHandle::spawn_inner(home.firmware_dir(), ConnectRequest{"can9", 1000}, std::move(options));
  ASSERT_TRUE(w);
  auto events = collect(*w, [](auto& es) { return has_log(es, "Failed to open"); });
  std::optional<std::string> error;
  for (auto& e : events)
    if (auto* x = e.get_if<Event::Error>()) error = x->text;
  EXPECT_EQ(error, "打开 can9 失败: IO错误: No such device");
  const auto lines = logs(events);
  EXPECT_EQ(lines[0], "Opening CAN interface can9");
  EXPECT_EQ(lines[1], "Failed to open can9: IO错误: No such device");
}
