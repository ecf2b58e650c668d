#pragma once
// Shared set-up of the plot's window tests: one QApplication with the GL 3.3 default format, and a
// shown window holding a PlotView that feeds its messages back into its PlotWidget.

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plot/plot_view.hpp"

namespace plot_test {

inline QApplication& qt() {
  static int argc = 1;
  static char name[] = "plot_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    plot::PlotView::install_default_format();
    return new QApplication(argc, argv);  // never destroyed: Qt's exit handlers run after main
  }();
  return *app;
}

/// Waits on a condition while the event loop runs; false after the deadline.
inline bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000) {
  return QTest::qWaitFor(cond, timeout_ms);
}

struct PlotWindow {
  plot::PlotWidget widget;
  std::unique_ptr<QWidget> window;
  plot::PlotView* view = nullptr;
  int messages = 0;

  explicit PlotWindow(plot::PlotWidget w, int width = 600, int height = 400,
                      plot::PlotView::Path path = plot::PlotView::Path::Gl)
      : widget(std::move(w)) {
    qt();
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new plot::PlotView(path, window.get());
    layout->addWidget(view);
    view->set_message_handler([this](const plot::PlotMessage& m) {
      ++messages;
      widget.update(m);
      view->sync(&widget);
    });
    view->sync(&widget);
    window->resize(width, height);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) ADD_FAILURE() << "window not exposed";
  }
  ~PlotWindow() {
    view->sync(nullptr);
    window.reset();
  }

  /// The view's image: the GL framebuffer once the GL area exists, else the widget's grab.
  QImage grab() { return view->grab_picture(); }
  /// Lets queued messages and repaints run.
  void settle() {
    for (int i = 0; i < 5; ++i) QTest::qWait(10);
  }
};

/// A mouse move delivered to the widget. QTest::mouseMove without a button warps the shared X
/// pointer, which other tests on the same server would feel.
inline void move_to(QWidget* w, QPoint pos, Qt::MouseButtons buttons = Qt::NoButton) {
  QMouseEvent e(QEvent::MouseMove, QPointF(pos), QPointF(w->mapToGlobal(pos)), Qt::NoButton, buttons,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

/// A plot with nothing around its area: no titles, tick labels, legend, help or readout; no ticks
/// unless `x_ticks` generates them; the view x in [-2, 2], y in [-1, 1].
inline plot::PlotWidget bare_plot(std::vector<plot::PlotSeries> series = {}, plot::TickGenerator x_ticks = nullptr) {
  auto none = plot::share<std::vector<plot::Tick>(double, double)>([](double, double) { return std::vector<plot::Tick>{}; });
  auto w = plot::PlotWidgetBuilder()
               .with_series(std::move(series))
               .with_controls_shown(false)
               .with_cursor_readout_shown(false)
               .with_hide_legend(true)
               .with_x_tick_generator(x_ticks ? x_ticks : none)
               .with_y_tick_generator(none)
               .with_x_tick_labels(false)
               .build()
               .value();
  plot::PlotCamera c;
  c.hw = 2;
  c.hh = 1;
  w.camera = c;
  return w;
}

/// Within `tol` of `want` on each channel (0..255).
inline bool near(QColor got, QColor want, int tol = 2) {
  return std::abs(got.red() - want.red()) <= tol && std::abs(got.green() - want.green()) <= tol &&
         std::abs(got.blue() - want.blue()) <= tol;
}

inline QColor qc(const plot::Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

}  // namespace plot_test
