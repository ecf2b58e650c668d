/*
 * Runs the device manager against simulated bootloader devices on a test bus and judges it by the
 * events it emits and the frames the host sends. A test adds devices, calls start(), then lets
 * run_until() move the bus forward and collect events until enough of one kind have arrived. After
 * that it compares the manager's records with what the simulated device itself holds. Most waits
 * are real time, so limits are generous and the timings are shortened where a test allows it.
 */
#include "orv_maintain/device_manager.hpp"

#include <gtest/gtest.h>

#include "iap_bus_fixture.hpp"

using namespace orv_maintain;
using namespace orv_maintain::device_manager;
using namespace std::chrono_literals;
using model::Event;
using sim::bootloader::Device;

namespace {

// Only the fields set here are shortened; the others keep their defaults, and a test that depends
// on one of those sets it itself.
Timing fast() {
  Timing t;
  t.fetch_delay = 10ms;
  t.refresh_pause = 5ms;
  t.waits = {200ms, 300ms, 200ms, 200ms};
  return t;
}

struct ManagerFixture : iap_test::BusFixture {
  model::EventSink sink;
  std::vector<Event> events;
  std::unique_ptr<IAPDeviceManager> manager;

  // Kept apart from construction so that a test can add devices, inject faults or take a node lock
  // before the manager sees the first frame.
  void start(Timing t = fast()) {
    manager = run(IAPDeviceManager::create(runtime, std::make_shared<const firmware::FirmwareLoader>(), sink, t));
  }
  // The destructor body runs before members and base are torn down, so the manager goes while the
  // sink and the runtime it was given still exist.
  ~ManagerFixture() { manager.reset(); }

  /// Runs the bus until `pred(events)` holds or `limit` passes.
  bool run_until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Drained events are appended and never cleared, so the predicate judges the whole history:
      // waiting for a first event that has already been collected returns without running the bus.
      // This loop is the only place that moves events out of the sink.
      for (auto& e : sink.drain()) events.push_back(std::move(e));
      if (pred(events)) return true;
      run_for(10ms);
    }
    return false;
  }
  template <typename K>
  std::vector<K> of() const {
    std::vector<K> out;
    for (auto& e : events)
      if (auto* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }
  template <typename K>
  static std::function<bool(const std::vector<Event>&)> count_of(std::size_t n) {
    // Asks for at least n, because one 10 ms slice may bring several events at once. Tests that
    // need an exact number check the size of of<K>() afterwards.
    return [n](const std::vector<Event>& es) {
      return std::size_t(std::count_if(es.begin(), es.end(), [](auto& e) { return e.template is<K>(); })) >= n;
    };
  }
};

}  // namespace

TEST(FindFreeNodeId, TakesTheLowestUnusedNumber) {
  auto with_nodes = [](std::initializer_list<int> nodes) {
    DeviceMap m;
    std::uint32_t uuid = 100;
    for (int n : nodes) m[uuid++].node_id = static_cast<std::uint8_t>(n);
    // The loop has already advanced uuid past the last record, so this adds a new one instead of
    // clearing a node.
    m[uuid].node_id = std::nullopt;  // records without a node are ignored
    return m;
  };
  EXPECT_EQ(find_free_node_id({}), 1);
  // The gap at 3 is taken, not the number after the highest, 5.
  EXPECT_EQ(find_free_node_id(with_nodes({1, 2, 4})), 3);
  DeviceMap full;
  // With 1 to 127 all in use the result is empty; neither 0 nor 128 is handed out.
  for (int n = 1; n <= 127; ++n) full[n].node_id = static_cast<std::uint8_t>(n);
  EXPECT_EQ(find_free_node_id(full), std::nullopt);
}

TEST(IapDeviceManager, RegistersANewDeviceAndFetchesItsDetails) {
  ManagerFixture f;
  f.boot->add({.uuid = 0x11223344, .version = 0x0102, .product_id = 0x1234, .firmware_version = 0x0105,
               .settings = {7, 250, 1}, .reset_period = 50ms});
  f.start();
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceUpdated>(1), 20s));

  auto added = f.of<Event::DeviceAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].device.uuid, 0x11223344u);
  EXPECT_EQ(added[0].device.node_id, 1);
  EXPECT_EQ(added[0].device.version, 0x0102u);
  EXPECT_EQ(added[0].device.product_id, 0x1234);
  // The device is announced as soon as it has a node; its details are fetched later and arrive
  // with DeviceUpdated.
  EXPECT_FALSE(added[0].device.info);

  std::optional<can_driver::CanFrame> set_node;
  // Keeps the last matching frame, should the request have been sent more than once.
  for (auto& fr : f.host_frames())
    if (fr.id().value() == 0x080) set_node = fr;
  ASSERT_TRUE(set_node);
  EXPECT_EQ(std::vector<std::uint8_t>(set_node->data().begin(), set_node->data().end()),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0}));

  const auto updated = f.of<Event::DeviceUpdated>()[0].device;
  ASSERT_TRUE(updated.info);
  EXPECT_EQ(updated.info->page_size, 2048u);
  EXPECT_EQ(updated.version, 0x0105u);  // the reply's firmware version replaces the announced one
  EXPECT_EQ(updated.can_id, 7u);
  EXPECT_EQ(updated.can_baudrate, 250u);
  EXPECT_EQ(updated.protocol, 1u);
  // The simulated device must have taken the number too, not just the manager's record.
  EXPECT_EQ(f.boot->with(0, [](Device& d) { return d.node(); }), 1);
}

TEST(IapDeviceManager, TwoDevicesGetNodesOneAndTwo) {
  ManagerFixture f;
  f.boot->add({.uuid = 0xA1, .reset_period = 40ms});
  f.boot->add({.uuid = 0xB2, .reset_period = 40ms});
  f.start();
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceUpdated>(2), 20s));
  std::map<std::uint32_t, std::uint8_t> nodes;
  for (auto& a : f.of<Event::DeviceAdded>()) nodes[a.device.uuid] = *a.device.node_id;
  ASSERT_EQ(nodes.size(), 2u);
  // Which device is seen first is not fixed, so the numbers are compared as a set, and then device
  // by device.
  std::set<std::uint8_t> used{nodes[0xA1], nodes[0xB2]};
  EXPECT_EQ(used, (std::set<std::uint8_t>{1, 2}));
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(f.boot->with(i, [](Device& d) { return d.node(); }), nodes[i == 0 ? 0xA1 : 0xB2]);
}

TEST(IapDeviceManager, SilentDeviceIsRemovedAfterThreeSeconds) {
  ManagerFixture f;
  f.boot->add({.uuid = 0x2A, .reset_period = 100ms});
  f.start(Timing{});  // the product's waits: 3 s of silence, sweeps every 500 ms
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceUpdated>(1), 20s));
  // Silenced only after its details are in, so the removal concerns a fully registered device.
  f.boot->with(0, [](Device& d) { d.faults().silent = true; });
  const auto silent_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceRemoved>(1), 20s));
  const auto after = std::chrono::steady_clock::now() - silent_since;
  // 3 s after the last announcement, which came up to one period (more on a loaded machine)
  // before the silence; sweeps run every 500 ms.
  EXPECT_GE(after, 2500ms);
  // At the latest, 3 s of silence plus one 500 ms sweep make 3.5 s; the remaining second is slack
  // for a slow machine.
  EXPECT_LE(after, 4500ms);
  auto removed = f.of<Event::DeviceRemoved>();
  EXPECT_EQ(removed[0].uuid, 0x2Au);
  EXPECT_EQ(removed[0].reason, "offline");
  EXPECT_TRUE(f.manager->devices().empty());
}

TEST(IapDeviceManager, FailedSettingReadLeavesTheRecordAlone) {
  ManagerFixture f;
  f.boot->add({.uuid = 0x2A, .reset_period = 50ms});
  f.boot->with(0, [](Device& d) {
    d.faults().nack_code = sim::bootloader::code::kReadSettings;
    // Counted from zero: read 0 is answered and read 1 is refused.
    d.faults().nth = 1;  // the bit rate of the first fetch
  });
  Timing t = fast();
  t.refetch_after = 200ms;
  f.start(t);
  // The next RESET frames start another fetch, which succeeds.
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceUpdated>(1), 20s));
  auto records = f.manager->devices();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].info && records[0].can_id && records[0].can_baudrate && records[0].protocol);
  // GET_INFO and READ_SETTINGS 0, 1 (refused) of the first fetch came before anything was stored.
  std::vector<std::uint32_t> codes;
  // The mask drops the node number, so 0x581 becomes 0x580 and only the function codes are
  // compared.
  for (auto& fr : f.host_frames()) codes.push_back(fr.id().value() & 0x780);
  EXPECT_EQ(std::vector<std::uint32_t>(codes.begin(), codes.begin() + 4),
            (std::vector<std::uint32_t>{0x080, 0x100, 0x580, 0x580}));
  EXPECT_EQ(codes[4], 0x100u) << "after the refusal, no further read of that fetch";
}

TEST(IapDeviceManager, BusyNodeIsNotFetched) {
  ManagerFixture f;
  f.boot->add({.uuid = 0x2A, .reset_period = 50ms});
  // Someone (an upgrade) holds node 1 before the device is even seen.
  auto lock = f.run(f.runtime->acquire_node_lock(1));
  // Node 1 is what the first device gets on an empty map. The result must stay in scope, as it
  // stands for the held lock during the whole test.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  f.start();
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceAdded>(1), 20s));
  f.run_for(300ms);
  for (auto& fr : f.host_frames()) EXPECT_EQ(fr.id().value(), 0x080u) << "only SET_NODE_ID while busy";
  EXPECT_TRUE(f.of<Event::DeviceUpdated>().empty());
}

TEST(IapDeviceManager, DiscoveryEndsSoonAfterTheLastNewDevice) {
  ManagerFixture f;
  f.boot->add({.uuid = 0x2A, .reset_period = 50ms});
  Timing t = fast();
  t.discovery_quiet = 300ms;
  f.start(t);
  const auto t0 = std::chrono::steady_clock::now();
  auto found = f.run(f.manager->start_discovery(4s));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].info);  // details fetched before it returns
  // Far below the 4 s limit, so the call ended through the 300 ms quiet period and not by running
  // out of time.
  EXPECT_LT(took, 2s);
}

TEST(IapDeviceManagerUpgrade, ProgressAndOneFinalResult) {
  ManagerFixture f;
  std::vector<std::uint8_t> image(3000, 0x5A);
  // A 512-byte page makes the 3000-byte image span six blocks, and the device is given the CRC of
  // exactly this image to expect.
  f.boot->add({.uuid = 0x2A, .page_size = 512, .reset_period = 50ms,
               .image_crc = sim::bootloader::crc32(image)});
  f.start();
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::DeviceUpdated>(1), 20s));
  firmware::Firmware fw;
  fw.data = image;
  // The package is assembled by hand without the loader, so the size has to be set to match the
  // data.
  fw.info.size = image.size();
  ASSERT_TRUE(f.manager->spawn_upgrade(0x2A, fw));
  ASSERT_TRUE(f.run_until(ManagerFixture::count_of<Event::UpdateFinished>(1), 20s));
  f.run_for(100ms);
  auto done = f.of<Event::UpdateFinished>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ok) << done[0].error.value_or("");
  auto cell = f.manager->get_progress_arc(0x2A);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->get().state, client::state::Completed);
  EXPECT_EQ(f.boot->with(0, [](Device& d) { return d.flash(); }), image);

  // An unknown uuid is reported through the return value at once, not through a later event.
  EXPECT_EQ(f.manager->spawn_upgrade(0x99, fw).error().to_string(), "Device not found");
  firmware::Firmware empty;
  EXPECT_FALSE(f.manager->spawn_upgrade(0x2A, empty));  // nothing to write is refused up front
}
