#pragma once
// The self-update controller held by App: the release check and the package download on
// short-lived threads of their own, their results taken on the Tick, and Install (plan, helper,
// then the shell's close path). The update dialog and the settings section read it.
//
//   app.update_state.update(update::UpdateMessage::Check{});   // opens the dialog, starts a check
//   ... every Tick: app.update_state.poll();                  // Available: the dialog offers it

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "orv_common/error.hpp"
#include "orv_update/apply.hpp"
#include "orv_update/http.hpp"
#include "orv_update/install.hpp"
#include "orv_update/manifest.hpp"
#include "orv_update/stage.hpp"

namespace update {

using Path = std::filesystem::path;
using orv_update::apply::LastApply;
using orv_update::install::InstallInfo;
using orv_update::install::InstallLayout;
using orv_update::manifest::AppRelease;
using orv_update::manifest::PackageKind;
using orv_update::stage::StagedRelease;

struct UpdateMessage {
  struct AutoCheck { bool operator==(const AutoCheck&) const = default; };  ///< 3 s after start
  struct Check { bool operator==(const Check&) const = default; };          ///< menu, Check and Retry
  struct Download { bool operator==(const Download&) const = default; };
  struct Install { bool operator==(const Install&) const = default; };      ///< Restart now
  struct Skip { bool operator==(const Skip&) const = default; };
  struct Close { bool operator==(const Close&) const = default; };          ///< close buttons, backdrop, Escape
  struct SetAutoCheck {
    bool on = false;
    bool operator==(const SetAutoCheck&) const = default;
  };
  struct ClearSkipped { bool operator==(const ClearSkipped&) const = default; };

  using Variant = std::variant<AutoCheck, Check, Download, Install, Skip, Close, SetAutoCheck, ClearSkipped>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  UpdateMessage(T x) : v(std::move(x)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  bool operator==(const UpdateMessage&) const = default;
};

enum class UpdateStatus : std::uint8_t {
  Idle = 0, Checking = 1, UpToDate = 2, Available = 3, Downloading = 4, Staged = 5, Applying = 6, Failed = 7,
};
/// Checking, Downloading and Applying.
bool is_busy(UpdateStatus s);

/// What a worker thread reports.
struct UpdateEvent {
  struct Available { AppRelease release; };
  struct UpToDate {};
  struct CheckFailed { std::string error; };
  struct Progress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
  };
  struct Staged { StagedRelease release; };
  struct DownloadFailed { std::string error; };
  std::variant<Available, UpToDate, CheckFailed, Progress, Staged, DownloadFailed> v;
};

/// The list the worker threads append to and the GUI thread takes whole.
class UpdateEvents {
 public:
  void push(UpdateEvent e);
  std::vector<UpdateEvent> take();

 private:
  std::mutex mutex_;
  std::vector<UpdateEvent> list_;
};
using SharedEvents = std::shared_ptr<UpdateEvents>;

/// What the check thread asks the manifest.
struct CheckRequest {
  std::string url;
  std::string product;
  std::string platform;
  PackageKind filter = PackageKind::Unknown;
  std::string running;
  std::optional<std::string> skipped;  ///< only for automatic checks
  std::shared_ptr<const std::atomic<bool>> cancel;  ///< set when the program ends; none: never
};

/// The controller's reach into the outside world. Tests replace parts: their loopback CA goes into
/// the HTTP options here, never through the environment; the helper start can be aimed elsewhere.
struct UpdateServices {
  using CheckFn = std::function<orv_common::Result<std::optional<AppRelease>>(const CheckRequest&)>;
  using DownloadFn = std::function<orv_common::Result<StagedRelease>(
      const AppRelease&, const Path& updates_dir, const orv_update::http::ProgressFn&,
      const std::shared_ptr<const std::atomic<bool>>& cancel)>;
  using SpawnFn = std::function<orv_common::Result<pid_t>(const Path& plan)>;
  CheckFn check;        ///< runs on the check thread
  DownloadFn download;  ///< runs on the download thread; verifies the digest before anything is unpacked
  SpawnFn spawn_helper;

  /// orv_update's manifest check, download_and_stage and spawn_helper with these HTTP options.
  static UpdateServices real(orv_update::http::Options http = {});
};

/// The kind of package this installation takes: its layout's, any kind when not writable or unknown.
PackageKind kind_filter(const std::optional<InstallInfo>& install);

/// The check thread's body: one Available, UpToDate or CheckFailed event.
void check_thread_main(const UpdateServices::CheckFn& check, const CheckRequest& request, const SharedEvents& events);
/// The download thread's body: Progress events, then one Staged or DownloadFailed event.
void download_thread_main(const UpdateServices::DownloadFn& download, const AppRelease& release,
                          const Path& updates_dir, const SharedEvents& events,
                          const std::shared_ptr<const std::atomic<bool>>& cancel = {});
/// One Progress event per report.
void download_progress(const SharedEvents& events, std::uint64_t downloaded, std::optional<std::uint64_t> total);

/// The check and download threads. The last copy's end asks them to stop (their transfers end within
/// about a second) and joins them, so that none outlives the program.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads();
  /// Starts `body` on a thread of its own; threads that have ended are joined first.
  void start(std::function<void()> body);
  const std::shared_ptr<std::atomic<bool>>& cancel() const { return cancel_; }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> threads_;
};

struct UpdateState {
  std::optional<AppRelease> available;  ///< the release last offered by a check
  /// Bytes downloaded and the total, when known.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  std::string current_version;
  std::string skipped_version;          ///< empty: none
  std::optional<std::string> last_error;
  /// The outcome of the last save of the two preferences, until the shell takes it.
  std::optional<orv_common::Result<void>> prefs_saved;
  std::optional<StagedRelease> staged;
  std::optional<InstallInfo> install;   ///< none: the install location is unknown
  std::optional<Path> updates_dir;      ///< none: no data directory
  std::optional<LastApply> last_apply;
  SharedEvents events = std::make_shared<UpdateEvents>();
  /// A worker was started and its events have not been taken yet.
  bool worker = false;
  /// Copies of the state share the threads; the last one joins them.
  std::shared_ptr<WorkerThreads> threads = std::make_shared<WorkerThreads>();
  bool auto_check = true;
  bool dialog_open = false;
  bool manual = false;                  ///< the running or last check was asked for by the user
  UpdateStatus status = UpdateStatus::Idle;
  UpdateServices services = UpdateServices::real();

  /// The state at start: config.toml, the install location, the update folder and its last result.
  static UpdateState load();

  void update(const UpdateMessage& message);
  void start_check(bool manual);
  /// Applies the worker threads' queued events, in order.
  void poll();

 private:
  void download();
  void install_staged();
  void fail(std::string text);
  void save_prefs();
};

}  // namespace update
