/*
 * Tests storing the theme and language in the config file and handing a web address to the
 * system's opener. Each test runs in a temporary directory: SetUp points XDG_CONFIG_HOME and PATH
 * into it and TearDown restores them. Locale and theme mode are state of the whole process, so
 * they are reset as well. The opener is replaced by a small script that writes down what it was
 * given.
 */
#include "settings.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"

namespace fs = std::filesystem;
using orv_common::UiLocale;
using orv_common::config::Config;
using orv_common::config::ThemeMode;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orv-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    remember("XDG_CONFIG_HOME", (root_ / "config").string());
    remember("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");  // our opener comes first
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::System);
    fs::remove_all(root_);
  }
  // Call once per variable: entries are restored in order, so a second one would put the test's
  // value back last. name is kept as a pointer and has to outlive the fixture, as a literal does.
  void remember(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  static fs::path config_file() { return *orv_common::paths::config_dir() / "config.toml"; }

  // An opener that records its argument count and first argument, then exits.
  fs::path fake_opener() {
    // The script writes to a .tmp name and renames it, so a test that sees the file sees all of
    // it.
    const fs::path out = root_ / "opened.txt";
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string()
                                               << ".tmp' && mv '" << out.string() << ".tmp' '" << out.string()
                                               << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms(0755));
    return out;
  }

  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  fs::path root_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(SettingsTest, StoringThemeOrLanguageSavesThePairInForceAndKeepsTheRest) {
  // The stored theme and locale match no case's result, so a pass means both were written even
  // though each call names only one.
  Config disk;
  disk.theme = "light";
  disk.locale = "system";
  disk.firmware_url = "https://fw.example/releases.json";
  disk.sync_period_us = 5000;
  disk.auto_check_update = false;
  disk.skipped_update_version = "1.2.3";

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string theme, locale;
  } cases[] = {
      {"theme while Chinese is in force",
       [] {
         i18n::set_locale("zh-CN");
         settings::store_theme(ThemeMode::Dark);
       },
       "dark", "zh-CN"},
      {"language while the dark theme is in force",
       [] {
         settings::set_theme_mode(ThemeMode::Dark);
         settings::store_language(UiLocale::En);
       },
       "dark", "en"},
      {"system theme",
       [] {
         i18n::set_locale("en");
         settings::store_theme(ThemeMode::System);
       },
       "system", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(disk.save_to(config_file()));
    c.change();
    Config want = disk;
    want.theme = c.theme;
    want.locale = c.locale;
    EXPECT_EQ(Config::load_from(config_file()), want);
  }
  EXPECT_EQ(i18n::locale(), "en");
  // Comes from the last case's store_theme(): storing a mode also puts it in force, replacing
  // Dark.
  EXPECT_EQ(settings::theme_mode(), ThemeMode::System);
}

TEST_F(SettingsTest, OpenUrlPassesTheAddressAsOneArgumentWithoutAShell) {
  const fs::path out = fake_opener();
  // A shell would split this at the spaces and run touch and id. Passed whole, it gives an
  // argument count of 1 and arrives unchanged.
  const std::string url = "https://help.example/a b?x=1&y=2;touch " + (root_ / "pwned").string() + " $(id) `id`";
  ASSERT_TRUE(settings::open_url(url));
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(read_whole(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(SettingsTest, OpenerIsReapedWithoutWaitingForIt) {
  fake_opener();
  auto pid = settings::detail::spawn_reaped("xdg-open", "https://help.example/");
  ASSERT_TRUE(pid);
  // Once reaped the process is gone from /proc entirely (a zombie would stay listed).
  const fs::path proc = fs::path("/proc") / std::to_string(*pid);
  // The test itself does not wait on the child, so spawn_reaped() has to see to it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
}

TEST_F(SettingsTest, OpenUrlReportsWhyItCouldNotStart) {
  const fs::path out = fake_opener();
  EXPECT_FALSE(settings::open_url("--manual"));  // would be an option of the opener

  // PATH is set directly here: SetUp has already saved the original, which TearDown brings back.
  // With no xdg-open in reach the error is ENOENT.
  fs::create_directories(root_ / "empty");
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  auto missing = settings::open_url("https://help.example/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), std::generic_category().message(ENOENT));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
