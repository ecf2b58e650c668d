#pragma once
// The calibration record held by App (`App.calib`), its types and the pure functions over it.
// The run itself (commands, replies, the tick) is App's, in calib_run.cpp and calib_replies.cpp.

#include <array>
#include <cstdint>
#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calib {

/// A calibration sub-mode: the value written to 0x3000:01. Any 16-bit value may be selected;
/// values other than the named ones show as All.
enum class CalibSubmode : std::int16_t {
  None = 0,
  Resistance = 1,
  Inductance = 2,
  EncoderDir = 3,
  HallSensor = 4,
  PhaseScale = 5,
  EncoderLinearization = 6,
  Cogging = 7,
  Flux = 8,
  All = 0x7fff,
};
constexpr std::int16_t value(CalibSubmode s) { return static_cast<std::int16_t>(s); }

/// The master list: All first, then the runs of the All sequence in their order (Flux before Cogging).
inline constexpr std::array<CalibSubmode, 9> kMasterSubmodes{
    CalibSubmode::All,       CalibSubmode::Resistance, CalibSubmode::Inductance,
    CalibSubmode::EncoderDir, CalibSubmode::HallSensor, CalibSubmode::PhaseScale,
    CalibSubmode::EncoderLinearization, CalibSubmode::Flux, CalibSubmode::Cogging};

/// "calib.submode.*" of 0..8; every other value gives "calib.submode.all".
std::string_view submode_label_key(CalibSubmode s);
/// The translated label of a sub-mode, in the current language.
std::string submode_label(CalibSubmode s);

enum class CalibPhase : std::uint8_t {
  Idle = 0,
  SetMode = 1,
  Enable = 2,
  WriteSubmode = 3,
  Start = 4,
  Running = 5,
  Done = 6,
  Error = 7,
  Saving = 8,
  Saved = 9,
  Interrupted = 10,  ///< the link was lost or the gateway went silent during a run
};
/// "calib.phase.*".
std::string_view phase_label_key(CalibPhase p);

/// What became of one sub-mode in this record.
enum class SubmodeResult : std::uint8_t { None = 0, Running = 1, Done = 2, Failed = 3, Unsupported = 4 };

/// The commands carried by `CalibCommand` (bit 15 set); any other value selects that sub-mode.
enum class CalibAction : std::uint16_t {
  Start = 0x8000,
  Cancel = 0x8001,
  FaultReset = 0x8002,
  Save = 0x8003,
  SaveFactory = 0x8004,
  RestoreFactory = 0x8005,
  ReadResults = 0x8006,
};
/// The payload value of a command.
constexpr std::int16_t command_value(CalibAction a) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a)); }

/// One queued read of a calibration result object.
struct ResultRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const ResultRead&) const = default;
};

/// One SDO download of the calibration: value, object, size in bytes (1, 2 or 4), the label of its
/// send line.
struct CalibWrite {
  std::uint32_t value = 0;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint8_t size = 0;
  std::string_view label;
  bool operator==(const CalibWrite&) const = default;
};
/// The run's first write: the drive's calibration mode.
inline constexpr CalibWrite kSetCalibMode{0xFF, 0x6060, 0, 1, "mode -1"};

inline constexpr std::size_t kSubmodes = 9;  ///< results are kept for sub-modes 0..8

struct CalibState {
  std::deque<ResultRead> result_reads;   ///< result reads still to send, front first
  std::uint8_t result_busy_retries = 0;  ///< gateway-busy answers to the result read at the front
  std::deque<CalibSubmode> all_queue;    ///< sub-modes still to run in the All sequence
  std::optional<std::uint32_t> supported_mask;  ///< 0x3000:03, bit s-1 = sub-mode s; none: not read, all allowed
  std::array<std::optional<std::uint32_t>, 6> motor_params{};   ///< 0x3011:01..06
  std::array<std::optional<std::uint32_t>, 9> sensor_params{};  ///< 0x3013:01..09
  std::array<std::optional<std::uint32_t>, 3> phase_params{};   ///< 0x3014:01..03
  std::uint64_t poll_count = 0;          ///< progress polls taken
  CalibSubmode submode = CalibSubmode::Resistance;
  bool active = false;                   ///< a run or the All sequence is in progress
  bool all_mode = false;                 ///< the All sequence is running
  bool factory_save_armed = false;       ///< the first click of Save as factory was seen
  bool factory_restore_armed = false;    ///< the first click of Restore factory defaults was seen
  std::array<SubmodeResult, kSubmodes> submode_results{};
  CalibPhase phase = CalibPhase::Idle;
  std::uint8_t enable_step = 0;          ///< 0..2 in the enable chain
  /// The bit-4 start edge: 0 the clear goes out, 1 the mode display is read, 2 the start went out.
  std::uint8_t start_step = 0;
  std::optional<CalibWrite> chain_write;  ///< the write chain's last write, repeated after a busy answer
  std::optional<std::chrono::steady_clock::time_point> chain_resend_at;  ///< when to repeat it
  std::uint8_t chain_busy_retries = 0;   ///< gateway-busy answers to that write

  /// Back to idle, as the port close wants it: queues emptied, result slots none, all flags off,
  /// every result none, phase Idle, both steps 0. The mask, the selection and the poll count stay.
  void reset();

  /// The result slot of a result object (0x3011:01..06, 0x3013:01..09, 0x3014:01..03); none for
  /// any other object, 0x3012:04 included (its value is not kept).
  std::optional<std::uint32_t>* result_slot(std::uint16_t index, std::uint8_t sub);
  /// The result of sub-mode s (0..8); none outside.
  SubmodeResult* result_of(CalibSubmode s);

  bool operator==(const CalibState&) const = default;
};

/// The sub-modes of `list` that the mask allows, in list order: 0 < s < 0x7fff and (no mask or bit s-1 set).
std::vector<CalibSubmode> supported_submodes(std::optional<std::uint32_t> mask, std::span<const CalibSubmode> list);
/// The All sequence for the mask: the first sub-mode and the rest, none when nothing is supported.
std::optional<std::pair<CalibSubmode, std::deque<CalibSubmode>>> all_mode_queue(std::optional<std::uint32_t> mask);
/// With a known mask and a selection 1..0x7ffe that the mask excludes: the first supported sub-mode
/// in the order 1, 2, 3, 4, 5, 6, 8, 7, or None when bits 0..7 are all clear. All and None stay.
void pick_supported_submode(CalibState& state);
/// With a known mask: every sub-mode 1..8 outside it whose result is still None becomes Unsupported.
void mark_unsupported_submodes(CalibState& state);

/// The reads after a finished sub-mode (none for 0, 7 and any other value).
std::vector<ResultRead> submode_result_reads(CalibSubmode s);
/// All 19 result reads: 0x3011:01..06, 0x3013:01..09, 0x3014:01..03, 0x3012:04.
std::vector<ResultRead> all_result_reads();

}  // namespace calib
