/*
 * Runs the release check, the package download and the hand-over to the install helper. update()
 * turns user messages into actions; checks and downloads run on worker threads that never touch
 * UpdateState and only push events into a shared, locked list. poll() takes that list and is where
 * their results change the state. The usual path is Checking, Available, Downloading, Staged and
 * Applying, with fail() or a failure event leading to Failed. The busy statuses keep a second
 * check or download from starting beside a running one.
 */
#include "update/update_state.hpp"

#include <unistd.h>

#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "orv_update/helper.hpp"
#include "startup.hpp"

namespace update {

namespace {

// Merges several lambdas into one visitor, so that std::visit picks the lambda by the type the
// variant holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate without it

}  // namespace

bool is_busy(UpdateStatus s) {
  return s == UpdateStatus::Checking || s == UpdateStatus::Downloading || s == UpdateStatus::Applying;
}

void UpdateEvents::push(UpdateEvent e) {
  const std::lock_guard lock(mutex_);
  list_.push_back(std::move(e));
}

std::vector<UpdateEvent> UpdateEvents::take() {
  const std::lock_guard lock(mutex_);
  // Swapping the whole list out keeps the lock short and hands each event over once, in the order
  // it was pushed.
  return std::exchange(list_, {});
}

UpdateServices UpdateServices::real(orv_update::http::Options http) {
  UpdateServices s;
  s.check = [http](const CheckRequest& r) {
    std::optional<std::string_view> skipped;
    if (r.skipped) skipped = *r.skipped;
    // Each call works on its own copy of the options, so its cancel flag doesn't leak into later
    // calls. Without a flag in the request, the one already in the options stays.
    auto o = http;
    if (r.cancel) o.cancel = r.cancel;
    return orv_update::manifest::check_for_update(r.url, r.product, r.platform, r.filter, r.running, skipped, o);
  };
  s.download = [http](const AppRelease& release, const Path& dir, const orv_update::http::ProgressFn& progress,
                      const std::shared_ptr<const std::atomic<bool>>& cancel) {
    auto o = http;
    if (cancel) o.cancel = cancel;
    return orv_update::stage::download_and_stage(release, dir, progress, o);
  };
  s.spawn_helper = [](const Path& plan) { return orv_update::helper::spawn_helper(plan); };
  return s;
}

PackageKind kind_filter(const std::optional<InstallInfo>& install) {
  // Unknown sets no filter on the package kind, as for a folder that isn't writable: a new release
  // can still be shown there.
  if (!install) return PackageKind::Unknown;
  switch (install->layout) {
    case InstallLayout::AppImage: return PackageKind::AppImage;
    case InstallLayout::Bundle: return PackageKind::Bundle;
    case InstallLayout::Portable: return PackageKind::Portable;
    case InstallLayout::NotWritable: return PackageKind::Unknown;
  }
  return PackageKind::Unknown;
}

void check_thread_main(const UpdateServices::CheckFn& check, const CheckRequest& request, const SharedEvents& events) {
  auto r = check(request);
  // The result has three outcomes: an error, success with a release, and success without one,
  // which means nothing newer is on offer.
  if (!r)
    events->push({UpdateEvent::CheckFailed{r.error().to_string()}});
  else if (*r)
    events->push({UpdateEvent::Available{std::move(**r)}});
  else
    events->push({UpdateEvent::UpToDate{}});
}

void download_progress(const SharedEvents& events, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  events->push({UpdateEvent::Progress{downloaded, total}});
}

void download_thread_main(const UpdateServices::DownloadFn& download, const AppRelease& release,
                          const Path& updates_dir, const SharedEvents& events,
                          const std::shared_ptr<const std::atomic<bool>>& cancel) {
  auto r = download(
      release, updates_dir,
      [&events](std::uint64_t n, std::optional<std::uint64_t> total) { download_progress(events, n, total); }, cancel);
  if (r)
    events->push({UpdateEvent::Staged{std::move(*r)}});
  else
    events->push({UpdateEvent::DownloadFailed{r.error().to_string()}});
}

WorkerThreads::~WorkerThreads() {
  // The flag must be set before the joins, otherwise the destructor would wait for a running
  // transfer to finish by itself.
  cancel_->store(true);
  for (auto& e : threads_)
    if (e.thread.joinable()) e.thread.join();
}

void WorkerThreads::start(std::function<void()> body) {
  // Joins and drops the threads whose body has returned, so the list doesn't grow with every
  // check. Threads still running are kept and not waited for.
  std::erase_if(threads_, [](Entry& e) {
    if (!e.ended->load()) return false;
    e.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([body = std::move(body), ended] {
                        body();
                        // Set as the thread's last step, so a join made after seeing it returns
                        // almost at once.
                        ended->store(true);
                      }),
                      ended});
}

UpdateState UpdateState::load() {
  const auto cfg = orv_common::config::load();
  UpdateState s;
  s.current_version = std::string(kVersion);
  s.skipped_version = std::string(orv_update::manifest::trim(cfg.skipped_update_version));
  s.auto_check = cfg.auto_check_update;
  s.install = orv_update::install::detect_install();
  s.updates_dir = orv_common::paths::updates_dir();
  if (s.updates_dir) s.last_apply = orv_update::apply::read_last_apply(*s.updates_dir);
  return s;
}

void UpdateState::save_prefs() {
  // The result waits in prefs_saved for the shell, which takes it after update() and reports a
  // failed save.
  prefs_saved = orv_common::config::save_update_prefs(auto_check, skipped_version);
}

void UpdateState::fail(std::string text) {
  // Only the error and the status change: a staged release is kept, so Install can be tried again
  // after a failure.
  last_error = std::move(text);
  status = UpdateStatus::Failed;
}

void UpdateState::update(const UpdateMessage& message) {
  using M = UpdateMessage;
  std::visit(Overload{
                 [this](const M::AutoCheck&) {
                   if (auto_check && !is_busy(status)) start_check(false);
                 },
                 [this](const M::Check&) {
                   dialog_open = true;
                   start_check(true);
                 },
                 [this](const M::Download&) { download(); },
                 [this](const M::Install&) { install_staged(); },
                 [this](const M::Skip&) {
                   // With no release on offer, the version skipped earlier is kept and saved
                   // again.
                   if (available) skipped_version = available->version;
                   save_prefs();
                   dialog_open = false;
                 },
                 [this](const M::Close&) { dialog_open = false; },
                 [this](const M::SetAutoCheck& m) {
                   auto_check = m.on;
                   save_prefs();
                 },
                 [this](const M::ClearSkipped&) {
                   skipped_version.clear();
                   save_prefs();
                 },
             },
             message.v);
}

void UpdateState::start_check(bool is_manual) {
  if (is_busy(status)) return;
  manual = is_manual;
  last_error.reset();
  status = UpdateStatus::Checking;
  CheckRequest request{orv_common::config::load_firmware_url(),
                       std::string(orv_update::manifest::kProductName),
                       std::string(orv_update::manifest::current_platform()),
                       kind_filter(install),
                       current_version,
                       manual ? std::nullopt : std::optional<std::string>(skipped_version),
                       threads->cancel()};
  // The thread gets copies and a shared pointer to the events, never `this`. It doesn't hold
  // WorkerThreads either, so a worker can't end up joining itself.
  threads->start([check = services.check, request = std::move(request), events = events] {
    check_thread_main(check, request, events);
  });
  worker = true;
}

void UpdateState::download() {
  // Needs a release found by a check, and does nothing once one is staged.
  if (is_busy(status) || staged || !available) return;
  if (!updates_dir) return fail(tr("update.err.no_dir"));
  status = UpdateStatus::Downloading;
  last_error.reset();
  // Starts at zero of the release's size, so the progress is defined before the first report
  // arrives.
  progress = std::pair{std::uint64_t{0}, available->size};
  threads->start([download = services.download, release = *available, dir = *updates_dir, events = events,
                  cancel = std::shared_ptr<const std::atomic<bool>>(threads->cancel())] {
    download_thread_main(download, release, dir, events, cancel);
  });
  worker = true;
}

void UpdateState::install_staged() {
  if (!staged) return fail(tr("update.err.none"));
  if (!install) return fail(tr("update.err.no_install"));
  if (!updates_dir) return fail(tr("update.err.no_dir"));
  // The plan carries this process's id because the helper waits for the process to end before it
  // installs.
  const auto plan =
      orv_update::apply::build_plan(*staged, *install, static_cast<std::uint32_t>(::getpid()), *updates_dir);
  // The plan must be on disk before the helper starts, since the helper is given only its path.
  if (auto written = orv_update::apply::write_plan(plan, *updates_dir); !written)
    return fail(written.error().to_string());
  if (auto started = services.spawn_helper(orv_update::apply::plan_path(*updates_dir)); !started)
    return fail(started.error().to_string());
  // Reached only when the helper has started. The shell looks for this status after Install and
  // then closes the window the normal way; after a failure the studio keeps running.
  status = UpdateStatus::Applying;
}

void UpdateState::poll() {
  auto taken = events->take();
  // Without events the state stays untouched, so polling on every tick costs little.
  if (taken.empty()) return;
  worker = false;
  using E = UpdateEvent;
  for (auto& e : taken) {
    std::visit(Overload{
                   [this](E::Available& x) {
                     available = std::move(x.release);
                     status = UpdateStatus::Available;
                     dialog_open = true;
                   },
                   [this](E::UpToDate&) {
                     status = UpdateStatus::UpToDate;
                     // Only a check the user asked for shows this result; an automatic one ends
                     // without a dialog. The same holds for a failed check.
                     dialog_open = manual;
                   },
                   [this](E::CheckFailed& x) {
                     last_error = std::move(x.error);
                     status = UpdateStatus::Failed;
                     dialog_open = manual;
                   },
                   [this](E::Progress& x) {
                     progress = std::pair{x.downloaded, x.total};
                     status = UpdateStatus::Downloading;
                   },
                   [this](E::Staged& x) {
                     staged = std::move(x.release);
                     status = UpdateStatus::Staged;
                     dialog_open = true;
                   },
                   [this](E::DownloadFailed& x) {
                     last_error = std::move(x.error);
                     // The dialog is left as it is: if the user closed it during the download, a
                     // failure doesn't reopen it, whereas a staged release does.
                     status = UpdateStatus::Failed;
                   },
               },
               e.v);
  }
}

}  // namespace update
