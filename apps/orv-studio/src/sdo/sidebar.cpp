// The sidebar's App glue: the per-node PDO lookup and the operation-mode panel's parameter rows.

#include <fmt/format.h>

#include "app.hpp"
#include "sdo/mode_panel.hpp"
#include "sdo/sidebar.hpp"

const std::vector<data::PdoConfig>& App::pdo_configs_for_node(std::uint8_t node) const {
  if (dict.target.node_id() == node) return dict.pdo_configs;
  if (const auto it = dict.parked_states.find(node); it != dict.parked_states.end()) return it->second.pdo_configs;
  return dict.pdo_defaults;
}

std::vector<std::size_t> App::mode_param_rows() const { return sdo::mode_param_positions(dict.od_entries, drive_panel.selected_mode); }

namespace sdo {

ReadMark RowContext::mark(const data::OdEntry& e) const {
  const bool got = received && received->contains({e.index, e.sub_index});
  const bool busy = polling && polling->first == e.index && polling->second == e.sub_index;
  // A read the device refused shows no value of the device's: the row keeps the dictionary's.
  if (!busy && enabled && image) {
    const auto v = image->value({e.index, e.sub_index});
    if (v.source == device::image::Source::Refused && !v.refused_write) return ReadMark::Refused;
  }
  return read_mark(e, enabled, got, busy);
}

std::string RowContext::input_text(std::size_t row, const data::OdEntry& e) const {
  if (buffers)
    if (const auto it = buffers->find(row); it != buffers->end()) return it->second;
  if (const auto it = pending.find(row); it != pending.end()) return it->second;
  if (const auto it = not_sent.find(row); it != not_sent.end()) return it->second;
  return value_text(e);
}

void show_written_value(std::vector<data::OdEntry>& rows, std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  for (auto& e : rows)
    if (e.index == index && e.sub_index == sub && e.data_type.is_scalar())
      e.default_value = data::format_scalar(e.data_type, value);
}

std::string value_text(const data::OdEntry& e) {
  // EDS defaults come as the file writes them (often 0x…), values read from the drive in decimal:
  // a number is always shown the way a read shows it.
  if (e.data_type.is_scalar())
    if (const auto v = data::parse_value(e.default_value, e.data_type)) {
      // A COB-ID reads in hexadecimal, whichever way it came in, in the PDO pages' form.
      if (data::is_cob_id(e.index, e.sub_index) && e.data_type == data::DataType::UNSIGNED32)
        return fmt::format("0x{:03X}", v->value);
      return data::format_scalar(e.data_type, v->value);
    }
  return e.default_value;
}

RowContext row_context(const App& app) {
  RowContext c;
  const auto node = app.dict.target.node_id();
  c.enabled = app.connected() && node.has_value();
  if (node)
    if (const auto it = app.sidebar.od_polled.find(*node); it != app.sidebar.od_polled.end()) c.received = &it->second;
  if (node) c.image = app.device_image_of(*node);
  if (app.sdo_book.auto_poll_read) c.polling = std::pair(app.sdo_book.auto_poll_read->index, app.sdo_book.auto_poll_read->sub);
  c.buffers = &app.sidebar.editor_texts;
  // A typed value is the drive's only once it acknowledged the write.
  for (const auto& w : app.sdo_book.od_writes_waiting) c.pending[w.row] = w.text;
  if (app.sdo_book.od_read && app.sdo_book.od_read->write)
    for (std::size_t i = 0; i < app.dict.od_entries.size(); ++i)
      if (app.dict.od_entries[i].index == app.sdo_book.od_read->index && app.dict.od_entries[i].sub_index == app.sdo_book.od_read->sub)
        c.pending[i] = app.sdo_book.od_read->text;
  // A write still on its way after the sidebar stopped waiting for it (its answer may come late).
  if (c.image)
    for (std::size_t i = 0; i < app.dict.od_entries.size(); ++i) {
      const auto& e = app.dict.od_entries[i];
      if (c.pending.contains(i) || !e.data_type.is_scalar()) continue;
      if (const auto v = c.image->value({e.index, e.sub_index}); v.pending)
        c.pending[i] = data::format_scalar(e.data_type, *v.pending);
    }
  // A mode sent is the drive's once its mode display confirms it.
  if (node && app.drive_panel.mode_confirm_deadline && app.drive_panel.mode_confirm.node == *node) {
    const auto sent = app.motion.value(*node, 0x6060, 0);
    const auto text = std::to_string(sent ? static_cast<std::int8_t>(*sent) : app.drive_panel.mode_confirm.requested.number());
    for (std::size_t i = 0; i < app.dict.od_entries.size(); ++i)
      if (app.dict.od_entries[i].index == 0x6060 && app.dict.od_entries[i].sub_index == 0) c.pending[i] = text;
  }
  for (const auto& [row, w] : app.sdo_book.od_writes_not_sent)
    if (node == w.node && row < app.dict.od_entries.size() && app.dict.od_entries[row].index == w.index &&
        app.dict.od_entries[row].sub_index == w.sub)
      c.not_sent[row] = w.text;
  c.hovered = app.sidebar.od_hovered_row;
  c.editing = app.sidebar.editor_active;
  return c;
}

PanelContext panel_context(const App& app) {
  PanelContext c;
  const auto node = app.dict.target.node_id();
  c.link_usable = app.connected() && node.has_value();
  if (!node) return c;
  for (const auto& n : app.dict.nodes)
    if (n.node_id == *node) {
      c.node_operational = n.state == data::NodeState::Operational;
      c.write_allowed = c.link_usable && (c.node_operational || n.state == data::NodeState::PreOperational);
    }
  if (const auto fb = app.live_feedback_of(*node); fb && fb->valid) {
    c.statusword = fb->statusword;
    const auto word = app.observed.drive_feedback.find(*node);
    if (word != app.observed.drive_feedback.end() && (word->second >> 25 & 1u) != 0) c.mode_display = fb->mode_display;
    else if (const auto* image = app.device_image_of(*node))
      if (const auto read = image->device_value({0x6061, 0})) c.mode_display = static_cast<std::uint8_t>(*read);
  }
  return c;
}

}  // namespace sdo

namespace sdo {

theme::TabStyle tab_bar_style(const theme::StudioPalette& p, theme::TabStatus s) {
  theme::TabStyle t;
  t.label_radius = 6;
  t.label_border_width = 0;
  switch (s) {
    case theme::TabStatus::Hovered: t.label_fill = p.hover; t.icon = t.text = p.text; break;
    case theme::TabStatus::Active: t.label_fill = p.surface_raised; t.icon = t.text = p.text; break;
    case theme::TabStatus::Disabled: t.label_fill = theme::kTransparent; t.icon = t.text = p.text_muted; break;
  }
  return t;
}

}  // namespace sdo
