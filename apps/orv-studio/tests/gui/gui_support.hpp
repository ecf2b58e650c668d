#pragma once
// Shared pieces of the GUI tests on the test run's X server: the application object, colour
// sampling of grabbed images and where screenshots go.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "../support/qt_wait.hpp"
#include "message.hpp"
#include "plot/plot_view.hpp"
#include "theme/theme.hpp"
#include "ui/fonts.hpp"

namespace gui_test {

inline QApplication& qt() {
  static int argc = 1;
  static char name[] = "orv-gui-test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's input devices must not be torn down by the exit handlers after it.
  static auto* app = [] {
    plot::PlotView::install_default_format();  // as the program does: GL 3.3 core for the plots
    auto* a = new QApplication(argc, argv);
    ui::register_icon_fonts();  // as the program does: the views' glyphs come from these
    return a;
  }();
  return *app;
}

/// Whether `got` is within `tol` of `want` on every channel.
inline bool near(QColor got, const theme::Color& want, int tol = 4) {
  const auto b = want.bytes();
  return std::abs(got.red() - b[0]) <= tol && std::abs(got.green() - b[1]) <= tol && std::abs(got.blue() - b[2]) <= tol;
}

inline std::string describe(QColor c) {
  return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}
inline std::string describe(const theme::Color& c) {
  const auto b = c.bytes();
  return std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]);
}

/// The colour at `at` (in `w`'s coordinates) of an image grabbed from `root`.
inline QColor sample(const QImage& img, const QWidget* root, const QWidget* w, QPoint at) {
  const QPoint p = w->mapTo(root, at) * img.devicePixelRatio();
  return img.pixelColor(p);
}

/// The folder for screenshots: ORV_GUI_SHOTS, else gui-shots in the build tree.
inline QString shot_dir() {
  const char* env = std::getenv("ORV_GUI_SHOTS");
  QString dir = env && *env ? QString::fromLocal8Bit(env) : QStringLiteral(ORV_BINARY_DIR "/gui-shots");
  QDir().mkpath(dir);
  return dir;
}

/// Whether the pointer resting on or moving over a widget sent `m`: an enter, a leave, a hover or a
/// move over the block canvas. The test run's X server has one pointer, which another test may move
/// over this window at any moment.
inline bool from_pointer(const Message& m) {
  if (m.is<Message::SplitterHovered>() || m.is<Message::SplitterUnhovered>() || m.is<Message::EdsPickerHovered>() ||
      m.is<Message::OdGroupHovered>() || m.is<Message::OdRowHovered>())
    return true;
  if (const auto* p = m.get_if<Message::PdoPage>()) return std::holds_alternative<PdoPageMessage::PdoRowHovered>(p->message.v);
  if (const auto* s = m.get_if<Message::Scratch>())
    return std::holds_alternative<scratch::ScratchMessage::CanvasMoved>(s->message.v) ||
           std::holds_alternative<scratch::ScratchMessage::MonitorHover>(s->message.v);
  if (const auto* d = m.get_if<Message::Maint>()) return d->message.kind == maint::MaintMessage::Kind::Hover;
  return false;
}

/// What clicks and keys sent: `sent` without the messages of the pointer (from_pointer).
inline std::vector<Message> without_pointer(const std::vector<Message>& sent) {
  std::vector<Message> out;
  for (const auto& m : sent)
    if (!from_pointer(m)) out.push_back(m);
  return out;
}

}  // namespace gui_test
