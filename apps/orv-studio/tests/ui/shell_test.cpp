#include "ui/shell.hpp"

#include <QApplication>
#include <QDBusVariant>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "status_bar_view.hpp"

namespace {

QApplication& qt() {
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's input devices must not be torn down by the exit handlers after it.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

class ShellTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    qt();
  }
  static std::vector<int> running_intervals(const ui::Shell& shell) {
    std::vector<int> out;
    for (auto* t : shell.findChildren<QTimer*>())
      if (t->isActive()) out.push_back(t->interval());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ShellTest, IdleRunsOnlyTheTwoFiftyMsTimers) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  EXPECT_EQ(running_intervals(shell), (std::vector<int>{50, 50}));
  shell.dispatch(Message::Tick{});
  shell.dispatch(Message::ShowAbout{});
  EXPECT_EQ(running_intervals(shell), (std::vector<int>{50, 50})) << "running timers are kept, not restarted twice";
}

TEST_F(ShellTest, EscapeFilterClosesTheDialogOnTheNextTurn) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  shell.window().show();
  shell.dispatch(Message::ShowAbout{});
  shell.dispatch(Message::ToggleLssDialog{});
  ASSERT_TRUE(shell.app().dialogs.about);

  QTest::keyClick(shell.window().status_bar(), Qt::Key_Escape);
  EXPECT_TRUE(shell.app().dialogs.about) << "decided on the next turn of the loop, not inside the filter";
  QTRY_VERIFY_WITH_TIMEOUT(!shell.app().dialogs.about, 1000);
  EXPECT_FALSE(shell.app().dialogs.lss) << "every open dialog's Escape message is sent";

  QTest::keyClick(shell.window().status_bar(), Qt::Key_A);
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell.app().dialogs.about);
}

TEST_F(ShellTest, CloseRequestClosesTheWindowEightyMsLater) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  shell.window().show();
  QElapsedTimer clock;
  clock.start();
  shell.window().close();  // the window's close button
  EXPECT_TRUE(shell.window().isVisible()) << "never closes by itself";
  EXPECT_EQ(shell.app().status_text, "Serial port closed");
  QTRY_VERIFY_WITH_TIMEOUT(!shell.window().isVisible(), 2000);
  EXPECT_GE(clock.elapsed(), 80);
}

TEST_F(ShellTest, StatusBarRenderSendsNothingAndButtonsSendTheirMessages) {
  std::vector<Message> sent;
  StatusBarView bar([&](Message m) { sent.push_back(std::move(m)); });
  App app;
  app.status_text = "Ready";
  for (int i = 0; i < 3; ++i) bar.render(app);
  app.lang_zh = true;
  bar.render(app);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(bar.language_button()->text(), "中文");
  EXPECT_EQ(bar.status_label()->text(), "Ready");

  bar.language_button()->click();
  bar.theme_button()->click();
  EXPECT_EQ(sent, (std::vector<Message>{Message::ToggleLanguage{false}, Message::CycleTheme{}}));
}

TEST_F(ShellTest, ThemeButtonGlyphFollowsTheMode) {
  StatusBarView bar([](Message) {});
  App app;
  const std::pair<ThemeMode, char32_t> modes[] = {
      {ThemeMode::System, 0xF108}, {ThemeMode::Dark, 0xF185}, {ThemeMode::Light, 0xF186}};
  for (const auto& [mode, glyph] : modes) {
    settings::set_theme_mode(mode);
    bar.render(app);
    EXPECT_EQ(bar.theme_button()->glyph(), glyph);
  }
}

TEST(SystemTheme, PortalValuesBecomeTheLoopsScheme) {
  EXPECT_TRUE(ui::scheme_from_portal(1).dark()) << "prefer dark";
  EXPECT_FALSE(ui::scheme_from_portal(2).dark());
  EXPECT_FALSE(ui::scheme_from_portal(0).dark());
  EXPECT_EQ(ui::portal_uint(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u))))), 1u)
      << "the Read reply nests the value in two variants";
  EXPECT_EQ(ui::portal_uint(QVariant(2u)), 2u);
  EXPECT_FALSE(ui::portal_uint(QVariant(QStringLiteral("dark"))));
}

}  // namespace
