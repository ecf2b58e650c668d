// App::create: the state at start, in the order the start-up needs (EDS before the language,
// configuration before the status line).

#include "app.hpp"

#include <sstream>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>

#include "eds/model.hpp"
#include "eds/reader.hpp"
#include "install_report.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "serial_bus_link.hpp"
#include "settings.hpp"
#include "startup.hpp"

std::ostream& App::err() const { return shell.diagnostics ? *shell.diagnostics : std::cerr; }

std::pair<std::vector<data::NodeInfo>, NodeModel> App::build_node_model(const eds::EdsFile& eds, std::string name) {
  auto nodes = eds::eds_device_nodes(eds);
  const std::uint8_t id = nodes.empty() ? 1 : nodes.front().node_id;
  return {std::move(nodes), node_model_from(eds, std::move(name), id)};
}

std::pair<std::vector<data::NodeInfo>, NodeModel> App::start_model(const std::optional<std::filesystem::path>& res,
                                                                   const eds::EdsLibrary& library, std::ostream& err) {
  // The resource folder's CiA402.eds, else the library's first entry, else the built-in sample.
  const std::filesystem::path start_eds = res ? *res / "CiA402.eds" : std::filesystem::path("res/CiA402.eds");
  std::vector<data::NodeInfo> nodes;
  NodeModel model;
  auto parsed = eds::parse_eds(start_eds);
  // A file without one object would leave the studio without a dictionary: the fallbacks serve.
  if (parsed && !eds::has_objects(*parsed))
    parsed = std::unexpected(orv_common::Error(tr("eds.err.no_objects")));
  if (parsed) {
    std::tie(nodes, model) = build_node_model(*parsed, start_eds.filename().string());
    err << tr("startup.eds_loaded", {{"n", std::to_string(model.od_entries.size())}}) << "\n";
  } else {
    err << tr("startup.eds_unreadable", {{"err", parsed.error().to_string()}}) << "\n";
    if (!library.entries.empty()) {
      const auto& first = library.entries.front();
      err << tr("startup.eds_library_fallback", {{"name", first.file_name}}) << "\n";
      std::tie(nodes, model) = build_node_model(first.eds, first.file_name);
    } else {
      err << tr("startup.builtin_sample") << "\n";
      nodes = data::sample_devices();
      model.eds_name = tr("app.builtin_sample_data");
      model.od_entries = data::builtin_sample_od();
      model.pdo_configs = data::default_pdo_layout(1);
    }
  }
  return {std::move(nodes), std::move(model)};
}

std::pair<App, Task> App::create(AppServices services) {
  App app;
  app.shell.diagnostics = services.diagnostics;
  auto& err = app.err();
  // The language first: every line written from here on is in it.
  const auto [cfg, cfg_problem] = orv_common::config::load_reporting();
  settings::set_theme_mode(cfg.theme_mode());
  const auto choice = cfg.locale_choice();
  const auto locale = choice == orv_common::config::LocaleChoice::ZhCn ? orv_common::UiLocale::ZhCn
                      : choice == orv_common::config::LocaleChoice::En ? orv_common::UiLocale::En
                                                                       : orv_common::locale::system_locale();
  i18n::set_locale(orv_common::locale::code(locale));
  app.shell.lang_zh = locale == orv_common::UiLocale::ZhCn;

  std::ostringstream library_warnings;
  const auto res = orv_common::paths::resource_dir();
  app.dict.eds_library = eds::load_eds_library(orv_common::paths::eds_dir(), res, library_warnings);
  err << library_warnings.str();
  install_report::resources(res, err);
  auto [nodes, model] = start_model(res, app.dict.eds_library, err);
  app.dict.nodes = std::move(nodes);
  app.forget_online();  // nothing is seen before a link opens
  app.dict.od_entries = app.dict.od_defaults = model.od_entries;
  app.dict.pdo_configs = app.dict.pdo_defaults = model.pdo_configs;
  app.dict.supported_modes = model.supported_modes;
  app.dict.eds_name = model.eds_name;
  app.dict.default_model = std::move(model);

  if (services.link) {
    app.conn.link = std::move(services.link);
    if (services.bus_events) app.conn.bus_events = std::move(services.bus_events);
  } else {
    auto [link, events] = serial::start();
    app.conn.link = std::make_shared<SerialBusLink>(std::move(link));
    app.conn.bus_events = std::move(events);
  }

  app.sync.period_us = orv_common::config::normalize_sync_period_us(cfg.sync_period_us);
  if (app.sync.period_us != cfg.sync_period_us)
    err << tr("startup.sync_period_fallback",
              {{"value", std::to_string(cfg.sync_period_us)}, {"used", std::to_string(app.sync.period_us)}})
        << "\n";

  app.sync.engine = services.engine ? std::move(*services.engine)
                                : graph_engine::spawn(app.conn.link, app.conn.link_up, app.sync.tx_fifo_level);

  app.shell.log = services.log ? std::move(*services.log) : app_log::init();
  app.scratch.log_sink = [log = app.shell.log](std::string line) { app_log::log(log, std::move(line)); };
  // The first line: a log folder or file that cannot be written is found, and said, at start-up.
  app.log_line(fmt::format("[INFO] ORV Studio {} started", kVersion));
  app.scope = scope::Scope::create();
  app.shell.status_text = tr("status.ready", {{"n", std::to_string(app.online_count())}});
  // Files the library skipped or took in part are said in the window, as a load by hand says them.
  std::vector<std::string> skipped;
  for (std::istringstream in(library_warnings.str()); std::getline(in, skipped.emplace_back());)
    app.log_line(skipped.back());
  skipped.pop_back();
  if (!skipped.empty()) {
    std::string_view first = skipped.front();
    if (first.starts_with("[WARN] ")) first.remove_prefix(7);
    app.shell.status_text = tr("status.eds_library_notice", {{"n", std::to_string(skipped.size())}, {"first", std::string(first)}});
    app.shell.status_held = true;
  }
  // An unusable config.toml is said once the language is known, in it; the file stays untouched.
  if (cfg_problem) {
    app.shell.status_text = tr(cfg_problem->unread ? "status.config_unreadable" : "status.config_invalid",
                         {{"path", cfg_problem->path.string()}, {"err", cfg_problem->reason}});
    app.shell.status_held = true;
    err << "[config] " << app.shell.status_text << "\n";
    app.log_line("[WARN] [config] " + app.shell.status_text);
  }
  app.shell.perf_log = perf_log_from_env();
  app.conn.ports = app.refresh_serial_ports().ports;
  app.maint = maint::MaintPage::create();
  app.update_state = update::UpdateState::load();
  install_report::installation(app.update_state.install, err);

  Task start = app.update_state.auto_check ? delayed_update_check() : Task{};
  return {std::move(app), std::move(start)};
}
