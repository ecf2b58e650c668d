#pragma once
// App: the studio's one state record (plain C++, GUI thread only). App::update changes it; the
// views read it. Members are grouped by the module that works on them.
//
// This first cut holds the shell (status line, application log, performance statistics) and the
// records of bus jobs in flight that the busy rule reads. Records marked "shape only" carry the
// fields their owning module is specified with; that module adds the behaviour (and may move the
// type into its own header). Groups still to come: serial link and connection, SYNC and bit rate,
// dictionary model and nodes, SDO bookkeeping, LSS dialog, drive page, PDO page, sidebar, scope,
// block programs, maintenance and self-update.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_log.hpp"
#include "calib/calib_state.hpp"
#include "data/pdo_write.hpp"
#include "perf.hpp"

// ---- records of bus jobs in flight -------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

/// An expedited SDO read in flight: the automatic dictionary poll's read (`App.auto_poll_read`)
/// or the block program's read (`App.scratch_read`).
struct PendingSdoRead {
  std::uint16_t index = 0;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  bool operator==(const PendingSdoRead&) const = default;
};

/// The object-dictionary sidebar's read or write in flight (no node is recorded).
struct OdRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  bool operator==(const OdRead&) const = default;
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

/// The pending write of 0x6060:00 (the operation mode). Not part of the busy rule.
struct ModeWrite {
  std::uint8_t node = 0;
  Instant sent_at{};
  bool operator==(const ModeWrite&) const = default;
};

/// The calibration poll in flight.
struct CalibPoll {
  bool active = false;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const CalibPoll&) const = default;
};

/// One read of a PDO parameter (manual read and automatic synchronisation).
struct PdoReadRequest {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const PdoReadRequest&) const = default;
};

/// The manual PDO read of the Read button. Shape only.
struct PdoReadWatch {
  bool active = false;
  std::deque<PdoReadRequest> queue;
  std::uint32_t answered = 0;
  std::optional<Instant> last_sent;
  bool operator==(const PdoReadWatch&) const = default;
};

/// The automatic PDO synchronisation reads of one node. Shape only.
struct AutoPdoSyncQueue {
  std::uint8_t node = 0;
  std::deque<PdoReadRequest> reads;
  std::optional<Instant> head_sent_at;
  bool operator==(const AutoPdoSyncQueue&) const = default;
};

/// One SDO download of a PDO write sequence, for one node.
struct PdoWriteRequest {
  data::PdoWriteStep step;
  std::uint8_t node = 0;
  bool operator==(const PdoWriteRequest&) const = default;
};

/// The running PDO write sequence. Shape only.
struct PdoWriteQueue {
  enum class Kind : std::uint8_t { PdoPage = 0, AutoSync = 1, BlockMotion = 2, BlockSetpoint = 3 };
  std::vector<std::uint8_t> nodes;
  std::deque<PdoWriteRequest> requests;
  std::optional<Instant> sent_at;
  std::optional<Instant> busy_retry_at;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint32_t failed = 0;
  Kind kind = Kind::PdoPage;
  std::uint8_t busy_retries = 0;
  bool operator==(const PdoWriteQueue&) const = default;
};

enum class ProbeStepKind : std::uint8_t { IdentityRead = 0, HeartbeatWrite = 1, CalibSupportRead = 2, Idle = 3 };

struct ProbeStep {
  ProbeStepKind kind = ProbeStepKind::IdentityRead;  ///< never Idle in the queue
  std::uint8_t sub = 0;                              ///< 1..4 for IdentityRead, else ignored
  bool operator==(const ProbeStep&) const = default;
};

/// The node probe (`App.node_probe`, absent when no probe exists). Shape only.
struct NodeProbe {
  std::deque<ProbeStep> queue;
  ProbeStepKind current = ProbeStepKind::Idle;
  std::uint8_t current_sub = 0;
  Instant step_started{};
  std::optional<Instant> not_before;  ///< busy retry: no step before this
  std::uint8_t node = 0;
  bool pdo_sync_after = false;
  std::uint8_t busy_retries = 0;      ///< saturates at 255
  bool operator==(const NodeProbe&) const = default;
};

// LSS procedures: placeholders until the LSS module brings their state records.
struct LssBitrateChange {};
struct LssNodeIdChange {};
struct LssGlobalSwitch {};
struct LssFastscan {};

/// Placeholder for the block-programming page: only what the busy rule reads.
struct ScratchPage {
  bool streaming = false;  ///< a program streams set-points
};

// ---- the record ----------------------------------------------------------------------------------

struct App {
  using Clock = SteadyClock;

  // -- shell --
  std::string status_text;
  app_log::AppLog log;         ///< default: drops lines (App::new opens the real one)
  bool perf_log = false;       ///< fixed for the run, from ORV_PERF_LOG
  PerfStats perf;

  // -- SDO bookkeeping (busy sources) --
  std::optional<PendingSdoRead> auto_poll_read;
  std::optional<SdoUpload> upload;
  std::optional<OdRead> od_read;

  // -- node probe --
  std::optional<NodeProbe> node_probe;

  // -- LSS --
  std::optional<LssBitrateChange> lss_bitrate;
  std::optional<LssNodeIdChange> lss_node_id;
  std::optional<LssGlobalSwitch> lss_global;  ///< not a busy source
  std::optional<LssFastscan> lss_fastscan;    ///< not a busy source

  // -- drive control and calibration --
  std::optional<ModeWrite> mode_write;
  CalibPoll calib_poll;
  calib::CalibState calib;
  std::optional<Instant> calib_running_since;  ///< kept beside the calibration record

  // -- PDO page --
  PdoReadWatch pdo_read_watch;
  std::optional<AutoPdoSyncQueue> auto_pdo_sync_queue;
  std::optional<PdoWriteQueue> pdo_write_queue;

  // -- oscilloscope --
  bool scope_capturing = false;                        ///< the target's capture runs
  std::map<std::uint8_t, bool> parked_scope_capturing; ///< node id -> its parked capture ran

  // -- block programs --
  ScratchPage scratch;
  std::optional<PendingSdoRead> scratch_read;

  // ---- busy state (one SDO job at a time on the gateway) ----

  /// A bus job is under way: an automatic poll read, an upload, a sidebar read or write, a PDO
  /// write queue, the automatic PDO sync, the node probe, an LSS bit-rate or selective node-ID
  /// change, a streaming block program or its SDO read, a calibration run or all-submodes
  /// sequence, or the calibration poll. The LSS Global switch and Fastscan do not count.
  bool is_bus_busy() const;
  /// is_bus_busy(), or the manual PDO read of the Read button.
  bool is_busy() const;
  /// The target's scope or any parked node's scope captures.
  bool any_scope_capturing() const;

  // ---- performance statistics ----

  /// Records a 50 ms tick.
  void note_tick(Clock::time_point now);
  /// Records a block-canvas frame time in ms, when there is one.
  void note_frame_sample(std::optional<float> ms);
  /// The "[PERF] " line, at most once a second and only with perf_log on.
  std::optional<std::string> take_perf_report(Clock::time_point now);

  /// Hands one finished line to the application log.
  void log_line(std::string text) const { app_log::log(log, std::move(text)); }
};
