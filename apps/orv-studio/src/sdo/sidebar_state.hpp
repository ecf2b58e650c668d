#pragma once
// The sidebar's state in App: its width and splitter drag, the section shown, the dictionary list's
// filter, groups, scroll and hover, the value editors' typed texts and widget requests, and the
// background poll that fills the list's values.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "message.hpp"

/// The sidebar splitter drag.
struct SidebarDrag {
  bool dragging = false;
  std::optional<float> origin_x;  ///< cursor x of the first move of the drag
  float start_width = 340;        ///< the width when the drag began
  bool operator==(const SidebarDrag&) const = default;
};

/// A scrolled list: the offset and, once known, the viewport height.
struct ScrollState {
  float offset = 0;
  std::optional<float> viewport;
  bool operator==(const ScrollState&) const = default;
};

namespace sdo {

/// The sidebar and its dictionary browser.
struct SidebarState {
  float width = 340;
  float min_width = 260;
  float max_width = 540;
  SidebarDrag drag;
  bool hidden = false;
  SidebarSection section = SidebarSection::OdList;
  std::map<std::size_t, std::string> editor_texts;    ///< uncommitted value-editor texts by row
  std::optional<std::size_t> editor_active;           ///< the OD row whose value editor is active
  std::optional<std::size_t> editor_focus_request;    ///< select all text of that row's editor
  std::optional<std::size_t> editor_followup_request; ///< ask whether that row's editor has the focus
  ScrollState od_list_scroll;
  ScrollState mode_params_scroll;
  float od_content_height = 0;  ///< the OD list's content height (sdo::od_list_content_height)
  bool od_scroll_clamp = false;
  bool splitter_hovered = false;
  bool eds_picker_hovered = false;
  std::array<bool, 3> od_groups_collapsed{};   ///< per category section: header only
  bool od_group_hovered = false;               ///< pointer over the pinned section header
  std::set<std::uint16_t> od_expanded;         ///< objects shown open while the filter is empty
  std::string od_filter_text;
  std::optional<std::size_t> od_hovered_row;

  // -- the dictionary poll --
  static constexpr std::int8_t kNoPollMode = 11;
  std::map<std::uint8_t, std::set<std::pair<std::uint16_t, std::uint8_t>>> od_polled;  ///< node -> objects done
  bool od_poll_needed = true;
  std::uint32_t od_poll_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_od_poll;
  std::int8_t od_poll_mode = kNoPollMode;  ///< the mode the parameter list was last polled for
};

}  // namespace sdo
