#include "terminal.hpp"

#include <ncursesw/ncurses.h>

#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <string_view>

namespace orv_maintain_cli::tui {

namespace {

// What a signal handler needs to put the terminal back: only async-signal-safe calls below.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_have_termios = 0;
volatile std::sig_atomic_t g_active = 0;
constexpr std::string_view kResetSequence = "\033[0m\033[?25h\033[?1049l";
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGHUP, SIGQUIT};
std::terminate_handler g_previous_terminate = nullptr;

void restore_raw() {
  if (!g_active) return;
  g_active = 0;
  if (g_have_termios) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kResetSequence.data(), kResetSequence.size());
}

extern "C" void on_fatal_signal(int sig) {
  restore_raw();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// SIGINT in raw mode only comes from outside (Ctrl+C is a key): end the loop the normal way.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

void ensure_utf8_locale() {
  const char* set = std::setlocale(LC_ALL, "");
  if (!set || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_ALL, "C.UTF-8");
}

// Colours: the nearest the terminal offers to each RGB value.
int nearest_256(const Rgb& c) {
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  static constexpr int kSteps[] = {0, 95, 135, 175, 215, 255};
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  auto dist = [&](int R, int G, int B) { return (R - c.r) * (R - c.r) + (G - c.g) * (G - c.g) + (B - c.b) * (B - c.b); };
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_d = dist(kSteps[r], kSteps[g], kSteps[b]);
  const int avg = (c.r + c.g + c.b) / 3;
  const int gray_i = avg > 238 ? 23 : (avg - 3) / 10 < 0 ? 0 : (avg - 3) / 10;
  const int gv = 8 + 10 * gray_i;
  return dist(gv, gv, gv) < cube_d ? 232 + gray_i : cube;
}

int nearest_8(const Rgb& c) {
  static constexpr std::array<std::array<int, 3>, 8> kBasic = {
      {{0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229}}};
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < 8; ++i) {
    const int d = (kBasic[i][0] - c.r) * (kBasic[i][0] - c.r) + (kBasic[i][1] - c.g) * (kBasic[i][1] - c.g) +
                  (kBasic[i][2] - c.b) * (kBasic[i][2] - c.b);
    if (d < best_d) best = i, best_d = d;
  }
  return best;
}

int colour_index(const std::optional<Rgb>& c) {
  if (!c || !has_colors()) return -1;
  return COLORS >= 256 ? nearest_256(*c) : nearest_8(*c);
}

std::map<std::pair<int, int>, short>& pairs() {
  static std::map<std::pair<int, int>, short> p;
  return p;
}

short pair_for(const Style& s) {
  if (!has_colors()) return 0;
  const auto key = std::make_pair(colour_index(s.fg), colour_index(s.bg));
  if (key == std::make_pair(-1, -1)) return 0;
  auto& p = pairs();
  if (auto it = p.find(key); it != p.end()) return it->second;
  const auto n = static_cast<short>(p.size() + 1);
  if (n >= COLOR_PAIRS) return 0;
  init_pair(n, static_cast<short>(key.first), static_cast<short>(key.second));
  p.emplace(key, n);
  return n;
}

}  // namespace

orv_common::Result<Terminal> Terminal::open() {
  ensure_utf8_locale();
  if (::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_have_termios = 1;
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    const std::string why = errno ? std::strerror(errno) : "cannot set up the terminal";
    return orv_common::fail("终端初始化失败: " + why);
  }
  set_term(screen);
  g_active = 1;
  for (int sig : kFatalSignals) std::signal(sig, on_fatal_signal);
  std::signal(SIGINT, on_interrupt);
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

Terminal::Terminal(Terminal&& o) noexcept : open_(std::exchange(o.open_, false)) {}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  if (!open_) return;
  open_ = false;
  endwin();
  g_active = 0;
  if (g_have_termios) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (int sig : kFatalSignals) std::signal(sig, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

std::optional<Key> Terminal::poll_key(std::chrono::milliseconds timeout) {
  if (g_interrupted) {
    g_interrupted = 0;
    return Key::ctrl_chr('c');
  }
  timeout(static_cast<int>(timeout.count()));
  wint_t ch = 0;
  const int rc = wget_wch(stdscr, &ch);
  if (rc == ERR) {
    if (g_interrupted) {
      g_interrupted = 0;
      return Key::ctrl_chr('c');
    }
    return std::nullopt;
  }
  using C = Key::Code;
  if (rc == KEY_CODE_YES) {
    switch (ch) {
      case KEY_UP: return Key::of(C::Up);
      case KEY_DOWN: return Key::of(C::Down);
      case KEY_LEFT: return Key::of(C::Left);
      case KEY_RIGHT: return Key::of(C::Right);
      case KEY_ENTER: return Key::of(C::Enter);
      case KEY_BACKSPACE: return Key::of(C::Backspace);
      default: return std::nullopt;  // resize, mouse and other function keys
    }
  }
  switch (ch) {
    case '\r':
    case '\n': return Key::of(C::Enter);
    case 127:
    case 8: return Key::of(C::Backspace);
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

Canvas Terminal::canvas() const { return Canvas(COLS, LINES); }

orv_common::Result<void> Terminal::show(const Canvas& c) {
  erase();
  for (int y = 0; y < c.height() && y < LINES; ++y) {
    for (int x = 0; x < c.width() && x < COLS; ++x) {
      const Cell& cell = c.at(x, y);
      if (cell.text.empty()) continue;  // second column of a wide character
      attr_set(cell.style.bold ? A_BOLD : A_NORMAL, pair_for(cell.style), nullptr);
      mvaddstr(y, x, cell.text.c_str());
    }
  }
  attr_set(A_NORMAL, 0, nullptr);
  if (refresh() == ERR) return orv_common::fail("terminal write failed");
  return {};
}

}  // namespace orv_maintain_cli::tui
