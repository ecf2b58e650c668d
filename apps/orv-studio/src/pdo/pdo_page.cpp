/*
 * Computes what a PDO page displays as plain values: table columns and cell texts, row fills, the
 * action bar, the byte bar and the mapping editor. No function here keeps state between calls. The
 * byte bar and the editor both walk the mappings in order and add up entry sizes to get each start
 * byte. Bar labels are fitted with a built-in table of character widths, so no font object is
 * needed.
 */
#include "pdo/pdo_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/od_list.hpp"

namespace pdo {

namespace {

using data::AccessType;
using data::PdoKind;

// Advances of 0x20..0x7E in thousandths of the font size.
constexpr std::uint16_t kAdvance[95] = {
    318, 401, 460, 838, 636, 950, 780, 275, 390, 390, 551, 838, 318, 361, 318, 372,   //
    636, 636, 636, 636, 636, 636, 636, 636, 636, 636, 337, 337, 838, 838, 838, 531,   //
    1000, 684, 686, 698, 770, 632, 575, 775, 752, 339, 295, 656, 557, 907, 760, 787,  //
    605, 787, 695, 635, 611, 732, 684, 989, 685, 611, 685, 390, 372, 390, 838, 500,   //
    500, 613, 635, 550, 635, 615, 352, 635, 634, 278, 278, 579, 278, 974, 634, 612,   //
    635, 635, 413, 521, 392, 634, 592, 818, 592, 592, 525, 636, 551, 636, 838};

// Width at font size 11: 'A' is entry 33 with 684, giving 7.524. The ellipsis and everything from
// U+2E80 up count as a full 11, and other characters outside the table get a flat 7.7.
double char_width(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return kAdvance[c - 0x20] * 11.0 / 1000.0;
  if (c == 0x00B7) return 3.498;
  if (c == 0x2026 || c >= 0x2E80) return 11;
  return 7.7;
}

// Counts code points, not bytes, so the ellipsis counts as one although it takes three bytes in
// UTF-8.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += data::text::decode_utf8(s, i).len) ++n;
  return n;
}

// The sub-index is hexadecimal too: index 0x1A00 with sub-index 16 gives "0x1A00:10".
std::string address(std::uint16_t index, std::uint8_t sub) { return fmt::format("0x{:04X}:{:02X}", index, sub); }

}  // namespace

// ---- table ---------------------------------------------------------------------------------

std::vector<Column> table_columns(PdoKind kind) {
  std::vector<Column> c{{"Status", "pdo.col.status", 82, std::nullopt},
                        {"COB ID", "pdo.col.cob_id", 86, PdoField::CobId},
                        {"Trans\nType", "pdo.col.trans", 80, PdoField::Trans}};
  // Inhibit time and sync start appear for TPDOs only, so an RPDO table has four columns and a
  // TPDO table six.
  if (kind == PdoKind::TPDO) c.push_back({"Inhibit\nTime", "pdo.col.inhibit", 82, PdoField::Inhibit});
  c.push_back({"Event\nTimer", "pdo.col.event", 82, PdoField::Event});
  if (kind == PdoKind::TPDO) c.push_back({"Sync Start\nValue", "pdo.col.sync_start", 72, PdoField::Sync});
  return c;
}

// Returns positions in the full list, not copies, so a row can be used directly as an index into
// pdos. They go stale once that list is reordered.
std::vector<std::size_t> page_rows(const std::vector<data::PdoConfig>& pdos, PdoKind kind) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pdos.size(); ++i)
    if (pdos[i].kind == kind) out.push_back(i);
  return out;
}

std::uint32_t cell_value(const data::PdoConfig& pdo, PdoField field) {
  switch (field) {
    case PdoField::CobId: return pdo.cob_id;
    case PdoField::Trans: return pdo.transmission_type;
    case PdoField::Inhibit: return pdo.inhibit_time_us;
    case PdoField::Event: return pdo.event_timer_ms;
    case PdoField::Sync: return pdo.sync_start;
  }
  return 0;
}

std::string cell_text(const data::PdoConfig& pdo, PdoField field) {
  if (field == PdoField::CobId) return fmt::format("0x{:03X}", pdo.cob_id);
  return std::to_string(cell_value(pdo, field));
}

// Selection wins over hover when both name the same row; an empty optional matches no row.
RowFill row_fill(std::size_t row, std::optional<std::size_t> selected, std::optional<std::size_t> hovered) {
  if (selected == row) return RowFill::Selected;
  if (hovered == row) return RowFill::Hovered;
  return RowFill::Plain;
}

ActionBar action_bar(PdoKind kind, bool ready, bool reading, std::uint32_t read_done, std::uint32_t read_total,
                     bool writing, std::uint32_t write_done, std::uint32_t write_total) {
  const std::string k(data::to_string(kind));
  ActionBar a;
  // A running read leaves the read button enabled but blocks writing, while a running write blocks
  // both.
  a.read_enabled = ready && !writing;
  a.write_enabled = a.read_enabled && !reading;
  a.read_label = reading ? tr("pdo.reading_progress", {{"done", std::to_string(read_done)}, {"total", std::to_string(read_total)}})
                         : tr("pdo.read_config", {{"kind", k}});
  a.write_label = writing
                      ? tr("pdo.writing_progress", {{"done", std::to_string(write_done)}, {"total", std::to_string(write_total)}})
                      : tr("pdo.submit_config", {{"kind", k}});
  a.hint = tr(kind == PdoKind::RPDO ? "pdo.submit_bar_hint.rpdo" : "pdo.submit_bar_hint.tpdo");
  return a;
}

// ---- bytes and candidates --------------------------------------------------------------------

std::string byte_position(std::size_t start, std::uint8_t bits) {
  // Positions count from 0. Anything under 16 bits shows a single byte; a 32-bit entry of four
  // bytes at start 2 gives "B2-5".
  if (bits < 16) return fmt::format("B{}", start);
  return fmt::format("B{}-{}", start, start + entry_bytes(bits) - 1);
}

std::string candidate_label(const data::OdEntry& e) {
  return fmt::format("0x{:04X}  {} · {} bit · {}", e.index, e.name, e.data_type.pdo_bits(), sdo::access_label(e.access));
}

std::vector<MappingCandidate> mapping_candidates(const std::vector<data::OdEntry>& entries, std::size_t budget,
                                                 PdoKind kind) {
  std::vector<MappingCandidate> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The budget is in bytes and is compared in bits: 2 bytes admit a 16-bit entry and refuse a
    // 32-bit one.
    if (!e.data_type.is_scalar() || budget * 8 < e.data_type.pdo_bits()) continue;
    // This range holds the PDO communication and mapping parameters themselves, which are not
    // offered as PDO content.
    if (e.index >= 0x1400 && e.index <= 0x1BFF) continue;
    const auto a = e.access;
    // An RPDO writes into the entry and a TPDO reads from it, so each direction needs matching
    // access. Rww passes for RPDOs only and Rwr for TPDOs only.
    const bool access_ok = kind == PdoKind::RPDO ? (a == AccessType::Rw || a == AccessType::Wo || a == AccessType::Rww)
                                                 : (a == AccessType::Ro || a == AccessType::Rw || a == AccessType::Rwr);
    if (!access_ok || !e.pdo_mappable) continue;
    // The stored number is the position in entries, not in the filtered list.
    out.push_back({candidate_label(e), i});
  }
  return out;
}

// ---- byte bar ----------------------------------------------------------------------------------

double label_width(std::string_view text) {
  double w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = data::text::decode_utf8(text, i);
    w += char_width(c.cp);
    i += c.len;
  }
  return w;
}

std::string fit_label(std::string_view text, double room) {
  if (label_width(text) <= room) return std::string(text);
  if (text.empty()) return {};
  // Reserves the width of the ellipsis first. With "AAAA" (30.096) and room 27, 16 is left, two
  // letters fit and the result is "AA…". Cutting by whole code points keeps the UTF-8 valid. With
  // less than 11 of room the ellipsis is still returned, so the result can be wider than room.
  double left = room - 11;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto c = data::text::decode_utf8(text, end);
    const double w = char_width(c.cp);
    if (w > left) break;
    left -= w;
    end += c.len;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::vector<BarSegment> free_bytes_bar(const data::PdoConfig& pdo, double width) {
  const std::size_t free = pdo.free_bytes();
  const std::size_t segments = pdo.mappings.size() + (free > 0 ? 1 : 0);
  // The check for zero segments keeps the unsigned subtraction from wrapping around.
  const double separators = segments > 0 ? static_cast<double>(segments - 1) : 0;
  // Each gap between segments takes 2 from the width and the rest is shared over 8 bytes. With
  // width 400 and three segments, 396 remains, so a 2-byte entry gets 99, less 9.5, which leaves
  // 89.5 for its label.
  const double avail = std::max(width - 2 * separators, 0.0);
  std::vector<BarSegment> out;
  std::size_t start = 0;
  for (const auto& m : pdo.mappings) {
    const std::size_t b = entry_bytes(m.bit_length);
    const double room = std::max(static_cast<double>(b) * avail / 8 - 9.5, 0.0);
    std::string label;
    // Tries the full name, then a shortened one, then the address. The shortened name must have
    // more than four characters including the ellipsis, so at least four of the name survive; the
    // address may itself be cut.
    if (label_width(m.name) <= room) {
      label = m.name;
    } else if (auto cut = fit_label(m.name, room); char_count(cut) > 4) {
      label = std::move(cut);
    } else {
      label = fit_label(address(m.index, m.sub_index), room);
    }
    BarSegment s;
    s.label = std::move(label);
    // Holds the full name, address and byte position regardless of how far the label was
    // shortened.
    s.tooltip = fmt::format("{}/{}({}) · {}", address(m.index, m.sub_index), m.name, m.data_type.short_name(),
                            byte_position(start, m.bit_length));
    s.bytes = b;
    out.push_back(std::move(s));
    start += b;
  }
  if (free > 0) {
    const std::string full = free == 1 ? tr("pdo.free_bytes_one") : tr("pdo.free_bytes_many", {{"n", std::to_string(free)}});
    BarSegment s;
    s.label = fit_label(full, std::max(static_cast<double>(free) * avail / 8 - 9.5, 0.0));
    // The free segment gets a tooltip only when its label was cut.
    if (s.label != full) s.tooltip = full;
    s.bytes = free;
    s.free = true;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- mapping editor ----------------------------------------------------------------------------

MappingEditor mapping_editor(const data::PdoConfig& pdo, const std::vector<data::OdEntry>& entries) {
  MappingEditor ed;
  const std::size_t used = pdo.used_bytes(), free = pdo.free_bytes();
  ed.title = tr("pdo.detail_title", {{"name", data::to_string(pdo)}});
  ed.info = tr("pdo.map_editor_info", {{"cob", fmt::format("0x{:03X}", pdo.cob_id)},
                                       {"used", std::to_string(used)},
                                       {"free", std::to_string(free)},
                                       {"count", std::to_string(pdo.mappings.size())}});
  std::size_t start = 0;
  for (const auto& m : pdo.mappings) {
    const std::size_t b = entry_bytes(m.bit_length);
    EditorLine line;
    line.bytes = byte_position(start, m.bit_length);
    // Replacing a mapping gives back its own bytes, so they count towards the budget: with 2 free,
    // a 4-byte entry may be exchanged for one of up to 6 bytes. The budget is capped at the 8
    // bytes of a PDO.
    line.candidates = mapping_candidates(entries, std::min<std::size_t>(free + b, 8), pdo.kind);
    if (line.candidates.empty()) {
      line.current = fmt::format("{}/{}({})", address(m.index, m.sub_index), m.name, m.data_type.short_name());
    } else if (const auto* e = data::find_entry(entries, m.index, m.sub_index)) {
      // Uses the same function as the candidate list, so the current text is identical to that
      // entry's label when it is listed. A mapping not found in the dictionary is described from
      // its own fields below.
      line.current = candidate_label(*e);
    } else {
      line.current = fmt::format("{}  {} · {} bit", address(m.index, m.sub_index), m.name, m.bit_length);
    }
    ed.lines.push_back(std::move(line));
    start += b;
  }
  // A new entry goes behind the used bytes: 5 used and 3 free give "B5-7", 7 used and 1 free give
  // "B7".
  ed.add.bytes = free == 0 ? "—" : free == 1 ? fmt::format("B{}", used) : fmt::format("B{}-{}", used, used + free - 1);
  if (free > 0) ed.add.candidates = mapping_candidates(entries, free, pdo.kind);
  // Also applies to a full PDO, whose candidate list was left empty above.
  if (ed.add.candidates.empty()) ed.add.current = tr("pdo.no_mappable");
  ed.add_placeholder = tr("pdo.search_add", {{"n", std::to_string(free)}});
  return ed;
}

}  // namespace pdo
