#include "ui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QVBoxLayout>

#include "startup.hpp"
#include "ui/style.hpp"

namespace ui {

MainWindow::MainWindow(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("main-window");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  body_ = new QWidget(this);
  body_->setObjectName("body");
  body_->setAttribute(Qt::WA_StyledBackground);
  status_bar_ = new StatusBarView(dispatch_, this);
  column->addWidget(body_, 1);
  column->addWidget(status_bar_);
}

void MainWindow::render(const App& app) {
  if (auto t = app_title(); t != title_) {
    title_ = std::move(t);
    setWindowTitle(QString::fromStdString(title_));
  }
  const bool dark = theme::is_dark_theme();
  if (dark_ != dark) {
    dark_ = dark;
    QApplication::setPalette(toolkit_palette(*app.theme()));
    const auto& p = theme::palette();
    body_->setStyleSheet(QStringLiteral("#body { %1 }").arg(window_background_style(p)));
  }
  status_bar_->render(app);
}

void MainWindow::close_for_real() {
  closing_ = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  dispatch_(Message::WindowCloseRequested{kMainWindowId});
}

}  // namespace ui
