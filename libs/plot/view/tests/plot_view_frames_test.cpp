// When the plot view draws: a sync that changes nothing draws nothing, changes fed faster than the
// frame rate are drawn at that rate, and a change that waits for its frame is drawn by it.
#include "plot/plot_view.hpp"

#include <QElapsedTimer>
#include <QOpenGLWidget>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;
using Path = PlotView::Path;

namespace {

// Counts the paint events of the widget that draws the plot (the GL surface on the GL path).
class PaintCount : public QObject {
 public:
  explicit PaintCount(PlotView* view) : target_(view->gl_surface() ? static_cast<QWidget*>(view->gl_surface()) : view) {
    target_->installEventFilter(this);
  }
  ~PaintCount() override { target_->removeEventFilter(this); }
  int n = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++n;
    return false;
  }

 private:
  QWidget* target_;
};

PlotSeries flat(std::uint64_t id, double y) {
  PlotSeries s;
  s.id = id;
  for (int i = 0; i <= 40; ++i) s.points.push_back({-2 + 0.1 * i, y});
  s.color = {0.8f, 0.1f, 0.1f, 1};
  s.line_style = LineStyle{LineWidth::pixels(3), {}};
  return s;
}

// Whether row `y` of the picture holds the series' red across the middle of the plot.
bool red_row(const QImage& img, int y) {
  int red = 0;
  for (int x = img.width() / 4; x < 3 * img.width() / 4; x += 10)
    for (int dy = -2; dy <= 2; ++dy)
      if (const QColor c = img.pixelColor(x, std::clamp(y + dy, 0, img.height() - 1)); c.red() > 150 && c.green() < 90) {
        ++red;
        break;
      }
  return red >= 8;
}

class PlotViewFrames : public ::testing::TestWithParam<Path> {};

TEST_P(PlotViewFrames, SyncsThatChangeNothingDrawNothing) {
  PlotWindow win(bare_plot({flat(1, 0.5), flat(2, -0.5)}), 400, 300, GetParam());
  ASSERT_TRUE(wait_for([&] { return win.view->ready(); }));
  win.settle();
  PaintCount paints(win.view);
  // A stopped scope on a ticking window: the owner syncs on every tick with the same widget.
  for (int i = 0; i < 40; ++i) {
    win.view->sync(&win.widget);
    QTest::qWait(5);
  }
  win.settle();
  EXPECT_EQ(paints.n, 0);
}

TEST_P(PlotViewFrames, ChangesFedFasterThanTheRateAreDrawnAtTheRate) {
  PlotWindow win(bare_plot({flat(1, 0.0)}), 400, 300, GetParam());
  ASSERT_TRUE(wait_for([&] { return win.view->ready(); }));
  win.settle();
  win.view->set_max_frame_rate(20);
  PaintCount paints(win.view);
  QElapsedTimer clock;
  clock.start();
  // A scrolling window moved every 2 ms: five hundred changes a second.
  double x0 = -2;
  while (clock.elapsed() < 1000) {
    x0 += 0.001;
    win.widget.x_range = std::pair{x0, x0 + 4};
    ++win.widget.data_version;
    win.view->sync(&win.widget);
    QTest::qWait(2);
  }
  const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
  // At most one frame per 50 ms, and one more for the frame booked at the start.
  EXPECT_LE(paints.n, static_cast<int>(20 * seconds) + 2);
  EXPECT_GE(paints.n, 3);  // it does draw: a loaded machine may run the loop slowly
}

TEST_P(PlotViewFrames, AChangeThatWaitsForItsFrameIsDrawn) {
  PlotWindow win(bare_plot({flat(1, 0.5)}), 400, 300, GetParam());
  ASSERT_TRUE(wait_for([&] { return win.view->ready(); }));
  win.view->set_max_frame_rate(2);  // a long frame: the change below comes well inside it
  win.settle();
  ASSERT_TRUE(red_row(win.grab(), 300 / 4));
  PaintCount paints(win.view);
  // A change drawn at once (the last frame is long past) starts a frame...
  win.widget.add_series(flat(1, 0.5)).value();
  win.view->sync(&win.widget);
  ASSERT_TRUE(wait_for([&] { return paints.n == 1; }));
  // ...inside which this one has to wait; no later sync comes, the booked frame alone draws it.
  win.widget.add_series(flat(1, -0.5)).value();
  win.view->sync(&win.widget);
  ASSERT_TRUE(wait_for([&] { return paints.n == 2; }));
  const QImage img = win.view->path() == Path::Gl ? win.view->gl_surface()->grabFramebuffer() : win.view->grab().toImage();
  EXPECT_TRUE(red_row(img, 3 * 300 / 4));
  EXPECT_FALSE(red_row(img, 300 / 4));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PlotViewFrames, ::testing::Values(Path::Raster, Path::Gl),
                         [](const auto& info) { return info.param == Path::Gl ? "Gl" : "Raster"; });

}  // namespace
