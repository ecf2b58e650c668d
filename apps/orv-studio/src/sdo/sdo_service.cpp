// The SDO service: expedited reads counted per object, the NMT-stopped refusal, the sidebar's
// read and write, segmented uploads, the cancel of background reads, the time-out retry and the
// abort of all SDO work. Answers are routed in sdo_routing.cpp.

#include <algorithm>
#include <fmt/format.h>

#include "app.hpp"
#include "drive/drive_commands.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"

namespace {

using canopen_gateway_sdk_codec::sdo_key;
constexpr std::chrono::milliseconds kUploadTimeout{800};
// Long enough for the jobs that run without the user (probe, PDO sync), short enough that a write
// never lands long after the user gave it.
constexpr std::chrono::milliseconds kWriteWait{3000};

bool is_string_type(data::DataType t) {
  return t == data::DataType::VISIBLE_STRING || t == data::DataType::OCTET_STRING ||
         t == data::DataType::UNICODE_STRING;
}

bool writable(data::AccessType a) {
  using A = data::AccessType;
  return a == A::Rw || a == A::Wo || a == A::Rww || a == A::Rwr;
}

}  // namespace

bool App::sdo_blocked_by_nmt_stop(std::uint8_t node) {
  if (node == 0) return false;
  const bool stopped = std::any_of(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) {
    return n.node_id == node && n.state == data::NodeState::Stopped;
  });
  if (!stopped) return false;
  shell.status_text = tr("status_sdo_blocked_stopped", {{"node", std::to_string(node)}});
  log_line(tr("sdo_log.sdo_blocked_stopped", {{"node", std::to_string(node)}}));
  return true;
}

bool App::request_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  if (sdo_blocked_by_nmt_stop(node)) return false;
  send_sdo_read(node, index, sub);
  motion.read_sent(node, index, sub);
  return true;
}

bool App::start_sdo_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool background) {
  if (sdo_blocked_by_nmt_stop(node)) return false;
  // A manager that has ended drops the request; the 1.3 s watchdog releases the record.
  conn.link->request_upload(node, index, sub, kUploadTimeout);
  sdo_book.upload = SdoUpload{now(), index, background, node, sub};
  return true;
}

void App::take_sdo_upload_results() {
  for (auto& r : conn.link->take_upload_results()) {
    if (!sdo_book.upload || sdo_book.upload->node != r.node || sdo_book.upload->index != r.index || sdo_book.upload->sub != r.sub) continue;
    const bool background = sdo_book.upload->background;
    sdo_book.upload.reset();
    if (!r.outcome) {
      const auto& e = r.outcome.error();
      if (e.kind == serial::UploadError::Kind::Busy) {
        if (background) sidebar.od_poll_needed = true;
        log_line(tr("sdo_log.seg_busy", {{"index", fmt::format("{:04X}", r.index)},
                                         {"sub", fmt::format("{:02X}", r.sub)},
                                         {"node", std::to_string(r.node)}}));
      } else {
        if (background) {
          ++sidebar.od_poll_failures;
          sidebar.od_poll_needed = true;
        }
        log_line(tr("sdo_log.seg_failed", {{"index", fmt::format("{:04X}", r.index)},
                                           {"sub", fmt::format("{:02X}", r.sub)},
                                           {"node", std::to_string(r.node)},
                                           {"err", e.debug_text()}}));
      }
      continue;
    }
    const auto& bytes = *r.outcome;
    if (r.node != 0) device_image(r.node).uploaded({r.index, r.sub}, bytes, now());
    // Rows are the target's working dictionary: another node's upload leaves them alone.
    const bool from_target = dict.target.node_id() == r.node;
    bool found = false;
    if (from_target)
      for (auto& e : dict.od_entries)
        if (e.index == r.index && e.sub_index == r.sub) {
          found = true;
          e.default_value = data::format_value_bytes(e.data_type, bytes);
        }
    if (found && r.node != 0) sidebar.od_polled[r.node].insert({r.index, r.sub});
    if (background) sidebar.od_poll_failures = 0;
    log_line(fmt::format("[RECV] SDO(seg) 0x{:04X}:{:02X} node {} OK ({} B)", r.index, r.sub, r.node, bytes.size()));
  }
}

void App::cancel_background_reads() {
  if (sdo_book.auto_poll_read) {
    cancel_sdo_requests(0);
    sidebar.od_poll_needed = true;
    sdo_book.auto_poll_read.reset();
  }
  if (sdo_book.upload && sdo_book.upload->background) {
    sdo_book.upload.reset();
    cancel_sdo_requests(0);
    sidebar.od_poll_needed = true;
  }
}

bool App::read_od_entry(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  if (sdo_book.upload && sdo_book.upload->background) {
    if (sdo_book.upload->node == node && sdo_book.upload->index == index && sdo_book.upload->sub == sub) return true;
    shell.status_text = tr("status.sdo_busy_wait");
    return false;
  }
  cancel_background_reads();
  sidebar.od_poll_failures = 0;
  if (sdo_busy()) {
    shell.status_text = tr("status.sdo_busy_wait");
    return false;
  }
  if (const auto* e = data::find_entry(dict.od_entries, index, sub); e && is_string_type(e->data_type))
    return start_sdo_upload(node, index, sub, false);
  if (!request_sdo_read(node, index, sub)) return false;
  sdo_book.od_read = OdRead{index, sub, now()};
  return true;
}

void App::write_od_value(std::size_t row, const std::string& text, bool halted, bool held, bool stood) {
  const auto node = dict.target.node_id();
  const bool link_ok = connected();
  const bool stopped =
      node && link_ok && std::any_of(dict.nodes.begin(), dict.nodes.end(), [&](const data::NodeInfo& n) {
        return n.node_id == *node && n.state == data::NodeState::Stopped;
      });
  cancel_background_reads();
  bool busy = sdo_busy();
  if (row >= dict.od_entries.size() || !writable(dict.od_entries[row].access)) return;
  const auto entry = dict.od_entries[row];

  // A write that was not sent is never reported as written: the row keeps its value and the
  // status says why.
  if (!link_ok) {
    shell.status_text = tr("status.port_closed");
    return;
  }
  if (!node) {
    log_line(tr("sdo_log.od_write_skip_node"));
    shell.status_text = tr("status.select_node_first");
    return;
  }
  // Said in the window, not only in the log: the row keeps the drive's value.
  if (stopped && sdo_blocked_by_nmt_stop(*node)) {
    shell.status_held = true;
    return;
  }
  const auto value = data::parse_value(text, entry.data_type);
  if (!value) {
    // Said with what the type takes, as the block page says it.
    if (const auto range = data::integer_range(entry.data_type))
      shell.status_text = tr("status.invalid_input_integer", {{"field", entry.name},
                                                        {"input", text},
                                                        {"min", std::to_string(range->first)},
                                                        {"max", std::to_string(range->second)}});
    else if (entry.data_type == data::DataType::REAL32)
      shell.status_text = tr("status.invalid_input_range",
                       {{"field", entry.name}, {"input", text}, {"min", "-3.40282e+38"}, {"max", "3.40282e+38"}});
    else
      shell.status_text = tr("status.invalid_input", {{"field", entry.name}, {"input", text}});
    return;
  }
  // A controlword typed takes the drive from a program that drives it, as the panel's commands do:
  // the run would send its own words after it (its enable steps, its stream's start).
  const bool controlword = entry.index == 0x6040 && entry.sub_index == 0;
  const bool run_cut = controlword && program_drives(*node);
  if (run_cut) {
    abort_scratch_run(tr("scratch.abort.cw_write"));
    busy = sdo_busy();
  }
  // Another mode written to an enabled drive: it halts in its old mode first (a program that
  // drives it ends, with its halts), and stays halted in the new one until a motion command, as
  // the panel's mode Update does. The halt goes by SDO, in order before the mode: one by RPDO could
  // reach the drive after the mode, which would run it at whatever target it holds.
  // A write that waited behind its own halt does not halt again: the drive took that halt, and a
  // new one each time the link is free again would keep the mode waiting for ever.
  if (!halted && entry.index == 0x6060 && entry.sub_index == 0 && static_cast<std::int8_t>(value->value) != mode_base(*node)) {
    const auto fb = live_feedback_of(*node);
    if (drive::MotionOwner::enabled(fb && fb->valid ? std::optional(fb->statusword) : std::nullopt)) {
      if (program_drives(*node)) abort_scratch_run(tr("scratch.abort.mode_write"));
      halt_by_sdo(*node, drive::MotionOwner::halt_word(controlword_base(*node)), tr("scratch.halt_why.mode_write"));
      halted = true;
    }
  }
  // A position mode holds the drive where it is seen when the mode goes: one still coasting from
  // its halt (a drive that ignores the halt bit in a cyclic mode) would turn back there. It waits
  // for the drive to stand, as the panel's does.
  if (!stood && entry.index == 0x6060 && entry.sub_index == 0 && static_cast<std::int8_t>(value->value) == 8 &&
      mode_base(*node) != 8 && motion.moving(*node)) {
    sdo_book.od_writes_waiting.push_back(
        {row, text, now() + drive::kModeStandWait + kWriteWait, halted, held, now() + drive::kModeStandWait});
    log_line(tr("scratch.log.mode_after_stand", {{"mode", "8"}, {"node", std::to_string(*node)}}));
    shell.status_text = tr("status.sdo_write_waiting", {{"index", fmt::format("0x{:04X}", entry.index)},
                                                   {"sub", fmt::format("{:02X}", entry.sub_index)},
                                                   {"value", text}});
    return;
  }
  if (busy || (halted && sdo_busy())) {
    // Waits behind the running job instead of being dropped.
    sdo_book.od_writes_waiting.push_back({row, text, now() + kWriteWait, halted, held});
    shell.status_text = tr("status.sdo_write_waiting", {{"index", fmt::format("0x{:04X}", entry.index)},
                                                   {"sub", fmt::format("{:02X}", entry.sub_index)},
                                                   {"value", text}});
    return;
  }
  // An enabling word in a cyclic mode: a drive that ignores the halt bit there follows the
  // set-point it holds at once, so that set-point is first put where the drive stands (CSP) or
  // to zero (CSV), by SDO answered before the word goes.
  // So is a cyclic mode written to an enabled drive: it follows that mode's set-point the moment
  // it takes the mode.
  const bool enabling = entry.index == 0x6040 && entry.sub_index == 0 && (value->value & 0x008F) == 0x000F;
  const bool to_cyclic = entry.index == 0x6060 && entry.sub_index == 0;
  if (!held && (enabling || to_cyclic)) {
    const auto fb = live_feedback_of(*node);
    const bool enabled = drive::MotionOwner::enabled(fb && fb->valid ? std::optional(fb->statusword) : std::nullopt);
    const auto mode = enabling ? mode_base(*node) : static_cast<std::int8_t>(value->value);
    if (const auto hold = enabled == enabling ? std::nullopt : cyclic_hold(*node, mode)) {
      const auto [index, raw] = *hold;
      // A synchronous set-point RPDO keeps its last frame until the next SYNC, which would take the
      // drive on from where it stands once enabled: those carry the hold too.
      if (!frames_unreachable_reason(*node, false)) (void)send_cyclic_hold(*node, *hold, std::nullopt);
      send_sdo_write(*node, index, 0, 4, raw);
      note_command(*node, index, 0, raw);
      const auto held_text = std::to_string(static_cast<std::int32_t>(raw));
      log_line(fmt::format("[SEND] W 0x{:04X}:00 <- {} node {} (set-point held before {})", index, held_text, *node,
                           enabling ? "enabling" : "the mode"));
      sdo_book.od_read = OdRead{index, 0, now(), true, 4, raw, 0, std::nullopt, held_text, enabling};
      sdo_book.od_writes_waiting.push_front({row, text, now() + kWriteWait, halted, true});
      shell.status_text = tr("status.sdo_write_waiting", {{"index", fmt::format("0x{:04X}", entry.index)},
                                                     {"sub", fmt::format("{:02X}", entry.sub_index)},
                                                     {"value", text}});
      return;
    }
  }
  send_sdo_write(*node, entry.index, entry.sub_index, value->size, value->value);
  note_command(*node, entry.index, entry.sub_index, value->value);
  // The run's frames still in the gateway's queue (its last words, the abort's halt) reach the drive
  // after this write: the word follows them on the same path.
  if (run_cut) replace_latched_control(*node, static_cast<std::uint16_t>(value->value), true, "typed controlword");
  // The row keeps the drive's value: the typed one shows as pending until the drive acknowledges it.
  const auto index_text = fmt::format("0x{:04X}", entry.index);
  const auto sub_text = fmt::format("{:02X}", entry.sub_index);
  log_line(tr("sdo_log.sdo_written", {{"index", index_text},
                                      {"sub", sub_text},
                                      {"value", text},
                                      {"ty", std::string(entry.data_type.name())}}));
  shell.status_text = tr("status.sdo_written", {{"index", index_text}, {"sub", sub_text}, {"value", text}});
  sdo_book.od_read = OdRead{entry.index, entry.sub_index, now(), true, value->size, value->value, 0, std::nullopt, text};
}

void App::drop_waiting_motion_writes(std::uint8_t node) {
  // A write that waited behind a busy link is older than the command the user just gave: sent
  // after it, it would undo it (a fault reset after a program's enable, a mode under its run).
  if (dict.target.node_id() != node) return;
  const auto not_sent = [&](std::uint16_t index, std::uint8_t sub, const std::string& text) {
    say_od_write_not_sent(node, index, sub, text);
  };
  // So is one the gateway refused as busy, due to go again after its back-off (a Stopped node
  // leaves the gateway's client busy): after a Reset Node it enabled the booted drive.
  if (auto& r = sdo_book.od_read; r && r->write && r->retry_at && drive::MotionOwner::motion_object(r->index)) {
    const auto [index, sub, text] = std::tuple(r->index, r->sub, r->text);
    r.reset();
    not_sent(index, sub, text);
  }
  std::vector<OdWriteWaiting> dropped;
  std::erase_if(sdo_book.od_writes_waiting, [&](const OdWriteWaiting& w) {
    if (w.row >= dict.od_entries.size()) return false;
    if (!drive::MotionOwner::motion_object(dict.od_entries[w.row].index)) return false;
    dropped.push_back(w);
    return true;
  });
  for (const auto& w : dropped) not_sent(dict.od_entries[w.row].index, dict.od_entries[w.row].sub_index, w.text);
}

void App::say_od_write_not_sent(std::uint8_t node, std::uint16_t index, std::uint8_t sub, const std::string& text,
                                bool hold_refused) {
  // Dropped is said where the user looks: on the row it was typed in and on the status line.
  const std::initializer_list<i18n::Arg> args{{"index", fmt::format("0x{:04X}", index)},
                                              {"sub", fmt::format("{:02X}", sub)},
                                              {"value", text},
                                              {"node", std::to_string(node)}};
  log_line(tr(hold_refused ? "sdo_log.od_write_hold_refused" : "sdo_log.od_write_overtaken", args));
  const auto notice = tr(hold_refused ? "status.od_write_hold_refused" : "status.od_write_overtaken", args);
  sdo_book.not_sent_notice = sdo_book.not_sent_notice ? *sdo_book.not_sent_notice + "; " + notice : notice;
  for (std::size_t row = 0; row < dict.od_entries.size(); ++row)
    if (dict.od_entries[row].index == index && dict.od_entries[row].sub_index == sub)
      sdo_book.od_writes_not_sent[row] = OdWriteNotSent{node, index, sub, text};
}

void App::drop_enable_behind_hold() {
  auto& waiting = sdo_book.od_writes_waiting;
  const auto node = dict.target.node_id();
  if (waiting.empty() || !waiting.front().held || !node) return;
  const auto w = waiting.front();
  waiting.pop_front();
  if (w.row < dict.od_entries.size())
    say_od_write_not_sent(*node, dict.od_entries[w.row].index, dict.od_entries[w.row].sub_index, w.text, true);
}

void App::show_not_sent_notice(const std::string& before) {
  auto notice = std::exchange(sdo_book.not_sent_notice, std::nullopt);
  if (!notice) return;
  // The overtaking command's own line, when it set one, follows.
  if (shell.status_text != before && !shell.status_text.empty() && shell.status_text != *notice)
    *notice += " · " + shell.status_text;
  shell.status_text = std::move(*notice);
  shell.status_held = true;
}

void App::send_waiting_od_writes() {
  while (!sdo_book.od_writes_waiting.empty()) {
    const auto& front = sdo_book.od_writes_waiting.front();
    if (const auto node = dict.target.node_id();
        front.stand_by && now() < *front.stand_by && node && motion.moving(*node))
      return;
    cancel_background_reads();
    if (!sdo_busy()) {
      auto w = std::move(sdo_book.od_writes_waiting.front());
      sdo_book.od_writes_waiting.pop_front();
      write_od_value(w.row, w.text, w.halted, w.held, w.stand_by.has_value());
      continue;
    }
    if (now() < sdo_book.od_writes_waiting.front().until) return;
    sdo_book.od_writes_waiting.pop_front();
    shell.status_text = tr("status.sdo_busy_wait");
    log_line("[SKIP] SDO busy: OD write skipped, retry in a moment");
  }
}

void App::resend_od_write() {
  const auto node = dict.target.node_id();
  if (!sdo_book.od_read || !node) return;
  sdo_book.od_read->retry_at.reset();
  sdo_book.od_read->sent_at = now();
  if (sdo_book.od_read->write)
    send_sdo_write(*node, sdo_book.od_read->index, sdo_book.od_read->sub, sdo_book.od_read->size, sdo_book.od_read->value);
  else
    request_sdo_read(*node, sdo_book.od_read->index, sdo_book.od_read->sub);
}

void App::resend_scratch_sdo_read() {
  if (!sdo_book.scratch_read) return;
  cancel_background_reads();
  send_sdo_read(sdo_book.scratch_read->node, sdo_book.scratch_read->index, sdo_book.scratch_read->sub);
}

bool App::retry_sdo_after_timeout(std::uint16_t index, std::uint8_t sub) {
  const bool same = sdo_book.retry.active && sdo_book.retry.index == index && sdo_book.retry.sub == sub;
  const int attempt = same ? std::min(sdo_book.retry.attempt + 1, 255) : 1;
  if (attempt > 3) {
    sdo_book.retry.active = false;
    return false;
  }
  sdo_book.retry = SdoRetry{true, index, sub, static_cast<std::uint8_t>(attempt)};
  cancel_sdo_requests(0);

  log_line(tr("sdo_log.sdo_retry", {{"index", fmt::format("{:04X}", index)}, {"sub", fmt::format("{:02X}", sub)},
                                    {"attempt", std::to_string(attempt)}, {"max", "3"}}));

  if (pdo_bus.read_watch.active) {
    pdo_read_step();
  } else if (pdo_bus.auto_sync_queue) {
    send_auto_pdo_sync_head();
  } else {
    send_pdo_write_head();
  }
  return true;
}

void App::abort_sdo_queue() {
  if (!pdo_bus.read_watch.active && !pdo_bus.auto_sync_queue && !pdo_bus.write_queue && !scratch.running()) return;
  const std::size_t n = (pdo_bus.auto_sync_queue ? pdo_bus.auto_sync_queue->reads.size() : 0) + pdo_bus.read_watch.queue.size() +
                        (pdo_bus.write_queue ? pdo_bus.write_queue->requests.size() : 0);
  pdo_bus.read_watch.active = false;
  pdo_bus.read_watch.queue.clear();
  pdo_bus.auto_sync_queue.reset();
  pdo_bus.mapping_counts.clear();
  if (auto q = std::exchange(pdo_bus.write_queue, std::nullopt)) log_pdo_write_dropped(*q);
  probe.node_probe.reset();
  probe.identity_reads.clear();
  calib_bus.poll = {};
  sdo_book.od_read.reset();
  sdo_book.upload.reset();
  sdo_book.auto_poll_read.reset();
  drive_panel.mode_write.reset();
  sidebar.od_poll_needed = true;
  sidebar.od_poll_mode = kNoPollMode;
  sdo_book.retry.active = false;
  drive_panel.mode_confirm_deadline.reset();
  cancel_sdo_requests(0);
  log_line(tr("sdo_log.sdo_queue_aborted", {{"n", std::to_string(n)}}));
  shell.status_text = tr("status.sdo_queue_aborted", {{"n", std::to_string(n)}});
  if (scratch.running()) abort_scratch_run(tr("scratch.abort.sdo_queue"));
}
