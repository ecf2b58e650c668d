#pragma once
// A temporary configuration folder for tests that load and save config.toml, with the process
// environment, language and theme restored afterwards.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "settings.hpp"
#include "theme/theme.hpp"

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-studio-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("XDG_DATA_HOME", (root_ / "data").string());
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    i18n::set_locale("en");
    settings::set_theme_mode(settings::ThemeMode::System);
    theme::set_system_theme_dark(false);
    // A writer thread still closing its file (an App's log, at most about a second) can refill
    // the folder while it is removed: try again rather than throw out of TearDown.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      std::filesystem::remove_all(root_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "temporary folder left behind: " << root_ << ": " << ec.message() << "\n";
  }
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  static std::filesystem::path config_file() { return *orv_common::paths::config_dir() / "config.toml"; }
  static void write_config(const std::string& text) {
    std::filesystem::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << text;
  }
  static std::string read_config() {
    std::ifstream in(config_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
