// The studio's shell and main window as the program runs them, driven through one Restart now:
// connect to the gateway port, record a TPDO CSV log, wait for the rows the test sends, then
// Install the staged release. The process ends the way orv-studio's main ends (the window closes,
// the event loop returns, the state goes), so its exit status is the program's.
//
//   studio_driver <port> <csv> <install dir> <staged dir> <rows> <tap>
//
// Every line the studio hands to its application log is also appended to <tap> as it is written,
// so that the test knows the last one.
//
// The installation is a stand-in program: the helper it is started as here is the stand-in's own
// helper mode (orv_update::helper), which checks the plan against its own installation.

#include <QApplication>
#include <QTimer>

#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/shell.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 7) return 64;
  const std::string port = argv[1], csv = argv[2];
  const std::filesystem::path inst = argv[3], staged = argv[4];
  const std::uint64_t rows = std::strtoull(argv[5], nullptr, 10);
  std::FILE* tap = std::fopen(argv[6], "w");
  if (!tap) return 65;

  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  auto [app, start_task] = App::create();
  app.shell.log_tap = [tap](const std::string& line) {
    std::fprintf(tap, "%s\n", line.c_str());
    std::fflush(tap);
  };
  auto& u = app.update_state;
  u.install = update::InstallInfo{inst / "orv-studio", inst, update::InstallLayout::Portable};
  u.staged = update::StagedRelease{"0.2.0", staged, staged / "orv-studio", staged / "res",
                                   update::PackageKind::Portable};
  // spawn_helper starts this process's own executable; the installed program here is the stand-in.
  u.services.spawn_helper = [exe = (inst / "orv-studio").string()](const std::filesystem::path& plan)
      -> orv_common::Result<pid_t> {
    std::string a0 = exe, a1 = "--apply-update", a2 = plan.string();
    char* args[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, environ) != 0)
      return std::unexpected(orv_common::Error("启动更新 helper 失败: " + a2));
    return pid;
  };

  ui::Shell shell(std::move(app));
  shell.start(Task{});
  shell.window().show();
  shell.dispatch(Message::Connect{port});

  enum class Step { Connecting, Logging, Installed } step = Step::Connecting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const App& a = shell.app();
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (step == Step::Connecting && a.connected()) {
      shell.dispatch(Message::StartTpdoLog{csv});
      std::printf("ready\n");
      std::fflush(stdout);
      step = Step::Logging;
    } else if (step == Step::Logging && (a.tpdo_log.rows_written() >= rows || late)) {
      step = Step::Installed;
      shell.dispatch(Message::Update{update::UpdateMessage::Install{}});
      if (shell.app().update_state.status != update::UpdateStatus::Applying) {
        std::fprintf(stderr, "install failed: %s\n", shell.app().update_state.last_error.value_or("").c_str());
        QApplication::exit(3);
      }
    } else if (step == Step::Connecting && late) {
      QApplication::exit(2);
    }
  });
  poll.start(10);
  return qt.exec();
}
