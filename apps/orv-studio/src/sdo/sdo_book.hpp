#pragma once
// The SDO bookkeeping in App: the expedited reads counted in flight, the automatic poll's and the
// block program's read, the one segmented upload, the sidebar's read or write and the writes
// waiting behind another job, and the time-out retry of the queue head.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

using Instant = std::chrono::steady_clock::time_point;

/// An expedited SDO read in flight: the automatic dictionary poll's read (`SdoBook.auto_poll_read`)
/// or the block program's read (`SdoBook.scratch_read`).
struct PendingSdoRead {
  std::uint16_t index = 0;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  /// Not sent yet: a position read waits (until then) for a drive still moving to stand.
  std::optional<Instant> held_until;
  std::optional<Instant> still_since;  ///< while held: since when the drive shows no motion
  bool operator==(const PendingSdoRead&) const = default;
};

/// The object-dictionary sidebar's read or write in flight (no node is recorded).
struct OdRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  bool write = false;  ///< a sent write: a refusal re-reads the row
  std::uint8_t size = 0;            ///< the write's size in bytes and value, sent again after a busy abort
  std::uint32_t value = 0;
  std::uint8_t busy_retries = 0;    ///< busy aborts of the write so far
  std::optional<Instant> retry_at{};  ///< end of the busy back-off: the write goes out again then
  std::string text{};               ///< the write's value as the user typed it
  bool enable_hold = false;         ///< a set-point held before an enabling write: refused, that write stays unsent
  bool operator==(const OdRead&) const = default;
};

/// A sidebar write that met another SDO job: sent once the bus is free, given up at `until`.
struct OdWriteWaiting {
  std::size_t row = 0;
  std::string text;
  Instant until{};
  bool halted = false;  ///< a mode write whose halt by SDO went out: it does not halt again
  bool held = false;    ///< an enabling write whose set-point hold went out: it does not hold again
  /// A position mode waiting for the drive to stand, until then at the latest.
  std::optional<Instant> stand_by{};
  bool operator==(const OdWriteWaiting&) const = default;
};

/// A sidebar write dropped unsent, as its row says until the user acts on the row: a newer
/// command to its node overtook it while it waited. Shown only while the row holds that object
/// of that node.
struct OdWriteNotSent {
  std::uint8_t node = 0;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::string text;  ///< the value as the user typed it
  bool operator==(const OdWriteNotSent&) const = default;
};

/// The one segmented upload in flight; background = started by the automatic poll.
struct SdoUpload {
  Instant started_at{};
  std::uint16_t index = 0;
  bool background = false;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  bool operator==(const SdoUpload&) const = default;
};

/// The object whose SDO time-outs are being retried, and the attempt number.
struct SdoRetry {
  bool active = false;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint8_t attempt = 0;
  bool operator==(const SdoRetry&) const = default;
};

namespace sdo {

struct SdoBook {
  std::optional<PendingSdoRead> auto_poll_read;
  std::optional<PendingSdoRead> scratch_read;
  std::optional<SdoUpload> upload;
  std::optional<OdRead> od_read;
  std::deque<OdWriteWaiting> od_writes_waiting;
  std::map<std::size_t, OdWriteNotSent> od_writes_not_sent;  ///< by row
  /// The status line's notice of those dropped in this update: it goes on the line when the
  /// update ends, before what the overtaking command itself says.
  std::optional<std::string> not_sent_notice;
  SdoRetry retry;
  bool operator==(const SdoBook&) const = default;
};

}  // namespace sdo
