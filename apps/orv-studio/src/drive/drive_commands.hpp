#pragma once
// The road of a controlword and a mode of operation to a drive: the choice of the node's control
// RPDO, the packing of its one frame, the live feedback and the mode-write confirmation record.
// The App handlers that use them are in drive_commands.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/types.hpp"

namespace drive {

/// The control of a mode button (`ModeButton::button`): the controlword bit it drives.
enum class ModeButtonKind : std::uint8_t { Start = 0, Immediately = 1, Relative = 2, Halt = 3 };

/// The last TPDO statusword of a node and the mode display mapped beside it (0 when not mapped).
struct LiveFeedback {
  std::uint16_t statusword = 0;
  std::uint8_t mode_display = 0;
  bool valid = false;
  bool operator==(const LiveFeedback&) const = default;
};

/// A mode write awaiting its confirmation by the mode display (0x6061:00); the deadline is
/// `DrivePanel::mode_confirm_deadline`, which also says whether one is pending.
struct ModeConfirm {
  data::OperationMode requested;
  std::optional<data::OperationMode> seen;  ///< the last different mode reported before the deadline
  std::uint8_t node = 0;
  std::optional<std::string> row_text;      ///< 0x6060:00's value text before the write
  bool operator==(const ModeConfirm&) const = default;
};

/// How long the mode display may take to show a mode written: from the frame, or from the drive's
/// answer to an SDO write (a busy bus may answer late; until then the drive has not taken it).
inline constexpr std::chrono::milliseconds kModeConfirmWait{500};
/// How long a position mode waits for a drive still coasting after its halt to stand (below a
/// program's own wait for its mode): then it goes where the drive is.
inline constexpr std::chrono::milliseconds kModeStandWait{2000};

/// The pending write of 0x6060:00 (the operation mode). Not part of the busy rule.
struct ModeWrite {
  std::uint8_t node = 0;
  std::chrono::steady_clock::time_point sent_at{};
  std::int8_t mode = 0;  ///< the value written
  bool operator==(const ModeWrite&) const = default;
};

/// The drive panel's own record: its mode picker, the mode write waiting for the drive's
/// confirmation and the controlword it shows. What the drive is told goes through MotionOwner.
struct DrivePanel {
  std::optional<ModeWrite> mode_write;
  /// The pending mode confirmation (its record: mode_confirm).
  std::optional<std::chrono::steady_clock::time_point> mode_confirm_deadline;
  ModeConfirm mode_confirm;            ///< meaningful while mode_confirm_deadline is set
  /// The read of 0x6061 that confirms the mode could not go yet (another job held the SDO client)
  /// since then: it goes once the client is free, and the wait starts with it.
  std::optional<std::chrono::steady_clock::time_point> mode_read_due;
  std::uint16_t last_controlword = 0;  ///< the controlword last commanded to the target (the panel shows it)
  data::OperationMode current_mode;    ///< the target's mode when none was commanded since the last read
  std::uint8_t live_mode_display = 0;  ///< the target's 0x6061 from its TPDOs
  data::OperationMode selected_mode;   ///< the mode picker's mode
  bool mode_picker_dirty = false;      ///< the picker holds a choice not yet confirmed
};

/// The control RPDO of a PDO list: an enabled RPDO of 1..8 bytes mapping 0x6040:00 with 16 bits and
/// 0x6060:00 with 8 bits. Exactly 3 bytes beats every other; otherwise the fewest bytes win, and the
/// earlier record on a tie. None without a candidate.
std::optional<data::PdoConfig> pick_control_rpdo(const std::vector<data::PdoConfig>& pdos);

/// The data of one control RPDO frame.
struct RpdoFrame {
  std::array<std::uint8_t, 8> data{};
  std::uint8_t dlc = 0;
  std::vector<std::string> notes;  ///< "0x607A:00=0x1F4" for each object filled from the dictionary
};
/// The value an RPDO gives an object it does not command (the raw value, zero-extended); none: unknown.
using FillValue = std::function<std::optional<std::uint32_t>(std::uint16_t index, std::uint8_t sub)>;
/// Packs the controlword and the mode into `pdo`'s mapping, little-endian in mapping order; other
/// objects take `fill`'s value (0, noted, when it has none). Entries under 8 bits take no byte; at
/// most 4 bytes of a value are written, none past byte 7.
RpdoFrame pack_control_rpdo(const data::PdoConfig& pdo, std::uint16_t controlword, std::int8_t mode,
                            const FillValue& fill);
/// The same with the value text of each object's first dictionary entry as the fill.
RpdoFrame pack_control_rpdo(const data::PdoConfig& pdo, std::uint16_t controlword, std::int8_t mode,
                            const std::vector<data::OdEntry>& od);
/// The value of a dictionary entry's value text; none when missing or unparsable.
std::optional<std::uint32_t> od_value(const std::vector<data::OdEntry>& od, std::uint16_t index, std::uint8_t sub);

/// A controlword that keeps the drive in the state its statusword reports (halt and mode bits 0):
/// the base of a command when the drive's own controlword is not known.
std::uint16_t controlword_holding(std::uint16_t statusword);

}  // namespace drive
