#pragma once
// The object-dictionary list of the sidebar as plain data: which rows each category section
// shows (objects grouped by index, filtered by text), the list's pixel geometry that the scroll
// bookkeeping and the automatic poll rely on. No Qt here;
// sdo/od_list_view.cpp paints exactly these rows at exactly these heights.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/od.hpp"

namespace sdo {

inline constexpr float kSectionHeaderPx = 34;  ///< the header button (33) and its divider
inline constexpr float kRowPx = 40;            ///< group headers and entry rows
inline constexpr float kPollMarginPx = 80;     ///< rows this close to the viewport count as visible

/// One collapsed flag per category (Communication, Drive profile, Manufacturer).
using SectionFlags = std::array<bool, 3>;
using ExpandedSet = std::set<std::uint16_t>;

/// One row of a section: the header of an object with sub-indices, or one entry.
struct OdRow {
  enum class Kind : std::uint8_t { Header, Entry };
  Kind kind = Kind::Entry;
  // Header
  bool expanded = false;
  std::uint16_t index = 0;
  std::size_t count = 0;  ///< entries of the object with a sub-index other than 0
  std::string title;
  // Entry
  std::size_t position = 0;  ///< into the entry list
  bool in_group = false;
  bool operator==(const OdRow&) const = default;
};

/// The group title in the current language ("Communication (0x1000–0x1FFF)", "Drive profile CiA-402
/// (0x6000–)", "Manufacturer (0x2000–)" in English).
std::string section_label(std::uint8_t category);

/// The filter is empty once its Unicode white space is trimmed.
bool blank_filter(std::string_view filter);

/// Whether `entry` matches the filter: its lower-cased name, its index as four hex digits (with
/// or without "0x") or "index:sub" contain the trimmed, lower-cased filter. An empty filter matches.
bool od_entry_matches(const data::OdEntry& entry, std::string_view filter);

/// The rows of one category section: objects with sub-indices become a header followed (when
/// open) by their entries; a filter keeps matching entries and opens their groups.
std::vector<OdRow> build_od_groups(const std::vector<data::OdEntry>& entries, data::OdCategory category,
                                   std::string_view filter, const ExpandedSet& expanded);

/// The rows of all three sections at once; a section without rows is not shown.
using SectionRows = std::array<std::vector<OdRow>, 3>;
SectionRows build_sections(const std::vector<data::OdEntry>& entries, std::string_view filter,
                           const ExpandedSet& expanded);

/// Height of a section: 0 when it has no rows, 34 collapsed, else 34 + 40 per row.
float section_height(const std::vector<OdRow>& rows, bool collapsed);

/// The list's content height in pixels.
float od_list_content_height(const std::vector<data::OdEntry>& entries, const SectionFlags& collapsed,
                             std::string_view filter, const ExpandedSet& expanded);

/// The entry positions of the rows within 80 px of the viewport, in list order (an unknown
/// viewport height reaches to the end).
std::vector<std::size_t> visible_od_positions(const std::vector<data::OdEntry>& entries, const SectionFlags& collapsed,
                                              std::string_view filter, float offset, std::optional<float> viewport,
                                              const ExpandedSet& expanded);

/// The section whose header is pinned over the list at scroll offset `y`; none when no section
/// is shown.
std::optional<std::uint8_t> pinned_section(const SectionRows& sections, const SectionFlags& collapsed, float y);

/// The offset that keeps the list inside its content, when it differs from `offset` by more
/// than 0.5 px; none when nothing is to be scrolled.
std::optional<float> clamped_scroll(float content_height, float offset, float viewport);

/// One item of the flattened list as the view lays it out.
struct OdListItem {
  enum class Kind : std::uint8_t { Section, Header, Entry };
  Kind kind = Kind::Entry;
  std::uint8_t category = 0;  ///< Section: its category
  bool collapsed = false;     ///< Section
  OdRow row;                  ///< Header and Entry
  bool operator==(const OdListItem&) const = default;
};
/// Every shown section's header followed by its rows unless it is collapsed.
std::vector<OdListItem> flatten(const SectionRows& sections, const SectionFlags& collapsed);
constexpr float item_height(OdListItem::Kind k) { return k == OdListItem::Kind::Section ? kSectionHeaderPx : kRowPx; }

// ---- entry rows ------------------------------------------------------------------------------

/// "RO", "RW", "WO", "RWW", "RWR", "CONST".
std::string_view access_label(data::AccessType a);

/// The row shows a value input (writable scalar) rather than a text.
bool shows_value_input(const data::OdEntry& e);

/// A press on the row reads the object (access other than wo and const).
bool readable_on_press(const data::OdEntry& e);

/// The read-state mark of an entry row.
enum class ReadMark : std::uint8_t { None, Unknown, Polling, Refused };
/// `enabled`: connected with a target node; `received`: the node's value of this object arrived;
/// `polling`: the automatic poll reads this index and sub-index (of whatever node).
ReadMark read_mark(const data::OdEntry& e, bool enabled, bool received, bool polling);

}  // namespace sdo
