#include "tui.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "app.hpp"
#include "interface_lock.hpp"
#include "logging.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/locale.hpp"
#include "orv_common/paths.hpp"
#include "terminal.hpp"

namespace orv_maintain_cli::tui {

namespace {

constexpr std::chrono::milliseconds kInputWait{100};

// Shuts the worker down and waits for its end: a process that exits under a live worker tears the
// libraries' state down beneath it. Shutdown reaches the worker wherever it waits.
void shut_down(const orv_maintain::worker::WorkerHandle& worker) {
  worker.send(Action::Shutdown{});
  const auto finished = worker.finished_flag();
  while (!finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The session's log file, opened for appending (an oversized one is set aside first); none when
// it cannot be opened, and the UI runs on without.
std::unique_ptr<std::ofstream> open_session_log() {
  const auto path = session_log_path();
  if (!path) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (std::filesystem::file_size(*path, ec) >= kSessionLogLimit && !ec)
    std::filesystem::rename(*path, path->string() + ".1", ec);
  auto f = std::make_unique<std::ofstream>(*path, std::ios::app);
  if (!*f) return nullptr;
  return f;
}

}  // namespace

std::optional<std::filesystem::path> session_log_path() {
  const auto dir = orv_common::paths::data_dir();
  if (!dir) return std::nullopt;
  return *dir / "logs" / "orv-maintain-cli.log";
}

orv_common::Result<void> TuiApp::event_loop(Terminal& term) {
  if (quit) return {};
  for (;;) {
    drain_worker();
    for (auto& line : logging::take_captured()) log(std::move(line));
    for (auto& line : term.take_stderr_lines()) log(std::move(line));
    auto key = term.poll_key(kInputWait);
    if (!key) return std::unexpected(key.error());
    if (*key) handle_key(**key);
    Canvas canvas = term.canvas();
    draw(canvas);
    if (auto shown = term.show(canvas); !shown) return shown;
    if (quit) return {};
  }
}

orv_common::Result<void> run(const GlobalArgs& args) { return run(args, one_shot::Env::standard()); }

orv_common::Result<void> run(const GlobalArgs& args, const one_shot::Env& env) {
  logging::limit_to_warnings();
  // From here on records are kept for the log panel; the worker may log as soon as it starts.
  logging::begin_capture();
  struct EndCapture {
    ~EndCapture() { logging::end_capture(); }
  } end_capture;

  auto worker = env.spawn_worker(one_shot::firmware_dir(args));
  if (!worker) return std::unexpected(worker.error());
  const auto names = one_shot::sorted_interfaces(env);

  // The interface this session holds; kept until another one is connected or the UI ends.
  std::optional<InterfaceLock> held;
  std::string held_name;
  Services services;
  services.hold_interface = [&](const std::string& name) -> orv_common::Result<void> {
    if (held && held_name == name) return {};
    held.reset();
    auto lock = InterfaceLock::acquire(name);
    if (!lock) return std::unexpected(lock.error());
    held = std::move(*lock);
    held_name = name;
    return {};
  };
  services.release_interface = [&] { held.reset(); };
  services.send = [&w = *worker](Action a) { w.send(std::move(a)); };
  services.drain = [&w = *worker] { return w.drain_events(); };
  services.list_interfaces = [&env] { return one_shot::sorted_interfaces(env); };
  services.set_language = [](const std::string& code) { i18n::set_locale(code); };
  services.save_locale = [](const std::string& code) {
    orv_common::config::save_locale(code == "en" ? orv_common::UiLocale::En : orv_common::UiLocale::ZhCn);
  };
  // Every line also goes to the file, stamped in UTC: the session's results outlive its screen.
  auto session_log = open_session_log();
  services.record = [&session_log](const std::string& line) {
    if (!session_log) return;
    const auto now = fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    *session_log << fmt::format("[{:%Y-%m-%d %H:%M:%S}] ", now) << line << '\n';
    session_log->flush();
  };
  TuiApp app(std::move(services));
  app.interface = args.interface ? args.interface : names.empty() ? std::nullopt : std::optional(names.front());
  const auto locale = args.lang ? orv_common::config::normalize_locale(*args.lang) : orv_common::config::load_locale();
  app.locale = std::string(orv_common::locale::code(locale));
  app.log(tr("log.ready"));
  app.baudrate = args.baudrate;

  auto term = Terminal::open();
  if (!term) {
    shut_down(*worker);
    return std::unexpected(term.error());
  }
  auto result = app.event_loop(*term);
  const auto cut = app.cut_off();
  term->restore();
  shut_down(*worker);
  if (!result || cut.empty()) return result;
  // Quitting cut these upgrades off: name each once the screen is back, and end non-zero.
  std::string list;
  for (auto uuid : cut) {
    const auto u = orv_maintain::model::uuid_text(uuid);
    one_shot::println(*env.err, tr("cli.update_interrupted", {{"uuid", u}}));
    list += (list.empty() ? "" : ",") + u;
  }
  return std::unexpected(one_shot::fail(one_shot::kUpdateFailed, tr("cli.update_failed_uuids", {{"list", list}})));
}

}  // namespace orv_maintain_cli::tui
