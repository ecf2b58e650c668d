// The widget kit in real widgets (offscreen): icon_button's colours and inertness, a render that
// sends nothing, the logo and the tab bar's status colours; the icon fonts as the program loads them.

#include "ui/kit.hpp"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QRawFont>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "icon_font.hpp"
#include "settings.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"

namespace {

// Shared by all tests and never destroyed. The fonts are registered right after the application
// object is made, since Qt's font database needs one, and before the first widget asks for a
// glyph.
QApplication& qt() {
  static int argc = 1;
  static char name[] = "widget_kit_test";
  static char* argv[] = {name, nullptr};
  static auto* app = [] {
    auto* a = new QApplication(argc, argv);
    ui::register_icon_fonts();  // as the program does
    return a;
  }();
  return *app;
}

// Sets the light theme before each test, because the mode is shared by the process and the
// expected colours come from the current palette. Whatever the widgets dispatch is collected in
// sent.
class WidgetKit : public ::testing::Test {
 protected:
  void SetUp() override {
    qt();
    settings::set_theme_mode(ThemeMode::Light);
  }
  std::vector<Message> sent;
  ui::Dispatch dispatch = [this](Message m) { sent.push_back(std::move(m)); };
};

// Polishing comes first because a widget that hasn't been shown may not have its style sheet
// applied yet, and its palette would then still hold the inherited colour.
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
  // The colours depend on the enabled flag alone, while a click needs both the flag and a message.
  // The second row shows the difference: full colours on a button that does nothing.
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
    // Qt doesn't deliver mouse clicks to a disabled widget, so three of the four cases must leave
    // sent empty.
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
  // With an icon, the accent colour goes to the glyph and the label keeps the text colour. Without
  // one, the label takes the accent.
  ui::icon_button(b, std::nullopt, "Clear", p.danger, true, Message::ScopeClear{}, 5, 12, 12);
  // Asks whether the glyph would be visible if the button were. isVisible() would be false in
  // either case here, as the button is never shown.
  EXPECT_FALSE(b.glyph_label()->isVisibleTo(&b));
  EXPECT_EQ(label_color(b.text_label()), ui::qcolor(p.danger));
}

TEST_F(WidgetKit, RenderingAgainSendsNothing) {
  const auto& p = theme::palette();
  ui::RowButton b(dispatch);
  ui::PickList list([this](int i) { dispatch(Message::ScopeWindowChanged{static_cast<std::uint8_t>(i)}); });
  for (int i = 0; i < 3; ++i) {
    // The label changes on every pass and the button is disabled on the middle one, so updates of
    // a live widget are covered as well as the first fill.
    ui::icon_button(b, 0xF04B, QString("Run %1").arg(i), p.success, i != 1, Message::ScopeStartStop{}, 5, 12, 12);
    // The selection moves from 0 to 2 by code. A combo box signals such changes as it does a
    // user's, so the list must keep them from its callback.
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
  // Counts the pixels that are more than half opaque. The two bounds, 5% and 50% of the area,
  // catch both an empty image and a filled shape without depending on exact anti-aliasing.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) painted += qAlpha(img.pixel(x, y)) > 128;
  EXPECT_GT(painted, img.width() * img.height() / 20) << "the stroke covers part of the image";
  EXPECT_LT(painted, img.width() * img.height() / 2) << "an open stroke, not a filled box";
  std::unique_ptr<QWidget> w(ui::logo_svg(18));
  EXPECT_EQ(w->width(), 18);
  // The exact height of about 11.7 is rounded to whole pixels for the widget.
  EXPECT_EQ(w->height(), 12);
}

TEST_F(WidgetKit, TabBarSendsTheChosenIdAndFallsBackToTheFirstTab) {
  std::vector<int> chosen;
  ui::TabBar bar(ui::TabBar::Look::Page, 5, 14, [&](int id) { chosen.push_back(id); }, nullptr, "tabs");
  // The selected id 2 matches none of the three tabs, so the choice falls to the first in the
  // list, whose id is 3.
  bar.set_tabs({{3, 0xF201, "SCOPE"}, {1, 0xF176, "TPDO"}, {0, 0xF175, "RPDO"}}, 2);
  EXPECT_EQ(bar.selected_id(), 3) << "an id without a tab highlights the first";
  bar.show();
  // tab() takes an id, not a position: the click sends 0, the id of the last tab, while the tab at
  // position 0 would send 3.
  QTest::mouseClick(bar.tab(0), Qt::LeftButton);
  EXPECT_EQ(chosen, std::vector<int>{0});
}

// Every icon code point written in the studio's code (the icon fonts' private-use ranges), with
// the source line it was first seen on. Masks and range bounds (lines with operators) are not icons.
std::map<char32_t, QString> icon_code_points_in_sources() {
  std::map<char32_t, QString> found;
  // Matches 0xEA00 to 0xEFFF and 0xF000 to 0xF2FF, written with capital hex digits and no further
  // digits. An icon written any other way is not checked.
  const QRegularExpression literal(QStringLiteral("\\b0x(E[A-F]|F[0-2])[0-9A-F]{2}\\b"));
  // One of these characters anywhere on the line is enough to skip it, including the > of an arrow
  // or a template. An icon that should be checked has to stand on a line without them.
  const QRegularExpression arithmetic(QStringLiteral("[&|<>]|=="));
  QDirIterator it(QStringLiteral(ORV_SOURCE_DIR "/apps/orv-studio/src"), {"*.cpp", "*.hpp"}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.contains(QStringLiteral("/icon_font."))) continue;  // the stand-in table, by design absent glyphs
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    int n = 0;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
      // Counted before the skip below, so that the reported line numbers stay right.
      ++n;
      if (line.contains(arithmetic)) continue;
      for (auto m = literal.globalMatch(line); m.hasNext();) {
        const char32_t cp = m.next().captured(0).toUInt(nullptr, 16);
        // emplace keeps the entry already there, so later uses of the same icon don't replace the
        // place reported. The path is cut to its last folder and file name.
        found.emplace(cp, QStringLiteral("%1:%2").arg(path.section('/', -2)).arg(n));
      }
    }
  }
  return found;
}

// All three files must be present. With only some of them, the icon test would report missing
// glyphs that are really a missing installation.
bool icon_fonts_installed() {
  for (const char* name : {"fa-solid-900.ttf", "codicon.ttf", "bootstrap-icons.woff"})
    if (!std::filesystem::exists(std::filesystem::path(icon_font::kInstalledDir) / name)) return false;
  return true;
}

// The physical font Qt draws `family` with, and whether that font itself (not a fallback) has `cp`.
bool drawn_from(const QString& family, char32_t cp, QString* used) {
  // Turns the family name into the font that Qt really picks, after substitution. The name is
  // handed back even when the result is false, so that a failure message can show which font was
  // used.
  const QRawFont raw = QRawFont::fromFont(ui::pixel_font(13, QFont::substitute(family)));
  *used = raw.familyName();
  return raw.isValid() && raw.supportsCharacter(cp) && ui::has_glyph(family, cp);
}

TEST_F(WidgetKit, EveryIconTheViewsUseIsInTheFontItsFamilyNames) {
  if (!icon_fonts_installed()) GTEST_SKIP() << "scripts/setup.sh did not fetch the icon fonts";
  const auto used = icon_code_points_in_sources();
  // Without this the test could pass by finding no icons at all, for example after a change to the
  // pattern. The two code points lie on either side of U+ED00, so both families are represented.
  ASSERT_TRUE(used.contains(0xEA77) && used.contains(0xF2F9)) << "the toolbar's refresh and Reset Node icons are found";
  for (const auto& [cp, where] : used) {
    // Codicons sit below U+ED00, where the Font Awesome range the views use begins.
    const bool codicon = cp < 0xED00;
    const QString family = codicon ? ui::codicon_family() : ui::awesome_family();
    // The text drawn may use another code point than the one in the source, so the font is
    // searched for the one shown, and a failure names both.
    const QString text = ui::glyph_text(cp);
    const char32_t shown = text.toUcs4().value(0);
    QString font;
    EXPECT_TRUE(drawn_from(family, shown, &font))
        << std::hex << "U+" << unsigned(cp) << " (shown as U+" << unsigned(shown) << ") at " << where.toStdString()
        << ": not in " << family.toStdString() << ", drawn from \"" << font.toStdString() << "\"";
    EXPECT_NE(font, QStringLiteral("FontAwesome")) << where.toStdString() << ": the 4.7 fallback is in use";
  }
  QString font;
  EXPECT_TRUE(drawn_from(ui::qstr(icon_font::kBootstrapFamily), 0xF101, &font)) << font.toStdString();
}

TEST_F(WidgetKit, EmojiInTheCatalogueHaveAColourFont) {
  // Covers only this block of emoji; symbols outside it are not checked.
  const QRegularExpression emoji(QStringLiteral("[\\x{1F300}-\\x{1FAFF}]"));
  for (const char* file : {"en.tsv", "zh-CN.tsv"}) {
    QFile f(QStringLiteral(ORV_SOURCE_DIR "/locales/") + QLatin1String(file));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
    const QString all = QString::fromUtf8(f.readAll());
    int seen = 0;
    for (auto m = emoji.globalMatch(all); m.hasNext(); ++seen) {
      // These characters lie beyond U+FFFF and take two units in a QString, so the pair is joined
      // into one code point before the font is asked.
      const char32_t cp = m.next().captured(0).toUcs4().value(0);
      QString font;
      EXPECT_TRUE(drawn_from(QStringLiteral("Noto Color Emoji"), cp, &font))
          << file << ": U+" << std::hex << unsigned(cp) << " drawn from \"" << font.toStdString() << "\"";
    }
    EXPECT_GT(seen, 0) << file << ": the close-device and node-picker labels carry emoji";
  }
}

}  // namespace
