#pragma once
// What the hand-started simulators (`orv-sim gateway`, `orv-sim bootloader`) share around their
// pseudo-terminal: running until a stop signal, and a link to the port at a path the programs list.

#include <signal.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sim::cli {

/// A symbolic link at a path to the simulator's port, removed again at destruction if it is still
/// the one made here.
class PortLink {
 public:
  /// Makes `path` a link to `target`; never replaces anything already at `path`. Fails with a text
  /// for the user, which says how to run `command` instead when only root may write there.
  static std::expected<PortLink, std::string> create(const std::string& path, const std::string& target,
                                                     const std::string& command);
  PortLink(PortLink&& other) noexcept;
  PortLink& operator=(PortLink&&) = delete;
  ~PortLink();
  /// Points the link at `target` in one step, if it is still the one made here; false otherwise.
  bool retarget(const std::string& target);
  const std::string& path() const { return path_; }

 private:
  PortLink(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
  std::string path_;  // "" once moved from
  std::string target_;
};

/// Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in the calling thread, and so in every thread it
/// starts afterwards: call it before the simulator's threads start. Returns the set for wait_for_stop.
sigset_t block_stop_signals();
/// Waits for a stop signal, calling `report` (when given) for every SIGUSR1 meanwhile. From the stop
/// on, the process has a second to end: past it, or at a second stop signal, it exits at once with
/// status 1 and says so on standard error (`name` is the simulator's).
void wait_for_stop(const char* name, const sigset_t& set, const std::function<void()>& report = {});

/// Reports the command-line fault `what` of simulator `name` on standard error with where its
/// options are listed; returns the exit status 2.
int usage_error(const char* name, const std::string& what);
/// An option's value read as a whole number in `base` (0: C's prefixes), or -1 when it is not one.
long option_number(const char* text, int base);

/// The command line as typed (`argv[0]` is the simulator's name), behind this program's absolute
/// path, quoted for a shell: for a hint that says how to run it again.
std::string command_line(int argc, char** argv);

/// Under sudo, gives `pty` (or a folder made for the user) to the user who ran sudo, so that their
/// programs may open it. Does nothing otherwise.
void hand_to_sudo_user(const std::string& pty);

/// The end of a simulator's `main` once its port is open: hands the port to the sudo user, makes
/// the link at `link` (none when empty), prints the path to open on standard output and `what` on
/// standard error, and waits for a stop signal (wait_for_stop, with `report`). Returns the exit
/// status (1: no link). `name` is the simulator's ("gateway"), `argc`/`argv` its command line.
int serve_port(const char* name, const std::string& pty, const std::string& link, const std::string& what, int argc,
               char** argv, const sigset_t& stop, const std::function<void()>& report = {});

/// serve_port in two steps, for a simulator that keeps its link: publish_port hands the port to the
/// sudo user and makes the link (none when `link` is empty); on failure it says why and gives the
/// exit status. serve prints the path to open (`link`, else `pty`) and `what`, and waits.
std::expected<std::optional<PortLink>, int> publish_port(const char* name, const std::string& pty,
                                                         const std::string& link, int argc, char** argv);
int serve(const char* name, const std::string& pty, const std::string& link, const std::string& what,
          const sigset_t& stop, const std::function<void()>& report = {});

}  // namespace sim::cli
