/*
 * Builds the block page's widgets once in the constructors and restyles them from the
 * application's state at each render. Buttons and pointer events change nothing here: they
 * dispatch a ScratchMessage, and its effect shows when a later render reads the page state again.
 * The page view renders the canvas and the monitor lines, then the confirm dialog and the notice,
 * and places these overlays last, because their positions follow from their final sizes. The
 * overlays are in no layout, so a resize has to place them again too.
 */
#include "scratch/scratch_view.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "orv_common/i18n.hpp"
#include "scratch/scratch_canvas_view.hpp"
#include "ui/style.hpp"

namespace scratch {

namespace {

// Wraps a page message in the application's message type, the form dispatch_ is given throughout.
Message page_message(ScratchMessage m) { return Message::Scratch{std::move(m)}; }

QString text_of(std::string_view key) { return QString::fromStdString(i18n::translate(key)); }

// The shared look of the confirm dialog and the notice: the palette's dialog card style rearranged
// as a container style, with its one radius on all four corners.
theme::ContainerStyle card(const theme::StudioPalette& p) {
  const auto s = theme::dialog_card_style(p);
  return {s.body_text, s.card_fill, {s.border, s.border_width, theme::Radius::all(s.radius)}, {}};
}

// Passed to icon_button in this order, vertical before horizontal.
constexpr int kToolbarPadV = 5, kToolbarPadH = 10;
constexpr float kToolbarText = 12;

}  // namespace

// ---- toolbar ----

ScratchToolbarView::ScratchToolbarView(ui::Dispatch dispatch, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("scratch-toolbar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // The member is used here and not the parameter, which the initializer list has already moved
  // from.
  run_ = new ui::RowButton(dispatch_, this, "scratch-run");
  save_ = new ui::RowButton(dispatch_, this, "scratch-save");
  save_as_ = new ui::RowButton(dispatch_, this, "scratch-save-as");
  load_ = new ui::RowButton(dispatch_, this, "scratch-load");
  clear_ = new ui::RowButton(dispatch_, this, "scratch-clear");
  // The order of this list is the order on screen, left to right.
  for (auto* b : {run_, save_, save_as_, load_, clear_}) row->addWidget(b);
}

void ScratchToolbarView::render(const App& app, bool run_allowed) {
  const auto& p = theme::palette();
  const auto& page = app.scratch;
  // One button serves both states, so its icon, colour and message change together. Stop is
  // enabled whatever run_allowed says: a running program can be stopped even when a new Run would
  // be refused.
  if (page.running())
    ui::icon_button(*run_, 0xF04D, text_of("scratch.toolbar.stop"), p.danger, true, page_message(ScratchMessage::Stop{}),
                    kToolbarPadV, kToolbarPadH, kToolbarText);
  else
    ui::icon_button(*run_, 0xF04B, text_of("scratch.toolbar.run"), p.success, run_allowed,
                    page_message(ScratchMessage::Run{}), kToolbarPadV, kToolbarPadH, kToolbarText);
  ui::icon_button(*save_, 0xF0C7, text_of("scratch.toolbar.save"), p.text, true, page_message(ScratchMessage::Save{}),
                  kToolbarPadV, kToolbarPadH, kToolbarText);
  ui::icon_button(*save_as_, 0xEE3D, text_of("scratch.toolbar.save_as"), p.text, true,
                  page_message(ScratchMessage::SaveAs{}), kToolbarPadV, kToolbarPadH, kToolbarText);
  ui::icon_button(*load_, 0xF07C, text_of("scratch.toolbar.load"), p.text, true, page_message(ScratchMessage::Load{}),
                  kToolbarPadV, kToolbarPadH, kToolbarText);
  ui::icon_button(*clear_, 0xF12D, text_of("scratch.toolbar.clear"), p.text, true, page_message(ScratchMessage::Clear{}),
                  kToolbarPadV, kToolbarPadH, kToolbarText);
}

// ---- monitor overlay ----

MonitorOverlay::MonitorOverlay(ui::Dispatch dispatch, QWidget* parent)
    : ui::Frame(parent, "scratch-monitor"), dispatch_(std::move(dispatch)) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(8, 6, 8, 6);
  column_->setSpacing(2);
  setAttribute(Qt::WA_Hover);
}

void MonitorOverlay::render(const ScratchPage& page) {
  const auto& lines = page.monitor.lines;
  // Labels are added when there are more lines than before and kept when there are fewer. With 2
  // labels and 4 lines this makes the labels numbered 2 and 3; back at 2 lines, the loop below
  // hides them again.
  while (lines_.size() < lines.size()) {
    auto* t = new ui::Text(this, QStringLiteral("scratch-monitor-line-%1").arg(lines_.size()));
    column_->addWidget(t);
    lines_.push_back(t);
  }
  const float alpha = std::clamp(page.fade, 0.0f, 1.0f);
  const auto& p = theme::palette();
  set_style(theme::fading_panel_style(p, alpha));
  // Dimmed, the lines stay readable over the canvas and over the panel's own colour.
  theme::Color c = p.text;
  // The text takes the largest of three opacities, while the panel fades with alpha alone. If the
  // readable limits were 0.6 and 0.7, a fade of 0.15 would give text at 0.7, and a fade of 1 text
  // at 1.
  c.a = std::max({alpha, theme::readable_alpha(p.text, p.background), theme::readable_alpha(p.text, p.surface_raised)});
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    lines_[i]->setVisible(i < lines.size());
    if (i < lines.size()) lines_[i]->set(QString::fromStdString(lines[i]), 11, c);
  }
  setVisible(!lines.empty());
  // No layout sizes the overlay, so it fits itself to its lines here; place_overlays then needs
  // the new width to align the right edge.
  adjustSize();
}

// The overlay keeps no hover state of its own: the page's hover flag selects the fade target, and
// the opacity comes back through page.fade.
void MonitorOverlay::enterEvent(QEnterEvent* e) {
  ui::Frame::enterEvent(e);
  dispatch_(page_message(ScratchMessage::MonitorHover{true}));
}

void MonitorOverlay::leaveEvent(QEvent* e) {
  ui::Frame::leaveEvent(e);
  dispatch_(page_message(ScratchMessage::MonitorHover{false}));
}

// ---- page ----

ScratchPageView::ScratchPageView(ui::Dispatch dispatch, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("scratch-page");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(12, 6, 12, 6);
  head->setSpacing(6);
  title_icon_ = new ui::Text(this, "scratch-title-icon");
  title_ = new ui::Text(this, "scratch-title");
  modified_ = new ui::Text(this, "scratch-modified");
  head->addWidget(title_icon_, 0, Qt::AlignVCenter);
  head->addWidget(title_, 0, Qt::AlignVCenter);
  head->addWidget(modified_, 0, Qt::AlignVCenter);
  head->addStretch(1);
  column->addLayout(head);
  // The canvas comes with the page's first render (see render). Without OpenGL (the offscreen
  // platform) a GL widget would bring the window down at its first flush: the page then keeps the
  // empty area in the canvas's place.
  canvas_area_ = new QWidget(this);
  canvas_area_->setObjectName(ScratchCanvas::supported() ? "scratch-canvas-area" : "scratch-canvas-placeholder");
  auto* area_column = new QVBoxLayout(canvas_area_);
  area_column->setContentsMargins(0, 0, 0, 0);
  canvas_area_->setMinimumSize(200, 120);
  // The stretch of 1 gives the canvas area all the height the title row leaves.
  column->addWidget(canvas_area_, 1);

  // A child of the page but in no layout, like the two frames below, so it floats over the canvas
  // area. All three start hidden until a render finds something to show.
  monitor_ = new MonitorOverlay(dispatch_, this);
  monitor_->hide();

  confirm_ = new ui::Frame(this, "scratch-confirm");
  // With the width fixed, the wrapped body text decides the height that adjustSize finds in
  // render.
  confirm_->setFixedWidth(360);
  auto* cc = new QVBoxLayout(confirm_);
  cc->setContentsMargins(16, 16, 16, 16);
  cc->setSpacing(10);
  confirm_title_ = new ui::Text(confirm_, "scratch-confirm-title");
  confirm_body_ = new ui::Text(confirm_, "scratch-confirm-body");
  confirm_body_->setWordWrap(true);
  auto* cb = new QHBoxLayout;
  cb->addStretch(1);
  confirm_cancel_ = new ui::RowButton(dispatch_, confirm_, "scratch-confirm-cancel");
  confirm_ok_ = new ui::RowButton(dispatch_, confirm_, "scratch-confirm-ok");
  cb->addWidget(confirm_cancel_);
  cb->addWidget(confirm_ok_);
  cc->addWidget(confirm_title_);
  cc->addWidget(confirm_body_);
  cc->addLayout(cb);
  confirm_->hide();

  notice_ = new ui::Frame(this, "scratch-notice");
  notice_->setFixedWidth(420);
  auto* nc = new QVBoxLayout(notice_);
  nc->setContentsMargins(16, 16, 16, 16);
  nc->setSpacing(10);
  auto* nh = new QHBoxLayout;
  nh->setSpacing(8);
  notice_icon_ = new ui::Text(notice_, "scratch-notice-icon");
  notice_title_ = new ui::Text(notice_, "scratch-notice-title");
  nh->addWidget(notice_icon_);
  nh->addWidget(notice_title_, 1);
  notice_text_ = new ui::Text(notice_, "scratch-notice-text");
  notice_text_->setWordWrap(true);
  auto* nb = new QHBoxLayout;
  nb->addStretch(1);
  notice_close_ = new ui::RowButton(dispatch_, notice_, "scratch-notice-close");
  nb->addWidget(notice_close_);
  nc->addLayout(nh);
  nc->addWidget(notice_text_);
  nc->addLayout(nb);
  notice_->hide();
}

void ScratchPageView::render(const App& app) {
  const auto& page = app.scratch;
  const auto& p = theme::palette();
  title_icon_->set(ui::glyph_text(0xF15C), 11, p.text_muted, ui::awesome_family());
  QString title = text_of("scratch.untitled");
  if (page.file_path) {
    // The name becomes the title only if its bytes survive the way to QString and back, that is,
    // if they are valid UTF-8. A lone byte 0xFF would return as the three bytes of U+FFFD, so the
    // untitled text stays. It also stays for a path without a file name.
    const std::string name = page.file_path->filename().string();
    const QString q = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    if (!name.empty() && q.toUtf8().toStdString() == name) title = q;
  }
  title_->set(title, 11, p.text);
  modified_->set(QStringLiteral("●"), 9, p.accent);
  modified_->setVisible(page.modified);

  // Made when the page is first shown, not with the window: a GL widget anywhere in a window makes
  // every later repaint of the whole window go through GL, milliseconds a frame on a software renderer.
  if (!canvas_ && ScratchCanvas::supported()) {
    canvas_ = new ScratchCanvas(dispatch_, canvas_area_);
    canvas_area_->layout()->addWidget(canvas_);
    canvas_->show();
  }
  // Null where OpenGL is not supported; the rest of the page renders all the same.
  if (canvas_) canvas_->render(app);
  monitor_->render(page);

  confirm_->setVisible(page.confirm.has_value());
  if (page.confirm) {
    const bool clear = *page.confirm == ConfirmKind::Clear;
    confirm_->set_style(card(p));
    confirm_title_->set(text_of(clear ? "scratch.confirm.clear_title" : "scratch.confirm.load_title"), 14, p.text);
    confirm_body_->set(text_of(clear ? "scratch.confirm.clear_body" : "scratch.confirm.load_body"), 12, p.text_muted);
    // OK sends the same message for both kinds; which action was asked about is held in
    // page.confirm.
    ui::icon_button(*confirm_ok_, 0xF00C, text_of("scratch.confirm.ok"), p.accent, true,
                    page_message(ScratchMessage::ConfirmOk{}), 5, 12, 12);
    ui::icon_button(*confirm_cancel_, std::nullopt, text_of("scratch.confirm.cancel"), p.text, true,
                    page_message(ScratchMessage::ConfirmCancel{}), 5, 12, 12);
    confirm_->adjustSize();
    confirm_->raise();
  }
  // Independent of the confirm dialog. Should both be open, the notice is raised later and lies
  // over it.
  notice_->setVisible(page.notice.has_value());
  if (page.notice) {
    notice_->set_style(card(p));
    notice_icon_->set(ui::glyph_text(0xF05C), 14, p.danger, ui::awesome_family());
    notice_title_->set(text_of("scratch.notice.load_failed_title"), 14, p.danger);
    notice_text_->set(QString::fromStdString(*page.notice), 12, p.text);
    ui::icon_button(*notice_close_, 0xF00D, text_of("scratch.notice.close"), p.text, true,
                    page_message(ScratchMessage::CloseNotice{}), 5, 12, 12);
    notice_->adjustSize();
    notice_->raise();
  }
  // Must come after every adjustSize above, since it reads the widths and heights.
  place_overlays();
}

void ScratchPageView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place_overlays();
}

void ScratchPageView::place_overlays() {
  // In page coordinates, which the overlays share as children of the same page.
  const QRect area = canvas_area_->geometry();
  // QRect::right() is the last column inside the area. For an area 800 wide at x 0 it is 799, so a
  // monitor 200 wide starts at 589.
  monitor_->move(area.right() - monitor_->width() - 10, area.top() + 10);
  monitor_->raise();
  // Centred on the canvas area, but at least 20 below its top. In an area 600 high a dialog of 200
  // sits 200 down; in one 200 high a dialog of 180 would get 10 and is put at 20.
  for (QWidget* w : {static_cast<QWidget*>(confirm_), static_cast<QWidget*>(notice_)})
    w->move(area.center().x() - w->width() / 2, area.top() + std::max(20, area.height() / 2 - w->height() / 2));
}

}  // namespace scratch
