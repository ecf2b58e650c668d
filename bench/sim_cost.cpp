// Cost of the gateway simulator as a user runs it by hand: `orv-sim gateway --nodes 1,2` in a child
// process, measured from /proc (all its threads). First with nothing connected, then while this
// process, as the host, streams: SYNC every 1 ms and one synchronous TPDO per drive on each SYNC,
// read and decoded as the studio would. Its resident size is sampled every second of the run.
// Goals: idle under 1 % of one core, streaming under 5 %, and a resident size that stays flat.
//
//   bench-sim_cost [idle seconds] [streaming seconds]    default 15 and 45
//   bench-sim_cost --hour                                 5 min idle, then an hour streaming
//   ORV_SIM_PROGRAM=/path/to/orv-sim bench-sim_cost      another build's simulator, to compare
//
// A figure is only judged when it was measured: a simulator that died, a stream that did not flow
// or a /proc that could not be read gives "NOT MEASURED". The machine's load average is printed
// beside each figure: on a busy machine they mean little.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"
#include "canopen_gateway_sdk_codec/frame.hpp"
#include "load_average.hpp"

namespace {

namespace codec = canopen_gateway_sdk_codec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kNodes[] = {1, 2};
constexpr std::uint32_t kSyncPeriodUs = 1000;

// utime + stime of a process (all its threads), in clock ticks; none once it is gone.
std::optional<long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = -1;
  for (int i = 3; rest >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;
    if (i == 14) utime = std::stol(field);
    if (i == 15) return utime + std::stol(field);
  }
  return std::nullopt;
}

// VmRSS in KiB; none once the process is gone.
std::optional<long> rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return std::nullopt;
}

// The host's end of the port: writes requests, and a reader thread decodes everything that comes
// back, counting the TPDOs of the drives in the 0x11 batches.
class Host {
 public:
  explicit Host(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Host() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  std::size_t tpdos() const { return tpdos_; }

  // Sends a request and waits for its SDO answer; false when refused or unanswered.
  bool ask(const codec::Bytes& request, std::uint8_t node, std::uint16_t index) {
    const std::size_t before = answers_;
    last_ok_ = false;
    for (std::size_t at = 0; at < request.size();) {
      const auto n = ::write(fd_, request.data() + at, request.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
      else if (errno != EAGAIN) return false;
    }
    for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
      if (answers_ > before) return last_ok_ && last_node_ == node && last_index_ == index;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void send(const codec::Bytes& request) { (void)!::write(fd_, request.data(), request.size()); }

 private:
  void read_loop() {
    codec::FrameDecoder dec;
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) continue;
      dec.push(std::span(buf, static_cast<std::size_t>(got)), [&](codec::DecodeResult&& r) {
        if (!r) return;
        if (auto s = codec::decode_sdo_response(*r)) {
          last_ok_ = s->status == codec::kSdoStatusOk;
          last_node_ = s->node;
          last_index_ = s->index;
          ++answers_;
        } else if (auto batch = codec::decode_can_frames(*r)) {
          for (const auto& f : batch->frames)
            if ((f.id & ~0x7Fu) == 0x180) ++tpdos_;
        }
      });
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answers_{0}, tpdos_{0};
  std::atomic<bool> last_ok_{false};
  std::atomic<std::uint8_t> last_node_{0};
  std::atomic<std::uint16_t> last_index_{0};
  std::thread reader_;
};

struct Sample {
  double at_s;
  long rss_kib;
};

// CPU of `pid` over `seconds`, in per cent of one core, sampling its resident size every second
// into `rss`; none when the process went away.
std::optional<double> measure(pid_t pid, int seconds, double since_s, std::vector<Sample>& rss) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto t0 = cpu_ticks(pid);
  const auto w0 = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(w0 + std::chrono::seconds(s + 1));
    const auto kib = rss_kib(pid);
    if (!kib) return std::nullopt;
    rss.push_back({since_s + s + 1, *kib});
  }
  const auto t1 = cpu_ticks(pid);
  if (!t0 || !t1) return std::nullopt;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  return 100.0 * static_cast<double>(*t1 - *t0) / static_cast<double>(hz) / wall;
}

void cpu_verdict(const char* what, std::optional<double> percent, double goal, int seconds, const char* void_reason) {
  if (!percent || void_reason) {
    std::printf("%s CPU: NOT MEASURED (%s)\n", what, void_reason ? void_reason : "the simulator went away");
    return;
  }
  std::printf("%s CPU: %.2f%% of one core over %d s (goal < %.0f%%): %s (load %s)\n", what, *percent, seconds, goal,
              *percent < goal ? "within goal" : "OVER GOAL", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int idle_s = 15, stream_s = 45;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hour") {
      idle_s = 300;
      stream_s = 3600;
    } else {
      numbers.push_back(std::max(4, std::atoi(argv[i])));
    }
  }
  if (!numbers.empty()) idle_s = numbers[0];
  if (numbers.size() > 1) stream_s = numbers[1];

  char tmpl[] = "/tmp/orv-bench-sim-XXXXXX";
  const std::filesystem::path run_dir = ::mkdtemp(tmpl);
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return std::perror("pipe"), 1;
  const pid_t sim = ::fork();
  if (sim == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);  // its USB identity goes there, not to the user's
    std::string nodes;
    for (auto n : kNodes) nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
    const char* program = std::getenv("ORV_SIM_PROGRAM");
    if (!program || !*program) program = ORV_SIM_PROGRAM;
    ::execl(program, program, "gateway", "--nodes", nodes.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out_pipe[1]);
  std::string port;
  for (char c = 0; ::read(out_pipe[0], &c, 1) == 1 && c != '\n';) port += c;
  auto finish = [&](int rc) {
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
    ::close(out_pipe[0]);
    std::filesystem::remove_all(run_dir);
    return rc;
  };
  if (port.empty()) {
    std::printf("orv-sim gateway did not start: NOT MEASURED\n");
    return finish(1);
  }
  std::printf("orv-sim gateway with drives 1 and 2 on %s (pid %d)\n", port.c_str(), static_cast<int>(sim));
  std::fflush(stdout);

  std::vector<Sample> rss;
  std::this_thread::sleep_for(2s);  // boot-ups and the first heartbeats
  const auto idle = measure(sim, idle_s, 0, rss);
  cpu_verdict("idle (nothing connected)", idle, 1.0, idle_s, nullptr);
  std::fflush(stdout);

  Host host(port);
  bool configured = host.open();
  for (auto node : kNodes) {
    // TPDO1 on every SYNC: invalid while its type changes.
    configured = configured && host.ask(codec::encode_sdo_write(node, 0x1800, 1, 4, 0x8000'0180u + node), node, 0x1800) &&
                 host.ask(codec::encode_sdo_write(node, 0x1800, 2, 1, 1), node, 0x1800) &&
                 host.ask(codec::encode_sdo_write(node, 0x1800, 1, 4, 0x180u + node), node, 0x1800);
  }
  configured = configured && host.ask(codec::encode_gateway_od_write(0x1006, 0, 4, kSyncPeriodUs), 0, 0x1006);
  if (!configured) {
    std::printf("the host could not set up the stream: NOT MEASURED\n");
    return finish(1);
  }
  host.send(codec::encode_nmt(0, 0x01));
  std::this_thread::sleep_for(1s);
  const std::size_t tpdos0 = host.tpdos();
  const auto w0 = Clock::now();
  const auto streaming = measure(sim, stream_s, idle_s, rss);
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double rate = static_cast<double>(host.tpdos() - tpdos0) / wall;
  const double expected = std::size(kNodes) * 1e6 / kSyncPeriodUs;
  std::printf("stream: %.0f TPDOs a second reached the host (%.0f expected)\n", rate, expected);
  cpu_verdict("streaming", streaming, 5.0, stream_s, rate < 0.5 * expected ? "the stream did not flow" : nullptr);

  // Resident size: the growth over the second half of the streaming phase, when every buffer has
  // had time to reach its working size.
  const auto from = std::find_if(rss.begin(), rss.end(), [&](const Sample& s) { return s.at_s >= idle_s + stream_s / 2.0; });
  if (!streaming || from == rss.end() || rss.size() < 4) {
    std::printf("resident size: NOT MEASURED\n");
    return finish(1);
  }
  const long lo = std::min_element(rss.begin(), rss.end(), [](auto& a, auto& b) { return a.rss_kib < b.rss_kib; })->rss_kib;
  const long hi = std::max_element(rss.begin(), rss.end(), [](auto& a, auto& b) { return a.rss_kib < b.rss_kib; })->rss_kib;
  const double span_min = (rss.back().at_s - from->at_s) / 60.0;
  const long growth = rss.back().rss_kib - from->rss_kib;
  const double per_min = span_min > 0 ? static_cast<double>(growth) / span_min : 0;
  const bool flat = growth <= std::max<long>(512, from->rss_kib / 50);
  std::printf("resident size: %ld KiB after start, %ld KiB at the end (%ld to %ld KiB over %zu samples); "
              "second half of the stream %+ld KiB in %.1f min (%+.0f KiB/min): %s (load %s)\n",
              rss.front().rss_kib, rss.back().rss_kib, lo, hi, rss.size(), growth, span_min, per_min,
              flat ? "flat" : "GROWS", load_average().c_str());
  return finish(0);
}
