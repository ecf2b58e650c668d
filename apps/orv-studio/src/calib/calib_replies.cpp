// The calibration's SDO replies: the write chain (mode -1, enable, sub-mode, the bit-4 start
// edge, the parameter save), progress and support-mask reads, the result slots, and the end of a
// sub-mode. An answer is the calibration's only when the node's door bound it to the calibration's
// own request: another node's acknowledgement, or another transfer's of the same object, steps
// nothing.

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/abort_text.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using calib::CalibPhase;
using calib::CalibWrite;
using calib::SubmodeResult;
using canopen_gateway_sdk_codec::SdoResponse;
using sdo::kGatewayBusy;
using sdo::kBusyBackoff;
namespace ch = drive::channel;
constexpr std::uint8_t kChainBusyRetries = 8;   // busy answers to one chain write before the run fails
constexpr std::uint8_t kResultBusyRetries = 8;  // busy answers to one result read before it is given up
constexpr auto kRestoreDelay = std::chrono::milliseconds(1500);  // the drive's reload after its acknowledgement
// How often 0x6041 is read while an enable step waits for its state (as long as the channel lets a
// power step take: a drive's brake, its power stage).
constexpr auto kStateRecheck = std::chrono::milliseconds(50);

/// The acknowledgement a phase waits for; none in the others.
std::optional<std::pair<std::uint16_t, std::uint8_t>> expected_ack(CalibPhase p) {
  switch (p) {
    case CalibPhase::SetMode: return std::pair{std::uint16_t{0x6060}, std::uint8_t{0}};
    case CalibPhase::Enable:
    case CalibPhase::Start: return std::pair{std::uint16_t{0x6040}, std::uint8_t{0}};
    case CalibPhase::WriteSubmode: return std::pair{std::uint16_t{0x3000}, std::uint8_t{1}};
    case CalibPhase::Saving: return std::pair{std::uint16_t{0x1010}, std::uint8_t{1}};
    default: return std::nullopt;
  }
}

}  // namespace

void App::calib_on_write_reply(const SdoResponse& r, drive::channel::Token token) {
  const bool target = dict.target.node_id() == r.node && token != 0;
  if (target && token == calib_bus.restore_token) {
    calib_bus.restore_token = 0;
    if (r.status == 0) {
      calib_bus.restore_at = now() + kRestoreDelay;
      calib_bus.restore_retries = 0;
    } else {
      const auto reason = r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value);
      shell.status_text = tr("status.calib_factory_restore_refused", {{"index", "0x1011"}, {"sub", "04"}, {"reason", reason}});
      shell.status_held = true;
      log_line("[FAIL] " + shell.status_text);
    }
    return;
  }
  if (target && token == calib_bus.leave_token) {
    calib_bus.leave_token = 0;
    // A busy refusal goes out before the answer of the transfer that caused it: the word never
    // reached the drive, and a write still in flight (the run's, a probe's) lands before it. It
    // goes again for as long as such a transfer can last, not for a count of refusals; so does a
    // word the drive left unanswered.
    if ((r.status == 2 && r.value == kGatewayBusy) || r.status == 1) calib_leave_again();
    return;
  }
  auto& c = calib;
  const bool chain = c.active && c.phase >= CalibPhase::SetMode && c.phase <= CalibPhase::Saving;
  if (!(c.phase == CalibPhase::Saving || chain)) return;
  const auto want = expected_ack(c.phase);
  if (!want || want->first != r.index || want->second != r.sub) return;
  const auto node = dict.target.node_id();
  if (!target || token != calib_bus.chain_token) return;
  if (r.status == 2 && r.value == kGatewayBusy && c.chain_write && c.chain_write->index == r.index &&
      c.chain_write->sub == r.sub && c.chain_busy_retries < kChainBusyRetries) {
    // The gateway's SDO client was carrying another transfer: the write never reached the drive.
    ++c.chain_busy_retries;
    c.chain_resend_at = now() + kBusyBackoff;
    return;
  }
  c.chain_busy_retries = 0;
  calib_bus.chain_token = 0;
  if (r.status != 0) {
    calib_stop_refused(r.index, r.sub, r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value));
    return;
  }

  std::optional<CalibWrite> write;
  std::string_view line;
  auto controlword = [&](std::uint16_t cw, std::string_view label) {
    write = CalibWrite{cw, 0x6040, 0, 2, label};
  };
  switch (c.phase) {
    case CalibPhase::SetMode:
      c.phase = CalibPhase::Enable;
      c.enable_step = 0;
      controlword(ch::command_word(ch::PowerCommand::Shutdown), "shutdown 0x06");
      line = "calib.log.ack_mode";
      break;
    case CalibPhase::Enable:
      // Taken is not done: a drive may take its time to switch on. The next step waits for the
      // state this one asked for.
      calib_await_state(*node);
      return;
    case CalibPhase::WriteSubmode:
      c.phase = CalibPhase::Start;
      c.start_step = 0;
      controlword(ch::enable_word(), "bit4 clear");
      line = "calib.log.ack_submode";
      break;
    case CalibPhase::Start:
      if (c.start_step == 0) {
        // The start bit means motion in any other mode (a profile's set-point, a velocity's
        // halt lifted): it goes out only once the drive says it is in the calibration mode.
        c.start_step = 1;
        calib_bus.mode_checks = 0;
        log_line(tr("sdo_log.calib_mode_check", {{"node", std::to_string(*node)}}));
        calib_read_mode_display(*node);
        return;
      } else {
        c.start_step = 2;
        c.phase = CalibPhase::Running;
        c.poll_count = 0;
        if (auto* res = c.result_of(c.submode)) *res = SubmodeResult::Running;
        calib_bus.running_since = now();
        line = "calib.log.ack_start";
      }
      break;
    case CalibPhase::Saving:
      c.phase = CalibPhase::Saved;
      c.active = false;
      if (c.all_mode) c.submode = calib::CalibSubmode::All;
      c.all_mode = false;
      c.all_queue.clear();
      shell.status_text = tr("status.calib_saved");
      line = "calib.log.ack_saved";
      break;
    default: return;
  }
  std::vector<std::string> lines;
  if (!line.empty()) lines.push_back(tr(line));
  calib_send(*node, std::move(lines), write ? std::span(&*write, 1) : std::span<const CalibWrite>{});
}

void App::calib_await_state(std::uint8_t node) {
  using S = drive::Cia402State;
  const std::pair<S, std::uint16_t> asked[] = {{S::ReadyToSwitchOn, ch::command_word(ch::PowerCommand::Shutdown)},
                                               {S::SwitchedOn, ch::command_word(ch::PowerCommand::SwitchOn)},
                                               {S::OperationEnabled, ch::enable_word()}};
  const auto [want, word] = asked[std::min<std::size_t>(calib.enable_step, 2)];
  calib_bus.state_wait = calib::CalibBus::StateWait{want, word, now() + drive_channel(node).times().state_wait};
  calib_bus.state_check_at.reset();
  calib_read_statusword(node);
}

void App::calib_read_statusword(std::uint8_t node) {
  if (calib_bus.poll.active) {
    calib_bus.state_check_at = now() + kStateRecheck;
    return;
  }
  calib_poll_read(node, 0x6041, 0);
}

void App::calib_poll_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  calib_bus.last_poll_at = now();
  calib_bus.poll = calib::CalibPoll{true, index, sub};
  calib_bus.poll_token = 0;
  if (sdo_blocked_by_nmt_stop(node)) return;
  calib_bus.poll_token = send_sdo_read(node, index, sub);
  motion.read_sent(node, index, sub);
}

bool App::calib_awaits_state() const {
  return calib_bus.state_wait && calib.active && calib.phase == CalibPhase::Enable;
}

void App::calib_enable_step_reached(std::uint8_t node) {
  auto& c = calib;
  std::optional<CalibWrite> write;
  std::vector<std::string> lines;
  if (c.enable_step == 0) {
    c.enable_step = 1;
    write = CalibWrite{ch::command_word(ch::PowerCommand::SwitchOn), 0x6040, 0, 2, "switch on 0x07"};
  } else if (c.enable_step == 1) {
    // Enabled and halted: the drive moves only with the run's own start below.
    c.enable_step = 2;
    write = CalibWrite{ch::enable_word(), 0x6040, 0, 2, "enable op 0x10F"};
  } else {
    c.phase = CalibPhase::WriteSubmode;
    write = CalibWrite{static_cast<std::uint16_t>(calib::value(c.submode)), 0x3000, 1, 2, "submode"};
    lines.push_back(tr("calib.log.ack_enabled"));
  }
  calib_send(node, std::move(lines), std::span(&*write, 1));
}

void App::calib_on_state_reply(const SdoResponse& r) {
  if (!calib_awaits_state()) {
    calib_bus.state_wait.reset();
    return;
  }
  if (r.status == 0) {
    const auto sw = static_cast<std::uint16_t>(r.value);
    if (drive::is_fault_state(sw)) {
      calib_bus.state_wait.reset();
      calib_stop_faulted(r.node, sw);
      return;
    }
    if (drive::decode_statusword(sw) == calib_bus.state_wait->want) {
      calib_bus.state_wait.reset();
      calib_enable_step_reached(r.node);
      return;
    }
  } else if (r.status != 1 && !(r.status == 2 && r.value == kGatewayBusy)) {
    calib_bus.state_wait.reset();
    calib_stop_refused(r.index, r.sub, sdo::abort_meaning(r.value));
    return;
  }
  // Not there yet, or the read went unanswered: asked again until the step's time is up.
  calib_bus.state_check_at = now() + kStateRecheck;
}

void App::calib_stop_state_not_reached(std::uint8_t node) {
  const auto w = *calib_bus.state_wait;
  calib_bus.state_wait.reset();
  calib_bus.state_check_at.reset();
  calib.chain_write.reset();
  calib_bus.chain_token = 0;
  const auto key = w.want == drive::Cia402State::ReadyToSwitchOn ? "sidebar.state.ready_to_switch_on"
                   : w.want == drive::Cia402State::SwitchedOn    ? "sidebar.state.switched_on"
                                                                 : "sidebar.state.operation_enabled";
  calib_end_run(tr("status.calib_state_not_reached",
                   {{"node", std::to_string(node)},
                    {"state", tr(key)},
                    {"word", fmt::format("0x{:04X}", w.word)},
                    {"ms", std::to_string(drive_channel(node).times().state_wait.count())}}));
}

void App::calib_end_run(std::string status, const std::string& log) {
  // Said on the status line until the user's next action, so that the poll's answers cannot make
  // it look like it ran.
  auto& c = calib;
  shell.status_text = std::move(status);
  shell.status_held = true;
  log_line(log.empty() ? "[FAIL] " + shell.status_text : log);
  c.active = c.all_mode = false;
  c.all_queue.clear();
  c.phase = CalibPhase::Error;
  calib_bus.running_since.reset();
}

void App::calib_stop_refused(std::uint16_t index, std::uint8_t sub, const std::string& reason) {
  const std::initializer_list<i18n::Arg> args = {
      {"index", fmt::format("0x{:04X}", index)}, {"sub", fmt::format("{:02X}", sub)}, {"reason", reason}};
  calib_end_run(tr("status.calib_write_refused", args), tr("sdo_log.calib_write_refused", args));
}

void App::calib_stop_refused_mode(std::uint8_t node, std::int8_t mode) {
  // The run ends with the drive enabled and halted; its end leaves the drive as found.
  calib_end_run(tr("status.calib_not_calib_mode", {{"node", std::to_string(node)}, {"mode", std::to_string(mode)}}));
}

void App::calib_stop_faulted(std::uint8_t node, std::uint16_t statusword) {
  // A faulted drive follows none of the run's words while it still acknowledges their writes, so
  // the chain went on to the start bit and the run waited on it for its whole limit. The state
  // found at the start is gone: the drive is left holding the one it reports, without enable bits.
  calib_end_run(tr("status.calib_faulted", {{"node", std::to_string(node)}}));
  calib.chain_write.reset();
  calib_bus.chain_token = 0;
  if (calib_bus.leave_due) calib_bus.found_statusword = statusword;
}

bool App::calib_checks_mode() const {
  return calib.active && calib.phase == CalibPhase::Start && calib.start_step == 1;
}

void App::calib_read_mode_display(std::uint8_t node) { calib_poll_read(node, 0x6061, 0); }

void App::calib_stop_reset(std::uint8_t node) {
  auto& c = calib;
  shell.status_text = tr("status.calib_reset", {{"node", std::to_string(node)}});
  shell.status_held = true;
  log_line(tr("sdo_log.calib_reset", {{"node", std::to_string(node)}}));
  c.active = c.all_mode = false;
  c.all_queue.clear();
  c.chain_write.reset();
  c.phase = CalibPhase::Error;
  calib_bus.running_since.reset();
}

void App::calib_on_read_reply(const SdoResponse& r, drive::channel::Token token) {
  if (dict.target.node_id() != r.node) return;
  auto& c = calib;
  const bool ours = calib_bus.poll.active && token != 0 && token == calib_bus.poll_token;
  if (ours) {
    calib_bus.poll = {};
    calib_bus.poll_token = 0;
  }
  if (ours && r.index == 0x6041 && r.sub == 0 && std::exchange(calib_bus.found_read, false)) {
    // The state the run starts from, to leave the drive in at its end; only then the run begins.
    if (r.status == 2 && r.value == kGatewayBusy && c.active && calib_bus.found_busy_retries < sdo::kBusyRetries) {
      // The gateway was carrying another transfer (a probe's, the poll's): asked again shortly.
      calib_bus.found_read = true;
      ++calib_bus.found_busy_retries;
      calib_bus.found_resend_at = now() + kBusyBackoff;
      return;
    }
    if (r.status != 0) {
      calib_bus.forget_leave();  // nothing was sent: the drive is as it was
      if (c.active) calib_stop_refused(r.index, r.sub, r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value));
      return;
    }
    calib_bus.found_statusword = ch::found_state(static_cast<std::uint16_t>(r.value), motion.value(r.node, 0x6040, 0));
    if (c.active && calib_refused_at_start(r.node, calib_bus.found_statusword)) {
      calib_bus.forget_leave();  // nothing was sent: the drive is as it was
      calib_bus.prior_mode.reset();
      c.active = c.all_mode = false;
      c.all_queue.clear();
      c.phase = CalibPhase::Idle;
      return;
    }
    if (c.active && c.phase == CalibPhase::SetMode) {
      calib_send(r.node, {}, std::span(&calib::kSetCalibMode, 1));
    }
    return;
  }
  if (ours && r.index == 0x6061 && r.sub == 0 && calib_checks_mode()) {
    const auto mode = static_cast<std::int8_t>(r.value & 0xFF);
    if (r.status == 0 && mode == -1) {
      c.start_step = 2;
      // The channel's start of the drive the chain enabled: a new set-point, the halt lifted.
      const CalibWrite start{ch::start_word(ch::enable_word()), 0x6040, 0, 2, "bit4 set"};
      calib_send(r.node, {}, std::span(&start, 1));
      return;
    }
    // A busy gateway, or a drive whose mode display has not followed the write yet: asked again
    // a few times before the run stops.
    constexpr std::uint8_t kModeChecks = 5;
    if ((r.status == 0 || (r.status == 2 && r.value == kGatewayBusy)) && ++calib_bus.mode_checks < kModeChecks) {
      calib_bus.mode_check_at = now() + std::chrono::milliseconds(100);
      return;
    }
    if (r.status != 0) {
      calib_stop_refused(r.index, r.sub, r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value));
      return;
    }
    calib_stop_refused_mode(r.node, mode);
    return;
  }
  if (ours && r.index == 0x6041 && r.sub == 0 && calib_bus.state_wait) {
    calib_on_state_reply(r);
    return;
  }
  const bool ok = r.status == 0;
  const bool running = c.phase == CalibPhase::Running;
  if (r.index == 0x6041 && r.sub == 0) {
    if (ok && c.active && drive::is_fault_state(static_cast<std::uint16_t>(r.value))) {
      calib_stop_faulted(r.node, static_cast<std::uint16_t>(r.value));
    } else if (ok && running) {
      if (r.value & 0x2000) calib_submode_failed();
      else if (r.value & 0x0400) calib_submode_done();
    }
  } else if (r.index == 0x3000 && r.sub == 2) {
    if (ok && running) {
      if (r.value & 0x2) calib_submode_failed();
      else if (r.value & 0x1) calib_submode_done();
    }
  } else if (r.index == 0x3000 && r.sub == 3) {
    if (ok) {
      c.supported_mask = r.value;
      probe.calib_support_poll.armed = false;
      probe.calib_support_poll.attempts = 0;
      calib::mark_unsupported_submodes(c);
      calib::pick_supported_submode(c);
    } else if (r.status == 2 && r.value == kGatewayBusy) {
      probe.calib_support_poll.armed = true;
      probe.calib_support_poll.not_before = now() + kBusyBackoff;
    } else {
      c.supported_mask.reset();
      probe.calib_support_poll.armed = false;
    }
  } else if (auto* slot = c.result_slot(r.index, r.sub)) {
    if (ok) {
      *slot = r.value;
      if (ours) c.result_busy_retries = 0;
    } else if (ours && r.status == 2 && r.value == kGatewayBusy && c.result_busy_retries < kResultBusyRetries) {
      // The gateway was carrying another transfer (a probe's heartbeat write, say): the result is
      // still on the drive, so ask again rather than leave the card empty.
      ++c.result_busy_retries;
      c.result_reads.push_front({r.index, r.sub});
      calib_bus.last_poll_at = now();
    } else if (ours) {
      c.result_busy_retries = 0;
    }
  }
}

void App::calib_submode_done() {
  auto& c = calib;
  if (c.phase == CalibPhase::Running) {
    c.phase = CalibPhase::Done;
    c.active = false;
    if (auto* res = c.result_of(c.submode)) *res = SubmodeResult::Done;
  }
  calib_bus.running_since.reset();
  const auto reads = calib::submode_result_reads(c.submode);
  c.result_reads.assign(reads.begin(), reads.end());
  if (c.all_mode) c.active = true;
}

void App::calib_submode_failed() {
  auto& c = calib;
  if (c.phase == CalibPhase::Running) {
    c.phase = CalibPhase::Error;
    c.active = false;
    if (auto* res = c.result_of(c.submode)) *res = SubmodeResult::Failed;
  }
  calib_bus.running_since.reset();
  if (c.all_mode) {
    c.all_mode = false;
    c.all_queue.clear();
    log_line(tr("sdo_log.calib_all_stopped"));
  }
}
