#pragma once
// What a test watches on a simulated drive while it runs: every controlword the drive took, every
// write and NMT command it took from the bus, and its motion step by step. Filled on the drive's threads under the runner's lock, read from any thread.
//
//   auto probe = std::make_shared<sim::drive::DriveProbe>();
//   runner->with([&](sim::drive::DriveSim& d) { d.set_probe(probe); return 0; });
//   ... later, on the test's thread:
//   for (const auto& s : probe->take().steps) ...

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim::drive {

class DriveProbe {
 public:
  using Clock = std::chrono::steady_clock;
  /// The drive after one step of its motion model.
  struct Step {
    Clock::time_point at;
    double position = 0;   ///< counts
    double velocity = 0;   ///< counts/s, signed
    std::uint16_t controlword = 0;
    std::int8_t mode = 0;  ///< 0x6061
    std::int32_t target = 0;  ///< 0x607A
    std::uint32_t boots = 0;  ///< boot-ups since the drive was made
    bool enabled = false;  ///< operation enabled or quick stop active: the motor is powered
  };
  /// A controlword the drive took (SDO, RPDO or a firmware write).
  struct Control {
    Clock::time_point at;
    std::uint16_t controlword = 0;
  };
  /// A write the drive took from the bus (an SDO download or an RPDO's field) or an NMT command
  /// addressed to it; its own firmware's writes are not among them.
  struct Taken {
    enum class Path : std::uint8_t { Sdo, Rpdo, Nmt };
    Clock::time_point at;
    Path path = Path::Sdo;
    std::uint16_t index = 0;  ///< 0 for NMT
    std::uint8_t sub = 0;
    std::uint32_t value = 0;  ///< the NMT command specifier
  };
  /// An RPDO frame the drive lost on the way in (Config::loses_control_frames).
  struct Lost {
    Clock::time_point at;
    std::uint32_t cob = 0;
    std::vector<std::uint8_t> data;
  };
  struct Record {
    std::vector<Step> steps;
    std::vector<Control> controlwords;
    std::vector<Taken> writes;
    std::vector<Lost> lost;
  };

  void on_step(const Step& s);
  void on_controlword(std::uint16_t cw);
  void on_write(Taken::Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  void on_lost(std::uint32_t cob, std::vector<std::uint8_t> data);
  /// Everything recorded since the last take (at most the newest `kKeep` steps).
  Record take();

  static constexpr std::size_t kKeep = 200'000;

 private:
  std::mutex m_;
  Record r_;
};

}  // namespace sim::drive
