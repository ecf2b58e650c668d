/*
 * Runs the shell with a real Qt event loop and checks what a user would notice: timers, Escape,
 * closing, the status bar, and settings that can't be saved. Messages go in through dispatch or
 * through simulated clicks and keys, and the result is read from the App state and from widgets
 * found by object name. Some effects are immediate and others wait for a later turn of the loop,
 * so the tests check directly for the first kind and poll for the second. Locale and theme mode
 * are shared by the whole process, so tests that depend on them set them first.
 */
#include "ui/shell.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDBusVariant>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "../support/qt_wait.hpp"
#include <QTimer>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "orv_common/i18n.hpp"
#include "status_bar_view.hpp"

namespace {

// Qt allows one application object per process, so the tests share this one. argc and argv are
// static because QApplication keeps referring to them for as long as it lives.
QApplication& shell_app() {
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's input devices must not be torn down by the exit handlers after it.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// The base fixture is set up first, so its environment is in place before the application object
// is created.
class ShellTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    shell_app();
  }
  // Lists the active timers among the shell's children at any depth. The result is sorted because
  // the order of the children is of no interest; a timer that isn't a descendant of the shell is
  // not seen.
  static std::vector<int> running_intervals(const ui::Shell& shell) {
    std::vector<int> out;
    for (auto* t : shell.findChildren<QTimer*>())
      if (t->isActive()) out.push_back(t->interval());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The Tick and the engine tick each woke the idle window every 50 ms: twice the wake-ups needed.
TEST_F(ShellTest, IdleRunsOneFiftyMsTimerForBothTicks) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  EXPECT_EQ(running_intervals(shell), (std::vector<int>{50}));
  // Handling a message may bring the timers up to date again. After both messages there must still
  // be a single timer.
  shell.dispatch(Message::Tick{});
  shell.dispatch(Message::ShowAbout{});
  EXPECT_EQ(running_intervals(shell), (std::vector<int>{50})) << "running timers are kept, not restarted twice";
  // The shared timer still delivers the Tick.
  const auto ticks = shell.app().shell.perf.serial_tick_count;
  QTRY_VERIFY_WITH_TIMEOUT(shell.app().shell.perf.serial_tick_count >= ticks + 2, 5000);
}

// Opens two dialogs and sends the key to the status bar rather than to either of them, so the
// Escape must be caught whichever widget has it.
TEST_F(ShellTest, EscapeFilterClosesTheDialogOnTheNextTurn) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  shell.window().show();
  shell.dispatch(Message::ShowAbout{});
  shell.dispatch(Message::ToggleLssDialog{});
  ASSERT_TRUE(shell.app().shell.dialogs.about);

  QTest::keyClick(shell.window().status_bar(), Qt::Key_Escape);
  EXPECT_TRUE(shell.app().shell.dialogs.about) << "decided on the next turn of the loop, not inside the filter";
  QTRY_VERIFY_WITH_TIMEOUT(!shell.app().shell.dialogs.about, 1000);
  EXPECT_FALSE(shell.app().shell.dialogs.lss) << "every open dialog's Escape message is sent";

  QTest::keyClick(shell.window().status_bar(), Qt::Key_A);
  // Gives a wrongly deferred decision its turn to run. Without this the check below would pass too
  // early.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell.app().shell.dialogs.about);
}

TEST_F(ShellTest, CloseRequestClosesTheWindowEightyMsLater) {
  ui::Shell shell{App{}};
  shell.start(Task{});
  shell.window().show();
  // Started before the close request, so the measured time can't come out shorter than the real
  // delay. The 2000 ms below is only a time limit for a slow machine.
  QElapsedTimer clock;
  clock.start();
  shell.window().close();  // the window's close button
  EXPECT_TRUE(shell.window().isVisible()) << "never closes by itself";
  // The state changes at once, while the window is still visible and waiting for its delay to end.
  EXPECT_EQ(shell.app().shell.status_text, "Serial port closed");
  QTRY_VERIFY_WITH_TIMEOUT(!shell.window().isVisible(), 2000);
  EXPECT_GE(clock.elapsed(), 80);
}

TEST_F(ShellTest, StatusBarRenderSendsNothingAndButtonsSendTheirMessages) {
  std::vector<Message> sent;
  StatusBarView bar([&](Message m) { sent.push_back(std::move(m)); });
  App app;
  app.shell.status_text = "Ready";
  // Repeated renders, and then one with another language, must not look like user actions. A
  // button that sent a message while being filled in could start a loop of render and update.
  for (int i = 0; i < 3; ++i) bar.render(app);
  app.shell.lang_zh = true;
  bar.render(app);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(bar.language_button()->text(), "中文");
  EXPECT_EQ(bar.status_label()->text(), "Ready");

  bar.language_button()->click();
  bar.theme_button()->click();
  // The button shows the language in use, but its message carries the one to switch to: lang_zh is
  // true here, so the click sends false.
  EXPECT_EQ(sent, (std::vector<Message>{Message::ToggleLanguage{false}, Message::CycleTheme{}}));
}

TEST_F(ShellTest, ThemeButtonGlyphFollowsTheMode) {
  StatusBarView bar([](Message) {});
  App app;
  const std::pair<ThemeMode, char32_t> modes[] = {
      {ThemeMode::System, 0xF108}, {ThemeMode::Dark, 0xF185}, {ThemeMode::Light, 0xF186}};
  for (const auto& [mode, glyph] : modes) {
    // The mode is changed in the settings and not in App, which stays the same object throughout:
    // render must read the mode from there.
    settings::set_theme_mode(mode);
    bar.render(app);
    EXPECT_EQ(bar.theme_button()->glyph(), glyph);
  }
}

// A settings change that could not be saved looked saved ("Theme: Dark"); only standard error
// knew. Here config.toml is a folder, which is never written over.
// In the Chinese window the reason came half in English ("…无法读取，未覆盖: Is a directory").
TEST_F(ShellTest, ASettingThatCannotBeSavedSaysSoInTheDialogAndTheStatusLine) {
  // A folder at the config path makes every save fail, whatever rights the test runs with.
  std::filesystem::create_directories(config_file());
  struct Case {
    const char* locale;
    std::string said;
  };
  const std::string path = config_file().string();
  const Case cases[] = {
      {"en", "Settings not saved (the change stays in effect until the program ends): " + path +
                 " cannot be read and was left as it is: Is a directory"},
      {"zh-CN", "设置未保存（本次运行期间更改仍然有效）：" + path + " 无法读取，未覆盖: 是文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    i18n::set_locale(c.locale);
    // Needed on each pass, because the pass before left the mode at Dark. The combo box must start
    // at index 2 for the single Up key below to reach Dark.
    settings::set_theme_mode(ThemeMode::System);
    App app;
    // The flag in App has to agree with the locale set above, since the shell is built from both.
    app.shell.lang_zh = std::string_view(c.locale) == "zh-CN";
    ui::Shell shell{std::move(app)};
    shell.start(Task{});
    shell.window().resize(1256, 691);
    shell.window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
    // Looks widgets up by object name, so renaming one in the views breaks this test.
    auto find = [&](const char* name) { return shell.window().findChild<QWidget*>(QString::fromLatin1(name)); };

    QTest::mouseClick(find("toolbar-menu"), Qt::LeftButton);
    auto* menu = shell.window().findChild<QMenu*>("toolbar-menu-popup");
    ASSERT_NE(menu, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    QTest::mouseClick(find("menu-settings"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(shell.app().shell.dialogs.settings, 5000);
    auto* error = qobject_cast<QLabel*>(find("settings-save-error"));
    ASSERT_NE(error, nullptr);
    // The label exists from the start but is hidden until a save fails.
    EXPECT_FALSE(error->isVisible());

    auto* theme = qobject_cast<QComboBox*>(find("settings-theme"));
    ASSERT_NE(theme, nullptr);
    ASSERT_EQ(theme->currentIndex(), 2) << "Follow System";
    QTest::mouseClick(theme, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(theme->view()->isVisible(), 5000);
    // The keys go to the popup's list, not to the combo box: Up moves from index 2 to Dark, and
    // Return confirms it.
    QTest::keyClick(theme->view(), Qt::Key_Up);
    QTest::keyClick(theme->view(), Qt::Key_Return);
    // The new mode is in effect although it couldn't be saved, just as the message tells the user.
    QTRY_VERIFY_WITH_TIMEOUT(settings::theme_mode() == ThemeMode::Dark, 5000);

    EXPECT_EQ(shell.app().shell.status_text, c.said);
    QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 5000);
    // Only the part from the path onwards is looked for in the dialog, so its wording before the
    // path may differ from the status line.
    const auto why = c.said.substr(c.said.find(path));
    EXPECT_NE(error->text().toStdString().find(why), std::string::npos) << error->text().toStdString();
    EXPECT_TRUE(std::filesystem::is_directory(config_file())) << "left as it was";
  }
  i18n::set_locale("en");
}

// Switching the English window to Chinese with config.toml a folder read "设置未保存（本次运行期间
// 更改仍然有效）：… cannot be read and was left as it is: Is a directory": the save's reason was
// made before the switch. Both ways, the whole line is in the language chosen.
TEST_F(ShellTest, TheLanguageSwitchSaysItsOwnSaveFailureInTheNewLanguage) {
  std::filesystem::create_directories(config_file());
  const std::string path = config_file().string();
  i18n::set_locale("en");
  App app;
  ui::Shell shell{std::move(app)};
  shell.start(Task{});
  shell.window().resize(1256, 691);
  shell.window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
  auto* button = shell.window().findChild<QPushButton*>("language-button");
  ASSERT_NE(button, nullptr);
  // The steps depend on each other: the window starts in English, the first click goes to Chinese
  // and the second goes back. Both run in one window, so the second also shows that the first
  // message was replaced.
  const std::pair<bool, std::string> steps[] = {
      {true, "设置未保存（本次运行期间更改仍然有效）：" + path + " 无法读取，未覆盖: 是文件夹"},
      {false, "Settings not saved (the change stays in effect until the program ends): " + path +
                  " cannot be read and was left as it is: Is a directory"},
  };
  for (const auto& [zh, said] : steps) {
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(shell.app().shell.lang_zh == zh, 5000);
    EXPECT_EQ(shell.app().shell.status_text, said);
    auto* status = shell.window().findChild<QLabel*>("status-line");
    ASSERT_NE(status, nullptr);
    // The line may be cut to the window's width; what it shows begins as the text does.
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QString::fromStdString(said.substr(0, said.find(path)))), 5000);
  }
  i18n::set_locale("en");
}

// Of the three values tried, only 1 means dark; 0 is no preference and 2 prefers light.
// portal_uint unwraps nested variants, takes a bare number as it is, and gives no value for a
// string.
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
