// The halts of driven drives: by the control RPDO where it reaches the drive, else by SDO with
// its answer awaited, repeated after a busy gateway and kept owed to its port when it is not
// delivered; and the halts before a close. GUI thread only.

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "drive/drive_commands.hpp"
#include "drive/rpdo_writes.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using namespace std::chrono_literals;
namespace bridge = scratch::bridge;

// A halt by SDO waits behind the one transfer the gateway runs at a time; past these it is
// reported as not delivered.
constexpr auto kHaltBusyBackoff = 60ms;
constexpr std::uint8_t kHaltBusyRetries = 30;
constexpr auto kHaltReplyWait = 3s;
// A drive boots within this of a Reset Node or Reset Communication it took.
constexpr auto kResetBootWait = 2s;
using sdo::kGatewayBusy;

}  // namespace

// ---- halts ---------------------------------------------------------------------------------------


bool App::set_going_on(const std::string& port, std::uint8_t node) const {
  const auto it = conn.channels.find(port);
  const auto* channel = it == conn.channels.end() ? nullptr : it->second.find(node);
  if (!channel) return false;
  return std::ranges::any_of(channel->sent(), [](const drive::channel::Sent& s) {
    return s.sub == 0 && (s.index == 0x6040 || s.index == 0x6060 || drive::MotionOwner::motion_target(s.index, 0));
  });
}

bool App::rpdo_reaches(std::uint8_t node) const { return !rpdo_unreachable_reason(node); }

std::optional<std::string> App::rpdo_unreachable_reason(std::uint8_t node) const {
  if (auto why = frames_unreachable_reason(node)) return why;
  if (!motion.control_rpdo(node, pdo_list_of(node))) return tr("scratch.halt_why.no_rpdo");
  return std::nullopt;
}

std::optional<std::string> App::frames_unreachable_reason(std::uint8_t node, bool nmt_waiting_counts) const {
  // A silent gateway forwards nothing, and its silence made every node's state unknown.
  if (conn.gateway_watch.silent) return tr("scratch.halt_why.gateway_silent");
  const auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  if (it != dict.nodes.end() && it->state != data::NodeState::Operational) {
    switch (it->state) {
      case data::NodeState::Stopped: return tr("scratch.halt_why.stopped");
      case data::NodeState::PreOperational: return tr("scratch.halt_why.preop");
      case data::NodeState::Offline: return tr("scratch.halt_why.offline");
      default:
        // An emergency or a boot-up leaves the state unknown until the next heartbeat.
        if (it->last_emcy != 0) return tr("scratch.halt_why.unknown_emcy", {{"code", fmt::format("{:04X}", it->last_emcy)}});
        return tr("scratch.halt_why.unknown");
    }
  }
  if (const auto next = bridge.nmt_after_halt.find(node); nmt_waiting_counts && next != bridge.nmt_after_halt.end())
    return tr("scratch.halt_why.nmt_next", {{"cmd", std::string(display_name(next->second))}});
  // A state change the studio sent shows in the node list only with the next heartbeat.
  if (const auto sent = bridge.nmt_sent.find(node); sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start)
    return tr("scratch.halt_why.nmt_sent", {{"cmd", std::string(display_name(sent->second))}});
  return std::nullopt;
}

void App::halt_scratch_node(std::uint8_t node, std::uint16_t controlword, std::string_view label, bool run_halt) {
  const auto n = std::to_string(node);
  if (bridge.held_resume && bridge.held_resume->node == node) bridge.held_resume.reset();
  if (!connected()) {
    // No word that sets a drive going ever went to this node on the port the halt would be owed
    // to (a run cut before its first frame there): that port's drive is owed nothing.
    if (!set_going_on(bridge.halt_port, node)) {
      log_line(fmt::format("[HALT] Drive {}: nothing that sets it going was sent to it on {}, no halt is owed", n,
                           bridge.halt_port));
      return;
    }
    report_halt_failure(node, controlword, tr("sdo_log.scratch_halt_no_port", {{"node", n}}));
    return;
  }
  const auto why = rpdo_unreachable_reason(node);
  if (!why) {
    const auto mode = mode_base(node);
    if (!send_rpdo(node, controlword, mode, label)) return;
    motion.halt_sent_by_rpdo(node, controlword, now(), mode >= 8 && mode <= 10);
    const auto route = tr("scratch.report.halt_rpdo", {{"node", n}, {"cw", fmt::format("{:04X}", controlword)}});
    if (run_halt)
      note_halt_route(node, route);
    else
      log_line("[HALT] " + route);
    if (bridge.close_halts) (*bridge.close_halts)[node] = {controlword, false};
    return;
  }
  halt_by_sdo(node, controlword, *why, run_halt);
}

bool App::send_cyclic_hold(std::uint8_t node, std::pair<std::uint16_t, std::uint32_t> hold,
                           std::optional<std::uint32_t> skip_cob_id) {
  if (!connected()) return false;
  // The engine sends from its own thread: set-points it sends meanwhile reach a drive that follows
  // them after a position hold made now, which would turn it back. The hold goes once it stopped.
  if (hold.first == 0x607A && sync.engine_streaming && follows_stream(node)) {
    bridge.holds_after_stream[node] = {hold};
    return true;
  }
  // The node's RPDOs as the studio last wrote them (a stream's set-point RPDO among them).
  const auto pdos = drive::with_rpdo_writes(
      pdo_list_of(node), [&](std::uint16_t index, std::uint8_t sub) { return motion.value(node, index, sub); });
  const auto fill = [&](std::uint16_t index, std::uint8_t sub) { return object_value(node, index, sub); };
  bool sent = false;
  for (std::size_t i = 0; i < pdos.size(); ++i) {
    const auto& p = pdos[i];
    if (p.kind != data::PdoKind::RPDO || (skip_cob_id && (p.cob_id & 0x7FF) == (*skip_cob_id & 0x7FF))) continue;
    const auto frame = bridge::setpoint_frame(pdos, i, hold.first, 0,
                                              static_cast<double>(static_cast<std::int32_t>(hold.second)), fill);
    if (!frame) continue;
    const canopen_gateway_sdk_codec::RawCanFrame f(frame->id, frame->dlc, frame->data);
    send_rpdo_frame(node, f, &p);
    note_command(node, hold.first, 0, bridge::frame_value(p, *frame, hold.first, 0).value_or(hold.second));
    log_line(fmt::format("[SEND] RPDO 0x{:03X} <- 0x{:04X}:00 = {} node {} (set-point held with the halt, DLC {})",
                         frame->id, hold.first, static_cast<std::int32_t>(hold.second), node, frame->dlc));
    sent = true;
  }
  // A position held needs no repeat: the engine's last set-points end where the drive stands.
  if (sent && sync.engine_streaming) bridge.holds_after_stream[node] = {hold};
  return sent;
}

void App::resend_holds_after_stream(bool engine_stopped) {
  for (auto it = bridge.holds_after_stream.begin(); it != bridge.holds_after_stream.end();) {
    if (!engine_stopped && !it->second.axis_stopped) {
      ++it;
      continue;
    }
    const auto node = it->first;
    auto hold = it->second.hold;
    // A position hold goes again at the set-point the stream sent last, which an enabled drive follows.
    if (hold.first == 0x607A && follows_stream(node))
      if (const auto at = last_streamed(node, 0x607A)) hold.second = *at;
    it = bridge.holds_after_stream.erase(it);
    // Only while the drive is still told to halt: a command since has its own set-point, and a
    // drive reset since boots with values of its own.
    const auto cw = motion.value(node, 0x6040, 0);
    if (cw && (*cw & 0x0100) != 0 && !bridge.resets_unseen.contains(node) && !frames_unreachable_reason(node))
      (void)send_cyclic_hold(node, hold, std::nullopt);
    bridge.holds_after_stream.erase(node);  // the engine has let go of the axis: once is enough
  }
}

void App::halt_driven_drive(std::uint8_t node, std::string_view reason) {
  (void)give_up_halt_of_another_port(node);
  if (bridge.sdo_halts.contains(node) || bridge.pending_halts.contains({conn.port.path, node})) return;
  // A cut calibration leaves the drive as it found it with a word of its own, which this halt
  // (with the run's enable bits) would undo.
  if (calib_bus.leave_due && dict.target.node_id() == node) return;
  const auto base = controlword_base(node);
  if (!motion.needs_halt(node, base)) return;
  log_line(tr("sdo_log.driven_halt", {{"node", std::to_string(node)}, {"reason", std::string(reason)}}));
  halt_scratch_node(node, drive::MotionOwner::halt_word(base), "halt", false);
}

void App::halt_driven_drives(std::string_view reason) {
  for (const auto node : motion.nodes()) halt_driven_drive(node, reason);
}

void App::send_nmt_after_halt(std::uint8_t node) {
  const auto it = bridge.nmt_after_halt.find(node);
  if (it == bridge.nmt_after_halt.end() || bridge.sdo_halts.contains(node)) return;
  const auto k = it->second;
  bridge.nmt_after_halt.erase(it);
  if (!connected()) return;
  transmit_nmt(node, k);
  shell.status_text = tr("status.nmt_sent", {{"cmd", std::string(display_name(k))},
                                       {"spec", fmt::format("{:02X}", static_cast<std::uint8_t>(k))},
                                       {"node", std::to_string(node)}});
  // It replaces the held "goes once its halt is acknowledged", which would stand on otherwise.
  shell.status_held = true;
}

void App::confirm_rpdo_halts() {
  if (!connected()) return;
  for (const auto& [node, cw] : motion.take_unconfirmed_halts(now())) {
    // Halted since by another path, or taken off the bus by the user (the node list's path halts
    // it then): nothing to repeat. A word commanded since the owner has left out already; a read
    // of the drive's word since tells what it holds (the stopping word missed), not a newer one.
    const auto sent = bridge.nmt_sent.find(node);
    if (bridge.sdo_halts.contains(node) || (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start))
      continue;
    halt_by_sdo(node, cw, tr("scratch.halt_why.not_taken"));
  }
}

void App::halt_by_sdo(std::uint8_t node, std::uint16_t controlword, const std::string& why, bool run_halt) {
  const auto n = std::to_string(node);
  // The same node ID's halt of a port closed since is that drive's: this one neither waits for it
  // nor replaces it. An NMT command waiting goes behind this one.
  (void)give_up_halt_of_another_port(node, false);
  // A stream stop and the halt after it write the same word: one transfer carries both.
  if (const auto it = bridge.sdo_halts.find(node); it != bridge.sdo_halts.end() && it->second.controlword == controlword)
    return;
  const bool stopped = std::any_of(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& i) {
    return i.node_id == node && i.state == data::NodeState::Stopped;
  }) || (bridge.nmt_sent.contains(node) && bridge.nmt_sent[node] == NmtCommand::Stop);
  if (stopped) {
    // A Stopped node answers no SDO; Pre-Operational keeps its PDOs off but lets the halt in.
    send_nmt_frame(node, static_cast<std::uint8_t>(NmtCommand::EnterPreOp));
    bridge.nmt_sent[node] = NmtCommand::EnterPreOp;
    log_line(tr("sdo_log.scratch_halt_preop", {{"node", n}}));
  }
  cancel_background_reads();
  auto& h = bridge.sdo_halts[node] = bridge::SdoHalt{.controlword = controlword, .sent_at = now(), .back_to_stopped = stopped};
  h.port = conn.port.path;
  h.why = why;
  h.run_halt = run_halt;
  h.after_silence = conn.gateway_watch.silent;
  motion.halt_settled(node);
  if ((controlword & 0x0100) != 0 && !controlword_known(node)) {
    // Nothing says which enable bits the drive holds (a port switched to, a gateway silent since,
    // words that went into a silence): the halt keeps them once its statusword is read.
    h.state_read = true;
    send_sdo_read(node, 0x6041, 0);
    if (bridge.close_halts) (*bridge.close_halts)[node] = {controlword, true};
    log_line(tr("sdo_log.scratch_halt_read_state", {{"node", n}, {"why", why}}));
    return;
  }
  write_sdo_halt(node, h);
}

void App::replace_latched_control(std::uint8_t node, std::uint16_t controlword, bool frames_may_wait,
                                  std::string_view label) {
  // A synchronous control RPDO the drive took in before the halt is applied at the next SYNC (none
  // comes while the SYNC is off), and a frame a silent gateway still holds reaches the drive after
  // the SDO: either would lift the halt then. The halt word follows them on the same path.
  const auto pdo = motion.control_rpdo(node, pdo_list_of(node));
  if (!connected() || !pdo || (pdo->transmission_type > 240 && !frames_may_wait)) return;
  const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& i) { return i.node_id == node; });
  const auto sent = bridge.nmt_sent.find(node);
  // After a silence the node's state is not known yet: a drive out of Operational drops the frame.
  const bool operational = info != dict.nodes.end() && (info->state == data::NodeState::Operational ||
                                                   (frames_may_wait && info->state == data::NodeState::Unknown));
  if (!operational || (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start)) return;
  send_rpdo(node, controlword, mode_base(node), label);
}

void App::write_sdo_halt(std::uint8_t node, bridge::SdoHalt& h) {
  const auto n = std::to_string(node);
  // In a cyclic mode the set-point is written after the word: a drive that ignores the halt bit
  // there stops on it, and one that takes the halt has braked by its own ramp.
  if ((h.controlword & 0x0100) != 0 && follows_stream(node)) log_engine_sends();
  if ((h.controlword & 0x0100) != 0) h.hold = cyclic_hold(node, mode_base(node));
  replace_latched_control(node, h.controlword, false);
  send_sdo_write(node, 0x6040, 0, 2, h.controlword);
  note_command(node, 0x6040, 0, h.controlword);
  h.sent_at = now();
  if (bridge.close_halts) (*bridge.close_halts)[node] = {h.controlword, true};
  const auto cw = fmt::format("{:04X}", h.controlword);
  log_line(tr("sdo_log.scratch_halt_sdo", {{"node", n}, {"cw", cw}, {"why", h.why}}));
  if (h.run_halt) note_halt_route(node, tr("scratch.report.halt_sdo", {{"node", n}, {"cw", cw}, {"why", h.why}}));
}

void App::write_sdo_hold(std::uint8_t node, bridge::SdoHalt& h) {
  const auto [index, raw] = *h.hold;
  send_sdo_write(node, index, 0, 4, raw);
  note_command(node, index, 0, raw);
  h.sent_at = now();
  log_line(fmt::format("[HALT] SDO 0x{:04X}:00 <- {} node {} (set-point held with the halt)", index,
                       static_cast<std::int32_t>(raw), node));
}

bool App::hold_behind_frames(std::uint8_t node, bridge::SdoHalt& h) {
  // Where the drive stands now: a drive that ignores the halt bit followed the stream's last
  // set-points on since the halt's word was made, and would jump back to where it stood then.
  if (follows_stream(node)) log_engine_sends();
  if (const auto now_held = cyclic_hold(node, mode_base(node)); now_held && now_held->first == h.hold->first) h.hold = now_held;
  // Frames still on their way may reach the drive after the SDO write: where frames reach it, the
  // set-point RPDOs carry the hold behind them too (a synchronous one latched until a SYNC, the SDO
  // write holding the drive meanwhile). An NMT command waiting for this halt goes after both.
  return !frames_unreachable_reason(node, false) && send_cyclic_hold(node, *h.hold, std::nullopt);
}

void App::note_halt_route(std::uint8_t node, std::string text) {
  bridge.halt_routes[node] = std::move(text);
  if (bridge.halt_report_base && !scratch.running()) report_run_end(*bridge.halt_report_base);
}

void App::report_run_end(std::string base) {
  bridge.halt_report_base = base;
  for (const auto& [node, route] : bridge.halt_routes) base += " · " + route;
  shell.status_text = base;
  shell.status_held = true;  // news: the routine lines that follow do not hide it
  // The monitor keeps the cause until the next run; what became of the halts since goes below it.
  for (const auto& line : bridge.halt_news) base += "\n" + line;
  scratch.monitor.report_text = std::move(base);
  scratch.refresh_monitor();
}

void App::report_halt_news(std::string text) {
  auto& news = bridge.halt_news;
  if (news.empty() || news.back() != text) news.push_back(text);
  if (news.size() > bridge::BridgeState::kMaxHaltNews)
    news.erase(news.begin(), news.end() - static_cast<std::ptrdiff_t>(bridge::BridgeState::kMaxHaltNews));
  if (bridge.halt_report_base && !scratch.running()) {
    report_run_end(*bridge.halt_report_base);
  } else {
    // No run's end on the monitor (none since the page opened, or one still to come from the
    // abort under way, which puts these lines below it).
    scratch.monitor.report_text = text;
    scratch.refresh_monitor();
  }
  // The status line says the latest news.
  shell.status_text = std::move(text);
  shell.status_held = true;  // a halt's outcome is news, not a routine line
}

bool App::on_scratch_halt_reply(const canopen_gateway_sdk_codec::SdoResponse& r, bool was_read) {
  const auto it = bridge.sdo_halts.find(r.node);
  if (it == bridge.sdo_halts.end() || it->second.port != conn.port.path || r.sub != 0) return false;
  if (it->second.hold_after_engine) return false;  // its hold has not gone out yet
  const auto expected = it->second.state_read ? 0x6041 : it->second.holding ? it->second.hold->first : 0x6040;
  if (r.index != expected) return false;
  auto& h = it->second;
  // A read of 0x6040 in flight (the poll's, the sidebar's, a reconnect's) is answered with the
  // word the drive holds: no acknowledgement of this write. A halt lost in a silent gateway was
  // taken as delivered by it, and the NMT Stop behind it left the drive turning.
  if (!h.state_read && was_read) return false;
  const auto n = std::to_string(r.node);
  if (r.status == 2 && r.value == kGatewayBusy && h.busy_retries < kHaltBusyRetries) {
    ++h.busy_retries;
    h.retry_at = now() + kHaltBusyBackoff;
    return true;
  }
  if (h.state_read) {
    // A state that cannot be read leaves the bare halt bit: it stops the drive, switched off.
    h.state_read = false;
    if (r.status == 0)
      h.controlword = drive::MotionOwner::halt_word(drive::controlword_holding(static_cast<std::uint16_t>(r.value)));
    write_sdo_halt(r.node, h);
    return true;
  }
  if (r.status == 0 && h.hold && !h.holding) {
    // The word is taken; the entry stays (and an NMT behind it waits) until the set-point is too.
    h.holding = true;
    h.busy_retries = 0;
    // The stream's set-points still on their way would follow the hold: it waits until the engine
    // has let go of the axis (retry_scratch_sdo_halts).
    if (bridge.engine_axes.contains(r.node)) {
      h.hold_after_engine = true;
      h.sent_at = now();
      return true;
    }
    (void)hold_behind_frames(r.node, h);
    write_sdo_hold(r.node, h);
    return true;
  }
  // The word was acknowledged before a hold that failed: the halt itself stands.
  if (h.holding && r.status != 0)
    log_line(fmt::format("[ERR] SDO 0x{:04X}:00 node {}: set-point not held (status={} data=0x{:08X})", h.hold->first,
                         r.node, r.status, r.value));
  end_sdo_halt(r.node, r.status == 0 || h.holding, r.status, r.value);
  return true;
}

void App::end_sdo_halt(std::uint8_t node, bool taken, std::uint8_t status, std::uint32_t value) {
  const auto it = bridge.sdo_halts.find(node);
  if (it == bridge.sdo_halts.end()) return;
  auto& h = it->second;
  const auto n = std::to_string(node);
  // Copied out: the entry goes before the halt's outcome is reported.
  const auto cw = h.controlword;
  const bool restop = h.back_to_stopped;
  const bool after_silence = h.after_silence;
  const auto halt_port = h.port;
  bridge.sdo_halts.erase(it);
  if (restop) {
    // The user asked for Stopped: Pre-Operational was only the way in for the halt.
    send_nmt_frame(node, static_cast<std::uint8_t>(NmtCommand::Stop));
    bridge.nmt_sent[node] = NmtCommand::Stop;
    log_line(fmt::format("[SEND] NMT 0x{:02X} node {} ({})", static_cast<std::uint8_t>(NmtCommand::Stop), node,
                         display_name(NmtCommand::Stop)));
  }
  if (taken) {
    motion.controlword_taken(node);
    log_line(tr("sdo_log.scratch_halt_sdo_ok", {{"node", n}, {"cw", fmt::format("{:04X}", cw)}}));
    // The gateway answers again: frames it held from before the silence went out before this answer.
    // Not before Reset Node, though: the drive comes up switched off, and this frame, still in the
    // gateway's FIFO, would reach it after its boot-up and ask for operation enabled again. (After
    // Reset Comm the drive stays enabled: the halt must stand behind any older frame.)
    const auto nmt = bridge.nmt_after_halt.find(node);
    const bool resets = nmt != bridge.nmt_after_halt.end() && nmt->second == NmtCommand::ResetNode;
    if (after_silence && !restop && !resets) replace_latched_control(node, cw, true);
    send_nmt_after_halt(node);
    if (bridge.pending_halts.erase({conn.port.path, node}) > 0)
      report_halt_news(tr("status.scratch_halt_delivered", {{"node", n}}));
    return;
  }
  report_halt_failure(node, cw, tr("sdo_log.scratch_halt_sdo_failed",
                                 {{"node", n}, {"detail", fmt::format("status={} data=0x{:08X}", status, value)}}),
                      halt_port);
  // The user asked for the node's NMT state: a refused halt does not hold it back.
  send_nmt_after_halt(node);
}

bool App::on_held_resume_reply(const canopen_gateway_sdk_codec::SdoResponse& r, bool was_read) {
  if (!bridge.held_resume || bridge.held_resume->node != r.node || r.index != 0x607A || r.sub != 0) return false;
  if (was_read) return false;  // a read's answer, as for a halt
  auto& held = *bridge.held_resume;
  if (r.status == 2 && r.value == kGatewayBusy && held.busy_retries < kHaltBusyRetries) {
    ++held.busy_retries;
    held.retry_at = now() + kHaltBusyBackoff;
    return true;
  }
  const auto h = *std::exchange(bridge.held_resume, std::nullopt);
  if (r.status == 0 && now() - h.sent_at <= kHaltReplyWait) {
    if (send_rpdo(h.node, h.controlword, h.mode, h.op)) shell.status_text = h.status;
    return true;
  }
  // The halt stays: a drive that did not take the hold would jump to its old set-point.
  const auto detail = r.status == 0 ? std::string("answered too late") : fmt::format("status={} data=0x{:08X}", r.status, r.value);
  shell.status_text = tr("status.csp_hold_refused", {{"node", std::to_string(h.node)}, {"detail", detail}});
  log_line(fmt::format("[ERR] SDO 0x607A:00 node {}: hold not taken ({}), {} not sent", h.node, detail, h.op));
  return true;
}

void App::watch_resets() {
  for (auto it = bridge.resets_unseen.begin(); it != bridge.resets_unseen.end();) {
    const auto [node, reset] = *it;
    if (now() - reset.at < kResetBootWait) {
      ++it;
      continue;
    }
    it = bridge.resets_unseen.erase(it);
    // No boot-up: the reset did not reach the drive (a silence too short to notice), which is in
    // the state its heartbeat says, not one the reset would have put it in. A drive the studio had
    // set going, asked for no motion since, is owed the halt the reset stood for; its state is read
    // before the word goes.
    if (const auto sent = bridge.nmt_sent.find(node); sent != bridge.nmt_sent.end() && sent->second == reset.command)
      bridge.nmt_sent.erase(sent);
    if (const auto h = bridge.sdo_halts.find(node);
        h != bridge.sdo_halts.end() && h->second.sent_at >= reset.at && h->second.port == reset.port && !h->second.retry_at)
      h->second.lost_with_reset = true;
    const auto cw = motion.value(node, 0x6040, 0);
    if (!reset.driven || !connected() || reset.port != conn.port.path || (cw && (*cw & 0x0100) == 0)) {
      // Asked for motion since, or never set going: a command that waited on the reset goes.
      if (connected()) send_nmt_after_halt(node);
      continue;
    }
    report_halt_failure(node, drive::MotionOwner::halt_word(0x000F),
                        tr("sdo_log.reset_unseen", {{"cmd", std::string(display_name(reset.command))},
                                                    {"node", std::to_string(node)}}));
  }
}

void App::retry_scratch_sdo_halts() {
  watch_resets();
  if (auto& held = bridge.held_resume; held && held->retry_at && now() >= *held->retry_at && connected()) {
    held->retry_at.reset();
    cancel_background_reads();
    send_sdo_write(held->node, 0x607A, 0, 4, held->hold);
  }
  // Holds that waited for the engine to let go of their axis (or for long enough) go now.
  std::vector<std::uint8_t> holds_due;
  for (auto& [node, h] : bridge.sdo_halts)
    if (h.hold_after_engine && (!bridge.engine_axes.contains(node) || now() - h.sent_at >= kHaltReplyWait))
      holds_due.push_back(node);
  for (const auto node : holds_due) {
    auto& h = bridge.sdo_halts.at(node);
    h.hold_after_engine = false;
    if (!connected() || h.port != conn.port.path) continue;  // given up below, the halt owed
    (void)hold_behind_frames(node, h);
    write_sdo_hold(node, h);
  }
  for (auto it = bridge.sdo_halts.begin(); it != bridge.sdo_halts.end();) {
    auto& [node, h] = *it;
    if (h.hold_after_engine) {
      ++it;
      continue;
    }
    if (connected() && h.port != conn.port.path) {
      const auto lost_node = node;
      ++it;
      (void)give_up_halt_of_another_port(lost_node);
      continue;
    }
    if (h.retry_at && now() >= *h.retry_at && connected()) {
      h.retry_at.reset();
      cancel_background_reads();
      if (h.state_read)
        send_sdo_read(node, 0x6041, 0);
      else if (h.holding)
        send_sdo_write(node, h.hold->first, 0, 4, h.hold->second);
      else
        send_sdo_write(node, 0x6040, 0, 2, h.controlword);
      h.sent_at = now();
    }
    const bool lost = h.retry_at ? !connected() : h.lost_with_reset || now() - h.sent_at >= kHaltReplyWait;
    if (!lost) {
      ++it;
      continue;
    }
    const auto lost_node = node;
    const auto cw = h.controlword;
    const bool restop = h.back_to_stopped;
    const auto h_port = h.port;
    // Lost while the gateway answers (sent into a silence it came out of): the NMT behind it would
    // reach the node first, and a Stopped node answers no halt. It waits for the halt sent again.
    const bool try_again = !h.resent && !restop && connected() && !conn.gateway_watch.silent &&
                           bridge.nmt_after_halt.contains(lost_node);
    it = bridge.sdo_halts.erase(it);
    report_halt_failure(lost_node, cw,
                        tr("sdo_log.scratch_halt_sdo_failed",
                           {{"node", std::to_string(lost_node)}, {"detail", connected() ? "no answer" : "port closed"}}),
                        h_port);
    if (try_again) continue;
    // The user asked for the node's NMT state: it is not held back by a halt that got no answer.
    if (restop && connected()) transmit_nmt(lost_node, NmtCommand::Stop);
    send_nmt_after_halt(lost_node);
  }
}

bool App::give_up_halt_of_another_port(std::uint8_t node, bool release_nmt) {
  const auto it = bridge.sdo_halts.find(node);
  if (it == bridge.sdo_halts.end() || !connected() || it->second.port == conn.port.path) return false;
  // Sent on a port closed since: owed to that port's drive, never to this port's node.
  const auto cw = it->second.controlword;
  const auto owed = it->second.port;
  bridge.sdo_halts.erase(it);
  report_halt_failure(node, cw, tr("sdo_log.scratch_halt_sdo_failed", {{"node", std::to_string(node)}, {"detail", "port closed"}}),
                      owed);
  if (release_nmt) send_nmt_after_halt(node);
  return true;
}

void App::report_halt_failure(std::uint8_t node, std::uint16_t controlword, std::string log_text,
                              std::optional<std::string> owed_port) {
  log_line(std::move(log_text));
  bridge.pending_halts[{owed_port.value_or(bridge.halt_port), node}].controlword = controlword;
  // A halt that did not go out is said until the user acts.
  report_halt_news(tr("status.scratch_halt_pending", {{"node", std::to_string(node)}}));
}

void App::resend_pending_halts() {
  if (!connected() || conn.gateway_watch.silent) return;
  const auto t = std::chrono::steady_clock::now();
  for (auto& [owed, h] : bridge.pending_halts) {
    const auto node = owed.second;
    if (owed.first != conn.port.path || bridge.sdo_halts.contains(node)) continue;
    if (h.last_try && t - *h.last_try < kHaltReplyWait) continue;
    h.last_try = t;
    cancel_background_reads();
    auto& sent = bridge.sdo_halts[node] = bridge::SdoHalt{.controlword = h.controlword, .sent_at = now()};
    sent.port = conn.port.path;
    sent.run_halt = false;
    sent.after_silence = true;
    sent.resent = true;
    sent.why = tr("scratch.halt_why.pending");
    // The word was made for the state the drive had then: since, it may have faulted, or been
    // switched off by a command that got through. Its enable bits are read again, so that the halt
    // never switches back on a drive that is off.
    sent.state_read = true;
    send_sdo_read(node, 0x6041, 0);
    log_line(tr("sdo_log.scratch_halt_read_state", {{"node", std::to_string(node)}, {"why", sent.why}}));
  }
}

void App::dismiss_pending_halt(std::uint8_t node) {
  // A halt by SDO still unanswered (a silent gateway) would become pending once it is given up and
  // go out after the user's new command, undoing it. One that takes a Stopped node back stays.
  drop_waiting_motion_writes(node);
  bridge.holds_after_stream.erase(node);
  // Only this port's: a halt owed to the drive of another port stays for that port.
  bool dropped = false;
  if (const auto h = bridge.sdo_halts.find(node);
      h != bridge.sdo_halts.end() && !h->second.back_to_stopped && h->second.port == conn.port.path) {
    bridge.sdo_halts.erase(h);
    dropped = true;
    send_nmt_after_halt(node);
  }
  if (bridge.pending_halts.erase({conn.port.path, node}) > 0) dropped = true;
  if (dropped) log_line(tr("sdo_log.scratch_halt_dismissed", {{"node", std::to_string(node)}}));
}

bool App::send_close_halts(std::string_view reason) {
  if (!connected() || bridge.close_halts_done) return false;
  const bool moving = scratch.running() || sync.engine_streaming || !bridge.active_streams.empty() ||
                      !bridge.pending_streams.empty();
  const auto calibrating = calib.active || calib.all_mode ? dict.target.node_id() : std::nullopt;
  const auto nodes_known = motion.nodes();
  const bool driven = std::any_of(nodes_known.begin(), nodes_known.end(), [&](std::uint8_t node) {
    return motion.needs_halt(node, controlword_base(node));
  });
  if (!moving && !calibrating && !driven && bridge.sdo_halts.empty()) return false;
  bridge.close_halts.emplace();
  abort_scratch_run(reason);
  // A calibration turns the motor as well: its cancel word is its halt. The calibration itself is
  // reported cut short when the port closes.
  // The channel's halt keeps the state the drive holds: one not enabled yet stays so.
  if (calibrating) halt_scratch_node(*calibrating, drive::channel::halt_word(controlword_base(*calibrating)), "calibration halt");
  // A drive set going from the panel or the sidebar turns on after the port is gone as well.
  halt_driven_drives(reason);
  for (const auto& [node, h] : bridge.sdo_halts) (*bridge.close_halts)[node] = {h.controlword, true};
  if (bridge.close_halts->empty()) {
    bridge.close_halts.reset();
    return false;
  }
  return true;
}

std::vector<std::uint8_t> App::watched_close_halts() const {
  std::vector<std::uint8_t> out;
  for (const auto& [node, sent] : *bridge.close_halts)
    if (!sent.second && motion.halt_watched(node)) out.push_back(node);
  return out;
}

void App::resend_unconfirmed_close_halts(std::set<std::uint8_t>& taken, bool silence) {
  // A silence drops the halt watch with the reports: no report showed the halt taken then.
  for (const auto& [node, sent] : *bridge.close_halts)
    if (!sent.second && !silence && !motion.halt_watched(node)) taken.insert(node);
  if (!connected()) return;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> again;
  for (const auto& [node, sent] : *bridge.close_halts)
    if (!sent.second && !taken.contains(node)) again.emplace_back(node, sent.first);
  for (const auto& [node, cw] : again) {
    motion.halt_settled(node);
    halt_by_sdo(node, cw, tr(silence ? "scratch.halt_why.gateway_silent" : "scratch.halt_why.not_taken"));
  }
}

bool App::halt_unconfirmed(std::uint8_t node) const {
  // The port the halts were sent on: a port lost meanwhile leaves them owed there, not confirmed.
  return bridge.sdo_halts.contains(node) || bridge.pending_halts.contains({bridge.halt_port, node});
}

std::vector<std::uint8_t> App::log_close_halts(const std::set<std::uint8_t>& taken) {
  std::vector<std::uint8_t> unconfirmed;
  for (const auto& [node, sent] : *bridge.close_halts) {
    const auto n = std::to_string(node);
    const auto cw = fmt::format("{:04X}", sent.first);
    if (!sent.second) {
      log_line(tr(taken.contains(node) ? "sdo_log.close_halt_rpdo_taken" : "sdo_log.close_halt_rpdo", {{"node", n}, {"cw", cw}}));
    } else if (halt_unconfirmed(node)) {
      log_line(tr("sdo_log.close_halt_unconfirmed", {{"node", n}, {"cw", cw}}));
      unconfirmed.push_back(node);
    } else {
      log_line(tr("sdo_log.close_halt_confirmed", {{"node", n}, {"cw", cw}}));
    }
  }
  return unconfirmed;
}
