#pragma once
// The main window: toolbar, body (sidebar slot, splitter and page frame) and status bar, with the
// dialog overlay above them. A close request never closes it by itself; it becomes a message, and
// the shell closes the window when the update asks for it.

#include <QWidget>

#include "app.hpp"
#include "dialogs_view.hpp"
#include "page_view.hpp"
#include "sdo/sidebar_view.hpp"
#include "status_bar_view.hpp"
#include "toolbar_view.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

namespace scratch {
class ScratchPageView;
class ScratchToolbarView;
}  // namespace scratch

namespace ui {

using ::kMainWindowId;

/// The 6 px strip between sidebar and page, with three grip dots; reports press, release, enter
/// and leave as messages.
class Splitter : public QWidget {
  Q_OBJECT
 public:
  explicit Splitter(Dispatch dispatch, QWidget* parent = nullptr);
  void set_state(bool dragging, bool hovered);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override { dispatch_(Message::SplitterHovered{}); }
  void leaveEvent(QEvent*) override { dispatch_(Message::SplitterUnhovered{}); }

 private:
  Dispatch dispatch_;
  bool dragging_ = false, hovered_ = false;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(Dispatch dispatch, QWidget* parent = nullptr);
  /// The whole view pass.
  void render(const App& app);
  /// The views a scope's refresh changes: the scope page while it shows, and the status bar.
  void render_scope(const App& app);
  /// Whole view passes and scope-only ones so far (for tests).
  std::uint64_t full_renders() const { return full_renders_; }
  std::uint64_t scope_renders() const { return scope_renders_; }
  /// Lets the next close event through (the close-window task).
  void close_for_real();
  StatusBarView* status_bar() const { return status_bar_; }
  ToolbarView* toolbar() const { return toolbar_; }
  PageView* page() const { return page_; }
  OverlayHost* overlay() const { return overlay_; }
  scratch::ScratchPageView* scratch_page() const { return scratch_page_; }
  /// The sidebar's slot, holding the object-dictionary sidebar.
  Frame* sidebar() const { return sidebar_; }
  sdo::SidebarView* sidebar_view() const { return sidebar_view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::uint64_t full_renders_ = 0, scope_renders_ = 0;
  Dispatch dispatch_;
  ToolbarView* toolbar_ = nullptr;
  Frame* body_ = nullptr;
  Frame* sidebar_ = nullptr;
  sdo::SidebarView* sidebar_view_ = nullptr;
  Splitter* splitter_ = nullptr;
  Frame* page_panel_ = nullptr;
  PageView* page_ = nullptr;
  StatusBarView* status_bar_ = nullptr;
  OverlayHost* overlay_ = nullptr;
  scratch::ScratchPageView* scratch_page_ = nullptr;
  scratch::ScratchToolbarView* scratch_toolbar_ = nullptr;
  bool closing_ = false;
  std::string title_;
  std::optional<bool> dark_;
};

}  // namespace ui
