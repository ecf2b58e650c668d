/*
 * Gives a simulator's pseudo-terminal a symbolic link at a chosen path and keeps the program
 * running until a stop signal. Signals are taken synchronously by wait_for_stop, so the set from
 * block_stop_signals has to be blocked before other threads start. serve_port runs publish_port,
 * which makes the link, then serve, which prints the path and waits; the PortLink stays in scope
 * meanwhile and its destructor takes the link away. Failures travel as values: PortLink::create
 * returns a text, which publish_port prints and turns into exit status 1.
 */
#include "gateway/port_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace sim::cli {

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed: the link goes too
  sigaddset(&set, SIGUSR1);
  // A thread that left these unblocked could take the signal's default action, ending the process
  // before any destructor removes the link.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void wait_for_stop(const char* name, const sigset_t& set, const std::function<void()>& report) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    if (report) report();
  }
  // Shutting down joins the simulator's threads: however that goes, the user gets the prompt back.
  std::thread([name, set] {
    // Staying under one second keeps the remaining time below 1,000,000,000 ns, so it fits in
    // tv_nsec with tv_sec at 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped because a negative time is invalid; with 0, sigtimedwait only checks for a signal
      // already pending.
      const timespec limit{0, std::max<long>(left.count(), 0)};
      siginfo_t info;
      const int sig = sigtimedwait(&set, &info, &limit);
      // Neither a report request nor an interrupted wait counts as a second stop. The deadline is
      // fixed, so a SIGUSR1 at 300 ms leaves 600 ms to wait.
      if (sig == SIGUSR1 || (sig < 0 && errno == EINTR)) continue;
      std::fprintf(stderr, "orv-sim %s: %s\n", name,
                   sig < 0 ? "did not end within a second; stopped" : "stopped at the second signal");
      std::fflush(stderr);
      ::_exit(1);
    }
  }).detach();
}

namespace {

std::string shell_quote(const std::string& s) {
  // An empty argument counts as not plain: it must become '' or the shell would drop it.
  const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                        "0123456789_./,:=+-@%") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int usage_error(const char* name, const std::string& what) {
  std::fprintf(stderr, "orv-sim %s: %s (orv-sim %s --help lists the options)\n", name, what.c_str(), name);
  return 2;
}

long option_number(const char* text, int base) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, base);
  // strtol stops at the first character it cannot use, so 12x leaves end on the x and gives -1.
  return *end == 0 ? v : -1;
}

std::string command_line(int argc, char** argv) {
  std::error_code ec;
  // The absolute path lets the hint work where sudo's PATH lacks the program; if the link cannot
  // be read, the bare name stands in.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string out = shell_quote(ec ? std::string("orv-sim") : self.string());
  for (int i = 0; i < argc; ++i) out += " " + shell_quote(argv[i]);
  return out;
}

void hand_to_sudo_user(const std::string& pty) {
  const char* uid = std::getenv("SUDO_UID");
  if (::geteuid() != 0 || !uid || !*uid) return;
  char* end = nullptr;
  const long u = std::strtol(uid, &end, 10);
  // Rejects trailing text as well as 0, since giving the port to root would change nothing.
  if (*end != 0 || u <= 0) return;
  // A group of -1 tells chown to leave the group as it is.
  if (::chown(pty.c_str(), static_cast<uid_t>(u), static_cast<gid_t>(-1)) != 0)
    std::fprintf(stderr, "orv-sim: cannot give %s to user %ld: %s\n", pty.c_str(), u, std::strerror(errno));
}

std::expected<std::optional<PortLink>, int> publish_port(const char* name, const std::string& pty,
                                                         const std::string& link, int argc, char** argv) {
  hand_to_sudo_user(pty);
  // An empty optional is success without a link; only the unexpected branch means failure.
  if (link.empty()) return std::optional<PortLink>();
  auto made = PortLink::create(link, pty, command_line(argc, argv));
  if (!made) {
    std::fprintf(stderr, "orv-sim %s: %s\n", name, made.error().c_str());
    return std::unexpected(1);
  }
  return std::optional<PortLink>(std::move(*made));
}

int serve_port(const char* name, const std::string& pty, const std::string& link, const std::string& what, int argc,
               char** argv, const sigset_t& stop, const std::function<void()>& report) {
  auto port_link = publish_port(name, pty, link, argc, argv);
  if (!port_link) return port_link.error();
  return serve(name, pty, link, what, stop, report);
}

int serve(const char* name, const std::string& pty, const std::string& link, const std::string& what,
          const sigset_t& stop, const std::function<void()>& report) {
  std::printf("%s\n", (link.empty() ? pty : link).c_str());
  // When standard output is a pipe it is buffered, and a reader would not see the path while this
  // process waits.
  std::fflush(stdout);
  std::fprintf(stderr, "orv-sim %s: %s on %s%s; Ctrl-C stops it\n", name, what.c_str(), pty.c_str(),
               link.empty() ? "" : (" (linked at " + link + ")").c_str());
  wait_for_stop(name, stop, report);
  return 0;
}

std::expected<PortLink, std::string> PortLink::create(const std::string& path, const std::string& target,
                                                      const std::string& command) {
  if (::symlink(target.c_str(), path.c_str()) == 0) return PortLink(path, target);
  // Saved at once, because the filesystem calls below may overwrite errno.
  const int e = errno;
  if (e == EEXIST) {
    std::error_code ec;
    std::string what;
    // is_symlink looks at the link itself, so a dangling one is described too.
    if (std::filesystem::is_symlink(path, ec)) what = " (a link to " + std::filesystem::read_symlink(path, ec).string() + ")";
    return std::unexpected(fmt::format("{} already exists{} and is left as it is: remove it, or give another --link path",
                                       path, what));
  }
  std::string msg = fmt::format("cannot create {}: {}", path, std::strerror(e));
  if ((e == EACCES || e == EPERM) && ::geteuid() != 0)
    msg += fmt::format("\nonly root may create it there: run the same command with sudo (the port is then handed to you):\n  sudo {}",
                       command);
  return std::unexpected(msg);
}

PortLink::PortLink(PortLink&& other) noexcept : path_(std::move(other.path_)), target_(std::move(other.target_)) {
  // A moved-from string may keep its text; clearing it stops the old object's destructor from
  // removing the link now owned by the new one.
  other.path_.clear();
}

bool PortLink::retarget(const std::string& target) {
  std::error_code ec;
  if (path_.empty() || std::filesystem::read_symlink(path_, ec) != target_ || ec) return false;
  // A new link beside it, renamed over it: the path is never missing meanwhile.
  const std::string fresh = path_ + ".orv-sim-new";
  ::unlink(fresh.c_str());
  // The temporary name is in the same directory, hence normally on the same filesystem, which
  // rename needs.
  if (::symlink(target.c_str(), fresh.c_str()) != 0) return false;
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  // Updated only after the rename succeeds, since later ownership checks compare the link on disk
  // with this value.
  target_ = target;
  return true;
}

PortLink::~PortLink() {
  if (path_.empty()) return;
  std::error_code ec;
  // Someone may have put another link or file there meanwhile: that one stays.
  if (std::filesystem::read_symlink(path_, ec) == target_ && !ec) ::unlink(path_.c_str());
}

}  // namespace sim::cli
