// Fastscan: finds one unconfigured slave at a time by probing its 128-bit LSS address bit by bit. A
// probe is answered when any slave matches, so a bit becomes 1 only when nobody answers: each pass
// finds the slave with the lowest address.

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

#include "lss/lss.hpp"

namespace lss {
namespace {

constexpr std::uint8_t kQueryAll = 0x80;  // BitChecked of the query: every unconfigured slave answers
constexpr std::uint8_t kLastNodeId = 127;

LssStep send_one(RawCanFrame f) { return {LssAction{LssAction::SendFrame{f}}}; }

// Step 6 is the end state for success and failure: no handler has a case for it, and without a
// deadline the timeout does nothing.
LssStep fastscan_finish(LssFastscan& f) {
  f.deadline.reset();
  f.step = 6;
  f.log.push_back(tr("lss.log.fastscan_done", {{"n", std::to_string(f.assigned.size())}}));
  return {LssAction{LssAction::FastscanDone{f.assigned}}};
}

// Slaves configured before the failure stay listed in f.assigned, although the action carries only
// the text.
LssStep fastscan_fail(LssFastscan& f, std::string text) {
  f.deadline.reset();
  f.step = 6;
  f.log.push_back(tr("lss.log.failed", {{"text", text}}));
  return {LssAction{LssAction::Failed{std::move(text)}}};
}

// Begins a pass for one slave. An answer means at least one unconfigured slave is left; silence
// ends the scan as done.
LssStep fastscan_query(LssFastscan& f, Instant now) {
  f.step = 1;
  f.deadline = now + kFastscanProbeWait;
  return send_one(fastscan_frame(0, kQueryAll, 0, 0));
}

// Starts a field at its top bit with the number 0. Naming the field itself as the next one keeps
// the slaves on it while its bits are probed.
LssStep probe_field(LssFastscan& f, std::uint8_t field, Instant now) {
  f.field = field;
  f.bit = 31;
  f.step = 2;
  f.deadline = now + kFastscanProbeWait;
  return send_one(fastscan_frame(0, 31, field, field));
}

// Runs after each settled bit, whether answered or timed out. Bits 31 to 0 take 32 probes and the
// confirmation makes 33 frames per field. For a field value of 5 only the probes of bits 2 and 0
// go unanswered.
LssStep fastscan_next_bit(LssFastscan& f, Instant now) {
  f.deadline = now + kFastscanProbeWait;
  if (f.bit > 0) {
    --f.bit;
    return send_one(fastscan_frame(f.id_fields[f.field], f.bit, f.field, f.field));
  }
  // All bits are known, so the whole number is sent once with the following field as the next one.
  // From here silence is an error and no longer means a 1. After field 3 the next field wraps to
  // 0.
  f.step = 3;
  f.next_field = static_cast<std::uint8_t>((f.field + 1) % 4);
  return send_one(fastscan_frame(f.id_fields[f.field], 0, f.field, f.next_field));
}

}  // namespace

LssStep fastscan_start(LssFastscan& f, std::uint8_t start_id, Instant now) {
  // Refused before `f` is reset, so the previous state survives a bad start ID.
  if (start_id < 1 || start_id > kLastNodeId) return {LssAction{LssAction::Failed{tr("lss.log.fastscan_base_range")}}};
  f = LssFastscan{};
  f.next_node_id = start_id;
  f.log.push_back(tr("lss.log.fastscan_start", {{"base", std::to_string(start_id)}}));
  return fastscan_query(f, now);
}

LssStep fastscan_on_frame(LssFastscan& f, Bytes data, Instant now) {
  if (data.empty()) return {};
  const std::uint8_t spec = data[0];
  switch (f.step) {
    case 1:
      if (spec != cs::kIdentifySlave) return {};
      // Timeouts only set bits, so the last slave's address must be cleared before the next pass.
      f.id_fields = {};
      return probe_field(f, 0, now);
    case 2:
      if (spec != cs::kIdentifySlave) return {};
      return fastscan_next_bit(f, now);  // answered: the bit stays 0
    case 3: {
      if (spec != cs::kIdentifySlave) return {};
      // Fields 1 to 3 still have to be probed; 0 means that all four are confirmed.
      if (f.next_field != 0) return probe_field(f, f.next_field, now);
      // The last confirmation left exactly this slave in configuration state.
      const auto& id = f.id_fields;
      f.log.push_back(tr("lss.log.fastscan_identity", {{"vendor", fmt::format("{:08X}", id[0])},
                                                          {"product", fmt::format("{:08X}", id[1])},
                                                          {"revision", fmt::format("{:08X}", id[2])},
                                                          {"serial", fmt::format("{:08X}", id[3])},
                                                          {"id", std::to_string(f.next_node_id)}}));
      f.step = 4;
      f.deadline = now + kFastscanConfigureWait;
      return send_one(request(cs::kConfigureNodeId, {f.next_node_id}));
    }
    case 4: {
      if (spec != cs::kConfigureNodeId) return {};
      // An answer without a second byte counts as code 0, which is success.
      const std::uint8_t code = data.size() > 1 ? data[1] : 0;
      if (code != 0) return fastscan_fail(f, tr("lss.log.fastscan_refused", {{"id", std::to_string(f.next_node_id)}, {"code", fmt::format("0x{:02X}", code)}}));
      const std::uint8_t given = f.next_node_id;
      const auto& id = f.id_fields;
      f.assigned.emplace_back(given, Identity{id[0], id[1], id[2], id[3]});
      f.log.push_back(tr("lss.log.fastscan_assigned", {{"id", std::to_string(given)}}));
      ++f.next_node_id;
      // 127 is the last valid ID. The increment has already made next_node_id 128, so the scan
      // must end before another pass could assign it.
      if (given >= kLastNodeId) {
        f.log.push_back(tr("lss.log.fastscan_exhausted"));
        return fastscan_finish(f);
      }
      // Frames are ignored during this pause; its timeout starts the next pass with a new query.
      f.step = 5;
      f.deadline = now + kFastscanPause;
      return send_one(switch_global(0));
    }
    default: return {};
  }
}

LssStep fastscan_on_timeout(LssFastscan& f, Instant now) {
  if (!f.deadline || now < *f.deadline) return {};
  // Cleared first, so a deadline exists afterwards only if the chosen step sets a new one.
  f.deadline.reset();
  switch (f.step) {
    case 1:
      f.log.push_back(tr("lss.log.fastscan_none_left"));
      return fastscan_finish(f);
    case 2:
      f.id_fields[f.field] |= 1u << f.bit;  // nobody answered: the bit is 1
      return fastscan_next_bit(f, now);
    case 3: return fastscan_fail(f, tr("lss.log.fastscan_field_no_reply", {{"field", std::to_string(f.field)}}));
    case 4: return fastscan_fail(f, tr("lss.log.fastscan_assign_timeout", {{"id", std::to_string(f.next_node_id)}}));
    case 5: return fastscan_query(f, now);
    default: return {};
  }
}

}  // namespace lss
