#pragma once
// Bootloader devices attached to the virtual CAN bus, each on its own port, with one thread that
// sends their periodic RESET frames. Replies go out on the thread that delivered the request.
//
//   sim::vcan::VirtualBus bus;
//   sim::bootloader::BusDevices boot(bus);
//   auto i = boot.add({.uuid = 0x2A, .product_id = 0x1234});
//   boot.with(i, [](auto& d) { d.faults().silent = true; });
//   auto image = boot.with(i, [](auto& d) { return d.flash(); });

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/bootloader.hpp"
#include "sim/vcan.hpp"

namespace sim::bootloader {

class BusDevices {
 public:
  explicit BusDevices(vcan::VirtualBus bus);
  ~BusDevices();
  BusDevices(const BusDevices&) = delete;
  BusDevices& operator=(const BusDevices&) = delete;

  /// Attaches a new device (port name "boot-<uuid in hex>"); returns its index. Its first RESET
  /// frame goes out at once.
  std::size_t add(Config config);
  /// Runs `f(Device&)` under the devices' lock and returns its result.
  template <typename F>
  auto with(std::size_t index, F&& f) {
    std::lock_guard l(state_->m);
    state_->changed.notify_all();  // faults may change when RESET frames are due
    return std::forward<F>(f)(state_->devices.at(index)->device);
  }
  std::size_t size() const;

 private:
  struct Entry {
    explicit Entry(Config c) : device(c) {}
    Device device;
    std::shared_ptr<vcan::Port> port;
  };
  struct State {
    std::mutex m;
    std::condition_variable changed;
    bool stop = false;
    std::vector<std::unique_ptr<Entry>> devices;
  };
  void run();

  vcan::VirtualBus bus_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// `orv-sim bootloader [--devices N] [--product ID] [--link PATH]`: the devices behind a simulated
/// gateway's IAP tunnel; prints the port path and runs until interrupted.
int bootloader_main(int argc, char** argv);

}  // namespace sim::bootloader
