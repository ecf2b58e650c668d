// The dispatch of the pages: the Control page's sub-tabs and the top tabs, the PDO page's own
// messages, calibration, the scope and its TPDO log, the maintenance page, the gateway firmware
// dialog and the block-programming page with its files.

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include <canopen_gateway_sdk/client.hpp>

#include "app.hpp"
#include "scratch/interp/interpreter.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "dispatch/overload.hpp"
#include "main_view_model.hpp"
#include "orv_common/i18n.hpp"

namespace {

std::string status_name(PdoField f) {
  switch (f) {
    case PdoField::CobId: return tr("pdo.field.cob_id");
    case PdoField::Trans: return tr("pdo.field.trans");
    case PdoField::Inhibit: return tr("pdo.field.inhibit");
    case PdoField::Event: return tr("pdo.field.event");
    case PdoField::Sync: return tr("pdo.field.sync");
  }
  return "";
}

constexpr std::array<int, 4> kScopeWindowsS{5, 10, 20, 30};

}  // namespace

bool App::update_pages(Message& message) {
  return std::visit(
      Overload{
          [this](const Message::SelectDrivePage& m) { select_drive_page(m.page); return true; },
          [this](const Message::SelectPage& m) {
            // Leaving the maintenance page closes its tunnel, entering it opens one on the bus.
            const bool moves_tunnel = (m.tab == MainTab::Maint) != (shell.top_page == MainTab::Maint);
            if (!moves_tunnel || !refuse_while_firmware_writes()) select_page(m.tab);
            return true;
          },
          [this](const Message::PdoPage& m) { on_pdo_page_message(m.message); return true; },
          [this](const Message::PdoCellClickAway&) {
            // The toolkit answers whether the edited cell still has the focus.
            pdo_table.widget_requests.query_focus = pdo_table.edit_cell;
            return true;
          },
          [this](const Message::PdoCellFocusChanged& m) {
            if (!m.focused) on_pdo_cell_blur({m.pdo, m.field});
            return true;
          },
          [this](const Message::CalibCommand& m) { run_calib_command(m.command.value); return true; },

          [this](const Message::ScopeStartStop&) { toggle_scope_capture(); return true; },
          [this](const Message::ScopeClear&) {
            scope.clear();
            shell.status_text = tr("status.scope_cleared");
            return true;
          },
          [this](const Message::ScopeWindowChanged& m) {
            if (m.window >= kScopeWindowsS.size()) return true;
            scope.window_index = m.window;
            scope.dirty = true;
            shell.status_text = tr("status.scope_window", {{"window", fmt::format("{}s", kScopeWindowsS[m.window])}});
            return true;
          },
          [this](const Message::ScopePlot& m) {
            scope.handle_plot_message(m.message);
            // The plot's own report (its ticks and camera after an autoscale, a hover, a readout)
            // changes what the scope page shows alone; it comes on most frames of a running scope.
            shell.scope_only_update = std::holds_alternative<plot::Interaction>(m.message);
            return true;
          },
          [this](const Message::ToggleTpdoLog&) {
            if (tpdo_log_recording()) {
              if (stop_tpdo_log()) {
                shell.status_text = tr("status.tpdo_log_stopped");
                log_line(tr("sdo_log.tpdo_log_stopped"));
              }
            } else {
              // The save dialog answers with StartTpdoLog; a cancel leaves logging off.
              shell.file_dialog_requests.tpdo_log_save = true;
            }
            return true;
          },
          [this](const Message::StartTpdoLog& m) {
            if (!m.path) return true;
            shell.file_dialog_requests.tpdo_log_folder = std::filesystem::path(*m.path).parent_path().string();
            start_tpdo_log(*m.path);
            return true;
          },

          [this](const Message::Maint& m) {
            // A drive update over the gateway's tunnel cannot start while the gateway is being written.
            using K = maint::MaintMessage::Kind;
            const bool writes = m.message.kind == K::Update || m.message.kind == K::UpdateAll;
            if (!(writes && gateway_page.updating && refuse_while_firmware_writes())) maint.update(m.message);
            return true;
          },
          [this](const Message::GatewayFirmware& m) {
            switch (m.message) {
              case gateway::GatewayFirmwareMessage::Probe:
                gateway::scan_local_firmware(gateway_page);
                gateway::start_probe(gateway_page, conn.link->client());
                break;
              case gateway::GatewayFirmwareMessage::FetchCatalogue: gateway::start_fetch(gateway_page); break;
              case gateway::GatewayFirmwareMessage::StartUpdate:
                // Said in the dialog, where Upgrade was pressed, and on the status line behind it.
                if (refuse_while_firmware_writes())
                  gateway_page.status = shell.status_text;
                else
                  start_gateway_update();
                break;
              case gateway::GatewayFirmwareMessage::Close: shell.dialogs.gateway_firmware = false; break;
            }
            return true;
          },

          [this](const Message::Scratch& m) { on_scratch_message(m.message); return true; },
          [this](const Message::ScratchSaveTo& m) {
            if (!m.path) return true;
            shell.file_dialog_requests.scratch_folder = std::filesystem::path(*m.path).parent_path().string();
            scratch.save(*m.path);
            report_scratch_file_result();
            return true;
          },
          [this](const Message::ScratchLoadFrom& m) {
            if (!m.path) return true;
            shell.file_dialog_requests.scratch_folder = std::filesystem::path(*m.path).parent_path().string();
            abort_scratch_run(tr("scratch.abort.load"));
            scratch.load(*m.path);
            sync_scratch_preflight_nodes();
            report_scratch_file_result();
            return true;
          },
          [](const auto&) { return false; },
      },
      message.v);
}

void App::select_drive_page(DrivePage page) {
  shell.drive_page = page;
  pdo_table.selected.reset();
  pdo_table.hovered.reset();
  pdo_table.edit_cell.reset();
  rebuild_od_view();
  shell.status_text = tr("status.tab_switched", {{"label", std::string(label(page))}});
  if (page == DrivePage::Calib) arm_calib_support_read();
}

void App::select_page(MainTab tab) {
  const MainTab current = shell.top_page;
  if (tab == MainTab::Maint) {
    // The program goes first: the tunnel stops SYNC, which a running program relies on.
    if (scratch.running()) {
      trace_step("abort_scratch_run");
      abort_scratch_run(tr("scratch.abort.tab_switch"));
    }
    if (current != MainTab::Maint) {
      trace_step("open_maint_tunnel");
      open_maint_tunnel();
    }
  } else if (current == MainTab::Maint) {
    trace_step("close_maint_tunnel");
    close_maint_tunnel();
  }
  shell.top_page = tab;
  if (tab == MainTab::Scratch) sync_scratch_preflight_nodes();
  pdo_table.selected.reset();
  pdo_table.hovered.reset();
  pdo_table.edit_cell.reset();
  rebuild_od_view();
  shell.status_text = tr("status.tab_switched", {{"label", view::main_tab_label(tab)}});
  if (tab != MainTab::Control) {
    sidebar.drag.dragging = false;
    sidebar.drag.origin_x.reset();
    sidebar.splitter_hovered = false;
  }
  sidebar.od_poll_needed = true;
}

void App::on_pdo_page_message(const PdoPageMessage& message) {
  const auto name_of = [this](std::size_t pdo) {
    return pdo < dict.pdo_configs.size() ? data::to_string(pdo::page_row(pdo_table, dict.pdo_configs, pdo)) : std::string();
  };
  // An entry refused for its size is said, with the room it met (`slot`: the entry it would replace).
  const auto say_no_room = [&](std::size_t pdo, const data::OdEntry& e, std::optional<std::size_t> slot) {
    const auto& p = pdo::page_row(pdo_table, dict.pdo_configs, pdo);
    if (!e.data_type.is_scalar() || (slot && *slot >= p.mappings.size())) return;
    auto room = p.free_bytes();
    if (slot) room += p.mappings[*slot].bit_length / 8;
    shell.status_text = tr("status.mapping_no_room", {{"index", fmt::format("0x{:04X}", e.index)},
                                                {"sub", fmt::format("{:02X}", e.sub_index)},
                                                {"pdo", name_of(pdo)},
                                                {"need", std::to_string(e.data_type.size())},
                                                {"free", std::to_string(room)}});
  };
  std::visit(
      Overload{
          [&](const PdoPageMessage::MapAdd& m) {
            pdo_table.edit_cell.reset();
            if (m.pdo >= dict.pdo_configs.size() || m.entry >= dict.od_entries.size()) return;
            const auto& e = dict.od_entries[m.entry];
            if (!data::pdo_mapping_add(pdo::draft(pdo_table, dict.pdo_configs, m.pdo), e)) return say_no_room(m.pdo, e, std::nullopt);
            const auto index = fmt::format("0x{:04X}", e.index);
            shell.status_text = tr("status.mapping_added",
                             {{"index", index}, {"sub", fmt::format("{:02X}", e.sub_index)}, {"pdo", name_of(m.pdo)}});
            log_line(fmt::format("[OK] +PDO {} => {}:{:02X} ({})", name_of(m.pdo), index, e.sub_index,
                                 e.data_type.name()));
            rebuild_od_view();
          },
          [&](const PdoPageMessage::MapReplace& m) {
            pdo_table.edit_cell.reset();
            if (m.pdo >= dict.pdo_configs.size() || m.entry >= dict.od_entries.size()) return;
            const auto& e = dict.od_entries[m.entry];
            if (!data::pdo_mapping_replace(pdo::draft(pdo_table, dict.pdo_configs, m.pdo), m.slot, e)) return say_no_room(m.pdo, e, m.slot);
            const auto index = fmt::format("0x{:04X}", e.index);
            shell.status_text = tr("status.mapping_replaced", {{"slot", std::to_string(m.slot + 1)},
                                                         {"pdo", name_of(m.pdo)},
                                                         {"index", index},
                                                         {"sub", fmt::format("{:02X}", e.sub_index)}});
            log_line(fmt::format("[OK] ~PDO {} #{} => {}:{:02X} ({})", name_of(m.pdo), m.slot + 1, index,
                                 e.sub_index, e.data_type.name()));
            rebuild_od_view();
          },
          [&](const PdoPageMessage::MapRemove& m) {
            pdo_table.edit_cell.reset();
            if (m.pdo >= dict.pdo_configs.size()) return;
            const auto removed = data::pdo_mapping_remove(pdo::draft(pdo_table, dict.pdo_configs, m.pdo), m.slot);
            if (!removed) return;
            shell.status_text = tr("status.mapping_removed", {{"index", fmt::format("{:04X}", removed->index)},
                                                        {"sub", fmt::format("{:02X}", removed->sub_index)},
                                                        {"pdo", name_of(m.pdo)}});
            rebuild_od_view();
          },
          [&](const PdoPageMessage::SelectPdo& m) {
            // A second click on the selected PDO closes it, silently.
            pdo_table.selected = pdo_table.selected == m.pdo ? std::nullopt : std::optional(m.pdo);
            rebuild_od_view();
            if (!pdo_table.selected || m.pdo >= dict.pdo_configs.size()) return;
            const auto& p = pdo::page_row(pdo_table, dict.pdo_configs, m.pdo);
            std::size_t used = 0;
            for (const auto& e : p.mappings) used += e.bit_length / 8;
            const auto name = name_of(m.pdo), cob = fmt::format("0x{:03X}", p.cob_id);
            const auto used_text = std::to_string(used), count = std::to_string(p.mappings.size());
            shell.status_text = tr("status.pdo_selected", {{"name", name}, {"cob", cob}, {"used", used_text}, {"count", count}});
            log_line(tr("sdo_log.pdo_selected", {{"name", name}, {"cob", cob}, {"used", used_text}, {"count", count}}));
          },
          [&](const PdoPageMessage::PdoRowHovered& m) {
            // A late leave of the previous row does not clear the new one.
            if (m.entered)
              pdo_table.hovered = m.pdo;
            else if (pdo_table.hovered == m.pdo)
              pdo_table.hovered.reset();
          },
          [&](const PdoPageMessage::WriteConfig&) { submit_pdo_config(); },
          [&](const PdoPageMessage::ReadConfig&) { read_pdo_config(); },
          [&](const PdoPageMessage::ResetConfig&) {
            if (shell.drive_page != DrivePage::Rpdo && shell.drive_page != DrivePage::Tpdo) return;
            const auto kind = shell.drive_page == DrivePage::Rpdo ? data::PdoKind::RPDO : data::PdoKind::TPDO;
            std::string names;
            for (std::size_t row = 0; row < dict.pdo_configs.size(); ++row) {
              const auto& d = dict.pdo_configs[row];
              if (d.kind != kind) continue;
              const auto twin = std::find_if(dict.pdo_defaults.begin(), dict.pdo_defaults.end(), [&](const data::PdoConfig& e) {
                return e.kind == kind && e.number == d.number;
              });
              if (twin == dict.pdo_defaults.end()) continue;
              auto& p = pdo::draft(pdo_table, dict.pdo_configs, row);
              p = *twin;
              if (!names.empty()) names += tr("common.list_separator");
              names += data::to_string(p);
            }
            pdo_table.edit_cell.reset();
            rebuild_od_view();
            const std::string kind_text(data::to_string(kind));
            shell.status_text = tr("status.config_reset", {{"kind", kind_text}, {"names", names}});
            log_line(tr("sdo_log.pdo_reset", {{"kind", kind_text}, {"names", names}}));
          },
          [&](const PdoPageMessage::StartEditCell& m) {
            const PdoCell cell{m.pdo, m.field};
            // Another cell's typed text is committed; the same cell's is thrown away.
            if (pdo_table.edit_cell && *pdo_table.edit_cell != cell) edit_pdo_field(pdo_table.edit_cell->pdo, pdo_table.edit_cell->field, pdo_table.edit_text);
            pdo_table.edit_text = format_pdo_cell(m.pdo, m.field);
            pdo_table.edit_cell = cell;
            pdo_table.widget_requests.focus_select = cell;
            shell.status_text = tr("status.editing_cell", {{"name", name_of(m.pdo)}, {"field", status_name(m.field)}});
          },
          [&](const PdoPageMessage::FocusCell& m) { pdo_table.widget_requests.select_all = PdoCell{m.pdo, m.field}; },
          [&](const PdoPageMessage::EditText& m) { pdo_table.edit_text = m.text; },
          [&](const PdoPageMessage::CommitEdit&) {
            if (const auto cell = std::exchange(pdo_table.edit_cell, std::nullopt))
              edit_pdo_field(cell->pdo, cell->field, pdo_table.edit_text);
          },
          [&](const PdoPageMessage::CancelEdit&) { pdo_table.edit_cell.reset(); },
          [&](const PdoPageMessage::SetEnabled& m) {
            if (m.pdo >= dict.pdo_configs.size()) return;
            pdo::draft(pdo_table, dict.pdo_configs, m.pdo).enabled = m.enabled;
            shell.status_text = name_of(m.pdo) + " " + tr(m.enabled ? "status.pdo_enabled" : "status.pdo_disabled");
          },
      },
      message.v);
  pdo::settle_drafts(pdo_table, dict.pdo_configs);
}

void App::on_pdo_cell_blur(PdoCell cell) {
  // A pending focus request means the cell is about to get the focus, not losing it.
  if (pdo_table.edit_cell != cell || pdo_table.widget_requests.focus_select) return;
  pdo_table.edit_cell.reset();
  edit_pdo_field(cell.pdo, cell.field, pdo_table.edit_text);
}

void App::toggle_scope_capture() {
  scope_capture.capturing = !scope_capture.capturing;
  scope_capture.stopped_by.reset();
  const auto node = dict.target.node_id();
  const auto who = node ? tr("status.node", {{"id", std::to_string(*node)}}) : tr("status.no_node_selected");
  if (scope_capture.capturing) scope.clear();
  scope.set_running(scope_capture.capturing);
  shell.status_text = tr(scope_capture.capturing ? "status.scope_started" : "status.scope_stopped", {{"who", who}});
}

void App::start_gateway_update() {
  if (gateway_page.updating || gateway_page.fetching || !gateway_page.local) return;
  if (auto why = gateway_update_refusal()) {
    gateway::set_status(gateway_page, std::move(*why));
    return;
  }
  if (gateway_page.probing) {
    // The probe's info request is out on the studio's link. Answered after the hand-over, its reply
    // would reach the port the update opens, and the update's request for update mode would take
    // the update's own info reply for its answer and fail, with the gateway restarting all the same.
    gateway::hold_update(gateway_page);
    return;
  }
  hand_over_to_gateway_update();
}

void App::start_held_gateway_update() {
  if (!gateway_page.update_held) return;
  const bool aborted = gateway_page.update_abort && gateway_page.update_abort->load();
  if (aborted) return gateway::end_held_update(gateway_page, tr("gateway.err.aborted_app"));
  if (gateway_page.probing) return;
  if (!gateway_page.local) return gateway::end_held_update(gateway_page, tr("gateway.err.bad_image"));
  if (auto why = gateway_update_refusal()) return gateway::end_held_update(gateway_page, std::move(*why));
  hand_over_to_gateway_update();
}

std::optional<std::string> App::gateway_update_refusal() const {
  if (conn.port.kind == PortState::Kind::Disconnected) return tr("gateway.err.not_connected");
  // The update finds the gateway again by its serial number after each restart: without one it
  // cannot go ahead, and the bus is left running.
  if (!canopen_gateway_sdk::usb_serial_of_port(conn.port.path)) return tr("gateway.err.no_serial");
  return std::nullopt;
}

void App::hand_over_to_gateway_update() {
  // The update stops every node: the drives' halts go first, and the update once they are out.
  const bool waited = bridge.close_wait && bridge.close_wait->then == scratch::bridge::CloseWait::Then::GatewayUpdate;
  if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::GatewayUpdate))) {
    if (!waited) gateway::push_log(gateway_page, shell.status_text);
    return;
  }
  const auto path = conn.port.path;
  auto usb_serial = canopen_gateway_sdk::usb_serial_of_port(path);
  auto image = gateway_page.local->image;
  prepare_gateway_update();
  // The update opens the port alone: the studio lets go of it first and reconnects afterwards.
  conn.link->close();
  on_port_closed();
  conn.reconnect_port = path;
  conn.reconnect_usb_serial = usb_serial;
  gateway::start_update(gateway_page, path, std::move(usb_serial), std::move(image));
}

void App::on_scratch_message(const scratch::ScratchMessage& message) {
  sync_scratch_editor_nodes();
  sync_scratch_preflight_nodes();
  // A Run whose drives' PDOs are not known as they hold them reads them first and starts once they
  // are; a second Run meanwhile changes nothing, and Stop ends the read.
  if (message.is_run() && (bridge.run_read || begin_run_pdo_read())) return;
  if (message.is<scratch::ScratchMessage::Stop>() && std::exchange(bridge.run_read, std::nullopt)) {
    shell.status_text = tr("scratch.status.stopped");
    scratch.monitor.report_text = shell.status_text;
    scratch.refresh_monitor();
    return;
  }
  const bool was_running = scratch.running();
  auto actions = scratch.update(message);
  if (const auto refused = std::exchange(scratch.editor.refused_edit, std::nullopt)) {
    if (refused->limit)
      shell.status_text = tr(refused->integer ? "status.invalid_input_integer" : "status.invalid_input_range",
                       {{"field", refused->label},
                        {"input", refused->text},
                        {"min", std::to_string(refused->limit->min)},
                        {"max", std::to_string(refused->limit->max)}});
    else
      shell.status_text = tr("status.invalid_input", {{"field", refused->label}, {"input", refused->text}});
    log_line(fmt::format("[FAIL] block field {} invalid input: '{}'", refused->field, refused->text));
  }
  if (message.is_run() && scratch.running()) {
    // The user commands the program's drives again: a halt of theirs still pending, or still
    // unanswered and pending once given up, would stop the new run. Another drive's halt stays
    // owed: that drive may still turn.
    for (const auto& [node, n] : scratch.interpreter.nodes) dismiss_pending_halt(node);
    bridge.run_started = now();
    bridge.run_port = connected() ? conn.port.path : bridge.halt_port;
    reset_scratch_run_state();
    bridge.forget_run_end();
    scratch.set_monitor_node(dict.target.node_id());
    scratch.monitor.fifo_full = 0;
    scratch.refresh_monitor();
  } else if (message.is_run() && scratch.has_errors() && scratch.monitor.report_text) {
    // A refused Run says why where the user looks: the status line and the page's monitor.
    shell.status_text = *scratch.monitor.report_text;
    scratch.set_monitor_node(dict.target.node_id());
    scratch.refresh_monitor();
  }
  const bool stop = was_running && message.is<scratch::ScratchMessage::Stop>();
  if (stop) {
    bridge.forget_run_end();
  }
  execute_scratch_actions(std::move(actions));
  // The user's Stop ends the run as any other cause does: named where the run was watched, with
  // the way its halts went.
  if (stop && !scratch.running()) report_run_end(tr("scratch.status.stopped"));
  if (const auto request = std::exchange(scratch.dialog_request, std::nullopt))
    (*request == scratch::FileDialogRequest::Save ? shell.file_dialog_requests.scratch_save
                                                   : shell.file_dialog_requests.scratch_open) = true;
  report_scratch_file_result();
  sync_scratch_preflight_nodes();
}
