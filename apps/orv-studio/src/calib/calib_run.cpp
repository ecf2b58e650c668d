// The calibration's commands and its periodic step: the drive's auto-calibration (mode -1) for
// the target node, one SDO at a time.

#include <fmt/format.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using calib::CalibAction;
using calib::CalibPhase;
using calib::CalibSubmode;
using calib::CalibWrite;
using namespace std::chrono_literals;
namespace ch = drive::channel;

constexpr std::uint32_t kSaveSignature = 0x65766173;  // "save", CiA 301
constexpr std::uint32_t kLoadSignature = 0x64616F6C;  // "load"
constexpr auto kPollInterval = 100ms;
constexpr auto kReadGiveUp = 800ms;
constexpr auto kRunLimit = 600s;
constexpr auto kRestoreRetry = 300ms;
constexpr std::uint32_t kRestoreRetries = 20;
// How long the controlword that leaves the drive as found goes again: past a slow drive's
// transfers on a busy gateway, within the explorer's and the user's patience.
constexpr auto kLeaveGiveUp = 6s;

constexpr CalibWrite kSetMode = calib::kSetCalibMode;
constexpr CalibWrite kSave{kSaveSignature, 0x1010, 1, 4, "store 'save'"};
constexpr CalibWrite kFactorySnapshot{kSaveSignature, 0x1010, 4, 4, "store factory snapshot"};
constexpr CalibWrite kFactoryRestore{kLoadSignature, 0x1011, 4, 4, "restore factory snapshot"};

std::string code_text(CalibSubmode s) { return std::to_string(calib::value(s)); }

}  // namespace

void App::calib_send(std::uint8_t node, std::vector<std::string> lines, std::span<const CalibWrite> writes) {
  if (sdo_blocked_by_nmt_stop(node) || !connected()) return;
  for (const auto& w : writes) {
    const auto token = send_sdo_write(node, w.index, w.sub, w.size, w.value);
    note_command(node, w.index, w.sub, w.value);
    if (w.index == 0x6040 && w.sub == 0) calib_bus.words_out.push_back(token);
    if (w.index == 0x1011 && w.sub == 4) calib_bus.restore_token = token;
    calib.chain_write = w;
    calib_bus.chain_token = token;
    calib.chain_resend_at.reset();
    lines.push_back(
        fmt::format("[SEND] SDO W 0x{:04X}:{:02X} <- 0x{:08X} node {} ({})", w.index, w.sub, w.value, node, w.label));
  }
  for (auto& l : lines) log_line(std::move(l));
}

void App::queue_calib_result_reads() {
  const auto reads = calib::all_result_reads();
  calib.result_reads.assign(reads.begin(), reads.end());
}

void App::run_calib_command(std::int16_t command) {
  auto& c = calib;
  const auto raw = static_cast<std::uint16_t>(command);
  const bool is_command = (raw & 0x8000) != 0;
  if (raw != static_cast<std::uint16_t>(CalibAction::SaveFactory)) c.factory_save_armed = false;
  if (raw != static_cast<std::uint16_t>(CalibAction::RestoreFactory)) c.factory_restore_armed = false;

  if (!is_command) {
    if (c.active || c.all_mode) return;
    c.submode = static_cast<CalibSubmode>(command);
    const std::initializer_list<i18n::Arg> args{{"label", calib::submode_label(c.submode)},
                                                {"code", code_text(c.submode)}};
    if (c.submode == CalibSubmode::All) {
      shell.status_text = tr("status.calib_all");
      log_line(tr("sdo_log.calib_all"));
    } else {
      shell.status_text = tr("status.calib_submode", args);
      log_line(tr("sdo_log.calib_submode", args));
    }
    return;
  }
  if (raw > static_cast<std::uint16_t>(CalibAction::ReadResults)) return;  // no such command
  const auto action = static_cast<CalibAction>(raw);

  const auto target_node = dict.target.node_id();
  if (!target_node) {
    shell.status_text = tr("status.select_node_first");
    log_line(tr("sdo_log.sdo_write_skip_node"));
    return;
  }
  const std::uint8_t node = *target_node;
  if (!connected()) {
    log_line(tr("sdo_log.sdo_write_skip_port"));
    return;
  }
  cancel_background_reads();
  // The run's own flags do not block its commands; an outstanding calibration read does. A Cancel
  // of a run is always taken, so a run that cannot proceed (a stopped node) can be left.
  const bool cancel_of_run = action == CalibAction::Cancel && (c.active || c.all_mode);
  const bool was_active = std::exchange(c.active, false), was_all = std::exchange(c.all_mode, false);
  const bool busy = is_busy();
  c.active = was_active;
  c.all_mode = was_all;
  if (busy && !cancel_of_run) {
    shell.status_text = tr("status.sdo_busy_wait");
    log_line("[SKIP] SDO busy: calibration command skipped, retry in a moment");
    return;
  }

  std::vector<CalibWrite> writes;
  std::vector<std::string> lines;
  switch (action) {
    case CalibAction::Start: {
      // Out of Operational no TPDO comes: the statusword last reported is an old one, and the
      // state the run starts from is read.
      const auto fb = live_feedback_of(node);
      const auto reported = fb && fb->valid && feedback_current(node) ? std::optional(fb->statusword) : std::nullopt;
      if (calib_refused_at_start(node, reported)) return;
      drop_waiting_motion_writes(node);
      // The mode to come back to; a run started from the calibration mode keeps the one before.
      if (const auto mode = mode_base(node); !calib_bus.prior_mode && mode != -1)
        calib_bus.prior_mode = {node, data::OperationMode::from_number(mode)};
      // A run started on a Stopped node sends nothing and finds nothing: it has nothing to leave
      // (a word "as found" would leave the drive enabled for want of a state), and the next Start,
      // once the node is reachable, finds the drive's state.
      if (!calib_bus.leave_due && !sdo_blocked_by_nmt_stop(node)) {
        calib_bus.forget_leave();
        calib_bus.leave_due = true;
        calib_bus.found_statusword = ch::found_state(reported, motion.value(node, 0x6040, 0));
        calib_bus.found_read = !calib_bus.found_statusword;
      }
      calib_bus.found_resend_at.reset();
      calib_bus.found_busy_retries = 0;
      calib_bus.mode_check_at.reset();
      calib_bus.mode_checks = 0;
      calib_bus.state_wait.reset();
      calib_bus.state_check_at.reset();
      calib_bus.chain_token = 0;
      c.phase = CalibPhase::Idle;
      c.enable_step = c.start_step = 0;
      c.result_reads.clear();
      c.all_queue.clear();
      calib_bus.poll = {};
      if (calib_bus.found_read) calib_poll_read(node, 0x6041, 0);
      c.active = true;
      c.all_mode = c.factory_save_armed = c.factory_restore_armed = false;
      if (c.submode == CalibSubmode::All) {
        c.all_mode = true;
        auto q = calib::all_mode_queue(c.supported_mask);
        if (!q) {
          c.active = c.all_mode = false;
          shell.status_text = tr("status.calib_no_supported");
          return;
        }
        c.submode = q->first;
        c.all_queue = std::move(q->second);
        c.phase = CalibPhase::SetMode;
        lines.push_back(fmt::format("[CALIB] node {} auto start (ALL {} submodes): 0x6060:00 <- -1, first: {}", node,
                                    c.all_queue.size() + 1, calib::submode_label(c.submode)));
      } else {
        c.phase = CalibPhase::SetMode;
        lines.push_back(
            fmt::format("[CALIB] node {} auto start: 0x6060:00 <- -1 ({})", node, calib::submode_label(c.submode)));
      }
      // With the found state unknown the mode goes out once 0x6041 has answered.
      if (!calib_bus.poll.active) writes.push_back(kSetMode);
      shell.status_text = tr("status.calib_started");
      break;
    }
    case CalibAction::Cancel: {
      if (std::exchange(calib_bus.found_read, false)) {
        // Nothing reached the drive yet: there is nothing to halt and nothing to leave.
        calib_bus.forget_leave();
        c.phase = CalibPhase::Idle;
        c.active = c.all_mode = false;
        c.all_queue.clear();
        log_line(fmt::format("[CALIB] node {} cancelled before it started", node));
        return;
      }
      // The channel's halt: the state bits the drive holds, so a run's halt keeps the enable bits
      // its chain gave (its end leaves the drive as found), and a drive the calibration never
      // enabled (a run refused at its start, a faulted drive, a chain not through yet) is not
      // enabled by it. The start bit goes with the halt.
      const auto cw = ch::halt_word(controlword_base(node));
      writes.push_back(CalibWrite{cw, 0x6040, 0, 2, "halt cancel"});
      c.phase = CalibPhase::Idle;
      c.active = c.all_mode = false;
      c.all_queue.clear();
      calib_bus.running_since.reset();
      lines.push_back(fmt::format("[CALIB] node {} cancelled: 0x6040 halt (0x{:04X})", node, cw));
      break;
    }
    case CalibAction::FaultReset:
      writes.push_back(CalibWrite{ch::command_word(ch::PowerCommand::FaultReset), 0x6040, 0, 2, "fault reset"});
      lines.push_back(fmt::format("[CALIB] node {} fault reset: 0x6040 <- 0x{:04X}", node, writes.back().value));
      break;
    case CalibAction::Save:
      c.phase = CalibPhase::Saving;
      writes.push_back(kSave);
      lines.push_back(fmt::format("[CALIB] node {} save: 0x1010:01 <- 0x{:08X} ('save')", node, kSaveSignature));
      break;
    case CalibAction::SaveFactory:
      if (c.factory_save_armed) {
        c.factory_save_armed = false;
        writes.push_back(kFactorySnapshot);
        lines.push_back(
            fmt::format("[CALIB] node {} factory snapshot: 0x1010:04 <- 0x{:08X} ('save')", node, kSaveSignature));
      } else {
        c.factory_save_armed = true;
        shell.status_text = tr("status.calib_factory_arm");
        lines.push_back(
            fmt::format("[CALIB] node {} factory snapshot: click again to confirm (0x1010:04 = 'save')", node));
      }
      break;
    case CalibAction::RestoreFactory:
      if (c.factory_restore_armed) {
        c.factory_restore_armed = false;
        writes.push_back(kFactoryRestore);
        lines.push_back(fmt::format(
            "[CALIB] node {} restore factory: 0x1011:04 <- 0x{:08X} ('load'); current parameters are replaced "
            "(node id / bit rate / protocol take effect after the next reset)",
            node, kLoadSignature));
        // Said restored, and read back, only once the drive has taken it: the answer to the
        // request calib_send keeps the token of.
        calib_bus.restore_token = 0;
        calib_bus.restore_at.reset();
      } else {
        c.factory_restore_armed = true;
        shell.status_text = tr("status.calib_factory_restore_arm");
        lines.push_back(
            fmt::format("[CALIB] node {} restore factory: click again to confirm (0x1011:04 = 'load')", node));
      }
      break;
    case CalibAction::ReadResults: queue_calib_result_reads(); return;
  }
  calib_send(node, std::move(lines), writes);
}

bool App::calib_refused_at_start(std::uint8_t node, std::optional<std::uint16_t> statusword) {
  // A faulted drive takes no enable chain: the run would wait on it with the start bit set. And a
  // program's halts and the chain's words would cross on one controlword.
  const char* key = statusword && drive::is_fault_state(*statusword) ? "status.calib_fault_first"
                    : program_drives(node) ? "status.calib_program_first"
                                           : nullptr;
  if (!key) return false;
  shell.status_text = tr(key, {{"node", std::to_string(node)}});
  shell.status_held = true;
  log_line("[SKIP] " + shell.status_text);
  return true;
}

void App::calib_tick() {
  auto& c = calib;
  const auto t = now();
  const auto node = dict.target.node_id();

  // A fault the drive reports after the start (the start saw an older state): the run ends at once.
  if (c.active && node)
    if (const auto fb = live_feedback_of(*node); fb && fb->valid && feedback_current(*node) &&
                                                 drive::is_fault_state(fb->statusword))
      calib_stop_faulted(*node, fb->statusword);

  if (calib_bus.poll.active && t - calib_bus.last_poll_at > kReadGiveUp) {
    const auto lost = calib_bus.poll;
    calib_bus.poll = {};
    // Its late answer is told apart from the next read's.
    if (node) drive_channel(*node).door_give_up_request(std::exchange(calib_bus.poll_token, 0), t);
    if (std::exchange(calib_bus.found_read, false) && c.active) {
      calib_bus.forget_leave();  // nothing was sent: the drive is as it was
      calib_stop_refused(0x6041, 0, tr("sdo_abort.no_answer"));
    } else if (lost.index == 0x6061 && calib_checks_mode()) {
      calib_stop_refused(0x6061, 0, tr("sdo_abort.no_answer"));
    } else if (lost.index == 0x6041 && calib_awaits_state()) {
      calib_bus.state_check_at = t;
    }
  }

  if (calib_bus.state_wait && !calib_awaits_state()) {
    calib_bus.state_wait.reset();  // the run ended or was cancelled meanwhile
    calib_bus.state_check_at.reset();
  }
  if (calib_bus.state_wait && node && t >= calib_bus.state_wait->until) {
    calib_stop_state_not_reached(*node);
  } else if (calib_bus.state_check_at && t >= *calib_bus.state_check_at && node && connected()) {
    calib_bus.state_check_at.reset();
    calib_read_statusword(*node);
  }

  if (calib_bus.mode_check_at && t >= *calib_bus.mode_check_at) {
    calib_bus.mode_check_at.reset();
    if (node && calib_checks_mode() && !calib_bus.poll.active) calib_read_mode_display(*node);
  }

  if (calib_bus.found_resend_at && t >= *calib_bus.found_resend_at) {
    calib_bus.found_resend_at.reset();
    if (node && calib_bus.found_read && c.active && !calib_bus.poll.active && connected())
      calib_poll_read(*node, 0x6041, 0);
  }

  if (c.chain_resend_at && t >= *c.chain_resend_at) {
    c.chain_resend_at.reset();
    if (node && c.chain_write && (c.active || c.phase == CalibPhase::Saving)) {
      const auto w = *c.chain_write;
      calib_send(*node, {fmt::format("[CALIB] node {} gateway busy — sending 0x{:04X}:{:02X} again", *node, w.index, w.sub)},
                 std::span(&w, 1));
    }
  }

  if (c.phase == CalibPhase::Running && !calib_bus.poll.active && t - calib_bus.last_poll_at >= kPollInterval) {
    const auto n = c.poll_count++;
    if (node) {
      const bool progress = n % 2 == 0;
      calib_poll_read(*node, static_cast<std::uint16_t>(progress ? 0x3000 : 0x6041), static_cast<std::uint8_t>(progress ? 2 : 0));
    }
  }

  if (c.phase == CalibPhase::Running && calib_bus.running_since && t - *calib_bus.running_since > kRunLimit)
    calib_submode_failed();

  if (!c.result_reads.empty() && !calib_bus.poll.active && t - calib_bus.last_poll_at >= kPollInterval && node) {
    const auto read = c.result_reads.front();
    c.result_reads.pop_front();
    calib_poll_read(*node, read.index, read.sub);
  }

  if (c.phase == CalibPhase::Done && c.all_mode && c.result_reads.empty() && !calib_bus.poll.active && node) {
    if (!c.all_queue.empty()) {
      c.submode = c.all_queue.front();
      c.all_queue.pop_front();
      c.phase = CalibPhase::SetMode;
      c.active = true;
      if (!sdo_blocked_by_nmt_stop(*node) && connected()) {
        calib_bus.chain_token = send_sdo_write(*node, 0x6060, 0, 1, 0xFF);
        note_command(*node, 0x6060, 0, 0xFF);
        c.chain_write = kSetMode;
        c.chain_resend_at.reset();
        log_line(fmt::format("[CALIB] node {} all mode: next submode {} ({} remaining)", *node,
                             calib::submode_label(c.submode), c.all_queue.size()));
      }
    } else {
      c.phase = CalibPhase::Saving;
      if (!sdo_blocked_by_nmt_stop(*node) && connected()) {
        calib_bus.chain_token = send_sdo_write(*node, 0x1010, 1, 4, kSaveSignature);
        c.chain_write = kSave;
        c.chain_resend_at.reset();
        log_line(fmt::format("[CALIB] node {} all mode: all submodes done, storing params…", *node));
      }
    }
  }

  poll_calib_support_mask();

  if (calib_bus.restore_at && t >= *calib_bus.restore_at) {
    if (connected() && node) {
      if (is_busy()) {
        if (++calib_bus.restore_retries <= kRestoreRetries)
          calib_bus.restore_at = t + kRestoreRetry;
        else
          calib_bus.restore_at.reset();
      } else {
        calib_bus.restore_at.reset();
        queue_calib_result_reads();
        shell.status_text = tr("status.calib_factory_restored");
        log_line(tr("sdo_log.calib_factory_restored"));
      }
    } else {
      calib_bus.restore_at.reset();
    }
  }
  restore_mode_after_calib();
}

void App::restore_mode_after_calib() {
  if ((!calib_bus.prior_mode && !calib_bus.leave_due) || calib_bus.mode_restoring) return;
  const auto& c = calib;
  if (c.active || c.all_mode || !c.result_reads.empty() || calib_bus.poll.active || c.phase == CalibPhase::Saving) return;
  const auto target_node = dict.target.node_id();
  if (calib_bus.leave_token) {
    if (target_node && drive_channel(*target_node).door_waits(calib_bus.leave_token, now())) return;
    // Unanswered within the channel's watchdog: given up, and the word goes again.
    if (target_node) drive_channel(*target_node).door_give_up_request(calib_bus.leave_token, now());
    calib_bus.leave_token = 0;
    calib_leave_again();
    return;
  }
  if (calib_bus.leave_due && calib_bus.leave_resend_at && now() < *calib_bus.leave_resend_at) return;
  if (calib_bus.leave_due && target_node) {
    // The run's controlwords still out (the cancel's halt): the gateway would refuse the leave word
    // busy, and its answer would be bound to theirs. One the watchdog has passed is given up.
    auto& door = drive_channel(*target_node);
    std::erase_if(calib_bus.words_out, [&](drive::channel::Token t) {
      if (door.door_waits(t, now())) return false;
      door.door_give_up_request(t, now());
      return true;
    });
    if (!calib_bus.words_out.empty()) return;
  }
  // Nothing goes into a silent gateway: the word and the mode wait until it answers again.
  if (!connected() || conn.gateway_watch.silent || !target_node || sdo_busy() || drive_panel.mode_write ||
      sdo_blocked_by_nmt_stop(*target_node))
    return;
  if (calib_bus.leave_due) {
    // The drive is left as found before its old mode comes back: the run ended enabled with the
    // halt lifted, and the old mode would start it at whatever target that mode still holds.
    calib_bus.leave_due = false;
    const auto found = calib_bus.found_statusword;
    const bool was_enabled = !found || drive::MotionOwner::enabled(found);
    const auto cw = ch::leave_word(found);
    calib_bus.leave_token = send_sdo_write(*target_node, 0x6040, 0, 2, cw);
    note_command(*target_node, 0x6040, 0, cw);
    if (!calib_bus.leave_since) calib_bus.leave_since = now();
    if (std::exchange(calib_bus.leave_resend_at, std::nullopt)) {
      log_line(fmt::format("[CALIB] node {} gateway busy — sending 0x6040:00 again", *target_node));
      return;
    }
    const auto left = tr(was_enabled ? "status.calib_left_halted" : "status.calib_left_disabled",
                         {{"node", std::to_string(*target_node)}});
    // A run that failed keeps its reason on the line; the log says how the drive was left.
    if (calib.phase != CalibPhase::Error) shell.status_text = left;
    log_line(fmt::format("[CALIB] node {} done: 0x6040:00 <- 0x{:04X} ({})", *target_node, cw, left));
    return;
  }
  if (!calib_bus.prior_mode) return;
  const auto [node, mode] = *calib_bus.prior_mode;
  if (target_node != node) return;
  send_sdo_write(node, 0x6060, 0, 1, static_cast<std::uint8_t>(mode.number()));
  note_command(node, 0x6060, 0, static_cast<std::uint8_t>(mode.number()));
  log_line(fmt::format("[CALIB] node {} done: 0x6060:00 <- {} ({}), the mode before the calibration", node,
                       mode.number(), mode.label()));
  drive_panel.current_mode = mode;
  drive_panel.selected_mode = mode;
  drive_panel.mode_picker_dirty = true;
  drive_panel.mode_write = ModeWrite{node, now()};
  const auto* row = data::find_entry(dict.od_entries, 0x6060, 0);
  drive_panel.mode_confirm_deadline = now() + drive::kModeConfirmWait;
  drive_panel.mode_confirm = drive::ModeConfirm{mode, std::nullopt, node, row ? std::optional(row->default_value) : std::nullopt};
  calib_bus.mode_restoring = true;
}

void App::calib_leave_again() {
  if (calib_bus.leave_since && now() - *calib_bus.leave_since < kLeaveGiveUp) {
    calib_bus.leave_due = true;
    calib_bus.leave_resend_at = now() + sdo::kBusyBackoff;
    return;
  }
  // Not taken: the drive may hold a word of the run. Said, so that no one takes it as left.
  const auto node = dict.target.node_id().value_or(0);
  calib_bus.leave_since.reset();
  shell.status_text = tr("status.calib_not_left", {{"node", std::to_string(node)}});
  shell.status_held = true;
  log_line("[FAIL] " + shell.status_text);
}

void App::report_calib_mode_kept() {
  if (!calib_bus.mode_restoring) return;
  calib_bus.mode_restoring = false;
  const auto node = calib_bus.prior_mode ? calib_bus.prior_mode->first : 0;
  calib_bus.mode_note_for.reset();
  if (calib_bus.prior_mode) calib_bus.mode_note_for = calib_bus.prior_mode->second.number();
  calib_bus.prior_mode.reset();
  shell.status_text = tr("status.calib_mode_kept", {{"node", std::to_string(node)}});
  calib_bus.mode_note = shell.status_text;
  log_line("[WARN] " + shell.status_text);
}
