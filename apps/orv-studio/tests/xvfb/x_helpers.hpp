#pragma once
// What the tests of the real orv-studio on an X server share: colours of screen pixels, waiting
// on a condition, the program as a child process with a HOME of its own, and a connection to the
// X server that finds, grabs and clicks windows. Every child ends with its object, however a
// test ends: a child left behind keeps the test's output open and ctest waits on it. Include it
// after <gtest/gtest.h> (the X11 headers define None, Bool and others as macros).
//
//   Screen screen;                                       // $DISPLAY, or Screen(":5")
//   Studio studio(Env{{"ORV_GPU_PROBE", "0"}});          // inherited ORV_* variables are dropped
//   std::optional<Window> win;
//   ASSERT_TRUE(eventually([&] { return (win = screen.find_window("ORV Studio")).has_value(); }));

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace xtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

/// Polls `done` every 30 ms until it holds; false when `limit` passed without it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(30ms);
  }
  return done();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Environment changes: a value sets the variable, none removes it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// One orv-studio process with its own HOME (removed with the object) and working folder;
/// standard output goes to /dev/null and standard error to a file. The destructor kills the
/// process unless it was seen ending.
class Studio {
 public:
  explicit Studio(Env env_changes, std::vector<std::string> args = {}) {
    char tmpl[] = "/tmp/orv-studio-xvfb-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    auto preset = [&](const std::string& k, std::optional<std::string> v) {
      if (std::none_of(env_changes.begin(), env_changes.end(), [&](auto& c) { return c.first == k; }))
        env_changes.emplace_back(k, std::move(v));
    };
    preset("HOME", home_.string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "LC_ALL", "LC_MESSAGES",
                          "APPIMAGE"})
      preset(v, std::nullopt);
    preset("LANG", "C.UTF-8");
    preset("QT_QPA_PLATFORM", "xcb");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto name = kv.substr(0, kv.find('='));
      // The program's own switches come only from the test.
      if (name.starts_with("ORV_")) continue;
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
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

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
  pid_t pid() const { return pid_; }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A window of another client (a GL probe's, a closing program's) may go between the tree query
// and the next request on it: the error must not end the test, as Xlib's default handler does.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

/// A connection to the X server `display` (none: $DISPLAY).
class Screen {
 public:
  explicit Screen(const char* display = nullptr) : dpy_(XOpenDisplay(display)) { XSetErrorHandler(ignore_x_error); }
  ~Screen() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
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

}  // namespace xtest
