#include "sim/bootloader_bus.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace sim;
using namespace std::chrono_literals;

// A device on the virtual bus announces itself, takes its node number and answers on the bus.
TEST(BootloaderBus, AnnouncesAndAnswersOnTheVirtualBus) {
  vcan::VirtualBus bus;
  bootloader::BusDevices boot(bus);
  std::mutex m;
  std::vector<bootloader::CanFrame> seen;
  auto host = bus.attach("host", [&](const bootloader::CanFrame& f) {
    std::lock_guard l(m);
    seen.push_back(f);
  });
  boot.add({.uuid = 0x2A, .product_id = 0x1234, .reset_period = 20ms});
  auto count = [&](std::uint32_t id) {
    return [&, id](const std::vector<vcan::Record>& rs) {
      return std::count_if(rs.begin(), rs.end(), [&](auto& r) { return r.frame.id().value() == id; }) >= 2;
    };
  };
  ASSERT_TRUE(bus.wait_records(count(0x500), 2s));  // periodic, under node 0 before assignment
  ASSERT_TRUE(host->send(*bootloader::CanFrame::classic(0x080, {0x2A, 0, 0, 0, 9, 0, 0, 0})));
  ASSERT_TRUE(bus.wait_records(count(0x509), 2s));
  ASSERT_TRUE(host->send(*bootloader::CanFrame::classic(0x589, {2})));
  ASSERT_TRUE(bus.wait_records(
      [](const std::vector<vcan::Record>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](auto& r) { return r.frame.id().value() == 0x589 && r.frame.size() == 6; });
      },
      2s));
  EXPECT_EQ(boot.with(0, [](bootloader::Device& d) { return d.node(); }), 9);
  boot.with(0, [](bootloader::Device& d) { d.faults().silent = true; });
  bus.clear_records();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(bus.records().empty());
}
