/*
 * Checks how an update plan is built for an installation layout, stored as JSON, and carried out
 * with backups and rollback. The plan and record tests use an updates folder inside a temporary
 * directory; the ApplyOps fixture puts a small installation beside a staged release and replaces
 * the res folder first, the program second. A hook passed to apply_ops hears the name of a step
 * before that step runs, so a test can look at the disk or break something at that moment. Tests
 * that compare error texts hold a zh-CN LocaleScope first, because the expected strings are
 * Chinese.
 */
#include "orv_update/apply.hpp"

#include "support/locale_scope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace fs = std::filesystem;
namespace ap = orv_update::apply;
using ap::ApplyPlan;
using ap::FileOp;
using orv_update::install::InstallInfo;
using orv_update::install::InstallLayout;
using orv_update::stage::StagedRelease;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

using K = FileOp::Kind;

// The backup comes from backup_path itself, so comparisons with these operations cannot notice a
// change of the naming rule; the literal check at the end of BuildPlan.PerLayout does.
FileOp op(K kind, fs::path src, fs::path dst) { return {kind, src, dst, ap::backup_path(dst)}; }

// Lists folders as well as files, and a symbolic link as an entry that is not entered. Sorting is
// needed because directory iteration has no specified order. A lone file a/b/tool gives a, a/b,
// a/b/tool.
std::vector<fs::path> tree(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The test creates none of these paths: the expected plan follows from the staged release, the
// layout and the updates folder. Comparing whole vectors makes the order part of the expectation,
// with the res folder before the program.
TEST(BuildPlan, PerLayout) {
  const fs::path u = "/data/updates", s = u / "0.2.0";
  const StagedRelease with_res{"0.2.0", s, s / "a" / "orv-studio", s / "a" / "res", {}};
  const StagedRelease no_res{"0.2.0", s, s / "orv-studio", std::nullopt, {}};
  struct Case {
    const char* what;
    StagedRelease staged;
    InstallInfo info;
    std::vector<FileOp> ops;
    fs::path launch;
  };
  const Case cases[] = {
      {"portable with res", with_res, {"/opt/o/orv-studio", "/opt/o", InstallLayout::Portable},
       {op(K::ReplaceDir, s / "a" / "res", "/opt/o/res"), op(K::ReplaceFile, s / "a" / "orv-studio", "/opt/o/orv-studio")},
       "/opt/o/orv-studio"},
      {"portable without res keeps the installed name", no_res, {"/opt/o/my-studio", "/opt/o", InstallLayout::Portable},
       {op(K::ReplaceFile, s / "orv-studio", "/opt/o/my-studio")}, "/opt/o/my-studio"},
      {"not writable plans like portable", no_res, {"/opt/o/orv-studio", "/opt/o", InstallLayout::NotWritable},
       {op(K::ReplaceFile, s / "orv-studio", "/opt/o/orv-studio")}, "/opt/o/orv-studio"},
      {"AppImage never replaces a folder", with_res, {"/apps/Orv.AppImage", "/apps", InstallLayout::AppImage},
       {op(K::ReplaceFile, s / "a" / "orv-studio", "/apps/Orv.AppImage")}, "/apps/Orv.AppImage"},
      {"bundle", with_res, {"/A.app/Contents/MacOS/orv-studio", "/A.app", InstallLayout::Bundle},
       {op(K::ReplaceDir, s / "a" / "res", "/A.app/Contents/Resources/res"),
        op(K::ReplaceFile, s / "a" / "orv-studio", "/A.app/Contents/MacOS/orv-studio")},
       "/A.app/Contents/MacOS/orv-studio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyPlan plan = ap::build_plan(c.staged, c.info, 4242, u);
    EXPECT_EQ(plan.ops, c.ops);
    EXPECT_EQ(plan.launch, c.launch);
    EXPECT_EQ(plan.version, "0.2.0");
    EXPECT_EQ(plan.parent_pid, 4242u);
    // The version folder itself, /data/updates/0.2.0, even where the program lies one level deeper
    // in a.
    EXPECT_EQ(plan.staged_dir, s);
    EXPECT_EQ(plan.result_path, u / "last_apply.json");
  }
  EXPECT_EQ(ap::backup_path("/opt/app/orv-studio"), "/opt/app/orv-studio.old");
}

TEST(PlanFile, LayoutAndRoundTrip) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  // An empty operation list lets the whole text be compared, which fixes the key order, the
  // two-space indentation and the missing final newline.
  ApplyPlan empty{"0.2.0", 7, {}, "/o/orv-studio", "/u/0.2.0", "/u/last_apply.json"};
  EXPECT_EQ(*ap::plan_to_json(empty),
            "{\n  \"version\": \"0.2.0\",\n  \"parent_pid\": 7,\n  \"ops\": [],\n  \"launch\": \"/o/orv-studio\",\n"
            "  \"staged_dir\": \"/u/0.2.0\",\n  \"result_path\": \"/u/last_apply.json\"\n}");
  ApplyPlan one = empty;
  one.ops = {op(K::ReplaceFile, "/u/0.2.0/orv-studio", "/o/orv-studio")};
  EXPECT_NE(ap::plan_to_json(one)->find("  \"ops\": [\n    {\n      \"op\": \"replace_file\",\n      \"src\": "),
            std::string::npos);

  TempDir tmp;
  const fs::path u = tmp / "updates";
  ApplyPlan plan = one;
  // The largest 32-bit unsigned value: a reader or writer that went through a signed 32-bit
  // integer would not give it back.
  plan.parent_pid = 4294967295u;
  plan.ops.push_back(op(K::ReplaceDir, "/u/0.2.0/res", "/o/res 中文"));
  auto written = ap::write_plan(plan, u);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, ap::plan_path(u));
  EXPECT_EQ(tree(u), std::vector<fs::path>{"pending.json"});  // no temporary file left
  EXPECT_EQ(ap::read_plan(u), plan);

  ApplyPlan bad = empty;
  // The byte 0xff occurs in no valid UTF-8 text, so this path cannot become a JSON string, and the
  // failure has to come before pending.json is replaced.
  bad.launch = std::string("/o/\xff");
  auto r = ap::write_plan(bad, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[0], "序列化 apply 计划失败");
  EXPECT_EQ(ap::read_plan(u), plan);  // the old plan is untouched
}

// A hard link planted under a temporary name is never truncated nor written through.
TEST(PlanFile, AFileAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir tmp;
  const fs::path u = tmp / "updates";
  fs::create_directories(u);
  const fs::path other = tmp / "other.txt";
  { std::FILE* f = std::fopen(other.c_str(), "w"); std::fputs("keep me", f); std::fclose(f); }
  // Built from this process's id because write_plan runs in this process too. The test checks
  // something only as long as this is the temporary name write_plan picks.
  const fs::path planted = u / (".pending.json.tmp-" + std::to_string(::getpid()));
  // Both names share one inode, so opening the planted one with truncation would empty other.txt
  // as well.
  fs::create_hard_link(other, planted);
  ApplyPlan plan{"0.2.0", 7, {}, "/o/orv-studio", "/u/0.2.0", "/u/last_apply.json"};
  ASSERT_TRUE(ap::write_plan(plan, u));
  EXPECT_EQ(ap::read_plan(u), plan);
  std::FILE* f = std::fopen(other.c_str(), "r");
  // Zeroed so that an emptied file, from which fgets reads nothing, compares as an empty string
  // and fails cleanly.
  char buf[32] = {};
  std::fgets(buf, sizeof buf, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "keep me");
}

TEST(PlanFile, ReadErrors) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  TempDir tmp;
  auto missing = ap::read_plan_file(tmp / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain()[0], "读取计划失败: " + (tmp / "nope.json").string());
  // The message naming the file, plus one cause beneath it.
  EXPECT_EQ(missing.error().chain().size(), 2u);

  // The keys stand in another order than the writer uses, so fields have to be found by name. The
  // unknown key "extra" in plan_text must likewise be accepted.
  const std::string good_op = R"({"backup":"/o/x.old","op":"replace_file","src":"/s/x","dst":"/o/x"})";
  // The process id is pasted in as raw text, which lets a case supply a negative number or null.
  auto plan_text = [&](std::string ops, std::string pid = "1") {
    return R"({"version":"1.0.0","parent_pid":)" + pid + R"(,"ops":)" + ops +
           R"(,"launch":"/o/x","staged_dir":"/u/1","result_path":"/u/last_apply.json","extra":1})";
  };
  write_file(tmp / "ok.json", plan_text("[" + good_op + "]"));
  auto ok = ap::read_plan_file(tmp / "ok.json");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->ops, std::vector<FileOp>{op(K::ReplaceFile, "/s/x", "/o/x")});

  // In order: missing fields, no JSON, an unknown operation, an operation without a backup, then
  // three process ids outside the unsigned 32-bit range or type (4294967296 is one more than the
  // largest). The last inserts a second "version" after the opening brace without removing the
  // first, so a repeated key must be refused, not settled by picking one.
  const std::string bad[] = {
      "{}",
      "not json",
      plan_text(R"([{"op":"move","src":"a","dst":"b","backup":"c"}])"),
      plan_text(R"([{"op":"replace_dir","src":"a","dst":"b"}])"),
      plan_text("[]", "-1"),
      plan_text("[]", "4294967296"),
      plan_text("[]", "null"),
      plan_text("[]").replace(1, 0, R"("version":"2.0.0",)"),
  };
  for (const auto& text : bad) {
    write_file(tmp / "bad.json", text);
    auto r = ap::read_plan_file(tmp / "bad.json");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().chain()[0], "解析 apply 计划失败") << text;
  }
  // Nothing to remove counts as success, so a caller need not check for the plan first.
  EXPECT_TRUE(ap::remove_plan(tmp / "no-such-folder"));
}

// A folder named pending.json or last_apply.json made the studio abort at every start (the
// stream threw), and a FIFO there held the start-up.
TEST(PlanFile, NonRegularFilesAreUnreadable) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    TempDir tmp;
    const fs::path u = tmp / "updates";
    fs::create_directories(u);
    for (const fs::path& p : {ap::plan_path(u), ap::last_apply_path(u)}) {
      if (fifo) {
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
        // The file type therefore has to be noticed without such an open, or the test would hang.
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      } else {
        fs::create_directory(p);
      }
    }
    auto plan = ap::read_plan(u);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().chain()[0], "读取计划失败: " + ap::plan_path(u).string());
    EXPECT_EQ(plan.error().root(), fifo ? "不是普通文件" : "是文件夹");
    // The record reader returns an optional, so an unreadable record looks the same as none.
    EXPECT_EQ(ap::read_last_apply(u), std::nullopt);
  }
}

TEST(LastApplyRecord, WriteAndRead) {
  TempDir tmp;
  const fs::path u = tmp / "updates";
  // A fixed time of 75 seconds after the epoch makes the whole text predictable, ending in
  // "unix:75". The second write leaves the time to its default, so just the error text is compared
  // there.
  ASSERT_TRUE(ap::write_last_apply(ap::last_apply_path(u), "0.2.0", true, std::nullopt,
                                   std::chrono::system_clock::time_point(std::chrono::seconds(75))));
  EXPECT_EQ(read_file(ap::last_apply_path(u)),
            "{\n  \"version\": \"0.2.0\",\n  \"ok\": true,\n  \"error\": null,\n  \"at\": \"unix:75\"\n}");
  EXPECT_EQ(ap::read_last_apply(u), (ap::LastApply{"0.2.0", true, std::nullopt, "unix:75"}));
  ASSERT_TRUE(ap::write_last_apply(ap::last_apply_path(u), "0.2.0", false, "a: b"));
  EXPECT_EQ(ap::read_last_apply(u)->error, "a: b");

  // A missing "error" reads as no error and a missing "at" as an empty string, but without "ok"
  // there is no record at all.
  write_file(ap::last_apply_path(u), R"({"version":"1","ok":false})");
  EXPECT_EQ(ap::read_last_apply(u), (ap::LastApply{"1", false, std::nullopt, ""}));
  write_file(ap::last_apply_path(u), R"({"version":"1"})");
  EXPECT_EQ(ap::read_last_apply(u), std::nullopt);
  EXPECT_EQ(ap::read_last_apply(tmp / "none"), std::nullopt);
}

TEST(RemovePath, RemovesLinksNotTargets) {
  TempDir tmp;
  write_file(tmp / "target" / "keep", "k");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_TRUE(ap::remove_path(tmp / "link"));
  // symlink_status looks at the link itself; a plain exists would follow it and report a dangling
  // link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_TRUE(fs::exists(tmp / "target" / "keep"));
  // A path that is not there counts as removed, while a real folder goes with its contents.
  EXPECT_TRUE(ap::remove_path(tmp / "missing"));
  EXPECT_TRUE(ap::remove_path(tmp / "target"));
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

TEST(CopyDirRecursive, SkipsLinksAndKeepsModes) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  TempDir tmp;
  write_file(tmp / "from" / "a" / "b" / "tool", "t");
  // Group access without access for others is an unusual mode for a new file, so finding it on the
  // copy shows that it was carried over.
  fs::permissions(tmp / "from" / "a" / "b" / "tool", fs::perms(0750));
  write_file(tmp / "from" / "x.txt", "x");
  // One link to a file inside the source and one to a folder outside it: neither may appear in the
  // copy, as a link or as copied content.
  fs::create_symlink("x.txt", tmp / "from" / "alias");
  fs::create_symlink("/etc", tmp / "from" / "a" / "etc");
  ASSERT_TRUE(ap::copy_dir_recursive(tmp / "from", tmp / "to"));
  EXPECT_EQ(tree(tmp / "to"), (std::vector<fs::path>{"a", "a/b", "a/b/tool", "x.txt"}));
  EXPECT_EQ(fs::status(tmp / "to" / "a" / "b" / "tool").permissions(), fs::perms(0750));
  auto r = ap::copy_dir_recursive(tmp / "nope", tmp / "to2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[0], "读取目录失败: " + (tmp / "nope").string());
}

// An old installation and a staged release that differ in content, with res/gone.txt present in
// the old one alone, to tell replacing a folder from merging into it. tmp must stay the first
// member, since inst and staged are initialised from it.
struct ApplyOps : ::testing::Test {
  TempDir tmp;
  fs::path inst = tmp / "inst", staged = tmp / "staged";
  std::vector<FileOp> ops;
  // Clears both folders first because FailuresRollEverythingBack calls it again for each of its
  // cases. Index 0 is the res folder and index 1 the program; the step names and the edits in the
  // tests rely on that order.
  void SetUp() override {
    fs::remove_all(inst);
    fs::remove_all(staged);
    write_file(inst / "orv-studio", "old exe");
    write_file(inst / "res" / "a.txt", "old res");
    write_file(inst / "res" / "gone.txt", "old only");
    write_file(staged / "orv-studio", "new exe");
    write_file(staged / "res" / "a.txt", "new res");
    ops = {op(K::ReplaceDir, staged / "res", inst / "res"), op(K::ReplaceFile, staged / "orv-studio", inst / "orv-studio")};
  }
  void expect_old_installation() {
    EXPECT_EQ(read_file(inst / "orv-studio"), "old exe");
    EXPECT_EQ(read_file(inst / "res" / "a.txt"), "old res");
    EXPECT_EQ(read_file(inst / "res" / "gone.txt"), "old only");
    // Comparing the whole tree also catches a forgotten .old or .orv-new entry, which the content
    // checks above would miss.
    EXPECT_EQ(tree(inst), (std::vector<fs::path>{"orv-studio", "res", "res/a.txt", "res/gone.txt"}));
  }
};

TEST_F(ApplyOps, ReplacesAndKeepsBackups) {
  // A backup already there is an unfinished run's copy of the original: it is kept as it is.
  write_file(inst / "orv-studio.old", "original exe");
  std::vector<std::string> steps;
  ASSERT_TRUE(ap::apply_ops(ops, [&](std::string_view s) { steps.emplace_back(s); }));
  EXPECT_EQ(steps, (std::vector<std::string>{"op0:copy", "op0:backup", "op0:place", "op1:copy", "op1:backup",
                                             "op1:place"}));
  EXPECT_EQ(read_file(inst / "orv-studio"), "new exe");
  EXPECT_EQ(read_file(inst / "orv-studio.old"), "original exe");
  // The folder is swapped as a whole: gone.txt survives in res.old and not in the new res.
  EXPECT_EQ(tree(inst / "res"), std::vector<fs::path>{"a.txt"});
  EXPECT_EQ(read_file(inst / "res.old" / "gone.txt"), "old only");
  EXPECT_FALSE(fs::exists(inst / "orv-studio.orv-new"));
  EXPECT_FALSE(fs::exists(inst / "res.orv-new"));
  EXPECT_TRUE(ap::apply_ops({}));
}

TEST_F(ApplyOps, ProgramNeverMissingWhilePlacing) {
  // At the moment the new program is renamed into place, the old one is still there.
  ASSERT_TRUE(ap::apply_ops(ops, [&](std::string_view s) {
    // The program exists three times here: under its own name, as backup and as the incoming
    // .orv-new file. The backup must therefore leave the original in place, or a crash at this
    // point would leave no program to start.
    if (s == "op1:place") {
      EXPECT_EQ(read_file(inst / "orv-studio"), "old exe");
      EXPECT_EQ(read_file(inst / "orv-studio.old"), "old exe");
      EXPECT_EQ(read_file(inst / "orv-studio.orv-new"), "new exe");
    }
  }));
}

TEST_F(ApplyOps, FailuresRollEverythingBack) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  struct Case {
    const char* what;
    // Runs after the fresh SetUp and before apply_ops, and may change the files or the operations;
    // the hook acts in the middle of the run.
    std::function<void(std::vector<FileOp>&)> setup;
    ap::StepHook hook;
    std::string message;
  };
  // In the first three cases res has already been replaced when the program operation fails, so
  // the rollback must undo a finished operation too. The last case fails before anything was
  // replaced.
  const Case cases[] = {
      {"second source missing", [&](auto&) { fs::remove(staged / "orv-studio"); }, {},
       "落位文件失败: " + (staged / "orv-studio").string() + " -> " + (inst / "orv-studio").string()},
      {"second fails after its backup", [](auto&) {},
       [&](std::string_view s) {
         // The backup exists by now, and taking away the incoming file makes the rename fail.
         if (s == "op1:place") fs::remove(inst / "orv-studio.orv-new");
       },
       "落位文件失败: " + (staged / "orv-studio").string() + " -> " + (inst / "orv-studio").string()},
      {"backup cannot be made",
       [&](auto& o) { o[1].backup = tmp / "no-folder" / "orv-studio.old"; }, {},
       "备份失败: " + (inst / "orv-studio").string() + " -> " + (tmp / "no-folder" / "orv-studio.old").string()},
      {"first source missing", [&](auto&) { fs::remove_all(staged / "res"); }, {},
       "落位目录失败: " + (staged / "res").string() + " -> " + (inst / "res").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto o = ops;
    c.setup(o);
    auto r = ap::apply_ops(o, c.hook);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], c.message);
    expect_old_installation();
  }
}

TEST_F(ApplyOps, NewDestinationIsRemovedOnRollback) {
  // With no program installed, the second operation creates its destination. The third, whose
  // source is missing, then fails and forces the two finished ones to be undone.
  fs::remove(inst / "orv-studio");
  ops.push_back(op(K::ReplaceFile, staged / "missing", inst / "other"));
  ASSERT_FALSE(ap::apply_ops(ops));
  EXPECT_FALSE(fs::exists(inst / "orv-studio"));  // no backup was made, so nothing comes back
  EXPECT_FALSE(fs::exists(inst / "orv-studio.old"));
  EXPECT_EQ(read_file(inst / "res" / "a.txt"), "old res");
}
