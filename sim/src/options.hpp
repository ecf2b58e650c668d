#pragma once
// The command line of the hand-started simulators (`orv-sim gateway`, `vcan`, `bootloader`,
// `gateway-firmware`): one parser, so that --help and faults read alike in all of them.
//
//   CLI::App app{kAbout, "orv-sim vcan"};
//   app.add_option("--devices", devices, "...")->type_name("N")->check(cli::whole_number(10, 0, 127));
//   if (auto exit = cli::parse_options(app, "vcan", argc, argv)) return *exit;

#include <CLI/CLI.hpp>

#include <optional>

namespace sim::cli {

/// The help of --link, which the simulators on a pseudo-terminal share.
inline constexpr const char* kLinkHelp =
    "also make PATH a symbolic link to the port, removed at exit; the\n"
    "studio lists /dev/ttyV0 and the like when started with\nCIA402_DEV_ALL_PORTS=1";

/// Reads `argv` (argv[0] is the simulator's name) into `app`'s options. Returns nothing when the
/// simulator should go on; otherwise its exit status once the help is printed on standard output
/// (0), or the fault on standard error with where the options are listed (2, as usage_error).
std::optional<int> parse_options(CLI::App& app, const char* name, int argc, char** argv);

/// An option's value as a whole number from `min` to `max` in `base` (0: C's prefixes, "0x10");
/// anything else is refused with the range.
CLI::Validator whole_number(int base, long min, long max);

}  // namespace sim::cli
