// The automatic PDO sync after a node becomes the target: every PDO parameter of the node is read
// into the working PDO list (the SDO reply path stores the values), then the application decides
// once per node and connection whether the device already carries the drive pages' real-time
// content, and otherwise sets up PDO 1 of the lacking kind through the write queue.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using sdo::kReplyTimeout;
constexpr std::uint8_t kMaxMappingEntries = 8;
using sdo::kBusyBackoff;
using sdo::kBusyRetries;

const data::MappingItem kTpdoContent[] = {{0x6041, 0, 16}, {0x6061, 0, 8}};
const data::MappingItem kRpdoContent[] = {{0x6040, 0, 16}, {0x6060, 0, 8}};

}  // namespace

namespace {

/// "0x6041/0x6064/0x6077, event 5 ms": a PDO's objects and what makes it go, as the user set them.
std::string pdo_setup_text(const data::PdoConfig& p) {
  std::vector<std::string> objects;
  for (const auto& e : p.mappings)
    objects.push_back(e.sub_index == 0 ? fmt::format("0x{:04X}", e.index) : fmt::format("0x{:04X}:{:02X}", e.index, e.sub_index));
  const auto t = p.transmission_type;
  std::string trigger = t == 0     ? tr("auto_pdo.acyclic")
                        : t == 1   ? tr("auto_pdo.on_sync")
                        : t <= 240 ? tr("auto_pdo.every_sync", {{"n", std::to_string(t)}})
                        : p.event_timer_ms != 0 ? tr("auto_pdo.event_timer", {{"ms", std::to_string(p.event_timer_ms)}})
                                                : tr("auto_pdo.event");
  auto text = objects.empty() ? tr("auto_pdo.empty") : fmt::format("{}", fmt::join(objects, "/"));
  text += ", " + trigger;
  if (!p.enabled) text += ", " + tr("auto_pdo.disabled");
  return text;
}

}  // namespace

void App::start_auto_pdo_sync(std::uint8_t node) {
  if (pdo_bus.auto_synced.contains(node) || !connected()) return;
  if (probe.node_probe && probe.node_probe->node == node) {
    probe.node_probe->pdo_sync_after = true;
    return;
  }
  if (pdo_bus.write_queue &&
      std::find(pdo_bus.write_queue->nodes.begin(), pdo_bus.write_queue->nodes.end(), node) != pdo_bus.write_queue->nodes.end()) {
    pdo_bus.auto_sync_deferred = node;
    return;
  }
  if (sdo_blocked_by_nmt_stop(node)) return;
  if (std::any_of(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) {
        return n.node_id == node && (n.state == data::NodeState::Offline || n.state == data::NodeState::Unknown);
      }))
    return;
  if (pdo_bus.auto_sync_queue) return;
  cancel_background_reads();
  if (is_busy()) {
    pdo_bus.auto_sync_deferred = node;
    return;
  }
  pdo_bus.auto_sync_deferred.reset();
  auto reads = pdo::read_requests(dict.pdo_configs, std::nullopt);
  // Nothing to read: a queue without reads would only run into the watchdog's abort of all SDO
  // work. The node stays undecided.
  if (reads.empty()) return;
  log_line(tr("sdo_log.auto_pdo_sync_start", {{"node", std::to_string(node)}, {"count", std::to_string(reads.size())}}));
  // A routine line: a refusal held on the status line (a deferred sync starts as a job ends) stays.
  if (!shell.status_held) shell.status_text = tr("status.auto_pdo_syncing", {{"node", std::to_string(node)}});
  pdo_bus.auto_sync_queue = AutoPdoSyncQueue{node, {reads.begin(), reads.end()}, now()};
  // Whatever its model says, the device itself shows whether it is a drive.
  pdo_bus.auto_sync_queue->reads.push_back({0x6041, 0, 0, false});
  send_auto_pdo_sync_head();
}

void App::send_auto_pdo_sync_head() {
  if (!pdo_bus.auto_sync_queue || pdo_bus.auto_sync_queue->reads.empty()) return;
  auto& q = *pdo_bus.auto_sync_queue;
  q.head_sent_at = now();
  q.busy_retry_at.reset();
  request_sdo_read(q.node, q.reads.front().index, q.reads.front().sub);
}

bool App::auto_pdo_sync_busy_retry(const PdoReadRequest& head) {
  if (!pdo_bus.auto_sync_queue || pdo_bus.auto_sync_queue->reads.empty() || pdo_bus.auto_sync_queue->reads.front() != head)
    return false;
  auto& q = *pdo_bus.auto_sync_queue;
  if (q.busy_retries >= kBusyRetries) return false;
  ++q.busy_retries;
  q.busy_retry_at = now() + kBusyBackoff;
  return true;
}

void App::on_auto_pdo_sync_reply(const PdoReadRequest& head, bool success) {
  if (!pdo_bus.auto_sync_queue || pdo_bus.auto_sync_queue->reads.empty() || pdo_bus.auto_sync_queue->reads.front() != head) return;
  auto& q = *pdo_bus.auto_sync_queue;
  q.reads.pop_front();
  q.busy_retries = 0;
  if (success && head.is_mapping && head.sub == 0)
    if (auto c = pdo_bus.mapping_counts.find(head.index); c != pdo_bus.mapping_counts.end() && c->second.count.value_or(0) > 0)
      for (auto k = std::min(*c->second.count, kMaxMappingEntries); k >= 1; --k)
        q.reads.push_front({head.index, k, head.position, true});
  if (!q.reads.empty()) return send_auto_pdo_sync_head();
  const auto node = q.node;
  const bool decide = q.decide;
  const bool no_statusword = q.no_statusword;
  pdo_bus.auto_sync_queue.reset();
  if (decide && no_statusword) {
    // An I/O module or another device without CiA 402: its own PDOs stay as they are.
    pdo_bus.auto_synced.insert(node);
    rebuild_od_view();
    log_line(tr("sdo_log.auto_pdo_not_drive", {{"node", std::to_string(node)}}));
    if (!shell.status_held) shell.status_text = tr("status.auto_pdo_not_drive", {{"node", std::to_string(node)}});
    return;
  }
  if (decide) on_auto_pdo_synced(node);
}

void App::check_pdo_sync_timeout() {
  if (!pdo_bus.auto_sync_queue) return;
  const auto& q = *pdo_bus.auto_sync_queue;
  if (q.busy_retry_at) {
    // No time-out is measured during a back-off.
    if (now() >= *q.busy_retry_at) send_auto_pdo_sync_head();
    return;
  }
  if (!q.head_sent_at || now() - *q.head_sent_at <= kReplyTimeout) return;
  if (q.reads.empty()) return abort_sdo_queue();
  const auto head = q.reads.front();
  if (retry_sdo_after_timeout(head.index, head.sub)) return;
  log_line(tr("sdo_log.read_dict_timeout",
              {{"index", fmt::format("{:04X}", head.index)}, {"sub", fmt::format("{:02X}", head.sub)}}));
  abort_sdo_queue();
}

void App::start_deferred_pdo_sync() {
  if (!pdo_bus.auto_sync_deferred || !connected() || is_busy()) return;
  const auto node = *pdo_bus.auto_sync_deferred;
  if (program_drives(node) || bridge.streaming_nodes.contains(node)) return;
  pdo_bus.auto_sync_deferred.reset();
  start_auto_pdo_sync(node);
}

void App::start_mapping_rereads() {
  const auto node = dict.target.node_id();
  if (!node || !connected() || is_busy() || pdo_bus.auto_sync_deferred) return;
  std::deque<PdoReadRequest> reads;
  for (auto& [index, rec] : pdo_bus.mapping_counts) {
    if (!rec.reread) continue;
    rec.reread = false;
    const auto p = std::find_if(dict.pdo_configs.begin(), dict.pdo_configs.end(),
                                [index](const data::PdoConfig& c) { return c.mapping_index == index; });
    if (p == dict.pdo_configs.end()) continue;
    const auto position = static_cast<std::size_t>(p - dict.pdo_configs.begin());
    // Sub-index 0 first: the count may have changed again.
    reads.push_back({index, 0, position, true});
  }
  if (reads.empty()) return;
  cancel_background_reads();
  pdo_bus.auto_sync_queue = AutoPdoSyncQueue{*node, std::move(reads), now()};
  pdo_bus.auto_sync_queue->decide = false;
  send_auto_pdo_sync_head();
}

void App::note_mapping_written(const data::PdoConfig& p) {
  data::MappingRead rec{static_cast<std::uint8_t>(p.mappings.size()), {}, false};
  for (std::size_t k = 0; k < p.mappings.size(); ++k) {
    const auto& e = p.mappings[k];
    rec.entries[static_cast<std::uint8_t>(k + 1)] =
        std::uint32_t{e.index} << 16 | std::uint32_t{e.sub_index} << 8 | e.bit_length;
  }
  pdo_bus.mapping_counts[p.mapping_index] = std::move(rec);
}

const data::PdoConfig* App::unread_mapping(data::PdoKind kind) const {
  for (const auto& p : dict.pdo_configs)
    if (p.kind == kind && pdo_bus.mapping_counts.contains(p.mapping_index) &&
        !data::mapping_read_complete(pdo_bus.mapping_counts, p.mapping_index))
      return &p;
  return nullptr;
}

void App::on_auto_pdo_synced(std::uint8_t node) {
  if (!connected()) return;
  using data::PdoKind;
  const bool tpdo_ok = pdo::has_drive_content(dict.pdo_configs, PdoKind::TPDO);
  const bool rpdo_ok = pdo::has_drive_content(dict.pdo_configs, PdoKind::RPDO);
  const auto node_text = std::to_string(node);
  if (tpdo_ok && rpdo_ok) {
    pdo_bus.auto_synced.insert(node);
    rebuild_od_view();
    shell.status_text = tr("status.auto_pdo_skip", {{"node", node_text}});
    log_line(tr("sdo_log.auto_pdo_skip", {{"node", node_text}}));
    return;
  }
  // Rewriting the PDOs of a drive that a program drives would decode its frames, some still on
  // their way, by a mapping half written: the set-up waits for the run's end.
  if (program_drives(node) || bridge.streaming_nodes.contains(node)) {
    pdo_bus.auto_sync_deferred = node;
    return;
  }

  const auto pdo1 = [this](PdoKind kind) {
    return std::find_if(dict.pdo_configs.begin(), dict.pdo_configs.end(),
                        [kind](const data::PdoConfig& p) { return p.kind == kind && p.number == 1; });
  };
  // A PDO 1 whose mapping was not read whole would be written back without the entries that
  // failed to read, removing them from the device: the node stays undecided and the next trigger
  // reads it again.
  for (const auto kind : {PdoKind::TPDO, PdoKind::RPDO}) {
    const bool ok = kind == PdoKind::TPDO ? tpdo_ok : rpdo_ok;
    const auto first = pdo1(kind);
    if (!ok && first != dict.pdo_configs.end() && !data::mapping_read_complete(pdo_bus.mapping_counts, first->mapping_index))
      return;
  }

  std::vector<data::PdoWriteStep> steps;
  std::vector<std::string> changes;
  std::vector<data::PdoConfig> written;  ///< the device's once acknowledged
  // A mapping the user wrote to this drive, and that it still holds, is theirs: the set-up adds
  // what it lacks where it fits, and replaces it never.
  const auto users = [&](const data::PdoConfig& p) {
    const auto all = pdo_bus.user_mappings.find({conn.port.path, node});
    if (all == pdo_bus.user_mappings.end()) return false;
    const auto m = all->second.find(p.mapping_index);
    if (m == all->second.end() || m->second.size() != p.mappings.size() || p.mappings.empty()) return false;
    return std::equal(p.mappings.begin(), p.mappings.end(), m->second.begin(), [](const auto& a, const auto& b) {
      return a.index == b.index && a.sub_index == b.sub_index && a.bit_length == b.bit_length;
    });
  };
  const auto set_up = [&](PdoKind kind) {
    const auto first = pdo1(kind);
    std::optional<data::PdoConfig> record;
    if (first != dict.pdo_configs.end() && !first->mappings.empty())
      record = data::apply_mapping_read(
          *first, kind == PdoKind::TPDO ? std::span(kTpdoContent) : std::span(kRpdoContent), dict.od_entries);
    if (!record && first != dict.pdo_configs.end() && users(*first)) {
      const auto pdo = data::to_string(*first);
      log_line(tr("sdo_log.auto_pdo_kept", {{"node", node_text}, {"pdo", pdo}}));
      shell.status_text = tr("status.auto_pdo_kept", {{"node", node_text}, {"pdo", pdo}});
      shell.status_held = true;
      return;
    }
    if (!record) record = kind == PdoKind::TPDO ? pdo::auto_pdo_default_tpdo(node) : pdo::auto_pdo_default_rpdo(node);
    changes.push_back(tr("auto_pdo.change", {{"pdo", data::to_string(*record)},
                                             {"was", first != dict.pdo_configs.end() ? pdo_setup_text(*first)
                                                                                : tr("auto_pdo.not_read")},
                                             {"now", pdo_setup_text(*record)}}));
    auto s = data::pdo_write_steps(*record);
    steps.insert(steps.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
    // The list follows once the device acknowledges the whole; a PDO 1 the model lacks is in the
    // device's record only.
    if (first != dict.pdo_configs.end()) note_mapping_written(*record);
    written.push_back(std::move(*record));
  };
  if (!tpdo_ok) set_up(PdoKind::TPDO);
  if (!rpdo_ok) set_up(PdoKind::RPDO);
  if (steps.empty()) {  // what it would change is the user's
    pdo_bus.auto_synced.insert(node);
    rebuild_od_view();
    return;
  }

  rebuild_od_view();
  pdo_bus.auto_synced.insert(node);
  const std::initializer_list<i18n::Arg> args = {{"node", node_text}, {"count", std::to_string(steps.size())}};
  const auto changed = fmt::format("{}", fmt::join(changes, "; "));
  shell.status_text = tr("status.auto_pdo_changing", {{"node", node_text}, {"count", std::to_string(steps.size())},
                                                {"changes", changed}});
  log_line(tr("sdo_log.auto_pdo_configured", args));
  log_line(tr("sdo_log.auto_pdo_changing", {{"node", node_text}, {"changes", changed}}));
  if (queue_pdo_writes(PdoWritePurpose::AutoSetup, pdo::to_write_requests(steps, node))) {
    pdo_bus.write_queue->changes = changed;
    hand_pdo_configs(std::move(written));
  }
}
