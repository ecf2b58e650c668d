// Firmware upgrade over the unthrottled virtual CAN bus: frames per second, frames sent against the
// protocol's minimum for the image (1.00 means no resends), and wall times for several devices.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <numeric>

#include "orv_maintain/client/protocol.hpp"
#include "orv_maintain/device_manager.hpp"
#include "orv_maintain/runtime.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/vcan.hpp"

using namespace orv_maintain;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes both the image each rig sends and the protocol minimum in main(), so the two frame counts
// describe the same transfer.
constexpr std::size_t kImageBytes = 256 * 1024;

// One simulated bus with its devices and a host-side manager, all on a single io_context that
// advances only inside the run_for loops here. Members stand in dependency order, so the context
// and the bus outlive what is built on them.
struct Rig {
  asio::io_context io;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices boot{bus};
  std::shared_ptr<runtime::AsyncDriverRuntime> rt = std::make_shared<runtime::AsyncDriverRuntime>(
      io.get_executor(), transport::Transport::socketcan(bus.driver(io.get_executor(), "host")));
  model::EventSink sink;
  std::unique_ptr<device_manager::IAPDeviceManager> manager;
  std::vector<std::uint8_t> image;

  explicit Rig(int devices) : image(kImageBytes) {
    // The counter wraps at 256, so the image repeats 0x00 to 0xFF.
    std::iota(image.begin(), image.end(), 0);
    // Device i gets UUID 0x100 + i; main() relies on this when it names 0x100 to 0x103 for four
    // devices.
    for (int i = 0; i < devices; ++i)
      boot.add({.uuid = 0x100u + i, .version = 0x0100, .product_id = 1, .reset_period = 200ms,
                .image_crc = sim::bootloader::crc32(image)});
    device_manager::Timing t;
    t.discovery_quiet = 300ms;
    t.fetch_delay = 10ms;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      manager = co_await device_manager::IAPDeviceManager::create(rt, std::make_shared<const firmware::FirmwareLoader>(), sink, t);
      co_await manager->start_discovery(2s);
      done = true;
    }, asio::detached);
    while (!done) io.run_for(5ms);
    // Throws away what discovery queued, so upgrade() starts from a drained sink.
    sink.drain();
  }
  // Release is a coroutine, so the context must be run until it ends; the manager, created on this
  // runtime, goes first.
  ~Rig() {
    manager.reset();
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await rt->release();
      done = true;
    }, asio::detached);
    while (!done) io.run_for(5ms);
  }

  /// Starts upgrades of `uuids` at once and runs until all have finished; returns the wall time.
  std::chrono::duration<double> upgrade(std::vector<std::uint32_t> uuids) {
    firmware::Firmware fw;
    fw.data = image;
    fw.info.size = image.size();
    const auto t0 = Clock::now();
    for (auto u : uuids)
      if (!manager->spawn_upgrade(u, fw)) std::fprintf(stderr, "spawn failed\n");
    std::size_t finished = 0;
    while (finished < uuids.size()) {
      // Completion is noticed only between slices, so the returned time can include up to about 2
      // ms of waiting.
      io.run_for(2ms);
      for (auto& e : sink.drain())
        if (auto* f = e.get_if<model::Event::UpdateFinished>()) {
          // A failed upgrade counts as finished too, otherwise the loop would wait for it forever.
          ++finished;
          if (!f->ok) std::fprintf(stderr, "upgrade of 0x%08X failed: %s\n", f->uuid, f->error.value_or("").c_str());
        }
    }
    return Clock::now() - t0;
  }
};

}  // namespace

int main() {
  const auto minimum = client::protocol::minimum_upgrade_requests(2048, kImageBytes);
  {
    Rig rig(1);
    // Drops the discovery traffic, so that only frames from the upgrade are counted.
    rig.bus.clear_records();
    const auto wall = rig.upgrade({0x100});
    std::size_t host = 0, all = 0;
    for (auto& r : rig.bus.records()) {
      // RESET frames enter neither count. Of the rest, all give the bus rate, and those from
      // "host", the name Rig gives its driver, give the resend ratio.
      if (client::protocol::is_reset(r.frame)) continue;
      ++all;
      host += r.sender == "host";
    }
    std::printf("one device, %zu KiB image: %.3f s, %.0f frames/s on the bus\n", kImageBytes / 1024, wall.count(),
                all / wall.count());
    std::printf("frames sent / protocol minimum: %zu / %llu = %.2f\n", host, static_cast<unsigned long long>(minimum),
                double(host) / double(minimum));
  }
  {
    Rig rig(4);
    const auto t0 = Clock::now();
    for (std::uint32_t u = 0x100; u < 0x104; ++u) rig.upgrade({u});
    std::printf("four devices in sequence: %.3f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  {
    Rig rig(2);
    std::printf("two devices at once: %.3f s\n", rig.upgrade({0x100, 0x101}).count());
  }
}
