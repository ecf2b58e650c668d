#pragma once
// The studio's side of its settings: the theme in force, storing the theme and language pair,
// and opening a web address in the desktop's browser. The config.toml readings and setters
// themselves live in orv_common::config.

#include <string_view>
#include <sys/types.h>

#include "orv_common/config.hpp"
#include "orv_common/error.hpp"
#include "orv_common/locale.hpp"

namespace settings {

using orv_common::UiLocale;
using orv_common::config::ThemeMode;

/// The theme in force: one process-wide byte, ThemeMode::System until start-up sets the
/// configured mode. Written on the GUI thread only; read by every style function.
ThemeMode theme_mode();
void set_theme_mode(ThemeMode mode);

/// The language in force, from the translation catalogue's current language.
UiLocale language();

/// Makes `mode` the theme in force and saves it with the language in force
/// (orv_common::config::save_ui_prefs); the theme stays in force when the save fails.
orv_common::Result<void> store_theme(ThemeMode mode);
/// Makes `locale` the current language of the catalogue and saves it with the theme in force.
orv_common::Result<void> store_language(UiLocale locale);

/// Starts "xdg-open" with `url` as its only argument (no shell), passing on standard input,
/// output and error, and does not wait; a background thread reaps the child, whose exit status
/// is never looked at. Fails with the system's error text when the program cannot be started,
/// and refuses an address that begins with "-" (the opener would take it as an option).
orv_common::Result<void> open_url(std::string_view url);

namespace detail {
/// Starts `program` (searched on PATH) with one argument and reaps it in the background.
orv_common::Result<pid_t> spawn_reaped(const char* program, std::string_view argument);
}  // namespace detail

}  // namespace settings
