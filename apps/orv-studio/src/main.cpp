// orv-studio: the update helper mode, the staged-update hand-over and clean-up, then the window.

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "orv_maintain/remote.hpp"
#include "orv_update/helper.hpp"
#include "plot/plot_view.hpp"
#include "startup.hpp"
#include "ui/fonts.hpp"
#include "ui/gpu_probe.hpp"
#include "ui/quit_signals.hpp"
#include "ui/shell.hpp"
#include "window_icon.hpp"

namespace {

orv_common::Result<std::vector<DisplayInfo>> list_displays() {
  std::vector<DisplayInfo> out;
  const auto* primary = QGuiApplication::primaryScreen();
  for (const auto* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();  // logical pixels on X11 and Wayland alike
    out.push_back({s->name().toStdString(), static_cast<float>(g.x()), static_cast<float>(g.y()),
                   static_cast<float>(g.width()), static_cast<float>(g.height()),
                   static_cast<float>(s->devicePixelRatio()), s == primary});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  orv_maintain::remote::init_http();  // before any worker thread can reach libcurl
  // The helper's lines, the failure it records and the first lines on standard error are in the
  // session's language too.
  i18n::set_locale(orv_common::locale::code(orv_common::config::load_locale()));
  if (auto plan = orv_update::helper::helper_argument(argc, argv)) return orv_update::helper::helper_main(*plan);
  if (orv_update::helper::startup(orv_common::paths::updates_dir(), kVersion) ==
      orv_update::helper::StartupAction::Exit)
    return 0;

  // Before any thread fetches: the gateway dialog's catalogue fetch and the update check run on
  // short-lived threads, and libcurl's global set-up must not happen on one of them.
  orv_maintain::remote::init_http();
  (void)read_timer_resolution_env();  // no timer resolution to set on this platform
  plot::PlotView::install_default_format();  // GL 3.3 core for the plots; must precede QApplication
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  ui::gpu_probe();

  const auto displays = list_displays();
  const auto start = start_window(displays);
  std::fprintf(stderr, "%s\n", start.report.c_str());

  ui::register_icon_fonts();

  auto [app, start_task] = App::create();
  ui::Shell shell(std::move(app));
  auto& window = shell.window();
  window.resize(static_cast<int>(start.size.width), static_cast<int>(start.size.height));
  const QPointF origin = start.display ? QPointF(start.display->x, start.display->y) : QPointF();
  window.move(static_cast<int>(origin.x() + start.position.x), static_cast<int>(origin.y() + start.position.y));
  const auto icon = window_icon_rgba();
  window.setWindowIcon(QPixmap::fromImage(QImage(icon.data(), static_cast<int>(kWindowIconSide),
                                                 static_cast<int>(kWindowIconSide), QImage::Format_RGBA8888)
                                              .copy()));
  // A signal that ends the program goes through the window's close path (a firmware write is aborted
  // cleanly first); as the window is the last one, the event loop ends with it.
  ui::QuitSignals quit_signals([&shell](Message m) { shell.dispatch(std::move(m)); });
  shell.start(std::move(start_task));
  window.show();
  return qt.exec();
}
