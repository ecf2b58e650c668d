// PDO table cells: the text an edit starts from, and the validation and storing of the edited
// text. Values go into the row's draft, beside the PDO the device holds, until a Write is acknowledged.

#include <fmt/format.h>

#include "app.hpp"
#include "data/number.hpp"
#include "orv_common/i18n.hpp"
#include "parse_u32_auto.hpp"

namespace {

std::string field_label(PdoField f) {
  switch (f) {
    case PdoField::CobId: return tr("pdo.field.cob_id");
    case PdoField::Trans: return tr("pdo.field.trans");
    case PdoField::Inhibit: return tr("pdo.field.inhibit");
    case PdoField::Event: return tr("pdo.field.event");
    case PdoField::Sync: return tr("pdo.field.sync");
  }
  return "";
}

/// The identifiers left to PDOs: not NMT, SYNC/EMCY/TIME, SDO, NMT error control or LSS.
bool valid_cob_id(std::uint32_t v) {
  return (v >= 0x080 && v <= 0x100) || (v >= 0x181 && v <= 0x580) || v == 0x600 || (v >= 0x680 && v <= 0x6DF) ||
         v == 0x700;
}

std::optional<std::uint32_t> parse_field(PdoField f, std::string_view text) {
  if (f == PdoField::CobId) {
    const auto v = parse_u32_auto(text);
    if (v && valid_cob_id(*v)) return v;
    return std::nullopt;
  }
  // The timings and counts are decimal texts.
  data::IntegerForm form{0, 0xFFFF, false};
  switch (f) {
    case PdoField::Trans: form.max = 255; break;
    case PdoField::Sync: form.max = 240; break;
    case PdoField::Inhibit: case PdoField::Event: case PdoField::CobId: break;
  }
  const auto v = data::parse_integer(text, form);
  if (!v) return std::nullopt;
  // Types 241 to 251 are reserved.
  if (f == PdoField::Trans && *v >= 241 && *v <= 251) return std::nullopt;
  // Typed inhibit times keep the 16-bit µs range; values read from a device may be larger.
  // The device holds them in steps of 100 µs: any other value would be written as another.
  if (f == PdoField::Inhibit && *v % 100 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

/// A refusal of `text` in the cell, with what the cell takes.
std::string refusal(PdoField f, const std::string& label, const std::string& text) {
  const auto integer = [&](int max) {
    return tr("status.invalid_input_integer", {{"field", label}, {"input", text}, {"min", "0"}, {"max", std::to_string(max)}});
  };
  switch (f) {
    case PdoField::CobId: return tr("status.invalid_input_cob_id", {{"field", label}, {"input", text}});
    case PdoField::Trans: return tr("status.invalid_input_trans", {{"field", label}, {"input", text}});
    case PdoField::Inhibit:
      return tr("status.invalid_input_steps", {{"field", label}, {"input", text}, {"step", "100"}, {"min", "0"}, {"max", "65500"}});
    case PdoField::Event: return integer(0xFFFF);
    case PdoField::Sync: return integer(240);
  }
  return tr("status.invalid_input", {{"field", label}, {"input", text}});
}

}  // namespace

std::string App::format_pdo_cell(std::size_t row, PdoField field) const {
  if (row >= dict.pdo_configs.size()) return {};
  const auto& p = pdo::page_row(pdo_table, dict.pdo_configs, row);
  switch (field) {
    case PdoField::CobId: return fmt::format("0x{:03X}", p.cob_id);
    case PdoField::Trans: return std::to_string(p.transmission_type);
    case PdoField::Inhibit: return std::to_string(p.inhibit_time_us);
    case PdoField::Event: return std::to_string(p.event_timer_ms);
    case PdoField::Sync: return std::to_string(p.sync_start);
  }
  return {};
}

void App::edit_pdo_field(std::size_t row, PdoField field, const std::string& text) {
  const std::string label = field_label(field);
  const auto value = parse_field(field, text);
  if (!value) {
    shell.status_text = refusal(field, label, text);
    log_line(tr("sdo_log.pdo_input_invalid", {{"field", label}, {"input", text}}));
    return;
  }
  if (row >= dict.pdo_configs.size()) return;
  auto& p = pdo::draft(pdo_table, dict.pdo_configs, row);
  std::string shown;
  switch (field) {
    case PdoField::CobId:
      p.cob_id = *value;
      shown = fmt::format("0x{:03X}", *value);
      break;
    case PdoField::Trans:
      p.transmission_type = static_cast<std::uint8_t>(*value);
      shown = std::to_string(*value);
      break;
    case PdoField::Inhibit:
      p.inhibit_time_us = *value;
      shown = fmt::format("{} µs", *value);
      break;
    case PdoField::Event:
      p.event_timer_ms = static_cast<std::uint16_t>(*value);
      shown = fmt::format("{} ms", *value);
      break;
    case PdoField::Sync:
      p.sync_start = static_cast<std::uint8_t>(*value);
      shown = std::to_string(*value);
      break;
  }
  const auto name = data::to_string(p);
  shell.status_text = fmt::format("{} {} = {}", name, label, shown);
  log_line(fmt::format("[OK] {} {} = {}", name, label, shown));
  pdo::settle_drafts(pdo_table, dict.pdo_configs);
}
