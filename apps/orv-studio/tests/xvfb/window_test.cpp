// The real orv-studio on the X server of the test run: window title, theme and language clicks,
// the status bar in both themes, the close request, and the adapter report switch.

#include <gtest/gtest.h>  // before the X11 headers, whose macros clash with it

#include "x_helpers.hpp"

#include <csignal>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using xtest::distance;
using xtest::Env;
using xtest::eventually;
using xtest::Rgb;
using xtest::Screen;
using xtest::Studio;

constexpr Rgb kLightBackground{238, 234, 225}, kDarkBackground{22, 24, 26};
constexpr Rgb kLightMuted{92, 86, 76}, kDarkWarning{182, 139, 66};

// The SigIgn or SigCgt mask of a process, as /proc shows it (bit n-1 for signal n).
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return 0;
}

// The status bar strip: the bottom 30 pixels of the window.
struct Strip {
  int x = 0, y = 0, w = 0, h = 30;
  std::vector<Rgb> px;
  Rgb at(int i, int j) const { return px[static_cast<std::size_t>(j) * w + i]; }

  /// Column ranges holding ink (pixels away from the background), gaps of up to 4 columns merged.
  std::vector<std::pair<int, int>> clusters(Rgb background) const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < w; ++i) {
      bool ink = false;
      for (int j = 4; j < h - 4 && !ink; ++j) ink = distance(at(i, j), background) > 60;
      if (!ink) continue;
      if (!out.empty() && i - out.back().second <= 5)
        out.back().second = i;
      else
        out.emplace_back(i, i);
    }
    return out;
  }
  /// Whether a pixel of the column range lies within `tolerance` of `colour`.
  bool has_colour(std::pair<int, int> cols, Rgb colour, int tolerance = 30) const {
    for (int i = cols.first; i <= cols.second; ++i)
      for (int j = 0; j < h; ++j)
        if (distance(at(i, j), colour) <= tolerance) return true;
    return false;
  }
  int background_share(Rgb background) const {
    int n = 0;
    for (const auto& p : px) n += p == background;
    return static_cast<int>(100 * n / std::max<std::size_t>(px.size(), 1));
  }
};

class StudioWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !screen_.open()) GTEST_SKIP() << "no X server (the test script starts Xvfb)";
  }
  Strip strip(Window w) {
    screen_.raise(w);  // another program's window must not cover the bar
    const auto g = screen_.geometry(w);
    Strip s{g.x, g.y + g.height - 30, g.width, 30, {}};
    s.px = screen_.grab(s.x, s.y, s.w, s.h);
    return s;
  }
  Screen screen_;
};

TEST_F(StudioWindow, TitleThemeAndLanguageClicksAndCloseRequest) {
  Studio studio(Env{{"ORV_GPU_PROBE", " Off "}});
  ASSERT_TRUE(studio.started());
  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = screen_.find_window("ORV Studio")).has_value(); })) << studio.err();

  // No portal: System mode draws the light palette. Status line left, theme glyph, separator and
  // language button at the right edge.
  Strip s;
  ASSERT_TRUE(eventually([&] {
    s = strip(*win);
    return s.background_share(kLightBackground) > 80 && s.clusters(kLightBackground).size() >= 4;
  })) << studio.err();
  auto right = s.clusters(kLightBackground);
  const auto lang = right.back(), sep = right[right.size() - 2], glyph = right[right.size() - 3];
  EXPECT_GT(lang.first, s.w - 60) << "the language button sits at the right edge";
  EXPECT_LT(glyph.second, sep.first);
  const int mid_y = s.y + 15;

  screen_.click(s.x + (glyph.first + glyph.second) / 2, mid_y);  // System -> Light
  ASSERT_TRUE(eventually([&] { return studio.config().find("theme = \"light\"") != std::string::npos; }))
      << studio.config();
  Strip light;
  ASSERT_TRUE(eventually([&] {
    light = strip(*win);
    const auto c = light.clusters(kLightBackground);
    return c.size() >= 4 && light.has_colour(c[c.size() - 3], kLightMuted, 40);
  })) << "the Light mode's moon glyph in the secondary text colour";

  screen_.click(s.x + (glyph.first + glyph.second) / 2, mid_y);  // Light -> Dark
  ASSERT_TRUE(eventually([&] { return studio.config().find("theme = \"dark\"") != std::string::npos; }));
  Strip dark;
  ASSERT_TRUE(eventually([&] {
    dark = strip(*win);
    return dark.background_share(kDarkBackground) > 80;
  })) << "the dark palette's window background";

  // The same bar in both themes: background and glyph colours swap, the right-hand layout stays.
  EXPECT_GT(light.background_share(kLightBackground), 80);
  EXPECT_EQ(light.background_share(kDarkBackground), 0);
  const auto dark_c = dark.clusters(kDarkBackground), light_c = light.clusters(kLightBackground);
  ASSERT_GE(dark_c.size(), 4u);
  EXPECT_EQ(dark_c.back(), light_c.back()) << "language button";
  EXPECT_EQ(dark_c[dark_c.size() - 2], light_c[light_c.size() - 2]) << "separator";
  EXPECT_TRUE(dark.has_colour(dark_c[dark_c.size() - 3], kDarkWarning, 40)) << "the Dark mode's sun glyph";
  EXPECT_FALSE(light.has_colour(light_c[light_c.size() - 3], kDarkWarning, 20));

  screen_.click(s.x + (lang.first + lang.second) / 2, mid_y);
  ASSERT_TRUE(eventually([&] { return studio.config().find("locale = \"zh-CN\"") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] {
    const auto c = strip(*win).clusters(kDarkBackground);
    return !c.empty() && c.back() != dark_c.back();
  })) << "the button now reads 中文";
  EXPECT_TRUE(screen_.find_window("ORV Studio")) << "the title is the same in Chinese";

  screen_.request_close(*win);
  EXPECT_EQ(studio.wait_exit(30s), 0) << studio.err();
  EXPECT_EQ(studio.err().find("[GPU]"), std::string::npos) << studio.err();
  EXPECT_NE(studio.err().find("[INFO] [window] display-info"), std::string::npos) << studio.err();
}

TEST_F(StudioWindow, AdapterReportIsPrintedUnlessSwitchedOff) {
  Studio studio(Env{{"ORV_GPU_PROBE", std::nullopt}});
  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = screen_.find_window("ORV Studio")).has_value(); })) << studio.err();
  screen_.request_close(*win);
  EXPECT_EQ(studio.wait_exit(30s), 0);
  EXPECT_NE(studio.err().find("[GPU] adapters:"), std::string::npos) << studio.err();
  EXPECT_NE(studio.err().find("| sdf_path="), std::string::npos);
}

TEST(StudioEntry, ApplyUpdateArgumentRunsTheHelperWithoutAWindow) {
  // An empty plan path: the helper refuses it and the program exits with the helper's status,
  // without ever opening a display.
  Studio studio(Env{{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "offscreen"}}, {"--verbose", "--apply-update="});
  const auto status = studio.wait_exit(30s);
  ASSERT_TRUE(status) << studio.err();
  EXPECT_EQ(*status, 1) << studio.err();
  EXPECT_EQ(studio.err().find("display-info"), std::string::npos) << studio.err();

  Studio last(Env{{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "offscreen"}, {"ORV_GPU_PROBE", "0"}},
              {"--apply-update"});  // as the last argument: a normal start
  EXPECT_TRUE(eventually([&] { return last.err().find("display-info") != std::string::npos; })) << last.err();
}

}  // namespace

TEST_F(StudioWindow, ASignalIgnoredAtStartStaysIgnored) {
  // As `nohup orv-studio &` starts it: SIGHUP and SIGINT ignored, SIGTERM not.
  struct sigaction ign {}, old_hup {}, old_int {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGINT, &ign, &old_int);
  Studio studio(Env{{"ORV_GPU_PROBE", "0"}});
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(studio.started());
  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = screen_.find_window("ORV Studio")).has_value(); })) << studio.err();
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_TRUE(signal_mask(studio.pid(), "SigIgn") & bit(SIGHUP));
  EXPECT_TRUE(signal_mask(studio.pid(), "SigIgn") & bit(SIGINT));
  EXPECT_TRUE(signal_mask(studio.pid(), "SigCgt") & bit(SIGTERM)) << "SIGTERM still closes the window";

  // A hang-up reaches the process and changes nothing: a click after it is still handled.
  ASSERT_EQ(::kill(studio.pid(), SIGHUP), 0);
  Strip s;
  ASSERT_TRUE(eventually([&] {
    s = strip(*win);
    return s.background_share(kLightBackground) > 80 && s.clusters(kLightBackground).size() >= 4;
  })) << studio.err();
  const auto c = s.clusters(kLightBackground);
  const auto glyph = c[c.size() - 3];
  screen_.click(s.x + (glyph.first + glyph.second) / 2, s.y + 15);
  EXPECT_TRUE(eventually([&] { return studio.config().find("theme = \"light\"") != std::string::npos; }))
      << studio.err();
  EXPECT_TRUE(screen_.find_window("ORV Studio"));
  ASSERT_EQ(::kill(studio.pid(), SIGTERM), 0);
  EXPECT_EQ(studio.wait_exit(30s), 0) << studio.err();
}
