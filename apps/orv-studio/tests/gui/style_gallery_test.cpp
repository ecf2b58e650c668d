// The style gallery in a real window: colours sampled from grabbed images against the palette in
// both themes, and the same widgets restyled by a theme switch.

#include "ui/style_gallery.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "settings.hpp"

namespace {

using gui_test::describe;
using gui_test::near;
using gui_test::sample;

// Finds a part by object name at any depth below root. A missing one is recorded as a failure but
// null still comes back, so the caller has to check before use.
QWidget* part(QWidget& root, const char* name) {
  auto* w = root.findChild<QWidget*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Grabs the gallery once and takes every sample from that image. The five lookups run before the
// one ASSERT_TRUE, so a single run names each missing part; the assert leaves this helper only,
// and the test goes on to its next theme.
void expect_colours(QWidget& gallery, const theme::StudioPalette& p, const char* theme_name) {
  SCOPED_TRACE(theme_name);
  const QImage img = gallery.grab().toImage();
  img.save(gui_test::shot_dir() + QStringLiteral("/style-gallery-%1.png").arg(QLatin1String(theme_name)));
  auto* outline = part(gallery, "gallery-outline-button");
  auto* row0 = part(gallery, "gallery-striped-row-0");
  auto* row1 = part(gallery, "gallery-striped-row-1");
  auto* card = part(gallery, "gallery-dialog-card");
  auto* head = part(gallery, "gallery-dialog-card-head");
  ASSERT_TRUE(outline && row0 && row1 && card && head);
  struct Probe {
    const char* what;
    QWidget* w;
    QPoint at;
    theme::Color want;
  };
  // Points are in each widget's own coordinates. y = 0 at mid-width lands on the top border, clear
  // of the corners; x = 3 or 4 at mid-height lands just inside the left edge.
  const Probe probes[] = {
      {"outline button border", outline, {outline->width() / 2, 0}, p.accent},
      {"outline button inside", outline, {3, outline->height() / 2}, p.background},
      {"striped row 0", row0, {4, row0->height() / 2}, p.surface_raised},
      {"striped row 1", row1, {4, row1->height() / 2}, p.background},
      {"dialog card border", card, {card->width() / 2, 0}, p.border},
      {"dialog card header", head, {4, head->height() / 2}, p.surface_raised},
  };
  for (const auto& pr : probes) {
    const QColor got = sample(img, &gallery, pr.w, pr.at);
    EXPECT_TRUE(near(got, pr.want)) << pr.what << ": " << describe(got) << " want " << describe(pr.want);
  }
}

TEST(StyleGallery, SampledColoursFollowThePaletteAndATheThemeSwitch) {
  gui_test::qt();
  settings::set_theme_mode(ThemeMode::Light);
  ui::StyleGallery gallery;
  gallery.resize(900, 560);
  gallery.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
  expect_colours(gallery, theme::kLight, "light");

  settings::set_theme_mode(ThemeMode::Dark);
  gallery.render();  // the same widgets, restyled
  expect_colours(gallery, theme::kDark, "dark");

  // System mode follows the flag set on the next line, so the result does not depend on the
  // desktop running the test. The gallery was dark just before, so light samples prove that it was
  // restyled.
  settings::set_theme_mode(ThemeMode::System);
  theme::set_system_theme_dark(false);
  gallery.render();
  expect_colours(gallery, theme::kLight, "system-light");
}

}  // namespace
