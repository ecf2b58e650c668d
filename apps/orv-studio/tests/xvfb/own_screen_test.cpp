// The real orv-studio on an X server of the test's own with a laptop-sized screen (1366x768):
// the start window's size and place, and the toolbar, body and status bar drawn in it.

#include <gtest/gtest.h>  // before the X11 headers, whose macros clash with it

#include "x_helpers.hpp"

#include <optional>
#include <string>

namespace {

using xtest::distance;
using xtest::eventually;
using xtest::Rgb;
constexpr Rgb kLightBackground{238, 234, 225}, kSurface{255, 254, 251};

/// An Xvfb of its own with one screen of `screen` ("WxHxD"); it picks a free display number.
/// Ended with the object.
class OwnXServer {
 public:
  explicit OwnXServer(const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                  "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    for (char c = 0; pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  /// ":N" once the server is ready; none when it could not start.
  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

TEST(StudioOwnScreen, StartWindowFitsALaptopScreenWithToolbarBodyAndStatusBar) {
  OwnXServer server("1366x768x24");
  if (!server.display()) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = *server.display();
  xtest::Screen screen(display.c_str());
  ASSERT_TRUE(screen.open());
  xtest::Studio studio(xtest::Env{{"DISPLAY", display}, {"ORV_GPU_PROBE", "0"}});
  ASSERT_TRUE(studio.started());

  // The top-level window titled "ORV Studio" (no window manager: its geometry is the request).
  std::optional<Window> win;
  EXPECT_TRUE(eventually([&] { return (win = screen.find_window("ORV Studio")).has_value(); })) << studio.err();
  if (win) {
    const XWindowAttributes g = screen.geometry(*win);
    EXPECT_EQ(g.width, 1256);
    EXPECT_EQ(g.height, 691);
    EXPECT_EQ(g.x, 55) << "centred horizontally";
    EXPECT_EQ(g.y, 0) << "not centred vertically on a screen of 900 or less";

    // Share (percent) of a band's pixels near `c`.
    auto share = [&](int y, int h, Rgb c) {
      const auto px = screen.grab(g.x, g.y + y, g.width, h);
      if (px.empty()) return 0;
      const auto near = std::count_if(px.begin(), px.end(), [c](Rgb p) { return distance(p, c) <= 6; });
      return static_cast<int>(100 * near / (g.width * h));
    };
    // Toolbar and status bar on the window background with their controls, the body's page
    // panel on the surface colour.
    EXPECT_TRUE(eventually([&] { return share(g.height - 30, 30, kLightBackground) > 80; }));
    EXPECT_LT(share(g.height - 30, 30, kLightBackground), 100) << "the status bar draws its line and buttons";
    EXPECT_GT(share(0, 40, kLightBackground), 40) << "the toolbar band";
    EXPECT_LT(share(0, 40, kLightBackground), 100) << "the toolbar draws its pickers and buttons";
    EXPECT_GT(share(86, 4, kSurface), 40) << "the page panel fills the body, under the page header";
  }
}

}  // namespace
