#include "terminal.hpp"

#include "orv_common/terminal_text.hpp"

#include <ncursesw/ncurses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string_view>

#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::tui {

namespace {

// What a signal handler needs to put the terminal back: only async-signal-safe calls use these.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_have_termios = 0;
volatile std::sig_atomic_t g_active = 0;
volatile std::sig_atomic_t g_saved_stderr = -1;  // the real standard error while it is redirected
int g_stderr_pipe = -1;                          // read end of the redirected standard error
constexpr std::string_view kResetSequence = "\033[0m\033[?25h\033[?1049l";
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGHUP, SIGQUIT};
std::terminate_handler g_previous_terminate = nullptr;
// The handlers in place before ours (a crash reporter's, a sanitizer's): put back, not reset.
struct sigaction g_previous_fatal[std::size(kFatalSignals)];
struct sigaction g_previous_interrupt;

const struct sigaction* previous_for(int sig) {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) return &g_previous_fatal[i];
  return nullptr;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;  // as std::signal: an interrupted read goes on
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void restore_raw() {
  if (!g_active) return;
  g_active = 0;
  if (g_have_termios) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kResetSequence.data(), kResetSequence.size());
  if (g_saved_stderr >= 0) ::dup2(g_saved_stderr, STDERR_FILENO);
}

extern "C" void on_fatal_signal(int sig) {
  restore_raw();
  // An earlier handler of its own (a crash reporter's) gets the signal next; otherwise the default
  // action ends the program, even where the signal was ignored before.
  const auto* previous = previous_for(sig);
  const bool chained = previous && (previous->sa_flags & SA_SIGINFO ? previous->sa_sigaction != nullptr
                                                                     : previous->sa_handler != SIG_DFL &&
                                                                           previous->sa_handler != SIG_IGN);
  if (chained) ::sigaction(sig, previous, nullptr);
  else std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// SIGINT in raw mode only comes from outside (Ctrl+C is a key): end the loop the normal way.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

void ensure_utf8_locale() {
  const char* set = std::setlocale(LC_ALL, "");
  if (!set || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_ALL, "C.UTF-8");
}

orv_common::Error setup_error(std::string_view why) { return orv_common::Error(tr("cli.tui_setup_failed", {{"reason", std::string(why)}})); }

int square(int v) { return v * v; }
int distance(const Rgb& c, int r, int g, int b) { return square(c.r - r) + square(c.g - g) + square(c.b - b); }

int nearest_256(const Rgb& c) {
  static constexpr int kSteps[] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kSteps[i] - v) < std::abs(kSteps[best] - v)) best = i;
    return best;
  };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_d = distance(c, kSteps[r], kSteps[g], kSteps[b]);
  const int avg = (c.r + c.g + c.b) / 3;
  const int gray = std::clamp((avg - 8 + 5) / 10, 0, 23);
  const int gv = 8 + 10 * gray;
  return distance(c, gv, gv, gv) < cube_d ? 232 + gray : cube;
}

// Removes escape sequences so that coloured records read as text in the log.
std::string strip_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

void drain_pipe(std::string& into) {
  if (g_stderr_pipe < 0) return;
  char buf[4096];
  for (;;) {
    const auto n = ::read(g_stderr_pipe, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

std::map<std::pair<int, int>, int>& pairs() {
  static std::map<std::pair<int, int>, int> p;
  return p;
}

// The colour pair and extra attribute for a style.
std::pair<int, attr_t> pair_for(const Style& s) {
  attr_t extra = s.bold ? A_BOLD : A_NORMAL;
  if (!has_colors()) return {0, extra};
  TermColour fg, bg;
  if (s.fg) fg = nearest_colour(*s.fg, COLORS, false);
  if (s.bg) bg = nearest_colour(*s.bg, COLORS, true);
  if (fg.dim && !s.bold) extra |= A_DIM;
  const auto key = std::make_pair(fg.index, bg.index);
  if (key == std::make_pair(-1, -1)) return {0, extra};
  auto& p = pairs();
  if (auto it = p.find(key); it != p.end()) return {it->second, extra};
  const int n = static_cast<int>(p.size()) + 1;
  if (n >= COLOR_PAIRS || init_extended_pair(n, key.first, key.second) == ERR) return {0, extra};
  p.emplace(key, n);
  return {n, extra};
}

std::optional<Key> translate(int rc, wint_t ch) {
  using C = Key::Code;
  if (rc == KEY_CODE_YES) {
    switch (ch) {
      case KEY_UP: return Key::of(C::Up);
      case KEY_DOWN: return Key::of(C::Down);
      case KEY_LEFT: return Key::of(C::Left);
      case KEY_RIGHT: return Key::of(C::Right);
      case KEY_ENTER: return Key::of(C::Enter);
      case KEY_BACKSPACE: return Key::of(C::Backspace);
      case KEY_PPAGE: return Key::of(C::PageUp);
      case KEY_NPAGE: return Key::of(C::PageDown);
      default: return std::nullopt;  // resize, mouse and other function keys
    }
  }
  switch (ch) {
    case '\r':
    case '\n': return Key::of(C::Enter);
    case 127:
    case 8: return Key::of(C::Backspace);
    case '\t': return std::nullopt;  // Tab, not Ctrl+I: no key of the UI
    case 27: {
      // Alt+x arrives as Esc then x: act as x alone.
      nodelay(stdscr, TRUE);
      wint_t next = 0;
      const int r2 = wget_wch(stdscr, &next);
      nodelay(stdscr, FALSE);
      if (r2 == OK && next >= 32 && next != 127) return Key::chr(static_cast<char32_t>(next));
      return Key::of(C::Esc);
    }
    default: break;
  }
  if (ch >= 1 && ch <= 26) return Key::ctrl_chr(static_cast<char32_t>('a' + ch - 1));
  if (ch < 32) return std::nullopt;
  return Key::chr(static_cast<char32_t>(ch));
}

}  // namespace

TermColour nearest_colour(const Rgb& c, int colours, bool background) {
  if (colours >= (1 << 24)) return {(c.r << 16) | (c.g << 8) | c.b, false};
  if (colours >= 256) return {nearest_256(c), false};
  if (colours < 8) return {};
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  const int avg = (c.r + c.g + c.b) / 3;
  if (hi - lo < 40) {
    // Grey: black or a dark grey would vanish on a dark screen, and a hue would mean something.
    if (background) return {};
    if (avg >= 200) return {colours >= 16 ? 15 : 7, false};
    if (avg >= 130) return {7, false};
    return {-1, true};
  }
  static constexpr int kBasic[16][3] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
                                        {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
                                        {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
                                        {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  int best = 1, best_d = 1 << 30;
  for (int i = 1; i < std::min(colours, 16); ++i) {
    if (i == 7 || i == 8 || i == 15) continue;  // greys are for greys
    const int d = distance(c, kBasic[i][0], kBasic[i][1], kBasic[i][2]);
    if (d < best_d) best = i, best_d = d;
  }
  if (background && avg < 80) return {0, false};  // a dark tint: black shows it best
  return {best, false};
}

orv_common::Result<Terminal> Terminal::open() {
  ensure_utf8_locale();
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return std::unexpected(setup_error(std::strerror(ENOTTY)));
  if (::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_have_termios = 1;
  // Saved before ncurses puts in handlers of its own, which must not outlive the screen.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], nullptr, &g_previous_fatal[i]);
  ::sigaction(SIGINT, nullptr, &g_previous_interrupt);
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) {  // the only way newterm fails on a terminal: no description for TERM
    const char* term = std::getenv("TERM");
    return std::unexpected(setup_error(tr("cli.err.unknown_terminal", {{"term", term ? term : ""}})));
  }
  set_term(screen);
  g_active = 1;

  // Whatever writes to standard error from now on lands in the pipe, read into the UI's log.
  std::fflush(stderr);
  int fds[2];
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved >= 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_saved_stderr = saved;
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    g_stderr_pipe = fds[0];
  } else if (saved >= 0) {
    ::close(saved);
  }

  for (int sig : kFatalSignals) install(sig, on_fatal_signal);
  g_interrupted = 0;
  install(SIGINT, on_interrupt);
  g_previous_terminate = std::set_terminate([] {
    restore_raw();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
  });
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
  }
  pairs().clear();
  Terminal t;
  t.open_ = true;
  return t;
}

Terminal::Terminal(Terminal&& o) noexcept : open_(std::exchange(o.open_, false)), partial_(std::move(o.partial_)) {}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  if (!open_) return;
  open_ = false;
  endwin();
  g_active = 0;
  if (g_have_termios) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &g_previous_fatal[i], nullptr);
  ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
  std::set_terminate(g_previous_terminate);
  if (g_saved_stderr >= 0) {
    std::fflush(stderr);
    drain_pipe(partial_);
    ::dup2(g_saved_stderr, STDERR_FILENO);
    ::close(g_saved_stderr);
    g_saved_stderr = -1;
    ::close(g_stderr_pipe);
    g_stderr_pipe = -1;
    // Written after the last frame: never shown, so it goes where it was meant to go.
    for (std::size_t off = 0; off < partial_.size();) {
      const auto n = ::write(STDERR_FILENO, partial_.data() + off, partial_.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    partial_.clear();
  }
}

orv_common::Result<std::optional<Key>> Terminal::poll_key(std::chrono::milliseconds wait) {
  auto interrupted = [] { return std::exchange(g_interrupted, 0) != 0; };
  if (interrupted()) return Key::ctrl_chr('c');
  wint_t ch = 0;
  timeout(0);
  int rc = wget_wch(stdscr, &ch);  // keys ncurses has already read come first
  if (rc != ERR) return translate(rc, ch);

  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return interrupted() ? std::optional(Key::ctrl_chr('c')) : std::nullopt;
    return orv_common::fail(tr("cli.err.terminal_read", {{"err", std::strerror(errno)}}));
  }
  if (ready == 0) return std::optional<Key>();
  if (pfd.revents & POLLIN) {
    rc = wget_wch(stdscr, &ch);
    if (rc != ERR) return translate(rc, ch);
  }
  if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return orv_common::fail(tr("cli.err.terminal_closed"));
  return std::optional<Key>();
}

Canvas Terminal::canvas() const { return Canvas(COLS, LINES); }

orv_common::Result<void> Terminal::show(const Canvas& c) {
  erase();
  for (int y = 0; y < c.height() && y < LINES; ++y) {
    for (int x = 0; x < c.width() && x < COLS; ++x) {
      const Cell& cell = c.at(x, y);
      if (cell.text.empty()) continue;  // second column of a wide character
      auto [pair, attrs] = pair_for(cell.style);
      attr_set(attrs, 0, &pair);
      // A control or bidirectional character from a device or a file would move or reorder the screen.
      mvaddstr(y, x, orv_common::terminal_text::has_unsafe(cell.text) ? "?" : cell.text.c_str());
    }
  }
  attr_set(A_NORMAL, 0, nullptr);
  if (refresh() == ERR) return orv_common::fail(tr("cli.err.terminal_write"));
  return {};
}

std::vector<std::string> Terminal::take_stderr_lines() {
  std::fflush(stderr);
  drain_pipe(partial_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(strip_escapes(std::string_view(partial_).substr(start, nl - start)));
  partial_.erase(0, start);
  return lines;
}

}  // namespace orv_maintain_cli::tui
