// The TPDO log under load: four simulated drives each sending a TPDO every millisecond (4000
// frames/s) through the gateway simulator on a pseudo-terminal into the studio core with the CSV
// log open, Ticks every 50 ms. Prints frames sent, rows written, events lost on the way and the
// GUI thread's time per Tick. Goal: rows = frames with contiguous seq, no lost event, each Tick
// well inside its 50 ms.
//
//   build/bench/bench-tpdo_log [seconds]     (default 60)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "orv_common/paths.hpp"
#include "serial_bus_link.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Lost events show as the link's lag notice; its thread may outlive main's locals.
std::atomic<std::uint64_t> lost{0};

// The default dictionary with TPDO1 (statusword, position) every millisecond and TPDO2 off; none
// when the dictionary cannot be read or lacks the two values to change.
std::optional<fs::path> fast_eds(const fs::path& dir) {
  const auto res = orv_common::paths::resource_dir();
  const fs::path source = res ? *res / "CiA402.eds" : fs::path("res/CiA402.eds");
  std::ifstream in(source);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", source.c_str());
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string eds = ss.str(), out, section;
  std::istringstream lines(eds);
  int changed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') section = line.substr(0, line.find(']') + 1);
    if (line.rfind("DefaultValue=", 0) == 0) {
      if (section == "[1800sub5]") line = "DefaultValue=1", ++changed;
      if (section == "[1801sub1]") line = "DefaultValue=$NODEID+0x80000280", ++changed;
    }
    out += line + "\n";
  }
  if (changed != 2) {
    std::fprintf(stderr, "%s has no TPDO1 event timer or TPDO2 COB-ID to change\n", source.c_str());
    return std::nullopt;
  }
  const auto p = dir / "fast.eds";
  std::ofstream(p) << out;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  char tmpl[] = "/tmp/bench-tpdo-log-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  sim::vcan::VirtualBus bus;
  std::atomic<std::uint64_t> sent{0};
  auto counter = bus.attach("counter", [&](const can_driver::CanFrame& f) {
    const auto id = f.id().value();
    if (id >= 0x181 && id <= 0x184) ++sent;
  });
  sim::GatewaySim gw;
  gw.attach_bus(bus, {});
  auto path = gw.start();
  if (!path) return std::fprintf(stderr, "gateway simulator: %s\n", path.error().to_string().c_str()), 1;
  const auto eds = fast_eds(dir);
  if (!eds) return fs::remove_all(dir), 1;
  std::vector<std::shared_ptr<sim::drive::DriveRunner>> drives;
  for (std::uint8_t node = 1; node <= 4; ++node) {
    // A drive thread that wakes late still sends every millisecond's TPDO (4000 frames/s under load).
    auto d = sim::drive::DriveSim::create(
        {.node_id = node, .eds = *eds, .bitrate = gw.can_bitrate(), .timer_catch_up = true});
    if (!d) return std::fprintf(stderr, "drive: %s\n", d.error().to_string().c_str()), 1;
    drives.push_back(std::make_shared<sim::drive::DriveRunner>(bus, std::move(*d), 500us));
    gw.add_drive(drives.back());
  }

  std::ostringstream diagnostics;
  serial::LinkOptions options;
  options.notice = [&](const std::string& line) {
    if (auto at = line.find("丢弃 "); at != std::string::npos)
      lost += std::strtoull(line.c_str() + at + std::string("丢弃 ").size(), nullptr, 10);
  };
  auto [link, events] = serial::start(options);
  AppServices services;
  services.link = std::make_shared<SerialBusLink>(std::move(link));
  services.bus_events = events;
  services.diagnostics = &diagnostics;
  auto [app, task] = App::create(std::move(services));
  (void)task;
  if (auto r = app.conn.link->open({*path, 115200}); !r) return std::fprintf(stderr, "open: %s\n", r.error().c_str()), 1;
  app.on_port_opened(*path);
  for (auto& d : drives) d->start();
  std::this_thread::sleep_for(200ms);
  app.update(Message::Tick{});

  const auto csv = dir / "log.csv";
  app.start_tpdo_log(csv.string());
  if (!app.tpdo_log_recording()) return std::fprintf(stderr, "%s\n", app.shell.status_text.c_str()), 1;
  sent = 0;
  app.conn.link->send_nmt(0, 0x01);  // every drive operational: TPDOs start

  std::vector<double> tick_ms;
  const auto begin = Clock::now();
  auto next = begin;
  while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    next += 50ms;
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    app.update(Message::Tick{});
    tick_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  app.conn.link->send_nmt(0, 0x80);  // pre-operational: TPDOs stop
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 4; ++i) app.update(Message::Tick{});
  const std::uint64_t frames = sent.load();
  app.disconnect_bus();
  for (auto& d : drives) d->stop();

  // Rows and their seq.
  std::ifstream in(csv);
  std::uint64_t rows = 0, gaps = 0, expected = 1;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("seq", 0) == 0) continue;
    const auto seq = std::strtoull(line.c_str(), nullptr, 10);
    if (seq != expected) ++gaps;
    expected = seq + 1;
    ++rows;
  }
  std::sort(tick_ms.begin(), tick_ms.end());
  auto pct = [&](double p) { return tick_ms[std::min(tick_ms.size() - 1, static_cast<std::size_t>(p * tick_ms.size()))]; };
  std::printf("frames sent: %llu in %.0f s (%.0f/s)\n", static_cast<unsigned long long>(frames), seconds,
              static_cast<double>(frames) / seconds);
  std::printf("rows written: %llu, seq gaps: %llu\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(gaps));
  std::printf("events lost on the way: %llu\n", static_cast<unsigned long long>(lost.load()));
  std::printf("tick time p50: %.2f ms, p95: %.2f ms, max: %.2f ms (%zu ticks)\n", pct(0.5), pct(0.95), tick_ms.back(),
              tick_ms.size());
  // Nothing sent proves nothing: the drives never started their TPDOs.
  const bool met = frames > 0 && rows == frames && gaps == 0 && lost.load() == 0 && tick_ms.back() < 50;
  if (frames == 0) std::printf("no frame was sent: the drives' TPDOs never ran\n");
  std::printf("goal: %s\n", met ? "met" : "NOT met");
  fs::remove_all(dir);
  return met ? 0 : 2;
}
