// Fastscan: finds one unconfigured slave at a time by probing its 128-bit LSS address bit by bit. A
// probe is answered when any slave matches, so a bit becomes 1 only when nobody answers: each pass
// finds the slave with the lowest address.

#include <fmt/format.h>

#include "lss/lss.hpp"

namespace lss {
namespace {

constexpr std::uint8_t kQueryAll = 0x80;  // BitChecked of the query: every unconfigured slave answers
constexpr std::uint8_t kLastNodeId = 127;

LssStep send_one(RawCanFrame f) { return {LssAction{LssAction::SendFrame{f}}}; }

LssStep fastscan_finish(LssFastscan& f) {
  f.deadline.reset();
  f.step = 6;
  f.log.push_back(fmt::format("Fastscan 完成：共分配 {} 台节点", f.assigned.size()));
  return {LssAction{LssAction::FastscanDone{f.assigned}}};
}

LssStep fastscan_fail(LssFastscan& f, std::string text) {
  f.deadline.reset();
  f.step = 6;
  f.log.push_back(fmt::format("失败：{}", text));
  return {LssAction{LssAction::Failed{std::move(text)}}};
}

LssStep fastscan_query(LssFastscan& f, Instant now) {
  f.step = 1;
  f.deadline = now + kFastscanProbeWait;
  return send_one(fastscan_frame(0, kQueryAll, 0, 0));
}

LssStep probe_field(LssFastscan& f, std::uint8_t field, Instant now) {
  f.field = field;
  f.bit = 31;
  f.step = 2;
  f.deadline = now + kFastscanProbeWait;
  return send_one(fastscan_frame(0, 31, field, field));
}

LssStep fastscan_next_bit(LssFastscan& f, Instant now) {
  f.deadline = now + kFastscanProbeWait;
  if (f.bit > 0) {
    --f.bit;
    return send_one(fastscan_frame(f.id_fields[f.field], f.bit, f.field, f.field));
  }
  f.step = 3;
  f.next_field = static_cast<std::uint8_t>((f.field + 1) % 4);
  return send_one(fastscan_frame(f.id_fields[f.field], 0, f.field, f.next_field));
}

}  // namespace

LssStep fastscan_start(LssFastscan& f, std::uint8_t start_id, Instant now) {
  if (start_id < 1 || start_id > kLastNodeId) return {LssAction{LssAction::Failed{"起始编号超出范围 (1..127)"}}};
  f = LssFastscan{};
  f.next_node_id = start_id;
  f.log.push_back(fmt::format("LSS Fastscan 开始：分配编号自 {} 起逐台 +1", start_id));
  return fastscan_query(f, now);
}

LssStep fastscan_on_frame(LssFastscan& f, Bytes data, Instant now) {
  if (data.empty()) return {};
  const std::uint8_t spec = data[0];
  switch (f.step) {
    case 1:
      if (spec != cs::kIdentifySlave) return {};
      f.id_fields = {};
      return probe_field(f, 0, now);
    case 2:
      if (spec != cs::kIdentifySlave) return {};
      return fastscan_next_bit(f, now);  // answered: the bit stays 0
    case 3: {
      if (spec != cs::kIdentifySlave) return {};
      if (f.next_field != 0) return probe_field(f, f.next_field, now);
      // The last confirmation left exactly this slave in configuration state.
      const auto& id = f.id_fields;
      f.log.push_back(fmt::format("Fastscan: 节点身份 0x{:08X}/0x{:08X}/0x{:08X}/0x{:08X} — 分配编号 {}", id[0], id[1],
                                  id[2], id[3], f.next_node_id));
      f.step = 4;
      f.deadline = now + kFastscanConfigureWait;
      return send_one(request(cs::kConfigureNodeId, {f.next_node_id}));
    }
    case 4: {
      if (spec != cs::kConfigureNodeId) return {};
      const std::uint8_t code = data.size() > 1 ? data[1] : 0;
      if (code != 0) return fastscan_fail(f, fmt::format("编号 {} 分配被拒绝（错误码 0x{:02X}）", f.next_node_id, code));
      const std::uint8_t given = f.next_node_id;
      const auto& id = f.id_fields;
      f.assigned.emplace_back(given, Identity{id[0], id[1], id[2], id[3]});
      f.log.push_back(fmt::format("Fastscan: 节点已分配编号 {}", given));
      ++f.next_node_id;
      if (given >= kLastNodeId) {
        f.log.push_back("Fastscan: 编号 1..127 已用尽");
        return fastscan_finish(f);
      }
      f.step = 5;
      f.deadline = now + kFastscanPause;
      return send_one(switch_global(0));
    }
    default: return {};
  }
}

LssStep fastscan_on_timeout(LssFastscan& f, Instant now) {
  if (!f.deadline || now < *f.deadline) return {};
  f.deadline.reset();
  switch (f.step) {
    case 1:
      f.log.push_back("Fastscan: 无更多未配置节点，扫描完成");
      return fastscan_finish(f);
    case 2:
      f.id_fields[f.field] |= 1u << f.bit;  // nobody answered: the bit is 1
      return fastscan_next_bit(f, now);
    case 3: return fastscan_fail(f, fmt::format("Fastscan: 身份字段 {} 校验无应答", f.field));
    case 4: return fastscan_fail(f, fmt::format("Fastscan: 编号 {} 分配确认超时", f.next_node_id));
    case 5: return fastscan_query(f, now);
    default: return {};
  }
}

}  // namespace lss
