#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <sstream>

namespace orv_maintain_cli {

namespace {

constexpr const char* kDescription = "ORV 设备维护命令行工具（TUI + 一次性命令；SocketCan 直连）";
constexpr const char* kUuidHelp = "设备 uuid（十六进制）";

// CLI11 reads integers with base detection ("010" would be eight, "0x10" sixteen, "-1" wraps), so
// numbers are taken as text and checked here.
CLI::Validator decimal(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_decimal(text, max)) return {};
        return fmt::format("{} is not a decimal number from 0 to {}", text, max);
      },
      "", "DECIMAL");
}

struct Texts {
  std::optional<std::string> interface, baudrate, firmware_dir, lang;
  std::string wait = "10";
  bool json = false;
  std::string update_target;
  std::optional<std::string> update_firmware, fetch_url, set_can_id, set_baudrate, set_protocol;
  std::string uuid_get, uuid_set, uuid_save, uuid_jump;
  std::vector<std::string> help_root, help_firmware, help_settings;
};

CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names) {
  auto* help = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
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
      next = at->get_subcommand(n);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    at = next;
    path += " " + n;
  }
  // Straight to the formatter: App::help would show the help of the selected `help` command.
  return at->get_formatter()->make_help(at, path, CLI::AppFormatMode::Normal);
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  Texts t;
  CLI::App app{kDescription, std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.failure_message(CLI::FailureMessage::simple);

  app.add_option("--interface", t.interface, "CAN 接口名称（缺省自动选择第一个可用接口）")->type_name("INTERFACE");
  app.add_option("--baudrate", t.baudrate, "主机波特率（kbps，缺省驱动默认；Linux socketcan 忽略）")
      ->type_name("BAUDRATE")
      ->check(decimal(kU32));
  app.add_option("--firmware-dir", t.firmware_dir, "固件目录（缺省系统数据目录下 brisalt/brisalt-studio/firmwares）")
      ->type_name("FIRMWARE_DIR");
  app.add_option("--lang", t.lang, "界面语言（zh-CN / en）；缺省读本地配置文件，未配置时用 zh-CN")->type_name("LANG");
  app.add_option("--wait", t.wait, "等待设备出现/信息拉取的秒数")
      ->type_name("WAIT")
      ->check(decimal(kU64))
      ->capture_default_str();
  app.add_flag("--json", t.json, "JSON 输出（monitor/update 为 NDJSON 事件流）");

  auto sub = [&](CLI::App& parent, const char* name, const char* help) {
    auto* s = parent.add_subcommand(name, help);
    s->set_help_flag("-h,--help", "Print help");
    s->fallthrough();  // global options are accepted after the command too
    return s;
  };

  auto* interfaces = sub(app, "interfaces", "列出可用 CAN 接口");
  auto* firmware = sub(app, "firmware", "固件目录操作");
  auto* fw_list = sub(*firmware, "list", "列出固件目录中的固件");
  auto* fw_fetch = sub(*firmware, "fetch", "从网络清单拉取固件到本地目录并重扫（URL 缺省读配置 firmware_url）");
  fw_fetch->add_option("--url", t.fetch_url, "清单文件 URL（缺省读取配置文件 firmware_url）")->type_name("URL");
  auto* fw_help = add_help_command(*firmware, t.help_firmware);
  auto* scan = sub(app, "scan", "发现设备并打印设备表（含 GET_INFO 与三项设置）");
  auto* monitor = sub(app, "monitor", "持续监控设备事件直到 Ctrl-C（--json 输出 NDJSON 事件流）");
  auto* update = sub(app, "update", "固件更新（单台或全部）");
  update->add_option("TARGET", t.update_target, "目标：设备 uuid（十六进制，如 DEADBEEF）或 all")
      ->type_name("TARGET")
      ->required();
  update->add_option("--firmware", t.update_firmware, "显式指定固件 zip（缺省按 product+version 自动匹配；仅限单台）")
      ->type_name("FIRMWARE");
  auto* settings = sub(app, "settings", "读取/写入/保存设备设置");
  auto* s_get = sub(*settings, "get", "读取设备三项设置（CAN ID / 波特率 / 协议）");
  s_get->add_option("UUID", t.uuid_get, kUuidHelp)->type_name("UUID")->required();
  auto* s_set = sub(*settings, "set", "写入设置（RAM，就地生效；可同时指定多项）");
  s_set->add_option("UUID", t.uuid_set, kUuidHelp)->type_name("UUID")->required();
  s_set->add_option("--can-id", t.set_can_id, "CAN ID（1-127）")->type_name("CAN_ID")->check(decimal(kU32));
  s_set->add_option("--baudrate", t.set_baudrate, "波特率 kbps（100/125/250/500/800/1000）")
      ->type_name("BAUDRATE")
      ->check(decimal(kU32));
  s_set->add_option("--protocol", t.set_protocol, "控制器协议（0=CiA402, 1=KLIPPER）")
      ->type_name("PROTOCOL")
      ->check(decimal(kU32));
  auto* s_save = sub(*settings, "save", "持久化设置到设备存储（SAVE_SETTINGS）");
  s_save->add_option("UUID", t.uuid_save, kUuidHelp)->type_name("UUID")->required();
  auto* s_help = add_help_command(*settings, t.help_settings);
  auto* jump = sub(app, "jump", "跳转应用（设备退出 IAP）");
  jump->add_option("UUID", t.uuid_jump, kUuidHelp)->type_name("UUID")->required();
  auto* root_help = add_help_command(app, t.help_root);
  app.require_subcommand(0, 1);
  firmware->require_subcommand(0, 1);
  settings->require_subcommand(0, 1);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int rc = app.exit(e, out, err);
    return ParseExit{rc == 0 ? 0 : 2, out.str(), err.str()};
  }

  const std::string prog(kProgramName);
  if (*root_help) return ParseExit{0, help_of(app, t.help_root, prog), ""};
  if (*fw_help) return ParseExit{0, help_of(*firmware, t.help_firmware, prog + " firmware"), ""};
  if (*s_help) return ParseExit{0, help_of(*settings, t.help_settings, prog + " settings"), ""};

  Cli cli;
  cli.global.interface = t.interface;
  if (t.baudrate) cli.global.baudrate = static_cast<std::uint32_t>(*parse_decimal(*t.baudrate, kU32));
  cli.global.firmware_dir = t.firmware_dir;
  cli.global.lang = t.lang;
  cli.global.wait = *parse_decimal(t.wait, kU64);
  cli.global.json = t.json;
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
  return cli;
}

}  // namespace orv_maintain_cli
