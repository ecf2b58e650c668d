// The manual PDO read of the Read button: every communication and mapping parameter of the page's
// PDOs, one SDO read at a time. A mapping count puts the reads of its entries at the front, so each
// PDO is read completely before the next. Only the node read from answers (a reply carries no
// request id, and another node's value would land in the target's table).

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using sdo::kReplyTimeout;
constexpr std::uint8_t kMaxEntries = 8;
using sdo::kGatewayBusy;
using sdo::kBusyBackoff;
using sdo::kBusyRetries;

std::string hex4(std::uint16_t v) { return fmt::format("{:04X}", v); }
std::string hex2(std::uint8_t v) { return fmt::format("{:02X}", v); }

}  // namespace

void App::read_pdo_config() {
  const auto node = dict.target.node_id();
  if (!node) {
    log_line(tr("sdo_log.pdo_read_skip_node"));
    shell.status_text = tr("status.select_node_first");
    return;
  }
  if (!connected()) {
    log_line(tr("sdo_log.pdo_read_skip_port"));
    shell.status_text = tr("status.not_connected_submit");
    return;
  }
  if (pdo_bus.read_watch.active) {
    shell.status_text = tr("status.pdo_read_in_progress");
    return;
  }
  if (pdo_bus.write_queue) {
    shell.status_text = tr("status.pdo_write_in_progress");
    return;
  }
  cancel_background_reads();
  if (is_bus_busy()) {
    shell.status_text = tr("status.sdo_busy_wait");
    return;
  }
  const auto kind = pdo_page_kind();
  if (!kind) return;
  const std::string kind_text(data::to_string(*kind));
  auto list = pdo::read_requests(dict.pdo_configs, kind);
  if (list.empty()) {
    shell.status_text = tr("status.pdo_none_to_read", {{"kind", kind_text}});
    return;
  }
  // The read puts the drive's values in place of the page's edits.
  std::erase_if(pdo_table.drafts, [&](const auto& e) { return e.first >= dict.pdo_configs.size() || dict.pdo_configs[e.first].kind == *kind; });
  pdo_bus.read_watch = PdoReadWatch{};
  pdo_bus.read_watch.queue.assign(list.begin(), list.end());
  pdo_bus.read_watch.total = static_cast<std::uint32_t>(list.size());
  pdo_bus.read_watch.node = *node;
  pdo_bus.read_watch.active = true;
  shell.status_text = tr("status.pdo_reading", {{"kind", kind_text}});
  log_line(tr("sdo_log.read_config_started",
              {{"count", std::to_string(pdo_bus.read_watch.total)}, {"node", std::to_string(*node)}}));
  pdo_read_step();
}

void App::read_back_pdo1(std::uint8_t node) {
  read_back_pdos(node, [](const data::PdoConfig& p) { return p.number == 1; });
}

void App::read_back_pdos(std::uint8_t node, const std::function<bool(const data::PdoConfig&)>& which) {
  // A node not picked is read again by the next Run.
  if (dict.target.node_id() != node) pdo_bus.device_read.erase(node);
  if (dict.target.node_id() != node || pdo_bus.read_watch.active) return;
  auto list = pdo::read_requests(dict.pdo_configs, std::nullopt);
  std::erase_if(list, [&](const PdoReadRequest& r) { return !which(dict.pdo_configs[r.position]); });
  if (list.empty()) return;
  pdo_bus.read_watch = PdoReadWatch{};
  pdo_bus.read_watch.queue.assign(list.begin(), list.end());
  pdo_bus.read_watch.total = static_cast<std::uint32_t>(list.size());
  pdo_bus.read_watch.node = node;
  pdo_bus.read_watch.active = true;
  log_line(tr("sdo_log.read_config_started", {{"count", std::to_string(list.size())}, {"node", std::to_string(node)}}));
  pdo_read_step();
}

void App::pdo_read_step() {
  auto& w = pdo_bus.read_watch;
  if (!w.active) return;
  if (!w.queue.empty()) {
    // A refusal (node stopped) is reported by the request itself and ends through the watchdog.
    request_sdo_read(w.node, w.queue.front().index, w.queue.front().sub);
    w.last_sent = now();
    w.busy_retry_at.reset();
    return;
  }
  w.active = false;
  rebuild_od_view();
  // A refusal said before the read (the set-up's) stays.
  if (!shell.status_held) shell.status_text = tr("status.pdo_read_done", {{"n", std::to_string(w.answered)}});
  log_line(tr("sdo_log.read_config_done", {{"count", std::to_string(w.answered)}}));
}

void App::on_pdo_read_response(const canopen_gateway_sdk_codec::SdoResponse& r) {
  auto& w = pdo_bus.read_watch;
  if (!w.active || w.queue.empty() || r.node != w.node) return;
  const auto head = w.queue.front();
  if (head.index != r.index || head.sub != r.sub) return;
  // A busy gateway read nothing: the same object is asked again after the back-off.
  if (r.status == 2 && r.value == kGatewayBusy && w.busy_retries < kBusyRetries) {
    ++w.busy_retries;
    w.busy_retry_at = now() + kBusyBackoff;
    return;
  }
  w.busy_retries = 0;
  ++w.answered;
  w.queue.pop_front();
  if (r.status != 0)
    log_line(tr("sdo_log.read_failed",
                {{"index", hex4(r.index)}, {"sub", hex2(r.sub)}, {"status", std::to_string(r.status)}}));
  else {
    apply_pdo_read_reply(head, r.value);
    // What the device sent is its PDO's record, value by value as the read goes on.
    if (head.position < dict.pdo_configs.size()) device_image(w.node).pdo_read(dict.pdo_configs[head.position], now());
  }
  pdo_read_step();
}

void App::apply_pdo_read_reply(const PdoReadRequest& head, std::uint32_t value) {
  if (head.position >= dict.pdo_configs.size()) return;
  auto& p = dict.pdo_configs[head.position];
  const auto name = data::to_string(p);

  if (!head.is_mapping) {
    if (!data::apply_comm_value(p, head.sub, value)) return;
    std::string field, text;
    switch (head.sub) {
      case 1:
        field = "COB-ID";  // the same in both languages
        text = fmt::format("0x{:03X} ({})", p.cob_id, tr(p.enabled ? "status.pdo_enabled" : "status.pdo_disabled"));
        break;
      case 2: field = tr("pdo.field.trans"); text = std::to_string(p.transmission_type); break;
      case 3: field = tr("pdo.field.inhibit"); text = fmt::format("{}µs", p.inhibit_time_us); break;
      case 5: field = tr("pdo.field.event"); text = fmt::format("{}ms", p.event_timer_ms); break;
      default: field = tr("pdo.field.sync"); text = std::to_string(p.sync_start); break;
    }
    log_line(tr("sdo_log.comm_param", {{"name", name}, {"field", field}, {"value", text}}));
    shell.status_text = fmt::format("{} {} = {}", name, field, text);
    return;
  }

  // The mapping the device holds is taken whole, once its count and every entry are read: frames
  // decoded meanwhile go by the mapping recorded before, never by a part of the new one.
  const auto take_when_whole = [&] {
    const auto& rec = pdo_bus.mapping_counts[head.index];
    const auto count = std::min<std::uint8_t>(rec.count.value_or(0), kMaxEntries);
    std::vector<data::PdoMappingEntry> mappings;
    for (std::uint8_t k = 1; k <= count; ++k) {
      const auto e = rec.entries.find(k);
      if (e == rec.entries.end()) return;
      if (const auto bits = static_cast<std::uint8_t>(e->second))
        mappings.push_back(data::mapping_entry_from_device(dict.od_entries, static_cast<std::uint16_t>(e->second >> 16),
                                                           static_cast<std::uint8_t>(e->second >> 8), bits));
    }
    p.mappings = std::move(mappings);
  };

  if (head.sub == 0) {
    const auto count = std::min<std::uint8_t>(static_cast<std::uint8_t>(value), kMaxEntries);
    pdo_bus.read_watch.total += count;
    for (std::uint8_t k = count; k >= 1; --k)
      pdo_bus.read_watch.queue.push_front({head.index, k, head.position, true});
    // Kept as the sync keeps it, so that a mapping a failed entry read left short is not written back.
    pdo_bus.mapping_counts[head.index] = data::MappingRead{static_cast<std::uint8_t>(value), {}, false};
    const std::initializer_list<i18n::Arg> args = {{"index", hex4(head.index)}, {"count", std::to_string(count)}};
    shell.status_text = tr("status.map_count", args);
    log_line(tr("sdo_log.map_count", args));
    take_when_whole();
    return;
  }

  pdo_bus.mapping_counts[head.index].entries[head.sub] = value;
  const auto bits = static_cast<std::uint8_t>(value);
  if (bits == 0) {
    log_line(tr("sdo_log.map_empty", {{"index", hex4(head.index)}, {"sub", hex2(head.sub)}}));
  } else {
    const auto entry = data::mapping_entry_from_device(dict.od_entries, static_cast<std::uint16_t>(value >> 16),
                                                       static_cast<std::uint8_t>(value >> 8), bits);
    log_line(tr("sdo_log.map_entry", {{"index", hex4(entry.index)},
                                      {"sub", hex2(entry.sub_index)},
                                      {"name", entry.name},
                                      {"bits", std::to_string(bits)},
                                      {"ty", std::string(entry.data_type.short_name())}}));
  }
  take_when_whole();
}

void App::check_pdo_read_timeout() {
  const auto& w = pdo_bus.read_watch;
  if (w.active && w.busy_retry_at) {
    // No time-out is measured during a back-off.
    if (now() >= *w.busy_retry_at) pdo_read_step();
    return;
  }
  if (!w.active || !w.last_sent || now() - *w.last_sent <= kReplyTimeout) return;
  if (w.queue.empty()) return abort_sdo_queue();
  const auto head = w.queue.front();
  if (retry_sdo_after_timeout(head.index, head.sub)) return;
  log_line(tr("sdo_log.read_dict_timeout", {{"index", hex4(head.index)}, {"sub", hex2(head.sub)}}));
  abort_sdo_queue();
}
