#pragma once
// The command line of orv-maintain-cli: global options, commands and their parsing.
//
//   auto parsed = orv_maintain_cli::parse_cli(args);
//   if (auto* exit = std::get_if<orv_maintain_cli::ParseExit>(&parsed)) { print(exit->out, exit->err); return exit->status; }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv_maintain_cli {

inline constexpr std::string_view kProgramName = "orv-maintain-cli";
inline constexpr std::string_view kVersion = "0.1.2";

struct GlobalArgs {
  std::optional<std::string> interface;
  std::optional<std::uint32_t> baudrate;  ///< host bit rate in kbit/s, only passed with Connect
  std::optional<std::string> firmware_dir;
  std::optional<std::string> lang;
  std::uint64_t wait = 10;  ///< seconds
  bool json = false;

  bool operator==(const GlobalArgs&) const = default;
};

struct FirmwareCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Fetch {
    std::optional<std::string> url;
    bool operator==(const Fetch&) const = default;
  };
  std::variant<List, Fetch> kind;
  bool operator==(const FirmwareCommand&) const = default;
};

struct SettingsCommand {
  struct Get {
    std::string uuid;
    bool operator==(const Get&) const = default;
  };
  /// The values to write to the device; `baudrate` here is the device's setting, never the host's.
  struct Set {
    std::string uuid;
    std::optional<std::uint32_t> can_id;
    std::optional<std::uint32_t> baudrate;
    std::optional<std::uint32_t> protocol;
    bool operator==(const Set&) const = default;
  };
  struct Save {
    std::string uuid;
    bool operator==(const Save&) const = default;
  };
  std::variant<Get, Set, Save> kind;
  bool operator==(const SettingsCommand&) const = default;
};

struct Command {
  struct Interfaces {
    bool operator==(const Interfaces&) const = default;
  };
  struct Firmware {
    FirmwareCommand command;
    bool operator==(const Firmware&) const = default;
  };
  struct Scan {
    bool operator==(const Scan&) const = default;
  };
  struct Monitor {
    bool operator==(const Monitor&) const = default;
  };
  struct Update {
    std::string target;
    std::optional<std::string> firmware;
    bool operator==(const Update&) const = default;
  };
  struct Settings {
    SettingsCommand command;
    bool operator==(const Settings&) const = default;
  };
  struct Jump {
    std::string uuid;
    bool operator==(const Jump&) const = default;
  };
  // Variant numbers 0-6.
  std::variant<Interfaces, Firmware, Scan, Monitor, Update, Settings, Jump> kind;
  bool operator==(const Command&) const = default;
};

struct Cli {
  GlobalArgs global;
  std::optional<Command> command;  ///< none: the terminal UI
  bool operator==(const Cli&) const = default;
};

/// The parse ended the run: help, version or a usage error, with what to print.
struct ParseExit {
  int status = 0;   ///< 0 for help and version, 2 for usage errors
  std::string out;  ///< for standard output
  std::string err;  ///< for standard error
};

/// Parses the arguments after the program name. Numbers are decimal only ("010" is ten).
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

/// Decimal digits with an optional leading "+", within `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace orv_maintain_cli
