#include "plot/plot_view.hpp"

#include <QOpenGLContext>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <tuple>

#include "support.hpp"

using namespace plot;
using namespace plot_test;
using Role = OverlayItem::Role;

namespace {

PlotSeries labelled(std::uint64_t id, const char* label, Color c, double k) {
  PlotSeries s;
  s.id = id;
  s.label = label;
  s.color = c;
  for (int i = 0; i <= 20; ++i) s.points.push_back({i * 0.5, k * i});
  s.line_style = LineStyle{LineWidth::pixels(2), {}};
  s.pickable = true;
  return s;
}

QPoint centre(const Rect& r) { return QPoint(static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)); }

}  // namespace

TEST(PlotViewOverlay, LegendAndHelpPanelInTheGrabAndClicksToggleThem) {
  const Color red{0.9f, 0.1f, 0.1f, 1}, blue{0.1f, 0.2f, 0.9f, 1};
  auto w = PlotWidgetBuilder()
               .with_series({labelled(1, "Speed", red, 1), labelled(2, "Torque", blue, -1)})
               .with_x_label("Time")
               .with_y_label("Value")
               .build()
               .value();
  w.controls_expanded = true;
  PlotWindow win(std::move(w));
  ASSERT_TRUE(wait_for([&] { return win.view->ready(); }));
  EXPECT_TRUE(win.view->gl_ready());

  QImage img = win.grab();
  auto l = win.view->layout();
  const auto* sw1 = l.find(Role::LegendSwatch, 0);
  const auto* sw2 = l.find(Role::LegendSwatch, 1);
  ASSERT_TRUE(sw1 && sw2);
  EXPECT_TRUE(near(img.pixelColor(centre(sw1->rect)), qc(red))) << img.pixelColor(centre(sw1->rect)).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(centre(sw2->rect)), qc(blue)));

  const auto* panel = l.find(Role::HelpPanel);
  const auto* title = l.find(Role::HelpTitle);
  ASSERT_TRUE(panel && title);
  EXPECT_EQ(title->text, "Controls");
  const QColor panel_bg = qc(*win.widget.style().help_panel.background);
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(panel->rect.x + 4), static_cast<int>(panel->rect.bottom() - 4)), panel_bg));
  int ink = 0;  // the title's glyphs
  for (int x = static_cast<int>(title->rect.x); x < static_cast<int>(title->rect.right()); ++x)
    for (int y = static_cast<int>(title->rect.y); y < static_cast<int>(title->rect.bottom()); ++y)
      if (!near(img.pixelColor(x, y), panel_bg, 40)) ++ink;
  EXPECT_GT(ink, 20);

  // The legend header collapses the legend.
  QTest::mouseClick(win.view, Qt::LeftButton, {}, centre(l.find(Role::LegendHeader)->rect));
  ASSERT_TRUE(wait_for([&] { return win.widget.legend_collapsed; }));
  l = win.view->layout();
  EXPECT_EQ(l.find(Role::LegendHeader)->text, "▶ Legend");
  EXPECT_EQ(l.find(Role::LegendSwatch), nullptr);

  // Open again, then a click on the second swatch hides that series and greys its swatch.
  QTest::mouseClick(win.view, Qt::LeftButton, {}, centre(l.find(Role::LegendHeader)->rect));
  ASSERT_TRUE(wait_for([&] { return !win.widget.legend_collapsed; }));
  l = win.view->layout();
  QTest::mouseClick(win.view, Qt::LeftButton, {}, centre(l.find(Role::LegendSwatch, 1)->rect));
  ASSERT_TRUE(wait_for([&] { return win.widget.hidden.contains(2); }));
  img = win.grab();
  l = win.view->layout();
  EXPECT_TRUE(near(img.pixelColor(centre(l.find(Role::LegendSwatch, 1)->rect)), qc(kHiddenGrey)));
  EXPECT_TRUE(near(img.pixelColor(centre(l.find(Role::LegendSwatch, 0)->rect)), qc(red)));
}

// The plot area's background lies over the frame's: an opaque one hides it, a translucent one lets
// it through, also at an edge that splits a pixel (the x title's height is not whole).
TEST(PlotViewOverlay, ThePlotAreaBackgroundLiesOverTheFrames) {
  const Color frame{0.9f, 0.6f, 0.2f, 1}, area{0.2f, 0.3f, 0.9f, 1};
  for (const float alpha : {1.0f, 0.5f}) {
    SCOPED_TRACE(alpha);
    auto style = std::make_shared<const std::function<PlotStyle(const Theme&)>>([=](const Theme& t) {
      PlotStyle s = default_style(t);
      s.frame.background = frame;
      s.plot_area.background = area.with_alpha(alpha);
      return s;
    });
    auto none = share<std::vector<Tick>(double, double)>([](double, double) { return std::vector<Tick>{}; });
    auto w = PlotWidgetBuilder()
                 .with_style(style)
                 .with_x_label("Time")
                 .with_hide_legend(true)
                 .with_controls_shown(false)
                 .with_x_tick_generator(none)
                 .with_y_tick_generator(none)
                 .build()
                 .value();
    PlotWindow win(std::move(w), 400, 300, PlotView::Path::Raster);
    ASSERT_TRUE(wait_for([&] { return win.view->state().camera.bounds.width > 0; }));
    win.settle();
    const QImage img = win.grab();
    const auto layout = win.view->layout();  // by value: find() points into it
    const auto* box = layout.find(Role::PlotArea);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->rect.bottom(), std::floor(box->rect.bottom()));
    const QColor want = QColor::fromRgbF(area.r * alpha + frame.r * (1 - alpha), area.g * alpha + frame.g * (1 - alpha),
                                         area.b * alpha + frame.b * (1 - alpha));
    const int x = static_cast<int>(box->rect.x + 3), bottom = static_cast<int>(std::floor(box->rect.bottom()));
    for (int y : {static_cast<int>(box->rect.y + 3), bottom - 1})
      EXPECT_TRUE(near(img.pixelColor(x, y), want, 3)) << y << ": " << img.pixelColor(x, y).name().toStdString();
    EXPECT_TRUE(near(img.pixelColor(1, 1), qc(frame)));
    // The split row shades between the frame and the plot area.
    const QColor split = img.pixelColor(x, bottom), f = qc(frame);
    for (auto [got, a, b] : {std::tuple{split.red(), f.red(), want.red()},
                             std::tuple{split.green(), f.green(), want.green()},
                             std::tuple{split.blue(), f.blue(), want.blue()}})
      EXPECT_TRUE(got >= std::min(a, b) - 2 && got <= std::max(a, b) + 2) << split.name().toStdString();
  }
}

// An update cycle that changes nothing the overlay shows lays nothing out again; a new title does.
TEST(PlotViewOverlay, TheOverlayIsLaidOutAgainOnlyWhenItsInputsChange) {
  auto w = PlotWidgetBuilder().with_series({labelled(1, "Speed", {0.9f, 0.1f, 0.1f, 1}, 1)}).with_x_label("Time").build().value();
  PlotWindow win(std::move(w), 600, 400, PlotView::Path::Raster);
  ASSERT_TRUE(wait_for([&] { return win.view->state().camera.bounds.width > 0; }));
  win.settle();
  const auto made = win.view->layouts_made();
  for (int i = 0; i < 20; ++i) win.view->sync(&win.widget);  // as the studio's view pass does on every tick
  win.settle();
  EXPECT_EQ(win.view->layouts_made(), made);
  win.widget.x_label = "Zeit";
  win.view->sync(&win.widget);
  EXPECT_GT(win.view->layouts_made(), made);
  const auto layout = win.view->layout();
  const auto* title = layout.find(Role::AxisTitleX);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Zeit");
}

// Tick labels are kept from layout to layout while their ticks stay: a scroll writes the labels of
// the ticks it brings into view only, and a new formatter writes every label again.
TEST(PlotViewOverlay, TickLabelsAreWrittenOncePerTickAndFollowTheirFormatter) {
  auto calls = std::make_shared<int>(0);
  auto formatter = [calls](const char* unit) {
    return share<std::string(const Tick&)>([calls, unit](const Tick& t) {
      ++*calls;
      return std::to_string(static_cast<int>(std::lround(t.value * 10))) + unit;
    });
  };
  auto w = PlotWidgetBuilder()
               .with_series({labelled(1, "Speed", {0.9f, 0.1f, 0.1f, 1}, 1)})
               .with_x_tick_formatter(formatter("a"))
               .build()
               .value();
  w.x_range = std::pair{0.0, 10.0};
  PlotWindow win(std::move(w), 600, 400, PlotView::Path::Raster);
  auto labels = [&] {
    std::vector<std::string> out;
    const auto l = win.view->layout();
    for (std::size_t i = 0; const auto* it = l.find(Role::TickLabelX, i); ++i) out.push_back(it->text);
    return out;
  };
  auto expected = [&](const char* unit) {
    std::vector<std::string> out;
    for (const auto& t : win.widget.x_ticks) out.push_back(std::to_string(static_cast<int>(std::lround(t.tick.value * 10))) + unit);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return !win.widget.x_ticks.empty() && labels() == expected("a"); }));
  // Scrolled by a fraction of a step: the same ticks at new places, and no label written again.
  const int before = *calls;
  const auto ticks_before = win.widget.x_ticks;
  win.widget.x_range = std::pair{0.01, 10.01};
  win.view->sync(&win.widget);
  ASSERT_TRUE(wait_for([&] { return win.widget.x_ticks != ticks_before; }));
  win.settle();
  EXPECT_EQ(labels(), expected("a"));
  EXPECT_EQ(*calls, before) << "the labels of ticks still in view are kept";
  // Scrolled by whole steps: ticks come into view and are labelled.
  win.widget.x_range = std::pair{5.0, 15.0};
  win.view->sync(&win.widget);
  ASSERT_TRUE(wait_for([&] { return labels() == expected("a") && win.widget.x_ticks.back().tick.value > 12; }));
  EXPECT_GT(*calls, before);
  // Another formatter labels the same ticks in its own way.
  win.widget.x_tick_formatter = formatter("b");
  win.view->sync(&win.widget);
  EXPECT_EQ(labels(), expected("b"));
}
