// The real orv-studio on an X server of the test's own with a laptop-sized screen (1366x768):
// the start window's size and place, and the toolbar, body and status bar drawn in it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Rgb {
  int r, g, b;
};
int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }
constexpr Rgb kLightBackground{238, 234, 225}, kSurface{255, 254, 251};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

/// Starts `argv` with `env` and standard error to `err` (when given); -1 when it cannot start.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const char* err = nullptr) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Not the test's own output: ctest waits for every holder of that pipe, also a child left behind.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err ? err : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// A window of the starting program may go between the tree query and the next request on it: the
// error must not end the test, as Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(StudioOwnScreen, StartWindowFitsALaptopScreenWithToolbarBodyAndStatusBar) {
  // -displayfd: the server picks a free display and writes its number to the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1366x768x24",
                            "-nolisten", "tcp"},
                           environment());
  ::close(fds[1]);
  std::string number;
  for (char c = 0; xvfb > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    stop(xvfb);
    GTEST_SKIP() << "Xvfb is not installed";
  }
  const std::string display = ":" + number;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) stop(xvfb);
  ASSERT_NE(dpy, nullptr);
  XSetErrorHandler(ignore_x_error);

  char tmpl[] = "/tmp/orv-studio-own-screen-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  std::vector<std::string> env;
  for (auto& kv : environment()) {
    bool keep = true;
    for (const char* drop : {"DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "QT_QPA_PLATFORM=",
                             "DBUS_SESSION_BUS_ADDRESS=", "LC_ALL=", "LANG=", "ORV_"})
      keep = keep && !kv.starts_with(drop);
    if (keep) env.push_back(kv);
  }
  for (std::string kv : {"DISPLAY=" + display, "HOME=" + home.string(), std::string("QT_QPA_PLATFORM=xcb"),
                         std::string("LANG=C.UTF-8"), std::string("ORV_GPU_PROBE=0")})
    env.push_back(kv);
  const std::string err = (home / "stderr.txt").string();
  const pid_t studio = spawn({STUDIO_BIN}, env, err.c_str());
  if (studio <= 0) stop(xvfb);
  ASSERT_GT(studio, 0);

  // The top-level window titled "ORV Studio" (no window manager: its geometry is the request).
  std::optional<Window> win;
  EXPECT_TRUE(eventually([&] {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && !win; ++i) {
      XWindowAttributes a;
      char* name = nullptr;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && XFetchName(dpy, children[i], &name) &&
          name) {
        if (std::string(name) == "ORV Studio") win = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return win.has_value();
  }));
  if (win) {
    XWindowAttributes g{};
    XGetWindowAttributes(dpy, *win, &g);
    EXPECT_EQ(g.width, 1256);
    EXPECT_EQ(g.height, 691);
    EXPECT_EQ(g.x, 55) << "centred horizontally";
    EXPECT_EQ(g.y, 0) << "not centred vertically on a screen of 900 or less";

    // Share (percent) of a band's pixels near `c`.
    auto share = [&](int y, int h, Rgb c) {
      XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), g.x, g.y + y, g.width, h, AllPlanes, ZPixmap);
      if (!img) return 0;
      int near = 0;
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < g.width; ++i) {
          const unsigned long p = XGetPixel(img, i, j);
          near += distance({int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)}, c) <= 6;
        }
      XDestroyImage(img);
      return 100 * near / (g.width * h);
    };
    // Toolbar and status bar on the window background with their controls, the body's page
    // panel on the surface colour.
    EXPECT_TRUE(eventually([&] { return share(g.height - 30, 30, kLightBackground) > 80; }));
    EXPECT_LT(share(g.height - 30, 30, kLightBackground), 100) << "the status bar draws its line and buttons";
    EXPECT_GT(share(0, 40, kLightBackground), 40) << "the toolbar band";
    EXPECT_LT(share(0, 40, kLightBackground), 100) << "the toolbar draws its pickers and buttons";
    EXPECT_GT(share(86, 4, kSurface), 40) << "the page panel fills the body, under the page header";
  }
  stop(studio);
  XCloseDisplay(dpy);
  stop(xvfb);
  fs::remove_all(home);
}

}  // namespace
