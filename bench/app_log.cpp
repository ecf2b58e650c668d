// Application log: lines per second through app_log::log with the writer running, and the time a
// producer spends per call (goal: 99th percentile under 2 us, never waiting on the disk).
//
//   bench-app_log [lines]        (default 1,000,000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads each entry directly under the folder and adds up the lines, so a log spread over several
// files still gives one total. A last line without a newline counts too. Both callers close the
// log first; lines still queued would otherwise be missing from the figure.
std::size_t count_lines(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string l;
    while (std::getline(in, l)) ++n;
  }
  return n;
}

// The index is multiplied as a 64-bit size_t, so the eight hex digits are a minimum width: 0 gives
// 00000000, 1 gives 9E3779B1, and 2 already gives nine digits, 13C6EF362. Line lengths therefore
// grow a little with the index.
std::string sample_line(std::size_t i) {
  return fmt::format("[RECV] SDO 0x6041:00 node 5 status=0 data=0x{:08X} seq={}", i * 2654435761u, i);
}

app_log::AppLog open_log(const fs::path& dir) {
  app_log::Options o;
  o.folder = {dir, false};
  return app_log::init_with(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  char tmpl[] = "/tmp/orv-bench-applog-XXXXXX";
  // mkdtemp writes the final name into the array itself, so the path may be taken from it only
  // after this call.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;

  // 1. Flood: one producer as fast as it can; what the queue cannot hold is shed (the notices go
  //    to /dev/null here, not to the terminal).
  {
    std::vector<std::string> texts;
    texts.reserve(lines);
    // All texts are formatted before the clock starts, so the flood times the log calls and not
    // fmt.
    for (std::size_t i = 0; i < lines; ++i) texts.push_back(sample_line(i));
    // The copy of the original descriptor has to be made before dup2 replaces standard error, as
    // it is the only way back.
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    auto log = open_log(root / "flood");
    const auto t0 = Clock::now();
    for (auto& t : texts) app_log::log(log, std::move(t));
    const auto t1 = Clock::now();
    // Elapsed time for the written lines runs from the first call to the end of close, so it
    // includes the producing time.
    log.close(std::chrono::seconds(60));
    const auto t2 = Clock::now();
    ::dup2(saved, STDERR_FILENO);
    ::close(null);
    ::close(saved);
    const std::size_t written = count_lines(root / "flood");
    const double produce_s = std::chrono::duration<double>(t1 - t0).count();
    const double drain_s = std::chrono::duration<double>(t2 - t0).count();
    fmt::print("flood: {} calls in {:.3f} s ({:.2f} M calls/s); {} lines written in {:.3f} s ({:.2f} M lines/s), "
               "{} shed\n",
               lines, produce_s, lines / produce_s / 1e6, written, drain_s, written / drain_s / 1e6, lines - written);
  }

  // 2. Paced: bursts the writer keeps up with; time every call.
  {
    constexpr std::size_t kBurst = 1000;
    auto log = open_log(root / "paced");
    std::vector<double> ns;
    ns.reserve(lines);
    std::string text;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < lines; ++i) {
      // Assigning a fresh string makes the moved-from one usable again, and it happens before the
      // clock is read.
      text = sample_line(i);
      const auto a = Clock::now();
      app_log::log(log, std::move(text));
      const auto b = Clock::now();
      ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
      // The pause comes after the second clock reading, so it enters no sample. With bursts of
      // 1,000 the first pause follows call 999.
      if (i % kBurst == kBurst - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log.close(std::chrono::seconds(60));
    const auto t1 = Clock::now();
    const std::size_t written = count_lines(root / "paced");
    std::sort(ns.begin(), ns.end());
    // Needs the sorted samples: with 1,000,000 of them, 0.99 picks index 990,000. The min keeps a
    // fraction near 1 inside the vector.
    auto pct = [&](double p) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()))]; };
    const double p99_us = pct(0.99) / 1000;
    fmt::print("paced: {} lines ({} written) in {:.3f} s; per call p50 {:.0f} ns, p99 {:.0f} ns, p99.9 {:.0f} ns, "
               "max {:.1f} us\n",
               lines, written, std::chrono::duration<double>(t1 - t0).count(), pct(0.5), pct(0.99), pct(0.999),
               ns.back() / 1000);
    // A missed goal is only printed; the exit status stays 0.
    fmt::print("goal p99 < 2 us: {}\n", p99_us < 2.0 ? "met" : "MISSED");
  }
  fs::remove_all(root);
  return 0;
}
