// The automatic dictionary poll (visible rows, one read per 50 ms while the gateway is idle) and
// the Tick's SDO watchdogs.

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/busy_retry.hpp"
#include "sdo/mode_panel.hpp"
#include "sdo/od_list.hpp"

namespace {

constexpr std::chrono::milliseconds kOdPollInterval{50};
using sdo::kReplyTimeout;
constexpr std::chrono::milliseconds kUploadRelease{1300};

bool pollable(data::AccessType a) {
  using A = data::AccessType;
  return a == A::Ro || a == A::Rw || a == A::Rww || a == A::Rwr;
}

}  // namespace

std::vector<std::size_t> App::visible_poll_rows() const {
  // Laid out as the sidebar draws them, from its own arithmetic (no widget geometry), so the
  // poll behaves the same with or without a window.
  if (sidebar.section == SidebarSection::ModeParams)
    return sdo::mode_param_rows(dict.od_entries, drive_panel.selected_mode, sidebar.mode_params_scroll.viewport.has_value(),
                                sidebar.mode_params_scroll.offset, sidebar.mode_params_scroll.viewport.value_or(0));
  return sdo::visible_od_positions(dict.od_entries, sidebar.od_groups_collapsed, sidebar.od_filter_text, sidebar.od_list_scroll.offset,
                                   sidebar.od_list_scroll.viewport, sidebar.od_expanded);
}

void App::auto_poll_od_values() {
  if (sidebar.section == SidebarSection::ModeParams &&
      (sidebar.od_poll_mode == kNoPollMode || sidebar.od_poll_mode != drive_panel.selected_mode.number())) {
    sidebar.od_poll_mode = drive_panel.selected_mode.number();
    sidebar.od_poll_needed = true;
  }
  const auto node = dict.target.node_id();
  // A closing window reads nothing more: a read answered before a synchronous control RPDO took
  // its halt would make that halt look undone.
  if (sdo_book.auto_poll_read || !sidebar.od_poll_needed || !connected() || shell.top_page != MainTab::Control || sidebar.hidden ||
      !node || bridge.close_wait)
    return;
  if (node_stopped(*node) || sidebar.od_poll_failures > 2) return;
  const auto t = now();
  if (sidebar.last_od_poll && t - *sidebar.last_od_poll < kOdPollInterval) return;
  if (is_bus_busy() || scratch.running()) return;  // the manual PDO read does not hold the poll back

  const auto& done = sidebar.od_polled[*node];
  for (std::size_t i : visible_poll_rows()) {
    const auto& e = dict.od_entries[i];
    if (!pollable(e.access) || done.contains({e.index, e.sub_index})) continue;
    if (e.data_type.is_scalar()) {
      if (!request_sdo_read(*node, e.index, e.sub_index)) return;
      sdo_book.auto_poll_read = PendingSdoRead{e.index, *node, e.sub_index, t};
    } else if (!start_sdo_upload(*node, e.index, e.sub_index, true)) {
      return;
    }
    sidebar.last_od_poll = t;
    return;
  }
  sidebar.od_poll_needed = false;
}

void App::run_sdo_watchdogs() {
  trace_step("sdo_timeouts");
  check_sdo_timeouts();
  trace_step("node_probe_watch");
  watch_node_probe();
  trace_step("pdo_write_queue");
  check_pdo_write_queue();
  trace_step("upload_watchdog");
  check_upload_timeout();
}

void App::check_sdo_timeouts() {
  const auto t = now();
  if (sdo_book.od_read && sdo_book.od_read->retry_at) {
    // No time-out is measured during a back-off.
    if (t >= *sdo_book.od_read->retry_at) resend_od_write();
  } else if (sdo_book.od_read && t - sdo_book.od_read->sent_at > kReplyTimeout) {
    // The gateway answers every request, a node's silence with a TIMEOUT status: no answer at all
    // means the request went nowhere, which the user who pressed Read or Write must learn.
    const std::string op = sdo_book.od_read->write ? "W" : "R", ix = fmt::format("{:04X}", sdo_book.od_read->index),
                      sx = fmt::format("{:02X}", sdo_book.od_read->sub), ms = std::to_string(kReplyTimeout.count());
    log_line(tr("sdo_log.sdo_no_answer", {{"op", op}, {"index", ix}, {"sub", sx}, {"ms", ms}}));
    shell.status_text = tr("status.sdo_no_answer", {{"op", op}, {"index", ix}, {"sub", sx}, {"ms", ms}});
    if (sdo_book.od_read->write) note_unanswered_write(sdo_book.od_read->index, sdo_book.od_read->sub);
    sdo_book.od_read.reset();
    drive_panel.mode_write.reset();
  }
  if (sdo_book.auto_poll_read && t - sdo_book.auto_poll_read->sent_at > kReplyTimeout) {
    sdo_book.auto_poll_read.reset();
    ++sidebar.od_poll_failures;
    sidebar.od_poll_needed = true;
  }
  check_pdo_read_timeout();
  check_pdo_sync_timeout();
}

void App::check_upload_timeout() {
  if (sdo_book.upload && now() - sdo_book.upload->started_at > kUploadRelease) {
    const auto u = *sdo_book.upload;
    sdo_book.upload.reset();
    if (u.background) {
      ++sidebar.od_poll_failures;
      sidebar.od_poll_needed = true;
    }
    log_line(tr("sdo_log.seg_released", {{"index", fmt::format("{:04X}", u.index)},
                                         {"sub", fmt::format("{:02X}", u.sub)},
                                         {"node", std::to_string(u.node)}}));
  }
}
