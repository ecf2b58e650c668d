// The dispatch of the sidebar: the splitter, the EDS picker, the shape and scroll state of the
// object-dictionary list, the value editors and the single read of a row.

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "app.hpp"
#include "dispatch/overload.hpp"
#include "orv_common/i18n.hpp"

// Turns the sidebar's messages into changes of the sidebar state and returns true when a message
// is one of its own; the generic last handler answers false for the rest. Handlers mostly leave
// flags and requests behind (a poll, a scroll clamp, a focus or a file dialog) rather than doing
// that work themselves. Text typed into a value editor is kept per row in editor_texts until
// WriteOdValue hands it to write_od_value, or until a cancel or the loss of focus discards it.
// ReadOdEntry goes on to read_od_row, which filters the request before the read.
bool App::update_sidebar(Message& message) {
  // A change of what the list shows may bring unread rows into view.
  auto reshaped = [this] {
    sidebar.od_group_hovered = false;
    sidebar.od_poll_needed = true;
  };
  // A named handler wins over the generic one on an equal match, so a message type without its own
  // handler compiles and ends in false.
  return std::visit(
      Overload{
          [this](const Message::SidebarDragStarted&) {
            // The press carries no position, so the origin stays empty until the first move. A
            // second press during a drag keeps the first start width.
            if (!sidebar.drag.dragging) sidebar.drag = {true, std::nullopt, sidebar.width};
            return true;
          },
          [this](const Message::SidebarDragMoved& m) {
            if (!sidebar.drag.dragging) return true;
            // The first move only sets the origin. Later widths count from the start width, not
            // the current one: start 300, origin 310 and a pointer at 350 give 340 before the
            // clamp. Overshooting a limit therefore adds no drift when the pointer comes back.
            if (!sidebar.drag.origin_x)
              sidebar.drag.origin_x = m.x;
            else
              sidebar.width = std::clamp(sidebar.drag.start_width + (m.x - *sidebar.drag.origin_x), sidebar.min_width,
                                         sidebar.max_width);
            return true;
          },
          [this](const Message::SidebarDragEnded&) {
            // select_page ends a drag when it leaves the Control tab, so a release arriving later
            // must not report a width.
            if (!sidebar.drag.dragging) return true;
            sidebar.drag.dragging = false;
            sidebar.drag.origin_x.reset();
            shell.status_text = tr("status.sidebar_width", {{"w", fmt::format("{}", sidebar.width)}});
            return true;
          },
          [this](const Message::SplitterHovered&) { sidebar.splitter_hovered = true; return true; },
          [this](const Message::SplitterUnhovered&) { sidebar.splitter_hovered = false; return true; },
          [this](const Message::ToggleSidebar&) {
            sidebar.hidden = !sidebar.hidden;
            shell.status_text = tr(sidebar.hidden ? "status.sidebar_hidden" : "status.sidebar_shown");
            return true;
          },

          [this](const Message::ReloadEds&) {
            // The run ends when the picker is requested, so an empty path in LoadEdsFile, which
            // loads nothing, does not bring it back.
            abort_scratch_run(tr("scratch.abort.eds_reload"));
            shell.file_dialog_requests.eds_open = true;
            return true;
          },
          [this](const Message::LoadEdsFile& m) {
            if (!m.path) return true;
            shell.file_dialog_requests.eds_folder = std::filesystem::path(*m.path).parent_path().string();
            load_eds_file(*m.path);
            return true;
          },
          [this](const Message::EdsPickerHovered& m) { sidebar.eds_picker_hovered = m.entered; return true; },

          [&](const Message::ToggleOdGroup& m) {
            if (m.group < sidebar.od_groups_collapsed.size()) sidebar.od_groups_collapsed[m.group] = !sidebar.od_groups_collapsed[m.group];
            reshaped();
            sidebar.od_scroll_clamp = true;
            return true;
          },
          [&](const Message::ToggleOdObject& m) {
            // erase returns 0 when the object was not expanded, and only then is it inserted,
            // which makes this a toggle.
            if (!sidebar.od_expanded.erase(m.index)) sidebar.od_expanded.insert(m.index);
            reshaped();
            sidebar.od_scroll_clamp = true;
            return true;
          },
          [&](Message::SetOdFilterText& m) {
            sidebar.od_filter_text = std::move(m.text);
            reshaped();
            sidebar.od_scroll_clamp = true;
            return true;
          },
          [&](const Message::SelectSidebarSection& m) {
            sidebar.section = m.section;
            reshaped();
            if (m.section == SidebarSection::OdList) sidebar.od_scroll_clamp = true;
            return true;
          },
          [this](const Message::OdListScrolled& m) {
            sidebar.od_list_scroll = {m.offset, m.viewport};
            sidebar.od_poll_needed = true;
            return true;
          },
          [this](const Message::ModeParamsScrolled& m) {
            sidebar.mode_params_scroll = {m.offset, m.viewport};
            sidebar.od_poll_needed = true;
            return true;
          },
          [this](const Message::OdGroupHovered& m) { sidebar.od_group_hovered = m.entered; return true; },
          [this](const Message::OdRowHovered& m) {
            // With the enter of row 5 handled before the leave of row 4, the leave finds 5 stored
            // and keeps it.
            if (m.entered)
              sidebar.od_hovered_row = m.row;
            else if (sidebar.od_hovered_row == m.row)
              sidebar.od_hovered_row.reset();
            return true;
          },

          [this](const Message::SelectOdEntry& m) {
            sidebar.editor_focus_request = m.row;
            sidebar.editor_active = m.row;
            return true;
          },
          [this](Message::ValueEditorTextChanged& m) {
            sdo_book.od_writes_not_sent.erase(m.row);  // the user's next value replaces the notice
            sidebar.editor_active = m.row;
            sidebar.editor_texts[m.row] = std::move(m.text);
            return true;
          },
          [this](const Message::WriteOdValue& m) {
            sdo_book.od_writes_not_sent.erase(m.row);
            sidebar.editor_active.reset();
            // Without typed text there is no entry and nothing is written. The entry is removed
            // before the write, so a later focus loss finds no text to discard.
            if (auto it = sidebar.editor_texts.find(m.row); it != sidebar.editor_texts.end()) {
              const auto text = std::move(it->second);
              sidebar.editor_texts.erase(it);
              write_od_value(m.row, text);
            }
            return true;
          },
          [this](const Message::ValueEditorFocusChanged& m) {
            if (m.focused) return true;
            sidebar.editor_texts.erase(m.row);
            // If another row has become active by now, it stays active.
            if (sidebar.editor_active == m.row) sidebar.editor_active.reset();
            return true;
          },
          [this](const Message::CancelEdit&) {
            sidebar.editor_texts.clear();
            sidebar.editor_active.reset();
            return true;
          },
          [this](const Message::ClickOutside&) {
            // The focus answer decides: a click elsewhere discards the uncommitted text.
            sidebar.editor_followup_request = sidebar.editor_active;
            return true;
          },
          [this](const Message::ReadOdEntry& m) {
            sdo_book.od_writes_not_sent.erase(m.row);
            read_od_row(m.row);
            return true;
          },
          [](const auto&) { return false; },
      },
      message.v);
}

// Drops the request silently for a row out of range, a write-only or constant entry, a missing
// connection or no selected node.
void App::read_od_row(std::size_t row) {
  if (row >= dict.od_entries.size()) return;
  const auto& e = dict.od_entries[row];
  if (e.access == data::AccessType::Wo || e.access == data::AccessType::Const) return;
  const auto node = dict.target.node_id();
  if (!connected() || !node) return;
  // Index and sub-index are copied, so the log line does not depend on the entry after the read
  // call.
  const auto index = e.index;
  const auto sub = e.sub_index;
  // Logged only if read_od_entry returns true; index 0x6041, sub 0 appears as 6041 and 00.
  if (read_od_entry(*node, index, sub))
    log_line(tr("sdo_log.od_read", {{"index", fmt::format("{:04X}", index)},
                                    {"sub", fmt::format("{:02X}", sub)},
                                    {"node", std::to_string(*node)}}));
}
