// The graph engine thread streaming axes through the real serial link over a pty to the gateway
// simulator's TX-FIFO (SYNC releases frames, the level is reported every 20 ms).
//
// Prints per scenario: frames sent per second, the FIFO's highest level and overflows, SYNC periods
// that found the FIFO empty (after the first 100 ms), how far the computed ticks ran ahead of
// rate × time, the engine's own look-ahead (that lead less the frames waiting in the gateway's
// FIFO, level / n as the simulator counts it when the statistics are read), and the engine
// thread's share of one core.
// Goals: FIFO never above 127 and no overflow; no empty SYNC period; 1000 frames/s for one axis at
// 1 kHz; the engine's look-ahead within C/n + 24 ticks; under 5 % of a core for two axes at 1 kHz.
// The ticks ahead of rate × time also hold what the FIFO holds (up to C/n more), so they are shown
// but not held to that goal.
// The last line is the machine's own: how late a bare thread sleeping 1 ms wakes, and the CPU time
// the host took from this machine's processors (steal). At 10 kHz the FIFO holds at most 10.3 ms
// of frames, so any thread of the chain woken that late starves it, whatever the engine does.
//
//   bench-graph_engine [seconds per scenario, default 60] [scenario 1..3, default all]
#include <fmt/format.h>
#include <sim/gateway_sim.hpp>
#include <sim/vcan.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "graph_engine/handle.hpp"
#include "serial_bus_link.hpp"

namespace ge = graph_engine;
namespace sdk = canopen_gateway_sdk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Scenario {
  const char* name;
  int axes;
  std::uint32_t sync_us;  // the engine's rate follows: 1 000 000 / sync_us
};

/// CPU time the hypervisor gave to others, all processors, in seconds (0 where not reported).
double steal_seconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double f[8] = {};
  stat >> cpu;
  for (auto& x : f) stat >> x;
  return f[7] / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// How late a plain thread that sleeps 1 ms at a time wakes, while the run lasts.
class WakeProbe {
 public:
  WakeProbe()
      : thread_([this] {
          while (!stop_.load()) {
            const auto before = Clock::now();
            std::this_thread::sleep_for(1ms);
            const double late = std::chrono::duration<double, std::milli>(Clock::now() - before - 1ms).count();
            if (!counting_.load()) continue;
            if (late > 5) late_over_5ms_.fetch_add(1);
            double m = longest_ms_.load();
            while (late > m && !longest_ms_.compare_exchange_weak(m, late)) {
            }
          }
        }) {}
  ~WakeProbe() {
    stop_ = true;
    thread_.join();
  }
  void start_counting() { counting_ = true; }
  std::uint64_t late_over_5ms() const { return late_over_5ms_.load(); }
  double longest_ms() const { return longest_ms_.load(); }

 private:
  std::atomic<bool> stop_{false}, counting_{false};
  std::atomic<std::uint64_t> late_over_5ms_{0};
  std::atomic<double> longest_ms_{0};
  std::thread thread_;
};

/// User plus system CPU seconds of this process's thread named `name`, or a negative value.
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

bool run(const Scenario& sc, std::chrono::seconds duration) {
  sim::vcan::VirtualBus bus;
  sim::GatewaySim gw;
  // Under load the simulator's thread wakes late; it then sends the SYNCs it missed, so that its
  // FIFO drains by the count a gateway's timer would.
  gw.attach_bus(bus, {.fifo_report_period = 20ms, .sync_catch_up = true});
  auto path = gw.start();
  if (!path) {
    fmt::print("{}: simulator: {}\n", sc.name, path.error().to_string());
    return false;
  }
  auto [link, events] = serial::start();
  if (auto r = link.open({*path, 115200}); !r) {
    fmt::print("{}: open: {}\n", sc.name, r.error());
    return false;
  }
  link.gateway_od_write(0x1006, 0, 4, sc.sync_us);
  auto up = std::make_shared<std::atomic<bool>>(true);
  auto level = std::make_shared<ge::TxFifoReport>();
  auto engine = ge::spawn(std::make_shared<SerialBusLink>(link), up, level);

  engine.send(ge::EngineCommand::SetSyncPeriodUs{sc.sync_us});
  const std::uint32_t rate = 1'000'000 / sc.sync_us;
  for (int a = 1; a <= sc.axes; ++a) {
    const auto axis = static_cast<std::uint8_t>(a);
    ge::NodeParams main = ge::default_params(axis);
    main.start = 0;
    main.target = 1e12;  // one long move: never done within the run
    main.vmax = 20000;
    main.amax = main.dmax = 100000;
    ge::NodeParams out = ge::default_params(axis);
    out.object = 0x607A;
    engine.send(ge::EngineCommand::InstallAxis{{{out, true, 0}}, ge::NodeKind::Profile, main, axis});
  }
  const auto started = Clock::now();
  engine.send(ge::EngineCommand::Start{});

  WakeProbe probe;
  double steal_settled = 0;
  bool settled = false;
  Clock::time_point t_settled{};
  double cpu_settled = 0;
  std::uint64_t sent_settled = 0;
  std::uint64_t sent_last = 0;
  double lead_min = 1e18, lead_max = -1e18;
  double own_min = 1e18, own_max = -1e18;
  bool throttled = false;
  const auto end = started + duration;
  auto next_clear = started;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    if (Clock::now() >= next_clear) {
      // The bus keeps a record of every frame (20 000 a second at 10 kHz): growing it for a whole
      // run stalls the simulator's threads on the bus lock while it is copied.
      bus.clear_records();
      next_clear += 100ms;
    }
    for (auto& e : events->take())
      if (auto* b = std::get_if<sdk::Event::CanFrames>(&e.value))
        level->store(b->tx_fifo_level, ge::TxFifoReport::Stamp{b->frames_written, b->read_at});
    const auto now = Clock::now();
    for (auto& e : engine.take_events()) {
      const auto* s = e.get_if<ge::EngineEvent::TickStats>();
      if (!s) continue;
      sent_last = s->sent;
      throttled = throttled || s->throttled;
      if (!settled) continue;
      const double lead = s->t * rate - std::chrono::duration<double>(now - started).count() * rate;
      lead_min = std::min(lead_min, lead);
      lead_max = std::max(lead_max, lead);
      // Frames the gateway holds were computed ahead by the engine but are no longer its own.
      const double own = lead - static_cast<double>(gw.tx_fifo_queued()) / sc.axes;
      own_min = std::min(own_min, own);
      own_max = std::max(own_max, own);
    }
    if (!settled && now - started >= 100ms) {
      settled = true;
      t_settled = now;
      cpu_settled = thread_cpu_seconds("graph-engine");
      sent_settled = sent_last;
      gw.reset_tx_fifo_stats();
      probe.start_counting();
      steal_settled = steal_seconds();
    }
  }
  const auto t_end = Clock::now();
  const double cpu = thread_cpu_seconds("graph-engine") - cpu_settled;
  const auto fifo = gw.tx_fifo_stats();
  const double stolen_ms = (steal_seconds() - steal_settled) * 1000;
  const double secs = std::chrono::duration<double>(t_end - t_settled).count();
  engine.send(ge::EngineCommand::Stop{false});
  link.close();

  const std::uint32_t credit = std::min<std::uint32_t>(
      103, static_cast<std::uint32_t>(std::ceil(40.0 * std::min(sc.axes, 4) * 1000.0 / sc.sync_us)) + 8);
  const double bound = static_cast<double>(credit) / sc.axes + 24;
  const double fps = static_cast<double>(sent_last - sent_settled) / secs;
  const double share = cpu / secs * 100;
  fmt::print("{}\n", sc.name);
  fmt::print("  frames sent per second      {:.1f}\n", fps);
  fmt::print("  highest FIFO level          {}   (goal <= 127)\n", fifo.peak);
  fmt::print("  FIFO overflows              {}   (goal 0)\n", gw.tx_fifo_overflows());
  fmt::print("  SYNC periods, FIFO empty    {} of {}   (goal 0; {:.0f} due)\n", fifo.empty_syncs, fifo.syncs,
             secs * 1e6 / sc.sync_us);
  fmt::print("  ticks ahead of rate x time  {:.0f} .. {:.0f}   (the engine's queue and the gateway's FIFO)\n",
             lead_min, lead_max);
  fmt::print("  engine's own look-ahead     {:.0f} .. {:.0f}   (ticks ahead less FIFO level / n; goal within {:.0f})\n",
             own_min, own_max, bound);
  fmt::print("  throttled                   {}\n", throttled);
  fmt::print("  engine thread CPU           {:.2f} % of a core\n", share);
  fmt::print("  machine                     {} wake-ups over 5 ms late, the longest {:.1f} ms; {:.0f} ms stolen by the host\n",
             probe.late_over_5ms(), probe.longest_ms(), stolen_ms);
  bool ok = fifo.peak <= 127 && gw.tx_fifo_overflows() == 0 && fifo.empty_syncs == 0 && own_max <= bound &&
            own_min >= -bound;
  if (sc.axes == 1 && sc.sync_us == 1000) ok = ok && fps >= 990;
  if (sc.axes == 2 && sc.sync_us == 1000) ok = ok && share < 5;
  fmt::print("  {}\n", ok ? "goals met" : "GOALS MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto secs = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const Scenario scenarios[] = {
      {"one axis at 1 kHz (SYNC 1000 us)", 1, 1000},
      {"two axes at 1 kHz (SYNC 1000 us)", 2, 1000},
      {"one axis at 10 kHz (SYNC 100 us)", 1, 100},
  };
  bool ok = true;
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 1; const auto& sc : scenarios)
    if (only == 0 || only == i++) ok = run(sc, secs) && ok;
  return ok ? 0 : 1;
}
