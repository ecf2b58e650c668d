// The worker over the gateway simulator's IAP tunnel, with bootloaders on the bus behind it.
#include "orv_maintain/worker.hpp"

#include <gtest/gtest.h>

#include "orv_maintain/worker_options.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "sim/vcan_iap_tunnel.hpp"
#include "worker_bus_fixture.hpp"

using namespace orv_maintain;
using namespace orv_maintain::worker;
using namespace worker_test;
namespace sdk = canopen_gateway_sdk;

namespace {

// Joins a simulated gateway, a virtual bus behind it and a worker that reaches that bus through a
// serial link. The link's client runs on its own io_context and thread, which must outlast the
// worker. Devices are added to `boot` before start(), and until() gathers the worker's events for
// the checks.
struct GatewayWorker {
  TempHome home;
  sim::GatewaySim gw;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices boot{bus};
  std::shared_ptr<sim::vcan::IapTunnel> firmware;
  asio::io_context link_io;
  // Keeps link_io.run() from returning while the link has nothing to do; the destructor releases
  // it.
  asio::executor_work_guard<asio::io_context::executor_type> link_work = asio::make_work_guard(link_io);
  std::thread link_thread;
  std::optional<WorkerHandle> worker;
  std::vector<Event> events;

  void start(sim::vcan::IapTunnel::Options tunnel_options, Options options) {
    // The tunnel is attached before the gateway starts, so it is in place when the client opens
    // the port.
    firmware = sim::vcan::IapTunnel::attach(gw, bus, tunnel_options);
    auto path = gw.start();
    ASSERT_TRUE(path);
    auto port = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(port);
    auto spawned = sdk::SerialClient::spawn(link_io.get_executor(), std::move(*port));
    ASSERT_TRUE(spawned);
    link_thread = std::thread([this] { link_io.run(); });
    // No connect request is passed: the worker gets the link's client and connects over that.
    auto w = WorkerHandle::spawn_inner(home.firmware_dir(), spawned->first, std::nullopt, std::move(options));
    ASSERT_TRUE(w);
    worker.emplace(std::move(*w));
  }
  // Also runs after a start() that an assertion cut short, hence the checks for a worker and a
  // joinable thread. The worker goes first, while the link thread still runs, and only then is the
  // link stopped. The join is needed because destroying a joinable std::thread terminates the
  // program.
  ~GatewayWorker() {
    if (worker) {
      quiesce(bus, boot);
      auto finished = worker->finished_flag();
      worker.reset();
      wait_flag(finished, 5s);
    }
    link_work.reset();
    link_io.stop();
    if (link_thread.joinable()) link_thread.join();
  }
  // Drains into `events` until the predicate holds or the limit passes. The predicate sees
  // everything since the start, so a line logged earlier satisfies it at once. With a limit of 0ms
  // it drains and tests once. Needs a started worker.
  bool until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& e : worker->drain_events()) events.push_back(std::move(e));
      if (pred(events)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  template <typename K>
  std::size_t count() const {
    return std::count_if(events.begin(), events.end(), [](auto& e) { return e.template is<K>(); });
  }
};

// Short timings for these tests. open_bus is left alone, as the worker here is given a link
// instead of an interface to open.
Options quick() {
  Options o;
  o.discovery_window = 1500ms;
  o.timing.discovery_quiet = 300ms;
  o.timing.fetch_delay = 10ms;
  // Long against the devices' 50 ms RESET period, so that a loaded machine's hold-up drops none
  // that still announces; short enough to see a jumped one leave within the waits below.
  o.timing.offline_after = 2s;
  o.timing.waits = {300ms, 300ms, 300ms, 300ms};
  return o;
}

}  // namespace

TEST(WorkerGateway, OldFirmwareGivesOneNoticeAndNoConnection) {
  GatewayWorker f;
  f.start({.answer_filters = false}, quick());
  ASSERT_TRUE(f.until([](auto& es) {
    return std::any_of(es.begin(), es.end(), [](auto& e) { return e.template is<Event::Notice>(); });
  }));
  // Leaves time for a second notice or a late connection; the single drain after it picks up
  // whatever came, so the counts below cover it.
  std::this_thread::sleep_for(200ms);
  f.until([](auto&) { return false; }, 0ms);
  ASSERT_EQ(f.count<Event::Notice>(), 1u);
  for (auto& e : f.events)
    if (auto* n = e.get_if<Event::Notice>()) {
      EXPECT_EQ(n->text, "Gateway firmware does not support the IAP tunnel; please upgrade it");
    }
  EXPECT_EQ(f.count<Event::Connected>(), 0u);
  EXPECT_EQ(f.count<Event::Error>(), 0u);
}

// After a jump, the filters stay while other devices still wait in their bootloader; the set is
// emptied by the jump of the last one.
TEST(WorkerGateway, JumpKeepsTheFiltersWhileOthersRemain) {
  GatewayWorker f;
  // The order matters: 0xA1 gets index 0 and 0xB2 index 1, which boot.with(1, …) relies on below.
  f.boot.add({.uuid = 0xA1, .reset_period = 50ms});
  f.boot.add({.uuid = 0xB2, .reset_period = 50ms});
  f.start({}, quick());
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Found 2 device(s)"); }));
  EXPECT_EQ(f.count<Event::Connected>(), 1u);
  for (auto& e : f.events)
    if (auto* c = e.get_if<Event::Connected>()) {
      EXPECT_EQ(c->interface, "gateway");
    }

  f.worker->send(Action::Jump{0xA1});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Device 0x000000A1 jumped to app"); }));
  // The filter sets recorded so far, oldest first; back() is the one now in force.
  auto sets = f.firmware->filter_sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_FALSE(sets.back().empty()) << "device B still needs the discovery filter";
  // A leaves the list once it stops announcing; then B is the last one.
  ASSERT_TRUE(f.until([](auto& es) {
    return std::any_of(es.begin(), es.end(), [](auto& e) {
      auto* r = e.template get_if<Event::DeviceRemoved>();
      return r && r->uuid == 0xA1;
    });
  }));
  // The first jump must have left B in its bootloader, or the second one would prove nothing.
  EXPECT_TRUE(f.boot.with(1, [](sim::bootloader::Device& d) { return !d.in_application(); }));
  f.worker->send(Action::Jump{0xB2});
  ASSERT_TRUE(f.until([](auto& es) { return has_log(es, "Device 0x000000B2 jumped to app"); }));
  // Read again after the second jump and without a further wait, so the emptied set has to be
  // recorded by the time the jump's log line is seen.
  sets = f.firmware->filter_sets();
  EXPECT_TRUE(sets.back().empty());
}
