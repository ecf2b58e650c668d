// The node probe: identity (while the node has no model of its own), producer heartbeat and the
// calibration support mask of one node, one SDO transfer at a time; and the calibration page's
// own read of that mask.

#include <algorithm>
#include <fmt/format.h>

#include "app.hpp"
#include "eds/model.hpp"
#include "orv_common/i18n.hpp"

namespace {

// Longest wait for one step's answer. It is checked when watch_node_probe() runs, so a step ends
// at the first such call after more than 800 ms.
constexpr std::chrono::milliseconds kStepTimeout{800};
constexpr std::uint16_t kHeartbeatMs = kProbeHeartbeatMs;
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{30000};

// Doubles the delay with each failure in a row: 1, 2, 4, 8 and 16 seconds, then 30, because the
// sixth value of 32 is cut to the limit. The loop stops at the limit, so a large count cannot
// overflow the duration.
std::chrono::milliseconds retry_delay(std::uint32_t failures) {
  auto d = kFirstRetry;
  for (std::uint32_t i = 1; i < failures && d < kLongestRetry; ++i) d *= 2;
  return std::min(d, kLongestRetry);
}

}  // namespace

bool App::node_stopped(std::uint8_t node) const {
  return std::any_of(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) {
    return n.node_id == node && n.state == data::NodeState::Stopped;
  });
}

// Does nothing for a node already probed, being probed or still waiting out its retry delay. Only
// one node's retry is remembered, so another node's delay does not hold this one back.
void App::probe_if_needed(std::uint8_t node) {
  if (probe.probed_nodes.contains(node) || (probe.node_probe && probe.node_probe->node == node)) return;
  if (probe.probe_retry && probe.probe_retry->node == node && now() < probe.probe_retry->not_before) return;
  start_node_probe(node);
}

std::size_t App::online_count() const {
  return static_cast<std::size_t>(std::count_if(
      dict.nodes.begin(), dict.nodes.end(), [](const data::NodeInfo& n) { return n.state != data::NodeState::Offline; }));
}

// Clearing the probed set lets each node be probed again when it comes back, and dropping the
// retry removes its accumulated delay.
void App::forget_online() {
  for (auto& n : dict.nodes) n.state = data::NodeState::Offline;
  probe.probed_nodes.clear();
  probe.probe_retry.reset();
}

// Probes only the current target on a live connection. A probe running for another node is
// replaced together with its remaining steps; one for the same node is left to finish.
void App::start_node_probe(std::uint8_t node) {
  if (dict.target.node_id() != node || !connected()) return;
  if (probe.node_probe && probe.node_probe->node == node) return;
  if (sdo_blocked_by_nmt_stop(node)) return;
  cancel_background_reads();
  NodeProbe p;
  // A node with a known model skips identity and queues two steps instead of six. The accumulator
  // starts empty so that answers from an earlier, unfinished probe do not count.
  if (!dict.node_models.contains(node)) {
    probe.identity_reads[node] = IdentityAccumulator{};
    for (std::uint8_t sub = 1; sub <= 4; ++sub) p.queue.push_back({ProbeStepKind::IdentityRead, sub});
  }
  p.queue.push_back({ProbeStepKind::HeartbeatWrite, 0});
  p.queue.push_back({ProbeStepKind::CalibSupportRead, 0});
  p.step_started = now();
  p.pdo_sync_after = true;
  p.node = node;
  probe.node_probe = std::move(p);
  step_node_probe();
}

// Sends the next queued step, or closes the probe when none is left. A current step other than
// Idle is still waiting for its answer, so calling this early does nothing; that keeps the probe
// to one transfer at a time.
void App::step_node_probe() {
  if (!probe.node_probe || probe.node_probe->current != ProbeStepKind::Idle) return;
  auto& p = *probe.node_probe;
  if (p.not_before) {
    if (now() < *p.not_before) return;
    p.not_before.reset();
  }
  if (p.queue.empty()) {
    // Copied because p refers into node_probe, which is reset before the last use of these values.
    const auto node = p.node;
    const bool sync = p.pdo_sync_after;
    if (p.failed) {
      // The failure count goes on only for the same node; a different node starts at 1 and so
      // waits one second.
      const auto failures = probe.probe_retry && probe.probe_retry->node == node ? probe.probe_retry->failures + 1 : 1;
      probe.probe_retry = ProbeRetry{node, failures, now() + retry_delay(failures)};
    } else {
      probe.probed_nodes.insert(node);
      probe.probe_retry.reset();
    }
    // The probe is cleared before the PDO sync starts, so the sync does not find it still running.
    // The sync also follows a failed probe.
    probe.node_probe.reset();
    if (sync) start_auto_pdo_sync(node);
    return;
  }
  const auto step = p.queue.front();
  p.queue.pop_front();
  // Recorded before the request goes out, so that an answer or a time-out finds the step it
  // belongs to.
  p.current = step.kind;
  p.current_sub = step.sub;
  p.step_started = now();
  // A step re-issued after a busy abort keeps its count; the route resets it on any other answer.
  const auto node = p.node;
  const auto n = std::to_string(node);
  switch (step.kind) {
    case ProbeStepKind::IdentityRead:
      if (step.sub == 1) {
        log_line(tr("sdo_log.identity_read_start", {{"node", n}}));
        shell.status_text = tr("status.identity_reading", {{"node", n}});
      }
      request_sdo_read(node, 0x1018, step.sub);
      break;
    case ProbeStepKind::HeartbeatWrite:
      // Not sent (the watchdog ends the step) when the node is no longer reachable as the target.
      if (dict.target.node_id() != node || !connected() || sdo_blocked_by_nmt_stop(node)) break;
      send_sdo_write(node, 0x1017, 0, 2, kHeartbeatMs);
      log_line(tr("sdo_log.heartbeat_enabled", {{"ms", std::to_string(kHeartbeatMs)}, {"node", n}}));
      break;  // the status line says so once the node acknowledges it
    case ProbeStepKind::CalibSupportRead: request_sdo_read(node, 0x3000, 3); break;
    case ProbeStepKind::Idle: break;
  }
}

// Handles three states: no probe, where a due retry is started; a probe waiting for not_before,
// which is resumed; and a step in flight, which is ended when its time is up.
void App::watch_node_probe() {
  if (!probe.node_probe) {
    // A failed probe of the target is tried again once its delay has passed.
    // Not while the gateway is silent: nothing would carry the reads.
    if (probe.probe_retry && dict.target.node_id() == probe.probe_retry->node && connected() && !conn.gateway_watch.silent &&
        !node_stopped(probe.probe_retry->node) && now() >= probe.probe_retry->not_before)
      start_node_probe(probe.probe_retry->node);
    return;
  }
  auto& p = *probe.node_probe;
  if (p.not_before) {
    if (now() >= *p.not_before) step_node_probe();
    return;
  }
  if (p.current == ProbeStepKind::Idle || now() - p.step_started <= kStepTimeout) return;
  const auto kind = p.current;
  const auto node = p.node;
  const std::uint16_t index = kind == ProbeStepKind::IdentityRead     ? 0x1018
                              : kind == ProbeStepKind::HeartbeatWrite ? 0x1017
                                                                      : 0x3000;
  const std::uint8_t sub = kind == ProbeStepKind::IdentityRead ? p.current_sub
                           : kind == ProbeStepKind::HeartbeatWrite ? 0
                                                                   : 3;
  // Must be Idle before step_node_probe() is called below, which otherwise returns at once and the
  // probe would hang. The failed flag does not stop the remaining steps; it makes the end of the
  // queue schedule a retry.
  p.current = ProbeStepKind::Idle;
  p.busy_retries = 0;
  p.failed = true;
  // The step's own time-out: no answer came at all, so nothing confirmed that the node is absent.
  log_line(tr("sdo_log.sdo_no_answer", {{"op", kind == ProbeStepKind::HeartbeatWrite ? "W" : "R"},
                                        {"index", fmt::format("{:04X}", index)},
                                        {"sub", fmt::format("{:02X}", sub)},
                                        {"ms", std::to_string(kStepTimeout.count())}}));
  // A silent sub-index is reported as failed, because the identity is evaluated only once all four
  // have an outcome.
  if (kind == ProbeStepKind::IdentityRead) on_identity_read(node, 0x1018, sub, false, 0);
  // The unanswered request is dropped before the next step sends its own.
  cancel_sdo_requests(node);
  step_node_probe();
}

// Gathers the four identity values and, once each has succeeded or failed, looks for a matching
// EDS and takes over its model. Nodes without an open accumulator are ignored.
void App::on_identity_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool success,
                           std::uint32_t value) {
  // Identity comes only from 0x1018: another object's answer of the probed node never counts.
  if (index != 0x1018) return;
  auto it = probe.identity_reads.find(node);
  if (it == probe.identity_reads.end() || sub < 1 || sub > 4) return;
  auto& acc = it->second;
  // One bit per sub-index: sub 3 gives 0x04, and all four together give the 0x0F tested below.
  const std::uint8_t bit = 1u << (sub - 1);
  // The first outcome of a sub-index stands; a repeated or late answer changes nothing.
  if ((acc.answered_ok | acc.answered_failed) & bit) return;
  if (success) {
    acc.answered_ok |= bit;
    (sub == 1 ? acc.vendor_id : sub == 2 ? acc.product_code : sub == 3 ? acc.revision : acc.serial) = value;
  } else {
    acc.answered_failed |= bit;
  }
  if ((acc.answered_ok | acc.answered_failed) != 0x0F) return;
  // Copied because erasing the entry invalidates both the iterator and acc.
  const IdentityAccumulator id = acc;
  probe.identity_reads.erase(it);

  const auto vendor = fmt::format("{:08X}", (id.answered_ok & 1) ? id.vendor_id : 0);
  const auto product = fmt::format("{:08X}", (id.answered_ok & 2) ? id.product_code : 0);
  const eds::EdsLibraryEntry* match = nullptr;
  // Without a product code that was really read no match is tried, and the node is logged as
  // unmatched.
  if ((id.answered_ok & 2) && !dict.eds_library.entries.empty())
    match = dict.eds_library.match_identity(id.vendor_id, id.product_code);
  const auto n = std::to_string(node);
  // Not one sub answered: there is no identity to match (no gateway, perhaps, or no node).
  if (id.answered_ok == 0) {
    log_line(tr("sdo_log.identity_unread", {{"node", n}, {"name", dict.eds_name}}));
    return;
  }
  if (!match) {
    log_line(tr("sdo_log.identity_no_match", {{"node", n}, {"vendor", vendor}, {"product", product}, {"name", dict.eds_name}}));
    return;
  }
  const auto model = node_model_from(match->eds, match->file_name, node);
  const bool is_target = dict.target.node_id() == node;
  // For a node that is not the target, only a parked state built from another EDS is dropped; the
  // data on screen belongs to the target and stays.
  if (!is_target) {
    if (auto ps = dict.parked_states.find(node); ps == dict.parked_states.end() || ps->second.eds_name != model.eds_name)
      drop_parked(node);
  } else if (model.eds_name != dict.eds_name) {
    apply_eds_defaults(node, model);
  } else {
    dict.od_defaults = model.od_entries;
    dict.pdo_defaults = model.pdo_configs;
    dict.supported_modes = model.supported_modes;
    // The EDS is the same, so the entries stay and only their defaults are renewed. The smaller
    // size bounds the loop in case the two lists differ in length.
    for (std::size_t i = 0; i < std::min(dict.od_entries.size(), model.od_entries.size()); ++i)
      dict.od_entries[i].default_value = model.od_entries[i].default_value;
    for (std::size_t i = 0; i < std::min(dict.pdo_configs.size(), model.pdo_configs.size()); ++i)
      dict.pdo_configs[i] = model.pdo_configs[i];
    pdo_table.drafts.clear();
    keep_device_pdos(node);
    drive_panel.selected_mode = default_mode_from_eds(model.od_entries);
    drive_panel.mode_picker_dirty = false;
    drive_panel.mode_confirm_deadline.reset();
    if (auto ps = dict.parked_states.find(node); ps != dict.parked_states.end() && ps->second.eds_name != model.eds_name)
      drop_parked(node);
    scope.sync_channels(dict.pdo_configs);  // the new model's TPDOs, without waiting for the tick
  }
  const auto od = std::to_string(model.od_entries.size());
  const auto pdo = std::to_string(model.pdo_configs.size());
  // From now on start_node_probe() finds a model for this node and skips the identity reads.
  dict.node_models[node] = model;
  sidebar.od_polled.erase(node);
  sidebar.od_poll_needed = true;
  sidebar.od_poll_mode = kNoPollMode;
  log_line(tr("sdo_log.identity_matched", {{"node", n}, {"vendor", vendor}, {"product", product},
                                           {"name", match->file_name}, {"od", od}, {"pdo", pdo}}));
  shell.status_text = tr("status.identity_matched", {{"node", n}, {"name", match->file_name}});
}

// Starts over with no attempts counted and tries at once; if the read cannot go out yet, it stays
// armed for a later poll.
void App::arm_calib_support_read() {
  if (!connected() || dict.target.is_none()) return;
  probe.calib_support_poll = CalibSupportPoll{true, std::nullopt, 0};
  poll_calib_support_mask();
}

// Sends the mask read when nothing else is using the SDO channel. Returning while still armed
// means trying again on a later call; having no target node, or too many attempts, disarms it.
void App::poll_calib_support_mask() {
  auto& s = probe.calib_support_poll;
  if (!s.armed) return;
  if ((s.not_before && now() < *s.not_before) || !connected()) return;
  const auto node = dict.target.node_id();
  if (!node) {
    s.armed = false;
    return;
  }
  // A running probe reads the same object as its last step, so this read waits for it.
  if (probe.node_probe) return;
  // Attempts count sent reads only, so waiting for other transfers costs none. Counts 0 to 7 may
  // send, which allows eight reads per arming.
  if (s.attempts > 7) {
    s.armed = false;
    return;
  }
  // Background reads are cancelled first, so that they do not hold up this read; any other
  // transfer or bus job found below still postpones it.
  cancel_background_reads();
  if (sdo_book.auto_poll_read || pdo_bus.read_watch.active || scratch.running() || sdo_book.scratch_read || lss.bitrate || lss.node_id ||
      sdo_book.od_read || sdo_book.upload || probe.node_probe || pdo_bus.auto_sync_queue || pdo_bus.write_queue || calib_bus.poll.active || calib.active ||
      !calib.result_reads.empty())
    return;
  ++s.attempts;
  s.not_before.reset();
  // Disarmed once the read is sent, so later polls do not send it twice; another try needs the
  // poll armed again.
  s.armed = false;
  request_sdo_read(*node, 0x3000, 3);
}
