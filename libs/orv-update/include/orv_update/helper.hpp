#pragma once
// The update helper: a second copy of the application, started with "--apply-update <plan>",
// that waits for the studio to end, installs the staged release, records the outcome and starts
// the new version; and the start-up hand-over that decides whether to start one.
//
//   int main(int argc, char** argv) {
//     i18n::set_locale(...);  // the session's language: the helper's lines and record use it
//     if (auto plan = orv_update::helper::helper_argument(argc, argv))
//       return orv_update::helper::helper_main(*plan);
//     if (orv_update::helper::startup(orv_common::paths::updates_dir(), "0.1.2") ==
//         orv_update::helper::StartupAction::Exit)
//       return 0;
//     ... normal start ...
//   }

#include "orv_common/error.hpp"
#include "orv_update/apply.hpp"
#include "orv_update/install.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv_update::helper {

using Path = std::filesystem::path;

/// The plan path when the command line asks for helper mode: "--apply-update <path>" or
/// "--apply-update=<path>" (possibly empty); none otherwise ("--apply-update" as the last argument).
std::optional<std::string> helper_argument(int argc, const char* const* argv);

/// Starts this program's own executable (for an AppImage installation, the AppImage file, since
/// the running image's mount ends with the studio) with "--apply-update" and `plan`, without
/// waiting. Errors: "无法定位当前可执行文件", "启动更新 helper 失败: {plan}".
orv_common::Result<pid_t> spawn_helper(const Path& plan);

/// True when the process is gone (0 counts as gone), false when `timeout` passed first.
bool wait_parent_exit(std::uint32_t pid, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(200));

/// Everything the helper takes from its surroundings; tests replace parts of it.
struct HelperOptions {
  std::optional<Path> updates_dir;                  ///< the trusted update folder
  std::optional<install::InstallInfo> install;      ///< the installation as this process sees it
  std::chrono::milliseconds parent_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds parent_poll = std::chrono::milliseconds(200);
  apply::StepHook step_hook;                        ///< also called with "wait", "apply", "record", "launch", "cleanup"

  /// The real surroundings: orv_common::paths::updates_dir() and install::detect_install().
  static HelperOptions from_process();
};

/// The whole helper mode; returns the exit status (0 or 1). A plan that differs from the plan this
/// process would build for its own installation (destinations, backups, launch program, record
/// path), whose staged folder is not directly inside the update folder, or whose sources lie
/// outside that folder, is refused: status 1, failure recorded in <updates>/last_apply.json.
int helper_main(const Path& plan);
int run_helper(const Path& plan, const HelperOptions& options);

/// An exclusive lock on "<updates>/.helper.lock", held by the helper while it works.
class HelperLock {
 public:
  /// None when another process holds it (or the file cannot be opened).
  static std::optional<HelperLock> try_acquire(const Path& updates_dir);
  HelperLock(HelperLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HelperLock& operator=(HelperLock&& other) noexcept;
  ~HelperLock();

 private:
  explicit HelperLock(int fd) : fd_(fd) {}
  int fd_;
};

enum class StartupAction { Continue, Exit };

/// Start-up steps before the window: hands a pending plan that is newer than `running_version` to a
/// new helper (Exit: the caller ends with status 0), deletes any other plan, then removes leftover
/// backups and staging folders, printing "[update] …" lines on standard error. A plan is not handed
/// over again when last_apply.json already records a failure for its version. While a helper holds
/// the lock nothing is touched.
StartupAction startup(const std::optional<Path>& updates_dir, std::string_view running_version);

}  // namespace orv_update::helper
