// Idle and scope cost of the studio: the application, its shell and its main window as orv-studio's
// main builds them, in this process with a temporary HOME; the gateway simulator with two
// heartbeating drives runs in a child process, so that only the studio's own CPU time (all its
// threads) is counted. Each state is measured after it had time to settle: disconnected and
// connected, each on the scope page (stopped) and on the block page (goal: under 0.5 % of one core
// on a quiet machine, a one-minute load below 3, and under 1 % on a busier one); one drive
// Operational with its TPDOs flowing and the scope stopped (goal: under 3 %); and the scope running
// on that drive's four traces, which carry the simulator's measurement noise as a real drive's do
// (a count or two of jitter at standstill, across the whole plot under autoscale; goal: under 15 %,
// the plot drawn at least 30 times a second; with --flat, traces without noise, goal under 25 %).
// Last, the scope runs again beside a block program that streams cyclic synchronous velocity to both
// drives (SYNC every 1 ms), each started from the window's own Run controls: its figures are the
// studio's CPU and the plot's rate (goal: at least 30 frames a second) and, from the gateway
// simulator, the set-points each drive lost to a full TX-FIFO (goal: none) and the SYNC periods
// that found its stream empty.
// The paint events of each state are counted by widget: an idle window gets none. The last line
// says whether every goal was met; the exit code is 2 when one was not.
//
//   bench-idle [seconds per state] [--heartbeat-ms N] [--no-block-page] [--flat]
//     --no-block-page: the block page is never shown. Its canvas is made when the page is first
//     shown; on the GL path (a real GPU, or ORV_PLOT_RENDERER=gl) it is a GL widget, and from then on
//     the whole window is composed through GL, so that every later repaint costs the renderer's work.
//     The stream's program runs from that page: without it the last state is NOT MEASURED.
//     seconds default to 10; the drives beat at their dictionary's default (1 s) unless N is given.
//     Needs DISPLAY: Xvfb with Mesa's llvmpipe is the case that matters, where every GL repaint
//     costs milliseconds. Each heartbeat is reported on the status line, so that faster beats repaint
//     it more often.
//
// The machine's load average is printed with each figure: on a busy machine they mean little.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "load_average.hpp"
#include "verdict.hpp"
#include "canopen_gateway_sdk/client.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "orv_maintain/remote.hpp"
#include "plot/plot_view.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "ui/fonts.hpp"
#include "ui/kit.hpp"
#include "ui/shell.hpp"

namespace {

constexpr std::uint8_t kNodes[] = {3, 4};

// The CPU time of this process (all threads), in seconds: finer than the clock ticks of /proc, whose
// 10 ms step is an eighth of the half per cent goal over 8 s.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of each thread of this process, in clock ticks, by thread id.
std::map<long, long> thread_ticks() {
  std::map<long, long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; rest >> field && i <= 15; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    out[std::stol(e.path().filename().string())] = ticks;
  }
  return out;
}

// A thread's name as the studio set it ("thread" where it set none).
std::string thread_name(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() || name == "bench-idle" ? "thread" : name;
}

// The gateway simulator's counters as the bench reads them: per drive the host frames that reached
// it, those lost to a full TX-FIFO and the empty SYNC periods of its stream (all since the start),
// and the SYNCs and the TX-FIFO's peak since the previous query.
struct GatewayCounters {
  std::map<std::uint8_t, sim::GatewaySim::NodeCounters> nodes;
  std::size_t syncs = 0, peak = 0;
};

// The simulators' process: the gateway on a pty (its path written to `out`), two drives on its bus
// that boot once a byte arrives on `go`; then each 'c' on `go` is answered on `out` with a line of
// GatewayCounters. It runs until it is terminated or `go` closes.
[[noreturn]] void simulators(int out, int go, int heartbeat_ms, bool noise) {
  sim::vcan::VirtualBus bus;
  sim::GatewaySim gw;
  // Nobody reads the records here, and a stream would grow them for the whole run.
  bus.set_record_limit(0);
  gw.set_received_limit(0);
  // The gateway's timer loses no SYNC: a simulator thread the machine held back sends the ones it
  // owes, or the stream's frames would pile up behind the skipped ones and count as the studio's.
  gw.attach_bus(bus, {.sync_catch_up = true});
  auto path = gw.start();
  const std::string line = path ? *path + "\n" : std::string("\n");
  (void)!::write(out, line.data(), line.size());
  if (!path) std::_Exit(1);
  std::vector<std::shared_ptr<sim::drive::DriveRunner>> drives;
  for (std::uint8_t node : kNodes) {
    sim::drive::Config cfg;
    cfg.node_id = node;
    cfg.measured_noise = noise;
    cfg.noise_seed = node;
    if (heartbeat_ms > 0) cfg.heartbeat_ms = static_cast<std::uint16_t>(heartbeat_ms);
    cfg.bitrate = gw.can_bitrate();
    auto d = sim::drive::DriveSim::create(cfg);
    if (!d) std::_Exit(1);
    drives.push_back(std::make_shared<sim::drive::DriveRunner>(bus, std::move(*d)));
    gw.add_drive(drives.back());
  }
  char c = 0;
  if (::read(go, &c, 1) != 1) std::_Exit(0);
  for (auto& d : drives) d->start();
  while (::read(go, &c, 1) == 1) {
    if (c != 'c') continue;
    const auto stats = gw.tx_fifo_stats();
    gw.reset_tx_fifo_stats();
    std::string reply = std::to_string(stats.syncs) + " " + std::to_string(stats.peak);
    const auto nodes = gw.node_counters();
    for (std::uint8_t node : kNodes) {
      const auto it = nodes.find(node);
      const auto n = it == nodes.end() ? sim::GatewaySim::NodeCounters{} : it->second;
      reply += " " + std::to_string(n.to_node) + " " + std::to_string(n.overflows) + " " + std::to_string(n.empty_syncs);
    }
    reply += "\n";
    (void)!::write(out, reply.data(), reply.size());
  }
  std::_Exit(0);
}

// Asks the simulators' process for its counters; none when it does not answer.
std::optional<GatewayCounters> gateway_counters(int to_sims, int from_sims) {
  if (::write(to_sims, "c", 1) != 1) return std::nullopt;
  std::string line;
  for (char c = 0; ::read(from_sims, &c, 1) == 1 && c != '\n';) line += c;
  std::istringstream in(line);
  GatewayCounters out;
  if (!(in >> out.syncs >> out.peak)) return std::nullopt;
  for (std::uint8_t node : kNodes) {
    auto& n = out.nodes[node];
    if (!(in >> n.to_node >> n.overflows >> n.empty_syncs)) return std::nullopt;
  }
  return out;
}

void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool run_until(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (cond()) return true;
    run_for(50);
  }
  return cond();
}

std::string name_of(const QObject* o) {
  std::string name = o->objectName().toStdString();
  return name.empty() ? o->metaObject()->className() : name;
}

// Counts the paint events each widget gets: an idle window should get none.
class PaintCounter : public QObject {
 public:
  std::map<std::string, int> paints;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints[name_of(watched)];
    return false;
  }
};

PaintCounter* paint_counter = nullptr;
// The gateway link's reads so far, once connected.
std::function<std::uint64_t()> link_reads;

bool all_met = true;

// The idle goal at the load of the measurement: half a per cent where the machine is quiet.
double idle_goal(double load) { return load < 3.0 ? 0.5 : 1.0; }

constexpr double kNoCpuGoal = -1;

// The CPU share of this process over `seconds`, against `goal_percent` (the idle goal at the
// load when none is given; none for kNoCpuGoal); with `plot`, also the plot's paints per second
// against `min_fps`.
void measure(const char* what, int seconds, double goal_percent = 0, const QWidget* plot = nullptr,
             double min_fps = 0) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  paint_counter->paints.clear();
  const std::uint64_t reads0 = link_reads ? link_reads() : 0;
  const auto threads0 = thread_ticks();
  const double t0 = cpu_seconds();
  const auto w0 = std::chrono::steady_clock::now();
  run_for(seconds * 1000);
  const double t1 = cpu_seconds();
  const auto threads1 = thread_ticks();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const double percent = 100.0 * (t1 - t0) / wall;
  if (goal_percent == kNoCpuGoal) {
    std::printf("CPU, %s: %.2f%% of one core over %.1f s (no goal) (load %s)\n", what, percent, wall,
                load_average().c_str());
  } else {
    const bool idle = goal_percent <= 0;
    if (idle) goal_percent = idle_goal(load_1min());
    const bool cpu_ok = percent < goal_percent;
    all_met = all_met && cpu_ok;
    std::printf("CPU, %s: %.2f%% of one core over %.1f s (goal < %g%%%s) %s (load %s)\n", what, percent, wall,
                goal_percent, idle ? (goal_percent < 1 ? " at a load below 3" : " at a load of 3 or more") : "",
                cpu_ok ? "ok" : "OVER GOAL", load_average().c_str());
  }
  // By thread: the GUI thread is the process's own id; the others are named by theirs.
  std::vector<std::pair<long, long>> busy;  // ticks, thread id
  for (const auto& [tid, ticks] : threads1) {
    const auto before = threads0.find(tid);
    const long d = ticks - (before == threads0.end() ? 0 : before->second);
    if (d > 0) busy.emplace_back(d, tid);
  }
  std::sort(busy.rbegin(), busy.rend());
  std::printf("  by thread:");
  for (std::size_t i = 0; i < busy.size() && i < 6; ++i) {
    const double share = 100.0 * static_cast<double>(busy[i].first) / static_cast<double>(hz) / wall;
    if (busy[i].second == ::getpid())
      std::printf("%s GUI %.2f%%", i ? "," : "", share);
    else
      std::printf("%s %s %ld %.2f%%", i ? "," : "", thread_name(busy[i].second).c_str(), busy[i].second, share);
  }
  std::printf("\n");
  if (link_reads)
    std::printf("  gateway link: %.0f reads a second\n", static_cast<double>(link_reads() - reads0) / wall);
  std::vector<std::pair<int, std::string>> top;
  int total = 0;
  for (const auto& [name, n] : paint_counter->paints) top.emplace_back(n, name), total += n;
  std::sort(top.rbegin(), top.rend());
  std::printf("  paint events: %d", total);
  for (std::size_t i = 0; i < top.size() && i < 8; ++i) std::printf("%s %s %d", i ? "," : ":", top[i].second.c_str(), top[i].first);
  std::printf("\n");
  if (plot) {
    const int frames = paint_counter->paints[name_of(plot)];
    const double fps = frames / wall;
    // Frames counted in a window of the wall time are one short or over by chance: a plot drawn at
    // exactly the rate may count one frame fewer.
    const bool ok = frames + 1 >= min_fps * wall;
    all_met = all_met && frames > 0 && ok;
    std::printf("  plot frames: %.1f per second (goal >= %g, one frame of counting slack) %s\n", fps, min_fps,
                verdict(static_cast<std::size_t>(frames), ok, "UNDER GOAL"));
  }
  std::fflush(stdout);
}

// Both drives stream cyclic synchronous velocity, one stack of the block program each.
constexpr const char* kCsvProgram = R"json({"version": 2, "stacks": [
  {"x": 40.0, "y": 40.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 3}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 9}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 3600.0}}]},
  {"x": 400.0, "y": 40.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 4}},
    {"kind": "motor_enable"},
    {"kind": "motor_set_mode", "fields": {"mode": 9}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 3000}},
    {"kind": "motion_start"},
    {"kind": "control_wait", "fields": {"secs": 3600.0}}]}]})json";

bool click(QWidget& window, const char* name) {
  auto* b = window.findChild<QAbstractButton*>(QString::fromLatin1(name));
  if (!b || !b->isEnabled()) return false;
  b->click();
  return true;
}

// The scope running on the first drive's traces beside the two-drive stream, both started from the
// window's Run buttons; the set-points come from the gateway simulator's counters over the same time.
// A state that could not be set up says NOT MEASURED and misses its goals.
void stream_beside_scope(ui::Shell& shell, const std::function<bool(MainTab)>& show_page, int seconds,
                         const std::filesystem::path& home, const QWidget* plot, int to_sims, int from_sims) {
  auto& window = shell.window();
  const auto& app = shell.app();
  const char* what = "scope running beside a two-drive CSV stream at 1 kHz";
  auto not_measured = [&](const std::string& why) {
    std::printf("%s: NOT MEASURED (%s; status: %s)\n", what, why.c_str(), app.shell.status_text.c_str());
    all_met = false;
  };
  auto node_state = [&](std::uint8_t id) {
    for (const auto& n : app.dict.nodes)
      if (n.node_id == id) return n.state;
    return data::NodeState{};
  };
  // Each drive picked once (its PDO set-up) and started; the first is the scope's again.
  for (std::uint8_t node : {kNodes[1], kNodes[0]}) {
    shell.dispatch(Message::SelectNode{NodeTarget::known(node)});
    run_until([&] { return !app.sdo_busy() && !app.is_bus_busy(); }, 30000);
    shell.dispatch(Message::SendNmt{NmtCommand::Start});
    if (!run_until([&] { return node_state(node) == data::NodeState::Operational; }, 10000))
      return not_measured("node " + std::to_string(node) + " did not become Operational");
  }
  run_until([&] { return !app.sdo_busy() && !app.is_bus_busy() && !app.sidebar.od_poll_needed; }, 30000);

  const auto program = home / "csv-two-drives.json";
  std::ofstream(program) << kCsvProgram;
  if (!show_page(MainTab::Scratch)) return not_measured("no block page");
  shell.dispatch(Message::ScratchLoadFrom{program.string()});  // as the Load dialog answers
  run_for(500);
  if (!click(window, "scratch-run")) return not_measured("the block page's Run is not enabled");
  const bool streaming = run_until(
      [&] {
        return app.scratch.engine_flag && app.bridge.active_streams.contains(kNodes[0]) &&
               app.bridge.active_streams.contains(kNodes[1]);
      },
      20000);
  if (!streaming) return not_measured("the program's streams did not start");
  run_for(2000);  // the velocity ramps are the streams' start, not their steady state

  if (!show_page(MainTab::Control)) return not_measured("no scope page");
  if (!click(window, "scope-run") || !run_until([&] { return app.scope_capture.capturing; }, 5000))
    return not_measured("the scope did not start");
  run_for(2000);
  const auto before = gateway_counters(to_sims, from_sims);
  const auto traces = app.scope.channels.size();
  measure((std::string(what) + ", " + std::to_string(traces) + " traces").c_str(), seconds, kNoCpuGoal, plot, 30.0);
  const auto after = gateway_counters(to_sims, from_sims);
  const bool still_running = app.scratch.running() && app.scope_capture.capturing;
  click(window, "scope-run");
  shell.dispatch(Message::Scratch{scratch::ScratchMessage::Stop{}});
  run_for(500);
  if (!before || !after) return not_measured("the gateway simulator did not report its counters");
  if (!still_running) std::printf("  the program or the scope stopped meanwhile: GOAL MISSED\n");
  std::printf("  gateway: %zu SYNCs, TX-FIFO peak %zu of 128 (load %s)\n", after->syncs, after->peak,
              load_average().c_str());
  for (std::uint8_t node : kNodes) {
    const auto& a = after->nodes.at(node);
    const auto& b = before->nodes.at(node);
    const std::size_t reached = a.to_node - b.to_node, lost = a.overflows - b.overflows;
    const std::size_t empty = a.empty_syncs - b.empty_syncs;
    const bool ok = lost == 0;
    all_met = all_met && still_running && reached > 0 && ok;
    std::printf("  drive %d: %zu frames of the studio reached it, %zu set-points lost to a full TX-FIFO (goal 0) %s; "
                "%zu empty SYNC periods of its stream\n",
                node, reached, lost, verdict(reached, ok, "LOST SET-POINTS"), empty);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, heartbeat_ms = 0;
  bool block_page = true, noise = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-block-page")
      block_page = false;
    else if (std::string_view(argv[i]) == "--flat")
      noise = false;
    else if (std::string_view(argv[i]) == "--heartbeat-ms" && i + 1 < argc)
      heartbeat_ms = std::max(1, std::atoi(argv[++i]));
    else
      seconds = std::max(1, std::atoi(argv[i]));
  }
  char tmpl[] = "/tmp/orv-bench-idle-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("ORV_PERF_LOG");
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The automatic update check would start 3 s in; an idle studio has it switched off.
  std::filesystem::create_directories(home / ".config/brisalt/brisalt-studio");
  std::ofstream(home / ".config/brisalt/brisalt-studio/config.toml") << "auto_check_update = false\n";

  // The simulators get their own process before this one starts any thread.
  int path_pipe[2], go_pipe[2];
  if (::pipe(path_pipe) != 0 || ::pipe(go_pipe) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t sims = ::fork();
  if (sims == 0) {
    ::close(path_pipe[0]);
    ::close(go_pipe[1]);
    simulators(path_pipe[1], go_pipe[0], heartbeat_ms, noise);
  }
  ::close(path_pipe[1]);
  ::close(go_pipe[0]);
  std::string port;
  for (char c = 0; ::read(path_pipe[0], &c, 1) == 1 && c != '\n';) port += c;
  auto finish = [&](int rc) {
    ::kill(sims, SIGTERM);
    ::waitpid(sims, nullptr, 0);
    std::filesystem::remove_all(home);
    return rc;
  };
  if (port.empty()) {
    std::fprintf(stderr, "the gateway simulator did not start\n");
    return finish(1);
  }
  // Listed as the gateway's USB adapter (a serial number the identity check accepts).
  canopen_gateway_sdk::set_port_provider(std::make_shared<canopen_gateway_sdk::FixedPortProvider>(
      std::vector<canopen_gateway_sdk::PortInfo>{{port, std::string("GW241200010A09"), std::string("ORV"),
                                                  std::string("CAN gateway"), 0x0483, 0x5740, true}}));

  // As orv-studio's main does.
  orv_maintain::remote::init_http();
  plot::PlotView::install_default_format();
  QApplication qt(argc, argv);
  PaintCounter counter;
  paint_counter = &counter;
  qt.installEventFilter(&counter);
  ui::register_icon_fonts();
  auto [app, start_task] = App::create();
  ui::Shell shell(std::move(app));
  auto& window = shell.window();
  window.resize(1256, 691);
  shell.start(std::move(start_task));
  window.show();

  auto* tabs = window.findChild<ui::TabBar*>(QStringLiteral("toolbar-tabs"));
  if (!tabs) {
    std::fprintf(stderr, "no page tabs\n");
    return finish(1);
  }
  auto show_page = [&](MainTab t) {
    tabs->tab(static_cast<int>(t))->click();
    return run_until([&] { return shell.app().shell.top_page == t; }, 5000);
  };

  run_for(3000);  // start-up work is not idle cost
  std::string renderer = "none (no GL view)";
  auto* plot = window.findChild<plot::PlotView*>(QStringLiteral("scope-plot"));
  if (auto* gl = plot ? plot->gl_surface() : nullptr; gl && gl->isValid()) {
    gl->makeCurrent();
    if (const auto* r = gl->context()->functions()->glGetString(GL_RENDERER))
      renderer = reinterpret_cast<const char*>(r);
    gl->doneCurrent();
  } else if (plot) {
    renderer = "none (the plot draws through its raster path)";
  }
  const std::string beat = heartbeat_ms > 0 ? std::to_string(heartbeat_ms) + " ms" : "1000 ms (the EDS default)";
  std::printf("platform %s, GL renderer %s; window %dx%d; connected: 2 drives heartbeating every %s, %s\n",
              QGuiApplication::platformName().toStdString().c_str(), renderer.c_str(), window.width(),
              window.height(), beat.c_str(), noise ? "with measurement noise" : "without measurement noise");
  measure("disconnected, scope page stopped", seconds);
  if (block_page) {
    if (!show_page(MainTab::Scratch)) return finish(1);
    run_for(2000);
    std::printf("block page shown: %lld GL widget(s) in the window\n",
                static_cast<long long>(window.findChildren<QOpenGLWidget*>().size()));
    measure("disconnected, block page", seconds);
  }

  if (!show_page(MainTab::Control)) return finish(1);
  auto* devices = window.findChild<QComboBox*>(QStringLiteral("toolbar-device"));
  int item = -1;
  for (int i = 0; devices && i < devices->count(); ++i)
    if (devices->itemText(i).contains(QString::fromStdString(port))) item = i;
  if (item < 0) {
    std::fprintf(stderr, "the simulator's port is not in the device list\n");
    return finish(1);
  }
  emit devices->activated(item);  // as the user's choice arrives
  if (!run_until([&] { return shell.app().connected(); }, 10000)) {
    std::fprintf(stderr, "no connection to the gateway simulator\n");
    return finish(1);
  }
  link_reads = [&] {
    const auto c = shell.app().conn.link ? shell.app().conn.link->client() : std::nullopt;
    return c ? c->reads() : std::uint64_t{0};
  };
  (void)!::write(go_pipe[1], "g", 1);
  auto has_nodes = [&] {
    int seen = 0;
    for (const auto& n : shell.app().dict.nodes)
      for (std::uint8_t want : kNodes) seen += n.node_id == want;
    return seen == 2;
  };
  if (!run_until(has_nodes, 10000)) {
    std::fprintf(stderr, "the simulated drives were not seen\n");
    return finish(1);
  }
  run_for(3000);
  measure("connected, scope page stopped", seconds);
  if (block_page) {
    if (!show_page(MainTab::Scratch)) return finish(1);
    run_for(2000);
    measure("connected, block page", seconds);
  }

  // The drive's TPDOs flow once it is Operational; a stopped scope must not draw them.
  if (!show_page(MainTab::Control)) return finish(1);
  shell.dispatch(Message::SelectNode{NodeTarget::known(kNodes[0])});
  shell.dispatch(Message::SendNmt{NmtCommand::Start});
  auto operational = [&] {
    for (const auto& n : shell.app().dict.nodes)
      if (n.node_id == kNodes[0]) return n.state == data::NodeState::Operational;
    return false;
  };
  if (!run_until(operational, 10000)) {
    std::fprintf(stderr, "node %d did not become Operational\n", kNodes[0]);
    return finish(1);
  }
  // Its start reads the mappings and the visible values once: that is no idle cost.
  run_until([&] { return !shell.app().sdo_busy() && !shell.app().sidebar.od_poll_needed; }, 30000);
  run_for(3000);
  measure("connected, node Operational, scope page stopped", seconds, 3.0);

  // Running: the traces are the TPDO mapping's objects, the drive at standstill: its measurement
  // noise, autoscaled, spans every trace across the plot.
  shell.dispatch(Message::ScopeStartStop{});
  if (!run_until([&] { return shell.app().scope_capture.capturing; }, 5000)) {
    std::fprintf(stderr, "the scope did not start\n");
    return finish(1);
  }
  run_for(2000);
  const auto traces = shell.app().scope.channels.size();
  const std::string running =
      "scope running, " + std::to_string(traces) + (noise ? " traces with measurement noise" : " flat traces");
  const QWidget* drawn = plot && plot->gl_surface() ? static_cast<QWidget*>(plot->gl_surface()) : plot;
  measure(running.c_str(), seconds, noise ? 15.0 : 25.0, drawn, 30.0);
  if (traces != 4) {
    // The goal is set for four traces: fewer would judge a cheaper scope.
    std::printf("  the running scope's goal is for four traces: %zu here, NOT MEASURED\n", traces);
    all_met = false;
  }
  shell.dispatch(Message::ScopeStartStop{});

  if (block_page) {
    stream_beside_scope(shell, show_page, seconds, home, drawn, go_pipe[1], path_pipe[0]);
  } else {
    std::printf("scope running beside a two-drive CSV stream at 1 kHz: NOT MEASURED (--no-block-page: the program "
                "runs from the block page)\n");
    all_met = false;
  }

  shell.dispatch(Message::Disconnect{});
  run_for(500);
  std::printf("goals: %s\n", all_met ? "all met" : "NOT all met");
  return finish(all_met ? 0 : 2);
}
