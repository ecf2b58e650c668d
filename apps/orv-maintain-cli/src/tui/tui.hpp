#pragma once
// Terminal UI; owned by the tui work — the CLI main only calls tui::run.
// Started when orv-maintain-cli gets no command.

#include <filesystem>
#include <optional>

#include "cli.hpp"
#include "one_shot.hpp"
#include "orv_common/error.hpp"

namespace orv_maintain_cli::tui {

/// Runs the UI on the terminal until the user quits. The terminal is restored on every way out
/// (q, Ctrl+C, an error, a fatal signal); log records go to the UI's log meanwhile.
orv_common::Result<void> run(const GlobalArgs& args);
/// The same with the worker and the interface listing of `env`.
orv_common::Result<void> run(const GlobalArgs& args, const one_shot::Env& env);

/// The file every session's log lines are appended to: "logs/orv-maintain-cli.log" in the data
/// folder; none without a home directory.
std::optional<std::filesystem::path> session_log_path();
/// Past this size the file is moved to "<name>.1" (replacing an older one) when a session starts.
inline constexpr std::uintmax_t kSessionLogLimit = 4u << 20;

}  // namespace orv_maintain_cli::tui
