/*
 * Exercises the update state from check to download to install, with release checks and downloads
 * going over HTTP to a test server. Messages passed to update() start worker threads, whose
 * results wait in the shared events queue until poll() applies them on the test's own thread. The
 * tests therefore send a message, call settle() to poll until the status moves on, and then look
 * at the status, dialog flag, error text and saved configuration. Where the threads do not matter,
 * events are pushed into the queue or fields are set directly, and starting the helper is replaced
 * by a lambda.
 */
#include "update/update_state.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "orv_common/config.hpp"
#include "orv_update/apply.hpp"
#include "orv_update/stage.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using update::UpdateEvent;
using update::UpdateMessage;
using update::UpdateStatus;
namespace fs = std::filesystem;

// Holds one loaded state wired to the release server, with a portable install under the temporary
// root.
class UpdateStateTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    rel.configure();
    // load() reads the configuration and the updates folder, so it has to follow
    // TempHomeTest::SetUp. The services and the install location are replaced afterwards because
    // load() assigns the whole state. The locale is set to English since several tests compare
    // literal messages.
    s = update::UpdateState::load();
    s.services = update::UpdateServices::real(rel.http());
    s.install = update::InstallInfo{root_ / "inst" / "orv-studio", root_ / "inst", update::InstallLayout::Portable};
  }
  /// Polls like the Tick until the status leaves `busy` (a generous deadline: worker threads).
  void settle(UpdateStatus busy) {
    // The status must already be `busy` when this is called; with any other status it returns at
    // once without polling. A failed assertion here ends settle() and marks the test as failed,
    // but the calling test continues with its next line.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (s.status == busy && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      s.poll();
    }
    ASSERT_NE(s.status, busy) << "the worker reported nothing";
  }

  // The server is declared before the state, so the state is destroyed first and a worker that is
  // still running is ended while the server exists.
  ReleaseServer rel;
  update::UpdateState s;
};

TEST_F(UpdateStateTest, StartsFromTheConfigurationAndTheUpdateFolder) {
  // The spaces around the version are deliberate: the loaded value must come back trimmed as
  // "0.3.0".
  write_config("auto_check_update = false\nskipped_update_version = \"  0.3.0 \"\n");
  const auto dir = *orv_common::paths::updates_dir();
  ASSERT_TRUE(orv_update::apply::write_last_apply(orv_update::apply::last_apply_path(dir), "0.2.0", false, "boom"));
  // A second state is loaded because the fixture's own was read in SetUp, before this
  // configuration and the failed apply record were written.
  const auto fresh = update::UpdateState::load();
  EXPECT_FALSE(fresh.auto_check);
  EXPECT_EQ(fresh.skipped_version, "0.3.0");
  EXPECT_EQ(fresh.current_version, "0.1.2");
  EXPECT_EQ(fresh.updates_dir, dir);
  ASSERT_TRUE(fresh.last_apply);
  EXPECT_EQ(fresh.last_apply->error, "boom");
  EXPECT_EQ(fresh.status, UpdateStatus::Idle);
}

TEST_F(UpdateStateTest, AutomaticCheckOffStaysIdle) {
  s.update(UpdateMessage::SetAutoCheck{false});
  s.update(UpdateMessage::AutoCheck{});
  EXPECT_EQ(s.status, UpdateStatus::Idle);
  EXPECT_FALSE(s.worker);
  EXPECT_FALSE(orv_common::config::load().auto_check_update) << "the box's value is saved";
  // The server's request list is the outside evidence: with automatic checks off, no worker is
  // started and nothing goes over the network.
  EXPECT_TRUE(rel.server.requests().empty());
}

TEST_F(UpdateStateTest, AutomaticCheckOpensTheDialogOnlyForAnOffer) {
  // The server offers 0.2.0 here, newer than the running 0.1.2. The dialog has to stay shut while
  // the check runs and open when the offer arrives.
  s.update(UpdateMessage::AutoCheck{});
  EXPECT_EQ(s.status, UpdateStatus::Checking);
  EXPECT_FALSE(s.dialog_open);
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::Available);
  EXPECT_TRUE(s.dialog_open) << "an offer opens the dialog by itself";
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.available->version, "0.2.0");
  EXPECT_FALSE(s.worker) << "released once its events are taken";

  s.update(UpdateMessage::Close{});
  // Offering the running version itself makes the check end in UpToDate. The earlier 0.2.0 stays
  // in `available`, so that field alone does not tell what the last check found; the status does.
  rel.offer("0.1.2");  // nothing newer
  s.update(UpdateMessage::AutoCheck{});
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::UpToDate);
  EXPECT_FALSE(s.dialog_open);
  EXPECT_EQ(s.available->version, "0.2.0") << "an earlier offer is kept, never cleared";

  rel.server.route("/manifest.json", sim::HttpResponse::with_status(500));
  s.update(UpdateMessage::AutoCheck{});
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::Failed);
  EXPECT_FALSE(s.dialog_open) << "a failing automatic check stays silent";
  ASSERT_TRUE(s.last_error);
  // The expected text is a prefix: the manifest address appears once from the outer step and once
  // from the HTTP layer, and the rest of the message is left open.
  EXPECT_TRUE(s.last_error->starts_with("Fetching the manifest failed: " + rel.manifest_url() + ": HTTP request failed: " +
                                        rel.manifest_url() + ": "))
      << "the whole chain: " << *s.last_error;
}

TEST_F(UpdateStateTest, OnlyAManualCheckOffersTheSkippedVersion) {
  // The same 0.2.0 offer is checked three times: skipped by the automatic check, shown by the
  // manual one although it is still marked as skipped, and shown by an automatic check after the
  // mark is cleared.
  s.skipped_version = "0.2.0";
  s.update(UpdateMessage::AutoCheck{});
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::UpToDate);

  s.update(UpdateMessage::Check{});
  EXPECT_TRUE(s.dialog_open);
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::Available);
  EXPECT_EQ(s.available->version, "0.2.0");

  // Cleared, the next automatic check skips nothing.
  s.update(UpdateMessage::ClearSkipped{});
  EXPECT_EQ(orv_common::config::load().skipped_update_version, "");
  s.update(UpdateMessage::AutoCheck{});
  settle(UpdateStatus::Checking);
  EXPECT_EQ(s.status, UpdateStatus::Available);
}

TEST_F(UpdateStateTest, ManualCheckDuringAnAutomaticOneStillClosesOnUpToDate) {
  // The result is queued before anything polls, so the overlap of the two checks is reproduced
  // without a thread or any timing. The event has no effect until poll() below.
  s.events->push({UpdateEvent::UpToDate{}});  // what the automatic check will report
  s.status = UpdateStatus::Checking;         // an automatic check runs
  s.manual = false;
  s.update(UpdateMessage::Check{});
  EXPECT_TRUE(s.dialog_open) << "the dialog opens on the running check";
  EXPECT_FALSE(s.manual) << "no second check starts while one runs";
  // The queued result belongs to the automatic check, yet it also closes the dialog the user
  // opened meanwhile. `manual` stays false, so this closing cannot depend on it.
  s.poll();
  EXPECT_EQ(s.status, UpdateStatus::UpToDate);
  EXPECT_FALSE(s.dialog_open);
}

TEST_F(UpdateStateTest, SkipStoresTheOfferedVersionAndCloses) {
  s.dialog_open = true;
  // With no offer there is no version to remember, so Skip does no more than close the dialog.
  s.update(UpdateMessage::Skip{});
  EXPECT_FALSE(s.dialog_open);
  EXPECT_EQ(orv_common::config::load().skipped_update_version, "") << "nothing offered: preferences unchanged";

  s.available = update::AppRelease{};
  s.available->version = "0.2.0";
  s.status = UpdateStatus::Available;
  s.dialog_open = true;
  s.update(UpdateMessage::Skip{});
  EXPECT_EQ(s.skipped_version, "0.2.0");
  EXPECT_EQ(orv_common::config::load().skipped_update_version, "0.2.0");
  // Skipping stores the version and closes the dialog but leaves the status alone: the offer is
  // still Available if the dialog is opened again.
  EXPECT_EQ(s.status, UpdateStatus::Available);
  EXPECT_FALSE(s.dialog_open);
}

TEST_F(UpdateStateTest, DownloadVerifiesAndStagesThroughTheServer) {
  s.update(UpdateMessage::Check{});
  settle(UpdateStatus::Checking);
  s.update(UpdateMessage::Download{});
  EXPECT_EQ(s.status, UpdateStatus::Downloading);
  // Progress starts at zero with the total already known from the offer's size, before the
  // transfer has reported anything.
  EXPECT_EQ(s.progress, (std::pair{std::uint64_t{0}, std::optional<std::uint64_t>(rel.package.size())}));
  settle(UpdateStatus::Downloading);
  ASSERT_EQ(s.status, UpdateStatus::Staged) << s.last_error.value_or("");
  ASSERT_TRUE(s.staged);
  EXPECT_TRUE(fs::exists(s.staged->app));
  EXPECT_EQ(s.progress->first, rel.package.size());
  EXPECT_TRUE(s.dialog_open);

  // Staged: a later offer does not download again.
  s.status = UpdateStatus::Available;
  // The request count is taken after the first download. If Download ignored the staged release,
  // the status would become Downloading and the server would see another request.
  const auto requests = rel.server.requests().size();
  s.update(UpdateMessage::Download{});
  EXPECT_EQ(s.status, UpdateStatus::Available);
  EXPECT_EQ(rel.server.requests().size(), requests);
}

TEST_F(UpdateStateTest, APackageWithTheWrongDigestIsNeverUnpacked) {
  // The offer carries a digest of the right length, 64 characters, that does not match the
  // package. The download itself can complete, and the failure comes from the comparison.
  rel.offer("0.2.0", std::string(64, 'a'));
  s.update(UpdateMessage::Check{});
  settle(UpdateStatus::Checking);
  // Closed by hand after the manual check opened it, so that the last line can show that a failure
  // does not bring the dialog back.
  s.dialog_open = false;
  s.update(UpdateMessage::Download{});
  settle(UpdateStatus::Downloading);
  EXPECT_EQ(s.status, UpdateStatus::Failed);
  EXPECT_FALSE(s.staged);
  ASSERT_TRUE(s.last_error);
  EXPECT_NE(s.last_error->find("sha256 mismatch: expected " + std::string(64, 'a')), std::string::npos) << *s.last_error;
  // The version's folder must not exist: the digest is checked before anything is unpacked, so a
  // rejected package leaves no staged files behind.
  EXPECT_FALSE(fs::exists(*s.updates_dir / "0.2.0"));
  EXPECT_FALSE(s.dialog_open) << "a failed download leaves the dialog as it was";
}

// The check and download threads were detached: a program that ended during a check or a download
// left the thread running. Now the state's end stops the transfer and joins the thread.
TEST_F(UpdateStateTest, EndingDuringACheckOrADownloadStopsAndJoinsTheThread) {
  // Both answers are held back for far longer than the 20 s limits below, so a worker can finish
  // in time only by being stopped.
  rel.server.route("/manifest.json", sim::HttpResponse::ok("{}").delay_head(60s));
  rel.server.route("/pkg.zip", sim::HttpResponse::ok(std::string(rel.package.begin(), rel.package.end()))
                                   .chunked(64, 60s));
  const auto real = update::UpdateServices::real(rel.http());
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "check");
    // Shared ownership keeps the flag valid for both the worker's lambda and the checks after the
    // block, where the state and its services are already gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto requests = rel.server.requests().size();
    std::chrono::steady_clock::time_point gone;
    {
      update::UpdateState local = update::UpdateState::load();
      // The wrapper sets the flag after the real call has returned. Seeing it set right after the
      // state is destroyed therefore proves that the destructor waited for the thread.
      local.services.check = [check = real.check, ended](const update::CheckRequest& r) {
        auto x = check(r);
        ended->store(true);
        return x;
      };
      local.services.download = [dl = real.download, ended](const update::AppRelease& r, const fs::path& dir,
                                                            const orv_update::http::ProgressFn& progress,
                                                            const std::shared_ptr<const std::atomic<bool>>& cancel) {
        auto x = dl(r, dir, progress, cancel);
        ended->store(true);
        return x;
      };
      if (download) {
        // The offer is built by hand, because the manifest route is stalled and a real check would
        // not deliver one.
        update::AppRelease release;
        release.version = "0.2.0";
        release.url = rel.server.url("/pkg.zip");
        release.sha256 = orv_update::stage::sha256_hex(rel.package);
        release.size = rel.package.size();
        local.available = release;
        local.status = UpdateStatus::Available;
        local.update(UpdateMessage::Download{});
        ASSERT_EQ(local.status, UpdateStatus::Downloading);
      } else {
        local.update(UpdateMessage::Check{});
        ASSERT_EQ(local.status, UpdateStatus::Checking);
      }
      const auto until = std::chrono::steady_clock::now() + 20s;
      // Waits until the server has seen this round's request. Ending the state earlier might stop
      // the worker before its transfer began, and the test would prove nothing about a running
      // one.
      while (rel.server.requests().size() == requests && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_GT(rel.server.requests().size(), requests) << "the request never reached the server";
      std::this_thread::sleep_for(100ms);  // let the transfer settle into its wait
      EXPECT_FALSE(ended->load());
      // Taken as the last step before the closing brace destroys the state, so the time measured
      // below is that of stopping and joining.
      gone = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(ended->load()) << "the thread outlived the state";
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 20s) << "the transfer was not stopped";
  }
}

TEST_F(UpdateStateTest, RefusalsAndMissingPlaces) {
  s.available = update::AppRelease{};
  s.status = UpdateStatus::Available;
  // Without an updates folder there is nowhere to download to, and the refusal comes from update()
  // itself, before a worker exists.
  s.updates_dir.reset();
  s.update(UpdateMessage::Download{});
  EXPECT_EQ(s.status, UpdateStatus::Failed);
  EXPECT_EQ(s.last_error, "Update directory is unavailable");
  EXPECT_FALSE(s.worker) << "no thread started";

  s.updates_dir = root_ / "updates";
  s.update(UpdateMessage::Install{});
  EXPECT_EQ(s.last_error, "No staged update to install");
  s.staged = update::StagedRelease{"0.2.0", root_ / "updates" / "0.2.0", root_ / "updates" / "0.2.0" / "orv-studio", {}, {}};
  s.install.reset();
  // The locale changes between the two failures. The second message must match the Chinese
  // catalogue and differ from the English text, which shows that last_error holds text translated
  // at that moment.
  i18n::set_locale("zh-CN");  // translated when the failure happens
  s.update(UpdateMessage::Install{});
  EXPECT_EQ(s.last_error, tr("update.err.no_install"));
  EXPECT_NE(s.last_error, "Could not determine the install location");
  EXPECT_EQ(s.status, UpdateStatus::Failed);
}

TEST_F(UpdateStateTest, InstallWritesThePlanThenStartsTheHelper) {
  std::vector<fs::path> started;
  bool plan_there = false;
  // Whether the plan exists is recorded inside the call, because a check after update() returned
  // could not tell which came first. The error returned makes this first attempt fail.
  s.services.spawn_helper = [&](const fs::path& plan) -> orv_common::Result<pid_t> {
    started.push_back(plan);
    plan_there = fs::exists(plan);
    return std::unexpected(orv_common::Error("启动更新 helper 失败: " + plan.string()));
  };
  s.staged = update::StagedRelease{"0.2.0", *s.updates_dir / "0.2.0", *s.updates_dir / "0.2.0" / "orv-studio", {}, {}};
  s.update(UpdateMessage::Install{});
  const auto plan = orv_update::apply::plan_path(*s.updates_dir);
  ASSERT_EQ(started, std::vector{plan});
  EXPECT_TRUE(plan_there);
  EXPECT_EQ(s.status, UpdateStatus::Failed);
  EXPECT_EQ(s.last_error, "启动更新 helper 失败: " + plan.string());
  // The plan remains readable after the helper failed to start.
  auto read = orv_update::apply::read_plan(*s.updates_dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "0.2.0");
  EXPECT_EQ(read->parent_pid, static_cast<std::uint32_t>(::getpid())) << "the helper waits for this process";

  // The second attempt starts from Failed with the staged release still in place, so a failed
  // start can be tried again. The 99 is just a pid to return; no process is started.
  s.services.spawn_helper = [](const fs::path&) -> orv_common::Result<pid_t> { return 99; };
  s.update(UpdateMessage::Install{});
  EXPECT_EQ(s.status, UpdateStatus::Applying);
}

TEST_F(UpdateStateTest, EventsOfOneTickApplyInOrder) {
  update::StagedRelease staged{"0.2.0", root_ / "s", root_ / "s" / "orv-studio", {}, {}};
  s.status = UpdateStatus::Downloading;
  // Three events wait in one queue and a single poll() takes them all. The second report replaces
  // the first as a whole, so progress ends at 60 with no total; applied in reverse, it would be 10
  // of 100.
  update::download_progress(s.events, 10, 100);
  update::download_progress(s.events, 60, std::nullopt);
  s.events->push({UpdateEvent::Staged{staged}});
  s.poll();
  EXPECT_EQ(s.status, UpdateStatus::Staged);
  EXPECT_EQ(s.progress, (std::pair{std::uint64_t{60}, std::optional<std::uint64_t>{}}));
  EXPECT_EQ(s.staged, staged);
  EXPECT_TRUE(s.dialog_open);
}

TEST(UpdateKindFilter, FollowsTheInstallLayout) {
  using update::InstallLayout;
  using update::PackageKind;
  // Two cases have no usable package kind: an install that is not writable and one whose location
  // is not known at all. Both must give Unknown.
  const std::pair<std::optional<InstallLayout>, PackageKind> cases[] = {
      {InstallLayout::AppImage, PackageKind::AppImage}, {InstallLayout::Bundle, PackageKind::Bundle},
      {InstallLayout::Portable, PackageKind::Portable}, {InstallLayout::NotWritable, PackageKind::Unknown},
      {std::nullopt, PackageKind::Unknown}};
  for (auto [layout, want] : cases) {
    std::optional<update::InstallInfo> info;
    // `info` stays empty for the case without a layout, which is how an undetermined install
    // location is passed to kind_filter().
    if (layout) info = update::InstallInfo{"/a/b", "/a", *layout};
    EXPECT_EQ(update::kind_filter(info), want);
  }
}

}  // namespace
