/*
 * Runs a pending update in a separate process, since a program can't well replace itself while
 * running. startup finds a stored plan and starts the program again through spawn_helper, with the
 * plan's path as argument. That process enters run_helper, which checks the plan, waits for its
 * parent to exit, applies the operations, records the result, starts the new program and cleans
 * up. HelperLock keeps startup and a helper from working on the updates folder together. The
 * result record tells a later startup not to retry a version that failed.
 */
#include "orv_update/helper.hpp"

#include "log.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "sys_error.hpp"
#include "orv_update/manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program; spawn passes it on so the child gets the same
// environment.
extern char** environ;

namespace orv_update::helper {

namespace fs = std::filesystem;
using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

void print_line(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// Gives paths one spelling for comparison: `/opt/x/../app/` becomes `/opt/app`. It works on the
// text alone and resolves no symlinks. The root path is left as it is.
Path strip_trailing(Path p) {
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// True when p lies below root, not when they are equal. Comparing by component keeps /a/bc from
// counting as inside /a/b, which a text prefix test would allow. Neither path may still contain
// `..`, since it is compared like an ordinary name.
bool within(const Path& p, const Path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

// args is taken by value because argv needs writable pointers, and these strings must live until
// the call returns. The program is used as a path, without a PATH search, and nobody here waits
// for the child.
Result<pid_t> spawn(const Path& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = program.native();
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and need not set errno.
  if (int err = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ); err != 0)
    return fail(detail::sys_error(err));
  return pid;
}

// The helper installs only what this installation's own plan would install: a forged or stale
// plan cannot make it write elsewhere, read from elsewhere, or start another program.
Result<void> check_plan(const apply::ApplyPlan& plan, const HelperOptions& options) {
  auto refuse = [](std::string why) { return fail(Error(std::move(why)).context(tr("update.err.plan_refused"))); };
  if (!options.install) return refuse(tr("update.err.no_install_place"));
  // Needs updates_dir to be set; run_helper returns before this when it is not.
  const Path updates = strip_trailing(*options.updates_dir);
  const Path staged = strip_trailing(plan.staged_dir);
  const auto name = staged.filename();
  // The staged folder must be a direct child of the updates folder: updates/1.2 passes,
  // updates/a/1.2 and updates itself do not.
  if (staged.parent_path() != updates || name.empty() || name == "." || name == "..")
    return refuse(tr("update.err.staged_outside", {{"path", plan.staged_dir.string()}}));
  struct stat st {};
  // lstat doesn't follow links, so a symlink in place of the staged folder is refused. A missing
  // folder passes here and fails later, when its files are copied.
  if (::lstat(staged.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return refuse(tr("update.err.staged_not_dir", {{"path", plan.staged_dir.string()}}));
  std::error_code ec;
  const Path real_staged = fs::weakly_canonical(staged, ec);
  std::optional<Path> app, res;
  for (const auto& op : plan.ops) {
    const Path src = op.src.lexically_normal();
    const Path real_src = fs::weakly_canonical(src, ec);
    // Checks the path as written and as resolved. A link inside the staged folder that points to
    // /etc passes the first test and fails the second.
    if (!within(src, staged) || ec || !within(real_src, real_staged))
      return refuse(tr("update.err.source_outside", {{"path", op.src.string()}}));
    auto& slot = op.kind == apply::FileOp::Kind::ReplaceFile ? app : res;
    // The first operation of each kind fills its slot. A second one isn't lost: build_plan gives
    // at most one per kind, so the counts differ below and the plan is refused.
    if (!slot) slot = op.src;
  }
  if (!app) return refuse(tr("update.err.no_program_op"));
  // The package kind has no effect here, because build_plan picks the targets by the install's
  // layout.
  stage::StagedRelease s{plan.version, plan.staged_dir, *app, res, manifest::PackageKind::Portable};
  const auto expected = apply::build_plan(s, *options.install, plan.parent_pid, *options.updates_dir);
  // Compared position by position, so the same operations in another order are refused too. The
  // count is tested first, which keeps the index inside both lists.
  bool same = expected.ops.size() == plan.ops.size();
  for (std::size_t i = 0; same && i < plan.ops.size(); ++i) {
    same = expected.ops[i].kind == plan.ops[i].kind && expected.ops[i].src == plan.ops[i].src &&
           strip_trailing(expected.ops[i].dst) == strip_trailing(plan.ops[i].dst) &&
           strip_trailing(expected.ops[i].backup) == strip_trailing(plan.ops[i].backup);
  }
  if (!same) return refuse(tr("update.err.targets_differ"));
  if (strip_trailing(expected.launch) != strip_trailing(plan.launch))
    return refuse(tr("update.err.launch_differs", {{"path", plan.launch.string()}}));
  if (strip_trailing(plan.result_path) != apply::last_apply_path(updates))
    return refuse(tr("update.err.result_outside", {{"path", plan.result_path.string()}}));
  return {};
}

// Puts every backup of this installation back in its place (the paths come from the
// installation, never from the plan).
void restore_backups(const install::InstallInfo& info) {
  const auto backups = install::install_backup_paths(info);
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    std::error_code ec;
    const std::string& text = it->native();
    // The existence test is essential: rollback_op deletes the target when it finds no backup,
    // which here would be the installed program.
    if (!text.ends_with(".old") || !fs::exists(*it, ec)) continue;
    // Cuts the four characters of `.old`, so /opt/orv/res.old goes back to /opt/orv/res. The kind
    // and the empty source don't matter, as rollback_op reads only dst and backup.
    apply::rollback_op({apply::FileOp::Kind::ReplaceFile, Path(), Path(text.substr(0, text.size() - 4)), *it});
  }
}

}  // namespace

// Accepts `--apply-update PLAN` and `--apply-update=PLAN`. The flag as last argument gives
// nullopt, and `=` with nothing after it gives an empty string.
std::optional<std::string> helper_argument(int argc, const char* const* argv) {
  constexpr std::string_view kFlag = "--apply-update";
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kFlag) {
      if (i + 1 < argc) return std::string(argv[i + 1]);
      return std::nullopt;
    }
    // Testing the character after the flag keeps a longer option such as `--apply-updates` from
    // matching.
    if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=')
      return std::string(arg.substr(kFlag.size() + 1));
  }
  return std::nullopt;
}

// Starts this same program again with the plan's path. The child is still waiting for its parent
// when this returns, so the caller should exit soon.
Result<pid_t> spawn_helper(const Path& plan) {
  const auto facts = install::current_process();
  if (!facts.exe) return fail(Error(tr("update.err.self_unreadable")).context(tr("update.err.no_self")));
  Path program = *facts.exe;
  // The running AppImage's mount goes away with the studio; start the image file itself.
  if (auto info = install::detect_install_from(facts); info && facts.appimage && info->path == *facts.appimage)
    program = *facts.appimage;
  auto child = spawn(program, {"--apply-update", plan.native()});
  if (!child) return fail(std::move(child.error()).context(tr("update.err.helper_spawn", {{"path", plan.string()}})));
  return child;
}

// Polls until the process is gone; returns false on timeout. The probe comes before the time
// check, so a zero timeout still looks once. With a 250 ms timeout and a 100 ms poll it gives up
// at about 300 ms.
bool wait_parent_exit(std::uint32_t pid, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  // kill() takes 0 to mean the caller's own process group, so 0 has to be handled here and means
  // there is nobody to wait for.
  if (pid == 0) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Signal 0 tests for existence without sending anything. Only ESRCH means gone; EPERM, for
    // instance, means that the process exists but belongs to someone else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() - start >= timeout) return false;
    std::this_thread::sleep_for(poll);
  }
}

HelperOptions HelperOptions::from_process() {
  HelperOptions o;
  o.updates_dir = orv_common::paths::updates_dir();
  o.install = install::detect_install();
  return o;
}

// Doesn't wait: nullopt means that the lock is held elsewhere or that its file can't be opened.
// The folder must already exist. The kernel drops the lock when the descriptor closes, even after
// a crash, so a leftover lock file blocks nobody.
std::optional<HelperLock> HelperLock::try_acquire(const Path& updates_dir) {
  // Close-on-exec: a launched program must not inherit (and so keep) the lock.
  int fd = ::open((updates_dir / ".helper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return HelperLock(fd);
}

HelperLock& HelperLock::operator=(HelperLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Leaves the source empty, or both objects would close the same descriptor and the lock would
    // be lost early.
    other.fd_ = -1;
  }
  return *this;
}

HelperLock::~HelperLock() {
  if (fd_ >= 0) ::close(fd_);
}

int helper_main(const Path& plan) { return run_helper(plan, HelperOptions::from_process()); }

// Returns the process exit code, 0 or 1. Failures before the lock is taken are printed but leave
// no record, so a second helper can't overwrite the result of the one at work.
int run_helper(const Path& plan_file, const HelperOptions& options) {
  auto log = detail::facade("orv_update::helper");
  auto step = [&](std::string_view name) {
    if (options.step_hook) options.step_hook(name);
  };
  auto plan = apply::read_plan_file(plan_file);
  if (!plan) {
    const std::string line = tr("update.log.plan_unreadable", {{"err", plan.error().to_string()}});
    print_line(line);
    log->error(line);
    return 1;
  }
  log->info(tr("update.log.helper_started", {{"version", plan->version}}));
  if (!options.updates_dir) {
    print_line(tr("update.log.apply_failed", {{"err", tr("update.err.no_updates_dir")}}));
    return 1;
  }
  const Path updates = *options.updates_dir;
  const Path record = apply::last_apply_path(updates);
  std::error_code ec;
  fs::create_directories(updates, ec);
  // Held until this function returns, so the program launched below finds it taken in startup and
  // leaves the clean-up to this process.
  auto lock = HelperLock::try_acquire(updates);
  if (!lock) {
    print_line(tr("update.log.helper_busy"));
    return 1;
  }

  // The record written here is what makes startup drop the plan instead of handing over the same
  // version again.
  auto failure = [&](const Error& e) {
    const std::string message = e.to_string();
    const std::string line = tr("update.log.apply_failed", {{"err", message}});
    log->error(line);
    print_line(line);
    (void)apply::write_last_apply(record, plan->version, false, message);
    return 1;
  };

  // Checked before the wait and before any installed file is touched.
  if (auto r = check_plan(*plan, options); !r) return failure(r.error());
  step("wait");
  // A timeout is just logged, since files are replaced by renaming and a program still running
  // keeps its old content open.
  if (!wait_parent_exit(plan->parent_pid, options.parent_timeout, options.parent_poll))
    log->warn(tr("update.log.parent_timeout", {{"pid", std::to_string(plan->parent_pid)}}));
  step("apply");
  if (auto r = apply::apply_ops(plan->ops, options.step_hook); !r) return failure(r.error());
  log->info(tr("update.log.replaced", {{"path", plan->launch.string()}}));
  step("record");
  // Written before the launch, so the result is on disk when the new program starts. If the launch
  // fails, failure overwrites it.
  if (auto r = apply::write_last_apply(record, plan->version, true, std::nullopt); !r) return failure(r.error());
  step("launch");
  if (auto child = spawn(plan->launch, {}); !child) {
    return failure(Error(child.error())
                       .context(tr("update.err.launch", {{"path", plan->launch.string()}}))
                       .context(tr("update.err.launch_after_update", {{"path", plan->launch.string()}})));
  }
  step("cleanup");
  // Comes last on purpose: until the new program has been started, the backups are the way back to
  // the old version.
  for (const auto& op : plan->ops) (void)apply::remove_path(op.backup);
  (void)apply::remove_path(plan->staged_dir);
  (void)apply::remove_plan(updates);
  (void)apply::write_last_apply(record, plan->version, true, std::nullopt);
  return 0;
}

// Exit means that a helper now waits for this process to end, so the caller must quit. In the
// other cases the program goes on, after dropping a finished or failed plan and cleaning up.
StartupAction startup(const std::optional<Path>& updates_dir, std::string_view running_version) {
  std::error_code ec;
  if (!updates_dir || !fs::exists(*updates_dir, ec)) return StartupAction::Continue;
  const Path& updates = *updates_dir;
  auto lock = HelperLock::try_acquire(updates);
  if (!lock) return StartupAction::Continue;  // a helper is at work: leave everything to it

  const auto info = install::detect_install();
  if (auto plan = apply::read_plan(updates)) {
    // A plan no newer than the running version has done its work, so it skips to the removal
    // below.
    if (manifest::is_newer(plan->version, running_version)) {
      const auto last = apply::read_last_apply(updates);
      if (last && !last->ok && manifest::trim(last->version) == manifest::trim(plan->version)) {
        // Handing it over again would fail again, at every start, and the program would never open.
        print_line(tr("update.log.not_retried", {{"version", plan->version}}));
      } else {
        // Released first because the helper needs the same lock and exits at once if it finds it
        // taken.
        lock.reset();
        auto child = spawn_helper(apply::plan_path(updates));
        if (child) return StartupAction::Exit;
        print_line(tr("update.log.helper_spawn_failed", {{"err", child.error().to_string()}}));
        // Taken again for the clean-up. If another process got it in between, the folder is left
        // to that one.
        lock = HelperLock::try_acquire(updates);
        if (!lock) return StartupAction::Continue;
      }
      // The plan is dropped before its install completed: backups left by an interrupted helper
      // hold the originals, which the clean-up below would delete.
      if (info) restore_backups(*info);
    }
    (void)apply::remove_plan(updates);
  }

  if (info) {
    // Deletes leftover backups and staged folders, so it must run with the lock held and after
    // restore_backups.
    const auto report = install::startup_cleanup(updates, *info);
    if (!report.backups_removed.empty() || !report.staging_removed.empty())
      print_line(tr("update.log.cleanup", {{"backups", std::to_string(report.backups_removed.size())},
                                          {"staged", std::to_string(report.staging_removed.size())}}));
  }
  return StartupAction::Continue;
}

}  // namespace orv_update::helper
