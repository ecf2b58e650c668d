#pragma once
// The block page's widgets: the toolbar in the page header (Run or Stop, Save, Save As, Load,
// Clear) and the page itself (title with the modified mark, the canvas, the monitor overlay, the
// confirm dialog and the load-failed notice). They mirror ScratchPage and send ScratchMessages.

#include <QWidget>

#include <functional>
#include <optional>

#include "app.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

class QVBoxLayout;

namespace scratch {

class ScratchCanvas;

/// view_scratch_toolbar: five icon buttons in a row with spacing 6.
class ScratchToolbarView : public QWidget {
  Q_OBJECT
 public:
  explicit ScratchToolbarView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app, bool run_allowed);

 private:
  ui::Dispatch dispatch_;
  ui::RowButton* run_ = nullptr;  ///< Run, or Stop while a program runs
  ui::RowButton* save_ = nullptr;
  ui::RowButton* save_as_ = nullptr;
  ui::RowButton* load_ = nullptr;
  ui::RowButton* clear_ = nullptr;
};

/// The monitor lines; reports pointer enter and leave.
class MonitorOverlay : public ui::Frame {
  Q_OBJECT
 public:
  MonitorOverlay(ui::Dispatch dispatch, QWidget* parent);
  void render(const ScratchPage& page);

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  ui::Dispatch dispatch_;
  QVBoxLayout* column_ = nullptr;
  std::vector<ui::Text*> lines_;
};

/// view_scratch_page.
class ScratchPageView : public QWidget {
  Q_OBJECT
 public:
  explicit ScratchPageView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  /// The GL canvas; none before the page's first render and where the platform has no OpenGL.
  ScratchCanvas* canvas() const { return canvas_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void place_overlays();

  ui::Dispatch dispatch_;
  ui::Text* title_icon_ = nullptr;
  ui::Text* title_ = nullptr;
  ui::Text* modified_ = nullptr;
  ScratchCanvas* canvas_ = nullptr;
  QWidget* canvas_area_ = nullptr;
  MonitorOverlay* monitor_ = nullptr;
  ui::Frame* confirm_ = nullptr;
  ui::Text* confirm_title_ = nullptr;
  ui::Text* confirm_body_ = nullptr;
  ui::RowButton* confirm_ok_ = nullptr;
  ui::RowButton* confirm_cancel_ = nullptr;
  ui::Frame* notice_ = nullptr;
  ui::Text* notice_icon_ = nullptr;
  ui::Text* notice_title_ = nullptr;
  ui::Text* notice_text_ = nullptr;
  ui::RowButton* notice_close_ = nullptr;
};

}  // namespace scratch
