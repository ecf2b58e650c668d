/*
 * Turns the flat object-dictionary entry list into the rows of the three sidebar sections and
 * derives the list's geometry from those rows. build_od_groups is the base: section heights, the
 * positions near the viewport and the flattened items all start from its result, so filtering and
 * grouping are decided in one place. The functions keep no state between calls; filter, expanded
 * set, collapsed flags and scroll offset are passed in each time. Grouping relies on the entries
 * of one object being neighbours within their category.
 */
#include "sdo/od_list.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/i18n.hpp"

namespace sdo {

namespace {

// The order fixes the section numbers: the place in this array is also the index into SectionRows
// and SectionFlags and the number section_label takes.
constexpr data::OdCategory kCategories[] = {data::OdCategory::Communication, data::OdCategory::DriveProfile,
                                            data::OdCategory::Manufacturer};

using data::text::ascii_lower;
using data::text::trim;
using data::text::trim_start;

OdRow entry_row(std::size_t position, bool in_group) {
  OdRow r;
  r.position = position;
  r.in_group = in_group;
  return r;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Expects `q` already trimmed and lower-cased by the caller. The hex forms are printed in lower
// case for the same reason.
bool matches_lowered(const data::OdEntry& e, std::string_view q) {
  if (q.empty()) return true;
  if (contains(ascii_lower(e.name), q)) return true;
  const auto idx = fmt::format("{:04x}", e.index);
  if (contains(idx, q)) return true;
  // "0x10" finds 0x0010 as well as 0x1000–0x10FF: the prefixed form is also tried unpadded.
  if (contains("0x" + idx, q) || contains(fmt::format("0x{:x}", e.index), q)) return true;
  // Index 0x1018 with sub-index 2 gives "1018:02", so "18:02" finds it.
  return contains(fmt::format("{}:{:02x}", idx, e.sub_index), q);
}

}  // namespace

std::string section_label(std::uint8_t category) {
  switch (category) {
    case 0: return tr("sidebar.group.communication");
    case 1: return tr("sidebar.group.profile");
    default: return tr("sidebar.group.manufacturer");
  }
}

bool blank_filter(std::string_view filter) { return trim(filter).empty(); }

bool od_entry_matches(const data::OdEntry& entry, std::string_view filter) {
  return matches_lowered(entry, ascii_lower(trim(filter)));
}

// Collects the positions of neighbouring entries with the same index in `run` and lets `flush`
// turn each finished run into rows. Every path through `flush` leaves the run empty for the next
// object.
std::vector<OdRow> build_od_groups(const std::vector<data::OdEntry>& entries, data::OdCategory category,
                                   std::string_view filter, const ExpandedSet& expanded) {
  const std::string q = ascii_lower(trim(filter));
  std::vector<OdRow> rows;
  std::vector<std::size_t> run;
  auto flush = [&] {
    if (run.empty()) return;
    const auto& first = entries[run.front()];
    // One entry with a sub-index other than 0 is enough to make the object a group.
    const bool group = std::any_of(run.begin(), run.end(), [&](std::size_t p) { return entries[p].sub_index != 0; });
    if (!group) {
      // Repeated sub-index 0 entries of one object show once.
      if (matches_lowered(first, q)) rows.push_back(entry_row(run.front(), false));
      run.clear();
      return;
    }
    OdRow header;
    header.kind = OdRow::Kind::Header;
    header.index = first.index;
    header.title = first.object_name.value_or(first.name);
    // Counted over the whole run before filtering, so the number in the header does not shrink
    // with the filter. Sub-index 0 is left out, yet it still gets a row when the group is open:
    // subs 0 to 4 count 4 but show 5 rows.
    header.count = static_cast<std::size_t>(
        std::count_if(run.begin(), run.end(), [&](std::size_t p) { return entries[p].sub_index != 0; }));
    std::vector<std::size_t> kept;
    if (q.empty()) {
      // Only without a filter does the expanded set decide. A filter opens the group whatever the
      // set says and leaves the set untouched.
      header.expanded = expanded.contains(first.index);
      if (header.expanded) kept = run;
    } else {
      header.expanded = true;
      // A hit in the title keeps every entry of the object, including those that would not match
      // by themselves.
      if (contains(ascii_lower(header.title), q)) {
        kept = run;
      } else {
        for (std::size_t p : run)
          if (matches_lowered(entries[p], q)) kept.push_back(p);
      }
      if (kept.empty()) {
        run.clear();
        return;
      }
    }
    rows.push_back(std::move(header));
    for (std::size_t p : kept) rows.push_back(entry_row(p, true));
    run.clear();
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].category != category) continue;
    if (!run.empty() && entries[run.front()].index != entries[i].index) flush();
    run.push_back(i);
  }
  // The last run has no following entry with another index to close it.
  flush();
  return rows;
}

SectionRows build_sections(const std::vector<data::OdEntry>& entries, std::string_view filter,
                           const ExpandedSet& expanded) {
  SectionRows out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = build_od_groups(entries, kCategories[c], filter, expanded);
  return out;
}

// Three rows give 34 + 3 * 40 = 154 open and 34 collapsed.
float section_height(const std::vector<OdRow>& rows, bool collapsed) {
  if (rows.empty()) return 0;
  return kSectionHeaderPx + (collapsed ? 0 : kRowPx * static_cast<float>(rows.size()));
}

float od_list_content_height(const std::vector<data::OdEntry>& entries, const SectionFlags& collapsed,
                             std::string_view filter, const ExpandedSet& expanded) {
  const auto sections = build_sections(entries, filter, expanded);
  float h = 0;
  for (std::size_t c = 0; c < 3; ++c) h += section_height(sections[c], collapsed[c]);
  return h;
}

// Walks the rows from the top, with `t` as the running bottom edge. Offset 200 and viewport 400
// give the band 120 to 680: in a first open section the row at 114–154 is kept, the one at 74–114
// is not.
std::vector<std::size_t> visible_od_positions(const std::vector<data::OdEntry>& entries, const SectionFlags& collapsed,
                                              std::string_view filter, float offset, std::optional<float> viewport,
                                              const ExpandedSet& expanded) {
  const float lower_px = std::max(offset - kPollMarginPx, 0.0f);
  const std::optional<float> upper_px =
      viewport ? std::optional<float>(offset + *viewport + kPollMarginPx) : std::nullopt;
  std::vector<std::size_t> out;
  float t = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto rows = build_od_groups(entries, kCategories[c], filter, expanded);
    if (rows.empty()) continue;
    t += kSectionHeaderPx;
    if (collapsed[c]) continue;
    for (const auto& r : rows) {
      const float top = t;
      t += kRowPx;
      // Tops only grow from here on, so no later row or section can reach the band.
      if (upper_px && top >= *upper_px) return out;
      if (t > lower_px && r.kind == OdRow::Kind::Entry) out.push_back(r.position);
    }
  }
  return out;
}

// Tested from the last section upwards, so the lowest one that has begun wins. An empty section
// has height 0: with heights 154 and 0, y = 153 pins section 0 and y = 154 pins section 2 if it
// has rows.
std::optional<std::uint8_t> pinned_section(const SectionRows& sections, const SectionFlags& collapsed, float y) {
  const float h0 = section_height(sections[0], collapsed[0]);
  const float h1 = section_height(sections[1], collapsed[1]);
  if (!sections[2].empty() && y >= h0 + h1) return 2;
  if (!sections[1].empty() && y >= h0) return 1;
  if (!sections[0].empty() && y >= 0) return 0;
  return std::nullopt;
}

// Content 500 in a viewport of 400 allows at most 100: offset 150 returns 100, while 100.3 is
// within the tolerance and returns none.
std::optional<float> clamped_scroll(float content_height, float offset, float viewport) {
  const float max = std::max(content_height - viewport, 0.0f);
  const float y = std::min(offset, max);
  if (std::fabs(y - offset) > 0.5f) return y;
  return std::nullopt;
}

std::vector<OdListItem> flatten(const SectionRows& sections, const SectionFlags& collapsed) {
  std::vector<OdListItem> out;
  for (std::size_t c = 0; c < 3; ++c) {
    if (sections[c].empty()) continue;
    OdListItem section;
    section.kind = OdListItem::Kind::Section;
    section.category = static_cast<std::uint8_t>(c);
    section.collapsed = collapsed[c];
    out.push_back(section);
    if (collapsed[c]) continue;
    for (const auto& r : sections[c])
      out.push_back({.kind = r.kind == OdRow::Kind::Header ? OdListItem::Kind::Header : OdListItem::Kind::Entry,
                     .category = static_cast<std::uint8_t>(c),
                     .row = r});
  }
  return out;
}

// ---- entry rows ------------------------------------------------------------------------------

std::string_view access_label(data::AccessType a) {
  using A = data::AccessType;
  switch (a) {
    case A::Ro: return "RO";
    case A::Rw: return "RW";
    case A::Wo: return "WO";
    case A::Rww: return "RWW";
    case A::Rwr: return "RWR";
    case A::Const: return "CONST";
  }
  // Reached only when `a` holds a value outside the enumerators above.
  return "RO";
}

bool shows_value_input(const data::OdEntry& e) {
  using A = data::AccessType;
  return e.access != A::Ro && e.access != A::Const && e.data_type.is_scalar();
}

bool readable_on_press(const data::OdEntry& e) {
  return e.access != data::AccessType::Wo && e.access != data::AccessType::Const;
}

// Polling is tested first and so wins even when the row is disabled or its value has already
// arrived.
ReadMark read_mark(const data::OdEntry& e, bool enabled, bool received, bool polling) {
  if (polling) return ReadMark::Polling;
  using A = data::AccessType;
  const bool readable = e.access == A::Ro || e.access == A::Rw || e.access == A::Rww || e.access == A::Rwr;
  if (enabled && readable && !received) return ReadMark::Unknown;
  return ReadMark::None;
}

}  // namespace sdo
