#pragma once
// The program entry: logger, command line, language, one command or the terminal UI, and the one
// place where an error becomes a message and an exit status.

#include <iosfwd>
#include <string>
#include <vector>

#include "one_shot.hpp"
#include "orv_common/error.hpp"

namespace orv_maintain_cli {

/// The whole run for the arguments after the program name; returns the exit status.
int main(const std::vector<std::string>& args, const one_shot::Env& env);

/// The chain's texts from the outside in, joined by ": " (nothing before the first text).
std::string error_message(const orv_common::Error& error);
/// The code the chain carries, else 1.
int exit_status(const orv_common::Error& error);
/// Prints the error ("错误: …" on standard error, or {"error":"…"} on standard output under --json)
/// and returns its exit status.
int report_error(const orv_common::Error& error, bool json, std::ostream& out, std::ostream& err);

}  // namespace orv_maintain_cli
