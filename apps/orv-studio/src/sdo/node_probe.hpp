#pragma once
// The node probe in App: the probe of one node (identity, heartbeat, calibration support), the
// nodes probed on this link, the delayed retry of a failed probe, the identities being collected
// and the calibration page's read of the support mask.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

using Instant = std::chrono::steady_clock::time_point;

enum class ProbeStepKind : std::uint8_t { IdentityRead = 0, HeartbeatWrite = 1, CalibSupportRead = 2, Idle = 3 };
/// The producer heartbeat (0x1017, ms) the probe writes to a node.
inline constexpr std::uint16_t kProbeHeartbeatMs = 1000;

struct ProbeStep {
  ProbeStepKind kind = ProbeStepKind::IdentityRead;  ///< never Idle in the queue
  std::uint8_t sub = 0;                              ///< 1..4 for IdentityRead, else ignored
  bool operator==(const ProbeStep&) const = default;
};

/// The node probe (`ProbeState.node_probe`, absent when no probe exists).
struct NodeProbe {
  std::deque<ProbeStep> queue;
  ProbeStepKind current = ProbeStepKind::Idle;
  std::uint8_t current_sub = 0;
  Instant step_started{};
  std::optional<Instant> not_before;  ///< busy retry: no step before this
  std::uint8_t node = 0;
  bool pdo_sync_after = false;
  std::uint8_t busy_retries = 0;      ///< saturates at 255
  bool failed = false;                ///< a step went unanswered (time-out or a gateway that stayed busy)
  bool operator==(const NodeProbe&) const = default;
};

/// A failed probe of the target, tried again after a delay that grows with each failure.
struct ProbeRetry {
  std::uint8_t node = 0;
  std::uint32_t failures = 0;
  Instant not_before{};
  bool operator==(const ProbeRetry&) const = default;
};

/// The identity of one node as the probe collects it from 0x1018.
struct IdentityAccumulator {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_code = 0;
  std::uint32_t revision = 0;
  std::uint32_t serial = 0;
  std::uint8_t answered_ok = 0;      ///< bit (sub - 1): sub-index read
  std::uint8_t answered_failed = 0;  ///< bit (sub - 1): read failed or timed out
  bool operator==(const IdentityAccumulator&) const = default;
};

/// The calibration page's read of the support mask (0x3000:03).
struct CalibSupportPoll {
  bool armed = false;
  std::optional<Instant> not_before;
  std::uint32_t attempts = 0;  ///< reads sent since arming
  bool operator==(const CalibSupportPoll&) const = default;
};

namespace sdo {

struct ProbeState {
  std::optional<NodeProbe> node_probe;
  std::set<std::uint8_t> probed_nodes;     ///< probed to the end on this link, since their last boot-up
  std::optional<ProbeRetry> probe_retry;
  std::map<std::uint8_t, IdentityAccumulator> identity_reads;
  CalibSupportPoll calib_support_poll;
  bool operator==(const ProbeState&) const = default;
};

}  // namespace sdo
