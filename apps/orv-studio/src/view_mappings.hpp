#pragma once
// What each widget's value becomes: one free function per widget kind, from the value (and what
// the view fixed when it built the widget) to one Message. They check nothing; the dispatch does.
// The views connect them to user-only signals (activated, textEdited, clicked, toggled by hand).

#include <cstdint>
#include <string>

#include "message.hpp"
#include "orv_common/locale.hpp"
#include "toolbar/toolbar_model.hpp"

namespace mapping {

// Toolbar
/// The close-device entry: Disconnect (also with nothing open); a port, even "": Connect.
Message device_chosen(PortChoice choice);
Message bitrate_chosen(BitrateChoice choice);
Message node_chosen(NodeChoice choice);
Message nmt_pressed(std::size_t index);

// Settings
Message theme_chosen(ThemeMode mode);
Message language_chosen(orv_common::UiLocale locale);
/// Milliseconds in, µs out (32-bit arithmetic).
Message sync_period_chosen(std::uint32_t ms);

// LSS dialog
Message lss_node_id_edited(std::string text);
Message lss_fastscan_base_edited(std::string text);
Message lss_global_id_edited(std::string text);

// Tab bars
Message main_tab_chosen(MainTab tab);
Message drive_tab_chosen(DrivePage page);
Message sidebar_tab_chosen(SidebarSection section);

// Sidebar
Message od_filter_edited(std::string text);
Message mode_chosen(data::OperationMode mode);
/// A mode toggle's new state, with the button kind and mode fixed by the panel.
Message mode_toggled(bool on, std::uint8_t button, data::OperationMode mode);

// Calibration page
Message calib_submode_chosen(std::int16_t value);

// PDO pages
Message pdo_enable_toggled(std::size_t pdo, bool on);
/// The edited cell's number in decimal ("0" for zero).
Message pdo_number_edited(std::uint32_t value);
Message pdo_mapping_added(std::size_t pdo, std::size_t entry);
Message pdo_mapping_replaced(std::size_t pdo, std::size_t slot, std::size_t entry);

// Other pages: child messages lifted into Message unchanged.
Message scope_window_chosen(std::uint8_t window);
Message scope_plot(plot::PlotMessage m);
Message update_message(update::UpdateMessage m);

}  // namespace mapping
