#pragma once
// The main window: body and status bar. A close request never closes it by itself; it becomes a
// message, and the shell closes the window when the update asks for it.

#include <QWidget>

#include "app.hpp"
#include "status_bar_view.hpp"
#include "ui/dispatch.hpp"

namespace ui {

inline constexpr WindowId kMainWindowId = 1;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  /// Lets the next close event through (the close-window task).
  void close_for_real();
  StatusBarView* status_bar() const { return status_bar_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Dispatch dispatch_;
  QWidget* body_ = nullptr;
  StatusBarView* status_bar_ = nullptr;
  bool closing_ = false;
  std::string title_;
  std::optional<bool> dark_;
};

}  // namespace ui
