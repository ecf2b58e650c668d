/*
 * Checks where the user's folders and the resource folder are found. User folders come from the
 * XDG variables, then HOME, then the user database, and asking for them creates nothing. The
 * resource folder is searched for: a candidate list is built from the working directory, a
 * development folder and the executable's folder, and the first candidate holding a given file
 * wins. Those tests build a small tree in a temporary folder and work from inside it, because the
 * first candidate is the relative path "res".
 */
#include "orv_common/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace paths = orv_common::paths;
using orv_test::EnvGuard;
using orv_test::TempDir;

namespace {
// Gives the home folder the cases without a usable HOME expect, or an empty string if the user has
// no entry. getpwuid returns storage that later calls may overwrite, so the path is copied out.
std::string user_db_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}
}  // namespace

struct XdgCase {
  const char* what;
  std::optional<std::string> config_home, data_home, home;
  std::string want_config, want_data;  // base folders, before brisalt/brisalt-studio
};

TEST(UserFolders, FollowXdgWithAbsolutePathsOnly) {
  using std::nullopt;
  const std::string db = user_db_home();
  // The two XDG variables fall back separately: with only the config folder set and no HOME, the
  // data folder alone comes from the user database. A relative value is treated as if it were
  // unset.
  const XdgCase cases[] = {
      {"absolute XDG folders", "/x/conf", "/x/data", "/home/u", "/x/conf", "/x/data"},
      {"relative XDG folders are ignored", "rel/conf", "./data", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"empty XDG folders", "", "", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"unset XDG folders", nullopt, nullopt, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"empty HOME uses the user database", nullopt, nullopt, "", db + "/.config", db + "/.local/share"},
      {"XDG without HOME", "/x/conf", nullopt, nullopt, "/x/conf", db + "/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env{{"XDG_CONFIG_HOME", c.config_home}, {"XDG_DATA_HOME", c.data_home}, {"HOME", c.home}};
    const fs::path conf = fs::path(c.want_config) / "brisalt" / "brisalt-studio";
    const fs::path data = fs::path(c.want_data) / "brisalt" / "brisalt-studio";
    EXPECT_EQ(paths::config_dir(), conf);
    EXPECT_EQ(paths::data_dir(), data);
    EXPECT_EQ(paths::logs_dir(), conf / "logs");
    EXPECT_EQ(paths::eds_dir(), conf / "eds");
    EXPECT_EQ(paths::firmware_dir(), data / "firmwares");
    EXPECT_EQ(paths::updates_dir(), data / "updates");
  }
}

TEST(UserFolders, NothingIsCreated) {
  TempDir dir;
  // Both bases name folders that do not exist yet inside an empty one, so creating any of the four
  // would leave an entry there.
  EnvGuard env{{"XDG_CONFIG_HOME", (dir / "c").string()}, {"XDG_DATA_HOME", (dir / "d").string()}};
  ASSERT_TRUE(paths::logs_dir() && paths::updates_dir() && paths::eds_dir() && paths::firmware_dir());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------- resource folder

class ResourceDir : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
  }
  // The working directory belongs to the whole process. It is put back here, before the fixture is
  // destroyed and dir_ removes the folder the test was working in.
  void TearDown() override { fs::current_path(old_cwd_); }
  void make_dir(const fs::path& p) { fs::create_directories(dir_ / p); }
  void make_file(const fs::path& p) {
    fs::create_directories((dir_ / p).parent_path());
    orv_test::write_text(dir_ / p, "");
  }

  TempDir dir_;
  fs::path old_cwd_;
  // Built from dir_, so it must stay declared after it. This is the folder of the executable, not
  // the program's own path.
  fs::path exe_ = dir_ / "prefix" / "bin";
};

TEST_F(ResourceDir, WorkingDirectoryComesFirstAndIsNotMadeAbsolute) {
  make_file("work/res/CiA402.eds");
  make_file("prefix/bin/res/CiA402.eds");
  EXPECT_EQ(paths::detail::first_holding(paths::detail::resource_candidates(exe_, dir_ / "dev"), "CiA402.eds"),
            fs::path("res"));
  // This call starts from the running program's real folder instead of exe_, and the working
  // directory still comes first.
  EXPECT_EQ(paths::resource_dir(), fs::path("res"));
}

TEST_F(ResourceDir, AResFolderWithoutTheFileIsPassedOver) {
  // A home or project folder with a "res" of its own, where the studio is started.
  make_file("work/res/logo.png");
  make_file("prefix/bin/res/CiA402.eds");
  auto got = paths::detail::first_holding(paths::detail::resource_candidates(exe_, std::nullopt), "CiA402.eds");
  ASSERT_TRUE(got);
  EXPECT_TRUE(fs::equivalent(*got, dir_ / "prefix/bin/res")) << got->string();
}

TEST_F(ResourceDir, SearchesBesideTheExecutableInOrder) {
  struct Case {
    const char* what;
    std::vector<const char*> dirs, files;  // every folder listed holds the file looked for
    std::optional<fs::path> want;          // relative to the temporary folder
    std::vector<const char*> fake_dirs{};  // folders whose "CiA402.eds" is a folder
  };
  // Each case puts a usable folder behind one that must be skipped or ahead of one that must lose.
  // With a plain file at prefix/bin/res, nothing can lie below it, so the search moves on to the
  // share folder.
  const Case cases[] = {
      {"beside the executable", {"prefix/bin/res", "prefix/share/orv-studio/res"}, {}, fs::path("prefix/bin/res")},
      {"a file named res is passed over", {"prefix/share/orv-studio/res"}, {"prefix/bin/res"},
       fs::path("prefix/bin/../share/orv-studio/res")},
      {"bundle layout", {"prefix/Resources/res"}, {"prefix/share/orv-studio/res"}, fs::path("prefix/bin/../Resources/res")},
      {"development folder before the executable's", {"dev", "prefix/bin/res"}, {}, fs::path("dev")},
      {"a folder named like the file is no file", {"prefix/share/orv-studio/res"}, {},
       fs::path("prefix/bin/../share/orv-studio/res"), {"prefix/bin/res"}},
      {"nothing there", {}, {"work/res"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Some candidates are spelled through "prefix/bin/..", and the system resolves ".." only if
    // the folder before it exists, so it is made even when a case puts nothing in it.
    make_dir("prefix/bin");
    for (auto d : c.dirs) make_file(fs::path(d) / "CiA402.eds");
    for (auto f : c.files) make_file(f);
    // Here the name exists but is a folder, so a check for mere existence would wrongly stop at
    // it.
    for (auto d : c.fake_dirs) make_dir(fs::path(d) / "CiA402.eds");
    auto got = paths::detail::first_holding(paths::detail::resource_candidates(exe_, dir_ / "dev"), "CiA402.eds");
    if (c.want) {
      ASSERT_TRUE(got);
      // Candidates are joined, not normalised; compare what they name.
      EXPECT_TRUE(fs::equivalent(*got, dir_ / *c.want)) << got->string();
      // equivalent has compared the folders on disk; this compares the spelling once "bin/.." is
      // folded away.
      EXPECT_EQ(got->lexically_normal(), (dir_ / *c.want).lexically_normal());
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    // The cases share one temporary folder, so each clears its own tree. "work" itself stays, as
    // it is the current directory.
    for (auto d : {"dev", "prefix", "work/res"}) fs::remove_all(dir_ / d);
  }
}

// An installed copy of a development build read the source tree's res/ before its own.
TEST_F(ResourceDir, TheSourceTreeServesOnlyProgramsOfItsBuildTree) {
  make_dir("build/apps");
  make_dir("buildx/apps");
  fs::create_directory_symlink(dir_ / "build", dir_ / "link");
  struct Case {
    const char* what;
    fs::path p;
    bool want;
  };
  // "buildx" begins with the text "build", and "build/../buildx/apps" even passes through it, so
  // comparing plain text would accept both. The link lies outside the build folder but leads into
  // it and counts as inside. The programs named here are never created, so the answer cannot
  // depend on their existence.
  const Case cases[] = {
      {"below", dir_ / "build/apps/orv-studio", true},
      {"the folder itself", dir_ / "build", true},
      {"a sibling sharing the name's start", dir_ / "buildx/apps/orv-studio", false},
      {"out through ..", dir_ / "build/../buildx/apps", false},
      {"in through a link", dir_ / "link/apps/orv-studio", true},
      {"elsewhere", dir_ / "prefix/bin/orv-studio", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paths::detail::within_folder(c.p, dir_ / "build"), c.want);
  }
#ifdef ORV_DEV_RESOURCES_BUILT
  // This program runs from the build tree, so the source tree's res/ is its second candidate.
  const auto search = paths::resource_search_path();
  // Stops the test on a short list, before the second element is read.
  ASSERT_GE(search.size(), 2u);
  EXPECT_EQ(search[1], fs::path(ORV_SOURCE_DIR) / "res");
#endif
}

TEST_F(ResourceDir, UnknownExecutableLeavesTwoCandidates) {
  // Without an executable folder its candidates drop out, and "res" stays ahead of the development
  // folder, if there is one.
  EXPECT_EQ(paths::detail::resource_candidates(std::nullopt, fs::path("/src/res")),
            (std::vector<fs::path>{"res", "/src/res"}));
  EXPECT_EQ(paths::detail::resource_candidates(std::nullopt, std::nullopt), std::vector<fs::path>{"res"});
}
