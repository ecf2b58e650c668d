// The Run's read of the PDO configuration of the drives a program binds that were not picked: what
// each of them holds is read from the device, as a pick reads it, before the first frame goes to
// it. Without it a drive's frames would be packed by the dictionary's default PDOs whatever the
// drive holds. A read that fails, or a drive that holds no control RPDO, refuses the Run naming the
// drive and why. GUI thread only.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/abort_text.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::uint8_t kMaxEntries = 8;
/// Another SDO job (a probe, the target's PDO sync) is waited for this long before the Run is refused.
constexpr auto kOtherJobWait = 5s;

}  // namespace

bool App::begin_run_pdo_read() {
  if (bridge.run_read || scratch.running() || !connected()) return false;
  const auto& ws = scratch.editor.workspace;
  if (!scratch::interp::has_run_script(ws) || scratch.has_errors()) return false;
  std::vector<std::uint8_t> nodes;
  for (const auto node : scratch::interp::bound_nodes(ws)) {
    // The target's PDOs are the pick's to read and set up.
    if (dict.target.node_id() == node) continue;
    // Read again where the last read found no control RPDO: the drive may have been set up since.
    if (pdo_bus.device_read.contains(node) && dict.parked_states.contains(node) &&
        motion.control_rpdo(node, pdo_list_of(node)))
      continue;
    nodes.push_back(node);
  }
  if (nodes.empty()) return false;
  scratch::bridge::RunPdoRead q;
  q.nodes = nodes;
  q.since = now();
  bridge.run_read = std::move(q);
  bridge.run_port = conn.port.path;
  const auto text = tr("scratch.report.pdo_reading", {{"nodes", fmt::format("{}", fmt::join(nodes, ", "))}});
  shell.status_text = text;
  scratch.monitor.report_text = text;
  scratch.set_monitor_node(dict.target.node_id());
  scratch.refresh_monitor();
  log_line(fmt::format("[SCRATCH] {}", text));
  step_run_pdo_read();
  return true;
}

namespace {

std::string pdo_read_failed(const PdoReadRequest& head, std::string reason) {
  return tr("scratch.report.pdo_read_failed", {{"index", fmt::format("{:04X}", head.index)},
                                                {"sub", fmt::format("{:02X}", head.sub)},
                                                {"reason", std::move(reason)}});
}

}  // namespace

void App::step_run_pdo_read() {
  if (!bridge.run_read) return;
  auto& q = *bridge.run_read;
  if (q.nodes.empty()) {
    // Every drive's PDOs are read and each holds a control RPDO: the Run goes on as pressed.
    bridge.run_read.reset();
    on_scratch_message(scratch::ScratchMessage{scratch::ScratchMessage::Run{}});
    return;
  }
  const auto node = q.nodes.front();
  if (!connected()) return refuse_run_for(node, tr("status.not_connected_submit"));
  const auto send_head = [&] {
    const auto& head = q.reads.front();
    q.busy_retry_at.reset();
    q.sent_at = now();
    if (!request_sdo_read(node, head.index, head.sub)) refuse_run_for(node, tr("scratch.halt_why.stopped"));
  };
  if (q.busy_retry_at) {
    if (now() >= *q.busy_retry_at) send_head();
    return;
  }
  if (q.sent_at) {
    if (now() - *q.sent_at > sdo::kReplyTimeout) refuse_run_for(node, pdo_read_failed(q.reads.front(), tr("sdo_abort.no_answer")));
    return;
  }
  if (q.reading) return;
  if (sdo_blocked_by_nmt_stop(node)) return refuse_run_for(node, tr("scratch.halt_why.stopped"));
  cancel_background_reads();
  if (bus_busy_but_run_read() || pdo_bus.read_watch.active) {
    if (now() - q.since > kOtherJobWait) refuse_run_for(node, tr("status.sdo_busy_wait"));
    return;
  }
  // Every PDO of the node's dictionary, as the pick's sync reads them; the values read replace the
  // dictionary's in a copy.
  auto model = model_for(node);
  q.pdos = std::move(model.pdo_configs);
  q.od = std::move(model.od_entries);
  const auto reads = pdo::read_requests(q.pdos, std::nullopt);
  q.reads.assign(reads.begin(), reads.end());
  q.counts.clear();
  q.answered = 0;
  q.busy_retries = 0;
  q.reading = true;
  if (q.reads.empty()) return refuse_run_for(node, tr("scratch.halt_why.no_rpdo"));
  send_head();
}

bool App::on_run_pdo_read_reply(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!bridge.run_read || !bridge.run_read->sent_at || bridge.run_read->reads.empty()) return false;
  auto& q = *bridge.run_read;
  const auto node = q.nodes.front();
  const auto head = q.reads.front();
  if (r.node != node || r.index != head.index || r.sub != head.sub) return false;
  q.sent_at.reset();
  const bool busy = r.status == 2 && r.value == sdo::kGatewayBusy;
  if (busy && q.busy_retries < sdo::kBusyRetries) {
    ++q.busy_retries;
    q.busy_retry_at = now() + sdo::kBusyBackoff;
    return true;
  }
  q.busy_retries = 0;
  // Unanswered: nothing is known of what the drive holds.
  if (r.status == 1 || busy) {
    refuse_run_for(node, pdo_read_failed(head, r.status == 1 ? tr("sdo_abort.no_answer") : sdo::abort_meaning(r.value)));
    return true;
  }
  q.reads.pop_front();
  ++q.answered;
  if (r.status == 0) {
    data::apply_pdo_comm_param(q.pdos, q.od, q.counts, head.index, head.sub, r.value);
    if (head.is_mapping && head.sub == 0)
      for (auto k = std::min(static_cast<std::uint8_t>(r.value), kMaxEntries); k >= 1; --k)
        q.reads.push_front({head.index, k, head.position, true});
  } else {
    // Refused: the drive lacks the parameter. A PDO whose COB-ID or mapping it does not give is
    // none the studio can send or decode by.
    log_line(tr("sdo_log.read_failed", {{"index", fmt::format("{:04X}", head.index)},
                                        {"sub", fmt::format("{:02X}", head.sub)},
                                        {"status", std::to_string(r.status)}}));
    if ((head.is_mapping || head.sub == 1) && head.position < q.pdos.size()) {
      q.pdos[head.position].enabled = false;
      if (head.is_mapping) q.pdos[head.position].mappings.clear();
    }
  }
  if (!q.reads.empty()) {
    q.sent_at = now();
    if (!request_sdo_read(node, q.reads.front().index, q.reads.front().sub))
      refuse_run_for(node, tr("scratch.halt_why.stopped"));
    return true;
  }

  // The node is read whole: its list is what the drive holds. Picked meanwhile, it is the
  // working list's, as the pick's own read would make it.
  // The device image takes the PDOs it gave whole (a refused one was switched off above).
  for (const auto& p : q.pdos)
    if (p.enabled) device_image(node).pdo_read(p, now());
  if (dict.target.node_id() == node) {
    dict.pdo_configs = std::move(q.pdos);
    rebuild_od_view();
  } else {
    auto it = dict.parked_states.find(node);
    if (it == dict.parked_states.end()) {
      const auto model = model_for(node);
      ParkedNodeState p;
      p.eds_name = model.eds_name;
      p.values.reserve(model.od_entries.size());
      for (const auto& e : model.od_entries) p.values.push_back(e.default_value);
      p.selected_mode = default_mode_from_eds(model.od_entries);
      it = dict.parked_states.emplace(node, std::move(p)).first;
    }
    it->second.pdo_configs = std::move(q.pdos);
    pdo_bus.device_read.insert(node);
  }
  log_line(tr("scratch.log.pdo_read", {{"node", std::to_string(node)}, {"count", std::to_string(q.answered)}}));
  if (!motion.control_rpdo(node, pdo_list_of(node))) {
    refuse_run_for(node, tr("scratch.halt_why.no_rpdo"));
    return true;
  }
  q.nodes.erase(q.nodes.begin());
  q.reading = false;
  q.reads.clear();
  q.od.clear();
  step_run_pdo_read();
  return true;
}

void App::refuse_run_for(std::uint8_t node, const std::string& why) {
  bridge.run_read.reset();
  const auto text = fmt::format("{}: {}", tr("scratch.report.run_refused"),
                                tr("scratch.report.drive_why", {{"node", std::to_string(node)}, {"why", why}}));
  // A refusal stays where the user looks until the next action replaces it.
  shell.status_text = text;
  shell.status_held = true;
  scratch.monitor.report_text = text;
  scratch.set_monitor_node(dict.target.node_id());
  scratch.refresh_monitor();
  log_line(fmt::format("[SCRATCH] {}", text));
}
