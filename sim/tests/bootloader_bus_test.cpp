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

// Two devices under one node number both answer the host, and never each other.
TEST(BootloaderBus, DevicesSharingANodeIdAnswerTheHostOnly) {
  vcan::VirtualBus bus;
  bootloader::BusDevices boot(bus);
  auto host = bus.attach("host", [](const bootloader::CanFrame&) {});
  boot.add({.uuid = 0x2A, .product_id = 0x1234, .reset_period = 20ms});
  boot.add({.uuid = 0x3C, .product_id = 0x1234, .reset_period = 20ms});
  for (std::uint8_t uuid : {0x2A, 0x3C})
    ASSERT_TRUE(host->send(*bootloader::CanFrame::classic(0x080, {uuid, 0, 0, 0, 5, 0, 0, 0})));
  ASSERT_TRUE(bus.wait_records(
      [](const std::vector<vcan::Record>& rs) {
        return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.frame.id().value() == 0x505; }) >= 2;
      },
      2s));
  bus.clear_records();
  // Each request code once: a reply carries the request's identifier, so a sibling would take it
  // for a request of its own.
  for (std::uint32_t code : {0x100u, 0x180u, 0x200u, 0x280u, 0x300u, 0x380u, 0x400u, 0x580u, 0x600u, 0x680u})
    ASSERT_TRUE(host->send(*bootloader::CanFrame::classic(code + 5, {0x79, 0x01})));
  std::this_thread::sleep_for(100ms);
  std::size_t from_devices = 0;
  for (const auto& r : bus.records())
    if (r.sender != "host" && (r.frame.id().value() & 0x780) != 0x500) ++from_devices;
  EXPECT_GT(from_devices, 0u);
  EXPECT_LE(from_devices, 40u);  // at most a few replies per request and device, no echoes
}
