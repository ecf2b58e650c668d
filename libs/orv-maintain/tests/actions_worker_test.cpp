// The worker's actions while connected to the virtual bus.
#include "orv_maintain/worker.hpp"

#include <gtest/gtest.h>

#include "worker_bus_fixture.hpp"

using namespace orv_maintain;
using namespace orv_maintain::worker;
using namespace worker_test;
using sim::bootloader::Device;

namespace {

// A worker already connected to a bus with `devices` bootloaders, whose UUIDs count up from 0x2A,
// so the second is 0x2B. GoogleTest's ASSERT macros cannot be used in a constructor, so the
// outcome goes into `connected_ok` and each test asserts it before doing anything else.
struct Connected : WorkerBus {
  explicit Connected(int devices = 1) {
    for (int i = 0; i < devices; ++i)
      boot.add({.uuid = 0x2Au + i, .version = 0x0100, .product_id = 0x1234, .firmware_version = 0x0100,
                .reset_period = 50ms});
    start(options());
    connected_ok = connected(devices);
  }
  /// Sends `a` and waits for a log line starting with `prefix`; returns that line.
  std::string act(Action a, std::string_view prefix) {
    worker->send(std::move(a));
    std::string line;
    // Lines returned by earlier calls are skipped, because the collected events still hold them.
    // The comparison is on the whole text, so an action that logs exactly the same line a second
    // time cannot be awaited this way. If nothing matches, `line` stays empty and the caller's
    // comparison fails.
    until([&](auto& es) {
      for (auto& t : logs(es))
        if (t.starts_with(prefix) && std::ranges::count(seen, t) == 0) {
          line = t;
          return true;
        }
      return false;
    });
    seen.push_back(line);
    return line;
  }
  std::vector<std::string> seen;
  bool connected_ok = false;
};

}  // namespace

TEST(WorkerDeviceCommands, EachSendsItsRequestAndLogsTheOutcome) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  struct Case {
    Action action;
    const char* prefix;
    const char* want;
    // The command code plus the node number in the low seven bits: 0x681 is 0x680 for node 1. Zero
    // means that no request may appear.
    std::uint32_t id;  // the request on the bus
  };
  const Case cases[] = {
      {Action::SaveSettings{0x2A}, "Settings saved", "Settings saved for 0x0000002A", 0x681},
      {Action::FlashLed{0x2A}, "Locate LED", "Locate LED triggered for 0x0000002A", 0x401},
      {Action::WriteSetting{0x2A, 0, 9}, "Set CAN_ID", "Set CAN_ID=9 for 0x0000002A", 0x601},
      {Action::Jump{0x2A}, "Device 0x0000002A", "Device 0x0000002A jumped to app", 0x381},
      {Action::FlashLed{0x77}, "Locate LED failed", "Locate LED failed for 0x00000077: Device not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Drops the traffic of connecting and of the previous case, so that the count below covers
    // this action alone.
    f.bus.clear_records();
    EXPECT_EQ(f.act(c.action, c.prefix), c.want);
    auto host = f.host_records();
    if (c.id) {
      ASSERT_EQ(host.size(), 1u);
      EXPECT_EQ(host[0].frame.id().value(), c.id);
    } else {
      // An unknown UUID is turned down before anything reaches the bus.
      EXPECT_TRUE(host.empty());
    }
  }
  f.boot.with(0, [](Device& d) {
    EXPECT_EQ(d.led_flashes(), 1);
    EXPECT_EQ(d.working_settings()[0], 9u);
    EXPECT_TRUE(d.in_application());
  });
  // The jump marks the device completed.
  const auto last = f.of<Event::DeviceUpdated>().back().device;
  ASSERT_TRUE(last.progress);
  EXPECT_EQ(last.progress->state, client::state::Completed);
}

TEST(WorkerDeviceCommands, JumpWithoutReplyFailsAndLeavesProgressAlone) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  // The device stays silent on this one command, so the jump fails for want of a reply rather than
  // by a refusal.
  f.boot.with(0, [](Device& d) { d.faults().no_reply_code = sim::bootloader::code::kJumpToApp; });
  EXPECT_EQ(f.act(Action::Jump{0x2A}, "Jump failed"), "Jump failed for 0x0000002A: Jump failed");
  EXPECT_FALSE(f.of<Event::DeviceUpdated>().back().device.progress);
}

TEST(WorkerDeviceCommands, AJumpAfterAFailedUpdateLeavesItFailed) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  write_package(f.home.firmware_dir(), "fw.zip", 0x1234, "2.0", image_of(300, 1));
  // Refusing the last step lets the whole image go through first, so the update fails at its very
  // end while the device can still answer a jump.
  f.boot.with(0, [](Device& d) { d.faults().nack_code = sim::bootloader::code::kUpgradeFinish; });
  f.worker->send(Action::UpdateFile{0x2A, f.home.firmware_dir() / "fw.zip"});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::UpdateFinished>(1)));
  ASSERT_FALSE(f.of<Event::UpdateFinished>()[0].ok);
  EXPECT_EQ(f.act(Action::Jump{0x2A}, "Device 0x0000002A"), "Device 0x0000002A jumped to app");
  const auto last = f.of<Event::DeviceUpdated>().back().device;
  ASSERT_TRUE(last.progress);
  // A successful jump marks a device Completed in other cases, but here that would hide the failed
  // update. The status shown to the user is derived from the same snapshot and has to agree.
  EXPECT_EQ(last.progress->state, client::state::Failed);
  EXPECT_TRUE(model::DeviceUi::from_snapshot(last).status.is<model::DeviceStatus::Failed>());
}

TEST(WorkerDeviceCommands, ABusyNodeRefusesAtOnce) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  const auto image = image_of(20000, 1);
  write_package(f.home.firmware_dir(), "big.zip", 0x1234, "3.0", image);
  f.worker->send(Action::RescanFirmware{});
  // Slow data frames keep the upgrade running while the command comes in.
  f.bus.add_fault(sim::vcan::Fault::delay_by(1ms).matching([](const can_driver::CanFrame& fr) {
    // Masking with 0x780 removes the node bits, which leaves 0x280, the code of the data frames.
    // The 20000 bytes need at least 2500 frames of eight bytes, so the delay stretches the
    // transfer over the rest of the test.
    return (fr.id().value() & 0x780) == 0x280;
  }));
  f.worker->send(Action::UpdateFile{0x2A, f.home.firmware_dir() / "big.zip"});
  // Waiting for the Writing state makes sure the next command meets an upgrade that is under way,
  // not one still queued.
  ASSERT_TRUE(f.until([](auto& es) {
    return std::any_of(es.begin(), es.end(), [](auto& e) {
      auto* p = e.template get_if<Event::DeviceProgress>();
      return p && p->device.progress->state == client::state::Writing;
    });
  }));
  const auto before = f.host_records().size();
  EXPECT_EQ(f.act(Action::FlashLed{0x2A}, "Locate LED failed"),
            "Locate LED failed for 0x0000002A: Device busy (updating), try again later");
  // 0x401 would be the LED request to node 1; it must not slip in between the frames of the
  // upgrade.
  for (auto& r : f.host_records()) EXPECT_NE(r.frame.id().value(), 0x401u);
  EXPECT_GE(f.host_records().size(), before);
}

TEST(WorkerUpdateActions, RefusedStartsSayWhy) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  write_package(f.home.firmware_dir(), "other.zip", 0x0042, "1.0", image_of(100, 0));
  // The package just written is for product 0x0042 and the device is product 0x1234, so a plain
  // update has nothing to offer. Naming the file gets past that point and reaches the product
  // check instead.
  EXPECT_EQ(f.act(Action::Update{0x2A}, "Failed to start update"),
            "Failed to start update for 0x0000002A: No firmware available");
  EXPECT_EQ(f.act(Action::UpdateFile{0x2A, f.home.firmware_dir() / "other.zip"}, "Failed to start update"),
            "Failed to start update for 0x0000002A: Firmware product=0x0042 does not match product=0x1234 of device 0x0000002A");
  // The loader's reason, in the worker's language, as `firmware list` gives it.
  EXPECT_EQ(f.act(Action::UpdateFile{0x2A, f.home.firmware_dir() / "missing.zip"}, "Failed to start update"),
            "Failed to start update for 0x0000002A: Cannot load the firmware file: Cannot read the firmware file \"" +
                (f.home.firmware_dir() / "missing.zip").string() + "\"");
  EXPECT_EQ(f.act(Action::Update{0x99}, "Failed to start update"), "Failed to start update for 0x00000099: Device not found");
  // The start is announced before the checks, so the three refused attempts on 0x2A log it too.
  // The attempt on 0x99 names another UUID and does not count here.
  EXPECT_EQ(std::ranges::count(logs(f.events), std::string("Starting firmware update for 0x0000002A…")), 3);
}

TEST(WorkerUpdateActions, RescanOffersANewPackageToKnownDevices) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  ASSERT_FALSE(f.of<Event::DeviceUpdated>().back().device.available_firmware);
  write_package(f.home.firmware_dir(), "new.zip", 0x1234, "1.5", image_of(100, 0));
  // Taken before the rescan, so that the wait below needs an update newer than those already
  // collected.
  const auto updates = f.of<Event::DeviceUpdated>().size();
  f.worker->send(Action::RescanFirmware{});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::DeviceUpdated>(updates + 1)));
  const auto d = f.of<Event::DeviceUpdated>().back().device;
  ASSERT_TRUE(d.available_firmware);
  EXPECT_EQ(d.available_firmware->version, "1.5");
  auto statuses = f.of<Event::FirmwareStatus>();
  EXPECT_EQ(statuses.back().count, 1u);
}

TEST(WorkerListActions, RefreshAndRemove) {
  Connected f(2);
  ASSERT_TRUE(f.connected_ok);
  // One device stops answering: the refresh drops it as offline.
  f.boot.with(1, [](Device& d) { d.faults().silent = true; });
  f.worker->send(Action::Refresh{});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::RefreshDone>(1)));
  auto done = f.of<Event::RefreshDone>();
  EXPECT_EQ(done[0].online, 1u);
  EXPECT_EQ(done[0].removed, 1u);
  auto removed = f.of<Event::DeviceRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].uuid, 0x2Bu);
  // The reason tells a device dropped by a refresh from one removed by hand, which reports
  // "manual" below.
  EXPECT_EQ(removed[0].reason, "offline");
  EXPECT_TRUE(has_line(f.events, "Refreshing device list…"));

  EXPECT_EQ(f.act(Action::RemoveDevice{0x2A}, "Removed device"), "Removed device 0x0000002A");
  EXPECT_EQ(f.of<Event::DeviceRemoved>().back().reason, "manual");
  // An unknown UUID is still reported.
  EXPECT_EQ(f.act(Action::RemoveDevice{0x5555}, "Removed device"), "Removed device 0x00005555");

  // A refresh of an empty table: done at once with nothing counted. (The device announces again
  // and is registered anew meanwhile, so empty the table first.)
  f.boot.with(0, [](Device& d) { d.faults().silent = true; });
  // Sent directly, since the log line for 0x2A was already returned once and `act` would skip it.
  // The device is silent by now, so it cannot register again before the refresh runs.
  f.worker->send(Action::RemoveDevice{0x2A});
  f.worker->send(Action::Refresh{});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::RefreshDone>(2)));
  EXPECT_EQ(f.of<Event::RefreshDone>().back(), (Event::RefreshDone{0, 0}));
}

TEST(WorkerConnectActions, ReconnectDisconnectsFirstAndFetchIsSingle) {
  Connected f;
  ASSERT_TRUE(f.connected_ok);
  // No Disconnect is sent by the test; the worker has to close the running connection by itself.
  f.worker->send(Action::Connect{"vcan0", std::nullopt});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::Connected>(2)));
  const auto disc = first_index<Event::Disconnected>(f.events);
  // Stays -1 if there is no second Connected event, which makes the order check below fail, as
  // `disc` is at least 0 there.
  std::ptrdiff_t second = -1;
  for (std::size_t i = 0, n = 0; i < f.events.size(); ++i)
    if (f.events[i].is<Event::Connected>() && ++n == 2) second = static_cast<std::ptrdiff_t>(i);
  ASSERT_GE(disc, 0);
  EXPECT_LT(disc, second);

  // Two fetches in a row: the second finds the first still running.
  f.worker->send(Action::FetchRemote{});
  f.worker->send(Action::FetchRemote{});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Network firmware fetch already in progress"); }, 3s));
}
