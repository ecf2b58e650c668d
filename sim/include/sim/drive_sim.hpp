#pragma once
// Drive simulator: a CiA-402 CANopen node on CAN frames, its dictionary read from an EDS. Test
// equipment only.
//
// DriveSim reads no clock: the owner passes the time in and sends the frames it returns.
//
//   sim::drive::DriveSim d = *sim::drive::DriveSim::create({.node_id = 3});
//   auto out = d.power_on(t0);                        // the boot-up frame
//   out = d.on_frame(sdo_request(3, ...), t0 + 1ms);  // the SDO reply
//   out = d.step(t0 + 20ms);                          // heartbeats, TPDOs, the motion model
//   d.state().statusword
//
// DriveRunner puts one on a virtual CAN bus and drives it in real time from a thread of its own.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "can_driver/frame.hpp"
#include "data/types.hpp"
#include "eds/reader.hpp"
#include "orv_common/error.hpp"
#include "sim/alarm.hpp"
#include "sim/drive_probe.hpp"
#include "sim/lss_slave.hpp"

namespace sim::vcan {
class VirtualBus;
class Port;
}  // namespace sim::vcan

namespace sim::drive {

class DriveProbe;

using can_driver::CanFrame;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

/// SDO abort codes the server answers with.
namespace abort_code {
inline constexpr std::uint32_t kToggle = 0x0503'0000;
inline constexpr std::uint32_t kCommand = 0x0504'0001;
inline constexpr std::uint32_t kWriteOnly = 0x0601'0001;
inline constexpr std::uint32_t kReadOnly = 0x0601'0002;
inline constexpr std::uint32_t kNoObject = 0x0602'0000;
inline constexpr std::uint32_t kNotMappable = 0x0604'0041;
inline constexpr std::uint32_t kMappingTooLong = 0x0604'0042;
inline constexpr std::uint32_t kLength = 0x0607'0010;
inline constexpr std::uint32_t kNoSub = 0x0609'0011;
inline constexpr std::uint32_t kRange = 0x0609'0030;
inline constexpr std::uint32_t kDeviceState = 0x0800'0022;
}  // namespace abort_code

/// NMT state bytes, as the heartbeat carries them.
enum class Nmt : std::uint8_t { Initialising = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };

/// The CiA-402 power states.
enum class PowerState {
  NotReadyToSwitchOn,
  SwitchOnDisabled,
  ReadyToSwitchOn,
  SwitchedOn,
  OperationEnabled,
  QuickStopActive,
  FaultReactionActive,
  Fault,
};

struct Identity {
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t revision = 0;
  std::uint32_t serial = 0;
};

struct Config {
  /// The stored node ID; 0xFF: unconfigured (no boot-up, SDO, PDO or heartbeat until LSS gives one).
  std::uint8_t node_id = 1;
  /// none: CiA402.eds of the resource folder.
  std::optional<std::filesystem::path> eds{};
  /// Replaces 0x1018:01..04.
  std::optional<Identity> identity{};
  /// The drive's CAN bit rate; it hears and is heard only on a bus at the same rate.
  std::uint32_t bitrate = 1'000'000;
  /// Replaces the default of 0x1017 (producer heartbeat, ms), for fast tests.
  std::optional<std::uint16_t> heartbeat_ms{};
  /// 0x3000:03: the calibration sub-modes this drive offers (bit s-1 = sub-mode s).
  std::uint32_t calib_support_mask = 0xFF;
  /// How long one calibration sub-mode runs.
  std::chrono::milliseconds calib_duration{200};
  /// The sub-modes that end failed (bit s-1).
  std::uint32_t calib_fail_mask = 0;
  /// Reports bit 5 (quick stop) in Fault and Fault reaction active, as some drives do (0x0238).
  bool fault_keeps_bit5 = false;
  /// Bit rates (bit/s) that LSS configure bit timing refuses with error code 1.
  std::vector<std::uint32_t> lss_refused_bitrates{};
  /// false: LSS store configuration answers error code 1.
  bool lss_store_supported = true;
  /// false: restoring the factory snapshot (0x1011:04) is refused with 0x08000020.
  bool factory_restore_supported = true;
  /// false: no 0x6062 (position demand value) unless the EDS has one, so that a read of it is
  /// refused with 0x06020000, as a drive built on the shipped EDS refuses it.
  bool demand_value = true;
  /// Modes of operation this drive does not take: an SDO write of one to 0x6060 is refused with
  /// 0x06090030, and one an RPDO carries leaves the mode as it was.
  std::vector<std::int8_t> refused_modes{};
  /// A late step sends the event-timer TPDOs it missed, up to 10 periods, as a drive's own timer
  /// would have (benchmarks on a loaded machine); false: the timer restarts from the late step.
  bool timer_catch_up = false;
  /// How long the step into Operation enabled takes (from Switched on or Ready to switch on): the
  /// drive reports Switched on meanwhile, and a word that no longer asks for it cancels the step.
  std::chrono::milliseconds enable_delay{0};
  /// false: a profile-position set-point (the bit-4 edge) is not taken: no acknowledge, no move.
  bool takes_setpoints = true;
  /// Ignores the halt bit (bit 8) in cyclic synchronous position and velocity, where it is
  /// optional: the drive follows 0x607A or 0x60FF whatever the halt bit says.
  bool cyclic_ignores_halt = false;
  /// false: entering CSP or operation enabled keeps the set-point 0x607A holds, as CiA 402 allows,
  /// in place of taking the actual position as the set-point.
  bool csp_starts_at_position = true;
  /// false: no CiA-402 objects, motion or calibration are added to the EDS's dictionary (a generic
  /// I/O node); its outputs 0x6200 are wired back to its inputs 0x6000.
  bool cia402 = true;
  /// The most entries a PDO mapping takes (0: 8); a count above it is refused with 0x06090030.
  std::uint8_t max_pdo_entries = 0;
  /// Whether a PDO's identifier (sub 1) may carry an extended (29-bit) identifier; false: a write of
  /// one, or of an identifier outside 0x001-0x7FF, is refused with 0x06090030.
  bool pdo_extended_ids = true;
  /// A mapping count that takes in an empty entry, or the enable of a PDO whose mapping is empty,
  /// is refused with 0x06090030 (a device that checks its PDOs whole).
  bool strict_pdo = false;
  /// How long Switch On (Ready to switch on to Switched on) takes: the drive reports Ready to
  /// switch on meanwhile, and a word that no longer asks for it cancels the step.
  std::chrono::milliseconds switch_on_delay{0};
  /// How long a Fault Reset takes: the drive stays in Fault meanwhile, whatever word follows.
  std::chrono::milliseconds fault_reset_delay{0};
  /// false: a mode change (0x6060) by SDO while Operation enabled and moving is refused with
  /// 0x08000022, and one an RPDO carries leaves the mode as it was.
  bool mode_change_while_moving = true;
  /// false: a mode change while Operation enabled is refused even standing (a drive that takes a
  /// mode only with its power stage off), as mode_change_while_moving refuses it.
  bool mode_change_while_enabled = true;
  /// false: a profile-position set-point while a move runs, without "change immediately" (bit 5),
  /// is not taken (no acknowledge) in place of being buffered.
  bool buffers_setpoints = true;
  /// Measurement noise on the actual values the drive reports (0x6064 a count or two, 0x606C a few
  /// counts/s, 0x6077 and 0x6078 a few per cent): the motion model itself stays exact.
  bool measured_noise = false;
  std::uint32_t noise_seed = 1;
  /// Replaces the event timer (sub 5, ms) of every TPDO that has one by default, and its inhibit
  /// time by 0, so that each sends at 1000 / this rate.
  std::optional<std::uint16_t> tpdo_period_ms{};
  /// One frame in this many of an RPDO that maps the controlword is lost on the way in (a bus
  /// whose errors the drive's controller discards); 0: none is. The probe records each.
  std::uint32_t loses_control_frames = 0;
  /// Records every write taken (writes()).
  bool record_writes = false;
};

/// The EDS of the generic I/O node (node_profile "io"): CiA 401 digital inputs and outputs, one PDO
/// each way, identity 0, heartbeat off.
extern const char* const kIoNodeEds;

/// The settings of a node profile for `orv-sim gateway --nodes ID:PROFILE` and the tests: "drive"
/// (the stock simulated drive), "timed" (a drive with a real drive's timing and refusals) or "io"
/// (kIoNodeEds; Config::eds is ignored for it). None for another name.
std::optional<Config> profile_config(std::string_view profile, Config base = {});
/// A node of that profile; fails for an unknown profile or a bad EDS.
orv_common::Result<class DriveSim> create_profile(std::string_view profile, const Config& base = {});

/// One write the drive took.
struct Write {
  enum class Path { Sdo, Rpdo };
  Path path = Path::Sdo;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint32_t value = 0;
  bool operator==(const Write&) const = default;
};

/// What tests look at.
struct State {
  Nmt nmt = Nmt::Initialising;
  PowerState power = PowerState::SwitchOnDisabled;
  std::uint16_t controlword = 0;
  std::uint16_t statusword = 0;
  std::int8_t mode_display = 0;
  std::int32_t position = 0;         ///< 0x6064
  std::int32_t demand_position = 0;  ///< 0x6062
  std::int32_t velocity = 0;         ///< 0x606C
  std::int32_t peak_velocity = 0;    ///< the largest |0x606C| since the last clear_peak_velocity()
  std::uint16_t error_code = 0;      ///< 0x603F, the last emergency's code
  std::size_t emergencies = 0;       ///< EMCY frames sent so far
  std::size_t boots = 0;             ///< boot-up frames sent so far (power-on, Reset Node, Reset Communication)
  std::vector<std::int16_t> calib_runs;  ///< the calibration sub-modes started, in order
  bool calib_running = false;
  std::size_t stores = 0;            ///< parameter stores (0x1010:01..03 with "save")
  std::size_t factory_snapshots = 0; ///< 0x1010:04 with "save"
  std::size_t factory_restores = 0;  ///< 0x1011:04 with "load"
};

class DriveSim {
 public:
  /// Reads the EDS; fails with the reader's error.
  static orv_common::Result<DriveSim> create(const Config& config);
  /// From an EDS already parsed.
  DriveSim(const eds::EdsFile& eds, const Config& config);

  /// Boot: the dictionary at its defaults, pre-operational, the boot-up frame.
  std::vector<CanFrame> power_on(Clock::time_point now);
  /// One frame from the bus; returns the frames the drive sends in answer.
  std::vector<CanFrame> on_frame(const CanFrame& frame, Clock::time_point now);
  /// The same into `out`, which it empties first: a caller that keeps the vector allocates
  /// nothing per frame.
  void on_frame(const CanFrame& frame, Clock::time_point now, std::vector<CanFrame>& out);
  /// False for a frame that on_frame answers nothing to and acts on in no way (another node's
  /// traffic): the runner leaves the drive alone for it.
  bool addressed_by(const CanFrame& frame) const;
  /// A frame addressed_by did not let through: one for an RPDO of this drive (not Operational, not
  /// valid) or its SDO server while it boots goes into the probe's record of what it refused.
  void not_addressed(const CanFrame& frame);
  /// The fields a frame with `id` carries by the mapping of this drive's RPDO of that COB-ID (valid
  /// or not), as far as `data` holds them; none when no RPDO of it has that COB-ID.
  std::optional<std::vector<DriveProbe::Field>> rpdo_fields(std::uint32_t id, std::span<const std::uint8_t> data) const;
  /// The fields of the synchronous RPDOs that wait for their SYNC, by the drive's mapping.
  std::vector<DriveProbe::Field> held_rpdo_fields() const;
  /// Advances the motion model and the timers to `now`; returns heartbeats, TPDOs, EMCYs.
  std::vector<CanFrame> step(Clock::time_point now);
  /// The same into `out`, which it empties first.
  void step(Clock::time_point now, std::vector<CanFrame>& out);
  /// The earliest time from which a step can do anything (send a frame, move, end a delay): a step
  /// before it changes nothing, so the runner may sleep until then. `now` or earlier while the motion
  /// model or a calibration runs; max() while only a frame can wake the drive.
  Clock::time_point next_due(Clock::time_point now) const;

  State state() const;
  /// The active node ID (0xFF while unconfigured).
  std::uint8_t node_id() const { return config_.node_id; }
  /// The active bit rate; LSS may switch it.
  std::uint32_t bitrate() const { return lss_.bitrate(); }
  const LssSlave& lss() const { return lss_; }
  /// The object's value bytes, none when the dictionary has no such entry.
  std::optional<Bytes> object(std::uint16_t index, std::uint8_t sub) const;
  std::optional<std::uint32_t> object_u32(std::uint16_t index, std::uint8_t sub) const;
  /// Sets a value behind the SDO server's back (no access check), as the drive's firmware would.
  void set_object(std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  /// The value a finished calibration writes to a result object of drive `node`.
  static std::uint32_t calib_result_value(std::uint16_t index, std::uint8_t sub, std::uint8_t node);
  /// A fault of the drive's own (the EMCY goes out with the next step).
  void inject_fault(std::uint16_t code);
  /// Records every controlword taken and every motion step into `probe` (none: stops recording).
  void set_probe(std::shared_ptr<DriveProbe> probe);
  /// Starts the peak of State::peak_velocity over (a test looks for a jump it could not sample).
  void clear_peak_velocity() { peak_velocity_ = 0; }
  /// The writes taken since the start or the last clear_writes, in order (Config::record_writes;
  /// the latest kMaxWrites of them).
  const std::vector<Write>& writes() const { return writes_; }
  void clear_writes() { writes_.clear(); }
  static constexpr std::size_t kMaxWrites = std::size_t{1} << 16;

 private:
  /// An entry as the EDS and the drive's own additions make it; its value is the dictionary's.
  struct Object {
    data::DataType type = data::DataType::UNSIGNED32;
    data::AccessType access = data::AccessType::Rw;
    bool mappable = false;
    Bytes initial;
    std::string node_expr;  ///< a default written with $NODEID, evaluated again for a new node ID
  };
  struct Upload {
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    Bytes data;
    std::size_t offset = 0;
    bool toggle = false;
  };
  /// A PDO's data, at most 8 bytes, held without an allocation: it is built for every SYNC and
  /// every look at an event-driven TPDO.
  struct PdoBytes {
    std::array<std::uint8_t, 8> bytes{};
    std::uint8_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
    bool operator==(const PdoBytes&) const = default;
  };
  struct Tpdo {
    std::uint32_t sync_count = 0;
    std::optional<Clock::time_point> next_event;
    std::optional<Clock::time_point> inhibit_until;
    std::optional<PdoBytes> last_sent;
  };
  using Key = std::uint32_t;
  static Key key(std::uint16_t index, std::uint8_t sub) { return static_cast<Key>(index) << 8 | sub; }
  /// The dictionary, in key order and fixed once the drive is built (only values change). The PDO
  /// and motion paths look objects up many times per frame, so what they read lies in two small
  /// arrays (the keys; the values with their types, in place up to 8 bytes), a few cache lines for
  /// all, and the rest of each entry apart.
  class Dictionary {
   public:
    using Pos = std::uint32_t;
    static constexpr Pos kNone = ~Pos{0};

    Dictionary() = default;
    explicit Dictionary(std::map<Key, Object> objects);
    Pos find(Key k) const {
      const auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
      return it != keys_.end() && *it == k ? static_cast<Pos>(it - keys_.begin()) : kNone;
    }
    /// Whether any sub-index of `index` is there.
    bool has_index(std::uint16_t index) const {
      const auto it = std::lower_bound(keys_.begin(), keys_.end(), key(index, 0));
      return it != keys_.end() && (*it >> 8) == index;
    }
    Pos size() const { return static_cast<Pos>(keys_.size()); }
    Key key_at(Pos p) const { return keys_[p]; }
    const Object& object(Pos p) const { return objects_[p]; }
    Object& object(Pos p) { return objects_[p]; }
    data::DataType type(Pos p) const { return slots_[p].type; }
    /// The type's transfer size; 0 for the string types.
    std::size_t type_size(Pos p) const { return slots_[p].type_size; }
    std::span<const std::uint8_t> value(Pos p) const {
      const Slot& s = slots_[p];
      return s.size == kLong ? std::span<const std::uint8_t>(long_[p]) : std::span<const std::uint8_t>(s.bytes.data(), s.size);
    }
    void assign(Pos p, std::span<const std::uint8_t> bytes);
    /// `n` bytes (at most 8): the low ones of `v`, little-endian, and zeros above.
    void set_word(Pos p, std::uint32_t v, std::size_t n) {
      Slot& s = slots_[p];
      n = std::min(n, s.bytes.size());
      s.size = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) s.bytes[i] = static_cast<std::uint8_t>(i < 4 ? v >> (8 * i) : 0);
    }

   private:
    static constexpr std::uint8_t kLong = 0xFF;  ///< a value of more than 8 bytes, in long_
    struct Slot {
      data::DataType type;
      std::uint8_t type_size = 0;
      std::uint8_t size = 0;
      std::array<std::uint8_t, 8> bytes{};
    };
    std::vector<Key> keys_;
    std::vector<Slot> slots_;
    std::vector<Object> objects_;
    std::vector<Bytes> long_;  ///< by position; empty but for values in it
  };

  /// A PDO's settings as the frame paths read them. They sit beside the dictionary and are taken
  /// from it again whenever one of them changes: looked up on every frame, they cost more than the
  /// frame's own work.
  struct PdoSettings {
    bool valid = false;
    std::uint32_t cob = 0;      ///< sub 1
    std::uint32_t type = 0;     ///< sub 2
    std::uint32_t inhibit = 0;  ///< sub 3, in 100 µs
    std::uint32_t timer = 0;    ///< sub 5, in ms
    struct Entry {
      std::uint32_t word = 0;                      ///< the mapping's sub
      Dictionary::Pos target = Dictionary::kNone;  ///< the object it maps
    };
    std::vector<Entry> map;  ///< the mapping's subs 1 to its sub 0
  };
  /// Whether `index` holds one of those settings or the SYNC identifier.
  static bool is_pdo_setting(std::uint16_t index) {
    return index == 0x1005 || (index >= 0x1400 && index <= 0x1403) || (index >= 0x1600 && index <= 0x1603) ||
           (index >= 0x1800 && index <= 0x1803) || (index >= 0x1A00 && index <= 0x1A03);
  }
  void take_pdo_settings();

  void load_defaults(bool communication_only);
  void set_node_id(std::uint8_t node);
  void on_lss(const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out);
  void boot(Clock::time_point now, std::vector<CanFrame>& out);
  void enter_nmt(Nmt s, Clock::time_point now, std::vector<CanFrame>& out);
  void on_sdo(const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out);
  std::optional<std::uint32_t> sdo_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value, std::size_t size,
                                         Clock::time_point now, std::vector<CanFrame>& out);
  std::optional<std::uint32_t> check_pdo_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value) const;
  void after_write(std::uint16_t index, std::uint8_t sub, Clock::time_point now, std::vector<CanFrame>& out);
  void on_sync(Clock::time_point now, std::vector<CanFrame>& out);
  void on_rpdo(int n, const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out);
  bool maps_controlword(int n) const;
  void apply_rpdo(int n, const Bytes& data, Clock::time_point now, std::vector<CanFrame>& out);
  std::vector<DriveProbe::Field> mapped_fields(int n, std::span<const std::uint8_t> data) const;
  /// Into the probe: each field of RPDO `n`'s frame `data`, refused for `why`.
  void refuse_rpdo(int n, std::span<const std::uint8_t> data, DriveProbe::Refused::Why why);
  /// Leaves the synchronous RPDOs waiting for their SYNC, refused for `why`.
  void clear_pending_rpdos(DriveProbe::Refused::Why why);
  std::optional<PdoBytes> tpdo_data(int n) const;
  void send_tpdo(int n, Clock::time_point now, std::vector<CanFrame>& out);
  void run_timers(Clock::time_point now, std::vector<CanFrame>& out);
  void advance(Clock::time_point now, std::vector<CanFrame>& out);
  void motion(double dt, std::vector<CanFrame>& out);
  void on_controlword(std::vector<CanFrame>& out);
  void hold_csp_position();
  /// 0x6061 took a new mode.
  void on_mode_change();
  /// Whether a write of `mode` to 0x6060 is taken now (Config::mode_change_while_moving).
  bool mode_change_allowed(std::int8_t mode) const;
  /// The end of a Fault Reset: Switch on disabled, the error cleared and its EMCY.
  void clear_fault(std::vector<CanFrame>& out);
  void fault(std::uint16_t code, std::vector<CanFrame>& out);
  void emcy(std::uint16_t code, std::uint8_t error_register, std::vector<CanFrame>& out);
  void update_statusword();
  void publish_motion();
  void probe_step(Clock::time_point now);

  // Calibration mode (drive_calib.cpp).
  void calib_setup(std::map<Key, Object>& od) const;
  void calib_reset();
  /// A write of a store or restore object, carried out: true, with `abort` set when refused.
  /// False for every other object.
  bool calib_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value, std::optional<std::uint32_t>& abort);
  void calib_on_controlword(std::uint16_t cw, std::uint16_t prev);
  void calib_advance(double dt);
  std::uint16_t calib_statusword_bits() const;

  std::int64_t get_signed(std::uint16_t index, std::uint8_t sub, std::int64_t fallback = 0) const;
  std::uint32_t get(std::uint16_t index, std::uint8_t sub, std::uint32_t fallback = 0) const;
  void put(std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  /// put() of an object that is no PDO setting, by its place.
  void put_at(Dictionary::Pos p, std::uint32_t value);
  bool pdo_valid(std::uint16_t comm_index) const;

  Config config_;
  LssSlave lss_;
  Dictionary od_;
  /// Where the objects the motion model writes on every step and frame lie in od_ (none of them a
  /// PDO setting).
  struct MotionObjects {
    Dictionary::Pos statusword = Dictionary::kNone, position = Dictionary::kNone, demand = Dictionary::kNone,
                    velocity = Dictionary::kNone, following_error = Dictionary::kNone, torque = Dictionary::kNone,
                    current = Dictionary::kNone;
  } motion_at_;
  std::array<PdoSettings, 4> rpdo_{}, tpdo_{};  ///< from od_, by take_pdo_settings
  std::uint32_t sync_id_ = 0x80;               ///< 0x1005's identifier
  Nmt nmt_ = Nmt::Initialising;
  PowerState power_ = PowerState::SwitchOnDisabled;
  std::uint16_t prev_controlword_ = 0;
  std::optional<Upload> upload_;
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> next_heartbeat_;
  std::array<Tpdo, 4> tpdos_{};
  std::array<std::optional<Bytes>, 4> rpdo_pending_{};  // synchronous RPDOs wait for the next SYNC
  std::uint64_t control_frames_ = 0;  ///< control RPDO frames seen, for Config::loses_control_frames
  std::size_t emergencies_ = 0;
  std::size_t boots_ = 0;
  std::vector<CanFrame> pending_out_;  // frames of a fault injected between steps
  std::shared_ptr<DriveProbe> probe_;
  std::uint32_t refused_frames_ = 0;

  // Motion model, in counts and counts per second.
  double pos_ = 0;
  double demand_ = 0;
  double vel_ = 0;
  /// CSP: the counts moved and the time since the velocity was last taken.
  double csp_moved_ = 0, csp_time_ = 0;
  std::int32_t peak_velocity_ = 0;
  double target_ = 0;                       // profile position target
  std::optional<double> next_target_{};     // buffered set-point
  bool moving_ = false;                     // a profile move runs
  bool setpoint_ack_ = false;
  std::optional<double> enable_left_s_;     // Config::enable_delay still to run
  std::optional<double> switch_on_left_s_;  // Config::switch_on_delay still to run
  std::optional<double> reset_left_s_;      // Config::fault_reset_delay still to run
  std::vector<Write> writes_;
  void record(Write::Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  std::uint32_t noise_state_ = 1;
  /// A value in [-1, 1), from the drive's own generator.
  double noise();
  double torque_ = 0;  // per mille of rated torque, from the acceleration
  bool homing_ = false;
  bool homed_ = false;

  struct Calib {
    bool running = false;
    bool done = false;
    bool failed = false;
    double left_s = 0;
    std::int16_t submode = 0;
    std::vector<std::int16_t> runs;
    std::map<Key, std::uint32_t> factory;  // the factory snapshot of the result objects
    std::size_t stores = 0, factory_snapshots = 0, factory_restores = 0;
  } calib_;
};

/// A DriveSim on a virtual bus, stepped by a thread every `period`. Frames in both directions are
/// dropped while the bus runs at another bit rate than the drive's (set_bus_rate).
///
/// The runner's lock covers the drive's own work only: what the drive sends goes onto the bus after
/// it is released, because the bus delivers on the sending thread and two drives answering each
/// other on two threads would otherwise take their locks in opposite orders. Destroy a runner
/// outside its bus's callbacks.
class DriveRunner {
 public:
  DriveRunner(vcan::VirtualBus& bus, DriveSim drive, std::chrono::microseconds period = std::chrono::milliseconds(1));
  ~DriveRunner();
  DriveRunner(const DriveRunner&) = delete;
  DriveRunner& operator=(const DriveRunner&) = delete;

  /// Boots the drive (the boot-up frame goes out) and starts the thread.
  void start();
  void stop();
  /// Switched off: the thread stops and the drive is put back as it was handed to the runner (its
  /// dictionary, motion, power state, calibration), silent on the bus until start() boots it.
  void power_off();
  /// The bit rate the rest of the bus runs at.
  void set_bus_rate(std::uint32_t bitrate);
  /// Runs `fn` on the drive under the runner's lock.
  template <class Fn>
  auto with(Fn&& fn) {
    // What `fn` changes may be due sooner than the thread's sleep ends: it looks again.
    struct Kick {
      DriveRunner& r;
      ~Kick() { r.wake_.ring(); }
    } kick{*this};
    std::lock_guard lk(m_);
    kicked_ = true;
    return fn(drive_);
  }
  State state();
  std::uint8_t node_id() const { return node_id_; }

 private:
  void send(const std::vector<CanFrame>& frames);
  bool hears() const;
  /// drive_rate_ after the drive's work, with m_ held.
  void note_rate();
  void run();
  /// The step slot of the period's grid the drive next needs, with m_ held.
  Clock::time_point slot_for(Clock::time_point due) const;

  // The bus callback reaches the runner through the gate; the destructor closes it and waits
  // for the callbacks still running, which hold no lock meanwhile.
  struct Gate {
    std::mutex m;
    std::condition_variable idle;
    DriveRunner* runner = nullptr;
    int active = 0;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::mutex m_;
  DriveSim drive_;
  const DriveSim as_created_;
  std::uint8_t node_id_;
  std::atomic<std::uint32_t> drive_rate_;
  std::atomic<std::uint32_t> bus_rate_;
  std::chrono::microseconds period_;
  std::shared_ptr<vcan::Port> port_;
  std::atomic<bool> stop_{false};
  // The thread sleeps until the drive's next due step (on the period's grid) or a kick: kicked_
  // and the rest with m_, the alarm rung after.
  Alarm wake_;
  bool kicked_ = false;
  Clock::time_point grid_{};
  Clock::time_point asleep_until_ = Clock::time_point::max();
  std::thread thread_;
};

}  // namespace sim::drive
