/*
 * Starts the studio's App against a temporary home folder and checks the state it comes up in:
 * dictionary, settings, language, first task and status line. A test first writes the
 * configuration and environment it needs, then calls create(), because both are read while the App
 * is being built. The start's diagnostics go to a string stream, so their wording can be compared
 * with what the window shows. Problems that arise after the start reach the status line through
 * Tick messages. Port filtering and the choice of start dictionary are tested by calling their
 * functions directly, without building an App.
 */
#include "app.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "main_view_model.hpp"
#include "orv_common/config.hpp"
#include "orv_common/paths.hpp"
#include "support/temp_home.hpp"

namespace {

class AppCreate : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The shell that runs the tests may have these variables set. LC_ALL and LC_MESSAGES take
    // precedence over LANG, so both must go before LANG can decide the language.
    set_env("ORV_PERF_LOG", std::nullopt);
    set_env("LC_ALL", std::nullopt);
    set_env("LC_MESSAGES", std::nullopt);
    set_env("LANG", "C.UTF-8");
    // The provider is shared by the whole process, so TearDown has to take it out again or it
    // would stay in force for later tests.
    canopen_gateway_sdk::set_port_provider(std::make_shared<canopen_gateway_sdk::FixedPortProvider>());
  }
  void TearDown() override {
    canopen_gateway_sdk::set_port_provider(nullptr);
    TempHomeTest::TearDown();
  }
  // Builds an App the way the program does, but with a log handle that has no writer, so no log
  // file is involved. Diagnostics of successive calls pile up in err_ unless the test clears it.
  std::pair<App, Task> create() {
    AppServices s;
    s.log = app_log::AppLog{};
    s.diagnostics = &err_;
    return App::create(std::move(s));
  }
  std::ostringstream err_;
};

// The first lines on standard error came in Chinese in an English session.
TEST_F(AppCreate, StartsWithTheResourceDictionaryAndTheDelayedUpdateCheck) {
  set_env("LANG", "en_US.UTF-8");  // an English session (the language follows the system)
  auto [app, task] = create();
  EXPECT_EQ(task, delayed_update_check());
  EXPECT_EQ(task.get_if<Task::Delayed>()->delay, std::chrono::seconds(3));
  EXPECT_EQ(app.dict.eds_name, "CiA402.eds");
  EXPECT_FALSE(app.dict.od_entries.empty());
  EXPECT_EQ(app.dict.od_entries, app.dict.od_defaults);
  EXPECT_EQ(app.dict.pdo_configs.size(), 8u);
  EXPECT_NE(err_.str().find(fmt::format("[INFO] EDS file loaded: {} objects\n", app.dict.od_entries.size())),
            std::string::npos)
      << err_.str();
  const auto text = err_.str();
  // UTF-8 lead bytes of U+3000..U+9FFF: punctuation and ideographs.
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: 0xE3 would compare as -29 and never fall in the
    // range. The middle dot of the status text starts with 0xC2 and passes.
    return static_cast<unsigned char>(c) >= 0xE3 && static_cast<unsigned char>(c) <= 0xE9;
  })) << "no Chinese character: " << text;
  // The dictionary's device record is no sign of life: nothing is online before a link opens.
  ASSERT_FALSE(app.dict.nodes.empty());
  for (const auto& n : app.dict.nodes) EXPECT_EQ(n.state, data::NodeState::Offline) << int(n.node_id);
  EXPECT_EQ(app.shell.status_text, "Ready · 0 nodes online");
  // A fresh App given just the dictionary's nodes and an open port: with the link up, the offline
  // nodes are what must hold run_ready back.
  auto linked = App{};
  linked.dict.nodes = app.dict.nodes;
  linked.conn.port = PortState::connected("/dev/pts/9");
  EXPECT_FALSE(view::link_flags(linked).run_ready) << "the sample program's node 1 was never seen";
  EXPECT_EQ(app.conn.port, PortState::disconnected());
  EXPECT_EQ(app.dict.target, NodeTarget::none());
  EXPECT_EQ(app.shell.top_page, MainTab::Control);
  EXPECT_EQ(app.shell.drive_page, DrivePage::Scope);
  EXPECT_EQ(app.lss.fastscan_base_input, "1");
  EXPECT_EQ(app.sync.applied_us, 0u);
  EXPECT_EQ(app.maint.log, std::vector<std::string>{"Ready"});
  EXPECT_FALSE(app.is_busy());
  EXPECT_EQ(settings::theme_mode(), ThemeMode::System);
}

TEST_F(AppCreate, AppliesTheConfigurationWithoutRewritingIt) {
  // 1500 is not a preset period, so the App runs with 1000 and warns. The file must still say 1500
  // afterwards: the fallback stays in memory.
  const std::string text = "theme = \"dark\"\nlocale = \"system\"\nsync_period_us = 1500\nauto_check_update = false\n";
  write_config(text);
  set_env("LANG", "zh_CN.UTF-8");
  // system_locale() is read once per process; detect the language the way it would.
  if (orv_common::locale::system_locale() != orv_common::UiLocale::ZhCn) GTEST_SKIP() << "system locale read before";

  auto [app, task] = create();
  EXPECT_TRUE(task.none()) << "no automatic update check";
  EXPECT_EQ(settings::theme_mode(), ThemeMode::Dark);
  EXPECT_EQ(app.sync.period_us, 1000u);
  EXPECT_NE(err_.str().find("[WARN] [config] sync_period_us=1500 非预设值，回退 1000μs\n"), std::string::npos);
  EXPECT_EQ(read_config(), text);
  EXPECT_TRUE(app.shell.lang_zh);
  EXPECT_EQ(app.shell.status_text, "就绪 · 0 个节点在线") << "nothing is online before a link opens";
}

TEST_F(AppCreate, ExplicitLanguageAndPerfSwitch) {
  write_config("locale = \"zh-CN\"\n");
  // Spaces and capitals around the word must not keep it from switching the log off.
  set_env("ORV_PERF_LOG", " Off ");
  EXPECT_FALSE(create().first.shell.perf_log);
  set_env("ORV_PERF_LOG", "1");
  auto [app, task] = create();
  EXPECT_TRUE(app.shell.perf_log);
  // SetUp left LANG at C.UTF-8, so Chinese here can come only from the locale key in the file.
  EXPECT_TRUE(app.shell.lang_zh);
  EXPECT_EQ(i18n::locale(), "zh-CN");
}

// An unusable config.toml was said at start-up only on standard error, in Chinese under an
// English UI; the window showed "Ready".
TEST_F(AppCreate, AnUnusableConfigurationIsSaidInTheWindowInItsLanguage) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* said;  ///< the status line's start
  };
  const auto path = config_file().string();
  // Each case breaks the file in one way. 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot
  // continue; the 10 MB file is a single TOML comment, so its size alone is at fault.
  const Case cases[] = {
      {"a folder", [] { std::filesystem::create_directories(config_file()); }, "Settings not loaded: {} cannot be read ("},
      {"not UTF-8", [] { write_config("theme = \"\xC3\x28\"\n"); }, "Settings not loaded: {} is not usable (not UTF-8"},
      {"10 MB", [] { write_config(std::string(10u << 20, '#')); }, "Settings not loaded: {} is not usable ("},
      {"too deep", [] {
         // Gives a dotted key of 41 parts, which is valid TOML syntax nested 41 levels deep.
         std::string key = "a";
         for (int i = 0; i < 40; ++i) key += ".a";
         write_config(key + " = 1\n");
       },
       "Settings not loaded: {} is not usable ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a folder at this path, where the next one has to write a file.
    std::filesystem::remove_all(config_file());
    c.make();
    std::error_code ec;
    // Stays empty for the folder case, which has no content to compare later.
    const auto before = std::filesystem::is_regular_file(config_file(), ec) ? read_config() : std::string();
    // Drops the previous case's messages, which could otherwise satisfy or fail the searches
    // below.
    err_.str("");
    auto [app, task] = create();
    // The pattern comes from the table at run time, so fmt cannot check it at compile time and
    // needs fmt::runtime.
    const auto want = fmt::format(fmt::runtime(c.said), path);
    EXPECT_TRUE(app.shell.status_text.starts_with(want)) << app.shell.status_text;
    EXPECT_TRUE(app.shell.status_text.ends_with("; using defaults, the file is left as it is")) << app.shell.status_text;
    EXPECT_NE(err_.str().find("[config] " + app.shell.status_text + "\n"), std::string::npos) << err_.str();
    EXPECT_EQ(err_.str().find("使用默认配置"), std::string::npos) << "not in the other language";
    if (!before.empty()) {
      EXPECT_EQ(read_config(), before) << "the file stays untouched";
    }
    // The next status texts of the start (a tick) leave it.
    app.update(Message::Tick{});
    EXPECT_TRUE(app.shell.status_text.starts_with(want)) << app.shell.status_text;
  }
}

// A log folder the studio cannot make was said only on standard error.
TEST_F(AppCreate, ALogFolderThatCannotBeMadeIsSaidOnTheStatusLine) {
  std::filesystem::create_directories(orv_common::paths::config_dir()->parent_path());
  std::filesystem::create_directories(*orv_common::paths::config_dir());
  // A plain file takes the log folder's path, so creating the folder fails. The configuration
  // folders are made first because opening a stream creates no parent folders.
  std::ofstream(*orv_common::paths::logs_dir()) << "a file where the folder should be";
  // Filled by hand instead of through create(), whose writerless log handle would never try to
  // make the folder.
  AppServices s;
  s.diagnostics = &err_;
  auto [app, task] = App::create(std::move(s));
  app.log_line("[INFO] a line to write");
  const auto want = "Application log not written: cannot create the log folder " + orv_common::paths::logs_dir()->string();
  // The failure happens on the log writer's thread and shows up after some Tick. The wait ends as
  // soon as the text appears and gives up after 500 rounds of 10 ms, about 5 s.
  for (int i = 0; i < 500 && !app.shell.status_text.starts_with(want); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.update(Message::Tick{});
  }
  EXPECT_TRUE(app.shell.status_text.starts_with(want)) << app.shell.status_text;
  app.shell.log.close();
}

TEST(ScanPorts, FiltersDeduplicatesAndSorts) {
  using canopen_gateway_sdk::PortInfo;
  const std::vector<PortInfo> system{
      {.name = "/dev/ttyUSB0"}, {.name = "/dev/ttyACM1"}, {.name = "/dev/ttyACM1"}, {.name = "/dev/ttyS3"}};
  const std::vector<std::string> dev{"ttyS0", "ttyX1", "ttyV0", "tty", "rfcomm0", "null"};
  // Without the show-all flag the expected result is built from the system list alone, so names
  // from dev must not appear. A refused port counts once per entry, before duplicates are merged.
  const auto filtered = scan_ports(system, false, dev);
  std::vector<std::string> accepted;
  std::uint32_t rejected = 0;
  for (const auto& p : system) {
    if (canopen_gateway_sdk::check_port(p))
      ++rejected;
    else if (std::find(accepted.begin(), accepted.end(), p.name) == accepted.end())
      accepted.push_back(p.name);
  }
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(filtered, (PortScan{accepted, rejected}));

  // With the flag set nothing is rejected: the three distinct system ports are joined by ttyS0,
  // ttyV0 and rfcomm0 from dev, each prefixed with /dev/. ttyX1, the bare tty and null stay out.
  const auto all = scan_ports(system, true, dev);
  EXPECT_EQ(all, (PortScan{{"/dev/rfcomm0", "/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyS3", "/dev/ttyUSB0", "/dev/ttyV0"}, 0}));
}

}  // namespace

namespace {

TEST_F(AppCreate, StartDictionaryFallsBackToTheLibraryThenTheSample) {
  // No App is created here to choose a language, and the texts below are compared in English.
  i18n::set_locale("en");
  const auto empty_res = root_ / "res";  // exists, but holds no CiA402.eds
  std::filesystem::create_directories(empty_res);

  std::ostringstream err;
  // With no file in the folder and no library entry, the built-in sample is the last resort.
  auto [nodes, model] = App::start_model(empty_res, eds::EdsLibrary{}, err);
  EXPECT_EQ(nodes, data::sample_devices());
  EXPECT_EQ(model.pdo_configs, data::default_pdo_layout(1));
  EXPECT_EQ(model.od_entries, data::builtin_sample_od());
  EXPECT_FALSE(model.supported_modes);
  EXPECT_EQ(model.eds_name, "Built-in sample data");
  const auto text = err.str();
  ASSERT_NE(text.find("[WARN] The EDS file cannot be read: "), std::string::npos) << text;
  EXPECT_LT(text.find("[WARN] The EDS file cannot be read: "), text.find("[INFO] Using the built-in sample data\n"));

  std::ostringstream lib_err;
  const auto library = eds::load_eds_library(std::nullopt, std::filesystem::path(ORV_SOURCE_DIR) / "res", lib_err);
  ASSERT_FALSE(library.entries.empty());
  std::ostringstream err2;
  // Same empty folder, but now the library has entries: its first one is taken ahead of the
  // sample.
  auto [lib_nodes, lib_model] = App::start_model(empty_res, library, err2);
  EXPECT_EQ(lib_model.eds_name, library.entries.front().file_name);
  EXPECT_EQ(lib_model.pdo_configs.size(), 8u);
  EXPECT_NE(err2.str().find("[INFO] Falling back to the EDS library: " + library.entries.front().file_name + "\n"),
            std::string::npos);
}

}  // namespace
