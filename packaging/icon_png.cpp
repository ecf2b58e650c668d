// Writes the window icon, drawn at compile time, as the PNG the desktop entry names.
//
//   orv-icon-png OUT.png

#include <QImage>

#include <cstdio>

#include "window_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv-icon-png OUT.png\n");
    return 2;
  }
  const auto icon = window_icon_rgba();
  const QImage image(icon.data(), static_cast<int>(kWindowIconSide), static_cast<int>(kWindowIconSide),
                     QImage::Format_RGBA8888);
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "orv-icon-png: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
