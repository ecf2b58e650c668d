/*
 * Turns the argument list into either a filled `Cli` or a `ParseExit` carrying the text to print
 * and the status to end with. `parse_cli` declares the options and commands on a CLI11 app whose
 * results land in one `Texts` value, runs the parse, answers the help commands, and then converts
 * the collected texts into the typed command. Numbers pass through `parse_decimal` twice: as a
 * validator during the parse, so that a bad one becomes a usage error, and again in the
 * conversion, which relies on that first check.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <sstream>

#include "orv_common/i18n.hpp"
#include "tui/tui.hpp"

namespace orv_maintain_cli {

namespace {

// CLI11 reads integers with base detection ("010" would be eight, "0x10" sixteen, "-1" wraps), so
// numbers are taken as text and checked here.
CLI::Validator decimal(std::uint64_t max) {
  // CLI11 takes an empty result as acceptance and any other text as the error message. `max` is
  // captured by value because the check runs during the parse, long after `decimal` has returned.
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_decimal(text, max)) return {};
        return tr("cli.not_decimal", {{"text", text}, {"max", std::to_string(max)}});
      },
      "", "DECIMAL");
}

// Storage that the options write into by reference, so it has to outlive the parse. An empty
// optional means that the option was not given; `wait` carries its default as text so that it can
// go through the same conversion as a given value.
struct Texts {
  std::optional<std::string> interface, baudrate, firmware_dir, lang;
  std::string wait = "10";
  bool json = false;
  std::string update_target;
  std::optional<std::string> update_firmware, fetch_url, set_can_id, set_baudrate, set_protocol;
  std::string uuid_get, uuid_set, uuid_save, uuid_jump;
  std::vector<std::string> help_root, help_firmware, help_settings;
};

// The words after `help` are collected in `names`, which `parse_cli` later hands to `help_of`.
// Fallthrough lets options that `help` does not know be matched by the parent.
CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names) {
  auto* help = parent.add_subcommand("help", tr("cli.help.help_cmd"));
  help->add_option("COMMAND", names, "")->type_name("COMMAND");
  help->fallthrough();
  return help;
}

// The help text of the command reached from `app` through `names`; unknown names stop the walk.
std::string help_of(CLI::App& app, const std::vector<std::string>& names, std::string path) {
  CLI::App* at = &app;
  for (const auto& n : names) {
    CLI::App* next = nullptr;
    try {
      // CLI11 throws for an unknown name instead of returning null, so the catch ends the walk at
      // the last command found: {"settings", "nope"} gives the help of `settings`.
      next = at->get_subcommand(n);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    at = next;
    // `path` grows along with the walk, so the usage line shows the whole command, such as
    // "orv-maintain-cli settings get".
    path += " " + n;
  }
  // Straight to the formatter: App::help would show the help of the selected `help` command.
  return at->get_formatter()->make_help(at, path, CLI::AppFormatMode::Normal);
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // One plus sign is dropped, so "+5" is 5; in "++5" the second sign fails the digit check below,
  // and a lone "+" leaves an empty text, which is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The digit check has already ruled out signs and stray characters, so what is left to catch is
  // size. A value beyond 64 bits sets `ec`; 4294967296 with a 32-bit `max` converts well and is
  // refused by the last comparison.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  // Declared before `app`, whose options keep references to its members.
  Texts t;
  const std::string uuid_help = tr("cli.help.uuid");
  CLI::App app{tr("cli.help.description"), std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion), tr("cli.help.version"));
  app.set_help_flag("-h,--help", tr("cli.help.help"));
  app.failure_message(CLI::FailureMessage::simple);
  if (const auto log = tui::session_log_path()) app.footer(tr("cli.help.tui_log", {{"path", log->string()}}));

  app.add_option("--interface", t.interface, tr("cli.help.interface"))->type_name("INTERFACE");
  app.add_option("--baudrate", t.baudrate, tr("cli.help.baudrate"))
      ->type_name("BAUDRATE")
      ->check(decimal(kU32));
  app.add_option("--firmware-dir", t.firmware_dir, tr("cli.help.firmware_dir"))
      ->type_name("FIRMWARE_DIR");
  app.add_option("--lang", t.lang, tr("cli.help.lang"))->type_name("LANG");
  // `capture_default_str` reads the current content of `t.wait`, which is how "10" gets into the
  // help text.
  app.add_option("--wait", t.wait, tr("cli.help.wait"))
      ->type_name("WAIT")
      ->check(decimal(kU64))
      ->capture_default_str();
  app.add_flag("--json", t.json, tr("cli.help.json"));

  auto sub = [&](CLI::App& parent, const char* name, const std::string& help) {
    auto* s = parent.add_subcommand(name, help);
    s->set_help_flag("-h,--help", tr("cli.help.help"));
    s->fallthrough();  // global options are accepted after the command too
    return s;
  };

  auto* interfaces = sub(app, "interfaces", tr("cli.help.interfaces"));
  auto* firmware = sub(app, "firmware", tr("cli.help.firmware"));
  auto* fw_list = sub(*firmware, "list", tr("cli.help.fw_list"));
  auto* fw_fetch = sub(*firmware, "fetch", tr("cli.help.fw_fetch"));
  fw_fetch->add_option("--url", t.fetch_url, tr("cli.help.url"))->type_name("URL");
  auto* fw_help = add_help_command(*firmware, t.help_firmware);
  auto* scan = sub(app, "scan", tr("cli.help.scan"));
  auto* monitor = sub(app, "monitor", tr("cli.help.monitor"));
  auto* update = sub(app, "update", tr("cli.help.update"));
  update->add_option("TARGET", t.update_target, tr("cli.help.target"))
      ->type_name("TARGET")
      ->required();
  update->add_option("--firmware", t.update_firmware, tr("cli.help.update_firmware"))
      ->type_name("FIRMWARE");
  auto* settings = sub(app, "settings", tr("cli.help.settings"));
  auto* s_get = sub(*settings, "get", tr("cli.help.get"));
  s_get->add_option("UUID", t.uuid_get, uuid_help)->type_name("UUID")->required();
  auto* s_set = sub(*settings, "set", tr("cli.help.set"));
  s_set->add_option("UUID", t.uuid_set, uuid_help)->type_name("UUID")->required();
  s_set->add_option("--can-id", t.set_can_id, tr("cli.help.can_id"))->type_name("CAN_ID")->check(decimal(kU32));
  // This command has its own `--baudrate`, which is matched before fallthrough reaches the global
  // one. After `settings set` the option therefore fills `set_baudrate`, while before the command
  // it fills the global `baudrate`.
  s_set->add_option("--baudrate", t.set_baudrate, tr("cli.help.set_baudrate"))
      ->type_name("BAUDRATE")
      ->check(decimal(kU32));
  s_set->add_option("--protocol", t.set_protocol, tr("cli.help.protocol"))
      ->type_name("PROTOCOL")
      ->check(decimal(kU32));
  auto* s_save = sub(*settings, "save", tr("cli.help.save"));
  s_save->add_option("UUID", t.uuid_save, uuid_help)->type_name("UUID")->required();
  auto* s_help = add_help_command(*settings, t.help_settings);
  auto* jump = sub(app, "jump", tr("cli.help.jump"));
  jump->add_option("UUID", t.uuid_jump, uuid_help)->type_name("UUID")->required();
  auto* root_help = add_help_command(app, t.help_root);
  // Zero commands must be allowed here because a bare call is valid and leaves `Cli::command`
  // empty. For `firmware` and `settings` a missing subcommand also passes the parse, and is
  // answered further down with their help and status 2.
  app.require_subcommand(0, 1);
  firmware->require_subcommand(0, 1);
  settings->require_subcommand(0, 1);

  // CLI11's vector overload consumes arguments from the back, so it expects them in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // Help and version requests arrive as exceptions too. `exit` sorts the text into `out` or
    // `err` and returns 0 for those two; the various CLI11 error codes are all folded into 2.
    const int rc = app.exit(e, out, err);
    return ParseExit{rc == 0 ? 0 : 2, out.str(), err.str()};
  }

  const std::string prog(kProgramName);
  // A command converts to true when it was given on the command line. The help commands are
  // answered before any `Cli` is built, since they succeed without running anything.
  if (*root_help) return ParseExit{0, help_of(app, t.help_root, prog), ""};
  if (*fw_help) return ParseExit{0, help_of(*firmware, t.help_firmware, prog + " firmware"), ""};
  if (*s_help) return ParseExit{0, help_of(*settings, t.help_settings, prog + " settings"), ""};

  Cli cli;
  cli.global.interface = t.interface;
  // The validator has accepted this text with the same limit, so the optional holds a value and
  // the cast cannot truncate. Changing one limit without the other would break this.
  if (t.baudrate) cli.global.baudrate = static_cast<std::uint32_t>(*parse_decimal(*t.baudrate, kU32));
  cli.global.firmware_dir = t.firmware_dir;
  cli.global.lang = t.lang;
  cli.global.wait = *parse_decimal(t.wait, kU64);
  cli.global.json = t.json;
  // Keeps "not given" apart from zero: an absent option stays empty. Like the conversions above,
  // it may only be used on texts checked with `decimal(kU32)`.
  auto u32 = [&](const std::optional<std::string>& s) -> std::optional<std::uint32_t> {
    if (!s) return std::nullopt;
    return static_cast<std::uint32_t>(*parse_decimal(*s, kU32));
  };

  if (*interfaces) {
    cli.command = Command{Command::Interfaces{}};
  } else if (*firmware) {
    if (*fw_list) {
      cli.command = Command{Command::Firmware{FirmwareCommand{FirmwareCommand::List{}}}};
    } else if (*fw_fetch) {
      cli.command = Command{Command::Firmware{FirmwareCommand{FirmwareCommand::Fetch{t.fetch_url}}}};
    } else {
      // `firmware` without a subcommand is a usage error, so its help goes to standard error.
      // `help` appends the command's own name to `prog`, which is why only the program name is
      // passed.
      return ParseExit{2, "", firmware->help(prog)};
    }
  } else if (*scan) {
    cli.command = Command{Command::Scan{}};
  } else if (*monitor) {
    cli.command = Command{Command::Monitor{}};
  } else if (*update) {
    cli.command = Command{Command::Update{t.update_target, t.update_firmware}};
  } else if (*settings) {
    if (*s_get) {
      cli.command = Command{Command::Settings{SettingsCommand{SettingsCommand::Get{t.uuid_get}}}};
    } else if (*s_set) {
      cli.command = Command{Command::Settings{
          SettingsCommand{SettingsCommand::Set{t.uuid_set, u32(t.set_can_id), u32(t.set_baudrate), u32(t.set_protocol)}}}};
    } else if (*s_save) {
      cli.command = Command{Command::Settings{SettingsCommand{SettingsCommand::Save{t.uuid_save}}}};
    } else {
      return ParseExit{2, "", settings->help(prog)};
    }
  } else if (*jump) {
    cli.command = Command{Command::Jump{t.uuid_jump}};
  }
  // With no command given, `command` is still empty here, and the entry code takes that as the
  // request for the terminal UI.
  return cli;
}

}  // namespace orv_maintain_cli
