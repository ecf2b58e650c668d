// Drive commands: controlwords and modes of operation sent to the target as one control RPDO
// frame (or, for a mode on a drive that is not enabled, an SDO write of 0x6060:00), and the
// confirmation of a mode write by the drive's mode display within 500 ms.

#include "drive/drive_commands.hpp"

#include "drive/channel/channel.hpp"
#include "drive/channel/pack.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "app.hpp"
#include "drive/cia402.hpp"
#include "orv_common/i18n.hpp"
#include "drive/mode_display.hpp"
#include "sdo/sidebar.hpp"

namespace drive {

bool mode_display_in_tpdo(const App& app, std::uint8_t node) {
  const auto n = std::find_if(app.dict.nodes.begin(), app.dict.nodes.end(), [node](const data::NodeInfo& i) { return i.node_id == node; });
  const auto fb = app.live_feedback_of(node);
  if (n == app.dict.nodes.end() || n->state != data::NodeState::Operational || !fb || !fb->valid) return false;
  const auto& pdos = app.pdo_list_of(node);
  return std::any_of(pdos.begin(), pdos.end(), [](const data::PdoConfig& p) {
    return p.kind == data::PdoKind::TPDO && p.enabled &&
           std::any_of(p.mappings.begin(), p.mappings.end(), [](const data::PdoMappingEntry& m) {
             return m.index == 0x6061 && m.sub_index == 0;
           });
  });
}


std::optional<data::PdoConfig> pick_control_rpdo(const std::vector<data::PdoConfig>& pdos) {
  return channel::pick_control_rpdo(pdos);
}

RpdoFrame pack_control_rpdo(const data::PdoConfig& pdo, std::uint16_t controlword, std::int8_t mode,
                            const FillValue& fill) {
  const auto packed = channel::pack_rpdo(pdo, [&](const data::PdoMappingEntry& m, std::size_t) -> std::optional<std::uint32_t> {
    if (m.index == 0x6040 && m.sub_index == 0) return controlword;
    if (m.index == 0x6060 && m.sub_index == 0) return static_cast<std::uint8_t>(mode);
    return fill ? fill(m.index, m.sub_index) : std::nullopt;
  });
  RpdoFrame f;
  f.data = packed.data;
  f.dlc = packed.dlc;
  for (const auto& field : packed.fields)
    if (!(field.sub == 0 && (field.index == 0x6040 || field.index == 0x6060)))
      f.notes.push_back(fmt::format("0x{:04X}:{:02X}=0x{:X}{}", field.index, field.sub, field.value,
                                    field.known ? std::string() : tr("sdo_log.rpdo_no_od_value")));
  return f;
}

RpdoFrame pack_control_rpdo(const data::PdoConfig& pdo, std::uint16_t controlword, std::int8_t mode,
                            const std::vector<data::OdEntry>& od) {
  return pack_control_rpdo(pdo, controlword, mode,
                           [&od](std::uint16_t index, std::uint8_t sub) { return od_value(od, index, sub); });
}

std::optional<std::uint32_t> od_value(const std::vector<data::OdEntry>& od, std::uint16_t index, std::uint8_t sub) {
  const auto* e = data::find_entry(od, index, sub);
  if (!e) return std::nullopt;
  const auto parsed = data::parse_value(e->default_value, e->data_type);
  if (!parsed) return std::nullopt;
  return parsed->value;
}

std::uint16_t controlword_holding(std::uint16_t statusword) { return channel::holding_word(statusword); }

}  // namespace drive

namespace {

using drive::Cia402State;
using drive::ModeButtonKind;
using namespace std::chrono_literals;
using drive::kModeConfirmWait;
using drive::kModeStandWait;
/// The longest an SDO mode write holds its confirmation's wait back while it waits for its answer.
constexpr auto kModeWriteAnswerBound = 3s;

// The drive commands need a target; without one they say so and send nothing.
auto command_target(App& app) {
  const auto node = app.dict.target.node_id();
  if (!node) {
    app.shell.status_text = tr("status.select_node_first");
    app.log_line(tr("sdo_log.sdo_write_skip_node"));
  }
  return node;
}

/// The variant name of the diagnostic line.
std::string_view identifier(Cia402Command c) {
  switch (c) {
    case Cia402Command::Shutdown: return "Shutdown";
    case Cia402Command::SwitchOn: return "SwitchOn";
    case Cia402Command::DisableVoltage: return "DisableVoltage";
    case Cia402Command::QuickStop: return "QuickStop";
    case Cia402Command::DisableOperation: return "DisableOperation";
    case Cia402Command::EnableOperation: return "EnableOperation";
    case Cia402Command::FaultReset: return "FaultReset";
  }
  return "Shutdown";
}

/// The stored controlword as the base of a new one: a word without its state-machine bits would
/// switch the drive off, so it becomes enable operation (0x000F).
std::uint16_t enabled_base(std::uint16_t cw) { return (cw & 0x000F) == 0 ? 0x000F : cw; }

std::string code_of(data::OperationMode m) { return std::to_string(m.number()); }

}  // namespace

std::optional<drive::LiveFeedback> App::live_feedback_of(std::uint8_t node) const {
  const auto it = observed.drive_feedback.find(node);
  if (it == observed.drive_feedback.end()) return std::nullopt;
  return drive::LiveFeedback{static_cast<std::uint16_t>(it->second), static_cast<std::uint8_t>(it->second >> 16),
                             ((it->second >> 24) & 1u) != 0};
}

bool App::feedback_current(std::uint8_t node) const {
  const auto sent = bridge.nmt_sent.find(node);
  const bool started = sent != bridge.nmt_sent.end() && sent->second == NmtCommand::Start;
  if (sent != bridge.nmt_sent.end() && !started) return false;
  // A Start sent shows in the node list only with the next heartbeat.
  const auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  const bool away = it != dict.nodes.end() && (it->state == data::NodeState::PreOperational ||
                                          it->state == data::NodeState::Stopped || it->state == data::NodeState::Offline);
  return !away || started;
}

bool App::program_drives(std::uint8_t node) const {
  return (scratch.running() && scratch.interpreter.nodes.contains(node)) || bridge.active_streams.contains(node) ||
         bridge.pending_streams.contains(node);
}

Cia402State App::drive_state_of(std::uint8_t node) const {
  const auto fb = live_feedback_of(node);
  if (!fb || !fb->valid) return Cia402State::NoFeedback;
  return drive::decode_statusword(fb->statusword);
}

void App::note_command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw) {
  motion.command(node, index, sub, raw, now());
  // Sent into a silence: it may never reach the drive.
  if (index == 0x6040 && sub == 0 && conn.gateway_watch.silent) motion.doubt_controlword(node);
  if (index == 0x6040 && sub == 0 && dict.target.node_id() == node) drive_panel.last_controlword = static_cast<std::uint16_t>(raw);
}

std::optional<std::uint32_t> App::object_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                              std::optional<std::int8_t> mode) const {
  const auto polled = sidebar.od_polled.find(node);
  const bool read = polled != sidebar.od_polled.end() && polled->second.contains({index, sub});
  std::optional<std::uint32_t> row;
  if (dict.target.node_id() == node) {
    row = drive::od_value(dict.od_entries, index, sub);
  } else {
    // Another node's rows are parked beside the dictionary they were read with.
    const auto p = dict.parked_states.find(node);
    for (std::size_t i = 0; i < dict.od_defaults.size(); ++i) {
      const auto& e = dict.od_defaults[i];
      if (e.index != index || e.sub_index != sub) continue;
      const bool parked = p != dict.parked_states.end() && p->second.eds_name == dict.eds_name && i < p->second.values.size();
      if (const auto parsed = data::parse_value(parked ? p->second.values[i] : e.default_value, e.data_type))
        row = parsed->value;
      break;
    }
  }
  // Only a cyclic target depends on the mode (which itself is an object here).
  const bool cyclic_target = sub == 0 && (index == 0x607A || index == 0x60FF);
  const std::int8_t m = cyclic_target ? mode.value_or(mode_base(node)) : 0;
  return motion.frame_value(node, index, sub, m, read ? row : std::nullopt, row);
}

void App::forget_reset_drive(std::uint8_t node) {
  motion.forget(node);
  motion.reset_seen(node);
  observed.drive_feedback.erase(node);
  observed.target_reached_bits.erase(node);
  if (const auto polled = sidebar.od_polled.find(node); polled != sidebar.od_polled.end()) polled->second.erase({0x6040, 0});
}

std::optional<std::uint16_t> App::controlword_read(std::uint8_t node) const {
  // A read from before a later controlword (even one forgotten at a boot-up) is not the drive's.
  if (!motion.read_is_current(node, 0x6040, 0)) return std::nullopt;
  const auto polled = sidebar.od_polled.find(node);
  if (polled == sidebar.od_polled.end() || !polled->second.contains({0x6040, 0})) return std::nullopt;
  if (const auto cw = object_value(node, 0x6040, 0)) return static_cast<std::uint16_t>(*cw);
  return std::nullopt;
}

std::uint16_t App::controlword_base(std::uint8_t node) const {
  const auto fb = live_feedback_of(node);
  return motion.base_controlword(node, fb && fb->valid ? std::optional(fb->statusword) : std::nullopt,
                                 controlword_read(node), now());
}

bool App::controlword_known(std::uint8_t node) const {
  const auto fb = live_feedback_of(node);
  return motion.knows_controlword(node, fb && fb->valid ? std::optional(fb->statusword) : std::nullopt,
                                  controlword_read(node));
}

std::int8_t App::mode_base(std::uint8_t node) const {
  if (const auto m = motion.value(node, 0x6060, 0)) return static_cast<std::int8_t>(*m);
  // Nothing commanded since (a reset forgets it): the mode the drive reports, not the panel's.
  if (const auto fb = live_feedback_of(node); fb && fb->valid && fb->mode_display != 0)
    return static_cast<std::int8_t>(fb->mode_display);
  if (dict.target.node_id() == node) return drive_panel.current_mode.number();
  if (const auto m = object_value(node, 0x6060, 0)) return static_cast<std::int8_t>(*m);
  return 0;
}

bool App::report_rpdo_blocked(std::uint8_t node) {
  const auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) {
    return n.node_id == node && n.state != data::NodeState::Operational;
  });
  if (it == dict.nodes.end()) return false;
  shell.status_text = tr("status.rpdo_blocked", {{"node", std::to_string(node)}});
  log_line(tr("sdo_log.rpdo_blocked", {{"node", std::to_string(node)}}));
  return true;
}

bool App::report_no_control_frame(std::uint8_t node) {
  if (!connected()) {
    log_line(tr("sdo_log.rpdo_skip_port"));
    return true;
  }
  if (motion.control_rpdo(node, pdo_list_of(node))) return false;
  log_line(tr("sdo_log.rpdo_not_configured", {{"node", std::to_string(node)}}));
  shell.status_text = tr("status.rpdo_not_configured");
  return true;
}

bool App::send_rpdo(std::uint8_t node, std::uint16_t controlword, std::int8_t mode, std::string_view tag) {
  if (report_no_control_frame(node)) return false;
  const auto pdo = motion.control_rpdo(node, pdo_list_of(node));
  // The halt bit is optional in the cyclic modes: a drive that ignores it follows 0x60FF or 0x607A
  // on, so a halted word there also holds the set-point (and enabling never carries a stale one).
  if ((controlword & 0x0100) != 0 && mode == 8 && follows_stream(node)) log_engine_sends();
  const auto hold = (controlword & 0x0100) != 0 ? cyclic_hold(node, mode) : std::nullopt;
  const auto packed = drive::MotionOwner::control_frame(*pdo, controlword, mode, [&](std::uint16_t index, std::uint8_t sub) {
    if (hold && index == hold->first && sub == 0) return std::optional(hold->second);
    return object_value(node, index, sub, mode);
  });
  const canopen_gateway_sdk_codec::RawCanFrame frame(pdo->cob_id, packed.dlc, packed.data);
  send_rpdo_frame(node, frame, &*pdo);
  // A node outside Operational drops the frame: the word is no state it was told to take, and a
  // halt by SDO built from it would write those bits into the drive. A reset not yet seen says
  // nothing: its boot-up forgets what was commanded, and one lost leaves the drive taking frames
  // (a later frame built without this word would undo it).
  auto sent = bridge.nmt_sent.find(node);
  if (sent != bridge.nmt_sent.end() && (sent->second == NmtCommand::ResetNode || sent->second == NmtCommand::ResetComm))
    sent = bridge.nmt_sent.end();
  const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  const bool dropped = sent != bridge.nmt_sent.end()
                           ? sent->second != NmtCommand::Start
                           : info != dict.nodes.end() && (info->state == data::NodeState::Stopped ||
                                                     info->state == data::NodeState::PreOperational);
  if (!dropped) {
    note_command(node, 0x6040, 0, controlword);
    note_command(node, 0x6060, 0, static_cast<std::uint8_t>(mode));
    if ((controlword & 0x0100) == 0) motion.halt_settled(node);
    if (hold) {
      const bool carried = std::any_of(pdo->mappings.begin(), pdo->mappings.end(), [&](const data::PdoMappingEntry& m) {
        return m.index == hold->first && m.sub_index == 0;
      });
      if (carried) note_command(node, hold->first, 0, hold->second);
      // A set-point the engine sent before it took the stream's stop may still follow.
      if (carried && sync.engine_streaming) bridge.holds_after_stream[node] = {*hold};
    }
  }
  if ((controlword & 0x0100) == 0) bridge.holds_after_stream.erase(node);
  const auto notes =
      packed.notes.empty()
          ? std::string()
          : " · " + tr("sdo_log.rpdo_filled", {{"notes", fmt::format("{}", fmt::join(packed.notes, ", "))}});
  log_line(fmt::format("[SEND] RPDO 0x{:03X} <- cw=0x{:04X} mode={} ({}) node {} (DLC {}){}", pdo->cob_id,
                       controlword, mode, tag, node, packed.dlc, notes));
  if (hold && !dropped) (void)send_cyclic_hold(node, *hold, pdo->cob_id);
  return true;
}

std::optional<std::pair<std::uint16_t, std::uint32_t>> App::cyclic_hold(std::uint8_t node, std::int8_t mode) const {
  if (mode == 9) return std::pair<std::uint16_t, std::uint32_t>{0x60FF, 0};
  if (mode == 8) {
    // While the stream drives it, the drive is on its way to the last set-point, ahead of the
    // position it last reported: holding that one would turn back a drive that ignores the halt.
    // A drive not enabled followed none of it: it stands where it reports.
    if (follows_stream(node))
      if (const auto at = last_streamed(node, 0x607A)) return std::pair<std::uint16_t, std::uint32_t>{0x607A, *at};
    if (const auto at = motion.position(node)) return std::pair<std::uint16_t, std::uint32_t>{0x607A, static_cast<std::uint32_t>(*at)};
  }
  return std::nullopt;
}

bool App::follows_stream(std::uint8_t node) const {
  if (!bridge.engine_axes.contains(node) && !bridge.holds_after_stream.contains(node)) return false;
  const auto fb = live_feedback_of(node);
  return !fb || !fb->valid || drive::MotionOwner::enabled(fb->statusword);
}

void App::send_controlword(Cia402Command command) {
  bridge.held_resume.reset();
  // Enabling never starts motion by itself: the drive comes up halted until a motion command.
  const auto cw = drive::MotionOwner::enable_word(controlword(command));
  const auto node = command_target(*this);
  if (!node) return;
  bridge.modes_after_stand.erase(*node);  // a mode still waiting for the drive to stand gives way
  // The panel takes the drive from a program that drives it: a run going on would send its own
  // words after this one (its enable sequence, its start) and undo it.
  if (program_drives(*node))
    abort_scratch_run(tr("scratch.abort.panel_command", {{"cmd", command_label(command)}}));
  // A command that stops the drive is never refused for want of a frame: where no RPDO carries it
  // (the node out of Operational, no control RPDO) it goes by SDO, as every halt does.
  // Only a drive that may turn needs it: on one that is not enabled such a word could only switch
  // it further on, and an SDO write can land after a later NMT command.
  const auto fb = live_feedback_of(*node);
  const bool may_turn = drive::MotionOwner::enabled(fb && fb->valid ? std::optional(fb->statusword) : std::nullopt) ||
                        motion.needs_halt(*node, controlword_base(*node));
  const bool stops = may_turn && command != Cia402Command::EnableOperation && command != Cia402Command::FaultReset;
  const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [&](const data::NodeInfo& n) { return n.node_id == *node; });
  const bool out_of_op = info != dict.nodes.end() && info->state != data::NodeState::Operational;
  if (stops && connected() && (out_of_op || !motion.control_rpdo(*node, pdo_list_of(*node)))) {
    dismiss_pending_halt(*node);
    halt_by_sdo(*node, cw, rpdo_unreachable_reason(*node).value_or(tr("scratch.halt_why.no_rpdo")), false);
    shell.status_text = tr("status.cw_by_sdo", {{"cmd", command_label(command)}, {"cw", fmt::format("{:04X}", cw)}, {"node", std::to_string(*node)}});
    return;
  }
  // Refused before its frame goes, a command is no newer intent: the halt owed stays.
  if (report_rpdo_blocked(*node) || report_no_control_frame(*node)) return;
  dismiss_pending_halt(*node);
  err() << fmt::format("[gui] CW cmd={} cw=0x{:04X} node={} connected={}\n", identifier(command), cw, *node,
                       connected());
  const auto label = std::string(display_name(command));
  if (!send_rpdo(*node, cw, mode_base(*node), label)) return;
  // A word that stops or halts a drive that may turn is watched as a halt is: a frame a gateway
  // dropped (silent, not yet noticed) goes again by SDO when the drive does not show it taken.
  if (may_turn && (stops || (cw & 0x0100) != 0)) {
    const auto mode = mode_base(*node);
    motion.halt_sent_by_rpdo(*node, cw, now(), stops || (mode >= 8 && mode <= 10));
  }
  shell.status_text = tr("status.cw", {{"cmd", command_label(command)}, {"cw", fmt::format("{:04X}", cw)}, {"node", std::to_string(*node)}});
}

void App::select_mode(data::OperationMode mode) {
  drive_panel.selected_mode = mode;
  drive_panel.mode_picker_dirty = true;
  shell.status_text = tr("status.mode_selected", {{"mode", mode.label()}});
}

void App::write_mode() {
  const auto m = drive_panel.selected_mode;
  const auto target_node = dict.target.node_id();
  if (!target_node) {
    shell.status_text = tr("status.select_node_first");
    log_line(tr("sdo_log.mode_skip_node"));
    return;
  }
  const std::uint8_t node = *target_node;
  const auto state = drive_state_of(node);
  const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  const bool operational = info != dict.nodes.end() && info->state == data::NodeState::Operational;
  const bool pre_operational = info != dict.nodes.end() && info->state == data::NodeState::PreOperational;
  if (!operational && !pre_operational) {
    report_rpdo_blocked(node);
    return;
  }
  dismiss_pending_halt(node);
  bridge.held_resume.reset();
  // The panel takes the drive from a program that drives it: its run ends (named on the monitor)
  // and its halts go out before the mode does.
  if (program_drives(node)) abort_scratch_run(tr("scratch.abort.mode_update"));

  auto arm = [&] {
    const auto* row = data::find_entry(dict.od_entries, 0x6060, 0);
    // A write replacing a pending one keeps the text from before the first.
    auto before = drive_panel.mode_confirm_deadline ? drive_panel.mode_confirm.row_text
                                        : (row ? std::optional(row->default_value) : std::nullopt);
    drive_panel.mode_confirm_deadline = now() + kModeConfirmWait;
    drive_panel.mode_confirm = drive::ModeConfirm{m, std::nullopt, node, std::move(before)};
  };

  if (operational && state == Cia402State::OperationEnabled) {
    if (report_rpdo_blocked(node)) return;
    // The drive's own enable bits; an enabled drive halts in its old mode first and stays halted
    // in the new one until a motion command.
    const auto base = enabled_base(controlword_base(node));
    const auto cw = drive::MotionOwner::halt_word(base);
    if (cw != base && !send_rpdo(node, cw, mode_base(node), "mode switch halt")) {
      // No frame carries the halt: it goes by SDO, and the mode waits for the user's next Update.
      if (connected() && !motion.control_rpdo(node, pdo_list_of(node))) halt_by_sdo(node, cw, tr("scratch.halt_why.no_rpdo"), false);
      return;
    }
    drive_panel.current_mode = m;
    // A position mode holds the drive where it was last seen: one still coasting (a drive that
    // ignores the halt bit in a cyclic mode) would turn back there. It goes once the drive stands.
    if (m == data::OperationMode::CSP && mode_base(node) != 8 && motion.moving(node)) {
      bridge.modes_after_stand[node] = {8, now() + kModeStandWait, true};
      log_line(tr("scratch.log.mode_after_stand", {{"mode", "8"}, {"node", std::to_string(node)}}));
      arm();
      drive_panel.mode_confirm_deadline = now() + kModeStandWait + kModeConfirmWait;
      shell.status_text = tr("status.mode_pending", {{"mode", m.label()}, {"code", code_of(m)}});
      return;
    }
    bridge.modes_after_stand.erase(node);
    if (hold_before_mode(node, static_cast<std::int8_t>(m.number()), true)) {
      arm();
      drive_panel.mode_confirm_deadline = now() + kModeStandWait + kModeConfirmWait;
      shell.status_text = tr("status.mode_pending", {{"mode", m.label()}, {"code", code_of(m)}});
      return;
    }
    // The halt carries no new set-point: homing's start bit rises only with the user's Start.
    if (!send_rpdo(node, cw, m.number(), m.label())) return;
    if (!drive::mode_display_in_tpdo(*this, node)) read_od_entry(node, 0x6061, 0);
    arm();
  } else {
    if (!connected()) {
      log_line(tr("sdo_log.mode_write_skip_port", {{"node", std::to_string(node)}}));
      return;
    }
    if (sdo_blocked_by_nmt_stop(node)) return;
    cancel_background_reads();
    if (is_busy()) {
      shell.status_text = tr("status.sdo_busy_wait");
      log_line(tr("sdo_log.mode_skip_busy", {{"node", std::to_string(node)}}));
      return;
    }
    drive_panel.current_mode = m;
    send_sdo_write(node, 0x6060, 0, 1, static_cast<std::uint8_t>(m.number()));
    note_command(node, 0x6060, 0, static_cast<std::uint8_t>(m.number()));
    sdo_book.od_read = OdRead{0x6060, 0, now()};
    drive_panel.mode_write = ModeWrite{node, now(), m.number()};
    arm();
    log_line(tr("sdo_log.mode_send_preop",
                {{"value", std::to_string(m.number())}, {"label", m.label()}, {"node", std::to_string(node)}}));
  }
  // The row and the status line call it the drive's mode once the drive confirms it.
  shell.status_text = tr("status.mode_pending", {{"mode", m.label()}, {"code", code_of(m)}});
}

void App::mode_command(const ModeButton& button) {
  const auto kind = static_cast<ModeButtonKind>(button.button);
  if (button.button > static_cast<std::uint8_t>(ModeButtonKind::Halt)) return;  // no such button
  const auto node = command_target(*this);
  if (!node) return;
  bridge.held_resume.reset();  // this command replaces a resume still waiting for its hold
  bridge.modes_after_stand.erase(*node);  // and a mode still waiting for the drive to stand
  // The panel's Halt takes the drive from a program that drives it, as a mode Update does: the run
  // ends first, so no stream runs on while the drive stands for a Resume to jump to.
  if (kind == ModeButtonKind::Halt && button.set && program_drives(*node))
    abort_scratch_run(tr("scratch.abort.panel_halt"));
  // The drive's own state bits: a mode button never enables a drive nobody enabled.
  const auto base = controlword_base(*node);
  auto with_bit = [&](std::uint16_t bit) {
    return static_cast<std::uint16_t>(button.set ? base | bit : base & ~bit);
  };
  std::uint16_t cw = base;
  switch (kind) {
    // A start is a motion command: it lifts the halt that enabling or a mode change left.
    case ModeButtonKind::Start: cw = drive::MotionOwner::clear_halt(static_cast<std::uint16_t>(base | 0x0010)); break;
    case ModeButtonKind::Immediately: cw = with_bit(0x0020); break;
    case ModeButtonKind::Relative: cw = with_bit(0x0040); break;
    case ModeButtonKind::Halt: cw = with_bit(0x0100); break;
  }
  const auto mode = button.mode;
  // The log tag stays English; the status line is in the window's language.
  std::string op;
  std::string op_text;
  switch (kind) {
    case ModeButtonKind::Start:
      op = mode == data::OperationMode::PP   ? "New Set-point"
           : mode == data::OperationMode::HM ? "Start Homing"
           : mode == data::OperationMode::IP ? "Enable IP"
                                             : "Start";
      op_text = tr(mode == data::OperationMode::PP   ? "sidebar.start.new_setpoint"
                   : mode == data::OperationMode::HM ? "sidebar.start.homing"
                   : mode == data::OperationMode::IP ? "sidebar.start.enable_ip"
                                                     : "sidebar.start.start");
      break;
    case ModeButtonKind::Immediately:
      op = "Immediately";
      op_text = tr("sidebar.toggle.immediately");
      break;
    case ModeButtonKind::Relative:
      op = "Relative";
      op_text = tr("sidebar.toggle.relative");
      break;
    case ModeButtonKind::Halt:
      op = button.set ? "Halt" : "Resume";
      op_text = tr(button.set ? "sidebar.halt" : "sidebar.resume");
      break;
  }
  // A Halt is never refused for want of a frame: where no RPDO carries it (the node out of
  // Operational, the control RPDO disabled), it goes by SDO, as every halt does.
  if (kind == ModeButtonKind::Halt && button.set && connected()) {
    const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [&](const data::NodeInfo& n) { return n.node_id == *node; });
    const bool out_of_op = info != dict.nodes.end() && info->state != data::NodeState::Operational;
    // A drive whose state nothing confirms (its last words went into a silence) has it read first:
    // a halt built from a word it never took would switch it on.
    if (out_of_op || !motion.control_rpdo(*node, pdo_list_of(*node)) || !controlword_known(*node)) {
      dismiss_pending_halt(*node);
      halt_by_sdo(*node, cw, rpdo_unreachable_reason(*node).value_or(tr("scratch.halt_why.no_rpdo")), false);
      shell.status_text = tr("status.cw_by_sdo", {{"cmd", op_text}, {"cw", fmt::format("{:04X}", cw)}, {"node", std::to_string(*node)}});
      return;
    }
  }
  if (report_rpdo_blocked(*node)) return;
  // A start, and a Resume, are for the mode the panel shows: in another mode (a mode picked but
  // not written, a mode write not taken, a control RPDO without the mode) they would lift the halt
  // there and run the drive at that mode's target.
  if (kind == ModeButtonKind::Start || (kind == ModeButtonKind::Halt && !button.set)) {
    const auto fb = live_feedback_of(*node);
    const auto runs = fb && fb->valid && fb->mode_display != 0 ? static_cast<std::int8_t>(fb->mode_display) : mode_base(*node);
    if (runs != mode.number()) {
      shell.status_text = tr("status.start_other_mode", {{"op", op_text},
                                                   {"node", std::to_string(*node)},
                                                   {"mode", std::string(data::OperationMode::from_number(runs).short_name())},
                                                   {"panel", std::string(mode.short_name())}});
      shell.status_held = true;
      log_line(fmt::format("[SKIP] {} not sent: node {} runs in mode {}, the panel is set for {}", op, *node, runs,
                           mode.number()));
      return;
    }
  }
  if (report_no_control_frame(*node)) return;
  dismiss_pending_halt(*node);
  // A start bit already high makes no edge: clear it first.
  if (kind == ModeButtonKind::Start && (mode == data::OperationMode::PP || mode == data::OperationMode::HM) &&
      (base & 0x0010))
    send_rpdo(*node, static_cast<std::uint16_t>(base & ~0x0010), mode_base(*node),
              fmt::format("{}: clear bit4", mode == data::OperationMode::PP ? "New Set-point" : "Start Homing"));
  const auto done = tr("status.mode_cw", {{"op", op_text},
                                          {"mode", std::string(mode.short_name())},
                                          {"cw", fmt::format("{:04X}", cw)},
                                          {"node", std::to_string(*node)}});
  // A cyclic position drive follows 0x607A the moment its halt lifts, and a halted stream left it
  // where the drive braked from: it first takes the position it stands at.
  const auto drive_mode = mode_base(*node);
  const auto at = motion.position(*node);
  if ((base & 0x0100) && !(cw & 0x0100) && drive_mode == 8 && at &&
      motion.value(*node, 0x607A, 0) != static_cast<std::uint32_t>(*at)) {
    cancel_background_reads();
    const auto raw = static_cast<std::uint32_t>(*at);
    send_sdo_write(*node, 0x607A, 0, 4, raw);
    note_command(*node, 0x607A, 0, raw);
    bridge.held_resume = scratch::bridge::HeldResume{*node, cw, drive_mode, op, done, raw, now(), std::nullopt, 0};
    log_line(fmt::format("[SEND] SDO 0x607A:00 <- {} node {} (hold where it stands before {})", *at, *node, op));
    return;
  }
  if (send_rpdo(*node, cw, drive_mode, op)) shell.status_text = done;
}

void App::on_mode_display_reply(std::uint8_t node, std::uint8_t raw) {
  if (dict.target.node_id() != node) return;
  // The mode a calibration wrote back, seen only after its wait (a loaded link): the drive took it
  // after all, and the page stops saying it kept the calibration mode.
  if (calib_bus.mode_note && calib_bus.mode_note_for == static_cast<std::int8_t>(raw)) {
    calib_bus.mode_note.reset();
    calib_bus.mode_note_for.reset();
  }
  const auto v = data::OperationMode::from_number(static_cast<std::int8_t>(raw));
  if (!drive_panel.mode_confirm_deadline || drive_panel.mode_confirm.node != node) {
    if (v == drive_panel.selected_mode || drive_panel.mode_picker_dirty) return;
    drive_panel.selected_mode = v;
    log_line(tr("sdo_log.mode_sync", {{"mode", v.label()}, {"code", code_of(v)}}));
    return;
  }
  const auto requested = drive_panel.mode_confirm.requested;
  if (v == requested) {
    drive_panel.mode_confirm_deadline.reset();
    drive_panel.mode_picker_dirty = false;
    sdo::show_written_value(dict.od_entries, 0x6060, 0, static_cast<std::uint8_t>(v.number()));
    log_line(tr("sdo_log.mode_update_accepted", {{"mode", v.label()}, {"code", code_of(v)}}));
    if (std::exchange(calib_bus.mode_restoring, false)) {
      calib_bus.prior_mode.reset();
      calib_bus.mode_note.reset();
    } else {
      shell.status_text = tr("status.mode_updated", {{"mode", v.label()}, {"code", code_of(v)}});
    }
    return;
  }
  if (now() <= *drive_panel.mode_confirm_deadline ||
      mode_write_unanswered(node)) {
    drive_panel.mode_confirm.seen = v;
    return;
  }
  drive_panel.mode_confirm_deadline.reset();
  put_back_mode(node, v);
  shell.status_text = tr("status.mode_update_rejected", {{"mode", requested.label()}, {"actual", v.label()}});
  log_line(tr("sdo_log.mode_update_rejected", {{"mode", requested.label()}, {"actual", v.label()}}));
  report_calib_mode_kept();
}

bool App::mode_write_unanswered(std::uint8_t node) const {
  const auto& w = drive_panel.mode_write;
  return w && w->node == node && now() - w->sent_at < kModeWriteAnswerBound;
}

bool App::send_mode_confirm_read(std::uint8_t node) {
  // The sidebar's background reads give way to it, as to any read a user asked for.
  cancel_background_reads();
  return !sdo_busy() && read_od_entry(node, 0x6061, 0);
}

void App::check_mode_confirm_timeout() {
  if (!drive_panel.mode_confirm_deadline) drive_panel.mode_read_due.reset();
  if (const auto due = drive_panel.mode_read_due) {
    // Unconfirmed only once the drive was asked: a read that never went says nothing of its mode.
    if (send_mode_confirm_read(drive_panel.mode_confirm.node)) {
      drive_panel.mode_read_due.reset();
      drive_panel.mode_confirm_deadline = now() + kModeConfirmWait;
      return;
    }
    if (now() - *due < kModeWriteAnswerBound) return;
    drive_panel.mode_read_due.reset();
  }
  if (!drive_panel.mode_confirm_deadline || now() <= *drive_panel.mode_confirm_deadline) return;
  // An SDO write the drive has not answered yet: its wait starts with the answer (a timeout comes
  // as an answer too, well within the bound).
  if (mode_write_unanswered(drive_panel.mode_confirm.node)) return;
  drive_panel.mode_confirm_deadline.reset();
  const auto requested = drive_panel.mode_confirm.requested;
  if (!drive_panel.mode_confirm.seen) {
    // Unconfirmed: the status line says so too, the picker keeps the request, and the row never
    // showed it as the drive's.
    drive_panel.mode_picker_dirty = false;
    const auto text = tr("sdo_log.mode_update_no_confirm", {{"mode", requested.label()}, {"code", code_of(requested)}});
    log_line(text);
    shell.status_text = text;
    report_calib_mode_kept();
    return;
  }
  put_back_mode(drive_panel.mode_confirm.node, drive_panel.mode_confirm.seen);
  shell.status_text = tr("status.mode_update_rejected", {{"mode", requested.label()}, {"actual", drive_panel.mode_confirm.seen->label()}});
  log_line(tr("sdo_log.mode_update_rejected", {{"mode", requested.label()}, {"actual", drive_panel.mode_confirm.seen->label()}}));
  report_calib_mode_kept();
}

void App::put_back_mode(std::uint8_t node, std::optional<data::OperationMode> reported) {
  motion.refused(node, 0x6060, 0);
  if (dict.target.node_id() != node) return;
  if (!reported)
    if (const auto fb = live_feedback_of(node); fb && fb->valid && fb->mode_display != 0)
      reported = data::OperationMode::from_number(static_cast<std::int8_t>(fb->mode_display));
  if (!reported && drive_panel.mode_confirm.row_text)
    if (const auto v = data::parse_value(*drive_panel.mode_confirm.row_text, data::DataType::INTEGER8))
      reported = data::OperationMode::from_number(static_cast<std::int8_t>(v->value));
  drive_panel.mode_picker_dirty = false;
  if (!reported) return;
  drive_panel.current_mode = *reported;
  drive_panel.selected_mode = *reported;
}
