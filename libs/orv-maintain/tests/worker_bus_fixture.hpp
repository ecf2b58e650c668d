#pragma once
// A worker connected to the virtual bus ("vcan0") with simulated bootloaders on it.

#include <numeric>

#include "firmware_zip.hpp"
#include "orv_maintain/worker.hpp"
#include "orv_maintain/worker_options.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/vcan.hpp"
#include "worker_test_support.hpp"

namespace worker_test {

/// Stops all traffic towards the worker before it goes: the virtual bus delivers frames on other
/// threads by posting to the worker's executor, which must not happen once that is gone.
inline void quiesce(sim::vcan::VirtualBus& bus, sim::bootloader::BusDevices& boot) {
  for (std::size_t i = 0; i < boot.size(); ++i) boot.with(i, [](sim::bootloader::Device& d) { d.faults().silent = true; });
  bus.clear_faults();
  std::this_thread::sleep_for(30ms);  // frames already delayed or in delivery arrive meanwhile
}

using orv_maintain::worker::Action;
using orv_maintain::worker::ConnectRequest;
using orv_maintain::worker::Options;

inline std::vector<std::uint8_t> image_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

inline void write_package(const fs::path& dir, const std::string& name, std::uint16_t product, const std::string& version,
                   const std::vector<std::uint8_t>& image) {
  fs::create_directories(dir);
  testzip::write_file(dir / name, testzip::package(fmt::format("0x{:04X}", product), version,
                                                    std::string(image.begin(), image.end())));
}

struct WorkerBus {
  TempHome home;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices boot{bus};
  std::optional<WorkerHandle> worker;
  std::vector<Event> events;  // everything drained so far

  Options options() {
    Options o;
    o.open_bus = [bus = bus](asio::any_io_executor ex, const std::string& iface) mutable
        -> std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> {
      if (iface != "vcan0") return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
      return bus.driver(ex, "host");
    };
    o.discovery_window = 1500ms;
    o.timing.discovery_quiet = 300ms;
    o.timing.fetch_delay = 10ms;
    o.timing.refresh_pause = 5ms;
    // A second per reply: ample for a healthy device on a slow, loaded machine, short enough for
    // the tests that wait out a silent one.
    o.timing.waits = {1s, 1s, 1s, 1s};
    return o;
  }
  void start(Options o) {
    auto w = WorkerHandle::spawn_inner(home.firmware_dir(), ConnectRequest{"vcan0", 500}, std::move(o));
    ASSERT_TRUE(w);
    worker.emplace(std::move(*w));
  }
  ~WorkerBus() {
    if (!worker) return;
    quiesce(bus, boot);
    auto finished = worker->finished_flag();
    worker.reset();
    wait_flag(finished, 5s);
  }

  /// Drains until `pred(events)` holds or `limit` passes; returns whether it held.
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
  std::vector<K> of() const {
    std::vector<K> out;
    for (auto& e : events)
      if (auto* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }
  template <typename K>
  static std::function<bool(const std::vector<Event>&)> count_of(std::size_t n) {
    return [n](const std::vector<Event>& es) {
      return std::size_t(std::count_if(es.begin(), es.end(), [](auto& e) { return e.template is<K>(); })) >= n;
    };
  }
  bool connected(std::size_t devices) {
    return until([devices](auto& es) {
      for (auto& e : es)
        if (auto* l = e.template get_if<Event::Log>(); l && l->text == fmt::format("Found {} device(s)", devices))
          return true;
      return false;
    });
  }
  std::vector<sim::vcan::Record> host_records() const {
    std::vector<sim::vcan::Record> out;
    for (auto& r : bus.records())
      if (r.sender == "host") out.push_back(r);
    return out;
  }
};

inline bool has_line(const std::vector<Event>& es, const std::string& text) {
  return std::ranges::count(logs(es), text) > 0;
}

template <typename K>
inline std::ptrdiff_t first_index(const std::vector<Event>& es, std::function<bool(const K&)> pred = {}) {
  for (std::size_t i = 0; i < es.size(); ++i)
    if (auto* k = es[i].get_if<K>(); k && (!pred || pred(*k))) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace worker_test
