// The real orv-studio on the X server of the test run: window title, theme and language clicks,
// the status bar in both themes, the close request, and the adapter report switch.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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
  bool operator==(const Rgb&) const = default;
};
int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

constexpr Rgb kLightBackground{238, 234, 225}, kDarkBackground{22, 24, 26};
constexpr Rgb kLightMuted{92, 86, 76}, kDarkWarning{167, 115, 27};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(30ms);
  }
  return done();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One orv-studio process with its own HOME; standard error goes to a file.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Studio {
 public:
  explicit Studio(Env env_changes,
                  std::vector<std::string> args = {}) {
    char tmpl[] = "/tmp/orv-studio-xvfb-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    auto preset = [&](const std::string& k, std::optional<std::string> v) {
      if (std::none_of(env_changes.begin(), env_changes.end(), [&](auto& c) { return c.first == k; }))
        env_changes.emplace_back(k, std::move(v));
    };
    preset("HOME", home_.string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "LC_ALL", "LC_MESSAGES",
                          "APPIMAGE", "ORV_PERF_LOG"})
      preset(v, std::nullopt);
    preset("LANG", "C.UTF-8");
    preset("QT_QPA_PLATFORM", "xcb");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto name = kv.substr(0, kv.find('='));
      if (std::none_of(env_changes.begin(), env_changes.end(), [&](auto& c) { return c.first == name; }))
        env.push_back(kv);
    }
    for (auto& [k, v] : env_changes)
      if (v) env.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s{STUDIO_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, home_.c_str());
    if (posix_spawn(&pid_, STUDIO_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Studio() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(home_);
  }
  fs::path stderr_path() const { return home_ / "stderr.txt"; }
  std::string err() const { return slurp(stderr_path()); }
  std::string config() const { return slurp(home_ / ".config/brisalt/brisalt-studio/config.toml"); }
  /// The exit status once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  bool started() const { return pid_ > 0; }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A window of another client (a GL probe's, a closing program's) may go between the tree query
// and the next request on it: the error must not end the test, as Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class Screen {
 public:
  Screen() : dpy_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }
  ~Screen() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool open() const { return dpy_ != nullptr; }

  /// A viewable top-level window with that title.
  std::optional<Window> find_window(const std::string& title) {
    Window root_ret, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }
  XWindowAttributes geometry(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return a;
  }
  /// Pixels of a root-window rectangle, row by row.
  std::vector<Rgb> grab(int x, int y, int w, int h) {
    std::vector<Rgb> px;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) return px;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(img, i, j);
        px.push_back({static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)});
      }
    XDestroyImage(img);
    return px;
  }
  void raise(Window w) {
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
    // Park the pointer away so that no hover tint stays in the screenshots.
    XTestFakeMotionEvent(dpy_, -1, 0, 0, CurrentTime);
    XSync(dpy_, False);
  }
  /// WM_DELETE_WINDOW, as a window manager sends it for the close button.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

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
