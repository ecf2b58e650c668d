#include "plot/plot_view.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;

// At a device pixel ratio of 2 the GL image has twice the pixels and the marker lands at the same
// logical place; a pixel-size marker's size is its radius in physical pixels.
TEST(PlotGlHiDpi, ScaleFactorTwo) {
  qputenv("QT_SCALE_FACTOR", "2");  // before the QApplication
  qt();
  PlotSeries m;
  m.id = 1;
  m.points = {{1, 0.5}};
  m.color = {0.9f, 0.1f, 0.1f, 1};
  m.marker_style = MarkerStyle{MarkerSize::pixels(6), 0};
  auto w = PlotWidgetBuilder().with_series({m}).with_controls_shown(false).with_hide_legend(true).build().value();
  PlotCamera c;
  c.hw = 2;
  c.hh = 1;
  w.camera = c;
  PlotWindow win(std::move(w), 300, 200);
  ASSERT_TRUE(wait_for([&] { return win.view->ready() && win.view->state().camera.bounds.width > 0; }));
  win.settle();
  ASSERT_DOUBLE_EQ(win.view->devicePixelRatioF(), 2.0);
  QImage img = win.grab();
  EXPECT_EQ(img.width(), win.view->width() * 2);
  const auto& cam = win.view->state().camera;
  auto [sx, sy] = cam.world_to_screen(1, 0.5);
  const QPoint centre(static_cast<int>((cam.bounds.x + sx) * 2), static_cast<int>((cam.bounds.y + sy) * 2));
  const QColor red = QColor::fromRgbF(0.9f, 0.1f, 0.1f);
  EXPECT_TRUE(near(img.pixelColor(centre), red, 6)) << img.pixelColor(centre).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(centre + QPoint(4, 0)), red, 6));
  EXPECT_FALSE(near(img.pixelColor(centre + QPoint(9, 0)), red, 60));
}
