/*
 * Turns an already parsed EDS file into what the rest of the program works with: sorted dictionary
 * entries, default PDO settings, one device record, identity numbers and a readable summary of
 * what was lost in reading. Nothing here changes the file. Lookups go through one keyed search by
 * index and sub-index, and a number that is absent or unreadable becomes nullopt or a stated
 * default, not an error. Defaults may depend on the node through $NODEID, so the functions that
 * resolve them take the node id, and their results hold for that node alone.
 */
#include "eds/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/i18n.hpp"

namespace eds {

namespace {

using data::DataType;

// Nullopt covers both a missing record and a default that does not parse. parse_eds_int refuses
// text starting with '$', so a "$NODEID+..." default has no number here; a COB-ID has to go
// through eval_node_id_expr instead.
std::optional<std::uint32_t> number_of(const EdsFile& f, std::uint16_t index, std::uint8_t sub) {
  const EdsObject* o = find_object(f, index, sub);
  if (!o) return std::nullopt;
  return parse_eds_int(o->default_value);
}

// Missing and unreadable both come back as 0, which eds_identity takes as "not given".
std::uint32_t info_number(const EdsFile& f, const char* key) {
  const auto it = f.device_info.find(key);
  if (it == f.device_info.end()) return 0;
  return parse_eds_int(it->second).value_or(0);
}

// "0x2000, 0x2001, …": the first few, enough to find the place in the file.
std::string index_list(const std::vector<std::uint16_t>& indexes) {
  constexpr std::size_t kShown = 8;
  std::string out;
  for (std::size_t i = 0; i < indexes.size() && i < kShown; ++i) out += fmt::format("{}0x{:04X}", i ? ", " : "", indexes[i]);
  if (indexes.size() > kShown) out += ", …";
  return out;
}

// Yields four PDOs whatever the file holds; one without a COB-ID record comes back disabled.
// Mapping records lie 0x200 above the communication records and PDO numbers start at 1, so RPDO 2
// reads 0x1401 and 0x1601, TPDO 4 reads 0x1803 and 0x1A03.
std::vector<data::PdoConfig> default_pdos(const EdsFile& f, std::uint8_t node, data::PdoKind kind) {
  const std::uint16_t comm = kind == data::PdoKind::RPDO ? 0x1400 : 0x1800;
  std::vector<data::PdoConfig> out;
  out.reserve(4);
  for (std::uint8_t k = 1; k <= 4; ++k) {
    out.push_back(parse_eds_pdo(f, static_cast<std::uint16_t>(comm + k - 1),
                                static_cast<std::uint16_t>(comm + 0x200 + k - 1), kind, node, k));
  }
  return out;
}

/// BOOLEAN to REAL32: the types whose width the studio knows.
bool known_width(std::uint16_t code) { return code >= 0x01 && code <= 0x08; }

}  // namespace

// Codes outside the table also come back as UNSIGNED32, so the result cannot tell a real 32-bit
// type from an unknown one. Callers that depend on the width test the code with known_width as
// well.
data::DataType data_type_from_code(std::uint16_t code) {
  switch (code) {
    case 0x01: return DataType::BOOLEAN;
    case 0x02: return DataType::INTEGER8;
    case 0x03: return DataType::INTEGER16;
    case 0x04: return DataType::INTEGER32;
    case 0x05: return DataType::UNSIGNED8;
    case 0x06: return DataType::UNSIGNED16;
    case 0x07: return DataType::UNSIGNED32;
    case 0x08: return DataType::REAL32;
    case 0x09: return DataType::VISIBLE_STRING;
    case 0x0A: return DataType::OCTET_STRING;
    case 0x0B: return DataType::UNICODE_STRING;
    default: return DataType::UNSIGNED32;
  }
}

// The numbers are those access_code in the reader assigns, so the two tables must change together.
// The reader gives 5 to "const" and to text it does not recognise, which lands in the default.
data::AccessType access_from_code(std::uint8_t code) {
  using data::AccessType;
  switch (code) {
    case 0: return AccessType::Ro;
    case 1: return AccessType::Wo;
    case 2: return AccessType::Rw;
    case 3: return AccessType::Rww;
    case 4: return AccessType::Rwr;
    default: return AccessType::Const;
  }
}

// The pointer refers into f.objects: it must not outlive the file or the record's removal.
// object_key leaves the suffix off for sub-index 0, so 0x1018 sub 0 is looked up as "1018" and sub
// 1 as "1018sub01".
const EdsObject* find_object(const EdsFile& f, std::uint16_t index, std::uint8_t sub) {
  const auto it = f.objects.find(object_key(index, sub));
  return it == f.objects.end() ? nullptr : &it->second;
}

// Index 0 marks a section whose name gave no usable index, such as [12345], which exceeds 0xFFFF.
// A file holding nothing but such records counts as having no objects.
bool has_objects(const EdsFile& f) {
  return std::any_of(f.objects.begin(), f.objects.end(), [](const auto& o) { return o.second.index != 0; });
}

std::vector<data::OdEntry> od_entries(const EdsFile& f, std::uint8_t node) {
  std::vector<data::OdEntry> out;
  out.reserve(f.objects.size());
  for (const auto& [key, o] : f.objects) {
    if (o.index == 0) continue;
    data::OdEntry e;
    e.name = o.name;
    e.object_name = o.object_name;
    e.index = o.index;
    e.sub_index = o.sub_index;
    // A default that mentions $NODEID is resolved for this node: "$NODEID+0x200" on node 5 becomes
    // "0x00000205". Other defaults keep the file's own spelling.
    e.default_value = data::text::ascii_lower(o.default_value).find("$nodeid") != std::string::npos
                          ? fmt::format("0x{:08X}", eval_node_id_expr(o.default_value, node))
                          : o.default_value;
    e.unit = o.unit.value_or("");
    // Only types whose width the studio knows can be mapped: a 64-bit object taken as UNSIGNED32
    // would be offered, written and decoded as 32 bits.
    e.pdo_mappable = o.pdo_mapping && known_width(o.data_type_code);
    e.access = access_from_code(o.access_code);
    e.data_type = data_type_from_code(o.data_type_code);
    e.category = data::category_of(o.index);
    out.push_back(std::move(e));
  }
  // Orders by number, so the result does not rest on how the container iterates.
  std::stable_sort(out.begin(), out.end(), [](const data::OdEntry& a, const data::OdEntry& b) {
    return a.index != b.index ? a.index < b.index : a.sub_index < b.sub_index;
  });
  return out;
}

// Gives exactly one node, with a fixed id and state because the file describes a device type, not
// a live node. "Unknown" stands in for a missing key; a key present with an empty value stays
// empty.
std::vector<data::NodeInfo> eds_device_nodes(const EdsFile& f) {
  const auto text = [&](const char* key) {
    const auto it = f.device_info.find(key);
    return it == f.device_info.end() ? std::string("Unknown") : it->second;
  };
  return {data::NodeInfo{.name = text("VendorName"), .model = text("ProductName"), .last_emcy = 0,
                         .state = data::NodeState::Operational, .node_id = 1}};
}

data::PdoConfig parse_eds_pdo(const EdsFile& f, std::uint16_t c, std::uint16_t m, data::PdoKind kind,
                              std::uint8_t node, std::uint8_t number) {
  data::PdoConfig p;
  p.kind = kind;
  p.number = number;
  p.comm_index = c;
  p.mapping_index = m;

  const EdsObject* cob = find_object(f, c, 1);
  // Evaluated per node, since COB-IDs are usually written relative to $NODEID. A missing record
  // evaluates to 0.
  const std::uint32_t v = eval_node_id_expr(cob ? std::string_view(cob->default_value) : std::string_view(), node);
  // The low 11 bits are the CAN identifier and bit 31 set means the PDO is not valid.
  // "$NODEID+0x80000200" on node 5 gives 0x80000205: COB-ID 0x205, disabled.
  p.cob_id = v & 0x7FFu;
  // A PDO the file does not describe (or gives COB-ID 0, which is NMT's) is not one the drive is
  // said to have: never "enabled" on COB-ID 0x000.
  p.enabled = cob && p.cob_id != 0 && (v & 0x80000000u) == 0;
  // Without a record the type is 255, event-driven, while the timers and the sync start below fall
  // back to 0.
  p.transmission_type = static_cast<std::uint8_t>(number_of(f, c, 2).value_or(255));
  // Units of 100 µs in 16 bits, held whole in microseconds.
  p.inhibit_time_us = std::min<std::uint32_t>(number_of(f, c, 3).value_or(0), 0xFFFFu) * 100u;
  p.event_timer_ms = static_cast<std::uint16_t>(number_of(f, c, 5).value_or(0));
  p.sync_start = static_cast<std::uint8_t>(number_of(f, c, 6).value_or(0));

  const auto count = static_cast<std::uint8_t>(number_of(f, m, 0).value_or(0));
  // The counter is wider than count on purpose: an 8-bit one would wrap at 255 and never pass a
  // count of 255.
  for (unsigned j = 1; j <= count; ++j) {
    const auto w = number_of(f, m, static_cast<std::uint8_t>(j));
    // An entry that is missing or unreadable is passed over, so mappings can hold fewer items than
    // sub 0 announces.
    if (!w) continue;
    data::PdoMappingEntry e;
    // A mapping word packs index, sub-index and length in bits: 0x60400010 is object 0x6040, sub
    // 0, 16 bits. The length is taken from here, not from the target's type.
    e.index = static_cast<std::uint16_t>(*w >> 16);
    e.sub_index = static_cast<std::uint8_t>((*w >> 8) & 0xFFu);
    e.bit_length = static_cast<std::uint8_t>(*w & 0xFFu);
    if (const EdsObject* target = find_object(f, e.index, e.sub_index)) {
      e.name = target->name;
      // A type of no known width (a 64-bit one) is no 32-bit number: its bytes are raw.
      e.data_type = known_width(target->data_type_code) ? data_type_from_code(target->data_type_code)
                                                        : DataType(DataType::OCTET_STRING);
    } else {
      // The target is not in the file, so the entry keeps its place and length under a name made
      // from its address, such as "6040:00".
      e.name = fmt::format("{:04X}:{:02X}", e.index, e.sub_index);
      e.data_type = DataType::UNSIGNED32;
    }
    p.mappings.push_back(std::move(e));
  }
  return p;
}

std::vector<data::PdoConfig> eds_default_rpdos(const EdsFile& f, std::uint8_t node) {
  return default_pdos(f, node, data::PdoKind::RPDO);
}

std::vector<data::PdoConfig> eds_default_tpdos(const EdsFile& f, std::uint8_t node) {
  return default_pdos(f, node, data::PdoKind::TPDO);
}

// Object 0x6502 holds the supported drive modes as a bit mask in CiA 402. Nullopt means the file
// does not say, which differs from a mask of 0.
std::optional<std::uint32_t> eds_supported_modes(const EdsFile& f) { return number_of(f, 0x6502, 0); }

// Builds one translated phrase for each kind of gap that occurred and joins them with "; ".
// Nullopt means no gap was recorded, so callers need not test for empty text.
std::optional<std::string> describe_gaps(const EdsFile& f) {
  std::vector<std::string> parts;
  const auto& g = f.gaps;
  if (!g.unlisted_objects.empty())
    parts.push_back(tr("eds.gap.objects", {{"n", std::to_string(g.unlisted_objects.size())},
                                           {"list", index_list(g.unlisted_objects)}}));
  if (g.list_entries != 0) parts.push_back(tr("eds.gap.list_entries", {{"n", std::to_string(g.list_entries)}}));
  if (!g.unreadable_objects.empty())
    parts.push_back(tr("eds.gap.unreadable", {{"n", std::to_string(g.unreadable_objects.size())},
                                              {"list", index_list(g.unreadable_objects)}}));
  // Adds nothing for an empty list. The text shows eight records at most, as index_list does, but
  // "n" is the full number.
  const auto records = [&](const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::string shown;
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) shown += (i ? ", " : "") + list[i];
    if (list.size() > 8) shown += ", …";
    parts.push_back(tr(key, {{"n", std::to_string(list.size())}, {"list", shown}}));
  };
  records("eds.gap.bad_type", g.bad_types);
  records("eds.gap.bad_limits", g.bad_limits);
  records("eds.gap.bad_default", g.bad_defaults);
  if (g.cut_in) parts.push_back(tr("eds.gap.cut_in", {{"section", *g.cut_in}}));
  if (f.objects_left_out != 0)
    parts.push_back(tr("eds.gap.past_limit",
                       {{"left", std::to_string(f.objects_left_out)}, {"max", std::to_string(kMaxObjects)}}));
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::uint32_t eds_object_default_u32(const EdsFile& f, std::uint8_t sub) {
  return number_of(f, 0x1018, sub).value_or(0);
}

// The identity object 0x1018 wins over the DeviceInfo section, and a 0 there counts as not given:
// a vendor default of 0 falls through to VendorNumber. If both are missing the field stays 0.
EdsIdentity eds_identity(const EdsFile& f) {
  EdsIdentity id;
  id.vendor = eds_object_default_u32(f, 1);
  if (id.vendor == 0) id.vendor = info_number(f, "VendorNumber");
  id.product = eds_object_default_u32(f, 2);
  if (id.product == 0) id.product = info_number(f, "ProductNumber");
  id.revision = eds_object_default_u32(f, 3);
  if (id.revision == 0) id.revision = info_number(f, "RevisionNumber");
  // The serial number has no DeviceInfo fallback here, so 0 means the object gave none.
  id.serial = eds_object_default_u32(f, 4);
  return id;
}

}  // namespace eds
