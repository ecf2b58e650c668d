#pragma once
// The program's logger: records go to standard error, filtered by the level in ORV_LOG (default
// "info", also "debug,orv_maintain::runtime=trace"); ORV_LOG_STYLE picks colours ("always",
// "never", else automatic). While the terminal UI runs, records are captured instead, so that
// they never land on its screen.

#include <string>
#include <vector>

namespace orv_maintain_cli::logging {

inline constexpr const char* kLevelVariable = "ORV_LOG";
inline constexpr const char* kStyleVariable = "ORV_LOG_STYLE";

/// Installs the logger; reads both variables now. Calling it again re-reads them.
void init();
/// Raises every logger's level to at least warning.
void limit_to_warnings();
/// From now on records are kept in memory, not written to standard error.
void begin_capture();
/// The records captured since the last call, oldest first, one line each.
std::vector<std::string> take_captured();
/// Records go to standard error again; anything not yet taken is dropped.
void end_capture();

}  // namespace orv_maintain_cli::logging
