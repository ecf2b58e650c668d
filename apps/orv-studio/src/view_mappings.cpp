/*
 * Wraps a value chosen or typed in a widget into the matching Message, one conversion per
 * function. Nothing is stored and no order of calls is needed. Messages for the PDO page, the
 * scope plot and the update views are first built as their own type and then placed inside
 * Message.
 */
#include "view_mappings.hpp"

namespace mapping {

Message device_chosen(PortChoice choice) {
  // The check comes before the dereference: an empty choice has no port to move out.
  if (!choice) return Message::Disconnect{};
  return Message::Connect{std::move(*choice)};
}
// An index of 5 or more falls back to entry 4, so 7 selects the same bitrate as 4.
Message bitrate_chosen(BitrateChoice choice) { return Message::CanBitrateSelected{kBitrates[choice.index < 5 ? choice.index : 4]}; }
Message node_chosen(NodeChoice choice) { return Message::SelectNode{choice}; }
// Here an index of 5 or more falls back to the first button's command, unlike the bitrate lookup,
// which uses the last of its five.
Message nmt_pressed(std::size_t index) { return Message::SendNmt{toolbar::nmt_buttons()[index < 5 ? index : 0].command}; }

Message theme_chosen(ThemeMode mode) { return Message::ThemeSelected{mode}; }
Message language_chosen(orv_common::UiLocale locale) {
  // The message carries the chosen state, true for Chinese, rather than a request to flip the
  // current one.
  return Message::ToggleLanguage{locale == orv_common::UiLocale::ZhCn};
}
// 10 ms becomes 10000. The largest input whose product fits in 32 bits is 4294967.
Message sync_period_chosen(std::uint32_t ms) { return Message::SyncPeriodChanged{static_cast<std::uint32_t>(ms * 1000u)}; }

Message lss_node_id_edited(std::string text) { return Message::LssNodeIdInput{std::move(text)}; }
Message lss_fastscan_base_edited(std::string text) { return Message::LssFastscanBaseInput{std::move(text)}; }
Message lss_global_id_edited(std::string text) { return Message::LssGlobalIdInput{std::move(text)}; }

Message main_tab_chosen(MainTab tab) { return Message::SelectPage{tab}; }
Message drive_tab_chosen(DrivePage page) { return Message::SelectDrivePage{page}; }
Message sidebar_tab_chosen(SidebarSection section) { return Message::SelectSidebarSection{section}; }

Message od_filter_edited(std::string text) { return Message::SetOdFilterText{std::move(text)}; }
Message mode_chosen(data::OperationMode mode) { return Message::SelectMode{mode}; }
Message mode_toggled(bool on, std::uint8_t button, data::OperationMode mode) {
  return Message::ModeCommand{ModeButton{on, button, mode}};
}

// The leading :: picks the global CalibCommand, which the Message member of the same name wraps.
Message calib_submode_chosen(std::int16_t value) { return Message::CalibCommand{::CalibCommand{value}}; }

Message pdo_enable_toggled(std::size_t pdo, bool on) { return Message::PdoPage{PdoPageMessage::SetEnabled{pdo, on}}; }
// The message carries just the text, not which cell it belongs to.
Message pdo_number_edited(std::uint32_t value) { return Message::PdoPage{PdoPageMessage::EditText{std::to_string(value)}}; }
Message pdo_mapping_added(std::size_t pdo, std::size_t entry) { return Message::PdoPage{PdoPageMessage::MapAdd{pdo, entry}}; }
Message pdo_mapping_replaced(std::size_t pdo, std::size_t slot, std::size_t entry) {
  return Message::PdoPage{PdoPageMessage::MapReplace{pdo, slot, entry}};
}

Message scope_window_chosen(std::uint8_t window) { return Message::ScopeWindowChanged{window}; }
Message scope_plot(plot::PlotMessage m) { return Message::ScopePlot{std::move(m)}; }
Message update_message(update::UpdateMessage m) { return Message::Update{std::move(m)}; }

}  // namespace mapping
