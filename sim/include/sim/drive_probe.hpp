#pragma once
// What a test watches on a simulated drive while it runs: every controlword the drive took, every
// write and NMT command it took from the bus, every RPDO field and SDO download it heard and did
// not take (with why), and its motion step by step. Filled on the drive's threads under the runner's lock, read from any thread.
//
//   auto probe = std::make_shared<sim::drive::DriveProbe>();
//   runner->with([&](sim::drive::DriveSim& d) { d.set_probe(probe); return 0; });
//   ... later, on the test's thread:
//   for (const auto& s : probe->take().steps) ...

#include <array>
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
  /// An object and value a frame or request carried for the drive.
  struct Field {
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint32_t value = 0;
  };
  /// An RPDO field (read by the drive's own mapping; object 0 for a frame it maps nothing of) or
  /// SDO download for the drive that it heard and did not take.
  struct Refused {
    enum class Why : std::uint8_t {
      NotOperational,  ///< an RPDO while the node is Pre-operational, Stopped or booting
      PdoNotValid,     ///< an RPDO whose COB-ID is marked not valid
      Replaced,        ///< a synchronous RPDO that a newer frame replaced before its SYNC
      Cleared,         ///< a synchronous RPDO still waiting for its SYNC when the node left Operational
      ModeRefused,     ///< a mode the drive does not change to now (an RPDO's 0x6060)
      Aborted,         ///< an SDO download the drive answered with an abort (`code`)
      Stopped,         ///< an SDO download to a Stopped node: no answer
      Lost,            ///< a control frame lost on the way in (Config::loses_control_frames)
    };
    Clock::time_point at{};
    Taken::Path path = Taken::Path::Sdo;
    Field field{};
    Why why = Why::Aborted;
    std::uint32_t code = 0;  ///< the SDO abort code
    std::uint16_t rpdo = 0;  ///< an RPDO field's communication object (0x1400 + its number)
    /// An RPDO field's frame, as it came (each field of one frame carries the same, and the same
    /// `frame`, which counts the frames refused).
    std::uint32_t frame = 0;
    std::uint32_t cob = 0;
    std::uint8_t len = 0;
    std::array<std::uint8_t, 8> data{};
  };
  struct Record {
    std::vector<Step> steps;
    std::vector<Control> controlwords;
    std::vector<Taken> writes;
    std::vector<Refused> refused;
  };

  void on_step(const Step& s);
  void on_controlword(std::uint16_t cw);
  void on_write(Taken::Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  void on_refused(const Refused& r);
  /// Everything recorded since the last take (at most the newest `kKeep` steps).
  Record take();

  static constexpr std::size_t kKeep = 200'000;

 private:
  std::mutex m_;
  Record r_;
};

inline const char* name(DriveProbe::Refused::Why w) {
  using W = DriveProbe::Refused::Why;
  switch (w) {
    case W::NotOperational: return "the node is not Operational";
    case W::PdoNotValid: return "its RPDO is not valid";
    case W::Replaced: return "a newer frame replaced it before the SYNC";
    case W::Cleared: return "it waited for a SYNC when the node left Operational";
    case W::ModeRefused: return "the drive does not change to that mode now";
    case W::Aborted: return "the drive aborted it";
    case W::Stopped: return "the node is Stopped";
    case W::Lost: return "it was lost on the bus";
  }
  return "?";
}

}  // namespace sim::drive
