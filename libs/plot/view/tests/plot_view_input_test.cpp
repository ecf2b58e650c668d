#include "plot/plot_view.hpp"

#include <QWheelEvent>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;
using Role = OverlayItem::Role;

namespace {

PlotWidget scatter() {
  PlotSeries s;
  s.id = 1;
  s.label = "Speed";
  s.color = {0.9f, 0.2f, 0.1f, 1};
  for (int i = 0; i <= 10; ++i) s.points.push_back({static_cast<double>(i), static_cast<double>(i % 3)});
  s.marker_style = MarkerStyle{MarkerSize::pixels(6), 0};
  s.pickable = true;
  return PlotWidgetBuilder().with_series({s}).build().value();
}

// The window position of a world point.
QPoint at_world(const PlotView& v, double wx, double wy) {
  const auto& c = v.state().camera;
  auto [sx, sy] = c.world_to_screen(wx, wy);
  return QPoint(static_cast<int>(std::lround(c.bounds.x + sx)), static_cast<int>(std::lround(c.bounds.y + sy)));
}

void send_wheel(QWidget* w, QPoint pos, QPoint angle, Qt::KeyboardModifiers mods) {
  QWheelEvent e(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(), angle, Qt::NoButton, mods, Qt::NoScrollPhase,
                false);
  QApplication::sendEvent(w, &e);
}

}  // namespace

// On both paths: the GL path draws in a child surface that leaves the input to the view.
class PlotViewInput : public ::testing::TestWithParam<PlotView::Path> {};

TEST_P(PlotViewInput, RealEventsMoveTheCameraAsTheCycleSays) {
  PlotWindow win(scatter(), 600, 400, GetParam());
  PlotView* v = win.view;
  ASSERT_TRUE(wait_for([&] { return v->state().camera.bounds.width > 0 && win.widget.camera; }));
  const PlotCamera fitted = v->state().camera;
  EXPECT_DOUBLE_EQ(fitted.cx, 5.0);  // autoscaled to the data
  EXPECT_DOUBLE_EQ(fitted.hw, 5.25);

  // Ctrl + one wheel notch zooms in by 0.95 around the cursor.
  const QPoint mid = at_world(*v, 5, 1);
  move_to(v, mid);
  send_wheel(v, mid, {0, 120}, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(v->state().camera.hw, fitted.hw * 0.95);
  EXPECT_DOUBLE_EQ(v->state().camera.hh, fitted.hh * 0.95);

  // A left drag of 40 pixels to the right moves the view left by 40 pixels' worth.
  const PlotCamera before = v->state().camera;
  const double per_px = 2 * before.hw / before.bounds.width;
  QTest::mousePress(v, Qt::LeftButton, {}, mid);
  move_to(v, mid + QPoint(40, 0), Qt::LeftButton);
  QTest::mouseRelease(v, Qt::LeftButton, {}, mid + QPoint(40, 0));
  EXPECT_NEAR(v->state().camera.cx, before.cx - 40 * per_px, 1e-9);

  // The right arrow pans by 10 % of the width.
  const double cx = v->state().camera.cx;
  QTest::keyClick(v, Qt::Key_Right);
  EXPECT_NEAR(v->state().camera.cx, cx + 0.2 * before.hw, 1e-9);

  // A double click autoscales back to the fitted view: a click, then Qt's double-click event as the
  // second press (as the X server delivers it), then its release.
  QTest::mouseClick(v, Qt::LeftButton, {}, mid);
  QTest::mouseDClick(v, Qt::LeftButton, {}, mid);
  QTest::mouseRelease(v, Qt::LeftButton, {}, mid);
  EXPECT_DOUBLE_EQ(v->state().camera.cx, fitted.cx);
  EXPECT_DOUBLE_EQ(v->state().camera.hw, fitted.hw);
}

TEST_P(PlotViewInput, HoveringAPointShowsTheReadoutBox) {
  PlotWindow win(scatter(), 600, 400, GetParam());
  PlotView* v = win.view;
  ASSERT_TRUE(wait_for([&] { return win.widget.camera.has_value(); }));
  move_to(v, at_world(*v, 4, 1));
  ASSERT_TRUE(wait_for([&] { return win.widget.cursor_readout && !win.widget.hovered.empty(); }));
  EXPECT_EQ(win.widget.hovered.begin()->second.label, "Speed\nx: 4.00, y: 1.00");
  win.settle();
  const auto l = v->layout();
  const auto* box = l.find(Role::ReadoutBox);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text, win.widget.cursor_readout->text);
  const QImage img = win.grab();
  const QColor want = qc(*win.widget.style().readout_box.background);
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(box->rect.x + 3), static_cast<int>(box->rect.bottom() - 3)), want));
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(box->rect.right() - 3), static_cast<int>(box->rect.y + 3)), want));
  // The point label sits beside the point.
  EXPECT_NE(l.find(Role::PointLabel), nullptr);

  // Leaving the plot clears the hover.
  move_to(v, QPoint(v->width() + 50, 10));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(v, &leave);
  EXPECT_TRUE(wait_for([&] { return win.widget.hovered.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PlotViewInput, ::testing::Values(PlotView::Path::Gl, PlotView::Path::Raster),
                         [](const auto& info) { return std::string(info.param == PlotView::Path::Gl ? "Gl" : "Raster"); });
