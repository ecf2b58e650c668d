// The PDO write queue: a strict series of SDO downloads, one in flight, the next sent as soon as
// the previous is answered. A gateway-busy abort repeats the front after 60 ms (at most 8 times);
// an unanswered front goes to the shared time-out retry. Write acknowledgements (SDO responses
// that answer no counted read) reach the queue first, then the calibration start chain.

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/abort_text.hpp"
#include "sdo/busy_retry.hpp"
#include "sdo/sidebar.hpp"

namespace {

using sdo::kGatewayBusy;
using sdo::kBusyBackoff;
using sdo::kReplyTimeout;
using sdo::kBusyRetries;

std::string value_text(const data::PdoWriteStep& s) {
  if (s.size == 2) return fmt::format("0x{:04X}", s.value);
  if (s.size == 4) return fmt::format("0x{:08X}", s.value);
  return fmt::format("0x{:02X}", s.value);
}

}  // namespace

std::optional<data::PdoKind> App::pdo_page_kind() const {
  if (shell.drive_page == DrivePage::Rpdo) return data::PdoKind::RPDO;
  if (shell.drive_page == DrivePage::Tpdo) return data::PdoKind::TPDO;
  return std::nullopt;
}

bool App::on_write_ack(const canopen_gateway_sdk_codec::SdoResponse& r, drive::channel::Token token) {
  if (on_pdo_write_response(r)) return true;
  calib_on_write_reply(r, token);
  return false;
}

void App::submit_pdo_config() {
  const auto kind = pdo_page_kind();
  if (!kind) return;
  if (!connected()) {
    log_line(tr("sdo_log.submit_skip_port"));
    shell.status_text = tr("status.not_connected_submit");
    return;
  }
  const auto node = dict.target.node_id();
  if (!node) {
    log_line(tr("sdo_log.pdo_submit_skip_node"));
    shell.status_text = tr("status.select_node_first");
    return;
  }
  if (sdo_blocked_by_nmt_stop(*node)) return;
  // The page's rows: the drafts in place of the device's.
  const auto configs = pdo::page_rows_of_kind(pdo_table, dict.pdo_configs, *kind);
  if (configs.empty()) {
    shell.status_text = tr("status.no_config_to_submit", {{"kind", std::string(data::to_string(*kind))}});
    return;
  }
  if (pdo_bus.write_queue) {
    shell.status_text = tr("status.pdo_write_in_progress");
    return;
  }
  cancel_background_reads();
  // The manual read counts too: a write time-out would otherwise re-send the read's front.
  if (is_busy()) {
    shell.status_text = tr("status.sdo_busy_wait");
    return;
  }
  // Written back, a mapping read short would remove the missing entries from the device.
  if (const auto* p = unread_mapping(*kind)) {
    const auto name = data::to_string(*p);
    shell.status_text = tr("status.pdo_mapping_unread", {{"name", name}});
    log_line(tr("sdo_log.pdo_mapping_unread", {{"name", name}, {"node", std::to_string(*node)}}));
    return;
  }
  std::vector<data::PdoWriteStep> steps;
  for (const auto& p : configs) {
    auto s = data::pdo_write_steps(p);
    steps.insert(steps.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  }
  const auto count = std::to_string(steps.size());
  if (!queue_pdo_writes(PdoWritePurpose::Manual, pdo::to_write_requests(steps, *node))) return;
  for (const auto& p : configs) note_mapping_written(p);
  hand_pdo_configs(configs);
  shell.status_text = tr("status.pdo_writing", {{"done", "0"}, {"total", count}});
  log_line(tr("sdo_log.pdo_write_queue_started", {{"count", count}, {"node", std::to_string(*node)}}));
}

void App::hand_pdo_configs(std::vector<data::PdoConfig> configs) {
  if (!pdo_bus.write_queue || pdo_bus.write_queue->nodes.empty()) return;
  auto& image = device_image(pdo_bus.write_queue->nodes.front());
  for (const auto& p : configs) image.pdo_write_sent(p, now());
  pdo_bus.write_queue->configs = std::move(configs);
}

bool App::queue_pdo_writes(PdoWritePurpose purpose, std::vector<PdoWriteRequest> requests) {
  if (requests.empty() || pdo_bus.write_queue || !connected()) return false;
  PdoWriteQueue q;
  for (const auto& r : requests) {
    log_line(fmt::format("[QUEUE] W 0x{:04X}:{:02X} <- {}  ({}) node {}", r.step.index, r.step.sub_index,
                         value_text(r.step), r.step.label, r.node));
    if (std::find(q.nodes.begin(), q.nodes.end(), r.node) == q.nodes.end()) q.nodes.push_back(r.node);
  }
  q.total = static_cast<std::uint32_t>(requests.size());
  q.requests.assign(std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
  q.purpose = purpose;
  pdo_bus.write_queue = std::move(q);
  send_pdo_write_head();
  return true;
}

void App::send_pdo_write_head() {
  if (!pdo_bus.write_queue || pdo_bus.write_queue->requests.empty()) return;
  auto& q = *pdo_bus.write_queue;
  q.head_sent_at = now();
  q.busy_retry_at.reset();
  const auto& head = q.requests.front();
  send_sdo_write(head.node, head.step.index, head.step.sub_index, head.step.size, head.step.value);
  // The motion owner keeps what each PDO was last told: a control RPDO disabled here carries nothing.
  note_command(head.node, head.step.index, head.step.sub_index, head.step.value);
}

bool App::on_pdo_write_response(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!pdo_bus.write_queue || pdo_bus.write_queue->requests.empty()) return false;
  auto& q = *pdo_bus.write_queue;
  const auto& head = q.requests.front();
  if (head.node != r.node || head.step.index != r.index || head.step.sub_index != r.sub) return false;
  if (r.status == 2 && r.value == kGatewayBusy) {
    q.busy_retries = static_cast<std::uint8_t>(std::min(q.busy_retries + 1, 255));
    if (q.busy_retries <= kBusyRetries) {
      q.busy_retry_at = now() + kBusyBackoff;
      log_line(tr("sdo_log.pdo_write_busy", {{"index", fmt::format("{:04X}", r.index)}, {"sub", fmt::format("{:02X}", r.sub)}}));
      return true;
    }
  }
  const std::string label = head.step.label;
  const auto written = head.step.value;
  const auto step = head.step;
  q.requests.pop_front();
  q.busy_retries = 0;
  q.busy_retry_at.reset();
  ++q.done;
  if (r.status != 0) {
    ++q.failed;
    const auto reason = r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value);
    log_line(fmt::format("[FAIL] W 0x{:04X}:{:02X} abort=0x{:08X}  ({}): {}", r.index, r.sub, r.value, label, reason));
    if (q.first_refusal.empty())
      q.first_refusal = tr("status.refused_write", {{"index", fmt::format("0x{:04X}", r.index)},
                                                    {"sub", fmt::format("{:02X}", r.sub)},
                                                    {"value", value_text(step)},
                                                    {"reason", reason}});
  } else {
    log_line(fmt::format("[OK] W 0x{:04X}:{:02X} <- 0x{:08X}  ({})", r.index, r.sub, r.value, label));
    // The sidebar's rows of the object show what the drive now holds, not the value read before.
    if (dict.target.node_id() == r.node) sdo::show_written_value(dict.od_entries, r.index, r.sub, written);
  }
  shell.status_text = tr("status.pdo_writing", {{"done", std::to_string(q.done)}, {"total", std::to_string(q.total)}});
  if (!q.requests.empty()) {
    send_pdo_write_head();
    return true;
  }

  const PdoWriteQueue done = std::move(q);
  pdo_bus.write_queue.reset();
  const auto node = std::to_string(done.nodes.empty() ? 0 : done.nodes.front());
  const bool ok = done.failed == 0;
  // Every step acknowledged: the drive holds what was sent. After a refusal it holds an unknown
  // part of it: its record stays as it was, and the drafts stay marked as not written.
  if (!done.nodes.empty() && !done.configs.empty()) {
    const auto n = done.nodes.front();
    auto& image = device_image(n);
    auto& list = pdo_configs_for_node_mut(n);
    for (const auto& sent : done.configs) {
      image.pdo_write_answered(sent.comm_index, ok, now());
      if (!ok) continue;
      const auto row = std::find_if(list.begin(), list.end(), [&](const data::PdoConfig& p) { return p.comm_index == sent.comm_index; });
      if (row != list.end()) *row = sent;
      // A block program's set-up may configure an RPDO the list did not hold yet.
      else if (done.purpose == PdoWritePurpose::ScratchStream || done.purpose == PdoWritePurpose::ScratchSetpoint)
        list.push_back(sent);
      if (done.purpose == PdoWritePurpose::Manual) pdo_bus.user_mappings[{conn.port.path, n}][sent.mapping_index] = sent.mappings;
    }
    if (dict.target.node_id() == n) {
      pdo::settle_drafts(pdo_table, dict.pdo_configs);
      if (ok) scope.sync_channels(dict.pdo_configs);
      rebuild_od_view();
    }
  }
  if (ok) {
    shell.status_text = tr("status.pdo_write_done", {{"n", std::to_string(done.done)}});
    log_line(tr("sdo_log.pdo_write_done", {{"n", std::to_string(done.done)}, {"node", node}}));
    if (done.purpose == PdoWritePurpose::AutoSetup)
      log_line(tr("sdo_log.auto_pdo_write_done", {{"node", node}, {"n", std::to_string(done.total)}}));
    // The studio changed the device on its own: the end says what it changed, so that the user
    // can put a mapping of their own back.
    if (!done.changes.empty()) {
      shell.status_text = tr("status.auto_pdo_done_changed", {{"node", node}, {"changes", done.changes}});
      shell.status_held = true;
    }
  }
  if (done.purpose == PdoWritePurpose::ScratchStream || done.purpose == PdoWritePurpose::ScratchSetpoint)
    on_scratch_pdo_setup_done(done.purpose, done.nodes, ok, done.first_refusal);
  if (!ok) {
    const std::initializer_list<i18n::Arg> args = {
        {"node", node}, {"failed", std::to_string(done.failed)}, {"total", std::to_string(done.total)}};
    // A refusal stays on the status line: the poll's answers that follow do not hide it.
    shell.status_text = tr("status.pdo_write_partial", args);
    if (!done.first_refusal.empty()) shell.status_text += tr("status.pdo_write_first_refusal", {{"refusal", done.first_refusal}});
    shell.status_held = true;
    log_line(tr("sdo_log.pdo_write_partial", args));
    // The set-up took the device's PDOs 1 as written: refused in part, the device holds something
    // else, which is read back so that the pages show it.
    if (done.purpose == PdoWritePurpose::AutoSetup && !done.nodes.empty()) read_back_pdo1(done.nodes.front());
    // Likewise a block program's RPDO: the record stays the last one the device confirmed until read.
    if ((done.purpose == PdoWritePurpose::ScratchStream || done.purpose == PdoWritePurpose::ScratchSetpoint) &&
        !done.nodes.empty())
      read_back_pdos(done.nodes.front(), [&](const data::PdoConfig& p) {
        return std::any_of(done.configs.begin(), done.configs.end(), [&](const auto& c) { return c.comm_index == p.comm_index; });
      });
  }
  return true;
}

void App::check_pdo_write_queue() {
  if (!pdo_bus.write_queue || pdo_bus.write_queue->requests.empty()) return;
  auto& q = *pdo_bus.write_queue;
  const auto t = now();
  if (q.busy_retry_at) {
    // No time-out is measured during a back-off.
    if (t >= *q.busy_retry_at) send_pdo_write_head();
    return;
  }
  if (t - q.head_sent_at <= kReplyTimeout) return;
  const auto index = q.requests.front().step.index;
  const auto sub = q.requests.front().step.sub_index;
  if (retry_sdo_after_timeout(index, sub)) return;
  log_line(tr("sdo_log.pdo_write_timeout", {{"index", fmt::format("{:04X}", index)}, {"sub", fmt::format("{:02X}", sub)}}));
  abort_sdo_queue();
}
