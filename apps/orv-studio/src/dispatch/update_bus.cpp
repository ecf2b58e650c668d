// The dispatch of the connection, target-node, NMT, drive-command and LSS messages.

#include <fmt/format.h>

#include "app.hpp"
#include "dispatch/overload.hpp"
#include "orv_common/i18n.hpp"

namespace {

std::string_view identifier(NmtCommand c) {
  switch (c) {
    case NmtCommand::Start: return "Start";
    case NmtCommand::Stop: return "Stop";
    case NmtCommand::EnterPreOp: return "EnterPreOp";
    case NmtCommand::ResetComm: return "ResetComm";
    case NmtCommand::ResetNode: return "ResetNode";
  }
  return "Start";
}

}  // namespace

bool App::update_bus(Message& message) {
  // The LSS dialog is open over the status line: its log says the refusal where the user acted.
  const auto lss_refused = [this] {
    if (!refuse_while_firmware_writes()) return false;
    lss.log.push_back(shell.status_text);
    return true;
  };
  return std::visit(
      Overload{
          // A running firmware write owns the port and the bus: closing, reopening or reconfiguring
          // them (a port chosen, Close Device, the bit rate, NMT, LSS) waits until it has ended.
          [this](const Message::Disconnect&) {
            if (!refuse_while_firmware_writes()) close_device();
            return true;
          },
          [this](const Message::RefreshPorts&) { refresh_ports(); return true; },
          [this](const Message::Connect& m) {
            if (!m.port.empty() && !refuse_while_firmware_writes()) connect_port(m.port);
            return true;
          },
          [this](const Message::OpenPort&) {
            if (!refuse_while_firmware_writes()) reopen_port();
            return true;
          },
          [this](const Message::CanBitrateSelected& m) {
            if (!refuse_while_firmware_writes()) choose_can_bitrate(m.bitrate);
            return true;
          },
          [this](const Message::SelectNode& m) { select_target(m.target); return true; },
          // The bootloaders answer at node IDs of their own: a stop or reset on the bus would cut the write.
          [this](const Message::SendNmt& m) {
            if (!refuse_while_firmware_writes()) send_nmt_command(m.command);
            return true;
          },
          [this](const Message::SendControlword& m) { send_controlword(m.command); return true; },
          [this](const Message::SelectMode& m) { select_mode(m.mode); return true; },
          [this](const Message::WriteMode&) { write_mode(); return true; },
          [this](const Message::ModeCommand& m) { mode_command(m.button); return true; },
          [&](const Message::LssChangeNodeId&) {
            if (!lss_refused()) start_lss_node_id_change();
            return true;
          },
          [&](const Message::LssGlobalSwitch&) {
            if (!lss_refused()) start_lss_global_switch();
            return true;
          },
          [&](const Message::LssFastscan&) {
            if (!lss_refused()) start_lss_fastscan();
            return true;
          },
          [this](const Message::LssStop&) {
            // Every procedure ends but a running bit-rate change, which would leave drives behind.
            reset_lss_sessions_keep_bitrate();
            // One still waiting for the drives' halts does not start: the halts go on.
            if (auto& w = bridge.close_wait; w && w->then == scratch::bridge::CloseWait::Then::Lss) w->called_off = true;
            shell.status_text = tr("status.lss_stopped");
            log_line(shell.status_text);
            return true;
          },
          [](const auto&) { return false; },
      },
      message.v);
}

void App::refresh_ports() {
  const auto scan = refresh_serial_ports();
  conn.ports = scan.ports;
  shell.status_text = tr("status.ports_found", {{"n", std::to_string(conn.ports.size())}, {"f", std::to_string(scan.rejected)}});
}

void App::connect_port(const std::string& path) {
  // An empty choice opens nothing and leaves the current connection alone.
  if (path.empty()) return;
  // The user connects again: what stopped the captures before is no longer news.
  scope_capture.stopped_by.reset();
  // Halts first: the switch goes on from the ticks once they are out.
  if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::SwitchPort, path))) return;
  // A run started with its port closed (a cable pulled) commands that port's drives: it ends before
  // another port opens, its halts owed to its own port, so none of it reaches the same node IDs here.
  if ((scratch.running() || bridge.run_read) && !bridge.run_port.empty() && bridge.run_port != path)
    abort_scratch_run(tr("scratch.abort.port_switch"));
  if (connected()) set_sync_period(0);
  // Commands reach the node the user picked on the port the user picked it on: the same node ID
  // on another port is another drive, nothing goes to it until it is picked there.
  if (!bridge.halt_port.empty() && bridge.halt_port != path) motion.forget_all();
  if (!dict.target.is_none() && !dict.target_port.empty() && dict.target_port != path) select_target(NodeTarget::none());
  maint.close_tunnel();
  sync.applied_us = 0;
  conn.port = PortState::connecting(path);
  shell.status_text = tr("status.connecting", {{"port", path}});
  open_port(path);
}

void App::open_port(const std::string& path) {
  canopen_gateway_sdk::SerialConfig config;
  config.port = path;
  // Blocks the GUI thread for at most the open wait, without an event loop.
  if (auto r = conn.link->open(config)) {
    conn.port = PortState::connected(path);
    on_port_opened(path);
  } else {
    on_port_closed();
    shell.status_text = tr("status.serial_error", {{"err", r.error()}});
    log_line(fmt::format("[ERR] Serial I/O: {}", r.error()));
  }
}

void App::reopen_port() {
  if (conn.port.kind == PortState::Kind::Disconnected) return;
  const auto path = conn.port.path;
  shell.status_text = tr("status.opening_port", {{"port", path}});
  open_port(path);
}

void App::choose_can_bitrate(std::uint32_t rate) {
  conn.gw_bitrate_read_pending = false;
  // Drives on another bit rate hear nothing more: halts come first, the switch once they are out.
  if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::Bitrate, {}, rate))) return;
  if (connected()) {
    // Pending until the gateway confirms the switch: an abort leaves the bus at the old rate.
    lss.bitrate_wanted = rate;
    start_lss_bitrate_change();
  } else {
    conn.gateway_can_bitrate = rate;
    conn.gateway_bitrate_unknown = false;  // the setting for the next gateway, chosen
    select_gateway_can_baud();
  }
}

void App::send_nmt_command(NmtCommand k) {
  const auto name = std::string(display_name(k));
  const auto node = dict.target.node_id();
  if (!node) {
    shell.status_text = tr("status.select_node_first");
    log_line(tr("sdo_log.nmt_skip_node", {{"cmd", name}}));
    return;
  }
  const auto spec = static_cast<std::uint8_t>(k);
  err() << fmt::format("[gui] NMT cmd={} spec=0x{:02X} node={} connected={}\n", identifier(k), spec, *node, connected());
  // Every command but Start stops the SYNC producer first.
  if (k != NmtCommand::Start && sync.applied_us != 0) {
    set_sync_period(0);
    sync.applied_us = 0;
  }
  if (!connected()) {
    log_line(tr("sdo_log.nmt_skip_port"));
    return;
  }
  // A newer command replaces one still waiting for its halts.
  bridge.nmt_after_halt.erase(*node);
  // Reset Node switches the drive off itself; a halt written just before it carries the state bits
  // of a command the drive may never have taken.
  if (k != NmtCommand::Start && k != NmtCommand::ResetNode) {
    // Halts come first, by SDO: out of Operational the drive drops a halt by RPDO (and the
    // feedback that would confirm one), and a Stopped drive takes no SDO either.
    bridge.nmt_after_halt[*node] = k;
    const auto reason = tr("scratch.abort.nmt", {{"cmd", name}});
    if (program_drives(*node)) abort_scratch_run(reason);
    halt_driven_drive(*node, reason);
    // A reset not yet seen to boot a drive the studio had set going may not have reached it: the
    // command waits for its boot-up, or for the end of that wait, when the drive is halted.
    const auto reset = bridge.resets_unseen.find(*node);
    const bool reset_unsure = reset != bridge.resets_unseen.end() && reset->second.driven && reset->second.port == conn.port.path;
    if (bridge.sdo_halts.contains(*node) || reset_unsure) {
      log_line(tr("sdo_log.nmt_after_halt", {{"cmd", name}, {"node", std::to_string(*node)}}));
      shell.status_text = tr("status.nmt_after_halt", {{"cmd", name}, {"node", std::to_string(*node)}});
      shell.status_held = true;
      return;
    }
    bridge.nmt_after_halt.erase(*node);
  } else if (k == NmtCommand::ResetNode && bridge.sdo_halts.contains(*node)) {
    // A halt by SDO still on its way would reach the drive after its boot-up, with the state bits
    // of the drive before it: the reset waits for its answer (or its end).
    bridge.nmt_after_halt[*node] = k;
    log_line(tr("sdo_log.nmt_after_halt", {{"cmd", name}, {"node", std::to_string(*node)}}));
    shell.status_text = tr("status.nmt_after_halt", {{"cmd", name}, {"node", std::to_string(*node)}});
    shell.status_held = true;
    return;
  }
  transmit_nmt(*node, k);
  // The SYNC an NMT Stop or Pre-Op stopped comes back with the start; a heartbeat that never said
  // the node left Operational would not bring it back, and a synchronous RPDO waits for a SYNC.
  if (k == NmtCommand::Start) apply_sync_period();
  shell.status_text = tr("status.nmt_sent", {{"cmd", name}, {"spec", fmt::format("{:02X}", spec)}, {"node", std::to_string(*node)}});
}

void App::transmit_nmt(std::uint8_t node, NmtCommand k) {
  const auto name = std::string(display_name(k));
  const auto spec = static_cast<std::uint8_t>(k);
  if (k == NmtCommand::ResetNode || k == NmtCommand::ResetComm) {
    // Watched until its boot-up: a reset lost on the way leaves a drive set going as it was.
    const auto earlier = bridge.resets_unseen.find(node);
    const auto fb = live_feedback_of(node);
    const bool driven = (earlier != bridge.resets_unseen.end() && earlier->second.driven) ||
                        drive::MotionOwner::enabled(fb && fb->valid ? std::optional(fb->statusword) : std::nullopt) ||
                        motion.needs_halt(node, controlword_base(node)) || bridge.sdo_halts.contains(node) ||
                        bridge.pending_halts.contains({conn.port.path, node});
    bridge.resets_unseen[node] = {now(), conn.port.path, k, driven};
  }
  send_nmt_frame(node, spec);
  bridge.nmt_sent[node] = k;
  // Its PDOs count again once the node reports itself Operational (heartbeat), not when asked to.
  if (k == NmtCommand::ResetNode) {
    forget_reset_drive(node);
    // The reset switches the drive off: a halt still owed would reach it after its boot-up with
    // the enable bits it held before.
    bridge.pending_halts.erase({conn.port.path, node});
    drop_waiting_motion_writes(node);  // written for the drive as it was
  }
  log_line(fmt::format("[SEND] NMT 0x{:02X} node {} ({})", spec, node, name));
  log_line(fmt::format("[OK] NMT 0x{:02X} node {} ({})", spec, node, name));
}
