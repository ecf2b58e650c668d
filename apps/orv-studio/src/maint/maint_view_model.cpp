/*
 * Turns the page's state and a palette into plain values that the widgets can compare and draw:
 * texts, colours and the message behind each control. It reads the page and changes nothing.
 * derive decides what is allowed at the moment; view turns that into buttons with or without a
 * message, and device_table into cells with or without options. A control that may not be used
 * therefore carries no message, and no separate flag is needed.
 */
#include "maint/maint_view_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv_common/terminal_text.hpp"
#include "orv_common/i18n.hpp"

namespace maint {

namespace {

const char* const kDash = "—";

// 1000 becomes "1M", 500 becomes "500K".
std::string baud_text(std::uint32_t kbps) { return kbps == 1000 ? std::string("1M") : fmt::format("{}K", kbps); }

// No options, no messages and no current index: the view draws such a cell as text.
SettingCell plain(std::string text) { return SettingCell{std::move(text), {}, {}, -1}; }

// Offers a chooser only for 1 to 127, the node IDs CANopen allows. A value outside has no place in
// the list and is shown as a bare number, even when the page is editable.
SettingCell can_id_cell(const DeviceUi& r, bool editable) {
  if (!r.can_id) return plain(kDash);
  const auto v = *r.can_id;
  if (v < 1 || v > 127 || !editable) return plain(std::to_string(v));
  SettingCell c;
  for (std::uint32_t id = 1; id <= 127; ++id) {
    c.options.push_back(std::to_string(id));
    c.messages.push_back(MaintMessage::set_node_id(r.uuid, id));
  }
  // The list starts at ID 1, so ID 5 stands at index 4.
  c.current = static_cast<int>(v) - 1;
  c.text = std::to_string(v);
  return c;
}

// Options and messages are filled in step, so one index serves both. A rate missing from
// kBaudrates matches no option and leaves current at its default, while the text still names the
// rate.
SettingCell baud_cell(const DeviceUi& r, bool editable) {
  if (!r.can_baudrate) return plain(kDash);
  const auto v = *r.can_baudrate;
  if (!editable) return plain(baud_text(v));
  SettingCell c;
  for (std::size_t i = 0; i < std::size(kBaudrates); ++i) {
    c.options.push_back(baud_text(kBaudrates[i]));
    c.messages.push_back(MaintMessage::set_baudrate(r.uuid, kBaudrates[i]));
    if (kBaudrates[i] == v) c.current = static_cast<int>(i);
  }
  c.text = baud_text(v);
  return c;
}

SettingCell protocol_cell(const DeviceUi& r, bool editable) {
  if (!r.protocol) return plain(kDash);
  const auto v = *r.protocol;
  // An unknown code is shown in hex, 2 as "0x02", and gets no chooser. Past this line the code is
  // 0 or 1 and so equals its index in the list.
  if (v > 1) return plain(fmt::format("0x{:02X}", v));
  if (!editable) return plain(protocol_label(v));
  SettingCell c;
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
    c.options.push_back(ProtocolOption{code}.text());
    c.messages.push_back(MaintMessage::set_protocol(r.uuid, code));
  }
  c.current = static_cast<int>(v);
  c.text = protocol_label(v);
  return c;
}

}  // namespace

Derived derive(const MaintPage& page) {
  Derived d;
  d.has_worker = page.tunnel_open();
  // Compared with false on purpose: an empty tunnel_supported means not known yet and counts as
  // supported. Only a definite no blocks editing.
  const bool supported = page.tunnel_supported != false;
  d.editable = page.tunnel_ready && supported;
  for (const auto& r : page.rows)
    if (is_busy(r.status)) d.any_busy = true;
  // A selected UUID without a row leaves selection_usable at false, as does a busy device or one
  // that was told to jump and has not been seen in the bootloader since.
  if (page.selected)
    if (const auto* r = page.row(*page.selected))
      d.selection_usable = d.editable && supported && !is_busy(r->status) && !page.jumped.contains(r->uuid);
  // The row can be dereferenced here because selection_usable is true only when the lookup above
  // found it.
  if (d.selection_usable) d.update_possible = page.row(*page.selected)->available_firmware.has_value();
  d.update_all_possible = d.editable && !page.updatable().empty();
  return d;
}

// Whether a message is present decides the colours as well, so a button cannot look usable without
// having something to send.
ActionButton action_button(char32_t glyph, std::string label, theme::Color icon, std::optional<MaintMessage> message,
                           const theme::StudioPalette& p) {
  const bool on = message.has_value();
  return ActionButton{glyph, std::move(label), on ? icon : p.text_faint, on ? p.text : p.text_faint, message};
}

// Any code but 0 gets the second label; protocol_cell keeps codes above 1 away from here.
std::string protocol_label(std::uint32_t code) { return tr(code == 0 ? "config.proto.0" : "config.proto.1"); }

DeviceRow device_row(const DeviceUi& r, bool editable, bool selected, bool hovered, const theme::StudioPalette& p) {
  DeviceRow out;
  out.uuid = r.uuid;
  out.selected = selected;
  out.marker = selected;
  // Selection wins over hover.
  out.background = selected ? p.row_selected : hovered ? p.row_alt : p.surface;
  out.text_color = selected ? p.accent : p.text;
  out.uuid_text = fmt::format("0x{:08X}", r.uuid);
  out.node = r.node_id ? std::to_string(*r.node_id) : std::string(kDash);
  out.version = orv_common::terminal_text::escaped(r.version_text);
  out.product = fmt::format("0x{:04X}", r.product_id);
  // A busy device locks its own three settings; the other rows stay editable.
  const bool cells_editable = editable && !is_busy(r.status);
  out.can_id = can_id_cell(r, cells_editable);
  out.baud = baud_cell(r, cells_editable);
  out.protocol = protocol_cell(r, cells_editable);
  using S = DeviceStatus;
  // Online and up-to-date reuse the row's text colour, so that must be set before this visit. The
  // last branch asserts the Failed type, so a status type added later stops the build here until
  // it gets its own branch.
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Connecting>) {
          out.status = tr("device.status.connecting");
          out.status_color = p.warning;
        } else if constexpr (std::is_same_v<T, S::Online>) {
          out.status = tr("status.online");
          out.status_color = out.text_color;
        } else if constexpr (std::is_same_v<T, S::Updatable>) {
          out.status = tr("status.updatable", {{"ver", r.available_firmware ? orv_common::terminal_text::escaped(r.available_firmware->version) : ""}});
          out.status_color = p.accent;
        } else if constexpr (std::is_same_v<T, S::UpToDate>) {
          out.status = tr("status.up_to_date");
          out.status_color = out.text_color;
        } else if constexpr (std::is_same_v<T, S::Updating>) {
          // One decimal: 42.34 is shown as 42.3.
          out.status = tr("status.updating", {{"percent", fmt::format("{:.1f}", s.percent)}});
          out.status_color = p.warning;
        } else if constexpr (std::is_same_v<T, S::Verifying>) {
          out.status = tr("status.verifying");
          out.status_color = p.warning;
        } else if constexpr (std::is_same_v<T, S::Upgrading>) {
          out.status = tr("status.upgrading");
          out.status_color = p.warning;
        } else if constexpr (std::is_same_v<T, S::Completed>) {
          out.status = tr("status.completed");
          out.status_color = p.success;
        } else {
          static_assert(std::is_same_v<T, S::Failed>);
          out.status = tr("status.failed", {{"err", r.error.value_or("")}});
          out.status_color = p.danger;
        }
      },
      r.status.kind);
  return out;
}

DeviceTable device_table(const MaintPage& page, const theme::StudioPalette& p) {
  DeviceTable t;
  t.title = tr("device.title", {{"count", std::to_string(page.rows.size())}});
  if (!page.rows.empty() && !page.selected) t.hint = tr("device.select_hint");
  // Same order as the cells of a row and as kColumnWeights; the view pairs them by index.
  for (const char* k : {"device.uuid", "device.node", "device.version", "device.product", "device.can_id",
                        "device.baudrate", "device.protocol", "device.status"})
    t.headers.push_back(tr(k));
  const bool editable = derive(page).editable;
  // An empty selection or hover equals no UUID, so no row is marked then.
  for (const auto& r : page.rows)
    t.rows.push_back(device_row(r, editable, page.selected == r.uuid, page.hovered == r.uuid, p));
  // The empty-table texts are filled even when there are rows; the view hides them. A notice comes
  // first, as it explains why no device can appear, then the ready tunnel without devices, then
  // the missing connection.
  if (page.notice) {
    t.empty_title = *page.notice;
    t.empty_hint = tr("maint.unsupported_hint");
  } else if (page.tunnel_ready) {
    t.empty_title = tr("device.none");
    t.empty_hint = tr("device.hint");
  } else {
    t.empty_title = tr("conn.not_connected");
    t.empty_hint = tr("maint.not_connected_hint");
  }
  return t;
}

PageModel view(const MaintPage& page, const theme::StudioPalette& p) {
  const auto d = derive(page);
  PageModel m;
  // With nothing selected the messages below are built for UUID 0, but when drops them, since both
  // selection flags need a selected row.
  const auto sel = page.selected.value_or(0);
  auto when = [](bool on, MaintMessage msg) { return on ? std::optional(msg) : std::nullopt; };
  m.left = {
      action_button(0xF093, tr("device.update"), p.accent, when(d.update_possible, MaintMessage::update(sel)), p),
      action_button(0xF0C7, tr("device.save"), p.accent, when(d.selection_usable, MaintMessage::save(sel)), p),
      action_button(0xF0EB, tr("device.flash_led"), p.accent, when(d.selection_usable, MaintMessage::flash_led(sel)), p),
      action_button(0xF04E, tr("device.jump"), p.accent, when(d.selection_usable, MaintMessage::jump(sel)), p),
  };
  // The three need different things: Update All at least one updatable row, refresh an editable
  // page, and fetch just a worker, so fetch already works while the tunnel is still being set up.
  m.right = {
      action_button(0xEE3D, tr("device.update_all"), p.accent, when(d.update_all_possible, MaintMessage::update_all()), p),
      action_button(0xF021, tr("device.refresh"), p.neutral, when(d.editable, MaintMessage::refresh()), p),
      action_button(0xF0ED, tr("firmware.fetch"), p.neutral, when(d.has_worker, MaintMessage::fetch_remote()), p),
  };
  // Any busy row raises the warning, not only the selected one.
  m.warning = d.any_busy;
  m.warning_text = tr("maint.no_power_off");
  m.table = device_table(page, p);
  m.log_title = tr("log.title");
  m.log = maint_log_lines(page.log);
  return m;
}

}  // namespace maint
