// The dispatch of the timer messages: the 50 ms Tick in its fixed order of steps, the 5 ms fast
// tick, the engine and block-program ticks, and the animation messages that refresh the scopes.

#include <chrono>
#include <fmt/format.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "dispatch/overload.hpp"

namespace {

constexpr std::chrono::milliseconds kScratchReadTimeout{800};
constexpr std::chrono::milliseconds kFrameFresh{40};
constexpr std::chrono::milliseconds kStandMoment{50};

// What the Tick's own steps can change in the window besides bus events and running jobs. A tick
// that leaves these as they were, took no bus event and ran no job is quiet: the shell skips the
// view pass (and still runs one now and then, for anything a view reads that is not listed here).
struct TickShown {
  std::string status_text;
  bool status_held = false;
  bool connected = false;
  bool gateway_silent = false;
  std::vector<data::NodeInfo> nodes;
  std::deque<std::uint16_t> tx_history;
  std::optional<TxFifoStats::Display> tx_display;
  std::uint64_t scope_data = 0;
  std::optional<std::pair<double, double>> scope_range;
  bool operator==(const TickShown&) const = default;
};

TickShown tick_shown(const App& a) {
  return {a.shell.status_text,
          a.shell.status_held,
          a.connected(),
          a.conn.gateway_watch.silent,
          a.dict.nodes,
          a.sync.tx_fifo_stats.history,
          a.sync.tx_fifo_stats.display,
          a.scope.plot ? a.scope.plot->data_version : 0,
          a.scope.plot ? a.scope.plot->x_range : std::nullopt};
}

// A job whose progress the window shows as it goes: its ticks always render.
bool tick_job_runs(const App& a) {
  return a.sdo_busy() || a.fast_tick_wanted() || a.any_scope_capturing() || a.scratch.running() ||
         a.scratch.engine_flag || a.firmware_write_running() || a.shell.top_page == MainTab::Maint ||
         a.shell.dialogs != Dialogs{} || a.update_state.dialog_open || update::is_busy(a.update_state.status) || a.calib.active;
}

}  // namespace

bool App::update_ticks(Message& message) {
  return std::visit(
      Overload{
          [this](const Message::Tick&) {
            const bool jobs = tick_job_runs(*this);
            auto before = tick_shown(*this);
            const bool bus = run_tick();
            shell.quiet_update = !bus && !jobs && !tick_job_runs(*this) && before == tick_shown(*this);
            return true;
          },
          [this](const Message::FastTick&) {
            if (shell.perf_log) shell.perf.note_fast_tick();
            // Received-PDO batches wait for the Tick, so the 5 ms drain stays short.
            drain_bus_events(true);
            take_sdo_upload_results();
            send_waiting_od_writes();
            return true;
          },
          [this](const Message::EngineTick&) {
            shell.quiet_update = !drain_engine_events();
            return true;
          },
          [this](const Message::ScratchRunTick&) {
            sync_scratch_editor_nodes();
            step_scratch();
            return true;
          },
          [this](const Message::AnimationFrame& m) {
            scope_capture.frame_time = m.at;
            refresh_scopes();
            shell.scope_only_update = true;
            return true;
          },
          [this](const Message::AnimationTick&) {
            // Window frames drive the refresh while the window is drawn; the timer takes over
            // once they have stopped for 40 ms.
            // While they come, the timer's tick changes nothing: no view pass for it.
            if (!scope_capture.frame_time || now() - *scope_capture.frame_time >= kFrameFresh) {
              refresh_scopes();
              shell.scope_only_update = true;
            } else {
              shell.quiet_update = true;
            }
            return true;
          },
          [](const auto&) { return false; },
      },
      message.v);
}

bool App::run_tick() {
  const auto t = now();
  // The log's own failures are said where the user looks, not only on standard error.
  for (const auto& problem : shell.log.take_problems()) {
    shell.status_text = tr("status.app_log_problem", {{"problem", problem}});
    shell.status_held = true;
  }
  trace_step("note_tick");
  note_tick(t);
  trace_step("canvas_frame_stats");
  take_canvas_frame_stats();
  trace_step("perf_report");
  if (shell.perf_log)
    if (auto line = take_perf_report(t)) log_line(std::move(*line));
  trace_step("drain_bus_events");
  const bool bus = drain_bus_events(false);
  for (auto& line : shell.log_repeats.take_due(t)) log_line(std::move(line));
  for (auto& line : shell.event_repeats.take_due(t)) log_line(std::move(line));
  trace_step("sdo_upload_results");
  take_sdo_upload_results();
  trace_step("waiting_od_writes");
  send_waiting_od_writes();
  trace_step("gateway_watch");
  watch_gateway();
  trace_step("tx_fifo_sample");
  sync.tx_fifo_stats.sample(t);
  trace_step("maint_events");
  maint.poll_events();
  trace_step("gateway_poll_job");
  gateway::poll_job(gateway_page);
  for (auto* lines : {&maint.app_log_lines, &gateway_page.app_log_lines})
    for (auto& line : std::exchange(*lines, {})) log_line(std::move(line));
  start_held_gateway_update();
  trace_step("gateway_finished");
  // After success and failure alike the studio reopens the gateway's port: the one that now carries
  // its USB serial number (it may come back under another name), else the name it had.
  // A close that waited for the update goes first: no reconnect for a window about to close.
  close_after_firmware_ended();
  if (gateway::take_finished_thread(gateway_page))
    if (auto p = std::exchange(conn.reconnect_port, std::nullopt)) {
      if (const auto serial = std::exchange(conn.reconnect_usb_serial, std::nullopt))
        if (auto found = canopen_gateway_sdk::find_port_by_usb_serial(*serial)) p = std::move(found);
      // The same gateway under another name: its nodes are the ones picked before.
      if (dict.target_port == bridge.halt_port) dict.target_port = *p;
      if (bridge.halt_port != *p) bridge.halt_port = *p;
      // The device picker must list the port the gateway came back under, or it shows no selection.
      refresh_ports();
      handle_message(Message::Connect{std::move(*p)});
    }
  trace_step("update_poll");
  update_state.poll();
  trace_step("lss_poll");
  poll_lss_sessions();
  run_sdo_watchdogs();
  trace_step("calib_tick");
  calib_tick();
  trace_step("mode_confirm_timeout");
  check_mode_confirm_timeout();
  trace_step("deferred_pdo_sync");
  start_deferred_pdo_sync();
  start_mapping_rereads();
  trace_step("scratch_read_timeout");
  check_scratch_read_timeout();
  step_run_pdo_read();
  trace_step("scratch_sdo_halts");
  retry_scratch_sdo_halts();
  confirm_rpdo_halts();
  resend_pending_halts();
  advance_close_wait();
  trace_step("scratch_stop_deadline");
  check_scratch_stop_deadline();
  trace_step("step_scratch");
  step_scratch();
  trace_step("scratch_setpoints");
  retry_scratch_setpoints();
  retry_stream_rpdos();
  send_modes_after_stand();
  trace_step("auto_poll");
  auto_poll_od_values();
  tell_channels_their_pdos();
  trace_step("scope_refresh");
  // While a scope captures, the animation messages refresh it.
  if (!any_scope_capturing()) refresh_scopes();
  return bus;
}

void App::refresh_scopes() {
  trace_step("refresh_scopes");
  scope.sync_channels(dict.pdo_configs);
  const auto t = now();
  scope.refresh(t);
  for (auto& [node, parked] : dict.parked_scopes) parked.refresh(t);
}

void App::check_scratch_read_timeout() {
  if (auto& r = sdo_book.scratch_read; r && r->held_until) {
    // Standing a moment, not between two reports of a drive fed in bursts.
    if (motion.moving(r->node)) r->still_since.reset();
    else if (!r->still_since) r->still_since = now();
    if (now() < *r->held_until && (!r->still_since || now() - *r->still_since < kStandMoment)) return;
    r->held_until.reset();
    r->still_since.reset();
    r->sent_at = now();
    send_sdo_read(r->node, r->index, r->sub);
    log_line(fmt::format("[SEND] SCRATCH R 0x{:04X}:{:02X} node {}", r->index, r->sub, r->node));
    return;
  }
  if (!sdo_book.scratch_read || now() - sdo_book.scratch_read->sent_at <= kScratchReadTimeout) return;
  const auto node = sdo_book.scratch_read->node;
  sdo_book.scratch_read.reset();
  scratch.last_read = scratch::SdoReadResult{node, 2, 0};
  cancel_sdo_requests(0);
  log_line(tr("sdo_log.scratch_sdo_timeout"));
}

void App::check_scratch_stop_deadline() {
  if (!bridge.stop_deadline || now() < *bridge.stop_deadline) return;
  bridge.stop_deadline.reset();
  stop_engine(false);
  log_line(tr("sdo_log.scratch_stop_timeout"));
}
