/*
 * Tests how the configuration is read from and written to config.toml: which content is accepted,
 * what is reported on stderr, and what a save may change on disk. Some tests call load_from and
 * save_to on a file in a fresh temporary folder; others point XDG_CONFIG_HOME at such a folder and
 * go through load, save and the setters, which find the file themselves. Messages are checked by
 * capturing stderr around the call, so the capture must start before it and be collected before
 * the text is compared. The last test covers the typed readings without a file.
 */
#include "orv_common/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using orv_common::UiLocale;
using orv_common::config::Config;
using orv_common::config::LocaleChoice;
using orv_common::config::ThemeMode;
using orv_test::EnvGuard;
using orv_test::TempDir;
using orv_test::read_text;
using orv_test::write_text;

namespace {

// Counts occurrences, not lines: two matches on one line count twice. The callers pass text that
// is meant to appear once per message, so the result is the number of messages.
int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

Config with(auto change) {
  Config c;
  change(c);
  return c;
}

// The exact bytes of a saved default configuration: six keys in field order, all strings in double
// quotes. The address comes from the code under test, so changing it does not break this text.
const std::string kDefaultsText =
    "theme = \"system\"\n"
    "locale = \"system\"\n"
    "firmware_url = \"" + orv_common::config::default_firmware_url() + "\"\n"
    "sync_period_us = 1000\n"
    "auto_check_update = true\n"
    "skipped_update_version = \"\"\n";

// Builds a valid locale line followed by one dotted key of 35,001 parts, k.k.k and so on. The
// valid first line shows that the whole file is refused, not just the key.
std::string deep_key() {
  std::string key = "locale = \"en\"\nk";
  for (int i = 0; i < 35000; ++i) key += ".k";
  return key + " = 1\n";
}
const std::string kDeepKey = deep_key();

// Sorted, because directory_iterator gives no fixed order. Comparing the whole list shows up stray
// temporary files as well as missing ones.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---------------------------------------------------------------- reading

struct LoadCase {
  const char* what;
  std::optional<std::string> file;  // nullopt: no file at all
  std::optional<Config> want;       // nullopt: rejected or unreadable, the caller uses defaults
  int warnings;
};

// Runs each text through load_from and compares both the result and the number of messages. One
// known key with a bad value rejects the whole file, including the valid keys beside it, while
// unknown keys and tables are passed over without a message. The period is a 32-bit unsigned
// value, so 4294967295 is kept and 4294967296 is refused, not wrapped to 0.
TEST(ConfigLoadFrom, FollowsTheReadingRules) {
  const LoadCase cases[] = {
      {"missing file", std::nullopt, std::nullopt, 0},
      {"empty file", "", Config{}, 0},
      {"only locale", "locale = \"zh-CN\"\n", with([](Config& c) { c.locale = "zh-CN"; }), 0},
      {"not narrowed", "sync_period_us = 1500\n", with([](Config& c) { c.sync_period_us = 1500; }), 0},
      {"largest period", "sync_period_us = 4294967295\n",
       with([](Config& c) { c.sync_period_us = 4294967295u; }), 0},
      {"every key",
       "skipped_update_version = \"2.0.1\"\nauto_check_update = false\nsync_period_us = 0\n"
       "firmware_url = \" https://h/x \"\nlocale = \"en\"\ntheme = \"dark\"\n",
       with([](Config& c) {
         c.theme = "dark", c.locale = "en", c.firmware_url = " https://h/x ", c.sync_period_us = 0;
         c.auto_check_update = false, c.skipped_update_version = "2.0.1";
       }),
       0},
      {"unknown keys and tables ignored", "theme = \"light\"\ncolour = 3\n[window]\nwidth = 5\n",
       with([](Config& c) { c.theme = "light"; }), 0},
      {"negative period rejects the valid locale too", "locale = \"zh-CN\"\nsync_period_us = -1\n", std::nullopt, 1},
      {"oversized period", "sync_period_us = 4294967296\n", std::nullopt, 1},
      {"period as string", "sync_period_us = \"1000\"\n", std::nullopt, 1},
      {"period as float", "sync_period_us = 1000.0\n", std::nullopt, 1},
      {"flag as string", "locale = \"en\"\nauto_check_update = \"yes\"\n", std::nullopt, 1},
      {"theme as integer", "theme = 1\n", std::nullopt, 1},
      {"duplicate key", "theme = \"dark\"\ntheme = \"light\"\n", std::nullopt, 1},
      {"not TOML", "theme = \n", std::nullopt, 1},
      // Binary content gives the defaults with a message, not silently.
      {"not UTF-8", "theme = \"\xff\xfe\"\n", std::nullopt, 1},
      // A dotted key of 35,000 parts, read, would overflow the stack inside the TOML reader.
      {"too deep a key", kDeepKey, std::nullopt, 1},
      {"too deep an inline table",
       "locale = \"en\"\nx = " + std::string(20, '{') + "a.b = 1" + std::string(20, '}') + "\n", std::nullopt, 1},
      {"too large", "locale = \"en\"\n" + std::string(70 * 1024, '#') + "\n", std::nullopt, 1},
      {"dots in strings and comments do not count",
       "firmware_url = \"" + std::string(200, '.') + "\" # " + std::string(200, '.') + "\n" +
           "[a.b.c.d.e.f.g.h]\nk.l.m = '''\n" + std::string(200, '.') + "'''\n",
       with([](Config& c) { c.firmware_url = std::string(200, '.'); }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir / "config.toml";
    if (c.file) write_text(file, *c.file);
    testing::internal::CaptureStderr();
    const auto got = Config::load_from(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(count_lines_with(err, "[config] "), c.warnings) << err;
    if (c.warnings == 1) {
      EXPECT_TRUE(err.starts_with("[config] parsing " + file.string() + " failed: ")) << err;
      EXPECT_TRUE(err.ends_with(", using the default configuration\n")) << err;
    }
  }
}

// In a Chinese session the reasons stayed English ("`theme` must be a string"); the TOML reader's
// own description is the one part left as it gives it.
TEST(ConfigLoadFrom, TheReasonIsInTheSessionsLanguage) {
  struct Case {
    const char* what;
    std::string file;
    std::string zh;
    std::string en;
  };
  const std::string deep = [] {
    std::string key = "k";
    for (int i = 0; i < 40; ++i) key += ".k";
    return key + " = 1\n";
  }();
  const Case cases[] = {
      {"a string key of another type", "theme = 5\n", "`theme` 必须是字符串", "`theme` must be a string"},
      {"a boolean key of another type", "auto_check_update = 1\n", "`auto_check_update` 必须是布尔值",
       "`auto_check_update` must be a boolean"},
      {"a period out of range", "sync_period_us = -1\n", "`sync_period_us` 必须是 0 到 4294967295 的整数",
       "`sync_period_us` must be an integer from 0 to 4294967295"},
      {"too deep", deep, "键或表的嵌套超过 32 层", "keys or tables nested deeper than 32 levels"},
      {"not TOML", "theme = \n", "（第 1 行，第 9 列）", " (line 1, column 9)"},
  };
  // The chosen locale outlives the test. The destructor puts it back to English even when the body
  // is left early, so later tests find the English messages they compare.
  struct English {
    ~English() { i18n::set_locale("en"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Searching for a part leaves room for the path and the closing words around the reason. In
    // the syntax case only the position is compared: "theme = " has eight characters, so the
    // missing value is reported at column 9.
    for (const auto& [lang, want] : {std::pair{"zh-CN", c.zh}, std::pair{"en", c.en}}) {
      i18n::set_locale(lang);
      TempDir dir;
      const auto file = dir / "config.toml";
      write_text(file, c.file);
      testing::internal::CaptureStderr();
      EXPECT_EQ(Config::load_from(file), std::nullopt);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(want), std::string::npos) << lang << ": " << err;
    }
  }
}

// A folder under the file's name gives the defaults with one message.
TEST(ConfigLoadFrom, FolderIsUnreadableWithOneMessage) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Config::load_from(dir.path()), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] reading " + dir.path().string() + " failed: Is a directory, using the default configuration\n");
}

// A FIFO named config.toml blocked the load for ever.
TEST(ConfigLoadFrom, FifoIsUnreadableWithoutBlocking) {
  TempDir dir;
  const auto file = dir / "config.toml";
  // No process opens the other end, so a plain blocking open for reading would wait here without
  // end.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Config::load_from(file), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] reading " + file.string() + " failed: not a regular file, using the default configuration\n");
}

// ---------------------------------------------------------------- writing

TEST(ConfigSaveTo, WritesSixLinesInFieldOrder) {
  TempDir dir;
  ASSERT_TRUE(Config{}.save_to(dir / "config.toml"));
  EXPECT_EQ(read_text(dir / "config.toml"), kDefaultsText);
}

TEST(ConfigSaveTo, AwkwardTextsRoundTripAsBasicStrings) {
  TempDir dir;
  const auto file = dir / "config.toml";
  // Each text breaks a naive writer in its own way: a quote ends the string early, a raw newline
  // splits the line, 0x01 is not allowed unescaped, and ''' would close a multi-line literal.
  const Config c = with([](Config& c) {
    c.theme = "it's \"dark\"";
    c.locale = "back\\slash\ttab\nnewline\x01";
    c.firmware_url = "https://例子.example/下载";
    c.skipped_update_version = "'''";
  });
  ASSERT_TRUE(c.save_to(file));
  const std::string text = read_text(file);
  // Six newlines for six keys show that the newline inside `locale` was escaped and did not split
  // its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_EQ(text.find("theme = '"), std::string::npos) << "literal strings are not the file's form";
  EXPECT_EQ(Config::load_from(file), c);
}

TEST(ConfigSaveTo, CreatesMissingFoldersAndDropsUnknownKeys) {
  TempDir dir;
  const auto file = dir / "a" / "b" / "config.toml";
  // The folder is needed to write the input; it is removed again before saving, so save_to has to
  // create both levels itself.
  fs::create_directories(file.parent_path());
  write_text(file, "theme = \"dark\"\nwindow_width = 800\n");
  auto loaded = Config::load_from(file);
  ASSERT_TRUE(loaded);
  fs::remove_all(dir / "a");

  ASSERT_TRUE(loaded->save_to(file));
  const std::string text = read_text(file);
  EXPECT_EQ(text.find("window_width"), std::string::npos);
  EXPECT_TRUE(text.starts_with("theme = \"dark\"\n")) << text;
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(ConfigSaveTo, RefusesTextThatIsNotUtf8AndWritesNothing) {
  TempDir dir;
  // 0xC3 opens a two-byte sequence that never ends, so the text is not UTF-8. The folder x must
  // not appear: the text has to be checked before anything is created on disk.
  const auto r = with([](Config& c) { c.skipped_update_version = "\xc3"; }).save_to(dir / "x" / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("invalid data")) << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(ConfigSaveTo, FailsWhenTheParentIsAFile) {
  TempDir dir;
  write_text(dir / "plain", "x");
  const auto r = Config{}.save_to(dir / "plain" / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("plain"), std::string::npos) << r.error().to_string();
}

TEST(ConfigSaveTo, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  const auto file = dir / "config.toml";
  write_text(file, "");
  // 0600 is narrower than the mode a new file gets under a common umask, so a save that swaps in a
  // new file has to carry the old mode over.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(Config{}.save_to(file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigSaveTo, WritesThroughALinkedFile) {
  TempDir dir;
  write_text(dir / "real.toml", "");
  fs::create_symlink(dir / "real.toml", dir / "config.toml");
  // A rename onto config.toml would replace the link itself; the link must stay and the new text
  // must land in its target.
  ASSERT_TRUE(with([](Config& c) { c.theme = "dark"; }).save_to(dir / "config.toml"));
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  EXPECT_TRUE(read_text(dir / "real.toml").starts_with("theme = \"dark\"\n"));
}

// A full disk mid-write: the file-size limit makes the write fail after a few bytes.
TEST(ConfigSave, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  EnvGuard env{{"XDG_CONFIG_HOME", dir.path().string()}};
  const auto folder = dir / "brisalt" / "brisalt-studio";
  const auto file = folder / "config.toml";
  fs::create_directories(folder);
  const std::string old = "theme = \"dark\"\n";
  write_text(file, old);

  orv_common::Result<void> direct;
  std::string err;
  // The default text is far longer than 8 bytes, so both saves fail part-way. The first gets the
  // path directly and returns the error; the second finds the same file through XDG_CONFIG_HOME
  // and reports the failure on stderr.
  orv_test::with_file_size_limit(8, [&] {
    direct = Config{}.save_to(file);
    err = orv_test::stderr_of([] { orv_common::config::save(Config{}); });
  });

  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().to_string().find("File too large"), std::string::npos) << direct.error().to_string();
  EXPECT_TRUE(err.starts_with("[config] saving the configuration failed " + file.string() + ": ")) << err;
  EXPECT_EQ(count_lines_with(err, "\n"), 1) << err;
  EXPECT_EQ(read_text(file), old);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"config.toml"}) << "no temporary file is left behind";
}

// ---------------------------------------------------------------- the file in the configuration folder

class ConfigFolder : public testing::Test {
 protected:
  // Member order matters: dir_ must exist before env_ and file_ take its path, and on the way out
  // env_ is destroyed before dir_.
  TempDir dir_;
  EnvGuard env_{{"XDG_CONFIG_HOME", dir_.path().string()}};
  fs::path file_ = dir_ / "brisalt" / "brisalt-studio" / "config.toml";

  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    write_text(file_, text);
  }
};

TEST_F(ConfigFolder, NoFileGivesDefaultsQuietly) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(orv_common::config::load(), Config{});
  EXPECT_EQ(orv_common::config::load_firmware_url(), orv_common::config::default_firmware_url());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigFolder, FirmwareUrlIsTrimmedOrTheDefault) {
  const std::pair<const char*, std::string> cases[] = {
      {"firmware_url = \"\"\n", orv_common::config::default_firmware_url()},
      {"firmware_url = \" \\t \"\n", orv_common::config::default_firmware_url()},
      {"firmware_url = \"\u3000\"\n", orv_common::config::default_firmware_url()},
      {"firmware_url = \"  https://dl.example/m.json \\n\"\n", "https://dl.example/m.json"},
      {"firmware_url = \"https://dl.example/a b\"\n", "https://dl.example/a b"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(orv_common::config::load_firmware_url(), want);
  }
  EXPECT_TRUE(orv_common::config::default_firmware_url().ends_with(".example/downloads/changelogs.json"));
  EXPECT_TRUE(orv_common::config::default_firmware_url().starts_with("https://"));
}

TEST_F(ConfigFolder, FirstSaveCreatesTheFolders) {
  orv_common::config::save(with([](Config& c) { c.sync_period_us = 5000; }));
  EXPECT_EQ(orv_common::config::load().sync_period_us, 5000u);
}

// A setter must change its own keys and keep the other values found on disk. The file therefore
// differs from the defaults in five of its six keys, so a setter that started from the defaults
// instead of the file would be caught.
TEST_F(ConfigFolder, SettersChangeOnlyTheirKeys) {
  const std::string on_disk =
      "theme = \"light\"\nlocale = \"system\"\nfirmware_url = \"https://mirror.example/c.json\"\n"
      "sync_period_us = 2000\nauto_check_update = false\nskipped_update_version = \"1.4.0\"\nextra = 1\n";
  const Config disk = with([](Config& c) {
    c.theme = "light", c.firmware_url = "https://mirror.example/c.json", c.sync_period_us = 2000;
    c.auto_check_update = false, c.skipped_update_version = "1.4.0";
  });
  struct Case {
    const char* what;
    void (*set)();
    Config want;
  };
  // A period outside the presets is normalized before it is stored: 3000 becomes 1000 and does not
  // leave the file's 2000 in place.
  const Case cases[] = {
      {"ui prefs", [] { orv_common::config::save_ui_prefs(ThemeMode::Dark, UiLocale::ZhCn); },
       with([&](Config& c) { c = disk, c.theme = "dark", c.locale = "zh-CN"; })},
      {"ui prefs, system theme", [] { orv_common::config::save_ui_prefs(ThemeMode::System, UiLocale::En); },
       with([&](Config& c) { c = disk, c.theme = "system", c.locale = "en"; })},
      {"update prefs", [] { orv_common::config::save_update_prefs(true, ""); },
       with([&](Config& c) { c = disk, c.auto_check_update = true, c.skipped_update_version = ""; })},
      {"sync preset", [] { orv_common::config::save_sync_period_us(10000); },
       with([&](Config& c) { c = disk, c.sync_period_us = 10000; })},
      {"sync off preset", [] { orv_common::config::save_sync_period_us(3000); },
       with([&](Config& c) { c = disk, c.sync_period_us = 1000; })},
      {"locale", [] { orv_common::config::save_locale(UiLocale::ZhCn); },
       with([&](Config& c) { c = disk, c.locale = "zh-CN"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, as the setter before has changed the file. This also brings back
    // `extra`, the unknown key whose loss on saving is checked below.
    write(on_disk);
    c.set();
    EXPECT_EQ(Config::load_from(file_), c.want);
    EXPECT_EQ(read_text(file_).find("extra"), std::string::npos);
  }
}

TEST_F(ConfigFolder, SaveLocaleOnAMissingFileWritesDefaultsBesideIt) {
  // With no file the setter starts from the defaults, so reading back gives them with just the
  // locale changed.
  orv_common::config::save_locale(UiLocale::ZhCn);
  EXPECT_EQ(Config::load_from(file_), with([](Config& c) { c.locale = "zh-CN"; }));
  EXPECT_EQ(orv_common::config::load_locale(), UiLocale::ZhCn);
}

// Without a home directory there is no configuration folder. Only a user without an entry in the
// user database has none, so the child process becomes one (needs root).
TEST(ConfigNoFolder, SaveWarnsAndLoadGivesDefaults) {
  // The uid must have no entry: with HOME unset, home_dir falls back on the home directory from
  // the user database, and a folder would be found.
  constexpr uid_t kNobodyKnown = 54321;
  if (::geteuid() != 0 || ::getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "needs root and a free uid";
  // The threadsafe style runs the test program again for the child, which alone loses its
  // environment and root rights; the parent stays as it was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means defaults loaded, 1 another configuration, 3 that the uid could not be
  // changed. The pattern spans the whole output, so the load after the save must print nothing.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        if (::setuid(kNobodyKnown) != 0) std::_Exit(3);
        orv_common::config::save(Config{});
        std::_Exit(orv_common::config::load() == Config{} ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^\\[config\\] configuration folder unavailable, not saved\n$");
}

// A file that cannot be used (folder, FIFO, binary) is reported once per run, not once per read (three
// at the studio's start), and a setting change never replaces it with defaults.
TEST_F(ConfigFolder, AnUnusableFileIsReportedOnceAndNeverWrittenOver) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"syntax error", [](const fs::path& f) { write_text(f, "theme = \"dark\"\nlocale = \n"); }, "parsing"},
      {"binary", [](const fs::path& f) { write_text(f, std::string("\x7f" "ELF\x02\x01\x01\0\xff\xfe", 10)); }, "parsing"},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, "reading"},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "reading"},
      {"unreadable",
       [](const fs::path& f) {
         write_text(f, "theme = \"dark\"\n");
         fs::permissions(f, fs::perms::none);
       },
       "reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "unreadable" && ::geteuid() == 0) continue;  // root reads it anyway
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    c.make(file_);
    struct stat before{};
    ASSERT_EQ(::lstat(file_.c_str(), &before), 0);
    // Content is read just where it can be: reading the FIFO would block. For the folder, the FIFO
    // and the unreadable file `bytes` stays empty, and the content check further down is skipped.
    const auto bytes = fs::is_regular_file(file_) && ::access(file_.c_str(), R_OK) == 0 ? read_text(file_) : "";

    testing::internal::CaptureStderr();
    // A load of an unusable file still hands back the defaults, while the setter must return an
    // error: writing those defaults would wipe out what the file holds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orv_common::config::load(), Config{});
    const auto saved = orv_common::config::save_ui_prefs(ThemeMode::Dark, UiLocale::En);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_lines_with(err, "failed: "), 2) << err;  // the reading, then the refused save
    EXPECT_TRUE(err.starts_with(fmt::format("[config] {} {} failed: ", c.reason, file_.string()))) << err;
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().to_string().find(file_.string() + " cannot be read and was left as it is: "), std::string::npos)
        << saved.error().to_string();
    struct stat after{};
    ASSERT_EQ(::lstat(file_.c_str(), &after), 0);
    // A save by temporary file and rename would give the path a new inode, so an equal inode shows
    // that nothing was put in its place.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!bytes.empty()) {
      fs::permissions(file_, fs::perms::owner_read, fs::perm_options::add);
      EXPECT_EQ(read_text(file_), bytes);
    }
    EXPECT_EQ(entries(file_.parent_path()), std::vector<std::string>{"config.toml"});
  }
}

// ---------------------------------------------------------------- typed readings

TEST(ConfigReadings, ThemeLocaleAndSyncPresets) {
  // Matching is exact: "Dark", " dark" and an empty text are no known theme and read as System.
  const std::pair<const char*, ThemeMode> themes[] = {
      {"light", ThemeMode::Light}, {"dark", ThemeMode::Dark}, {"system", ThemeMode::System},
      {"Dark", ThemeMode::System}, {"", ThemeMode::System},    {" dark", ThemeMode::System}};
  for (const auto& [text, want] : themes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(with([&](Config& c) { c.theme = text; }).theme_mode(), want);
  }
  // "zh-cn" reads as Auto here, although locale_from_code takes it for Chinese: the stored value
  // has to be spelled just as save_locale writes it.
  const std::pair<const char*, LocaleChoice> locales[] = {
      {"en", LocaleChoice::En},       {"zh-CN", LocaleChoice::ZhCn}, {"zh-cn", LocaleChoice::Auto},
      {"system", LocaleChoice::Auto}, {"", LocaleChoice::Auto},      {"EN", LocaleChoice::Auto}};
  for (const auto& [text, want] : locales) {
    SCOPED_TRACE(text);
    EXPECT_EQ(with([&](Config& c) { c.locale = text; }).locale_choice(), want);
  }
  // The four presets pass through; the other values become 1000, not the nearest preset: 3000 does
  // not turn into 2000, nor 20000 into 10000.
  const std::pair<std::uint32_t, std::uint32_t> periods[] = {
      {1000, 1000}, {2000, 2000}, {5000, 5000}, {10000, 10000}, {0, 1000}, {3000, 1000}, {20000, 1000}, {999, 1000}};
  for (const auto& [in, want] : periods) EXPECT_EQ(orv_common::config::normalize_sync_period_us(in), want) << in;
}
