#include "orv_update/helper.hpp"

#include "support/locale_scope.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace fs = std::filesystem;
namespace ap = orv_update::apply;
namespace hp = orv_update::helper;
using namespace std::chrono_literals;
using orv_update::install::InstallInfo;
using orv_update::install::InstallLayout;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// If the spawn fails, status stays -1, whose low seven bits are all set. That is neither an exit
// nor a SIGKILL, so exited and killed are both false and the test fails.
struct Outcome {
  int status = -1;  // raw waitpid status
  std::string err;  // standard error
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// Tries pred before looking at the clock, so a condition that already holds succeeds whatever the
// limit. pred runs about every 10 ms and must bear repeating. The steady clock keeps changes of
// the system time from shortening or stretching the wait.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A temporary installation of the stand-in (old version with res), its user data folder and a
// staged new release with its plan, as the studio leaves them when the user installs.
struct Installation {
  // Members are initialised in the order declared, and the paths below build on each other, so tmp
  // has to come first and updates before staged.
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path updates = data / "brisalt" / "brisalt-studio" / "updates";
  fs::path inst = tmp / "inst";
  fs::path exe = inst / "orv-studio";
  fs::path staged = updates / "0.2.0";
  fs::path log = tmp / "started.log";
  fs::path config = tmp / "config";  // the session's settings: its language
  std::string old_bytes = read_file(STANDIN_OLD), new_bytes = read_file(STANDIN_NEW);
  int runs = 0;

  explicit Installation(std::string_view locale = "zh-CN") {
    write_file(config / "brisalt" / "brisalt-studio" / "config.toml", "locale = \"" + std::string(locale) + "\"\n");
    fs::create_directories(inst);
    fs::copy_file(STANDIN_OLD, exe);
    write_file(inst / "res" / "version.txt", "old");
    fs::create_directories(staged);
    fs::copy_file(STANDIN_NEW, staged / "orv-studio");
    write_file(staged / "res" / "version.txt", "new");
  }
  InstallInfo info() const { return {exe, inst, InstallLayout::Portable}; }
  // Parent id 0 means there is no process to wait for. The plan has two operations, res at index 0
  // and the program at index 1, and tests that alter plans count on that.
  ap::ApplyPlan plan() const {
    return ap::build_plan({"0.2.0", staged, staged / "orv-studio", staged / "res", {}}, info(), 0, updates);
  }
  fs::path write(const ap::ApplyPlan& p) { return *ap::write_plan(p, updates); }

  // Starts the installed program, whichever version that is at the moment, and waits for that
  // process alone; programs it launches in turn may still be running on return.
  Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("XDG_DATA_HOME=") && !kv.starts_with("XDG_CONFIG_HOME=") && !kv.starts_with("APPIMAGE=") &&
          !kv.starts_with("ORV_STANDIN_"))
        env.emplace_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + data.string());
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("ORV_STANDIN_LOG=" + log.string());
    for (auto& e : extra_env) env.push_back(std::move(e));
    // posix_spawn takes null-terminated arrays of plain pointers. These point into env, prog and
    // args, so none of those strings may be added to or changed from here until the spawn.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = exe.string();
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Numbered so that a program still running from an earlier run keeps its own file. With a file
    // instead of a pipe, such a program cannot hold up the reading either.
    const fs::path err = tmp / ("stderr-" + std::to_string(runs++));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) waitpid(pid, &r.status, 0);
    posix_spawn_file_actions_destroy(&fa);
    r.err = read_file(err);
    return r;
  }
  std::string started() const { return read_file(log); }
  // The probe takes the lock itself for a moment; the lock goes away with the temporary result.
  bool helper_idle() const { return hp::HelperLock::try_acquire(updates).has_value(); }
  // symlink_status makes a dangling link count as a leftover too. The record of the last update is
  // not one: it is meant to outlive the clean-up.
  bool no_leftovers() const {
    for (const char* name : {"orv-studio.old", "res.old", "orv-studio.orv-new", "res.orv-new"})
      if (fs::exists(fs::symlink_status(inst / name))) return false;
    return !fs::exists(staged) && !fs::exists(ap::plan_path(updates));
  }
  // Program and res must both match, so a half-finished update is neither new nor old.
  bool is_new() const { return read_file(exe) == new_bytes && read_file(inst / "res" / "version.txt") == "new"; }
  bool is_old() const { return read_file(exe) == old_bytes && read_file(inst / "res" / "version.txt") == "old"; }
};

}  // namespace

TEST(HelperArgument, CommandLineForms) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> want;
  };
  // An empty value after the equals sign is still an answer, "", unlike the option with nothing
  // after it. "--apply-updates" shows that a matching beginning is not enough.
  const Case cases[] = {
      {{"orv-studio", "--apply-update", "/tmp/p.json"}, "/tmp/p.json"},
      {{"orv-studio", "--apply-update=/tmp/p.json"}, "/tmp/p.json"},
      {{"orv-studio", "--apply-update="}, ""},
      {{"orv-studio", "--apply-update"}, std::nullopt},
      {{"orv-studio", "--apply-updates", "x"}, std::nullopt},
      {{"orv-studio", "-v"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hp::helper_argument(static_cast<int>(c.argv.size()), c.argv.data()), c.want) << c.argv.back();
}

TEST(WaitParentExit, ProbesUntilGone) {
  EXPECT_TRUE(hp::wait_parent_exit(0, 0ms));
  pid_t child = 0;
  // Five seconds is far beyond the 60 ms limit, so the first wait has to time out.
  const char* argv[] = {"sleep", "5", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_FALSE(hp::wait_parent_exit(static_cast<std::uint32_t>(child), 60ms, 10ms));
  kill(child, SIGKILL);
  // A killed child keeps its process id as a zombie until it is reaped, and a probe by signal
  // would still find it; without this line the next wait could run out.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(hp::wait_parent_exit(static_cast<std::uint32_t>(child), 5s, 10ms));
}

TEST(Helper, AppliesAStagedReleaseAndStartsIt) {
  Installation t;
  const fs::path plan = t.write(t.plan());
  Outcome r = t.run({"--apply-update", plan.string()});
  EXPECT_TRUE(r.exited(0)) << r.err;
  // The helper's exit does not mean the new program has written its log or finished its own work,
  // hence the polling for both.
  ASSERT_TRUE(eventually([&] { return t.started() == "0.2.0 started\n" && t.helper_idle(); })) << t.started();
  EXPECT_TRUE(t.is_new());
  EXPECT_TRUE(eventually([&] { return t.no_leftovers(); }));
  auto rec = ap::read_last_apply(t.updates);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->ok);
  EXPECT_EQ(rec->version, "0.2.0");
  EXPECT_EQ(rec->error, std::nullopt);
}

// The helper's lines and the failure it records are in the session's language: they were
// Chinese only, and the English window showed the recorded failure in Chinese.
struct HelperTexts {
  // Written to the child's settings by Installation. The other members are text the tests join
  // with a path or with each other.
  const char* locale;
  const char* plan_unreadable;  // the line and the error chain for a missing plan
  const char* apply_failed;     // the line and the record for a file that cannot be placed
  const char* placing;
  const char* cleanup;
};
// The clean-up counts describe the state after a failed update: the rollback has used up the
// backups, and the staged 0.2.0 folder is left.
const HelperTexts kHelperTexts[] = {
    {"zh-CN", "[update] 读取 apply 计划失败: 读取计划失败: ", "[update] 应用更新失败: ", "落位文件失败: ",
     "[update] 启动清理: 备份 0 项, 暂存 1 项"},
    {"en", "[update] reading the apply plan failed: Reading the plan failed: ", "[update] applying the update failed: ",
     "Putting the file in place failed: ", "[update] start-up clean-up: 0 backups, 1 staged"},
};

TEST(Helper, MissingPlanExitsWithOneLineAndNoRecord) {
  for (const auto& c : kHelperTexts) {
    SCOPED_TRACE(c.locale);
    Installation t(c.locale);
    Outcome r = t.run({"--apply-update=" + (t.tmp / "nope.json").string()});
    EXPECT_TRUE(r.exited(1));
    // rfind from position 0 tests for a prefix. The cause after the last colon is left open.
    EXPECT_EQ(r.err.rfind(c.plan_unreadable + (t.tmp / "nope.json").string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // Without a readable plan there is no update whose result could be recorded.
    EXPECT_FALSE(fs::exists(ap::last_apply_path(t.updates)));
    EXPECT_TRUE(t.is_old());
  }
}

TEST(Helper, FailedOperationRollsBackAndTheNextStartDoesNotLoop) {
  for (const auto& c : kHelperTexts) {
    SCOPED_TRACE(c.locale);
    Installation t(c.locale);
    const fs::path plan = t.write(t.plan());
    fs::remove(t.staged / "orv-studio");  // the second operation (the program) cannot be placed
    Outcome r = t.run({"--apply-update", plan.string()});
    EXPECT_TRUE(r.exited(1));
    EXPECT_NE(r.err.find(std::string(c.apply_failed) + c.placing), std::string::npos) << r.err;
    EXPECT_TRUE(t.is_old());
    EXPECT_FALSE(fs::exists(t.inst / "res.old"));
    // The plan survives the failure, so the next start has to recognise from the record that 0.2.0
    // has already failed, or it would hand over the same plan again.
    EXPECT_TRUE(fs::exists(plan));
    auto rec = ap::read_last_apply(t.updates);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->ok);
    EXPECT_EQ(rec->error->rfind(c.placing, 0), 0u) << *rec->error;

    // The old program starts normally instead of handing the same plan over again.
    Outcome next = t.run({});
    EXPECT_TRUE(next.exited(0)) << next.err;
    EXPECT_EQ(t.started(), "0.1.2 started\n");
    EXPECT_NE(next.err.find(c.cleanup), std::string::npos) << next.err;
    EXPECT_TRUE(t.no_leftovers());
    EXPECT_EQ(ap::read_last_apply(t.updates), rec);  // the failure stays visible
  }
}

TEST(Helper, RefusesPlansItWouldNotHaveBuilt) {
  const test_support::LocaleScope zh("zh-CN");  // in this process: the Chinese texts, byte for byte
  struct Case {
    const char* what;
    // Changes the plan, and in some cases the disk, before the plan is written.
    std::function<void(Installation&, ap::ApplyPlan&)> forge;
  };
  const Case cases[] = {
      {"another launch program", [](auto&, auto& p) { p.launch = "/bin/true"; }},
      {"another destination", [](auto& t, auto& p) { p.ops[1].dst = t.tmp / "elsewhere" / "orv-studio"; }},
      {"another backup", [](auto& t, auto& p) { p.ops[1].backup = t.tmp / "orv-studio.old"; }},
      {"source outside the staging folder", [](auto& t, auto& p) {
         write_file(t.tmp / "evil", "x");
         p.ops[1].src = t.tmp / "evil";
       }},
      {"source escaping by name", [](auto& t, auto& p) { p.ops[1].src = t.staged / ".." / ".." / "evil"; }},
      {"source escaping by link", [](auto& t, auto& p) {
         // The link's own name lies inside the staging folder while its target does not, so the
         // check has to follow links.
         fs::create_symlink("/bin/sh", t.staged / "sh");
         p.ops[1].src = t.staged / "sh";
       }},
      {"staging folder not in the update folder", [](auto& t, auto& p) { p.staged_dir = t.tmp / "inst"; }},
      {"staging folder is the update folder", [](auto& t, auto& p) { p.staged_dir = t.updates / "."; }},
      {"record elsewhere", [](auto& t, auto& p) { p.result_path = t.tmp / "r.json"; }},
      {"no operations", [](auto&, auto& p) { p.ops.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation t;
    auto plan = t.plan();
    c.forge(t, plan);
    hp::HelperOptions o;
    // The helper judges the plan against these two values; they stand for the real installation,
    // whatever the plan claims.
    o.updates_dir = t.updates;
    o.install = t.info();
    EXPECT_EQ(hp::run_helper(t.write(plan), o), 1);
    EXPECT_TRUE(t.is_old());
    EXPECT_TRUE(fs::exists(t.staged));
    EXPECT_FALSE(fs::exists(t.tmp / "r.json"));
    // The refusal is recorded in the real updates folder, even in the case where the plan names
    // another place for the record.
    auto rec = ap::read_last_apply(t.updates);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->ok);
    EXPECT_EQ(rec->error->rfind("拒绝执行 apply 计划: ", 0), 0u) << *rec->error;
  }
}

TEST(Helper, NewVersionThatCannotStartIsRecorded) {
  const test_support::LocaleScope zh("zh-CN");  // in this process: the Chinese texts, byte for byte
  Installation t;
  fs::permissions(t.staged / "orv-studio", fs::perms(0644));  // placed, but not executable
  const fs::path plan = t.write(t.plan());
  hp::HelperOptions o;
  o.updates_dir = t.updates;
  o.install = t.info();
  EXPECT_EQ(hp::run_helper(plan, o), 1);
  auto rec = ap::read_last_apply(t.updates);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->ok);
  // The program's path appears twice, once in the outer message and once in its cause; the reason
  // that follows is not compared.
  EXPECT_EQ(rec->error->rfind("已更新但启动新版失败: " + t.exe.string() + ": 启动失败: " + t.exe.string() + ": ", 0), 0u)
      << *rec->error;
  // A failed start does not undo the update: the new program stays in place, and the plan and the
  // backup are kept.
  EXPECT_TRUE(fs::exists(plan));
  EXPECT_TRUE(fs::exists(t.inst / "orv-studio.old"));
  EXPECT_EQ(read_file(t.exe), t.new_bytes);
}

TEST(Helper, OneHelperAtATime) {
  Installation t;
  const fs::path plan = t.write(t.plan());
  // Must stay alive to the end of the test, since both child runs have to find the lock taken.
  auto held = hp::HelperLock::try_acquire(t.updates);
  ASSERT_TRUE(held);
  Outcome r = t.run({"--apply-update", plan.string()});
  EXPECT_TRUE(r.exited(1));
  // Something a normal start-up would clean away, so its survival shows that the clean-up was
  // skipped.
  write_file(t.inst / "orv-studio.old", "leftover");
  Outcome start = t.run({});  // a start-up that finds the lock held touches nothing
  EXPECT_TRUE(start.exited(0));
  EXPECT_TRUE(fs::exists(plan));
  EXPECT_TRUE(fs::exists(t.staged));
  EXPECT_TRUE(fs::exists(t.inst / "orv-studio.old"));
  EXPECT_TRUE(t.is_old());
  // The helper that did not get the lock writes no record, which leaves that file to the one
  // holding it.
  EXPECT_FALSE(fs::exists(ap::last_apply_path(t.updates)));
}

TEST(Helper, StartupHandsANewerPlanToAHelper) {
  Installation t;
  // The installed version is 0.1.2 and the plan is for 0.2.0. No option is passed below, so the
  // ordinary start has to discover the plan by itself.
  t.write(t.plan());
  Outcome start = t.run({});  // the old version finds the plan and exits for the helper
  EXPECT_TRUE(start.exited(0)) << start.err;
  ASSERT_TRUE(eventually([&] { return t.started() == "0.2.0 started\n" && t.helper_idle(); })) << t.started();
  EXPECT_TRUE(t.is_new());
  EXPECT_TRUE(eventually([&] { return t.no_leftovers(); }));
}

TEST(Helper, KilledAtAnyStepLeavesARunnableProgramThatRecovers) {
  // The steps run from waiting for the parent through both operations to the final clean-up. If a
  // name were not reached, the child would not die by SIGKILL and the assertion below would fail.
  for (const char* step : {"wait", "apply", "op0:copy", "op0:backup", "op0:place", "op1:copy", "op1:backup",
                           "op1:place", "record", "launch", "cleanup"}) {
    SCOPED_TRACE(step);
    Installation t;
    const fs::path plan = t.write(t.plan());
    Outcome r = t.run({"--apply-update", plan.string()}, {std::string("ORV_STANDIN_KILL_AT=") + step});
    ASSERT_TRUE(r.killed()) << r.err;
    // Whatever moment it died at, a whole program is in place: the old one or the new one.
    const std::string exe = read_file(t.exe);
    EXPECT_TRUE(exe == t.old_bytes || exe == t.new_bytes);
    // Whole content is not enough: the file must also keep its execute permission.
    EXPECT_EQ(::access(t.exe.c_str(), X_OK), 0);

    // The next start of whatever is installed finishes the job or cleans up after it.
    ASSERT_TRUE(eventually([&] { return t.helper_idle(); }));
    Outcome next = t.run({});
    EXPECT_TRUE(next.exited(0)) << next.err;
    EXPECT_TRUE(eventually([&] {
      // Searched for instead of compared whole, because the new version may start more than once:
      // from the killed helper and again from the recovery.
      return t.started().find("0.2.0 started\n") != std::string::npos && t.helper_idle() && t.no_leftovers();
    })) << t.started();
    EXPECT_TRUE(t.is_new());
    EXPECT_EQ(t.started().find("0.1.2 started"), std::string::npos);
    // At these two steps both operations are done and nothing is cleaned up yet, so res.old,
    // orv-studio.old and the staged folder are what the next start finds.
    if (std::string_view(step) == "record" || std::string_view(step) == "launch") {
      EXPECT_NE(next.err.find("[update] 启动清理: 备份 2 项, 暂存 1 项"), std::string::npos) << next.err;
    }
  }
}

// A helper killed between its operations left res new, res.old original and the old program; the
// retry deleted res.old before backing up the half-new res, and its rollback restored that.
TEST(Helper, RetryAfterAKillBetweenOperationsRollsBackToTheOriginal) {
  Installation t;
  const fs::path plan = t.write(t.plan());
  // Dies with res already replaced and the program still old, which the next assertion confirms
  // for res.
  Outcome killed = t.run({"--apply-update", plan.string()}, {"ORV_STANDIN_KILL_AT=op1:copy"});
  ASSERT_TRUE(killed.killed()) << killed.err;
  ASSERT_EQ(read_file(t.inst / "res" / "version.txt"), "new");
  ASSERT_TRUE(eventually([&] { return t.helper_idle(); }));

  fs::remove(t.staged / "orv-studio");  // the retry fails on the program
  Outcome retry = t.run({"--apply-update", plan.string()});
  EXPECT_TRUE(retry.exited(1)) << retry.err;
  // Holds only if the retry kept the res.old of the first run; a fresh backup would have saved the
  // new res and restored that.
  EXPECT_TRUE(t.is_old());
  EXPECT_FALSE(fs::exists(t.inst / "res.old"));
}

// The same kill with a failure of this version already recorded: the plan was dropped and the
// start-up clean-up deleted res.old, the only copy of the original res.
TEST(Helper, DroppedPlanAfterAKillBetweenOperationsRestoresTheBackups) {
  Installation t;
  const fs::path plan = t.write(t.plan());
  // With a failure of 0.2.0 on record, the next start drops the plan instead of retrying it, so
  // nothing else will complete the half-done update.
  ASSERT_TRUE(ap::write_last_apply(ap::last_apply_path(t.updates), "0.2.0", false, std::string("earlier failure")));
  Outcome killed = t.run({"--apply-update", plan.string()}, {"ORV_STANDIN_KILL_AT=op1:copy"});
  ASSERT_TRUE(killed.killed()) << killed.err;
  ASSERT_TRUE(eventually([&] { return t.helper_idle(); }));

  Outcome next = t.run({});
  EXPECT_TRUE(next.exited(0)) << next.err;
  EXPECT_EQ(t.started(), "0.1.2 started\n");
  // res must come back from res.old before the clean-up removes the backups; in the other order
  // the old program would be left with the new res.
  EXPECT_TRUE(t.is_old());
  EXPECT_TRUE(t.no_leftovers());
}
