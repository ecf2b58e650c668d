// The widget kit in real widgets (offscreen): icon_button's colours and inertness, a render that
// sends nothing, the logo and the tab bar's status colours.

#include "ui/kit.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "ui/style.hpp"

namespace {

QApplication& qt() {
  static int argc = 1;
  static char name[] = "widget_kit_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

class WidgetKit : public ::testing::Test {
 protected:
  void SetUp() override {
    qt();
    settings::set_theme_mode(ThemeMode::Light);
  }
  std::vector<Message> sent;
  ui::Dispatch dispatch = [this](Message m) { sent.push_back(std::move(m)); };
};

QColor label_color(QLabel* l) {
  // The colour a label's own style sheet gives it, as drawn.
  l->ensurePolished();
  return l->palette().color(QPalette::WindowText);
}

TEST_F(WidgetKit, IconButtonColoursFollowTheEnabledFlagOnly) {
  const auto& p = theme::palette();
  struct Case {
    const char* what;
    bool enabled;
    bool with_message;
    QColor glyph, label;
    bool clickable;
  };
  const Case cases[] = {
      {"enabled, message", true, true, ui::qcolor(p.success), ui::qcolor(p.text), true},
      {"enabled, no message", true, false, ui::qcolor(p.success), ui::qcolor(p.text), false},
      {"disabled, message", false, true, ui::qcolor(p.text_faint), ui::qcolor(p.text_faint), false},
      {"disabled, no message", false, false, ui::qcolor(p.text_faint), ui::qcolor(p.text_faint), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    ui::RowButton b(dispatch);
    ui::icon_button(b, 0xF04B, "Run", p.success, c.enabled,
                    c.with_message ? std::optional<Message>(Message::ScopeStartStop{}) : std::nullopt, 5, 12, 12);
    b.show();
    EXPECT_EQ(label_color(b.glyph_label()), c.glyph);
    EXPECT_EQ(label_color(b.text_label()), c.label);
    EXPECT_EQ(b.isEnabled(), c.clickable) << "without a message the border takes the disabled alpha";
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(sent.size(), c.clickable ? 1u : 0u);
    if (c.clickable) {
      EXPECT_EQ(sent.front(), Message(Message::ScopeStartStop{}));
    }
  }
}

TEST_F(WidgetKit, IconButtonWithoutIconTintsTheLabel) {
  const auto& p = theme::palette();
  ui::RowButton b(dispatch);
  ui::icon_button(b, std::nullopt, "Clear", p.danger, true, Message::ScopeClear{}, 5, 12, 12);
  EXPECT_FALSE(b.glyph_label()->isVisibleTo(&b));
  EXPECT_EQ(label_color(b.text_label()), ui::qcolor(p.danger));
}

TEST_F(WidgetKit, RenderingAgainSendsNothing) {
  const auto& p = theme::palette();
  ui::RowButton b(dispatch);
  ui::PickList list([this](int i) { dispatch(Message::ScopeWindowChanged{static_cast<std::uint8_t>(i)}); });
  for (int i = 0; i < 3; ++i) {
    ui::icon_button(b, 0xF04B, QString("Run %1").arg(i), p.success, i != 1, Message::ScopeStartStop{}, 5, 12, 12);
    list.set({"a", "b", "c"}, i);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(list.currentIndex(), 2);
}

TEST_F(WidgetKit, LogoKeepsItsAspectRatioAndRenders) {
  EXPECT_NEAR(ui::logo_height(18), 11.7f, 0.05f);
  const QImage img = ui::logo_image(120);
  ASSERT_FALSE(img.isNull());
  int painted = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) painted += qAlpha(img.pixel(x, y)) > 128;
  EXPECT_GT(painted, img.width() * img.height() / 20) << "the stroke covers part of the image";
  EXPECT_LT(painted, img.width() * img.height() / 2) << "an open stroke, not a filled box";
  std::unique_ptr<QWidget> w(ui::logo_svg(18));
  EXPECT_EQ(w->width(), 18);
  EXPECT_EQ(w->height(), 12);
}

TEST_F(WidgetKit, TabBarSendsTheChosenIdAndFallsBackToTheFirstTab) {
  std::vector<int> chosen;
  ui::TabBar bar(ui::TabBar::Look::Page, 5, 14, [&](int id) { chosen.push_back(id); }, nullptr, "tabs");
  bar.set_tabs({{3, 0xF201, "SCOPE"}, {1, 0xF176, "TPDO"}, {0, 0xF175, "RPDO"}}, 2);
  EXPECT_EQ(bar.selected_id(), 3) << "an id without a tab highlights the first";
  bar.show();
  QTest::mouseClick(bar.tab(0), Qt::LeftButton);
  EXPECT_EQ(chosen, std::vector<int>{0});
}

}  // namespace
