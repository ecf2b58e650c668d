#pragma once
// Records the application keeps for a running block program beside the page state: a node's
// set-point waiting for its RPDO, and the timing of the program steps. Logic file: no Qt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "pdo/pdo_queue.hpp"

namespace scratch::bridge {

/// A set-point waiting for the node's asynchronous set-point RPDO (at most one per node).
struct ScratchSetpoint {
  std::optional<std::size_t> rpdo_index;  ///< the RPDO in the node's PDO list, once configured
  double value = 0;
  std::uint16_t object = 0;
  bool config_queued = false;             ///< its configuration runs in the PDO write queue
  std::uint8_t sub = 0;
  std::uint16_t comm_index = 0;           ///< the RPDO being configured for it (its list row follows the ack)
  bool operator==(const ScratchSetpoint&) const = default;
};

/// A halt written by SDO to 0x6040:00 because no RPDO reaches the node, until its answer.
struct SdoHalt {
  std::uint16_t controlword = 0;
  std::chrono::steady_clock::time_point sent_at{};
  std::optional<std::chrono::steady_clock::time_point> retry_at{};  ///< set after a busy gateway
  std::uint8_t busy_retries = 0;
  bool back_to_stopped = false;  ///< the node was taken out of NMT Stopped for it: Stopped again after
  /// The drive's state is read (0x6041) before the word is written: nothing told the studio which
  /// enable bits it holds, and a bare halt bit would switch a ready or switched-on drive off.
  bool state_read = false;
  /// Made while the gateway was silent (or sent again after it): control frames sent before may
  /// still wait in the gateway, to reach the drive after this write (frames and SDO go apart).
  bool after_silence = false;
  std::string why{};     ///< for the log once the word goes
  bool run_halt = true;  ///< the block page names the way it went
  bool resent = false;   ///< a pending halt sent again: no third try before the NMT behind it
  /// Sent after a reset that never reached the node: it went into the same unnoticed silence, and
  /// waiting out its answer would leave the drive turning for the whole reply wait.
  bool lost_with_reset = false;
  /// In a cyclic mode the halt bit is optional: once the word is acknowledged, the set-point that
  /// holds the drive (object, raw value) is written too, and `holding` while that write waits.
  std::optional<std::pair<std::uint16_t, std::uint32_t>> hold{};
  bool holding = false;
  /// The hold waits for the engine to let go of the axis: its set-points on their way would follow it.
  bool hold_after_engine = false;
  /// The port it went out on: an answer on another port is another drive's, and a halt given up
  /// stays owed to the drive of this port.
  std::string port{};
  bool operator==(const SdoHalt&) const = default;
};

/// A halt that did not reach its drive (no port, no answer, refused): written again by SDO while
/// the link carries frames, until the drive acknowledges it or the user commands the node.
struct PendingHalt {
  std::uint16_t controlword = 0;
  std::optional<std::chrono::steady_clock::time_point> last_try;  ///< the last send, none before the first
  bool operator==(const PendingHalt&) const = default;
};

/// A panel start or resume in cyclic synchronous position, held back until the drive has taken the
/// hold set-point (0x607A <- where it stands) written by SDO: it follows 0x607A at once when the
/// halt lifts, and a stream's last set-point is behind it by the halt's braking distance.
struct HeldResume {
  std::uint8_t node = 0;
  std::uint16_t controlword = 0;
  std::int8_t mode = 0;
  std::string op;      ///< the log's tag
  std::string status;  ///< the status line once it went out
  std::uint32_t hold = 0;  ///< the position written to 0x607A
  std::chrono::steady_clock::time_point sent_at{};
  std::optional<std::chrono::steady_clock::time_point> retry_at;  ///< set after a busy gateway
  std::uint8_t busy_retries = 0;
  bool operator==(const HeldResume&) const = default;
};

/// A Run waiting for the PDO configuration of the drives it binds that were not picked: without
/// it their frames would be packed by the dictionary's defaults, not by what each drive holds.
/// One node at a time, one read in flight, into a copy that becomes the node's list once whole.
struct RunPdoRead {
  std::vector<std::uint8_t> nodes;     ///< still to read, ascending; the front is being read
  bool reading = false;                ///< the front node's reads were started
  std::deque<PdoReadRequest> reads;    ///< the front is in flight
  std::vector<data::PdoConfig> pdos;   ///< the front node's list as read so far
  std::vector<data::OdEntry> od;       ///< its dictionary, which names and types the entries read
  data::MappingCounts counts;          ///< what its mapping reads announced
  std::uint32_t answered = 0;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  std::optional<std::chrono::steady_clock::time_point> busy_retry_at;
  std::uint8_t busy_retries = 0;
  std::chrono::steady_clock::time_point since{};  ///< the Run; another SDO job is waited for until a bound
  bool operator==(const RunPdoRead&) const = default;
};

/// Timing of the program steps.
struct StepStats {
  std::uint32_t count = 0;  ///< intervals measured, saturating
  std::chrono::steady_clock::duration total{};
  std::chrono::steady_clock::duration longest{};
  std::optional<std::chrono::steady_clock::time_point> last;
  bool operator==(const StepStats&) const = default;
};

}  // namespace scratch::bridge
