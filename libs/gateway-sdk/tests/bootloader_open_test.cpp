#include "canopen_gateway_sdk/bootloader.hpp"

#include "bootloader_support.hpp"

#include <filesystem>

using namespace gw_test;
using sdk::OpenMode;

namespace {

// Descriptors of this process that are open on `path` (the simulator keeps one of its own).
int open_descriptors_on(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(e.path(), rec) == path) ++n;
  }
  return n;
}

sdk::UpdateOptions options(std::chrono::milliseconds deadline, std::chrono::milliseconds poll) {
  sdk::UpdateOptions o;
  o.open_timeout = deadline;
  o.poll_interval = poll;
  o.info_timeout = 150ms;
  return o;
}

// open_in_mode's result is not default-constructible, which co_spawn's completion needs.
std::optional<sdk::SdkResult<sdk::OpenedGateway>> open(asio::io_context& io, std::string port, OpenMode mode,
                                                       sdk::UpdateOptions o) {
  auto r = run(io, [](std::string p, OpenMode m, sdk::UpdateOptions opt)
                       -> asio::awaitable<std::optional<sdk::SdkResult<sdk::OpenedGateway>>> {
    co_return co_await sdk::open_in_mode(std::move(p), m, opt);
  }(std::move(port), mode, o));
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace

TEST(OpenInMode, ApplicationAnsweringKeepsTheBootloaderWaitGoingUntilTheDeadline) {
  GatewayRig rig;  // stays in application mode
  asio::io_context io;
  const int before = open_descriptors_on(rig.path);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = open(io, rig.path, OpenMode::Bootloader, options(400ms, 50ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().display(), "gateway update error: timed out opening " + rig.path + " in bootloader mode");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + 1000ms);  // one last attempt at most, on a loaded machine
  // One info request per attempt, an attempt every poll interval; every attempt's port closed again.
  // The answer of the application ended no attempt early: another one followed. (How many fit in
  // the deadline depends on how fast a loaded machine opens and closes the port, and the simulator
  // may read the last request after the open returned.)
  EXPECT_TRUE(rig.gw.wait_received(codec::cmd::kInfoRequest, 2, 5000ms));
  EXPECT_LE(rig.gw.received(codec::cmd::kInfoRequest).size(), 10u);
  EXPECT_EQ(open_descriptors_on(rig.path), before);
}

TEST(OpenInMode, ReturnsAClientInTheWantedMode) {
  GatewayRig rig;
  asio::io_context io;
  const int before = open_descriptors_on(rig.path);
  auto o = options(300ms, 50ms);
  o.info_timeout = 2000ms;  // one attempt, however late a loaded machine answers it
  auto r = open(io, rig.path, OpenMode::App, o);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
  EXPECT_FALSE((*r)->info.bootloader_running());
  EXPECT_EQ((*r)->info.app_version, 0x0102u);
  EXPECT_EQ(rig.gw.received(codec::cmd::kInfoRequest).size(), 1u);
  // The client is live.
  auto again = run(io, (*r)->client.query_info(200ms));
  EXPECT_TRUE(again && *again);
  EXPECT_EQ(open_descriptors_on(rig.path), before + 1);
  (*r)->client.close();
  pump(io, 20ms);
}

TEST(OpenInMode, ZeroDeadlineMakesExactlyOneAttempt) {
  GatewayRig rig;
  asio::io_context io;
  auto r = open(io, rig.path, OpenMode::Bootloader, options(0ms, 50ms));
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(rig.gw.wait_received(codec::cmd::kInfoRequest, 1, 5000ms)) << "the simulator reads it";
  EXPECT_EQ(rig.gw.received(codec::cmd::kInfoRequest).size(), 1u);
}

TEST(OpenInMode, PortsThatDoNotOpenOrStaySilentAreRetried) {
  asio::io_context io;
  const auto t0 = std::chrono::steady_clock::now();
  auto missing = open(io, "/dev/orv-no-such-port", OpenMode::App, options(150ms, 30ms));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().display(), "gateway update error: timed out opening /dev/orv-no-such-port in app mode");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  // A gateway that never answers: each attempt waits its info time-out, then the next one starts.
  GatewayRig rig;
  const int before = open_descriptors_on(rig.path);
  for (int i = 0; i < 10; ++i) rig.gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
  auto o = options(400ms, 20ms);
  o.info_timeout = 50ms;
  auto silent = open(io, rig.path, OpenMode::App, o);
  ASSERT_TRUE(silent && !*silent);
  EXPECT_GE(rig.gw.received(codec::cmd::kInfoRequest).size(), 2u);
  EXPECT_EQ(open_descriptors_on(rig.path), before);
}
