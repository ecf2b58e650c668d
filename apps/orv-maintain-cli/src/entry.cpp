/*
 * Runs the program from arguments to exit status. `main` prepares workers, logging and language,
 * parses the command line, then either prints what the parser left or runs one command or the
 * terminal UI. Both of these return a `Result`, and a failure goes through `report_error`, which
 * prints it and supplies the status.
 */
#include "entry.hpp"

#include <fmt/format.h>

#include <ostream>

#include "cli.hpp"
#include "json.hpp"
#include "logging.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/locale.hpp"
#include "tui/tui.hpp"

namespace orv_maintain_cli {

std::string error_message(const orv_common::Error& error) {
  std::string message;
  for (const auto& text : error.chain()) {
    if (!message.empty()) message += ": ";
    message += text;
  }
  return message;
}

int exit_status(const orv_common::Error& error) { return error.exit_code().value_or(1); }

int report_error(const orv_common::Error& error, bool json, std::ostream& out, std::ostream& err) {
  const std::string message = error_message(error);
  if (json) {
    // Under JSON the error goes to standard output, where a consumer reads the results.
    out << json::compact(json::ErrorOutput{message}.to_json()) << '\n';
    out.flush();
  } else {
    err << tr("cli.error", {{"message", message}}) << '\n';
    err.flush();
  }
  return exit_status(error);
}

int main(const std::vector<std::string>& args, const one_shot::Env& outer_env) {
  // Every worker ends before the process does (the TUI's too: it spawns through this Env).
  one_shot::WorkerJoin workers;
  one_shot::Env env = outer_env;
  // Spawning through the wrapped function is what lets `workers.join()` below wait for the
  // threads, so the modified copy has to be passed on, not `outer_env`.
  env.spawn_worker = workers.wrap(outer_env.spawn_worker);
  logging::init();
  // The language is chosen before the parse: help and usage texts come in it too.
  std::optional<std::string> lang;
  // Both spellings are recognised and the last one wins; "--lang" as the final argument has no
  // value and is left to the parser. The scan ends at "--", after which nothing is an option.
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) lang = args[i + 1];
    if (args[i].starts_with("--lang=")) lang = args[i].substr(7);
  }
  // Without the option the configured locale applies. This has to precede `parse_cli`, which
  // translates its help texts while declaring the options.
  i18n::set_locale(orv_common::locale::code(lang ? orv_common::config::normalize_locale(*lang)
                                                 : orv_common::config::load_locale()));
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    *env.out << exit->out;
    *env.err << exit->err;
    env.out->flush();
    env.err->flush();
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  orv_common::Result<void> result = cli.command ? one_shot::run(env, cli) : tui::run(cli.global, env);
  const int status = result ? 0 : report_error(result.error(), cli.global.json, *env.out, *env.err);
  workers.join();
  return status;
}

}  // namespace orv_maintain_cli
