/*
 * Carries signals to the GUI thread through a pipe whose ends, like the previous handlers, are
 * file-level state, since a signal handler gets no object. The pipe exists before the handlers go
 * in and outlasts their removal.
 */
#include "ui/quit_signals.hpp"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace ui {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[kSignals.size()];

void on_signal(int signo) {
  // The write may change errno under the code the signal interrupted.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);  // async-signal-safe; a full pipe drops it
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(Dispatch dispatch, QObject* parent) : QObject(parent), dispatch_(std::move(dispatch)) {
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the loop in drain()
  // ends once the pipe is empty.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("[WARN] quit signals: pipe");
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    // A signal ignored at start (`nohup`, a background job) stays ignored: it must not close the window.
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
  }
}

QuitSignals::~QuitSignals() {
  // Without a pipe no handler was installed, so there is nothing to restore.
  if (g_pipe[0] < 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  // Goes before its descriptor is closed.
  delete notifier_;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::drain() {
  unsigned char byte = 0;
  while (::read(g_pipe[0], &byte, 1) == 1) dispatch_(Message::WindowCloseRequested{kMainWindowId, int{byte}});
}

}  // namespace ui
