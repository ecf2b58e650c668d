/*
 * Builds and edits the in-memory form of CANopen PDOs: the objects a frame carries, their widths,
 * COB-ID and timing. A default layout gives the starting set, the mapping edits keep one PDO
 * within the 8-byte frame, and values read from a device are folded in by object index. Mapping
 * replies arrive over several calls, so their progress lives in the caller's MappingCounts, keyed
 * by mapping index; a reply for sub-index 0 resets it and tells how many entries to wait for.
 */
#include "data/pdo.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace data {

namespace {

PdoMappingEntry entry_from_od(const OdEntry& e) {
  return PdoMappingEntry{
      .name = e.name, .index = e.index, .sub_index = e.sub_index, .data_type = e.data_type,
      .bit_length = e.data_type.pdo_bits()};
}

}  // namespace

// The width reported by the device wins over the dictionary's, since it decides where the next
// object starts in the frame. An object absent from the dictionary still gets an entry, named by
// its address such as 0x2000:01, so that it keeps its place; its type is then chosen from the
// width alone.
PdoMappingEntry mapping_entry_from_device(const std::vector<OdEntry>& od, std::uint16_t index, std::uint8_t sub,
                                  std::uint8_t bits) {
  if (const OdEntry* e = find_entry(od, index, sub)) {
    return PdoMappingEntry{.name = e->name, .index = index, .sub_index = sub, .data_type = e->data_type,
                           .bit_length = bits};
  }
  const DataType type = bits == 16 ? DataType::UNSIGNED16 : bits == 32 ? DataType::UNSIGNED32 : DataType::UNSIGNED8;
  return PdoMappingEntry{.name = fmt::format("0x{:04X}:{:02X}", index, sub), .index = index, .sub_index = sub,
                         .data_type = type, .bit_length = bits};
}

namespace {

// Numbers count from 1: RPDO 2 gets communication index 0x1401 and mapping index 0x1601, TPDO 2
// gets 0x1801 and 0x1A01.
PdoConfig make_pdo(PdoKind kind, std::uint8_t number, std::uint32_t cob_id, bool enabled, std::uint8_t trans,
                   std::uint32_t inhibit_us, std::uint16_t event_ms, std::vector<PdoMappingEntry> mappings) {
  const std::uint16_t base = kind == PdoKind::RPDO ? 0x1400 : 0x1800;
  return PdoConfig{.kind = kind,
                   .number = number,
                   .enabled = enabled,
                   .cob_id = cob_id,
                   .comm_index = static_cast<std::uint16_t>(base + number - 1),
                   .mapping_index = static_cast<std::uint16_t>(base + 0x200 + number - 1),
                   .transmission_type = trans,
                   .inhibit_time_us = inhibit_us,
                   .event_timer_ms = event_ms,
                   .sync_start = 0,
                   .mappings = std::move(mappings)};
}

PdoMappingEntry m(std::uint16_t index, DataType type, std::uint8_t bits, const char* name) {
  return PdoMappingEntry{.name = name, .index = index, .sub_index = 0, .data_type = type, .bit_length = bits};
}

// The default base of PDO `number` of a kind: 0x180/0x280/… for TPDOs, 0x200/0x300/… for RPDOs.
std::uint32_t default_base(PdoKind kind, std::uint8_t number) {
  return (kind == PdoKind::TPDO ? 0x180u : 0x200u) + (static_cast<std::uint32_t>(number) - 1u) * 0x100u;
}

}  // namespace

bool apply_comm_value(PdoConfig& p, std::uint8_t sub, std::uint32_t v) {
  switch (sub) {
    case 1: {
      // Devices often report every disabled PDO with PDO 1's range: move it to this PDO's own.
      const std::uint32_t range1 = p.kind == PdoKind::TPDO ? 0x180u : 0x200u;
      // Only a disabled PDO is moved; an enabled one keeps the identifier it reports. TPDO 3
      // reporting 0x80000185 becomes 0x80000385, stored as 0x385 with enabled false: the node bits
      // below 0x80 survive.
      if ((v & 0x80000000u) && p.number >= 2 && (v & 0x780u) == range1) {
        v = (v & ~0x780u) | default_base(p.kind, p.number);
      }
      p.enabled = (v & 0x80000000u) == 0;
      p.cob_id = v & 0x7FFu;
      return true;
    }
    case 2:
      p.transmission_type = static_cast<std::uint8_t>(v);
      return true;
    // The raw unit is 100 µs: 20 is stored as 2000, and even 0xFFFF gives 6553500, which fits 32
    // bits.
    case 3:
      // Held in full so that a read followed by a write gives the drive back what it had.
      p.inhibit_time_us = (v & 0xFFFFu) * 100u;
      return true;
    case 5:
      p.event_timer_ms = static_cast<std::uint16_t>(v);
      return true;
    case 6:
      p.sync_start = static_cast<std::uint8_t>(v);
      return true;
    default:
      return false;
  }
}

std::string_view to_string(PdoKind kind) { return kind == PdoKind::RPDO ? "RPDO" : "TPDO"; }

std::string to_string(const PdoConfig& pdo) { return fmt::format("{}{}", to_string(pdo.kind), pdo.number); }

std::size_t PdoConfig::used_bytes() const {
  std::size_t used = 0;
  for (const auto& e : mappings) used += e.bit_length / 8;
  return used;
}

std::size_t PdoConfig::free_bytes() const {
  const std::size_t used = used_bytes();
  // The subtraction is unsigned: without the clamp, 9 used bytes would wrap to a huge free space.
  return used > 8 ? 0 : 8 - used;
}

// With n = 5, RPDO 1 gets COB-ID 0x205 and TPDO 1 gets 0x185. PDOs 1 and 2 of each kind start
// enabled, and TPDO 2 already fills its frame (4 + 2 + 2 bytes); PDOs 3 and 4 start disabled and
// empty.
std::vector<PdoConfig> default_pdo_layout(std::uint8_t n) {
  using K = PdoKind;
  using T = DataType;
  return {
      make_pdo(K::RPDO, 1, 0x200u + n, true, 254, 0, 0,
               {m(0x6040, T::UNSIGNED16, 16, "Controlword"), m(0x60FF, T::INTEGER32, 32, "Target velocity")}),
      // 0x6081 is mapped with 16 bits so that the three objects fit in 7 bytes.
      make_pdo(K::RPDO, 2, 0x300u + n, true, 1, 0, 0,
               {m(0x6060, T::INTEGER8, 8, "Modes of operation"), m(0x607A, T::INTEGER32, 32, "Target position"),
                m(0x6081, T::UNSIGNED32, 16, "Profile velocity")}),
      make_pdo(K::TPDO, 1, 0x180u + n, true, 254, 2000, 5,
               {m(0x6041, T::UNSIGNED16, 16, "Statusword"), m(0x6064, T::INTEGER32, 32, "Position actual")}),
      make_pdo(K::TPDO, 2, 0x280u + n, true, 254, 3000, 10,
               {m(0x606C, T::INTEGER32, 32, "Velocity actual"), m(0x6077, T::INTEGER16, 16, "Torque actual"),
                m(0x6078, T::UNSIGNED16, 16, "Current actual")}),
      make_pdo(K::RPDO, 3, 0x400u + n, false, 254, 0, 0, {}),
      make_pdo(K::RPDO, 4, 0x500u + n, false, 1, 100, 0, {}),
      make_pdo(K::TPDO, 3, 0x380u + n, false, 254, 5000, 20, {}),
      make_pdo(K::TPDO, 4, 0x480u + n, false, 254, 0, 50, {}),
  };
}

bool pdo_mapping_add(PdoConfig& pdo, const OdEntry& entry) {
  if (!entry.data_type.is_scalar()) return false;
  // With 6 bytes used, a 16-bit object still fits and a 32-bit one is refused, leaving the PDO
  // untouched.
  if (pdo.free_bytes() < entry.data_type.size()) return false;
  pdo.mappings.push_back(entry_from_od(entry));
  return true;
}

bool pdo_mapping_replace(PdoConfig& pdo, std::size_t position, const OdEntry& entry) {
  if (position >= pdo.mappings.size() || !entry.data_type.is_scalar()) return false;
  // The outgoing entry's bytes count as free, so a full PDO can still swap one 16-bit object for
  // another.
  const std::size_t room = pdo.free_bytes() + pdo.mappings[position].bit_length / 8;
  if (room < entry.data_type.size()) return false;
  pdo.mappings[position] = entry_from_od(entry);
  return true;
}

std::optional<PdoMappingEntry> pdo_mapping_remove(PdoConfig& pdo, std::size_t position) {
  if (position >= pdo.mappings.size()) return std::nullopt;
  // Moved out before the erase, which shifts the later entries down by one position.
  PdoMappingEntry removed = std::move(pdo.mappings[position]);
  pdo.mappings.erase(pdo.mappings.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

// Merges rather than replaces: a known object keeps its position and takes the new width, an
// unknown one is appended, and nothing is removed. The work is done on a copy, so a result over 8
// bytes gives nullopt and leaves the caller's PDO as it was.
std::optional<PdoConfig> apply_mapping_read(const PdoConfig& pdo, std::span<const MappingItem> items,
                                            const std::vector<OdEntry>& od) {
  PdoConfig copy = pdo;
  copy.enabled = true;
  for (const MappingItem& item : items) {
    auto it = std::find_if(copy.mappings.begin(), copy.mappings.end(), [&](const PdoMappingEntry& e) {
      return e.index == item.index && e.sub_index == item.sub_index;
    });
    if (it != copy.mappings.end()) {
      it->bit_length = item.bit_length;
    } else {
      copy.mappings.push_back(mapping_entry_from_device(od, item.index, item.sub_index, item.bit_length));
    }
  }
  if (copy.used_bytes() > 8) return std::nullopt;
  return copy;
}

// Returns true when the value belongs to a known PDO, even if it is ignored or only stored for
// later; false means that no PDO has this index, or that the communication sub-index is not
// handled.
bool apply_pdo_comm_param(std::vector<PdoConfig>& pdos, const std::vector<OdEntry>& od, MappingCounts& counts,
                          std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  auto comm = std::find_if(pdos.begin(), pdos.end(), [&](const PdoConfig& p) { return p.comm_index == index; });
  if (comm != pdos.end()) return apply_comm_value(*comm, sub, value);

  auto map = std::find_if(pdos.begin(), pdos.end(), [&](const PdoConfig& p) { return p.mapping_index == index; });
  if (map == pdos.end()) return false;
  MappingRead& read = counts[index];
  // After a count, the mapping is taken once every entry is read: until then it stays the one
  // recorded before, so that no frame is decoded by a part of the new one.
  if (sub == 0) {
    read.count = static_cast<std::uint8_t>(value);
    read.entries.clear();
    read.reread = false;
    // With a count of 0 no entry will follow to trigger the rebuild, so the mapping is emptied
    // here.
    if (value == 0) map->mappings.clear();
    return true;
  }
  // Without a count, up to 8 entries are accepted and the mapping is rebuilt after each one, as
  // there is no total to wait for.
  const std::uint8_t announced = read.count.value_or(8);
  if (sub > announced) return true;
  read.entries[sub] = value;
  if (read.count && !mapping_read_complete(counts, index)) return true;
  // Built from the replies by sub-index: an ignored (zero-length) or failed sub-index leaves
  // no gap that would drop the entries after it, and a repeated reply replaces.
  map->mappings.clear();
  for (const auto& [s, v] : read.entries) {
    // An entry packs index, sub-index and width: 0x60410010 is object 0x6041, sub-index 0, 16
    // bits.
    const auto bits = static_cast<std::uint8_t>(v & 0xFFu);
    if (s > announced || bits == 0) continue;
    map->mappings.push_back(
        mapping_entry_from_device(od, static_cast<std::uint16_t>(v >> 16), static_cast<std::uint8_t>((v >> 8) & 0xFFu), bits));
  }
  return true;
}

// False until a count is known; a count of 0 is complete at once, because the loop has nothing to
// check.
bool mapping_read_complete(const MappingCounts& counts, std::uint16_t mapping_index) {
  const auto it = counts.find(mapping_index);
  if (it == counts.end() || !it->second.count) return false;
  // The counter is wider than the count: an 8-bit one would wrap at a count of 255 and never end
  // the loop.
  for (unsigned s = 1; s <= *it->second.count; ++s) {
    if (!it->second.entries.contains(static_cast<std::uint8_t>(s))) return false;
  }
  return true;
}

}  // namespace data
