// The end of bus jobs when the link closes or the gateway goes silent, and the watch that notices a
// gateway whose port stays open but which sends nothing any more.

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "maint/write_cut.hpp"
#include "data/text.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/model/actions.hpp"

namespace {

/// Quiet after which an idle gateway is asked for something.
constexpr std::chrono::milliseconds kKeepaliveAfter{1000};

bool calib_in_progress(const calib::CalibState& c) {
  using P = calib::CalibPhase;
  switch (c.phase) {
    case P::SetMode:
    case P::Enable:
    case P::WriteSubmode:
    case P::Start:
    case P::Running:
    case P::Saving: return true;
    default: return c.active || c.all_mode;
  }
}

}  // namespace

void App::log_pdo_write_dropped(const PdoWriteQueue& q) {
  log_line(tr("sdo_log.pdo_write_aborted", {{"node", std::to_string(q.nodes.empty() ? 0 : q.nodes.front())},
                                            {"done", std::to_string(q.done)},
                                            {"total", std::to_string(q.total)}}));
}

std::string App::end_bus_jobs(const std::string& cause, bool port_closed) {
  std::vector<std::string> jobs;
  // No rows come any more: the file is closed with what it holds (no row may wait in the buffer),
  // and the cut is said with the rows in it, never as a stop the user asked for.
  if (tpdo_log.is_open()) {
    const auto path = tpdo_log.path().value_or(std::string());
    tpdo_log.stop();
    const auto failed = tpdo_log.failure();
    const auto rows = data::text::grouped(failed ? failed->rows : tpdo_log.rows_written());
    if (!report_tpdo_log_failure())
      log_line(tr("sdo_log.tpdo_log_cut", {{"path", path}, {"rows", rows}, {"cause", cause}}));
    jobs.push_back(tr("status.job_tpdo_log", {{"rows", rows}}));
  }
  if (auto q = std::exchange(pdo_bus.write_queue, std::nullopt)) {
    log_pdo_write_dropped(*q);
    jobs.push_back(tr("status.job_pdo_write", {{"done", std::to_string(q->done)}, {"total", std::to_string(q->total)}}));
  }
  const bool calib_cut = calib_in_progress(calib);
  if (calib_cut) {
    log_line(tr("sdo_log.calib_interrupted", {{"cause", cause}}));
    jobs.push_back(tr("status.job_calibration"));
  }
  if (sync.engine_streaming) {
    log_line(tr("sdo_log.stream_interrupted", {{"cause", cause}}));
    jobs.push_back(tr("status.job_stream"));
  }
  auto request_cut = [&](bool write, std::uint16_t index, std::uint8_t sub) {
    const std::string op = write ? "W" : "R", ix = fmt::format("{:04X}", index), sx = fmt::format("{:02X}", sub);
    log_line(tr("sdo_log.sdo_request_interrupted", {{"op", op}, {"index", ix}, {"sub", sx}, {"cause", cause}}));
    jobs.push_back(tr("status.job_sdo", {{"op", op}, {"index", ix}, {"sub", sx}}));
  };
  if (sdo_book.od_read) {
    request_cut(sdo_book.od_read->write, sdo_book.od_read->index, sdo_book.od_read->sub);
    if (sdo_book.od_read->write) note_unanswered_write(sdo_book.od_read->index, sdo_book.od_read->sub);
  }
  if (drive_panel.mode_write) request_cut(true, 0x6060, 0);

  if (scratch.running()) jobs.push_back(tr("status.job_block_run"));
  // A drive's firmware write goes with the port's tunnel: the drive stays in its bootloader with
  // part of the image, which the maintenance page's log and the close question say.
  if (port_closed)
    for (const auto& [uuid, text] : maint::cut_writes(maint, cause)) {
      log_line("[FAIL] " + text);
      jobs.push_back(tr("status.job_firmware", {{"uuid", orv_maintain::model::uuid_text(uuid)}}));
    }

  stop_engine(false);
  lss.bitrate.reset();
  lss.bitrate_wanted.reset();
  lss.node_id.reset();
  lss.global.reset();
  lss.fastscan.reset();
  // Nothing answers any more: every pending count goes, not only the identity reads, or a stale
  // count would turn a later write acknowledgement into a matched read.
  pdo_bus.read_watch.active = false;
  pdo_bus.read_watch.queue.clear();
  pdo_bus.auto_sync_queue.reset();
  probe.node_probe.reset();
  pdo_bus.mapping_counts.clear();
  pdo_bus.auto_sync_deferred.reset();
  // The controlword each drive answered last stays known for the halt below of a drive the panel
  // set going (its command gave way to that read); a closed port's go after it, as they belong to
  // drives the next port may not have.
  for (auto& [node, rows] : sidebar.od_polled)
    std::erase_if(rows, [](const auto& row) { return row != std::pair<std::uint16_t, std::uint8_t>{0x6040, 0}; });
  sdo_book.auto_poll_read.reset();
  sdo_book.upload.reset();
  sdo_book.od_read.reset();
  sdo_book.od_writes_waiting.clear();
  drive_panel.mode_write.reset();
  calib_bus.poll = {};
  sdo_book.retry = {};
  drive_panel.mode_confirm_deadline.reset();
  sidebar.od_poll_failures = 0;
  sidebar.od_poll_needed = false;
  sidebar.mode_params_scroll.viewport.reset();
  sidebar.od_poll_mode = kNoPollMode;
  probe.calib_support_poll = {};
  probe.identity_reads.clear();
  calib.reset();
  if (calib_cut) calib.phase = calib::CalibPhase::Interrupted;
  calib_bus.running_since.reset();
  // A cut run was halted on the way out and nothing follows on another link; a silent gateway
  // keeps the link, and the word that leaves the drive as found goes once it answers again.
  if (port_closed) calib_bus.forget_leave();
  abort_scratch_run(cause);
  // A drive the panel set going turns on without the link: its halt waits as the run's do.
  halt_driven_drives(cause);
  if (port_closed) {
    sidebar.od_polled.clear();
    conn.images.drop_port(conn.port.path);
  }
  if (jobs.empty()) return cause;
  // What was cut stays on the status line until the user's next action.
  shell.status_held = true;
  return tr("status.jobs_interrupted", {{"cause", cause}, {"jobs", fmt::format("{}", fmt::join(jobs, ", "))}});
}

void App::watch_gateway() {
  auto& w = conn.gateway_watch;
  if (!connected() || w.silent) return;
  const auto t = now();
  if (!w.heard_at) w.heard_at = t;
  if (!w.heard_real) w.heard_real = std::chrono::steady_clock::now();
  // An answer is due for an SDO request sent after the last event, and for the bit-rate read of
  // the open.
  const auto asked = conn.link->last_sdo_request();
  const bool due = (asked && *asked > *w.heard_real) || conn.gw_bitrate_read_pending;
  if (!due)
    w.unanswered_since.reset();
  else if (!w.unanswered_since)
    w.unanswered_since = t;
  // With nothing due and no SYNC a gateway has no reason to send: one read of its own SYNC object
  // after a second of quiet gives it one, so that a frozen gateway shows within the bound in every
  // state. Not while a firmware write or the maintenance tunnel holds the link.
  const bool may_ask = !maint.tunnel_open() && !firmware_write_running();
  // Held with the read: while nobody asks, an idle gateway's silence says nothing (the drives of a
  // tunnel may simply have left their bootloaders).
  if (!may_ask) {
    w.keepalive_at.reset();
    w.asking_since.reset();
  } else if (!w.asking_since) {
    w.asking_since = t;
  }
  if (may_ask && !due && sync.applied_us == 0 && t - *w.heard_at >= kKeepaliveAfter &&
      (!w.keepalive_at || t - *w.keepalive_at >= kKeepaliveAfter)) {
    conn.link->gateway_od_read(0x1006, 0);
    ++w.keepalives;
    w.keepalive_at = t;
  }
  const auto asked_since = std::max(*w.heard_at, w.asking_since.value_or(*w.heard_at));
  const bool quiet = (w.unanswered_since && t - *w.unanswered_since > w.bound) ||
                     (sync.applied_us != 0 && t - *w.heard_at > w.bound) ||
                     (w.keepalive_at && t - asked_since > w.bound);
  if (!quiet) return;

  w.silent = true;
  const auto seconds = fmt::format("{:g}", static_cast<double>(w.bound.count()) / 1000);
  // Nothing valid ever came: no gateway is known to be behind the port at all.
  const auto cause = w.answered ? tr("status.gateway_silent", {{"s", seconds}})
                                : tr("status.no_gateway", {{"port", conn.port.path}, {"s", seconds}});
  log_line(tr("sdo_log.gateway_silent", {{"cause", cause}}));
  // The stop goes out in case the gateway reads again before it answers.
  if (sync.applied_us != 0) set_sync_period(0);
  sync.applied_us = 0;
  conn.gw_bitrate_read_pending = false;
  conn.link_up->store(false);
  // A node heard before may still be there, its state unknown now; one never heard on this link
  // (no gateway ever answered, perhaps) is not online.
  std::set<std::uint8_t> heard;
  for (const auto& n : dict.nodes)
    if (n.state != data::NodeState::Offline) heard.insert(n.node_id);
  forget_online();
  for (auto& n : dict.nodes)
    if (heard.contains(n.node_id)) n.state = data::NodeState::Unknown;
  observed.drive_feedback.clear();
  observed.target_reached_bits.clear();
  // The halts below go by what the drives last showed: a halt not yet shown taken is still owed.
  // Words sent in the last bound may be lost in the silence.
  motion.doubt_controlwords();
  shell.status_text = end_bus_jobs(cause, false);
  motion.forget_reports();
  shell.status_held = true;  // the silence is said until the user acts
}

void App::note_gateway_heard() {
  auto& w = conn.gateway_watch;
  w.heard_at = now();
  w.heard_real = std::chrono::steady_clock::now();
  w.unanswered_since.reset();
  w.answered = true;
  if (!std::exchange(w.silent, false) || !connected()) return;
  const auto path = conn.port.path;
  log_line(tr("sdo_log.gateway_back", {{"port", path}}));
  on_port_opened(path);
  conn.gateway_watch.answered = true;
  shell.status_text = tr("status.gateway_back", {{"port", path}});
}

bool App::take_keepalive_answer(const canopen_gateway_sdk_codec::SdoResponse& r) {
  auto& w = conn.gateway_watch;
  if (w.keepalives == 0 || r.node != 0 || r.index != 0x1006 || r.sub != 0) return false;
  --w.keepalives;
  return true;
}
