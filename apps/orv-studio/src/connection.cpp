// The shell's side of the gateway connection: the port list, closing the link and the SYNC
// period written to the gateway.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "maint/write_cut.hpp"
#include "firmware_write.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"

PortScan App::refresh_serial_ports() const {
  const char* all = std::getenv("CIA402_DEV_ALL_PORTS");
  const bool all_ports = all && std::string_view(all) == "1";
  std::vector<std::string> dev_names;
  if (all_ports) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
      dev_names.push_back(it->path().filename().string());
  }
  return scan_ports(canopen_gateway_sdk::list_ports(), all_ports, dev_names);
}

void App::set_sync_period(std::uint32_t p) {
  if (connected()) {
    conn.link->gateway_od_write(0x1006, 0, 4, p);
    // Held until the gateway answers; a gateway that never does is found silent and forgets them.
    if (sync.gateway.unanswered.size() < 16) sync.gateway.unanswered.push_back({p, std::nullopt});
    sync.engine.send(graph_engine::EngineCommand::SetSyncPeriodUs{p});
    const std::string d = p == 0          ? tr("status.sync_stop")
                          : p % 1000 == 0 ? tr("status.sync_period_ms", {{"n", std::to_string(p / 1000)}})
                                          : tr("status.sync_period_us", {{"n", std::to_string(p)}});
    log_line(fmt::format("[SEND] GW OD W 0x{:04X}:{:02X} <- 0x{:08X} (4B) — Cmd 0x30 {}", 0x1006, 0, p, d));
    // The last frames to synchronous RPDOs (a halt's) wait in the drives for a SYNC: the gateway
    // sends what its FIFO holds once SYNC stops, and one SYNC more has the drives take them now,
    // not at the first SYNC of a later run or connection. So do frames sent while none ran.
    if (p == 0 && (sync.applied_us != 0 || sync.frames_unsynced)) send_sync_frame();
    sync.frames_unsynced = false;
  } else {
    log_line(tr("sdo_log.gw_skip_sync",
                {{"index", "1006"}, {"sub", "00"}, {"action", tr(p == 0 ? "status.sync_stop" : "status.sync_set")}}));
  }
}

void App::forget_sync_writes() {
  // A choice no gateway answered is not in force: the setting goes back to the one before it.
  for (const auto& w : sync.gateway.unanswered)
    if (w.setting_before_us) {
      sync.period_us = *w.setting_before_us;
      note_settings_saved(orv_common::config::save_sync_period_us(sync.period_us));
      break;
    }
  sync.gateway = {};
}

bool App::on_sync_period_answer(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (r.node != 0 || r.index != 0x1006 || r.sub != 0 || sync.gateway.unanswered.empty()) return false;
  const auto w = sync.gateway.unanswered.front();
  sync.gateway.unanswered.erase(sync.gateway.unanswered.begin());
  if (r.status == 0) {
    sync.gateway.confirmed_us = w.period_us;
    if (w.setting_before_us && !sync.gateway.choice_pending())
      shell.status_text = tr("status.sync_period_ms", {{"n", std::to_string(w.period_us / 1000)}});
    return true;
  }
  // Refused: the gateway runs what it last acknowledged, and the next change writes again.
  sync.applied_us = sync.gateway.confirmed_us;
  log_line(tr("sdo_log.sync_period_refused",
              {{"value", fmt::format("{:08X}", w.period_us)}, {"abort", fmt::format("{:08X}", r.value)}}));
  if (w.setting_before_us) {
    sync.period_us = *w.setting_before_us;
    note_settings_saved(orv_common::config::save_sync_period_us(sync.period_us));
    shell.status_text = tr("status.sync_period_refused",
                     {{"n", std::to_string(w.period_us / 1000)}, {"code", fmt::format("{:08X}", r.value)},
                      {"kept", std::to_string(sync.period_us / 1000)}});
    shell.status_held = true;
  }
  return true;
}

std::uint32_t App::wanted_sync_period() const {
  // A stream of a run on this port: one that a close or a port switch ended leaves the engine
  // streaming until its Stopped comes, and the SYNC of the port opened meanwhile is not its.
  if (sync.engine_streaming && !bridge.streaming_nodes.empty()) return sync.period_us;
  if (const auto id = dict.target.node_id(); id && *id != 0) {
    // An NMT command waits for its halt: the SYNC it stopped stays off.
    if (bridge.nmt_after_halt.contains(*id)) return 0;
    for (const auto& n : dict.nodes)
      if (n.node_id == *id) return n.state == data::NodeState::Operational ? sync.period_us : 0;
  }
  return 0;
}

void App::apply_sync_period() {
  if (maint.tunnel_open()) return;
  const std::uint32_t wanted = wanted_sync_period();
  if (wanted != sync.applied_us) {
    set_sync_period(wanted);
    sync.applied_us = wanted;
  }
}

void App::disconnect_bus() {
  // Halts come first: every caller has waited for them (halts_before), so none is left to send.
  if (connected()) set_sync_period(0);
  sync.applied_us = 0;
  conn.link->close();
  on_port_closed();
}

bool App::firmware_write_running() const {
  return gateway_page.updating ||
         std::any_of(maint.rows.begin(), maint.rows.end(), [](const auto& r) { return maint::is_busy(r.status); });
}

std::optional<std::string> running_firmware_write(const App& app, std::string_view gateway_key,
                                                  std::string_view drive_key) {
  if (app.gateway_page.updating) return tr(gateway_key);
  const auto& rows = app.maint.rows;
  const auto busy = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return maint::is_busy(r.status); });
  if (busy == rows.end()) return std::nullopt;
  return tr(drive_key, {{"uuid", orv_maintain::model::uuid_text(busy->uuid)}});
}

bool App::refuse_while_firmware_writes() {
  auto why = running_firmware_write(*this, "status.busy_gateway_write", "status.busy_drive_write");
  if (!why) return false;
  shell.status_text = *why;
  shell.status_held = true;  // a refusal: the routine lines that follow do not hide it
  log_line("[WARN] " + *why);
  return true;
}

void App::abort_firmware_writes() {
  gateway::abort_update(gateway_page);
  // The drive worker has no abort of its own: it goes with its tunnel, and the drive stays in its
  // bootloader, where the maintenance page finds it again. The close's record names each cut write;
  // one that ended meanwhile is told as it ended.
  maint.poll_events();
  for (auto& line : std::exchange(maint.app_log_lines, {})) log_line(std::move(line));
  if (!maint::cut_writes(maint, tr("maint.cut_for_close")).empty()) maint.close_tunnel();
}

namespace {
std::string signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signo);
  }
}
}  // namespace

void App::request_close(const Message::WindowCloseRequested& m) {
  if (!firmware_write_running()) {
    shell.dialogs.close_confirm = false;
    shell.close_after_firmware = false;
    if (auto& w = bridge.close_wait; w && w->then == scratch::bridge::CloseWait::Then::CloseWindow) {
      // Every request is answered: a signal ends the wait, the window says what it waits for.
      const auto nodes = w->unconfirmed_text();
      if (m.signal) {
        w->signal = m.signal;
        if (!w->asking && !w->waiting) return;  // still halting: its end says what is left
        say_close_halts_unconfirmed(*m.signal, nodes);
        close_after_halts();
        return;
      }
      // A user who waits and asks again gets the question back: close anyway stays a choice.
      if (w->waiting) {
        w->waiting = false;
        w->asking = true;
      }
      shell.status_text = w->asking ? tr("close_halts.status_asked", {{"nodes", nodes}}) : tr("close_halts.status_halting");
      shell.status_held = true;
      return;
    }
    // Halts first, answered on the ticks: the window's thread never waits for the drives.
    if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::CloseWindow))) {
      bridge.close_wait->window = m.window;
      bridge.close_wait->signal = m.signal;
      return;
    }
    disconnect_bus();
    shell.close_state = {CloseState::Phase::Requested, m.window};
    return;
  }
  if (m.signal) {
    // Nobody is there to answer: the write is aborted at its next safe point, then the program ends.
    // The record names what ends from now on, not the writes that had ended before.
    if (!shell.dialogs.close_confirm) shell.close_confirm_results_from = maint.update_results.size();
    shell.dialogs.close_confirm = false;
    shell.close_after_firmware = true;
    log_line(tr("close_confirm.log_signal", {{"signal", signal_name(*m.signal)}}));
    abort_firmware_writes();
    shell.status_text = tr("close_confirm.aborting");
    close_after_firmware_ended();
    return;
  }
  if (!shell.close_after_firmware && !shell.dialogs.close_confirm) {
    shell.dialogs.close_confirm = true;
    shell.close_confirm_ended.reset();
    shell.close_confirm_results_from = maint.update_results.size();
  }
}

std::optional<std::string> App::firmware_results_since_question() const {
  std::vector<std::string> out;
  const auto& g = gateway_page;
  if (g.finished && (g.status || !g.done_text.empty())) out.push_back(g.status ? *g.status : g.done_text);
  for (auto i = std::min(shell.close_confirm_results_from, maint.update_results.size()); i < maint.update_results.size(); ++i)
    out.push_back(maint.update_results[i]);
  if (out.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(out, "; "));
}

void App::close_after_firmware_ended() {
  // The question is still shown when the writes end: the card says how they ended instead.
  if (shell.dialogs.close_confirm && !shell.close_confirm_ended && !firmware_write_running()) {
    shell.close_confirm_ended = firmware_results_since_question().value_or(tr("close_confirm.ended_unknown"));
    log_line(tr("close_confirm.log_ended", {{"result", *shell.close_confirm_ended}}));
    shell.status_text = tr("close_confirm.ended_status", {{"result", *shell.close_confirm_ended}});
  }
  if (!shell.close_after_firmware || firmware_write_running()) return;
  shell.close_after_firmware = false;
  if (!std::exchange(shell.close_confirm_ended, std::nullopt))
    if (const auto results = firmware_results_since_question())
      log_line(tr("close_confirm.log_ended", {{"result", *results}}));
  conn.reconnect_port.reset();
  conn.reconnect_usb_serial.reset();
  request_close(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
}

void App::on_port_closed() {
  conn.port = PortState::disconnected();
  conn.link_up->store(false);
  conn.gw_bitrate_read_pending = false;
  sync.applied_us = 0;
  forget_sync_writes();
  forget_online();  // online means seen on this link
  motion.doubt_controlwords();  // the last words may have gone with the port
  const auto status = end_bus_jobs(tr("status.port_closed"), true);
  maint.close_tunnel();
  // The captures end with the link: the page says so instead of keeping its last frame rate.
  if (any_scope_capturing()) {
    scope_capture.capturing = false;
    scope.set_running(false);
    for (auto& [node, capturing] : scope_capture.parked_capturing) capturing = false;
    scope_capture.stopped_by = tr("status.port_closed");
  }
  observed.drive_feedback.clear();
  observed.target_reached_bits.clear();
  observed.target_reached_counts.clear();
  bridge.nmt_sent.clear();
  bridge.nmt_unseen.clear();  // a new connection learns the states from the heartbeats
  bridge.nmt_after_halt.clear();
  motion.forget_link();
  shell.status_text = status;
  log_line(tr("sdo_log.port_closed"));
}

void App::on_port_opened(const std::string& path) {
  conn.port = PortState::connected(path);
  const auto bound_kept = conn.gateway_watch.bound;
  // Nothing is known of the peer yet: a gateway is there once a valid frame of its own comes.
  conn.gateway_watch = GatewayWatch{};
  conn.gateway_watch.bound = bound_kept;
  conn.gateway_watch.heard_at = now();
  conn.gateway_watch.heard_real = std::chrono::steady_clock::now();
  conn.link->clear_iap_filters();  // tunnel filters left from an earlier connection
  sync.tx_fifo_stats.reset();
  pdo_bus.auto_synced.clear();
  pdo_bus.device_read.clear();
  sidebar.od_polled.clear();
  conn.images.drop_port(conn.port.path);  // a new connection knows nothing of the nodes yet
  sdo_book.auto_poll_read.reset();
  sdo_book.upload.reset();
  sidebar.od_poll_failures = 0;
  sidebar.od_poll_needed = true;
  sidebar.mode_params_scroll.viewport.reset();
  sidebar.od_poll_mode = kNoPollMode;
  pdo_bus.auto_sync_queue.reset();
  conn.link_up->store(true);
  shell.status_text = tr("status.port_opened", {{"port", path}});
  log_line(tr("sdo_log.port_opened", {{"port", path}}));
  bridge.halt_port = path;
  if (!dict.target.is_none() && dict.target_port.empty()) dict.target_port = path;

  sync.applied_us = 0;
  forget_sync_writes();
  if (!maint.tunnel_open())
    if (const auto wanted = wanted_sync_period(); wanted != 0) {
      set_sync_period(wanted);
      sync.applied_us = wanted;
    }

  conn.gw_bitrate_read_pending = true;
  conn.link->gateway_od_read(0x2100, 0);
  log_line(tr("sdo_log.gw_read_baud_start"));

  if (shell.drive_page == DrivePage::Calib && connected() && !dict.target.is_none()) {
    arm_calib_support_read();
    poll_calib_support_mask();
  }
  if (shell.top_page == MainTab::Maint) open_maint_tunnel();
  resend_pending_halts();
}

namespace {

/// The CiA 305 bit-timing code of a rate; rates outside the five have none.
std::optional<std::uint8_t> cia305_code(std::uint32_t rate) {
  switch (rate) {
    case 1'000'000: return 0;
    case 800'000: return 1;
    case 500'000: return 2;
    case 250'000: return 3;
    case 125'000: return 4;
    default: return std::nullopt;
  }
}

}  // namespace

void App::select_gateway_can_baud() {
  const auto rate = lss.bitrate_wanted.value_or(conn.gateway_can_bitrate);
  const auto kbps = std::to_string(rate / 1000);
  if (!connected()) {
    log_line(tr("sdo_log.gw_skip_baud", {{"kbps", kbps}}));
    shell.status_text = tr("status.baud_selected", {{"kbps", kbps}, {"applied", tr("status.baud_applied_next")}});
    return;
  }
  // A rate outside the five would reset the gateway at 1 Mbit/s: send nothing.
  const auto code = cia305_code(rate);
  if (!code) {
    lss.bitrate_wanted.reset();
    shell.status_text = tr("status.invalid_input", {{"field", tr("toolbar.bitrate_field")}, {"input", kbps + "K"}});
    return;
  }
  conn.link->gateway_od_write(0x2100, 0, 1, *code);
  log_line(tr("sdo_log.gw_baud_send", {{"code", fmt::format("{:02X}", *code)}, {"kbps", kbps}}));
  shell.status_text = tr("status.baud_selected", {{"kbps", kbps}, {"applied", tr("status.baud_applied_now")}});
}

// ---- the window's close, waiting on the ticks --------------------------------------------------

namespace {
// How long the close waits for the answers to its halts by SDO before it asks.
constexpr auto kCloseHaltAnswerWait = std::chrono::seconds(1);
}  // namespace

void App::advance_close_wait() {
  if (!bridge.close_wait) return;
  auto& w = *bridge.close_wait;
  if (w.asking) return;
  if (w.waiting) {
    // The user waits: the close goes once no halt of the drives named is owed any more.
    const bool owed = std::any_of(w.unconfirmed.begin(), w.unconfirmed.end(),
                                  [this](std::uint8_t node) { return halt_unconfirmed(node); });
    if (owed) return;  // a port lost meanwhile leaves the halt owed, not confirmed
    log_line(tr("close_halts.log_confirmed", {{"nodes", w.unconfirmed_text()}}));
    close_after_halts();
    return;
  }
  if (!bridge.close_halts) {
    close_after_halts();
    return;
  }
  if (!w.sdo_until) {
    w.silence = w.silence || conn.gateway_watch.silent;
    if (connected() && !watched_close_halts().empty() && now() < w.rpdo_until) return;
    resend_unconfirmed_close_halts(w.taken, w.silence);
    w.sdo_until = now() + kCloseHaltAnswerWait;
  }
  if (!bridge.sdo_halts.empty() && connected() && now() < *w.sdo_until) return;
  w.unconfirmed = log_close_halts(w.taken);
  bridge.close_halts.reset();
  // Close Device and a port switch go on: a halt not confirmed stays owed to its port, and said.
  if (w.unconfirmed.empty() || w.then != scratch::bridge::CloseWait::Then::CloseWindow) {
    close_after_halts();
    return;
  }
  const auto nodes = w.unconfirmed_text();
  if (w.signal) {
    say_close_halts_unconfirmed(*w.signal, nodes);
    close_after_halts();
    return;
  }
  w.asking = true;
  log_line(tr("close_halts.log_asked", {{"nodes", nodes}}));
  shell.status_text = tr("close_halts.status_asked", {{"nodes", nodes}});
  shell.status_held = true;
}

void App::say_close_halts_unconfirmed(int signal, const std::string& nodes) {
  // Nobody is there to answer: the program ends, and says what it leaves behind.
  const auto line = tr("close_halts.signal", {{"signal", signal_name(signal)}, {"nodes", nodes}});
  log_line(line);
  if (shell.diagnostics) *shell.diagnostics << line << '\n';
}

namespace {
std::string close_wait_status(const scratch::bridge::CloseWait& w);
}  // namespace

void App::close_after_halts() {
  using Then = scratch::bridge::CloseWait::Then;
  const auto w = *std::exchange(bridge.close_wait, std::nullopt);
  if (w.called_off) return;
  // The wait is over: its held line gives way to what the step itself says, which is held in
  // its place (the step runs on a tick, which would otherwise put the waiting line back).
  if (shell.status_text == close_wait_status(w)) shell.status_text.clear();
  // Nothing more is halted on the way out: what could be sent was sent and said.
  bridge.close_halts_done = true;
  switch (w.then) {
    case Then::CloseWindow:
      disconnect_bus();
      shell.close_state = {CloseState::Phase::Requested, w.window};
      break;
    case Then::Disconnect:
      if (connected()) disconnect_bus();
      break;
    case Then::SwitchPort:
      connect_port(w.port);
      break;
    case Then::Lss:
      start_lss(w.lss);
      break;
    case Then::Bitrate:
      choose_can_bitrate(w.bitrate);
      break;
    case Then::GatewayUpdate:
      // The port may have gone meanwhile, or the package with it.
      if (auto why = gateway_update_refusal()) {
        gateway::set_status(gateway_page, std::move(*why));
      } else if (!gateway_page.updating && gateway_page.local) {
        hand_over_to_gateway_update();
      }
      break;
  }
  bridge.close_halts_done = false;
  shell.status_held = !shell.status_text.empty();
}

namespace {

/// What a close or a bus step does, as the log and the status line name it.
std::string close_step_text(scratch::bridge::CloseWait::Then then) {
  using Then = scratch::bridge::CloseWait::Then;
  switch (then) {
    case Then::Lss: return tr("scratch.abort.lss");
    case Then::Bitrate: return tr("scratch.abort.bitrate");
    case Then::GatewayUpdate: return tr("scratch.abort.gateway_update");
    case Then::SwitchPort: return tr("scratch.abort.port_switch");
    case Then::Disconnect:
    case Then::CloseWindow: break;
  }
  return tr("scratch.abort.port_close");
}

/// The status line while the halts go out: what waits for them.
std::string close_wait_status(const scratch::bridge::CloseWait& w) {
  using Then = scratch::bridge::CloseWait::Then;
  switch (w.then) {
    case Then::SwitchPort: return tr("close_halts.status_switching", {{"port", w.port}});
    case Then::Lss: return tr("close_halts.status_lss");
    case Then::Bitrate: return tr("close_halts.status_bitrate", {{"kbps", std::to_string(w.bitrate / 1000)}});
    case Then::GatewayUpdate: return tr("close_halts.status_gateway_update");
    case Then::Disconnect:
    case Then::CloseWindow: break;
  }
  return tr("close_halts.status_halting");
}

}  // namespace

bool App::halts_before(const scratch::bridge::CloseWait& asked) {
  using Wait = scratch::bridge::CloseWait;
  if (bridge.close_halts_done) return false;
  if (auto& w = bridge.close_wait) {
    // One wait at a time: what outranks the step waited for, or is of its rank, replaces it (the
    // user's latest wish); what ranks below is not done, and the log says so.
    const bool bus_step = Wait::rank(w->then) == 0;
    if (Wait::rank(asked.then) >= Wait::rank(w->then)) {
      const bool same = w->then == asked.then && w->port == asked.port && w->bitrate == asked.bitrate &&
                        w->lss == asked.lss;
      if (bus_step && !same && !w->called_off)
        log_line(tr("close_halts.log_replaced",
                    {{"what", close_step_text(w->then)}, {"next", close_step_text(asked.then)}}));
      w->called_off = false;
      w->then = asked.then;
      w->port = asked.port;
      w->bitrate = asked.bitrate;
      w->lss = asked.lss;
    } else {
      log_line(tr("close_halts.log_dropped",
                  {{"what", close_step_text(asked.then)}, {"waited", close_step_text(w->then)}}));
    }
    shell.status_text = close_wait_status(*w);
    shell.status_held = true;
    return true;
  }
  if (!send_close_halts(close_step_text(asked.then))) return false;
  // No read of the drives meanwhile: one answered before a synchronous RPDO took the halt would undo it.
  cancel_background_reads();
  Wait wait;
  wait.then = asked.then;
  wait.port = asked.port;
  wait.bitrate = asked.bitrate;
  wait.lss = asked.lss;
  wait.rpdo_until = now() + drive::MotionOwner::kHaltConfirmWait;
  bridge.close_wait = std::move(wait);
  shell.status_text = close_wait_status(*bridge.close_wait);
  shell.status_held = true;
  return true;
}

void App::close_device() {
  if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::Disconnect))) return;
  disconnect_bus();
}
