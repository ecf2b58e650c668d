// SDO response routing: a response carries no request id, so it is matched against the pending
// jobs by (node, index, sub-index), in a fixed order. Some checks end the handling; the others let
// the response feed the next one (count down a read, update rows, advance a queue).

#include <algorithm>
#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "drive/mode_display.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/abort_text.hpp"
#include "sdo/busy_retry.hpp"
#include "sdo/sidebar.hpp"

namespace {

using canopen_gateway_sdk_codec::SdoResponse;
using sdo::kGatewayBusy;
constexpr std::uint32_t kSdoProtocolTimeout = 0x05040000;
constexpr std::uint32_t kNoSuchObject = 0x06020000;
using sdo::kBusyBackoff;
using sdo::kBusyRetries;

std::string_view status_text_of(std::uint8_t s) { return s == 0 ? "OK" : s == 1 ? "TIMEOUT" : "ABORT"; }
std::string_view result_text_of(std::uint8_t s) { return s == 0 ? "OK" : "ERR"; }

/// CiA 305 bit-timing code -> kbit/s; none above 4.
std::optional<std::uint32_t> kbps_of_code(std::uint8_t code) {
  constexpr std::uint32_t kKbps[] = {1000, 800, 500, 250, 125};
  if (code > 4) return std::nullopt;
  return kKbps[code];
}

}  // namespace

bool App::pending_head_matches(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
  return pdo_bus.auto_sync_queue && pdo_bus.auto_sync_queue->node == node && !pdo_bus.auto_sync_queue->reads.empty() &&
         pdo_bus.auto_sync_queue->reads.front().index == index && pdo_bus.auto_sync_queue->reads.front().sub == sub;
}

void App::apply_pdo_param_reply(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t value, bool written) {
  motion.said(node, index, sub);
  const auto before = dict.pdo_configs;
  const bool mapping = std::any_of(dict.pdo_configs.begin(), dict.pdo_configs.end(),
                                   [index](const data::PdoConfig& p) { return p.mapping_index == index; });
  // Only the sync's own reads rebuild a mapping. A single read from elsewhere (a sidebar row, the
  // poll) of a mapping never read says nothing of the entries; a count equal to the one read keeps
  // them; another count leaves the mapping not read whole, and its entries are read again.
  if (mapping && !pending_head_matches(node, index, sub)) {
    const auto rec = pdo_bus.mapping_counts.find(index);
    if (rec == pdo_bus.mapping_counts.end() || !rec->second.count) return;
    if (sub == 0) {
      if (*rec->second.count == static_cast<std::uint8_t>(value)) return;
      data::apply_pdo_comm_param(dict.pdo_configs, dict.od_entries, pdo_bus.mapping_counts, index, sub, value);
      pdo_bus.mapping_counts[index].reread = true;
      if (dict.pdo_configs != before) rebuild_od_view();
      return;
    }
  }
  const bool sync_read = pending_head_matches(node, index, sub);
  data::apply_pdo_comm_param(dict.pdo_configs, dict.od_entries, pdo_bus.mapping_counts, index, sub, value);
  // The value is the device's: its PDO's record takes it when the set-up reads the PDO whole or
  // the record already holds the rest. The drafts stay beside.
  if (node != 0)
    for (const auto& p : dict.pdo_configs) {
      if (p.comm_index != index && p.mapping_index != index) continue;
      auto& image = device_image(node);
      const auto* record = image.pdo(p.comm_index);
      if (!sync_read && !(record && record->confirmed())) continue;
      if (written) image.pdo_written(p, now());
      else image.pdo_read(p, now());
    }
  pdo::settle_drafts(pdo_table, dict.pdo_configs);
  if (dict.pdo_configs != before) rebuild_od_view();
}

void App::route_sdo_response(const SdoResponse& r) {
  const bool busy_abort = r.status == 2 && r.value == kGatewayBusy;
  const auto index_text = fmt::format("{:04X}", r.index);
  const auto sub_text = fmt::format("{:02X}", r.sub);
  const auto data_text = fmt::format("{:08X}", r.value);

  // The gateway watch's read of an idle gateway only shows that it lives.
  if (take_keepalive_answer(r)) return;
  // 1. The object being uploaded is answered by the upload's own result.
  if (sdo_book.upload && sdo_book.upload->node == r.node && sdo_book.upload->index == r.index && sdo_book.upload->sub == r.sub) return;
  // An answer reaches only the request that asked for it: one nobody asked for changes nothing,
  // and one to a request given up is the device's value but no job's answer.
  std::optional<bool> was_read;
  drive::channel::Token token = 0;  ///< of the request the door bound the answer to
  if (r.node != 0) {
    const auto bound = drive_channel(r.node).door_answer(r.index, r.sub, now(), busy_abort);
    const auto say = [&](const char* key) {
      log_line(tr(key, {{"node", std::to_string(r.node)}, {"index", index_text}, {"sub", sub_text},
                        {"status", std::string(status_text_of(r.status))}, {"data", data_text}}));
    };
    if (bound.bound == drive::channel::DriveChannel::Bound::Stray) {
      say("sdo_log.stray_answer");
      return;
    }
    if (bound.bound == drive::channel::DriveChannel::Bound::Late) {
      take_answer_into_image(r, !bound.write, busy_abort);
      say("sdo_log.late_answer");
      return;
    }
    was_read = !bound.write;
    token = bound.token;
    if (bound.write) on_mode_hold_reply(token, busy_abort);
  }
  // A read's answer, as the door bound it; of the gateway's own objects only its bit-rate read at
  // connect is one (its switch is a write).
  const bool matched = r.node != 0 ? was_read.value_or(false)
                                   : r.index == 0x2100 && r.sub == 0 && conn.gw_bitrate_read_pending;
  if (on_scratch_halt_reply(r, matched)) return;
  if (on_held_resume_reply(r, matched)) return;

  // 2. Reply time, against the link's own record of the last request (real steady clock).
  if (shell.perf_log)
    if (auto last = conn.link->last_sdo_request()) shell.perf.note_sdo_response(Clock::now() - *last);

  // 3. The block program's read.
  if (sdo_book.scratch_read && !sdo_book.scratch_read->held_until && sdo_book.scratch_read->node == r.node &&
      sdo_book.scratch_read->index == r.index && sdo_book.scratch_read->sub == r.sub) {
    if (busy_abort) {
      sdo_book.scratch_read->sent_at = now();
      log_line(tr("sdo_log.scratch_busy", {{"index", index_text}, {"sub", sub_text}}));
      resend_scratch_sdo_read();
      return;
    }
    sdo_book.scratch_read.reset();
    const std::uint8_t outcome = r.status == 0 ? 0 : r.status == 1 ? 2 : 1;
    scratch.last_read = scratch::SdoReadResult{r.node, outcome, r.value};
    log_line(fmt::format("[RECV] SCRATCH SDO 0x{:04X}:{:02X} status={} data=0x{:08X}", r.index, r.sub,
                         result_text_of(r.status), r.value));
    return;
  }

  // 4. A read's answer.
  if (matched && r.node != 0) motion.read_answered(r.node, r.index, r.sub, r.status == 0);
  take_answer_into_image(r, matched, busy_abort);

  // An answer of the node itself (not the gateway's time-out or busy report) shows it is on this link.
  if (r.node != 0 && (r.status == 0 || (r.status == 2 && !busy_abort && r.value != kSdoProtocolTimeout)))
    for (auto& n : dict.nodes)
      if (n.node_id == r.node && n.state == data::NodeState::Offline) n.state = data::NodeState::Unknown;

  // The Run's read of a drive's PDOs: its answers are its own (no row or status line of the target's).
  if (on_run_pdo_read_reply(r)) return;

  // 5. The sidebar's read or write; only the target's answer releases it (rows are the target's).
  // A busy gateway ran nothing: the user's value goes out again after the back-off, as the PDO
  // write queue does; only when it stays busy is the request reported refused.
  const bool from_target = dict.target.node_id() == r.node;
  std::optional<std::string> refused;  ///< the value text of a write the node refused
  const bool awaited = sdo_book.od_read && sdo_book.od_read->index == r.index && sdo_book.od_read->sub == r.sub && from_target;
  const auto asked_at = awaited ? sdo_book.od_read->sent_at : Instant{};
  if (awaited) {
    // A read asked for is not dropped either: it goes out again the same way.
    if (sdo_book.od_read->write != matched && busy_abort && sdo_book.od_read->busy_retries < kBusyRetries) {
      ++sdo_book.od_read->busy_retries;
      sdo_book.od_read->retry_at = now() + kBusyBackoff;
      if (sdo_book.od_read->write) log_line(tr("sdo_log.pdo_write_busy", {{"index", index_text}, {"sub", sub_text}}));
      return;
    }
    if (sdo_book.od_read->write && !matched && r.status != 0) refused = sdo_book.od_read->text;
    const bool hold_refused = sdo_book.od_read->enable_hold && r.status != 0;
    if (sdo_book.od_read->write && !matched && r.status == 0) {
      sdo::show_written_value(dict.od_entries, r.index, r.sub, sdo_book.od_read->value);
      // A PDO parameter the drive took from the sidebar is what the PDO pages show, and what a
      // Write from them starts from.
      if (r.index >= 0x1400 && r.index <= 0x1BFF) apply_pdo_param_reply(r.node, r.index, r.sub, sdo_book.od_read->value, true);
    }
    sdo_book.od_read.reset();
    if (hold_refused) drop_enable_behind_hold();
  }

  // 6. The operation-mode write's acknowledgement.
  if (!matched && r.index == 0x6060 && r.sub == 0 && drive_panel.mode_write && drive_panel.mode_write->node == r.node) {
    const auto mode = drive_panel.mode_write->mode;
    drive_panel.mode_write.reset();
    if (r.status != 0) {
      log_line(tr("sdo_log.mode_write_unconfirmed",
                  {{"node", std::to_string(r.node)}, {"status", std::to_string(r.status)}}));
      drive_panel.mode_confirm_deadline.reset();
      put_back_mode(r.node, std::nullopt);
      report_calib_mode_kept();
      refused = std::to_string(mode);
    } else {
      // The drive has taken the mode now: its display gets the whole wait from here.
      if (drive_panel.mode_confirm_deadline && drive_panel.mode_confirm.node == r.node)
        drive_panel.mode_confirm_deadline = now() + drive::kModeConfirmWait;
      drive_panel.mode_read_due.reset();
      if (!drive::mode_display_in_tpdo(*this, r.node) && !send_mode_confirm_read(r.node)) drive_panel.mode_read_due = now();
    }
  }

  // 7. Status line. A refusal stays on it: the routine line of a later answer (the read-back
  // below, the poll) does not hide it. A successful answer nobody waits on (the poll, the probe, a
  // PDO read) and a failed read of the poll replace only another such line: a notice stays until the
  // user acts or news, such as a refused write, replaces it.
  if (refused) {
    const auto reason = r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value);
    const auto index_0x = "0x" + index_text;
    log_line(tr("sdo_log.sdo_write_refused", {{"index", index_0x}, {"sub", sub_text}, {"value", *refused},
                                              {"node", std::to_string(r.node)}, {"reason", reason}}));
    // The row still shows the refused text: read the device's value back.
    read_od_entry(r.node, r.index, r.sub);
    shell.status_text =
        tr("status.sdo_write_refused", {{"index", index_0x}, {"sub", sub_text}, {"value", *refused}, {"reason", reason}});
    shell.status_held = true;
  } else if (!shell.status_held) {
    auto line = tr("status.sdo_response", {{"status", std::string(status_text_of(r.status))},
                                           {"index", index_text},
                                           {"sub", sub_text},
                                           {"data", data_text},
                                           {"ack", matched ? std::string() : tr("status.sdo_write_ack")}});
    // The mode display read back after a mode write waits for the mode's own notice ("Mode
    // updated", a rejection, the calibration's end): for the status line it is routine. Where the
    // TPDOs carry the mode display, no read-back goes out at all.
    const bool mode_read_back = r.index == 0x6061 && r.sub == 0 && r.status == 0 && drive_panel.mode_confirm_deadline &&
                                drive_panel.mode_confirm.node == r.node;
    // A notice that came while the answer was on its way (the automatic set-up's, a mode change's)
    // is read first: the answer's line replaces it only once it has been up a while.
    const bool fresh_notice = !shell.status_text.empty() && shell.status_text != shell.status_routine &&
                              shell.status_text != shell.status_answer && shell.status_set_at > asked_at &&
                              now() - shell.status_set_at < ShellState::kNoticeReadTime;
    if ((!matched && r.status != 0) || (awaited && !mode_read_back && !fresh_notice)) {
      shell.status_text = line;
      shell.status_answer = std::move(line);
    } else if (shell.status_text.empty() || shell.status_text == shell.status_routine) {
      shell.status_text = line;
      shell.status_routine = std::move(line);
    }
  }

  // The node probe's step in flight (step 9's rule; step 8 leaves its time-outs to the probe).
  const bool probe_step = [&] {
    if (!probe.node_probe || probe.node_probe->current == ProbeStepKind::Idle || probe.node_probe->node != r.node) return false;
    switch (probe.node_probe->current) {
      case ProbeStepKind::IdentityRead: return r.index == 0x1018 && r.sub == probe.node_probe->current_sub;
      case ProbeStepKind::HeartbeatWrite: return r.index == 0x1017 && r.sub == 0;
      case ProbeStepKind::CalibSupportRead: return r.index == 0x3000 && r.sub == 3;
      case ProbeStepKind::Idle: return false;
    }
    return false;
  }();

  // 8. Time-outs of a PDO queue head: retry, and after three retries abort all SDO work.
  if (r.status == 1 && !probe_step) {
    std::optional<std::pair<std::uint16_t, std::uint8_t>> head;
    if (pdo_bus.read_watch.active && !pdo_bus.read_watch.queue.empty()) {
      // Another node's time-out does not use up the manual read's retries.
      if (r.node == pdo_bus.read_watch.node) head = {pdo_bus.read_watch.queue.front().index, pdo_bus.read_watch.queue.front().sub};
    }
    else if (pdo_bus.auto_sync_queue && !pdo_bus.auto_sync_queue->reads.empty())
      head = {pdo_bus.auto_sync_queue->reads.front().index, pdo_bus.auto_sync_queue->reads.front().sub};
    else if (pdo_bus.write_queue && !pdo_bus.write_queue->requests.empty())
      head = {pdo_bus.write_queue->requests.front().step.index, pdo_bus.write_queue->requests.front().step.sub_index};
    if (head && head->first == r.index && head->second == r.sub) {
      if (retry_sdo_after_timeout(r.index, r.sub)) return;
      log_line(tr("sdo_log.sdo_timeout_confirmed",
                  {{"node", std::to_string(r.node)}, {"index", index_text}, {"sub", sub_text}}));
      abort_sdo_queue();
      return;
    }
  } else if (r.status != 1 && sdo_book.retry.active && sdo_book.retry.index == r.index && sdo_book.retry.sub == r.sub) {
    sdo_book.retry.active = false;
  }

  // 9. The node probe: a busy gateway repeats the step after 60 ms; any other answer moves on.
  if (probe_step) {
    auto& p = *probe.node_probe;
    p.busy_retries = static_cast<std::uint8_t>(std::min(p.busy_retries + 1, 255));
    if (busy_abort && p.busy_retries <= 8) {
      p.queue.push_front(ProbeStep{p.current, p.current_sub});
      p.current = ProbeStepKind::Idle;
      p.not_before = now() + kBusyBackoff;
      return;
    }
    // The heartbeat is said enabled only once the node took it; a refusal stays on the status line.
    if (p.current == ProbeStepKind::HeartbeatWrite && !busy_abort && r.status != 1) {
      const auto n = std::to_string(r.node);
      if (r.status == 0) {
        if (!shell.status_held)
          shell.status_text = tr("status.heartbeat_enabled", {{"node", n}, {"ms", std::to_string(kProbeHeartbeatMs)}});
      } else {
        shell.status_text = tr("status.heartbeat_refused", {{"node", n}, {"reason", sdo::abort_meaning(r.value)}});
        shell.status_held = true;
      }
    }
    // Unanswered (the gateway's time-out, or a gateway that stayed busy): tried again later.
    if (busy_abort || r.status == 1) p.failed = true;
    p.current = ProbeStepKind::Idle;
    p.busy_retries = 0;
    step_node_probe();
  }

  // 10. Values (matched reads) and acknowledgements (the rest).
  bool updated = false;
  if (matched && r.status == 0) {
    // The working rows, PDO list and mode mask are the target's: other nodes' values stay out.
    if (from_target) {
      bool found = false;
      for (auto& e : dict.od_entries)
        if (e.index == r.index && e.sub_index == r.sub) {
          found = true;
          auto text = data::format_scalar(e.data_type, r.value);
          if (text != e.default_value) {
            e.default_value = std::move(text);
            updated = true;
          }
        }
      // Read with success: the poll need not ask again, whether or not the text changed.
      if (found && r.node != 0) sidebar.od_polled[r.node].insert({r.index, r.sub});
      if (!pdo_bus.read_watch.active) apply_pdo_param_reply(r.node, r.index, r.sub, r.value);
    } else if (r.node != 0 && data::find_entry(dict.od_entries, r.index, r.sub)) {
      sidebar.od_polled[r.node].insert({r.index, r.sub});
    }
    if (r.index == 0x6061 && r.sub == 0) {
      on_mode_display_reply(r.node, static_cast<std::uint8_t>(r.value));
    } else if (r.index == 0x6502 && r.sub == 0 && from_target) {
      dict.supported_modes = r.value;
      log_line(tr("sdo_log.modes_supported", {{"bits", fmt::format("{:04X}", r.value)}}));
    } else if (r.index == 0x2100 && r.sub == 0 && r.node == 0 && conn.gw_bitrate_read_pending) {
      conn.gw_bitrate_read_pending = false;
      const auto code = static_cast<std::uint8_t>(r.value);
      conn.gateway_bitrate_unknown = !kbps_of_code(code);
      if (auto kbps = kbps_of_code(code)) {
        conn.gateway_can_bitrate = *kbps * 1000;
        shell.status_text = tr("status.baud_synced", {{"kbps", std::to_string(*kbps)}});
        log_line(tr("sdo_log.gw_baud_read", {{"code", std::to_string(code)}, {"kbps", std::to_string(*kbps)}}));
      } else {
        // The rate shown until now was never this gateway's: it is shown as unknown.
        shell.status_text = tr("status.baud_read_unknown", {{"code", std::to_string(code)}});
        log_line(tr("sdo_log.gw_baud_unknown", {{"code", std::to_string(code)}}));
      }
    }
  }
  if (matched) {
    calib_on_read_reply(r, token);
  } else if (on_write_ack(r, token)) {
    return;
  }

  // 11. Transfer log.
  log_line(tr("sdo_log.sdo_response", {{"status", std::string(result_text_of(r.status))},
                                       {"rw", matched ? "R" : "W-ACK"},
                                       {"index", index_text},
                                       {"sub", sub_text},
                                       {"data", data_text},
                                       {"node", std::to_string(r.node)},
                                       {"matched", tr(updated ? "sdo_log.updated" : "sdo_log.unmatched")}}));

  // 12. The gateway's answer to a bit-rate switch.
  if (!matched && r.node == 0 && r.index == 0x2100 && r.sub == 0) {
    // The rate in use is the one the gateway confirmed.
    const auto wanted = std::exchange(lss.bitrate_wanted, std::nullopt);
    if (r.status != 0) {
      shell.status_text = tr("status.baud_switched_fail", {{"code", data_text}});
      shell.status_held = true;  // a refusal: the list stays at the rate the gateway runs
      log_line(tr("sdo_log.gw_baud_refused", {{"abort", data_text}}));
    } else {
      const auto code = static_cast<std::uint8_t>(r.value);
      // The rate the acknowledged code names, else the one asked for; a code of no rate is said as such.
      auto kbps = kbps_of_code(code);
      if (!kbps && wanted) kbps = *wanted / 1000;
      if (kbps) {
        conn.gateway_can_bitrate = *kbps * 1000;
        conn.gateway_bitrate_unknown = false;
        shell.status_text = tr("status.baud_switched_ok", {{"kbps", std::to_string(*kbps)}});
        log_line(tr("sdo_log.gw_baud_switched", {{"code", std::to_string(code)}, {"kbps", std::to_string(*kbps)}}));
      } else {
        shell.status_text = tr("status.baud_unknown", {{"code", std::to_string(code)}});
        log_line(tr("sdo_log.gw_baud_unknown", {{"code", std::to_string(code)}}));
      }
    }
  }

  // The gateway's answer to a SYNC period write: the period is in force only once acknowledged.
  if (!matched) on_sync_period_answer(r);

  // 13. The dictionary poll's read.
  if (sdo_book.auto_poll_read && sdo_book.auto_poll_read->node == r.node && sdo_book.auto_poll_read->index == r.index &&
      sdo_book.auto_poll_read->sub == r.sub) {
    sdo_book.auto_poll_read.reset();
    sidebar.od_poll_needed = true;
    if (!busy_abort) {
      if (r.status == 0) sidebar.od_poll_failures = 0;
      else if (r.status == 1) ++sidebar.od_poll_failures;
      else sidebar.od_polled[r.node].insert({r.index, r.sub});  // refused: do not ask again
    }
  }

  // 14. The manual PDO read.
  on_pdo_read_response(r);

  // 15. Identity reads of the LSS procedures.
  if (r.index == 0x1018) {
    dispatch_lss_bitrate_sdo(busy_abort, r);
    dispatch_lss_node_id_sdo(busy_abort, r);
  }

  // 16. Identity collection of the probe (it counts only 0x1018 itself).
  if (!busy_abort) on_identity_read(r.node, r.index, r.sub, r.status == 0, r.value);

  // 17. The automatic PDO sync.
  if (matched && pending_head_matches(r.node, r.index, r.sub)) {
    const auto head = pdo_bus.auto_sync_queue->reads.front();
    if (busy_abort && auto_pdo_sync_busy_retry(head)) return;
    if (r.status != 0)
      log_line(tr("sdo_log.read_failed",
                  {{"index", index_text}, {"sub", sub_text}, {"status", std::to_string(r.status)}}));
    // Refused, not merely unanswered: the device has no statusword.
    if (r.status == 2 && head.index == 0x6041 && !head.is_mapping) pdo_bus.auto_sync_queue->no_statusword = true;
    // A PDO whose identifier the device does not have is none of its PDOs: not shown as held with
    // the dictionary's objects (the scope would offer signals it never sends).
    if (r.status == 2 && r.value == kNoSuchObject && !head.is_mapping && r.sub == 1 && from_target &&
        head.position < dict.pdo_configs.size() && dict.pdo_configs[head.position].comm_index == r.index) {
      auto& p = dict.pdo_configs[head.position];
      p.enabled = false;
      p.mappings.clear();
    }
    on_auto_pdo_sync_reply(head, r.status == 0);
  }
}
