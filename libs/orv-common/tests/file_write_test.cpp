/*
 * Replaces files on a real file system, in a fresh temporary folder, and looks at the outcome
 * through lstat, a count of the folder's entries and a read back. The count catches temporary
 * files left beside the target, after success and after failure alike. Failures come from real
 * folder states and a file size limit, so expected reasons such as "Is a directory" are the
 * system's own error strings.
 */
#include "orv_common/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
using orv_common::files::replace_file;
using orv_common::files::replace_file_keep_open;
using orv_test::read_text;
using orv_test::TempDir;
using orv_test::write_text;

namespace {

// lstat does not follow links, so a link at the path is reported as itself. If the call fails, the
// test is marked as failed and the zeroed struct goes back, so later comparisons still read
// defined values.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Counts direct children, names starting with a dot included, so a hidden temporary file is seen
// too.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Puts the process umask back when a test has set its own.
struct UmaskGuard {
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one.
  // The mask belongs to the whole process.
  explicit UmaskGuard(mode_t m) : saved(::umask(m)) {}
  ~UmaskGuard() { ::umask(saved); }
  mode_t saved;
};

}  // namespace

TEST(ReplaceFile, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  TempDir dir;
  const auto file = dir / "program.json";
  write_text(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Only root can give a file away; as anyone else the owner is ours already.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  const auto before = stat_of(file);

  ASSERT_TRUE(replace_file(file, "new content"));
  const auto after = stat_of(file);
  EXPECT_EQ(read_text(file), "new content");
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; an equal number would mean the old file was overwritten.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place instead of renamed over";
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also carries.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
}

TEST(ReplaceFile, ANewFileTakesTheGivenModeUnderTheUmask) {
  TempDir dir;
  UmaskGuard mask(022);
  ASSERT_TRUE(replace_file(dir / "a.json", "x"));
  EXPECT_EQ(stat_of(dir / "a.json").st_mode & 07777, 0644u);
  ASSERT_TRUE(replace_file(dir / "b.zip", "x", 0600));
  // 0600 has no group or other bits for the mask 022 to clear, so it arrives whole.
  EXPECT_EQ(stat_of(dir / "b.zip").st_mode & 07777, 0600u);
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedAndWhatItPointsToIsUntouched) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  write_text(elsewhere, "keep me");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::create_symlink(elsewhere, dir / "log.csv");

  ASSERT_TRUE(replace_file(dir / "log.csv", "header\n"));
  EXPECT_FALSE(fs::is_symlink(dir / "log.csv"));
  EXPECT_EQ(read_text(dir / "log.csv"), "header\n");
  EXPECT_EQ(read_text(elsewhere), "keep me");
}

TEST(ReplaceFile, EveryFailureSaysWhyAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> setup;  // makes the folder's trap, returns the target
    const char* reason;                              // in the error's text
  };
  const Case cases[] = {
      {"the folder is missing", [](const fs::path& d) { return d / "gone" / "a.json"; }, "No such file or directory"},
      {"the folder is a file",
       [](const fs::path& d) {
         write_text(d / "plain", "x");
         return d / "plain" / "a.json";
       },
       "Not a directory"},
      {"the target is a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "a.json" / "inside");
         return d / "a.json";
       },
       "Is a directory"},
      {"the target names no file", [](const fs::path& d) { return d / ".."; }, "not a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto target = c.setup(dir.path());
    // Counted after the setup, which may add an entry itself: the "plain" and "a.json" cases start
    // at 1, the other two at 0.
    const std::size_t before = entries_in(dir.path());
    const auto r = replace_file(target, "content");
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(dir.path().string()), std::string::npos) << "the reason names no file: " << text;
    EXPECT_EQ(entries_in(dir.path()), before);
  }
}

// A full disk was said as "writing /dir/.a.json.17368-3-7ff53679.tmp: …": a name the user never chose.
TEST(ReplaceFile, AFailedWriteNamesTheFileAskedFor) {
  TempDir dir;
  const auto target = dir.path() / "a.json";
  orv_common::Result<void> r;
  // 64 bytes against a limit of 8 make the write fail with EFBIG. Only the replacement runs under
  // the limit, so the test's own output is not cut.
  orv_test::with_file_size_limit(8, [&] { r = replace_file(target, std::string(64, 'x')); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "writing " + target.string() + ": File too large");
  EXPECT_EQ(entries_in(dir.path()), 0u) << "the temporary file is gone";
}

TEST(ReplaceFileKeepOpen, TheWholePartIsInPlaceAndTheRestFollowsThroughTheDescriptor) {
  TempDir dir;
  const auto file = dir / "log.csv";
  write_text(file, "an older, longer log that must not show through");
  auto fd = replace_file_keep_open(file, "header\n");
  ASSERT_TRUE(fd) << fd.error().to_string();
  EXPECT_EQ(read_text(file), "header\n");
  // The row must land after the header. The later read goes through the path, so it also proves
  // that the descriptor belongs to the file now under that name. Closing it is the caller's task.
  ASSERT_EQ(::write(*fd, "row\n", 4), 4);
  ASSERT_EQ(::close(*fd), 0);
  EXPECT_EQ(read_text(file), "header\nrow\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}
