/*
 * Runs an external probe program with a preloaded shim library and checks how its CAN sockets
 * behave. In the first test the probe's frames reach an in-process virtual bus through a server
 * socket, a scripted peer on that bus answers them, and the probe's printed output is compared
 * with the expected text. The second test runs the same probe with no server socket set and looks
 * only at its exit code.
 */
#include "sim/vcan_server.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using sim::vcan::CanFrame;

namespace {

CanFrame frame(std::uint32_t raw, std::initializer_list<std::uint8_t> d = {}) { return *CanFrame::classic(raw, d); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/orv-vcan-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(VcanPreload, RawSocketProgramTalksToAPeerThroughItsFilter) {
  TempDir dir;
  sim::vcan::VirtualBus bus;
  auto server = sim::vcan::BusServer::start(dir.path / "vcan.sock", {{"vcan0", bus}});
  ASSERT_TRUE(server) << server.error();

  // The peer answers the probe's steps as they show up on the bus.
  std::mutex m;
  std::vector<CanFrame> seen;
  std::shared_ptr<sim::vcan::Port> peer;  // set here, read on the bus server's thread: under m
  auto attached = bus.attach("peer", [&](const CanFrame& f) {
    std::shared_ptr<sim::vcan::Port> self;
    {
      std::lock_guard l(m);
      seen.push_back(f);
      // Copying the pointer under m lets the sends below run with the lock released.
      self = peer;
    }
    if (!self) return;
    if (f.id().value() == 0x605) {
      // Five frames go out, but the expected output lists only 585, 5FF and 80000590, so 123 and
      // 700 must be filtered out before the probe reads them.
      for (auto id : {0x123u, 0x585u, 0x700u, 0x5FFu, 0x8000'0590u}) self->send(frame(id, {0x11, 0x22}));
    } else if (f.id().value() == 0x077) {
      self->send(frame(0x701, {0x05}));
    }
  });
  {
    std::lock_guard l(m);
    peer = attached;
  }

  const auto out = dir.path / "probe.out";
  const std::string cmd = "ORV_VCAN_SOCKET=" + (dir.path / "vcan.sock").string() + " LD_PRELOAD=" + ORV_VCAN_PRELOAD +
                          " timeout 20 " + ORV_VCAN_PROBE + " > " + out.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // If the probe hangs, timeout ends it after 20 seconds and exits with 124, which fails here and
  // prints whatever the probe wrote.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_EQ(text.str(),
            "ifindex 100 nametoindex 100 indextoname vcan0\n"
            "from 1 vcan0 -\n"
            "rx 585 11 22\n"
            "rx 5FF 11 22\n"
            "rx 80000590 11 22\n"
            "driver rx 701 1\n"
            "done\n");
  std::lock_guard l(m);
  // Exactly two means the peer's callback must not receive its own six replies.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], frame(0x605, {0x40, 0x00, 0x10, 0x00}));
  EXPECT_EQ(seen[1], frame(0x077));
  // Every probe socket went away with the probe.
  for (int i = 0; i < 100 && (*server)->bound_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*server)->bound_count(), 0u);
}

TEST(VcanPreload, WithoutAServerTheShimPassesThrough) {
  // No ORV_VCAN_SOCKET: AF_CAN behaves as this kernel's does (fails cleanly) and nothing else changes.
  const std::string cmd = std::string("env -u ORV_VCAN_SOCKET LD_PRELOAD=") + ORV_VCAN_PRELOAD + " " +
                          ORV_VCAN_PROBE + " > /dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // Exactly 1 is required because the shell reports death by a signal as 128 plus its number, so a
  // crash cannot pass as a clean failure.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
