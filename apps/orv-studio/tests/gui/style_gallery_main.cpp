// style_gallery [folder]: shows every widget style in a window, light and then dark, and writes
// style-gallery-light.png and style-gallery-dark.png into the folder (default: the current one).

#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "settings.hpp"
#include "ui/fonts.hpp"
#include "ui/style_gallery.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::register_icon_fonts();
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  settings::set_theme_mode(ThemeMode::Light);
  ui::StyleGallery gallery;
  gallery.resize(900, 560);
  gallery.show();
  int failures = 0;
  QTimer::singleShot(200, [&] {
    failures += !gallery.grab().save(dir + QStringLiteral("/style-gallery-light.png"));
    settings::set_theme_mode(ThemeMode::Dark);
    gallery.render();
    failures += !gallery.grab().save(dir + QStringLiteral("/style-gallery-dark.png"));
    app.quit();
  });
  app.exec();
  if (failures) std::fprintf(stderr, "style_gallery: could not write the images into %s\n", qPrintable(dir));
  return failures ? 1 : 0;
}
