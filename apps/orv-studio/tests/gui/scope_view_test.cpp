// The scope page in the real main window on the test run's X server: its controls and what they
// send, the status row, the plot's look in both themes (GL framebuffer), a trace in its colour.

#include "scope/scope_view.hpp"

#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "plot/plot_view.hpp"
#include "scope/scope_style.hpp"
#include "ui/main_window.hpp"

namespace {

using data::DataType;

// One enabled TPDO whose single entry, 0x6064 as a signed 32-bit value, fills the first four data
// bytes. feed() packs its frames to match this layout, so the two must change together.
data::PdoConfig tpdo1() {
  data::PdoConfig p;
  p.kind = data::PdoKind::TPDO;
  p.number = 1;
  p.enabled = true;
  data::PdoMappingEntry e;
  e.name = "Position actual value";
  e.index = 0x6064;
  e.data_type = DataType::INTEGER32;
  e.bit_length = 32;
  p.mappings = {e};
  return p;
}

// Runs the real main window against an App that the tests edit by hand. Messages from the controls
// are only recorded in `sent` and never applied, so a test has to change `app` itself and call
// render() before the widgets can show a new state.
class ScopeViewTest : public TempHomeTest {
 protected:
  // Runs before the suite's first SetUp, so the format is in place before any of its windows asks
  // for a GL context.
  static void SetUpTestSuite() { plot::PlotView::install_default_format(); }
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    // The label checks compare English text, and the plot test leaves the theme dark, so both
    // settings are reset for each test.
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    app.scope = scope::Scope::create();
    app.pdo_configs = {tpdo1()};
    app.scope.sync_channels(app.pdo_configs);
    window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
    window->resize(1256, 691);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // An ASSERT can't be used in a function that returns a value, so a missing widget is recorded by
  // name and null is returned.
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }
  void render() { window->render(app); }
  // A slow sine on the position channel, 2 s of it at 1 kHz.
  void feed() {
    app.scope.set_running(true);
    const scope::Instant t0{};
    for (int i = 0; i < 2000; ++i) {
      const auto v = static_cast<std::int32_t>(1000 * std::sin(i / 300.0));
      // 0x185 is the default TPDO1 identifier 0x180 plus node 5. The value goes in low byte first:
      // at i = 471 the sine gives 999 (0x3E7), sent as E7 03 00 00.
      canopen_gateway_sdk_codec::RawCanFrame f(0x185, 8,
                                               {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
      f.timestamp_us = static_cast<std::uint32_t>(i * 1000);
      app.scope.ingest_frame(f, app.pdo_configs, true, t0 + std::chrono::milliseconds(i), f.timestamp_us);
    }
    app.scope.refresh(t0);
  }

  // Members are destroyed in reverse order, so the window goes first, while `sent`, which its
  // callback writes to, still exists.
  App app;
  std::vector<Message> sent;
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(ScopeViewTest, RunNeedsANodeOnLinkWhileClearLogAndWindowAlwaysWork) {
  auto* run = find<ui::RowButton>("scope-run");
  EXPECT_FALSE(run->isEnabled());
  QTest::mouseClick(run, Qt::LeftButton);
  QTest::mouseClick(find<ui::RowButton>("scope-clear"), Qt::LeftButton);
  QTest::mouseClick(find<ui::RowButton>("scope-log"), Qt::LeftButton);
  auto* window_choice = find<ui::PickList>("scope-window");
  EXPECT_EQ(window_choice->currentText(), "10s");
  window_choice->activated(3);
  // The exact comparison also proves that the click on the disabled Run button sent nothing.
  EXPECT_EQ(sent, (std::vector<Message>{Message::ScopeClear{}, Message::ToggleTpdoLog{}, Message::ScopeWindowChanged{3}}));
  EXPECT_EQ(text_of("scope-state"), "Scope stopped");
  EXPECT_EQ(text_of("scope-fps"), " 0.0 fps");
  EXPECT_EQ(text_of("scope-channels"), "Channels 1");

  // Connected with an operational target: Run sends the toggle.
  app.port = PortState::connected("/dev/pts/9");
  data::NodeInfo n;
  n.node_id = 5;
  n.state = data::NodeState::Operational;
  app.nodes = {n};
  app.target = NodeTarget::known(5);
  render();
  ASSERT_TRUE(run->isEnabled());
  // Drops the three earlier messages so that the next comparison sees the Run click alone.
  sent.clear();
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_EQ(sent, std::vector<Message>{Message::ScopeStartStop{}});

  // Set by hand because the recorded toggle never reaches `app`.
  app.scope_capturing = true;
  feed();
  render();
  EXPECT_EQ(run->text_label()->text(), "Stop");
  EXPECT_EQ(text_of("scope-state"), "Scope capturing");
  EXPECT_EQ(text_of("scope-total"), "Total 2000 frames");
  // Frames 1 ms apart make 1000 per second.
  EXPECT_EQ(text_of("scope-fps"), " 1000.0 fps");
}

TEST_F(ScopeViewTest, PlotLooksAsThePaletteSaysInBothThemes) {
  auto* view = window->page()->scope_view()->plot_view();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->isValid(); }, 10000));
  ASSERT_TRUE(view->gl_ready());
  feed();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    settings::set_theme_mode(dark ? ThemeMode::Dark : ThemeMode::Light);
    render();
    // Without bounds and ticks the loops below would have nothing to check or count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->state().camera.bounds.width > 0 && !view->state().x_ticks.empty(); }, 10000));
    const QImage img = view->grabFramebuffer();
    img.save(gui_test::shot_dir() + QStringLiteral("/scope-%1.png").arg(dark ? "dark" : "light"));
    const auto style = scope::scope_plot_style(dark);
    const auto& bg = *style.plot_area.background;
    const auto& b = view->state().camera.bounds;
    auto px = [&](const plot::Color& c) { return theme::Color{c.r, c.g, c.b, 1}; };
    // The frame around the plot area.
    EXPECT_TRUE(gui_test::near(img.pixelColor(2, 2), px(*style.frame.background)))
        << gui_test::describe(img.pixelColor(2, 2));
    // A grid line of each level at its tint over the background (a line may straddle two pixels:
    // take the stronger one).
    for (const auto& t : view->state().x_ticks) {
      // Tick positions are relative to the plot area's left edge, hence the added b.x.
      const int x = static_cast<int>(b.x + t.screen), y = static_cast<int>(b.y + b.height * 0.93);
      // Levels above 2 share the third tint. Only the alpha depends on the level; the colour comes
      // from entry 0.
      const float a = style.grid_colors[t.tick.level > 2 ? 2 : t.tick.level].a;
      const plot::Color g = style.grid_colors[0];
      // Plain alpha blending: a background of 1.0 under a line of 0 at alpha 0.2 gives 0.8.
      const theme::Color want{bg.r + (g.r - bg.r) * a, bg.g + (g.g - bg.g) * a, bg.b + (g.b - bg.b) * a, 1};
      QColor got = img.pixelColor(x, y);
      for (int dx : {-1, 1})
        if (std::abs(img.pixelColor(x + dx, y).red() - 255 * bg.r) > std::abs(got.red() - 255 * bg.r))
          got = img.pixelColor(x + dx, y);
      EXPECT_TRUE(gui_test::near(got, want, 6)) << "level " << int(t.tick.level) << ": " << gui_test::describe(got)
                                                << " want " << gui_test::describe(want);
    }
    // Somewhere along the trace a pixel carries the channel's colour.
    const plot::Color ink = scope::channel_color(0x6064, 0);
    // Counts matching pixels over the whole plot area, so the check doesn't depend on where the
    // trace runs.
    int traced = 0;
    for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + b.height); ++y)
      for (int x = static_cast<int>(b.x); x < static_cast<int>(b.x + b.width); ++x)
        traced += gui_test::near(img.pixelColor(x, y), px(ink), 6);
    EXPECT_GT(traced, 50);
  }
}

}  // namespace
