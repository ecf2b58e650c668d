// The dispatch of the sidebar: the splitter, the EDS picker, the shape and scroll state of the
// object-dictionary list, the value editors and the single read of a row.

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "app.hpp"
#include "dispatch/overload.hpp"
#include "orv_common/i18n.hpp"

bool App::update_sidebar(Message& message) {
  // A change of what the list shows may bring unread rows into view.
  auto reshaped = [this] {
    od_group_hovered = false;
    od_poll_needed = true;
  };
  return std::visit(
      Overload{
          [this](const Message::SidebarDragStarted&) {
            if (!sidebar_drag.dragging) sidebar_drag = {true, std::nullopt, sidebar_width};
            return true;
          },
          [this](const Message::SidebarDragMoved& m) {
            if (!sidebar_drag.dragging) return true;
            if (!sidebar_drag.origin_x)
              sidebar_drag.origin_x = m.x;
            else
              sidebar_width = std::clamp(sidebar_drag.start_width + (m.x - *sidebar_drag.origin_x), sidebar_min_width,
                                         sidebar_max_width);
            return true;
          },
          [this](const Message::SidebarDragEnded&) {
            if (!sidebar_drag.dragging) return true;
            sidebar_drag.dragging = false;
            sidebar_drag.origin_x.reset();
            status_text = tr("status.sidebar_width", {{"w", fmt::format("{}", sidebar_width)}});
            return true;
          },
          [this](const Message::SplitterHovered&) { splitter_hovered = true; return true; },
          [this](const Message::SplitterUnhovered&) { splitter_hovered = false; return true; },
          [this](const Message::ToggleSidebar&) {
            sidebar_hidden = !sidebar_hidden;
            status_text = tr(sidebar_hidden ? "status.sidebar_hidden" : "status.sidebar_shown");
            return true;
          },

          [this](const Message::ReloadEds&) {
            abort_scratch_run(tr("scratch.abort.eds_reload"));
            file_dialog_requests.eds_open = true;
            return true;
          },
          [this](const Message::LoadEdsFile& m) {
            if (!m.path) return true;
            file_dialog_requests.eds_folder = std::filesystem::path(*m.path).parent_path().string();
            load_eds_file(*m.path);
            return true;
          },
          [this](const Message::EdsPickerHovered& m) { eds_picker_hovered = m.entered; return true; },

          [&](const Message::ToggleOdGroup& m) {
            if (m.group < od_groups_collapsed.size()) od_groups_collapsed[m.group] = !od_groups_collapsed[m.group];
            reshaped();
            od_scroll_clamp = true;
            return true;
          },
          [&](const Message::ToggleOdObject& m) {
            if (!od_expanded.erase(m.index)) od_expanded.insert(m.index);
            reshaped();
            od_scroll_clamp = true;
            return true;
          },
          [&](Message::SetOdFilterText& m) {
            od_filter_text = std::move(m.text);
            reshaped();
            od_scroll_clamp = true;
            return true;
          },
          [&](const Message::SelectSidebarSection& m) {
            sidebar_section = m.section;
            reshaped();
            if (m.section == SidebarSection::OdList) od_scroll_clamp = true;
            return true;
          },
          [this](const Message::OdListScrolled& m) {
            od_list_scroll = {m.offset, m.viewport};
            od_poll_needed = true;
            return true;
          },
          [this](const Message::ModeParamsScrolled& m) {
            mode_params_scroll = {m.offset, m.viewport};
            od_poll_needed = true;
            return true;
          },
          [this](const Message::OdGroupHovered& m) { od_group_hovered = m.entered; return true; },
          [this](const Message::OdRowHovered& m) {
            if (m.entered)
              od_hovered_row = m.row;
            else if (od_hovered_row == m.row)
              od_hovered_row.reset();
            return true;
          },

          [this](const Message::SelectOdEntry& m) {
            editor_focus_request = m.row;
            editor_active = m.row;
            return true;
          },
          [this](Message::ValueEditorTextChanged& m) {
            editor_active = m.row;
            editor_texts[m.row] = std::move(m.text);
            return true;
          },
          [this](const Message::WriteOdValue& m) {
            editor_active.reset();
            if (auto it = editor_texts.find(m.row); it != editor_texts.end()) {
              const auto text = std::move(it->second);
              editor_texts.erase(it);
              write_od_value(m.row, text);
            }
            return true;
          },
          [this](const Message::ValueEditorFocusChanged& m) {
            if (m.focused) return true;
            editor_texts.erase(m.row);
            if (editor_active == m.row) editor_active.reset();
            return true;
          },
          [this](const Message::CancelEdit&) {
            editor_texts.clear();
            editor_active.reset();
            return true;
          },
          [this](const Message::ClickOutside&) {
            // The focus answer decides: a click elsewhere discards the uncommitted text.
            editor_followup_request = editor_active;
            return true;
          },
          [this](const Message::ReadOdEntry& m) { read_od_row(m.row); return true; },
          [](const auto&) { return false; },
      },
      message.v);
}

void App::read_od_row(std::size_t row) {
  if (row >= od_entries.size()) return;
  const auto& e = od_entries[row];
  if (e.access == data::AccessType::Wo || e.access == data::AccessType::Const) return;
  const auto node = target.node_id();
  if (!connected() || !node) return;
  const auto index = e.index;
  const auto sub = e.sub_index;
  if (read_od_entry(*node, index, sub))
    log_line(tr("sdo_log.od_read", {{"index", fmt::format("{:04X}", index)},
                                    {"sub", fmt::format("{:02X}", sub)},
                                    {"node", std::to_string(*node)}}));
}
