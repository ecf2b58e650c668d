/*
 * Answers the window's display questions with free functions that read App by const reference and
 * keep nothing between calls, so a view can ask again at any time and in any order. Link and run
 * questions combine the connection, the target and the node list; link_flags gathers them by way
 * of program_nodes, run_ready and scope_startable. The kind that shown_dialog picks is what
 * backdrop_message turns into a closing message. The other functions map tabs, a period, FIFO
 * counts or LSS sessions to labels, levels and enabled flags.
 */
#include "main_view_model.hpp"

#include <algorithm>
#include <cmath>

#include "orv_common/i18n.hpp"
#include "settings.hpp"
#include "toolbar/toolbar_model.hpp"

namespace view {

std::optional<std::uint8_t> bind_program_node(std::optional<double> node_field) {
  if (!node_field) return 1;
  // NaN compares false with both bounds, so it would slip through the range test below and reach
  // the cast.
  if (std::isnan(*node_field)) return std::nullopt;
  const double r = std::round(*node_field);  // half away from zero
  // Tested before the cast, because converting a double that does not fit the integer type is
  // undefined. 0.5 rounds to 1 and 127.4 to 127, which pass; 0.4 gives 0 and 127.5 gives 128,
  // which do not.
  if (r < 1 || r > 127) return std::nullopt;
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> program_nodes(const App& app) {
  const auto& ws = app.scratch.editor.workspace;
  std::vector<std::uint8_t> out;
  for (const auto& s : ws.stacks()) {
    const auto* hat = ws.find_block(s.root);
    // Stacks that start with another block, or whose root block is not found, are not run scripts.
    if (!hat || hat->kind != scratch::document::BlockKind::EventWhenFlagClicked) continue;
    const auto it = hat->fields.find("node");
    if (const auto n = bind_program_node(it == hat->fields.end() ? std::nullopt : std::optional<double>(it->second)))
      out.push_back(*n);
  }
  // Two scripts bound to the same node put it in the list twice; run_ready then merely checks it
  // twice.
  return out;
}

bool run_ready(const App& app, std::span<const std::uint8_t> nodes) {
  // The empty test is needed here: all_of over an empty range is true and would report a program
  // without nodes as ready.
  if (nodes.empty() || !app.connected() || app.is_busy()) return false;
  return std::all_of(nodes.begin(), nodes.end(), [&](std::uint8_t id) {
    // A node that has no entry in the list matches nothing and so counts as not ready.
    return std::any_of(app.dict.nodes.begin(), app.dict.nodes.end(),
                       [&](const auto& n) { return n.node_id == id && n.state == data::NodeState::Operational; });
  });
}

LinkFlags link_flags(const App& app) {
  using S = data::NodeState;
  LinkFlags f;
  f.connected = app.connected();
  f.target_on_link = f.connected && !app.dict.target.is_none();
  f.target_state = toolbar::target_state(app.dict.target, app.dict.nodes);
  // Looks at the recorded state alone; target_reachable below also asks for the connection.
  f.target_operational = f.target_state == S::Operational;
  f.target_reachable = f.target_on_link && (f.target_state == S::Operational || f.target_state == S::PreOperational);
  f.scope_startable = scope_startable(app);
  const auto nodes = program_nodes(app);
  f.run_ready = run_ready(app, nodes);
  return f;
}

bool scope_startable(const App& app) {
  using S = data::NodeState;
  if (!app.connected() || app.dict.target.is_none()) return false;
  const auto state = toolbar::target_state(app.dict.target, app.dict.nodes);
  // Works by exclusion: a target without a known state differs from both values and so counts as
  // startable.
  return state != S::Stopped && state != S::PreOperational;
}

// The order of the tests is the priority. Several flags may be set at once, and only the first
// match is reported.
DialogKind shown_dialog(const App& app) {
  // Above every other dialog: the window is about to close.
  if (app.shell.dialogs.close_confirm || (app.bridge.close_wait && app.bridge.close_wait->asking))
    return DialogKind::CloseConfirm;
  if (app.shell.dialogs.about) return DialogKind::About;
  if (app.shell.dialogs.settings) return DialogKind::Settings;
  if (app.shell.dialogs.gateway_firmware) return DialogKind::GatewayFirmware;
  if (app.update_state.dialog_open) return DialogKind::Update;
  if (app.shell.dialogs.lss) return DialogKind::Lss;
  return DialogKind::None;
}

std::optional<Message> backdrop_message(const App& app, DialogKind kind) {
  switch (kind) {
    case DialogKind::None: return std::nullopt;
    case DialogKind::About: return Message::CloseAbout{};
    case DialogKind::Settings: return Message::CloseSettings{};
    case DialogKind::GatewayFirmware:
      if (app.gateway_page.probing || app.gateway_page.updating) return std::nullopt;
      return Message::CloseGatewayFirmware{};
    case DialogKind::Update: return Message::Update{update::UpdateMessage::Close{}};
    case DialogKind::Lss: return Message::CloseLssDialog{};
    case DialogKind::CloseConfirm: return std::nullopt;  // only an answer ends the question
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that warns
  // about switches can point out an unhandled kind.
  return std::nullopt;
}

std::string main_tab_label(MainTab tab) {
  switch (tab) {
    case MainTab::Control: return tr("pdo.title.drive");
    case MainTab::Scratch: return tr("pdo.title.scratch");
    case MainTab::Maint: break;
  }
  // Maint leaves the switch by break, so the function ends in a return for every value.
  return tr("pdo.title.maint");
}

std::vector<TabSpec> main_tabs() {
  return {{0, 0xF1DE, main_tab_label(MainTab::Control)},
          {1, 0xF12E, main_tab_label(MainTab::Scratch)},
          {2, 0xEF70, main_tab_label(MainTab::Maint)}};
}

// The ids do not follow the order of the list: SCOPE comes first with id 3. Go by the id, not by
// the position.
std::vector<TabSpec> drive_tabs() { return {{3, 0xF201, "SCOPE"}, {1, 0xF176, "TPDO"}, {0, 0xF175, "RPDO"}, {2, 0xF0AD, "CALIB"}}; }

PageHeader page_header(MainTab tab, DrivePage page) {
  using R = PageHeader::Right;
  // The page matters for the Control tab only; the other two return before it is looked at.
  switch (tab) {
    case MainTab::Scratch: return {0xF12E, tr("pdo.title.scratch"), tr("pdo.subtitle.scratch"), R::ScratchToolbar};
    case MainTab::Maint: return {0xEF70, tr("pdo.title.maint"), tr("pdo.subtitle.maint"), R::Empty};
    case MainTab::Control: break;
  }
  switch (page) {
    case DrivePage::Rpdo: return {0xF1E0, tr("pdo.title.rpdo"), tr("pdo.subtitle.rpdo"), R::DriveTabs};
    case DrivePage::Tpdo: return {0xF1E0, tr("pdo.title.tpdo"), tr("pdo.subtitle.tpdo"), R::DriveTabs};
    case DrivePage::Calib: return {0xF0AD, tr("pdo.title.calib"), tr("pdo.subtitle.calib"), R::DriveTabs};
    case DrivePage::Scope: break;
  }
  return {0xF201, tr("pdo.title.osc"), tr("pdo.subtitle.osc"), R::DriveTabs};
}

Level tx_fifo_level(std::uint32_t v) { return v == 0 ? Level::Faint : v <= 63 ? Level::Muted : Level::Warning; }

std::optional<TxFifoIndicator> tx_fifo_indicator(const App& app) {
  if (!app.connected()) return std::nullopt;
  const auto& s = app.sync.tx_fifo_stats;
  const std::string tip = tr("status.tx_fifo_tip") + "\n" +
                          tr("status.tx_fifo_loss", {{"slots", std::to_string(serial::TxFifoStats::kCapacity)},
                                                     {"n", std::to_string(s.full_reports)}});
  // Until there is a min/max pair to show, the level comes from the last single reading.
  if (!s.display) return TxFifoIndicator{tx_fifo_level(app.sync.tx_fifo_last), tr("status.tx_fifo_sampling"), tip};
  const auto min = s.display->min, max = s.display->max;
  // The maximum sets the level, so a range of 0 to 64 is a warning although its minimum is 0.
  return TxFifoIndicator{tx_fifo_level(max),
                         tr("status.tx_fifo", {{"min", std::to_string(min)},
                                               {"max", std::to_string(max)},
                                               {"peak", std::to_string(s.peak)}}),
                         tip};
}

int sync_option_index(std::uint32_t period_us) {
  // The division drops the remainder: 2500 us gives 2 ms, index 1, and 3000 us gives 3 ms, which
  // is no option. 500 us and 0 both become 0 and are raised to 1 ms, index 0.
  const std::uint32_t ms = std::max<std::uint32_t>(period_us / 1000, 1);
  // The bound must equal the length of kSyncOptionsMs.
  for (int i = 0; i < 4; ++i)
    if (kSyncOptionsMs[i] == ms) return i;
  return -1;
}

std::string theme_choice_label(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::Light: return tr("settings.theme.light");
    case ThemeMode::Dark: return tr("settings.theme.dark");
    case ThemeMode::System: break;
  }
  return tr("settings.theme.system");
}

LssDialogModel lss_dialog_model(const App& app) {
  LssDialogModel m;
  const bool connected = app.connected();
  m.has_target = !app.dict.target.is_none();
  m.target_label = m.has_target ? tr("toolbar.target_node", {{"id", std::to_string(app.dict.target.node)}})
                                : tr("toolbar.target_none");
  m.node_id_running = app.lss.node_id.has_value();
  m.global_running = app.lss.global.has_value();
  m.fastscan_running = app.lss.fastscan.has_value();
  // All four sessions count here, so the dialog offers no new one while any of them runs.
  m.busy = app.lss.bitrate.has_value() || m.node_id_running || m.global_running || m.fastscan_running;
  m.change_enabled = connected && m.has_target && !m.busy;
  // Unlike the bit rate and node ID changes, the global switch and the fastscan need no target.
  m.global_enabled = connected && !m.busy;
  m.fastscan_enabled = connected && !m.busy;
  // Asks for no connection, so a running scan can be stopped after the link has gone.
  m.stop_enabled = m.fastscan_running;
  return m;
}

std::vector<std::string> lss_log_shown(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  // Walks back from the end: of 12 lines it copies the 12th down to the 3rd.
  for (auto it = log.rbegin(); it != log.rend() && out.size() < 10; ++it) out.push_back(*it);
  return out;
}

}  // namespace view
