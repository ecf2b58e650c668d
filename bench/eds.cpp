// Parses a generated EDS of 5,000 object records (1,250 records of four sub-objects each, as
// drives describe them) and prints the time per file, objects per second and peak memory.
// Goal: under 50 ms for the file.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "eds/model.hpp"
#include "eds/reader.hpp"

namespace {

// Each record takes the next index from 0x2000, so 1,250 records end at 0x24E1 and no section name
// repeats. Lines end in CRLF throughout.
std::string generate(unsigned records) {
  std::string t =
      "[FileInfo]\r\nFileName=bench.eds\r\nEDSVersion=4.0\r\n"
      "[DeviceInfo]\r\nVendorName=Bench\r\nProductNumber=0x1\r\n"
      "[Comments]\r\nLines=1\r\n1=generated\r\n";
  for (unsigned r = 0; r < records; ++r) {
    const unsigned index = 0x2000 + r;
    t += fmt::format(
        "\r\n[{:04X}]\r\nParameterName=Parameter record {}\r\nObjectType=0x9\r\nSubNumber=4\r\n"
        "\r\n[{:04X}sub0]\r\nParameterName=Highest sub-index supported\r\nObjectType=0x7\r\nDataType=0x0005\r\n"
        "AccessType=ro\r\nDefaultValue=3\r\nPDOMapping=0\r\n",
        index, r, index);
    // Sub-indices 1 to 3 join sub0 to make the four that SubNumber announces, and sub0's default
    // of 3 names the highest. Defaults are expressions on $NODEID, with offsets 0x100, 0x200 and
    // 0x300.
    for (unsigned s = 1; s <= 3; ++s) {
      t += fmt::format(
          "\r\n[{:04X}sub{}]\r\nParameterName=Value {} of {}\r\nObjectType=0x7\r\nDataType=0x0007\r\n"
          "AccessType=rw\r\nDefaultValue=$NODEID+0x{:X}\r\nLowLimit=0\r\nHighLimit=0xFFFFFFFF\r\nPDOMapping=1\r\n",
          index, s, s, r, s * 0x100);
    }
  }
  return t;
}

}  // namespace

int main() {
  constexpr unsigned kRecords = 1250;
  constexpr int kRounds = 30;
  const std::string text = generate(kRecords);

  double best_ms = 1e9;
  double total_ms = 0;
  std::size_t objects = 0;
  std::size_t entries = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only the parse lies between the two clock readings; building the text, listing the entries
    // and freeing the result stay outside.
    auto f = eds::parse_eds_text(text);
    const auto t1 = std::chrono::steady_clock::now();
    // A failed parse ends the run with status 1, before any figure is printed.
    if (!f) {
      std::fprintf(stderr, "parse failed: %s\n", f.error().to_string().c_str());
      return 1;
    }
    objects = f->objects.size();
    entries = eds::od_entries(*f, 1).size();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    best_ms = std::min(best_ms, ms);
    total_ms += ms;
  }
  rusage ru{};
  // The peak covers the whole process, including the generated text, and not one parse alone.
  getrusage(RUSAGE_SELF, &ru);
  // The goal is judged on the mean over all rounds, so a slow first round counts; the best time is
  // printed for comparison.
  const double mean_ms = total_ms / kRounds;
  fmt::print("eds: {} bytes, {} objects, {} entries\n", text.size(), objects, entries);
  fmt::print("eds: parse mean {:.2f} ms, best {:.2f} ms per file; goal mean < 50 ms: {}\n", mean_ms, best_ms,
             mean_ms < 50.0 ? "ok" : "OVER GOAL");
  // Milliseconds become seconds first: 1,250 objects in a mean of 25 ms would print 50000.
  fmt::print("eds: {:.0f} objects/s\n", objects / (mean_ms / 1000.0));
  fmt::print("eds: peak memory {} KiB\n", ru.ru_maxrss);
  return mean_ms < 50.0 ? 0 : 2;
}
