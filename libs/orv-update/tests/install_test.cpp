/*
 * Checks how the updater classifies an installation, which backup paths follow from that, and what
 * the cleanup at startup deletes. Detection turns the executable, the AppImage path and its mount
 * into an InstallInfo: the file to replace, its root folder and the layout. The backup paths and
 * the cleanup then depend on that layout, and NotWritable means that the installation folder is
 * left alone. Most tests build real files in a temporary folder, because the results depend on
 * what exists and what can be written.
 */
#include "orv_update/install.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace in = orv_update::install;
using in::InstallInfo;
using in::InstallLayout;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Names only, without descending into subfolders. They are sorted because directory_iterator gives
// no fixed order, and callers compare the whole list so that a stray file shows up as well.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DetectInstall, ClassifiesTheRunningInstallation) {
  TempDir tmp;
  const fs::path exe = tmp / "inst" / "orv-studio";
  write_file(exe, "x");
  const fs::path image = tmp / "apps" / "Orv.AppImage";
  write_file(image, "img");
  // An ordinary folder stands in for the mount, since detection only needs the executable to lie
  // below it.
  const fs::path mount = tmp / "mnt";
  const fs::path mounted_exe = mount / "usr" / "bin" / "orv-studio";
  write_file(mounted_exe, "x");
  const fs::path bundle_exe = tmp / "Foo.app" / "Contents" / "MacOS" / "orv-studio";
  write_file(bundle_exe, "x");
  // The name ends in .app but the executable sits directly inside, so the suffix alone must not
  // make it a bundle.
  const fs::path flat_app = tmp / "Bar.app" / "orv-studio";
  write_file(flat_app, "x");
  // Installed in the system's folders (writable here, as for root or a staging DESTDIR), and a bin
  // folder of another program without them.
  const fs::path system_exe = tmp / "usr" / "bin" / "orv-studio";
  write_file(system_exe, "x");
  write_file(tmp / "usr" / "share" / "orv-studio" / "res" / "CiA402.eds", "x");
  const fs::path other_bin_exe = tmp / "opt" / "bin" / "orv-studio";
  write_file(other_bin_exe, "x");
  write_file(tmp / "opt" / "share" / "other" / "res" / "CiA402.eds", "x");

  struct Case {
    const char* what;
    in::ProcessFacts facts;
    std::optional<InstallInfo> want;
  };
  // The facts are given in the order executable, APPIMAGE, mount. The AppImage layout needs all
  // three to agree: the executable lies under the mount and APPIMAGE names an existing file. If
  // one of these fails, the result falls back to the executable and its own folder. For the bundle
  // the root is three levels above the executable: MacOS, Contents, Foo.app.
  const Case cases[] = {
      {"no executable", {std::nullopt, image, mount}, std::nullopt},
      {"portable", {exe, std::nullopt, std::nullopt}, InstallInfo{exe, exe.parent_path(), InstallLayout::Portable}},
      {"AppImage mount", {mounted_exe, image, mount}, InstallInfo{image, image.parent_path(), InstallLayout::AppImage}},
      {"APPIMAGE without a mount", {exe, image, std::nullopt},
       InstallInfo{exe, exe.parent_path(), InstallLayout::Portable}},
      {"executable outside the mount", {exe, image, mount}, InstallInfo{exe, exe.parent_path(), InstallLayout::Portable}},
      {"APPIMAGE names a folder", {mounted_exe, tmp / "apps", mount},
       InstallInfo{mounted_exe, mounted_exe.parent_path(), InstallLayout::Portable}},
      {"APPIMAGE names nothing", {mounted_exe, tmp / "gone.AppImage", mount},
       InstallInfo{mounted_exe, mounted_exe.parent_path(), InstallLayout::Portable}},
      {"bundle", {bundle_exe, std::nullopt, std::nullopt}, InstallInfo{bundle_exe, tmp / "Foo.app", InstallLayout::Bundle}},
      {"an .app folder without Contents/MacOS", {flat_app, std::nullopt, std::nullopt},
       InstallInfo{flat_app, flat_app.parent_path(), InstallLayout::Portable}},
      {"system folders", {system_exe, std::nullopt, std::nullopt},
       InstallInfo{system_exe, system_exe.parent_path(), InstallLayout::NotWritable}},
      {"a bin folder without share/orv-studio/res", {other_bin_exe, std::nullopt, std::nullopt},
       InstallInfo{other_bin_exe, other_bin_exe.parent_path(), InstallLayout::Portable}},
      {"folder not writable", {fs::path("/proc/orv-studio"), std::nullopt, std::nullopt},
       InstallInfo{"/proc/orv-studio", "/proc", InstallLayout::NotWritable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(in::detect_install_from(c.facts), c.want);
  }
  // the write probes left nothing behind
  EXPECT_EQ(listing(tmp / "inst"), std::vector<fs::path>{"orv-studio"});
  EXPECT_EQ(listing(tmp / "apps"), std::vector<fs::path>{"Orv.AppImage"});
  EXPECT_EQ(listing(tmp / "usr" / "bin"), std::vector<fs::path>{"orv-studio"});
}

// Reads the real environment of the test process, so it sets and clears the variables itself.
// APPDIR is removed on each pass in case the tests are started from within an AppImage.
TEST(DetectInstall, FromThisProcess) {
  TempDir tmp;
  write_file(tmp / "Orv.AppImage", "img");
  // Neither an empty APPIMAGE nor one without the image's mount redirects the update.
  for (const std::string& value : {std::string(), (tmp / "Orv.AppImage").string()}) {
    ::setenv("APPIMAGE", value.c_str(), 1);
    ::unsetenv("APPDIR");
    auto info = in::detect_install();
    ASSERT_TRUE(info);
    // This is the file name of the test binary, so renaming the build target breaks the check.
    EXPECT_EQ(info->path.filename(), "orv-update-install_test");
    // Only AppImage is ruled out, because the layout otherwise depends on whether the build folder
    // is writable.
    EXPECT_NE(info->layout, InstallLayout::AppImage);
  }
  ::unsetenv("APPIMAGE");
}

TEST(ProbeWritable, OnlyExistingWritableFolders) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  EXPECT_TRUE(in::probe_writable(tmp.path()));
  EXPECT_FALSE(in::probe_writable(tmp / "missing"));
  EXPECT_FALSE(in::probe_writable(tmp / "file"));
  // /proc exists but takes no new files, even from root, so this holds whichever user runs the
  // tests.
  EXPECT_FALSE(in::probe_writable("/proc"));
  EXPECT_EQ(listing(tmp.path()), std::vector<fs::path>{"file"});
}

// These paths need not exist, as the result is derived from the InstallInfo alone. The
// executable's backup keeps its actual name, so my-studio gives my-studio.old, and a bundle keeps
// its resources in a different folder from the executable.
TEST(InstallBackupPaths, PerLayout) {
  EXPECT_EQ(in::install_backup_paths({"/a/Orv.AppImage", "/a", InstallLayout::AppImage}),
            std::vector<fs::path>{"/a/Orv.AppImage.old"});
  EXPECT_EQ(in::install_backup_paths({"/A.app/Contents/MacOS/orv", "/A.app", InstallLayout::Bundle}),
            (std::vector<fs::path>{"/A.app/Contents/MacOS/orv.old", "/A.app/Contents/Resources/res.old"}));
  EXPECT_EQ(in::install_backup_paths({"/opt/o/my-studio", "/opt/o", InstallLayout::Portable}),
            (std::vector<fs::path>{"/opt/o/my-studio.old", "/opt/o/res.old"}));
  EXPECT_TRUE(in::install_backup_paths({"/opt/o/orv-studio", "/opt/o", InstallLayout::NotWritable}).empty());
}

TEST(StartupCleanup, RemovesLeftoversButNotFilesOrLinkTargets) {
  TempDir tmp;
  const fs::path inst = tmp / "inst", updates = tmp / "updates";
  write_file(inst / "orv-studio", "current");
  write_file(inst / "orv-studio.old", "old");
  write_file(inst / "res.old" / "x", "old");
  write_file(inst / "res.orv-new" / "x", "half");
  write_file(inst / "res" / "x", "current");
  write_file(updates / "0.2.0" / "orv-studio", "staged");
  write_file(updates / "pending.json", "{}");
  write_file(updates / "last_apply.json", "{}");
  write_file(tmp / "precious" / "keep", "keep");
  // The link sits among the staging folders and points outside them. The cleanup must remove the
  // link itself without following it, or the files in precious would be lost.
  fs::create_directory_symlink(tmp / "precious", updates / "linked");
  write_file(updates / "0.3.0" / "x", "kept");

  const InstallInfo info{inst / "orv-studio", inst, InstallLayout::Portable};
  auto report = in::startup_cleanup(updates, info, "0.3.0");
  // The three are orv-studio.old, res.old and the half-copied res.orv-new. The last is not among
  // the paths that install_backup_paths gives for a portable layout.
  EXPECT_EQ(report.backups_removed.size(), 3u);
  // These are 0.2.0 and the link. 0.3.0 stays because it is passed as the version to keep, and the
  // two JSON files stay because only folders and links are cleared here.
  EXPECT_EQ(report.staging_removed.size(), 2u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(listing(inst), (std::vector<fs::path>{"orv-studio", "res"}));
  EXPECT_EQ(listing(updates), (std::vector<fs::path>{"0.3.0", "last_apply.json", "pending.json"}));
  EXPECT_TRUE(fs::exists(tmp / "precious" / "keep"));

  write_file(inst / "orv-studio.old", "old");
  // With NotWritable the .old file must survive, yet the staging area is still cleaned. No version
  // to keep is passed this time, so 0.3.0 goes too.
  auto locked = in::startup_cleanup(updates, {inst / "orv-studio", inst, InstallLayout::NotWritable});
  EXPECT_TRUE(locked.backups_removed.empty());
  EXPECT_EQ(locked.staging_removed, std::vector<fs::path>{updates / "0.3.0"});
  EXPECT_TRUE(fs::exists(inst / "orv-studio.old"));
}
