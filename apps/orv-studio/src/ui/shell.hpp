#pragma once
// The shell: owns App and the main window, runs App::update for every message, carries out the
// returned task, keeps the running timers and filters in line with App::subscription and renders.
// Messages that arrive while an update runs are queued and handled right after it (never a
// nested event loop).

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

#include "app.hpp"
#include "ui/main_window.hpp"
#include "ui/system_theme.hpp"

namespace ui {

class Shell : public QObject {
  Q_OBJECT

 public:
  explicit Shell(App app, QObject* parent = nullptr);
  ~Shell() override;

  /// Runs the start task, starts the subscriptions and renders the first frame.
  void start(Task start_task);
  /// The one entry of every message.
  void dispatch(Message message);

  MainWindow& window() { return *window_; }
  const App& app() const { return app_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void run(Task task);
  void open_file_dialog(FileDialogKind kind, const std::string& start_folder);
  void sync_subscription();
  void post(Message message);
  /// Handles the messages of every timer source that runs on `timer`, in one update cycle.
  void fire(const QTimer* timer);
  /// Runs the queued messages, then renders once and runs their tasks.
  void drain_queue();

  App app_;
  std::unique_ptr<MainWindow> window_;
  SystemThemeWatcher system_theme_;
  bool in_update_ = false;
  std::deque<Message> queue_;
  QElapsedTimer last_render_;
  static constexpr qint64 kQuietRenderMs = 1000;  ///< the longest a run of quiet updates goes unrendered

  struct RunningTimer {
    Source source;
    QTimer* timer;  ///< shared by the sources of the same period
  };
  std::vector<RunningTimer> timers_;
  Subscription current_;
  bool frames_ = false;
  // Qt hands an ignored event to the parents again; each one is looked at once.
  const QEvent* last_event_ = nullptr;
  quint64 last_stamp_ = 0;
  int last_type_ = 0;
  int last_detail_ = 0;  ///< the key or the mouse button: events without a time stamp differ by it
};

}  // namespace ui
