#pragma once
// Terminal UI; owned by the tui work — the CLI main only calls tui::run.
// Started when orv-maintain-cli gets no command.

#include "cli.hpp"
#include "one_shot.hpp"
#include "orv_common/error.hpp"

namespace orv_maintain_cli::tui {

/// Runs the UI on the terminal until the user quits. The terminal is restored on every way out
/// (q, Ctrl+C, an error, a fatal signal); log records go to the UI's log meanwhile.
orv_common::Result<void> run(const GlobalArgs& args);
/// The same with the worker and the interface listing of `env`.
orv_common::Result<void> run(const GlobalArgs& args, const one_shot::Env& env);

}  // namespace orv_maintain_cli::tui
