// App::update and the dispatch of the window, help, dialog, theme, language and settings
// messages. The ticks, the bus, the sidebar and the pages have their own dispatch files
// (dispatch/update_*.cpp).

#include <cmath>
#include <fmt/format.h>

#include <canopen_gateway_sdk/client.hpp>

#include "app.hpp"
#include "dispatch/overload.hpp"
#include "firmware_write.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "sdo/od_list.hpp"
#include "settings.hpp"
#include "startup.hpp"

namespace {

// The product web site; like the manifest host, a build-time choice of ours.
constexpr std::string_view kHelpUrl = "https://www.brisalt.example/";

std::string_view theme_status_key(ThemeMode m) {
  switch (m) {
    case ThemeMode::Light: return "status.theme_light";
    case ThemeMode::Dark: return "status.theme_dark";
    case ThemeMode::System: return "status.theme_system";
  }
  return "status.theme_system";
}

ThemeMode next_theme(ThemeMode m) {
  switch (m) {
    case ThemeMode::Light: return ThemeMode::Dark;
    case ThemeMode::Dark: return ThemeMode::System;
    case ThemeMode::System: return ThemeMode::Light;
  }
  return ThemeMode::Light;
}

/// Whether `m` is the user doing something (a press, a key, a choice), as opposed to a timer, a
/// hover, a scroll or a focus report: only the user's next action ends a held refusal.
bool is_user_action(const Message& m) {
  using M = Message;
  if (const auto* p = m.get_if<M::PdoPage>()) return !std::holds_alternative<PdoPageMessage::PdoRowHovered>(p->message.v);
  return !(m.is<M::Tick>() || m.is<M::FastTick>() || m.is<M::EngineTick>() || m.is<M::AnimationFrame>() ||
           m.is<M::AnimationTick>() || m.is<M::ScratchRunTick>() || m.is<M::Noop>() || m.is<M::SplitterHovered>() ||
           m.is<M::SplitterUnhovered>() || m.is<M::SidebarDragMoved>() || m.is<M::EdsPickerHovered>() ||
           m.is<M::OdGroupHovered>() || m.is<M::OdRowHovered>() || m.is<M::OdListScrolled>() ||
           m.is<M::ModeParamsScrolled>() || m.is<M::ValueEditorFocusChanged>() || m.is<M::PdoCellFocusChanged>() ||
           m.is<M::SystemThemeChanged>() || m.is<M::ScopePlot>() || m.is<M::Scratch>() || m.is<M::CloseWindowNow>());
}

/// The two lines differ in their digits alone.
bool same_but_numbers(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    std::string out;
    for (const char c : s)
      if (c < '0' || c > '9') out += c;
    return out;
  };
  return strip(a) == strip(b);
}

}  // namespace

Task App::update(Message message) {
  shell.quiet_update = false;
  shell.scope_only_update = false;
  // A held line (a refusal, a cut job) stays until the user acts: what the studio does on its own
  // meanwhile (a gateway heard again, a rate read back) does not replace it, a new held line does.
  std::optional<std::string> held;
  if (shell.status_held && !is_user_action(message)) held = shell.status_text;
  shell.status_held = false;
  const auto status_before = shell.status_text;
  handle_message(std::move(message));
  show_not_sent_notice(status_before);
  if (held && !shell.status_held) {
    shell.status_text = std::move(*held);
    shell.status_held = true;
  }
  if (shell.status_text != status_before) {
    shell.status_set_at = now();
    auto& h = shell.status_history;
    if (!shell.status_text.empty() && shell.status_text != shell.status_routine && (h.empty() || h.back() != shell.status_text)) {
      // A job's progress ("3/20", then "4/20") takes the place of its last step: a long write
      // would push every notice before it out of the history.
      if (!h.empty() && same_but_numbers(h.back(), shell.status_text)) h.back() = shell.status_text;
      else h.push_back(shell.status_text);
      if (h.size() > ShellState::kStatusHistory) h.erase(h.begin());
    }
  }

  // One one-shot request per update; the rest waits for later updates.
  struct Pending {
    bool& flag;
    FileDialogKind kind;
  };
  for (auto [flag, kind] : {Pending{shell.file_dialog_requests.tpdo_log_save, FileDialogKind::TpdoLogSave},
                            Pending{shell.file_dialog_requests.eds_open, FileDialogKind::EdsOpen},
                            Pending{shell.file_dialog_requests.scratch_save, FileDialogKind::ScratchSave},
                            Pending{shell.file_dialog_requests.scratch_open, FileDialogKind::ScratchOpen}}) {
    if (flag) {
      flag = false;
      const auto& r = shell.file_dialog_requests;
      return Task::OpenFileDialog{kind, kind == FileDialogKind::TpdoLogSave ? r.tpdo_log_folder
                                        : kind == FileDialogKind::EdsOpen   ? r.eds_folder
                                                                            : r.scratch_folder};
    }
  }

  const auto close = std::exchange(shell.close_state, CloseState{});
  if (close.phase == CloseState::Phase::Requested) return delayed_window_close(close.window);
  if (close.phase == CloseState::Phase::Now) return Task::CloseWindow{close.window};

  if (auto cell = std::exchange(pdo_table.widget_requests.focus_select, std::nullopt))
    return Task::FocusAndSelectAll{pdo_cell_widget_id(cell->pdo, cell->field)};
  if (auto cell = std::exchange(pdo_table.widget_requests.select_all, std::nullopt))
    return Task::SelectAll{pdo_cell_widget_id(cell->pdo, cell->field)};
  if (auto cell = std::exchange(pdo_table.widget_requests.query_focus, std::nullopt))
    return Task::QueryFocus{pdo_cell_widget_id(cell->pdo, cell->field),
                            Message::PdoCellFocusChanged{cell->pdo, cell->field, true},
                            Message::PdoCellFocusChanged{cell->pdo, cell->field, false}};
  if (auto row = std::exchange(sidebar.editor_focus_request, std::nullopt))
    return Task::FocusAndSelectAll{value_editor_widget_id(*row)};
  if (auto row = std::exchange(sidebar.editor_followup_request, std::nullopt))
    return Task::QueryFocus{value_editor_widget_id(*row), Message::ValueEditorFocusChanged{*row, true},
                            Message::ValueEditorFocusChanged{*row, false}};

  if (std::exchange(sidebar.od_scroll_clamp, false) && sidebar.od_list_scroll.viewport) {
    sidebar.od_content_height = sdo::od_list_content_height(dict.od_entries, sidebar.od_groups_collapsed, sidebar.od_filter_text, sidebar.od_expanded);
    if (auto y = sdo::clamped_scroll(sidebar.od_content_height, sidebar.od_list_scroll.offset, *sidebar.od_list_scroll.viewport)) {
      sidebar.od_list_scroll.offset = *y;
      return Task::ScrollTo{std::string(kOdListWidgetId), *y};
    }
  }
  return {};
}

void App::note_settings_saved(const orv_common::Result<void>& saved) {
  if (saved) {
    shell.settings_save_error.reset();
    return;
  }
  shell.settings_save_error = saved.error().to_string();
  shell.status_text = tr("status.settings_not_saved", {{"err", *shell.settings_save_error}});
}

void App::handle_message(Message message) {
  sync_scratch_editor_nodes();
  // Each group takes its own messages; what is left is the shell's.
  if (update_ticks(message) || update_bus(message) || update_sidebar(message) || update_pages(message)) return;

  auto store_theme = [this](ThemeMode mode) {
    settings::set_theme_mode(mode);
    const auto saved =
        orv_common::config::save_ui_prefs(mode, shell.lang_zh ? orv_common::UiLocale::ZhCn : orv_common::UiLocale::En);
    shell.status_text = tr(theme_status_key(mode));
    note_settings_saved(saved);
  };

  std::visit(
      Overload{
          [](const Message::Noop&) {},
          [this](const Message::OpenHelp&) {
            if (auto r = settings::open_url(kHelpUrl)) {
              shell.status_text = tr("status.help_opened", {{"url", std::string(kHelpUrl)}});
            } else {
              const auto e = r.error().to_string();
              log_line(tr("sdo_log.help_open_failed", {{"url", std::string(kHelpUrl)}, {"err", e}}));
              // The system's error text is in its own language: the line names what is missing instead.
              shell.status_text = tr("status.help_failed", {{"url", std::string(kHelpUrl)}});
            }
          },
          [this](const Message::WindowCloseRequested& m) { request_close(m); },
          [this](const Message::CloseConfirm& m) {
            shell.dialogs.close_confirm = false;
            shell.close_after_firmware = true;
            if (shell.close_confirm_ended) {
              // The writes ended while the question was shown: nothing is left to wait for or abort.
            } else if (m.abort) {
              log_line(tr("close_confirm.log_abort"));
              abort_firmware_writes();
              shell.status_text = tr("close_confirm.aborting");
            } else {
              log_line(tr("close_confirm.log_wait"));
              shell.status_text = tr("close_confirm.waiting");
            }
            close_after_firmware_ended();  // it may have ended while the question was shown
          },
          [this](const Message::CloseHaltsAnswer& m) {
            auto& w = bridge.close_wait;
            if (!w || !w->asking) return;
            w->asking = false;
            const auto nodes = w->unconfirmed_text();
            if (m.close_anyway) {
              log_line(tr("close_halts.log_anyway", {{"nodes", nodes}}));
              close_after_halts();
              return;
            }
            w->waiting = true;
            log_line(tr("close_halts.log_wait", {{"nodes", nodes}}));
            shell.status_text = tr("close_halts.status_waiting", {{"nodes", nodes}});
            shell.status_held = true;
          },
          [this](const Message::CloseWindowNow& m) { shell.close_state = {CloseState::Phase::Now, m.window}; },

          [this](const Message::ShowAbout&) {
            shell.dialogs.about = true;
            shell.status_text = tr("status.about", {{"version", std::string(kVersion)}});
          },
          [this](const Message::CloseAbout&) { shell.dialogs.about = false; },
          [this](const Message::ShowSettings&) { shell.dialogs.settings = true; },
          [this](const Message::CloseSettings&) { shell.dialogs.settings = false; },
          [this](const Message::OpenGatewayFirmware&) {
            gateway::scan_local_firmware(gateway_page);
            gateway::start_probe(gateway_page, conn.link->client());
            shell.dialogs.gateway_firmware = true;
          },
          [this](const Message::CloseGatewayFirmware&) { shell.dialogs.gateway_firmware = false; },
          [this](const Message::ToggleLssDialog&) {
            shell.dialogs.lss = !shell.dialogs.lss;
            // The fields open empty: a text typed for an earlier procedure never starts a new one.
            if (shell.dialogs.lss) {
              lss.node_id_input.clear();
              lss.global_id_input.clear();
              lss.fastscan_base_input.clear();
            }
          },
          [this](const Message::CloseLssDialog&) { shell.dialogs.lss = false; },
          [this](Message::LssNodeIdInput& m) { lss.node_id_input = std::move(m.text); },
          [this](Message::LssFastscanBaseInput& m) { lss.fastscan_base_input = std::move(m.text); },
          [this](Message::LssGlobalIdInput& m) { lss.global_id_input = std::move(m.text); },

          [&](const Message::ThemeSelected& m) { store_theme(m.mode); },
          [&](const Message::CycleTheme&) { store_theme(next_theme(settings::theme_mode())); },
          [this](const Message::SystemThemeChanged& m) {
            theme::set_system_theme_dark(m.scheme.dark());
            if (settings::theme_mode() == ThemeMode::System)
              shell.status_text = tr(m.scheme.dark() ? "status.system_dark" : "status.system_light");
          },
          [this](const Message::ToggleLanguage& m) {
            shell.lang_zh = m.zh;
            const auto locale = m.zh ? orv_common::UiLocale::ZhCn : orv_common::UiLocale::En;
            // The language first: a save that fails says why in the language chosen.
            i18n::set_locale(orv_common::locale::code(locale));
            const auto saved = orv_common::config::save_ui_prefs(settings::theme_mode(), locale);
            scope.relabel_axes();
            for (auto& [node, parked] : dict.parked_scopes) parked.relabel_axes();
            shell.status_text = tr("status.locale_changed", {{"lang", m.zh ? "中文" : "English"}});
            note_settings_saved(saved);
          },

          [this](const Message::SyncPeriodChanged& m) {
            const auto n = orv_common::config::normalize_sync_period_us(m.period_us);
            const auto before = std::exchange(sync.period_us, n);
            const auto saved = orv_common::config::save_sync_period_us(n);
            const auto writes = sync.gateway.unanswered.size();
            apply_sync_period();
            // Written to the gateway: pending until it acknowledges, put back if it refuses.
            const bool sent = sync.gateway.unanswered.size() > writes;
            if (sent) sync.gateway.unanswered.back().setting_before_us = before;
            shell.status_text = tr(sent ? "status.sync_period_pending" : "status.sync_period_ms",
                             {{"n", std::to_string(n / 1000)}});
            note_settings_saved(saved);
          },
          [this](const Message::ResetTxFifoStats&) { sync.tx_fifo_stats.reset(); },

          [this](const Message::Update& m) {
            // The restart ends this program: never in the middle of a firmware write.
            if (m.message.is<update::UpdateMessage::Install>()) {
              if (auto busy = running_firmware_write(*this, "update.err.gateway_write_busy", "update.err.drive_write_busy")) {
                update_state.last_error = *busy;
                shell.status_text = *busy;
                log_line("[WARN] " + *busy);
                return;
              }
            }
            update_state.update(m.message);
            if (auto saved = std::exchange(update_state.prefs_saved, std::nullopt)) note_settings_saved(*saved);
            // The helper waits for this process to end: quit through the normal close path, so
            // that the bus is disconnected (no SYNC left running) and the log is flushed.
            // Halts first, as for the window's close.
            if (m.message.is<update::UpdateMessage::Install>() &&
                update_state.status == update::UpdateStatus::Applying)
              request_close(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
          },

          [](const auto&) {},
      },
      message.v);
}
