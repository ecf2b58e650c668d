// Reads a 4 MiB release manifest whose top object holds ~200,000 distinct unknown keys (a server
// answering with junk, or a hostile one) and prints the time the update check spends on it.
// Goal: linear in the size, well under a second for the 4 MiB.

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "orv_update/manifest.hpp"

int main() {
  std::string text = R"({"version":1,"softwares":[])";
  for (unsigned i = 0; text.size() < (4u << 20); ++i) text += fmt::format(R"(,"k{:07}":0)", i);
  text += "}";

  double best_ms = 1e12;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto m = orv_update::manifest::parse_manifest(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!m) {
      std::fprintf(stderr, "manifest refused: %s\n", m.error().to_string().c_str());
      return 1;
    }
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fmt::print("manifest of {} bytes: best {:.1f} ms ({:.1f} MB/s); goal under 1 s: {}\n", text.size(), best_ms,
             text.size() / 1e3 / best_ms, best_ms < 1000.0 ? "ok" : "OVER GOAL");
  return best_ms < 1000.0 ? 0 : 2;
}
