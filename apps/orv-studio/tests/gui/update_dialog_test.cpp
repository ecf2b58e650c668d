// The update dialog and the Settings dialog's update section in the real main window, against a
// loopback TLS release server: menu, check, download with its progress bar, staged, closing, the
// automatic-check box, a not-writable installation; screenshots in both themes.

#include "update/update_view.hpp"

#include <QMenu>
#include <QTest>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "../support/release_server.hpp"
#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "ui/shell.hpp"
#include "ui/style.hpp"

namespace {

using update::UpdateStatus;

/// Holds the download after its first progress report until the test lets it go, so that the
/// bar is seen however fast the loopback transfer is.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It is never set back to false, so after one release() each later wait() returns
  // at once, in further downloads of the same test too.
  bool open = false;
  // The predicate covers a release() that came before the wait as well as a spurious wake-up.
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // Set under the lock, so that a waiter cannot test the flag, miss the change and then sleep
      // through the notification.
      const std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Runs a real shell and window on a temporary home. SetUp() builds no shell: a test first prepares
// the release, the config file or the last-apply record, and then calls start(), which loads the
// update state.
class UpdateDialogGui : public TempHomeTest {
 protected:
  // Locale and theme are global and outlive a test: the two-language test ends in zh-CN. So both
  // are set again here.
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    rel.configure();
  }
  // The gate opens before the shell is destroyed, as a download callback may still be waiting in
  // it, and the shell goes before the temporary home is taken down.
  void TearDown() override {
    gate->release();  // never leave a download thread parked
    shell.reset();
    TempHomeTest::TearDown();
  }
  void start(update::InstallLayout layout = update::InstallLayout::Portable, bool zh = false) {
    App app;
    app.shell.lang_zh = zh;
    app.update_state = update::UpdateState::load();
    // The install paths lie under the temporary root and the layout is handed in, so a test picks
    // the case instead of depending on how this machine is set up.
    app.update_state.install = update::InstallInfo{root_ / "inst" / "orv-studio", root_ / "inst", layout};
    auto real = update::UpdateServices::real(rel.http());
    app.update_state.services = real;
    // Only the download is wrapped; the other services stay real. The closure holds its own
    // shared_ptr to the gate, so the gate lives as long as the service does.
    app.update_state.services.download = [download = real.download, gate = gate](
                                             const update::AppRelease& r, const std::filesystem::path& dir,
                                             const orv_update::http::ProgressFn& progress,
                                             const std::shared_ptr<const std::atomic<bool>>& cancel) {
      return download(
          r, dir,
          [&](std::uint64_t n, std::optional<std::uint64_t> total) {
            // Reports first and blocks second. The other way round, the test would wait for a
            // progress figure that the parked thread had not yet delivered.
            progress(n, total);
            gate->wait();
          },
          cancel);
    };
    shell = std::make_unique<ui::Shell>(std::move(app));
    shell->start(Task{});
    window().resize(1256, 691);
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  ui::MainWindow& window() { return shell->window(); }
  const update::UpdateState& state() { return shell->app().update_state; }
  // Returns hidden widgets too, so visibility is checked separately. A widget with the right name
  // but not of type W counts as missing.
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString label_of(const char* button) { return find<ui::RowButton>(button)->text_label()->text(); }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }
  /// The texts of the dialog's visible lines, one per line.
  QString shown_lines() {
    QString shown;
    for (const char* line : {"update-line-0", "update-line-1", "update-line-2"})
      if (auto* l = find<QLabel>(line); l->isVisible()) shown += l->text() + "\n";
    return shown;
  }
  void check_from_menu() {
    QTest::mouseClick(find<QWidget>("toolbar-menu"), Qt::LeftButton);
    auto* popup = find<QMenu>("toolbar-menu-popup");
    QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 5000);
    QTest::mouseClick(find<QWidget>("menu-check-update"), Qt::LeftButton);
  }
  // Polls the application state while the event loop runs. A status that already holds passes at
  // once, so a test expecting the same status again must first wait for some other sign of the new
  // check.
  void wait_status(UpdateStatus s) {
    QTRY_VERIFY_WITH_TIMEOUT(state().status == s, 20000);
    QTest::qWait(60);  // one more Tick renders
  }
  // Noop changes nothing itself; it gives the shell a message to process, so that the window is
  // drawn in the new theme.
  void switch_theme(ThemeMode mode) {
    settings::set_theme_mode(mode);
    shell->dispatch(Message::Noop{});
  }
  /// Card body and bar sampled against the palette in force.
  void check_colours(const char* shot) {
    const QImage img = window().grab().toImage();
    img.save(gui_test::shot_dir() + "/" + shot);
    const auto& p = theme::palette();
    auto* body = find<QWidget>("update-dialog-body");
    const QColor card = gui_test::sample(img, &window(), body, QPoint(6, body->height() / 2));
    EXPECT_TRUE(gui_test::near(card, theme::dialog_card_style(p).body_fill))
        << shot << ": card " << gui_test::describe(card);
    auto* bar = shell->window().overlay()->update_dialog()->bar();
    const QColor filled = gui_test::sample(img, &window(), bar, QPoint(3, 15));
    const QColor track = gui_test::sample(img, &window(), bar, QPoint(bar->width() - 4, 15));
    EXPECT_TRUE(gui_test::near(filled, p.accent)) << shot << ": bar " << gui_test::describe(filled);
    EXPECT_TRUE(gui_test::near(track, p.hover)) << shot << ": track " << gui_test::describe(track);
  }

  ReleaseServer rel;
  // Shared with the download wrapper made in start().
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Null until start(), so window(), state() and find() work only after it. Declared last, it is
  // destroyed before the gate and the server.
  std::unique_ptr<ui::Shell> shell;
};

TEST_F(UpdateDialogGui, CheckDownloadStageAndClose) {
  // Incompressible, so that the package arrives in several reports.
  std::string program;
  // Seed of a xorshift generator, which gives the same bytes on every run. It must not be zero:
  // shifts and XORs of zero stay zero, and the program would be 300000 equal bytes that compress
  // to almost nothing.
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 300000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    program.push_back(static_cast<char>(x & 0xFF));
  }
  rel.package = test_archives::build(test_archives::Kind::Zip, {test_archives::file("orv-studio", program, 0755)});
  rel.offer("0.2.0");
  start();

  check_from_menu();
  wait_status(UpdateStatus::Available);
  ASSERT_TRUE(find("update-dialog")->isVisible());
  EXPECT_EQ(text_of("update-title"), "Software update");
  EXPECT_EQ(text_of("update-current-version"), "Current version: 0.1.2");
  EXPECT_EQ(text_of("update-line-0"), "New version 0.2.0 is available");
  EXPECT_EQ(text_of("update-line-2"), "Faster scope");
  EXPECT_EQ(label_of("update-button-0"), "Download & update");
  EXPECT_EQ(label_of("update-button-1"), "Skip this version");
  EXPECT_TRUE(find("update-button-1")->isVisible());

  QTest::mouseClick(find<QWidget>("update-button-0"), Qt::LeftButton);
  // Waits for a first non-zero report, not just for the Downloading status, which can come
  // earlier. From here the gate holds the transfer, so the byte count stays still while label and
  // state are compared.
  QTRY_VERIFY_WITH_TIMEOUT(state().progress && state().progress->first > 0, 20000);
  QTest::qWait(60);
  EXPECT_EQ(state().status, UpdateStatus::Downloading);
  EXPECT_EQ(text_of("update-line-0"), "Downloading update…");
  EXPECT_TRUE(find("update-progress")->isVisible());
  EXPECT_EQ(text_of("update-line-1").toStdString(),
            std::to_string(state().progress->first) + " / " + std::to_string(rel.package.size()) + " bytes");
  EXPECT_FALSE(find("update-button-0")->isVisible()) << "no buttons while downloading";
  check_colours("update-dialog-light.png");
  switch_theme(ThemeMode::Dark);
  check_colours("update-dialog-dark.png");
  switch_theme(ThemeMode::Light);

  gate->release();
  wait_status(UpdateStatus::Staged);
  EXPECT_EQ(text_of("update-line-0"), "Version 0.2.0 is ready. Restart to finish updating.");
  EXPECT_EQ(label_of("update-button-0"), "Restart now");
  EXPECT_FALSE(find("update-progress")->isVisible());

  QTest::keyClick(&window(), Qt::Key_Escape);
  // The state closes first and the widget follows when it is next drawn, hence two waits.
  QTRY_VERIFY_WITH_TIMEOUT(!state().dialog_open, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(!find("update-dialog")->isVisible(), 5000);

  // A new check takes the status from Staged back to Available, yet the staged release must
  // survive it, as the last line verifies.
  shell->dispatch(Message::Update{update::UpdateMessage::Check{}});  // opens on the check
  wait_status(UpdateStatus::Available);
  ASSERT_TRUE(find("update-dialog")->isVisible());
  QTest::mouseClick(find<QWidget>("update-close"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!find("update-dialog")->isVisible(), 5000);
  EXPECT_TRUE(state().staged) << "the staged release stays";
}

TEST_F(UpdateDialogGui, NotWritableInstallationOffersOnlyRetry) {
  start(update::InstallLayout::NotWritable);
  check_from_menu();
  // The layout does not stop the check: the release is still found, and only the text and the
  // buttons differ.
  wait_status(UpdateStatus::Available);
  EXPECT_EQ(text_of("update-line-1"),
            "This is a system-package install. Please update with your package manager.");
  EXPECT_EQ(label_of("update-button-0"), "Retry");
  EXPECT_FALSE(find("update-button-1")->isVisible());
  // Counted before the click because the status is Available already. Without a new request to
  // wait for, the next wait_status() would pass on the old result.
  const auto requests = rel.server.requests().size();
  QTest::mouseClick(find<QWidget>("update-button-0"), Qt::LeftButton);  // Retry checks again
  QTRY_VERIFY_WITH_TIMEOUT(rel.server.requests().size() > requests, 20000);
  wait_status(UpdateStatus::Available);
  EXPECT_FALSE(find("update-button-1")->isVisible());
}

TEST_F(UpdateDialogGui, SettingsSectionSavesTheBoxAndShowsTheLastResult) {
  write_config("skipped_update_version = \"0.1.9\"\nfirmware_url = \"" + rel.manifest_url() + "\"\n");
  const auto dir = *orv_common::paths::updates_dir();
  // Records a failed update with a Chinese detail. The English window translates the sentence
  // around the detail and shows the detail itself unchanged.
  ASSERT_TRUE(orv_update::apply::write_last_apply(orv_update::apply::last_apply_path(dir), "0.2.0", false,
                                                  std::string("备份失败: a -> b")));
  start();
  shell->dispatch(Message::ShowSettings{});
  auto* box = find<update::TickBox>("update-auto-check");
  QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), 5000);
  EXPECT_TRUE(box->on());
  EXPECT_EQ(box->text(), "Check for updates on startup");
  EXPECT_EQ(text_of("update-settings-title"), "Software update");
  EXPECT_EQ(text_of("update-skipped"), "Skipped version: 0.1.9");
  EXPECT_EQ(text_of("update-last-failed"), "Last update to 0.2.0 failed: 备份失败: a -> b");

  QTest::mouseClick(box, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!box->on(), 5000);
  // Loads the config anew, so this proves that the click was saved and not merely shown in the
  // box.
  EXPECT_FALSE(orv_common::config::load().auto_check_update);
  EXPECT_EQ(orv_common::config::load().skipped_update_version, "0.1.9") << "the other preference is kept";

  QTest::mouseClick(find<QWidget>("update-clear-skipped"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!find("update-skipped")->isVisible(), 5000);
  EXPECT_EQ(orv_common::config::load().skipped_update_version, "");

  shell->dispatch(Message::ToggleLanguage{true});
  QTRY_VERIFY_WITH_TIMEOUT(box->text() != "Check for updates on startup", 5000);
}

// True from U+2E80 upwards, where the CJK blocks begin. The ellipsis in "Downloading update…" is
// U+2026 and does not count, while 备 (U+5907) does. An empty string gives false.
bool shown_has_cjk(const QString& s) {
  return std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() >= 0x2E80; });
}

// A bad manifest and a package without the program were said in Chinese in the English window.
TEST_F(UpdateDialogGui, ABadManifestAndABadPackageAreSaidInTheWindowsLanguage) {
  struct Case {
    const char* locale;
    const char* bad_entry;
    const char* no_program;
  };
  // Both texts are matched as parts of the shown lines, so whatever follows the final colon in
  // no_program is left open.
  const Case cases[] = {
      {"en", R"(Manifest entry lacks a url: softwares[0] (name="orv-studio"))", "No orv-studio[.exe] found in the package: "},
      {"zh-CN", R"(清单条目缺少 url: softwares[0] (name="orv-studio"))", "更新包内未找到 orv-studio[.exe]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const bool zh = std::string_view(c.locale) == "zh-CN";
    // The language is set in two places, the global locale here and lang_zh of the App through
    // start(); both have to agree.
    i18n::set_locale(c.locale);
    // The url is a single blank, which must count as lacking, while the hash has the full 64
    // digits, so the url is what gets reported. The second pass needs this route again, since the
    // first one ended with a good manifest on offer.
    rel.server.route("/manifest.json",
                     sim::HttpResponse::ok(R"({"softwares":[{"name":"orv-studio","version":"0.2.0","platform":)"
                                           R"("linux-x86_64","kind":"portable","url":" ","sha256":")" +
                                           std::string(64, 'a') + R"("}]})"));
    start(update::InstallLayout::Portable, zh);
    check_from_menu();
    wait_status(UpdateStatus::Failed);
    QString shown = shown_lines();
    EXPECT_TRUE(shown.contains(QString::fromUtf8(c.bad_entry))) << shown.toStdString();
    EXPECT_EQ(shown_has_cjk(shown), zh) << shown.toStdString();

    // A whole manifest, for a package that holds no program: Retry, then Download.
    rel.package = test_archives::build(test_archives::Kind::Zip, {test_archives::file("res/version.txt", "0.2.0")});
    rel.offer("0.2.0");
    // Nobody looks at the bar here, so the gate opens before the download starts.
    gate->release();
    // The same button is Retry after a failure and Download once a release is available, so the
    // wait between the two clicks decides which action the second one triggers.
    QTest::mouseClick(find<QWidget>("update-button-0"), Qt::LeftButton);
    wait_status(UpdateStatus::Available);
    QTest::mouseClick(find<QWidget>("update-button-0"), Qt::LeftButton);
    wait_status(UpdateStatus::Failed);
    shown = shown_lines();
    EXPECT_TRUE(shown.contains(QString::fromUtf8(c.no_program))) << shown.toStdString();
    EXPECT_EQ(shown_has_cjk(shown), zh) << shown.toStdString();
    // Ends this pass's window before the next start(), which would otherwise build the new shell
    // while the old one still exists.
    shell.reset();
  }
}

// An address that is not https was refused in Chinese ("只允许 https 地址") in the English window.
TEST_F(UpdateDialogGui, APlainHttpAddressIsRefusedInTheWindowsLanguage) {
  // The update check reads its manifest address from firmware_url, so this must be written before
  // start().
  write_config("firmware_url = \"http://127.0.0.1:9/manifest.json\"\n");
  start();
  check_from_menu();
  wait_status(UpdateStatus::Failed);
  ASSERT_TRUE(find("update-dialog")->isVisible());
  const QString shown = shown_lines();
  EXPECT_TRUE(shown.contains("Only https addresses are allowed")) << shown.toStdString();
  EXPECT_FALSE(shown_has_cjk(shown)) << "a CJK character in: " << shown.toStdString();
  EXPECT_TRUE(rel.server.requests().empty()) << "nothing was fetched";
}

// A catalogue on this machine, which the README recommends and the firmware fetch takes, was
// refused by the update check: "Only https addresses are allowed".
TEST_F(UpdateDialogGui, ALocalCatalogueIsCheckedAsTheFirmwareFetchTakesIt) {
  const auto file = root_ / "releases.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // check reads it. The package url still points at the server, where a download would show up as
  // a request.
  std::ofstream(file) << R"({"softwares":[{"name":"orv-studio","version":"0.2.0","platform":"linux-x86_64",)"
                      << R"("kind":"portable","url":")" << rel.server.url("/pkg.zip") << R"(","sha256":")"
                      << orv_update::stage::sha256_hex(rel.package) << R"(","size":)" << rel.package.size() << "}]}";
  // A bare path without a scheme, which the check must take as a local file.
  write_config("firmware_url = \"" + file.string() + "\"\n");
  start();
  check_from_menu();
  wait_status(UpdateStatus::Available);
  EXPECT_TRUE(rel.server.requests().empty()) << "the catalogue came from the file";
}

}  // namespace
