/*
 * Builds the window's widget tree once, then only pushes state into it: a render pass hands the
 * App down to the child views, while splitter input and close requests go back up as messages. The
 * handlers here change no look or size themselves, so a drag shows only once a later render brings
 * the new state. The full pass also applies the title and theme, and the scope pass refreshes just
 * two views.
 */
#include "ui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "main_view_model.hpp"
#include "scratch/scratch_view.hpp"
#include "startup.hpp"
#include "ui/style.hpp"

namespace ui {

// ---- Splitter ------------------------------------------------------------------------------

Splitter::Splitter(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("splitter");
  setFixedWidth(6);
  setCursor(Qt::SizeHorCursor);
  setAttribute(Qt::WA_Hover);
}

// Called on every full render, so an unchanged state returns before it can cost a repaint.
void Splitter::set_state(bool dragging, bool hovered) {
  if (dragging == dragging_ && hovered == hovered_) return;
  dragging_ = dragging;
  hovered_ = hovered;
  update();
}

void Splitter::paintEvent(QPaintEvent*) {
  const auto& p = theme::palette();
  // Dragging outranks hovering in both choices, so the strip keeps its drag colours whether or not
  // the pointer is still over it.
  const theme::Color strip = dragging_ ? theme::with_alpha(p.accent, 0.25f) : hovered_ ? p.hover : theme::kTransparent;
  const theme::Color grip = dragging_ ? p.accent : hovered_ ? p.border_strong : p.border;
  const auto handle = theme::splitter_handle_style(p, strip);
  const auto dots = theme::splitter_grip_style(p, grip);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(*handle.fill));
  painter.drawRoundedRect(QRectF(rect()), handle.border.radius.tl, handle.border.radius.tl);
  painter.setBrush(qcolor(*dots.fill));
  // Three 3 px dots at a pitch of 6 span 15 px, which is centred: in a strip 6 wide and 615 high,
  // x is 1.5 and the dots start at 300, 306 and 312.
  const double x = (width() - 3) / 2.0, y0 = (height() - 15) / 2.0;
  for (int i = 0; i < 3; ++i)
    painter.drawRoundedRect(QRectF(x, y0 + i * 6, 3, 3), dots.border.radius.tl, dots.border.radius.tl);
}

// Only the two ends of a drag are reported here; the moves between them come from the shell's
// event filter, in window coordinates.
void Splitter::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) dispatch_(Message::SidebarDragStarted{});
}

void Splitter::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) dispatch_(Message::SidebarDragEnded{});
}

// ---- MainWindow ----------------------------------------------------------------------------

MainWindow::MainWindow(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("main-window");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  toolbar_ = new ToolbarView(dispatch_, this);
  toolbar_->setAttribute(Qt::WA_StyledBackground);
  body_ = new Frame(this, "body");
  auto* row = new QHBoxLayout(body_);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(0);
  sidebar_ = new Frame(body_, "sidebar");
  auto* sidebar_column = new QVBoxLayout(sidebar_);
  sidebar_column->setContentsMargins(1, 1, 1, 1);
  sidebar_view_ = new sdo::SidebarView(dispatch_, sidebar_);
  sidebar_column->addWidget(sidebar_view_);
  splitter_ = new Splitter(dispatch_, body_);
  page_panel_ = new Frame(body_, "page-panel");
  auto* page_column = new QVBoxLayout(page_panel_);
  page_column->setContentsMargins(1, 1, 1, 1);
  page_ = new PageView(dispatch_, page_panel_);
  page_column->addWidget(page_);
  // Made without a parent: adding it to the slot's layout gives it one, and with that an owner.
  // The slot must already have its layout by now.
  scratch_page_ = new scratch::ScratchPageView(dispatch_);
  page_->slot(PageView::Slot::Scratch)->layout()->addWidget(scratch_page_);
  scratch_toolbar_ = new scratch::ScratchToolbarView(dispatch_);
  page_->scratch_toolbar()->layout()->addWidget(scratch_toolbar_);
  row->addWidget(sidebar_);
  row->addWidget(splitter_);
  // The only stretch in the row, so the page takes what the fixed widths leave: in a 1000 px
  // window with a 240 px sidebar, 1000 - 16 - 240 - 6 = 738.
  row->addWidget(page_panel_, 1);
  status_bar_ = new StatusBarView(dispatch_, this);
  column->addWidget(toolbar_);
  column->addWidget(body_, 1);
  column->addWidget(status_bar_);
  // Kept out of the column, so it takes no room there, and created last, because a later sibling
  // stacks above the earlier ones.
  overlay_ = new OverlayHost(dispatch_, this);
}

// Leaves title, theme, sidebar, toolbar and overlay as the last full pass left them, so it fits
// only updates that touch none of these.
void MainWindow::render_scope(const App& app) {
  ++scope_renders_;
  page_->render_scope(app);
  status_bar_->render(app);
}

void MainWindow::render(const App& app) {
  ++full_renders_;
  if (auto t = app_title(); t != title_) {
    title_ = std::move(t);
    setWindowTitle(QString::fromStdString(title_));
  }
  const bool dark = theme::is_dark_theme();
  // An empty optional differs from both true and false, so the first render applies the theme
  // whichever it is; later passes do so only on a switch.
  if (dark_ != dark) {
    dark_ = dark;
    QApplication::setPalette(toolkit_palette(*app.theme()));
    const auto& p = theme::palette();
    setStyleSheet(scroll_bar_sheet(p));  // cascades to every scroll bar of the window and its dialogs
    toolbar_->setStyleSheet(QStringLiteral("#toolbar { %1 }").arg(container_css(theme::page_background_style(p))));
    body_->set_style(theme::page_background_style(p));
    sidebar_->set_style(theme::sidebar_panel_style(p));
    page_panel_->set_style(theme::content_panel_style(p));
    update();  // widgets that paint by hand read the palette when they paint
    for (auto* w : findChildren<QWidget*>()) w->update();
  }
  // The sidebar goes before the page changes and comes after it: shown beside the page it leaves
  // (the maintenance page is wider than a drive page), it would widen the window for good.
  const bool with_sidebar = app.shell.top_page == MainTab::Control && !app.sidebar.hidden;
  if (!with_sidebar) ui::set_visible({{sidebar_, false}, {splitter_, false}});
  const int width = static_cast<int>(std::lround(app.sidebar.width));
  // Compares the width the layout gave and the minimum last fixed, so the size is set again if
  // either is off.
  if (sidebar_->width() != width || sidebar_->minimumWidth() != width) sidebar_->setFixedWidth(width);
  splitter_->set_state(app.sidebar.drag.dragging, app.sidebar.splitter_hovered);
  toolbar_->render(app);
  page_->render(app);
  if (with_sidebar) {
    ui::set_visible({{sidebar_, true}, {splitter_, true}});
    sidebar_view_->render(app);
  }
  // Like the sidebar, these views are rendered only while their page is the top one; the pass that
  // brings it back also brings them up to date.
  if (app.shell.top_page == MainTab::Scratch) {
    scratch_toolbar_->render(app, view::link_flags(app).run_ready);
    scratch_page_->render(app);
  }
  status_bar_->render(app);
  overlay_->render(app);
}

void MainWindow::close_for_real() {
  // Must be set first: close() delivers the close event before it returns, and closeEvent reads
  // the flag.
  closing_ = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  // The empty second field marks a request without a signal; QuitSignals sends the same message
  // with the signal's number.
  dispatch_(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
}

}  // namespace ui
