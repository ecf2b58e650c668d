/*
 * Chooses the RPDO that carries a drive's set-point or stream, and packs and reads frames by that
 * RPDO's mapping. Both planners take the node's PDO list as it stands and return a list index, the
 * wanted configuration and the write steps; an empty step list means the RPDO serves as it is.
 * Set-points get an asynchronous RPDO and may find none free, while a stream gets a synchronous
 * one and is always given a plan. Nothing is sent or stored here: the list a frame is packed from
 * has to hold the planned configuration already.
 */
#include "scratch/bridge/rpdo_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "drive/channel/pack.hpp"
#include "graph_engine/pack.hpp"

namespace scratch::bridge {

namespace {

using data::DataType;
using data::PdoConfig;
using data::PdoKind;
using data::PdoMappingEntry;

constexpr std::uint16_t kControlword = 0x6040;
constexpr std::uint16_t kModes = 0x6060;

// The width has to match as well: a 16-bit mapping of an object wanted with 32 bits would shift
// the entries behind it.
bool maps(const PdoMappingEntry& e, std::uint16_t object, std::uint8_t sub, std::uint8_t bits) {
  return e.index == object && e.sub_index == sub && e.bit_length == bits;
}

bool maps_any(const PdoConfig& p, std::uint16_t object) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [object](const auto& e) { return e.index == object; });
}

// Both objects must be mapped in full width at sub-index 0, and other entries may stand beside
// them. A disabled RPDO does not count, so a stream may take it over.
bool is_enabled_control_rpdo(const PdoConfig& p) {
  const auto has = [&p](std::uint16_t object, std::uint8_t bits) {
    return std::any_of(p.mappings.begin(), p.mappings.end(),
                       [&](const PdoMappingEntry& e) { return maps(e, object, 0, bits); });
  };
  return p.enabled && has(kControlword, 16) && has(kModes, 8);
}

/// A mapping entry named and typed from the dictionary, else by its address and width.
PdoMappingEntry entry_for(const std::vector<data::OdEntry>& od, std::uint16_t object, std::uint8_t sub,
                          std::uint8_t bits, DataType fallback) {
  PdoMappingEntry e;
  e.index = object;
  e.sub_index = sub;
  e.bit_length = bits;
  // The type found here later decides how the value is packed; the bit length stays the caller's
  // even when the dictionary knows the object.
  if (const auto* o = data::find_entry(od, object, sub)) {
    e.name = o->name;
    e.data_type = o->data_type;
  } else {
    e.name = fmt::format("0x{:04X}:{:02X}", object, sub);
    e.data_type = fallback;
  }
  return e;
}

/// Width-based type of an object the dictionary does not know.
DataType type_for_bits(std::uint8_t bits) {
  return bits == 32 ? DataType::UNSIGNED32 : bits == 16 ? DataType::UNSIGNED16 : DataType::UNSIGNED8;
}

}  // namespace

// RPDO 2 of node 5 gives 0x200 + 0x100 + 5 = 0x305. Number 0 is treated as 1, since n - 1 would
// wrap around on an unsigned value.
std::uint32_t default_rpdo_cob_id(std::uint8_t number, std::uint8_t node) {
  const std::uint32_t n = number == 0 ? 1 : number;
  return 0x200 + 0x100 * (n - 1) + (node & 0x7Fu);
}

// Flag bits above the 11-bit identifier are masked off, so they alone do not cause a rewrite.
bool has_default_cob_id(const PdoConfig& pdo, std::uint8_t node) {
  return (pdo.cob_id & 0x77Fu) == (default_rpdo_cob_id(pdo.number, node) & 0x77Fu);
}

std::uint8_t setpoint_bits(std::uint16_t object) { return object == 0x6071 ? 16 : 32; }

graph_engine::RpdoValueType value_type_of(DataType type) {
  using T = graph_engine::RpdoValueType;
  switch (type) {
    case DataType::INTEGER8: return T::I8;
    case DataType::UNSIGNED16: return T::U16;
    case DataType::UNSIGNED32: return T::U32;
    case DataType::INTEGER16: return T::I16;
    case DataType::INTEGER32: return T::I32;
    case DataType::REAL32: return T::F32;
    default: return T::U8;
  }
}

std::optional<RpdoPlan> plan_setpoint_rpdo(const std::vector<PdoConfig>& pdos, std::uint16_t object, std::uint8_t sub,
                                           std::uint8_t node, std::optional<std::size_t> streaming,
                                           const std::vector<data::OdEntry>& od) {
  const std::uint8_t bits = setpoint_bits(object);
  // With no stream the optional is empty and differs from any index, so each RPDO stays usable.
  const auto usable = [&](std::size_t i) { return pdos[i].kind == PdoKind::RPDO && streaming != i; };

  for (std::size_t i = 0; i < pdos.size(); ++i) {
    const auto& p = pdos[i];
    // Only an RPDO that maps the set-point alone is reused, so its frame commands nothing else.
    if (!usable(i) || !p.enabled || p.mappings.size() != 1 || !maps(p.mappings[0], object, sub, bits)) continue;
    RpdoPlan plan{i, p, {}};
    if (!has_default_cob_id(p, node)) {
      plan.config.cob_id = default_rpdo_cob_id(p.number, node);
      plan.config.transmission_type = 255;
      plan.steps = data::pdo_write_steps(plan.config);
    } else if (p.transmission_type != 255) {
      // A valid PDO refuses a new transmission type: disabled, changed and enabled again.
      plan.config.transmission_type = 255;
      plan.steps = data::pdo_write_steps(plan.config);
    }
    return plan;
  }

  // A free RPDO: empty ones first, then the highest number, then list order.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pdos.size(); ++i) {
    const auto& p = pdos[i];
    // An RPDO with the controlword or the mode is passed over even when disabled: its mapping
    // would be replaced below.
    if (!usable(i) || maps_any(p, kControlword) || maps_any(p, kModes)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = pdos[*best];
    const bool empty = p.mappings.empty(), b_empty = b.mappings.empty();
    // An empty RPDO 1 beats a mapped RPDO 4; between mapped RPDOs 2 and 4, 4 wins. On equal
    // numbers the earlier one stays, as the comparison is strict.
    if (empty != b_empty ? empty : p.number > b.number) best = i;
  }
  if (!best) return std::nullopt;

  RpdoPlan plan{*best, pdos[*best], {}};
  const DataType fallback = object == 0x6071 ? DataType::UNSIGNED16 : DataType::UNSIGNED32;
  plan.config.mappings = {entry_for(od, object, sub, bits, fallback)};
  plan.config.enabled = true;
  plan.config.transmission_type = 255;
  plan.config.cob_id = default_rpdo_cob_id(plan.config.number, node);
  plan.steps = data::pdo_write_steps(plan.config);
  return plan;
}

std::optional<SetpointFrame> setpoint_frame(const std::vector<PdoConfig>& pdos, std::size_t index,
                                            std::uint16_t object, std::uint8_t sub, double value,
                                            const drive::FillValue& fill) {
  if (index >= pdos.size()) return std::nullopt;
  const auto& p = pdos[index];
  if (!p.enabled || p.mappings.empty()) return std::nullopt;
  bool written = false;
  const auto packed = drive::channel::pack_rpdo(p, [&](const data::PdoMappingEntry& e, std::size_t offset) -> std::optional<std::uint32_t> {
    // A type of size 0 is counted as one byte. An entry that would run past byte 8 is not written,
    // and the frame is then refused below.
    if (e.index == object && e.sub_index == sub && offset + std::max<std::size_t>(e.data_type.size(), 1) <= 8) {
      // The set-point in its type's range, as the stream's engine packs it.
      std::array<std::uint8_t, 8> raw{};
      graph_engine::pack_rpdo_value(raw, value_type_of(e.data_type), 0, value);
      written = true;
      // The lowest byte comes first: A0 86 01 00 becomes 0x000186A0, which is 100000.
      return std::uint32_t{raw[0]} | std::uint32_t{raw[1]} << 8 | std::uint32_t{raw[2]} << 16 | std::uint32_t{raw[3]} << 24;
    }
    // An entry it does not command repeats what the node was last given, never a 0 of its own.
    return fill ? fill(e.index, e.sub_index) : std::nullopt;
  });
  // Without the check on `written`, a frame could go out that repeats old values but lacks the
  // set-point.
  if (!written || packed.mapped_bytes < 1 || packed.mapped_bytes > 8) return std::nullopt;
  SetpointFrame f;
  f.id = p.cob_id & 0x7FF;
  f.dlc = packed.dlc;
  f.data = packed.data;
  return f;
}

// Reads back the raw bits without sign extension: a 16-bit -2 comes out as 0xFFFE. An entry that
// the frame's length does not fully cover yields nothing.
std::optional<std::uint32_t> frame_value(const PdoConfig& pdo, const SetpointFrame& frame, std::uint16_t object,
                                         std::uint8_t sub) {
  std::size_t offset = 0;
  for (const auto& e : pdo.mappings) {
    const std::size_t n = e.bit_length / 8;
    if (e.index == object && e.sub_index == sub && n > 0 && offset + n <= frame.dlc) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) v |= std::uint32_t{frame.data[offset + i]} << (8 * i);
      return v;
    }
    offset += n;
  }
  return std::nullopt;
}

std::string setpoint_log_value(double value) {
  if (std::isnan(value)) return "0";
  const double r = std::round(value);
  // 12.00004 is logged as 12 and 12.5 as 12.5. For an infinity the difference is NaN, so it fails
  // this test and never reaches the integer cast.
  if (std::fabs(value - r) < 0.0001) {
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    // Casting a double outside the int64 range is undefined, so such values are pinned first. 2^63
    // itself no longer fits, hence >=, while -2^63 does, hence < below.
    if (r >= kTop) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (r < -kTop) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(r));
  }
  return fmt::format("{}", value);
}

// Pairs the target with its feed-forward object and both widths. The pairs take 8, 4 or 6 bytes,
// so each fits one CAN frame.
StreamObjects stream_objects(std::uint16_t target) {
  switch (target) {
    case 0x607A:
    case 0x60FF: return {target, 0x60B1, 32, 32};
    case 0x6071: return {target, 0x60B2, 16, 16};
    default: return {target, 0x60B2, 32, 16};
  }
}

RpdoPlan plan_stream_rpdo(const std::vector<PdoConfig>& pdos, const StreamObjects& o, std::uint8_t node,
                          const std::vector<data::OdEntry>& od) {
  const auto is_rpdo = [](const PdoConfig& p) { return p.kind == PdoKind::RPDO; };
  for (std::size_t i = 0; i < pdos.size(); ++i) {
    const auto& p = pdos[i];
    if (!is_rpdo(p) || !p.enabled || !has_default_cob_id(p, node)) continue;
    // Object 0 means no feed-forward, so the target has to be the sole entry.
    if (o.ff_object == 0) {
      if (p.mappings.size() == 1 && maps(p.mappings[0], o.object, 0, o.bits)) return {i, p, {}};
      continue;
    }
    if (p.mappings.size() != 2) continue;
    const auto& a = p.mappings[0];
    const auto& b = p.mappings[1];
    // Either order will do, because find_value_slot looks up offsets by object.
    const bool pair = (maps(a, o.object, 0, o.bits) && maps(b, o.ff_object, 0, o.ff_bits)) ||
                      (maps(b, o.object, 0, o.bits) && maps(a, o.ff_object, 0, o.ff_bits));
    if (pair && p.used_bytes() <= 8) return {i, p, {}};
  }

  const auto first = [&](auto pred) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pdos.size(); ++i)
      if (is_rpdo(pdos[i]) && pred(pdos[i])) return i;
    return std::nullopt;
  };
  auto chosen = first([](const PdoConfig& p) { return p.mappings.empty(); });
  // With no empty RPDO, the first one that is not an enabled control RPDO is taken and its mapping
  // replaced.
  if (!chosen) chosen = first([](const PdoConfig& p) { return !is_enabled_control_rpdo(p); });

  RpdoPlan plan;
  if (chosen) {
    plan.index = *chosen;
    plan.config = pdos[*chosen];
  } else {
    std::uint8_t n = 2;
    // Reached when the list has no RPDO or only enabled control ones. With 1 and 2 taken, n
    // becomes 3, and the index stays at the list's size, one past its end, for a new entry.
    for (std::uint8_t k = 1; k <= 4; ++k)
      if (!std::any_of(pdos.begin(), pdos.end(), [&](const PdoConfig& p) { return is_rpdo(p) && p.number == k; })) {
        n = k;
        break;
      }
    // With all four numbers taken RPDO2 is rewritten, so its entry is the one replaced.
    plan.index = pdos.size();
    for (std::size_t i = 0; i < pdos.size(); ++i)
      if (is_rpdo(pdos[i]) && pdos[i].number == n) {
        plan.index = i;
        break;
      }
    plan.config.kind = PdoKind::RPDO;
    plan.config.number = n;
    // RPDO 3 has its communication record at 0x1402 and its mapping at 0x1602.
    plan.config.comm_index = static_cast<std::uint16_t>(0x1400 + n - 1);
    plan.config.mapping_index = static_cast<std::uint16_t>(0x1600 + n - 1);
  }
  auto& c = plan.config;
  c.enabled = true;
  // Type 1 makes the drive apply the frame at the next SYNC; 255, used for single set-points,
  // applies it on arrival.
  c.transmission_type = 1;
  c.cob_id = default_rpdo_cob_id(c.number, node);
  c.mappings = {entry_for(od, o.object, 0, o.bits, type_for_bits(o.bits))};
  if (o.ff_object != 0) c.mappings.push_back(entry_for(od, o.ff_object, 0, o.ff_bits, type_for_bits(o.ff_bits)));
  plan.steps = data::pdo_write_steps(c);
  return plan;
}

// Gives the byte offset and type for packing: with 0x607A (32 bits) mapped before 0x60B1, the
// slots start at 0 and 4. Only sub-index 0 matches.
std::optional<ValueSlot> find_value_slot(const PdoConfig& pdo, std::uint16_t object) {
  std::size_t offset = 0;
  for (const auto& e : pdo.mappings) {
    if (e.index == object && e.sub_index == 0)
      return ValueSlot{static_cast<std::uint8_t>(offset), value_type_of(e.data_type)};
    offset += e.bit_length / 8;
  }
  return std::nullopt;
}

}  // namespace scratch::bridge
