/*
 * Keeps the theme in force in one process-wide atomic byte and takes the language from the
 * translation catalogue. The two store functions change the value in memory first and then save
 * both settings together, so each passes along the current value of the other. Opening a web
 * address goes through spawn_reaped, which starts the program and hands its pid to a detached
 * thread that waits for it.
 */
#include "settings.hpp"

#include <atomic>
#include <cerrno>
#include <spawn.h>
#include <string>
#include <system_error>
#include <thread>
#include <sys/wait.h>

#include "orv_common/i18n.hpp"

extern char** environ;

namespace settings {

namespace {
std::atomic<std::uint8_t> g_theme{static_cast<std::uint8_t>(ThemeMode::System)};
}  // namespace

ThemeMode theme_mode() { return static_cast<ThemeMode>(g_theme.load(std::memory_order_relaxed)); }

void set_theme_mode(ThemeMode mode) { g_theme.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed); }

UiLocale language() { return orv_common::locale::locale_from_code(i18n::locale()); }

orv_common::Result<void> store_theme(ThemeMode mode) {
  set_theme_mode(mode);
  return orv_common::config::save_ui_prefs(mode, language());
}

orv_common::Result<void> store_language(UiLocale locale) {
  i18n::set_locale(orv_common::locale::code(locale));
  return orv_common::config::save_ui_prefs(theme_mode(), locale);
}

namespace detail {

orv_common::Result<pid_t> spawn_reaped(const char* program, std::string_view argument) {
  std::string prog(program);
  std::string arg(argument);
  // The argument array needs writable, null-terminated text, which a string_view does not promise,
  // so both texts are copied into strings that outlive the spawn call.
  char* argv[] = {prog.data(), arg.data(), nullptr};

  // Descriptors the studio forgot to mark close-on-exec (serial port, log files) stay with us.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) return orv_common::fail(std::generic_category().message(rc));

  try {
    // The pid is captured by value because the thread outlives this call.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: one zombie until the studio ends, the browser still opens.
  }
  return pid;
}

}  // namespace detail

orv_common::Result<void> open_url(std::string_view url) {
  if (url.starts_with('-')) return orv_common::fail("not a web address: " + std::string(url));
  auto pid = detail::spawn_reaped("xdg-open", url);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return {};
}

}  // namespace settings
