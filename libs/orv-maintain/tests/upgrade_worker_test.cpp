// The worker end to end on the virtual bus: connect, discovery, updates, settings, faults.
#include "orv_maintain/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>

#include "orv_maintain/client/protocol.hpp"
#include "worker_bus_fixture.hpp"

using namespace orv_maintain;
using namespace orv_maintain::worker;
using namespace worker_test;
using sim::bootloader::Device;
namespace proto = orv_maintain::client::protocol;

TEST(WorkerConnect, ReportsConnectionThenDevicesInOrder) {
  WorkerBus f;
  f.boot.add({.uuid = 0x2A, .product_id = 0x1234, .settings = {3, 500, 0}, .reset_period = 50ms});
  f.start(f.options());
  ASSERT_TRUE(f.connected(1));
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::DeviceUpdated>(1)));
  const auto& es = f.events;
  const auto connected = first_index<Event::Connected>(es);
  std::ptrdiff_t status = -1;  // the connection's, not the start-up scan's
  for (auto i = connected; i >= 0 && i < static_cast<std::ptrdiff_t>(es.size()); ++i)
    if (es[i].is<Event::FirmwareStatus>()) {
      status = i;
      break;
    }
  const auto added = first_index<Event::DeviceAdded>(es);
  const auto found = first_index<Event::Log>(es, [](auto& l) { return l.text == "Found 1 device(s)"; });
  ASSERT_GE(connected, 0);
  EXPECT_EQ(es[connected].get_if<Event::Connected>()->interface, "vcan0");
  EXPECT_LT(connected, status);
  EXPECT_LT(status, added);
  EXPECT_LT(added, found);
  ASSERT_LT(found + 1, static_cast<std::ptrdiff_t>(es.size()));
  const auto* updated = es[found + 1].get_if<Event::DeviceUpdated>();
  ASSERT_TRUE(updated) << "the discovered devices follow the count";
  EXPECT_EQ(updated->device.uuid, 0x2Au);
  EXPECT_EQ(updated->device.node_id, 1);
  EXPECT_TRUE(updated->device.info);
  EXPECT_EQ(updated->device.can_baudrate, 500u);
  // After the start-up scan's line, the log line before the connection names the interface.
  EXPECT_EQ(logs(es).at(0), "Local firmware ready: 0 file(s)");
  EXPECT_EQ(logs(es).at(1), "Opening CAN interface vcan0");
}

namespace {

// The bus driver until `gone` is set; then every read fails as an unplugged adapter's does, or
// (`writes_see_it`) every write does, as the kernel says ENXIO to a write on an interface that was
// unregistered, while the reader has not yet been told.
struct Unpluggable final : can_driver::CanDriver {
  std::unique_ptr<can_driver::CanDriver> inner;
  std::shared_ptr<std::atomic<bool>> gone;
  bool writes_see_it;
  Unpluggable(std::unique_ptr<can_driver::CanDriver> i, std::shared_ptr<std::atomic<bool>> g, bool w)
      : inner(std::move(i)), gone(std::move(g)), writes_see_it(w) {}
  asio::awaitable<std::expected<can_driver::CanFrame, can_driver::CanError>> read() override {
    if (writes_see_it || !gone->load()) {
      auto f = co_await inner->read();
      if (writes_see_it || !gone->load()) co_return f;
    }
    co_return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
  }
  asio::awaitable<std::expected<void, can_driver::CanError>> write(can_driver::CanFrame f) override {
    if (writes_see_it && gone->load())
      co_return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device_or_address)));
    co_return co_await inner->write(std::move(f));
  }
};

/// Starts `f`'s worker on its bus behind an Unpluggable driver; the flag it returns unplugs it.
std::shared_ptr<std::atomic<bool>> start_unpluggable(WorkerBus& f, bool writes_see_it = false) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto o = f.options();
  o.open_bus = [bus = f.bus, gone, writes_see_it](asio::any_io_executor ex, const std::string&) mutable
      -> std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> {
    return std::make_unique<Unpluggable>(bus.driver(ex, "host"), gone, writes_see_it);
  };
  f.start(std::move(o));
  return gone;
}

}  // namespace

// A connection that went during an upgrade dropped it without a word: whoever waited for its
// result waited for good. An unplug that a write met before the reader said "CAN write failed: …"
// and left the bus connected.
TEST(WorkerConnect, AnUpgradeCutByTheConnectionsEndIsReportedFailedBeforeTheDisconnect) {
  struct Case {
    const char* what;
    bool unplug;  ///< else the user disconnects
    bool writes_see_it;
    const char* error;
  };
  for (const Case c :
       {Case{"unplugged", true, false, "CAN bus connection lost: I/O error: No such device"},
        Case{"unplugged, a write sees it first", true, true, "CAN bus connection lost: I/O error: No such device or address"},
        Case{"disconnected", false, false, "disconnected before the update finished"}}) {
    SCOPED_TRACE(c.what);
    WorkerBus f;
    f.boot.add({.uuid = 0x2A, .product_id = 0x1234, .reset_period = 50ms});
    write_package(f.home.firmware_dir(), "fw.zip", 0x1234, "2.0", image_of(20000, 1));
    // Slow acknowledgements: the write is under way when the connection goes.
    f.bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& fr) {
      return (fr.id().value() & 0x780) == 0x280;
    }));
    const auto gone = start_unpluggable(f, c.writes_see_it);
    ASSERT_TRUE(f.connected(1));
    f.worker->send(Action::Update{0x2A});
    ASSERT_TRUE(f.until([](auto& es) {
      for (auto& e : es)
        if (auto* p = e.template get_if<Event::DeviceProgress>(); p && p->device.progress->state == client::state::Writing)
          return true;
      return false;
    }));
    if (c.unplug)
      gone->store(true);
    else
      f.worker->send(Action::Disconnect{});
    ASSERT_TRUE(f.until(WorkerBus::count_of<Event::Disconnected>(1)));
    auto done = f.of<Event::UpdateFinished>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].ok);
    EXPECT_EQ(done[0].error, c.error);
    EXPECT_LT(first_index<Event::UpdateFinished>(f.events), first_index<Event::Disconnected>(f.events));
    const auto progress = f.of<Event::DeviceProgress>();
    EXPECT_EQ(progress.back().device.progress->state, client::state::Failed) << "the row says it failed";
    f.boot.with(0, [](Device& d) { EXPECT_FALSE(d.finished_ok()); });
  }
}

TEST(WorkerConnect, ALostBusIsReportedWithItsReasonAndDisconnects) {
  WorkerBus f;
  f.boot.add({.uuid = 0x2A, .product_id = 0x1234, .reset_period = 50ms});
  const auto gone = start_unpluggable(f);
  ASSERT_TRUE(f.connected(1));
  gone->store(true);
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::Disconnected>(1)));
  auto errors = f.of<Event::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "CAN bus connection lost: I/O error: No such device");
}

TEST(WorkerUpdate, WritesA4200BytePackageWithProgressAndOneResult) {
  WorkerBus f;
  const auto image = image_of(4200, 3);
  write_package(f.home.firmware_dir(), "fw.zip", 0x1234, "2.0", image);
  f.boot.add({.uuid = 0x2A, .version = 0x0100, .product_id = 0x1234, .firmware_version = 0x0100,
              .reset_period = 50ms, .image_crc = sim::bootloader::crc32(image)});
  f.start(f.options());
  ASSERT_TRUE(f.connected(1));
  auto before = f.of<Event::DeviceUpdated>();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(before.back().device.available_firmware);
  EXPECT_EQ(before.back().device.available_firmware->version, "2.0");

  f.bus.clear_records();
  f.worker->send(Action::Update{0x2A});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::UpdateFinished>(1)));
  // A few more ticks: still exactly one result.
  std::this_thread::sleep_for(120ms);
  f.until([](auto&) { return false; }, 0ms);

  auto done = f.of<Event::UpdateFinished>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ok) << done[0].error.value_or("");
  EXPECT_EQ(done[0].uuid, 0x2Au);
  // The finished state is published before the result.
  const auto result_at = first_index<Event::UpdateFinished>(f.events);
  std::optional<std::uint8_t> state_before;
  for (std::ptrdiff_t i = 0; i < result_at; ++i)
    if (auto* p = f.events[i].get_if<Event::DeviceProgress>()) state_before = p->device.progress->state;
  EXPECT_EQ(state_before, client::state::Completed);
  EXPECT_TRUE(has_line(f.events, "Starting firmware update for 0x0000002A…"));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  std::vector<int> data_frames;
  for (auto& r : f.host_records()) {
    const auto code = r.frame.id().value() & 0x780;
    if (code == 0x200) {
      writes.emplace_back(proto::read_u32le(r.frame.data()), proto::read_u32le(r.frame.data().subspan(4)));
      data_frames.push_back(0);
    } else if (code == 0x280) {
      ++data_frames.back();
    }
  }
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {0x08020000, 2076}, {0x08020800, 2076}, {0x08021000, 48}}));
  EXPECT_EQ(data_frames, (std::vector<int>{260, 260, 6}));
  f.boot.with(0, [&](Device& d) {
    EXPECT_EQ(d.flash(), image);
    EXPECT_TRUE(d.finished_ok());
    EXPECT_TRUE(d.in_application());
  });

  auto progress = f.of<Event::DeviceProgress>();
  ASSERT_FALSE(progress.empty());
  const auto& last = *progress.back().device.progress;
  EXPECT_EQ(last.state, client::state::Completed);
  EXPECT_EQ(last.bytes_total, 6144u);  // page size times blocks, as the device counts it
  EXPECT_EQ(last.bytes_written, 4116u);
  EXPECT_EQ(last.blocks_written, 3u);
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GE(progress[i].device.progress->bytes_written, progress[i - 1].device.progress->bytes_written);
}

TEST(WorkerUpdate, PackageWithoutDataIsRefusedAtStart) {
  WorkerBus f;
  f.boot.add({.uuid = 0x2A, .product_id = 0x1234, .reset_period = 50ms});
  fs::create_directories(f.home.firmware_dir());
  const auto path = f.home.firmware_dir() / "empty.bin";  // not a .zip-named catalogue entry clash
  testzip::write_file(path, testzip::build({{"info.toml", "product = \"0x1234\"\nversion = \"9.9\"\n"}}));
  f.start(f.options());
  ASSERT_TRUE(f.connected(1));
  f.bus.clear_records();
  f.worker->send(Action::UpdateFile{0x2A, path});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Failed to start update"); }));
  EXPECT_TRUE(has_line(f.events, "Failed to start update for 0x0000002A: Firmware image is empty, nothing to write"));
  std::this_thread::sleep_for(100ms);
  f.until([](auto&) { return false; }, 0ms);
  // A start that fails is that upgrade's result: nobody waits for a finish that never comes.
  const auto done = f.of<Event::UpdateFinished>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].ok);
  EXPECT_EQ(done[0].uuid, 0x2Au);
  EXPECT_EQ(done[0].error, "Firmware image is empty, nothing to write");
  for (auto& r : f.host_records()) EXPECT_NE(r.frame.id().value() & 0x780, 0x200u);
}

TEST(WorkerShutdown, UpgradesRunningAtShutdownEndWithTheWorkerAndFreeTheBus) {
  WorkerBus f;
  const auto image = image_of(60000, 5);
  write_package(f.home.firmware_dir(), "fw.zip", 0x1234, "2.0", image);
  for (std::uint32_t uuid : {0x2Au, 0x2Bu, 0x2Cu})
    f.boot.add({.uuid = uuid, .version = 0x0100, .product_id = 0x1234, .firmware_version = 0x0100,
                .reset_period = 50ms, .image_crc = sim::bootloader::crc32(image)});
  f.start(f.options());
  ASSERT_TRUE(f.connected(3));
  // Slow acknowledgements keep two upgrades waiting on their nodes' frames when the worker goes;
  // the third waits for an upgrade slot.
  f.bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& fr) {
    return (fr.id().value() & 0x780) == 0x280;
  }));
  for (std::uint32_t uuid : {0x2Au, 0x2Bu, 0x2Cu}) f.worker->send(Action::Update{uuid});
  ASSERT_TRUE(f.until([](auto& es) {
    return std::any_of(es.begin(), es.end(), [](auto& e) {
      auto* p = e.template get_if<Event::DeviceProgress>();
      return p && p->device.progress->state == client::state::Writing;
    });
  }));
  const auto ports = f.bus.port_count();  // the devices and the worker's driver
  auto finished = f.worker->finished_flag();
  f.worker.reset();
  ASSERT_TRUE(wait_flag(finished, 5s));
  // The worker's bus driver is gone: no task, runtime or channel outlived the worker.
  EXPECT_EQ(f.bus.port_count(), ports - 1);
}

TEST(WorkerCommands, WriteSettingPutsItsFrameOnTheBusAndLogs) {
  WorkerBus f;
  f.boot.add({.uuid = 0x2A, .reset_period = 50ms});
  f.start(f.options());
  ASSERT_TRUE(f.connected(1));
  f.bus.clear_records();
  f.worker->send(Action::WriteSetting{0x2A, 1, 300});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Set CAN_BAUDRATE"); }));
  EXPECT_TRUE(has_line(f.events, "Set CAN_BAUDRATE=300 for 0x0000002A"));
  auto host = f.host_records();
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].frame.id().value(), 0x601u);
  EXPECT_EQ(std::vector<std::uint8_t>(host[0].frame.data().begin(), host[0].frame.data().end()),
            (std::vector<std::uint8_t>{0x01, 0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(f.of<Event::DeviceUpdated>().back().device.can_baudrate, 300u);
  EXPECT_EQ(f.boot.with(0, [](Device& d) { return d.working_settings()[1]; }), 300u);

  // Refused: the failure line, the cache keeps 300.
  f.boot.with(0, [](Device& d) { d.faults().nack_code = sim::bootloader::code::kWriteSettings; });
  f.worker->send(Action::WriteSetting{0x2A, 1, 125});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Write CAN_BAUDRATE failed"); }));
  EXPECT_TRUE(has_line(f.events, "Write CAN_BAUDRATE failed for 0x0000002A: Writing the settings failed"));
  EXPECT_EQ(f.of<Event::DeviceUpdated>().back().device.can_baudrate, 300u);
}

TEST(WorkerUpdate, ThreeSimultaneousUpdatesRunAtMostTwoAtOnce) {
  WorkerBus f;
  const auto image = image_of(3000, 1);
  write_package(f.home.firmware_dir(), "fw.zip", 0x0007, "1.1", image);
  const std::uint32_t uuids[] = {0xA1, 0xB2, 0xC3};
  for (auto u : uuids)
    f.boot.add({.uuid = u, .version = 0x0100, .product_id = 0x0007, .firmware_version = 0x0100,
                .reset_period = 50ms, .image_crc = sim::bootloader::crc32(image)});
  // Slow replies, so that the three runs would overlap if nothing held them back.
  f.bus.add_fault(sim::vcan::Fault::delay_by(1ms).matching([](const can_driver::CanFrame& fr) {
    return (fr.id().value() & 0x780) == 0x280;
  }));
  f.start(f.options());
  ASSERT_TRUE(f.connected(3));
  f.bus.clear_records();
  for (auto u : uuids) f.worker->send(Action::Update{u});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::UpdateFinished>(3), 20s));
  for (auto& d : f.of<Event::UpdateFinished>()) EXPECT_TRUE(d.ok) << d.error.value_or("");

  // Each run spans its node's first GET_INFO to its JUMP_TO_APP.
  std::map<std::uint8_t, std::pair<sim::vcan::Clock::time_point, sim::vcan::Clock::time_point>> span;
  for (auto& r : f.host_records()) {
    const auto id = r.frame.id().value();
    const auto node = static_cast<std::uint8_t>(id & 0x7F);
    if ((id & 0x780) == 0x100 && !span.contains(node)) span[node] = {r.at, r.at};
    if ((id & 0x780) == 0x380) span[node].second = r.at;
  }
  ASSERT_EQ(span.size(), 3u);
  int most = 0;
  for (auto& [n, s] : span) {
    int overlapping = 0;
    for (auto& [m, t] : span) overlapping += t.first <= s.first && s.first < t.second;
    most = std::max(most, overlapping);
  }
  EXPECT_EQ(most, 2);
}

// The link cut or the device silenced at random points of an upgrade: each attempt ends in one
// result, and success only when the device holds the whole image and accepted its CRC.
TEST(WorkerUpdate, FaultsAtRandomPointsEndInOneHonestResult) {
  WorkerBus f;
  const auto image = image_of(4200, 9);
  write_package(f.home.firmware_dir(), "fw.zip", 0x1234, "2.0", image);
  f.boot.add({.uuid = 0x2A, .version = 0x0100, .product_id = 0x1234, .firmware_version = 0x0100,
              .reset_period = 50ms, .image_crc = sim::bootloader::crc32(image)});
  auto o = f.options();
  o.timing.offline_after = 60s;  // a silenced device stays listed between attempts
  o.timing.waits = {150ms, 150ms, 150ms, 150ms};  // twenty attempts wait out a cut: keep each wait short
  f.start(std::move(o));
  ASSERT_TRUE(f.connected(1));

  std::mt19937 rng(20261215);
  const auto frames = proto::minimum_upgrade_requests(2048, image.size());
  std::uniform_int_distribution<int> point(0, static_cast<int>(frames) + 20);
  int successes = 0;
  for (int run = 0; run < 20; ++run) {
    const int at = point(rng);
    const bool cut_link = run % 2 == 0;
    SCOPED_TRACE(fmt::format("run {}: {} after {} frames", run, cut_link ? "link cut" : "device silent", at));
    f.boot.with(0, [](Device& d) { d.reset_upgrade(); });
    auto seen = std::make_shared<std::atomic<int>>(0);
    // Counts the upgrade's frames in one direction and drops all of them from the chosen point on.
    f.bus.add_fault(sim::vcan::Fault::drop()
                        .matching([seen, at](const can_driver::CanFrame& fr) {
                          if (proto::is_reset(fr)) return false;
                          return seen->fetch_add(1) >= at;
                        })
                        .from(cut_link ? "host" : "boot-0000002A"));
    const auto before = f.of<Event::UpdateFinished>().size();
    f.worker->send(Action::Update{0x2A});
    ASSERT_TRUE(f.until(WorkerBus::count_of<Event::UpdateFinished>(before + 1), 10s));
    std::this_thread::sleep_for(60ms);
    f.until([](auto&) { return false; }, 0ms);
    auto done = f.of<Event::UpdateFinished>();
    ASSERT_EQ(done.size(), before + 1) << "exactly one result per attempt";
    const bool whole = f.boot.with(0, [&](Device& d) { return d.flash() == image && d.finished_ok(); });
    if (done.back().ok) {
      EXPECT_TRUE(whole);
      ++successes;
    } else {
      EXPECT_TRUE(done.back().error && !done.back().error->empty());
    }
    f.bus.clear_faults();
  }
  // After all that, a clean attempt still succeeds.
  f.boot.with(0, [](Device& d) { d.reset_upgrade(); });
  const auto before = f.of<Event::UpdateFinished>().size();
  f.worker->send(Action::Update{0x2A});
  ASSERT_TRUE(f.until(WorkerBus::count_of<Event::UpdateFinished>(before + 1), 10s));
  EXPECT_TRUE(f.of<Event::UpdateFinished>().back().ok);
  EXPECT_TRUE(f.boot.with(0, [&](Device& d) { return d.flash() == image && d.finished_ok(); }));
  std::printf("fault runs that still succeeded: %d of 20\n", successes);
}
