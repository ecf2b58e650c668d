/*
 * Table tests for what is decided at start: window size and place, the log line about it, whether
 * the session is Wayland, the GPU probe switch with its line, and the title. start_window() takes
 * either a display list or an error and gives back size, position, chosen display and report. The
 * language in force is shared by the process, so tests that change it leave it at English.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

namespace {

// Size comes before position here, the reverse of DisplayInfo.
DisplayInfo display(float w, float h, float x = 0, float y = 0, bool primary = false, float scale = 1) {
  return {"screen", x, y, w, h, scale, primary};
}

struct WindowCase {
  const char* what;
  std::vector<DisplayInfo> displays;
  WindowSize size;
  WindowPoint position;
};

TEST(StartWindow, SizeAndPositionFollowTheChosenDisplay) {
  // Sizes fit 92% of the width and 90% of the height, cut to whole numbers and capped at
  // 1600x1000: 1366x768 gives 1256x691. x is half the space left, (1366 - 1256) / 2 = 55. On a
  // height of 1080 y is centred too, (1080 - 972) / 2 = 54. Positions are relative to the chosen
  // display: the primary at x 1920 still gives 55.
  const WindowCase cases[] = {
      {"laptop, not taller than 900: top edge", {display(1366, 768, 0, 0, true)}, {1256, 691}, {55, 0}},
      {"4K: capped and centred", {display(3840, 2160)}, {1600, 1000}, {1120, 580}},
      {"small display: minimum capped by the display", {display(800, 600)}, {800, 600}, {0, 0}},
      // Qt's sizes are logical already: scaling them again made the window larger than the screen.
      {"scaled Wayland screen", {display(1366, 768, 0, 0, true, 2)}, {1256, 691}, {55, 0}},
      {"scaled X11 screen", {display(1280, 720, 0, 0, true, 1.5f)}, {1177, 648}, {51.5f, 0}},
      {"neither primary: the one at (0, 0)", {display(800, 600, 1920, 0), display(1920, 1080)}, {1600, 972},
       {160, 54}},
      {"a primary display wins over (0, 0)", {display(1920, 1080), display(1366, 768, 1920, 0, true)},
       {1256, 691}, {55, 0}},
      {"nothing at (0, 0): the first", {display(1366, 768, 10, 10), display(1920, 1080, 1376, 0)},
       {1256, 691}, {55, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = start_window(c.displays);
    EXPECT_EQ(w.size, c.size);
    EXPECT_EQ(w.position, c.position);
    ASSERT_NE(w.display, nullptr);
    EXPECT_NE(w.report.find("[INFO] [window] display-info: display screen"), std::string::npos) << w.report;
  }
}

// The reports came in Chinese in an English session: they follow the language in force.
TEST(StartWindow, ReportsInTheSessionsLanguage) {
  struct Case {
    const char* locale;
    const char* none;
    const char* failed;
    const char* used;
  };
  const Case cases[] = {
      {"en", "[WARN] [window] display-info returned no display, using the default start window size",
       "[WARN] [window] display-info query failed (no screen), using the default start window size",
       "[INFO] [window] display-info: display screen, logical size 1280x720 → start window 1177x648"},
      {"zh-CN", "[WARN] [window] display-info 未返回任何显示器，使用默认启动窗口大小",
       "[WARN] [window] display-info 查询失败(no screen)，使用默认启动窗口大小",
       "[INFO] [window] display-info 显示器 screen 逻辑尺寸 1280x720 → 启动窗口 1177x648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    i18n::set_locale(c.locale);
    // An empty list and a failed query end in the same 1024x768, so the report is what tells them
    // apart.
    const auto none = start_window(std::vector<DisplayInfo>{});
    EXPECT_EQ(none.size, (WindowSize{1024, 768}));
    EXPECT_EQ(none.report, c.none);
    const auto failed = start_window(orv_common::fail("no screen"));
    EXPECT_EQ(failed.size, (WindowSize{1024, 768}));
    EXPECT_EQ(failed.report, c.failed);
    EXPECT_EQ(start_window(std::vector{display(1280, 720, 0, 0, true, 2)}).report, c.used);
  }
  i18n::set_locale("en");
}

TEST(WaylandSession, WaylandDisplayDecidesWhenSet) {
  using O = std::optional<std::string_view>;
  // Matching ignores case. In the last row the display variable is set but unusable, and that
  // still keeps the session type from being read.
  struct Case {
    O wayland_display, session_type;
    bool want;
  } cases[] = {
      {"wayland-0", std::nullopt, true},
      {"WAYLAND-1", "x11", true},
      {":0", "wayland", false},  // set without "wayland": the session type is not read
      {std::nullopt, "Wayland", true},
      {std::nullopt, "x11", false},
      {std::nullopt, std::nullopt, false},
      {std::string_view("way\xffland"), "wayland", false},  // not UTF-8: empty
  };
  for (const auto& c : cases) EXPECT_EQ(is_wayland_session(c.wayland_display, c.session_type), c.want);
}

TEST(GpuProbe, SwitchAndLine) {
  EXPECT_TRUE(gpu_probe_enabled(std::nullopt));
  // Spaces and case are ignored. Unset means on, but a blank value means off, and other text such
  // as on2 counts as on.
  for (const char* on : {"1", "yes", " on2 "}) EXPECT_TRUE(gpu_probe_enabled(on)) << on;
  for (const char* off : {"0", "off", "OFF", "False", "  ", "", " 0 "}) EXPECT_FALSE(gpu_probe_enabled(off)) << off;

  EXPECT_EQ(gpu_probe_line({{"gl", "cpu", "llvmpipe (LLVM 15.0.6, 256 bits)"}}, true),
            "[GPU] adapters: [gl cpu llvmpipe (LLVM 15.0.6, 256 bits)] | sdf_path=tiled");
  // The hint is tied to the untiled path; the tiled line above ends without it.
  EXPECT_EQ(gpu_probe_line({}, false),
            "[GPU] adapters: (none detected) | sdf_path=untiled (if blocks are invisible, force "
            "ORV_SCRATCH_SDF_TILES=0; if slow, try =1)");
}

TEST(AppTitle, IsTheCatalogueTitleInBothLanguages) {
  i18n::set_locale("zh-CN");
  EXPECT_EQ(app_title(), "ORV Studio");
  i18n::set_locale("en");
  EXPECT_EQ(app_title(), "ORV Studio");
}

}  // namespace
