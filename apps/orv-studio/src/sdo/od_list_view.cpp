/*
 * Lays out the sidebar tab as a column: EDS picker, scrolling rows with two overlays, and filter
 * field. User input leaves as messages through the dispatch function and does not change the
 * view's own state; the new state comes back through render(), which copies what it needs into
 * members. The paint callbacks read those members and not the App, so render() has to store them
 * before it calls update(). It compares new state with the stored copies to skip needless layout,
 * styling and repainting.
 */
#include "sdo/od_list_view.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "orv_common/i18n.hpp"
#include "theme/theme.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace sdo {

namespace {

using ui::qcolor;
using ui::qstr;

/// 25 % of the way to white, channel by channel.
theme::Color lighter(theme::Color c) {
  // A channel of 0.2 becomes 0.4 and 1 stays 1; alpha is passed through.
  auto up = [](float v) { return v + (1 - v) * 0.25f; };
  return {up(c.r), up(c.g), up(c.b), c.a};
}

// Has no colour of its own: render() sets it by style sheet, and WA_StyledBackground lets the
// plain widget paint that background.
QWidget* rule(QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setFixedHeight(1);
  w->setAttribute(Qt::WA_StyledBackground);
  return w;
}

void paint_box(QPainter& p, const QRect& r, const theme::ContainerStyle& s) {
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres a 1 px pen on the pixel row, which keeps the antialiased border
  // sharp and inside the rectangle.
  const QRectF box = QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(s.border.width > 0 ? QPen(qcolor(s.border.color), s.border.width) : QPen(Qt::NoPen));
  p.setBrush(s.fill ? QBrush(qcolor(*s.fill)) : QBrush(Qt::NoBrush));
  p.drawRoundedRect(box, s.border.radius.tl, s.border.radius.tl);
}

}  // namespace

// ---- PressArea ---------------------------------------------------------------------------------

PressArea::PressArea(ui::Dispatch dispatch, QWidget* parent, const QString& name)
    : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName(name);
  setCursor(Qt::PointingHandCursor);
}

// Replaces all three messages at once, so a caller that changes the press message has to pass the
// hover messages again. An absent one makes its event dispatch nothing.
void PressArea::set_messages(std::optional<Message> press, std::optional<Message> enter, std::optional<Message> leave) {
  press_ = std::move(press);
  enter_ = std::move(enter);
  leave_ = std::move(leave);
}

void PressArea::paintEvent(QPaintEvent*) {
  if (!paint) return;
  QPainter p(this);
  paint(p, rect());
}

void PressArea::mousePressEvent(QMouseEvent* e) {
  // Accepted for every button, so the press does not travel on to the parent widget even when
  // nothing is dispatched.
  e->accept();
  if (e->button() == Qt::LeftButton && press_) dispatch_(*press_);
}

void PressArea::enterEvent(QEnterEvent*) {
  if (enter_) dispatch_(*enter_);
}

void PressArea::leaveEvent(QEvent*) {
  if (leave_) dispatch_(*leave_);
}

// ---- OdListView --------------------------------------------------------------------------------

OdListView::OdListView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("sdo-od-tab");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  picker_bar_ = new ui::Frame(this, "sdo-eds-bar");
  picker_bar_->setFixedHeight(50);
  auto* bar_row = new QHBoxLayout(picker_bar_);
  bar_row->setContentsMargins(12, 0, 12, 0);
  picker_ = new PressArea(dispatch_, picker_bar_, "sdo-eds-picker");
  picker_->set_messages(Message::ReloadEds{}, Message::EdsPickerHovered{true}, Message::EdsPickerHovered{false});
  // Runs at paint time and reads eds_name_ and picker_hovered_ as the last render() left them.
  picker_->paint = [this](QPainter& p, const QRect& r) {
    const auto& pal = theme::palette();
    paint_box(p, r, theme::od_group_style(pal, picker_hovered_));
    const bool named = !eds_name_.empty();
    const theme::Color c = named ? (picker_hovered_ ? lighter(pal.accent) : pal.accent) : pal.text_faint;
    // These insets (9 at each side, 5 above and below) and the gap of 5 after the glyph are the
    // 18, 10 and 5 in the size computed by render(). Change them together or the text no longer
    // fits its box.
    const QRect inner = r.adjusted(9, 5, -9, -5);
    const QFont glyph_font = ui::pixel_font(12, ui::awesome_family());
    const int gw = QFontMetrics(glyph_font).horizontalAdvance(ui::glyph_text(0xF15C));
    p.setPen(qcolor(c));
    p.setFont(glyph_font);
    p.drawText(QRect(inner.left(), inner.top(), gw, inner.height()), Qt::AlignCenter, ui::glyph_text(0xF15C));
    p.setFont(ui::pixel_font(12));
    const QString text = named ? QString::fromStdString(eds_name_) : qstr(::tr("sidebar.eds_placeholder"));
    p.drawText(inner.adjusted(gw + 5, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
  };
  bar_row->addWidget(picker_, 0, Qt::AlignVCenter);
  bar_row->addStretch(1);
  column->addWidget(picker_bar_);

  dividers_[0] = rule(this);
  column->addWidget(dividers_[0]);

  list_area_ = new QWidget(this);
  auto* area = new QVBoxLayout(list_area_);
  area->setContentsMargins(0, 0, 0, 0);
  // The list reports its scroll position through this callback as a message; the pinned header
  // follows from the offset in the App on a later render().
  list_ = new OdRowsList(
      dispatch_, [](float o, float h) { return Message(Message::OdListScrolled{o, h}); }, list_area_);
  list_->setObjectName(qstr(kOdListWidgetId));
  area->addWidget(list_);
  // The pinned header and the empty text are children of the list area but not in its layout, so
  // they float over the rows and place_overlays() has to give them their geometry.
  pinned_ = new PressArea(dispatch_, list_area_, "sdo-pinned-header");
  pinned_->paint = [this](QPainter& p, const QRect& r) {
    if (!pinned_section_) return;
    const auto& pal = theme::palette();
    // Painted first, since rows of the list lie beneath this overlay.
    p.fillRect(r, qcolor(*theme::surface_style(pal).fill));
    // 33 px of header plus the 1 px line at the bottom make the 34 px of kSectionHeaderPx, so the
    // overlay covers a section header of the list exactly.
    const QRect box(r.left(), r.top(), r.width(), 33);
    const auto s = theme::od_row_style(pal, pinned_hovered_);
    if (s.fill) paint_box(p, box, s);
    const int mid = box.center().y();
    p.setFont(ui::pixel_font(12, ui::awesome_family()));
    p.setPen(qcolor(pal.text_faint));
    p.drawText(QRect(6, mid - 9, 8, 18), Qt::AlignCenter, ui::glyph_text(pinned_collapsed_ ? 0xF054 : 0xF078));
    p.setFont(ui::pixel_font(13));
    p.setPen(qcolor(pal.text_muted));
    p.drawText(QRect(18, box.top(), r.width() - 24, 33), Qt::AlignVCenter | Qt::AlignLeft,
               qstr(section_label(*pinned_section_)));
    p.fillRect(QRect(r.left(), 33, r.width(), 1), qcolor(pal.border));
  };
  // No press message yet, because it must name a section; render() supplies it once one is pinned.
  pinned_->set_messages(std::nullopt, Message::OdGroupHovered{true}, Message::OdGroupHovered{false});
  pinned_->hide();
  empty_ = new ui::Text(list_area_, "sdo-od-empty");
  empty_->setContentsMargins(12, 16, 12, 16);
  empty_->setWordWrap(true);
  empty_->hide();
  column->addWidget(list_area_, 1);

  dividers_[1] = rule(this);
  column->addWidget(dividers_[1]);

  filter_bar_ = new ui::Frame(this, "sdo-filter-bar");
  filter_bar_->setFixedHeight(38);
  auto* filter_row = new QHBoxLayout(filter_bar_);
  filter_row->setContentsMargins(12, 0, 12, 0);
  filter_row->setSpacing(0);
  filter_glyph_ = new ui::Text(filter_bar_, "sdo-filter-glyph");
  filter_ = new QLineEdit(filter_bar_);
  filter_->setObjectName("sdo-od-filter");
  filter_->setFont(ui::pixel_font(13));
  // textEdited fires for the user's typing but not for setText, so the text written back by
  // render() does not return as another edit.
  connect(filter_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch_(mapping::od_filter_edited(t.toStdString())); });
  clear_ = new ui::RowButton(dispatch_, filter_bar_, "sdo-filter-clear");
  filter_row->addWidget(filter_glyph_, 0, Qt::AlignVCenter);
  filter_row->addSpacing(6);
  filter_row->addWidget(filter_, 1, Qt::AlignVCenter);
  filter_row->addWidget(clear_, 0, Qt::AlignVCenter);
  column->addWidget(filter_bar_);
}

// Skips the work while both widths are unchanged, except when the empty text is showing, whose
// height depends on its content. Callers reset overlays_laid_out_ to force a new placement.
void OdListView::place_overlays() {
  const std::pair<int, int> widths{list_->viewport()->width(), list_area_->width()};
  if (overlays_laid_out_ == widths && !empty_->isVisible()) return;
  overlays_laid_out_ = widths;
  // Takes the viewport's width and not the area's, which leaves a vertical scroll bar beside the
  // rows uncovered.
  pinned_->setGeometry(0, 0, widths.first, 34);
  empty_->setGeometry(0, 0, widths.second, empty_->sizeHint().height());
}

void OdListView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  overlays_laid_out_.reset();
  place_overlays();
}

// Brings the widgets in line with the App. It can be called as often as wanted: each part first
// compares its inputs with those of the previous call.
void OdListView::render(const App& app) {
  const auto& pal = theme::palette();
  // Both painted boxes repaint only when what they draw changed: an idle window paints nothing.
  const bool dark = theme::is_dark_theme();
  // list_inputs_ is empty until the first call fills it further down, so the first render always
  // counts as restyled and sets every style and text.
  const bool restyled = !list_inputs_ || dark != painted_dark_ || i18n::locale() != painted_locale_;
  painted_dark_ = dark;
  painted_locale_ = i18n::locale();
  if (restyled) {
    picker_bar_->set_style(theme::plain_style(pal));
    const QString divider =
        QStringLiteral("background-color: %1;").arg(ui::css(theme::color_divider_style(pal, pal.border).color));
    for (auto* d : dividers_)
      if (d->styleSheet() != divider) d->setStyleSheet(divider);
    // A new language or theme can change the size of the overlay text, so the stored widths no
    // longer prove the placement current.
    overlays_laid_out_.reset();
  }

  // EDS picker: hugs its text.
  const bool picker_changed = restyled || eds_name_ != app.dict.eds_name || picker_hovered_ != app.sidebar.eds_picker_hovered;
  if (picker_changed) {
    eds_name_ = app.dict.eds_name;
    picker_hovered_ = app.sidebar.eds_picker_hovered;
  }
  const QString picker_text = eds_name_.empty() ? qstr(::tr("sidebar.eds_placeholder")) : QString::fromStdString(eds_name_);
  if (restyled || !picker_laid_out_ || picker_laid_out_->first != picker_text || picker_laid_out_->second != width()) {
    picker_laid_out_ = std::pair{picker_text, width()};
    const int text_w = QFontMetrics(ui::pixel_font(12)).horizontalAdvance(picker_text);
    const int glyph_w = QFontMetrics(ui::pixel_font(12, ui::awesome_family())).horizontalAdvance(ui::glyph_text(0xF15C));
    // Glyph 10 and text 80 wide give 10 + 5 + 80 + 18 = 113. The cap is the view's width less the
    // bar's two 12 px margins but at least 40, so a 300 px view allows 276. The height is 16 + 10
    // = 26.
    const QSize picker_size(std::min(glyph_w + 5 + text_w + 18, std::max(40, width() - 24)),
                            static_cast<int>(std::lround(12 * 1.3)) + 10);
    if (picker_->size() != picker_size) picker_->setFixedSize(picker_size);
  }
  if (picker_changed) picker_->update();

  // The list: rebuilt only when what it is built from changed.
  const bool inputs_same = list_inputs_ && list_inputs_->collapsed == app.sidebar.od_groups_collapsed &&
                           list_inputs_->filter == app.sidebar.od_filter_text && list_inputs_->expanded == app.sidebar.od_expanded &&
                           list_inputs_->entries == app.dict.od_entries;
  if (!inputs_same) {
    // Keeps copies of the four inputs for the next comparison. Anything new that build_sections or
    // flatten comes to depend on must be added here and to the comparison, or the list will show
    // stale rows.
    list_inputs_ = ListInputs{app.dict.od_entries, app.sidebar.od_filter_text, app.sidebar.od_expanded, app.sidebar.od_groups_collapsed};
    sections_ = build_sections(app.dict.od_entries, app.sidebar.od_filter_text, app.sidebar.od_expanded);
    items_ = flatten(sections_, app.sidebar.od_groups_collapsed);
  }
  // Called even when items_ is unchanged, since the rows are also given the App.
  list_->render(app, items_);
  const bool any = std::any_of(sections_.begin(), sections_.end(), [](const auto& s) { return !s.empty(); });
  // An empty dictionary without a filter shows no message, and neither does a filter of white
  // space only.
  const bool show_empty = !any && !blank_filter(app.sidebar.od_filter_text);
  if (show_empty) empty_->set(qstr(::tr("sidebar.od_filter_empty")), 12, pal.text_faint);
  if (empty_->isVisible() != show_empty) {
    empty_->setVisible(show_empty);
    overlays_laid_out_.reset();
  }

  // Pinned header: the section the list's offset is in.
  const auto pinned = pinned_section(sections_, app.sidebar.od_groups_collapsed, app.sidebar.od_list_scroll.offset);
  // The test of `pinned` must come first: without a shown section there is no number to index
  // with.
  const bool collapsed = pinned && app.sidebar.od_groups_collapsed[*pinned];
  const bool pinned_changed = restyled || pinned_section_ != pinned || pinned_collapsed_ != collapsed ||
                              pinned_hovered_ != app.sidebar.od_group_hovered;
  pinned_section_ = pinned;
  pinned_collapsed_ = collapsed;
  pinned_hovered_ = app.sidebar.od_group_hovered;
  // The press message carries the section number, so it has to be renewed when another section
  // becomes pinned. With none pinned the old message stays, but the header is hidden below.
  if (pinned_changed && pinned)
    pinned_->set_messages(Message::ToggleOdGroup{*pinned}, Message::OdGroupHovered{true},
                          Message::OdGroupHovered{false});
  if (pinned_->isVisible() != pinned.has_value()) pinned_->setVisible(pinned.has_value());
  place_overlays();
  // Keeps the header above its siblings, the list and the empty text, which share the same area.
  pinned_->raise();
  if (pinned_changed) pinned_->update();

  // Filter bar: its looks follow the theme and the language only.
  if (restyled) {
    filter_bar_->set_style(theme::od_footer_style(pal));
    filter_glyph_->set(ui::glyph_text(0xEA6D), 12, pal.text_muted, ui::codicon_family());
    filter_->setPlaceholderText(qstr(::tr("sidebar.od_filter_placeholder")));
    const QString filter_sheet = ui::input_sheet(QStringLiteral("QLineEdit"), [&pal](theme::InputStatus s) {
      return theme::bare_input_style(pal, s);
    }, 4, 8);
    if (filter_->styleSheet() != filter_sheet) filter_->setStyleSheet(filter_sheet);
    ui::set_placeholder_color(filter_, theme::bare_input_style(pal, theme::InputStatus::Active).placeholder);
    ui::ghost_glyph_button(*clear_, 0xF00D, 11, Message::SetOdFilterText{""});
  }
  const QString filter_text = QString::fromStdString(app.sidebar.od_filter_text);
  // Writing only on a difference matters while the user types: setText would move the cursor to
  // the end and drop the undo history.
  if (filter_->text() != filter_text) {
    // Holds back the field's signals, such as textChanged, while the program and not the user
    // changes the text.
    const QSignalBlocker quiet(filter_);
    filter_->setText(filter_text);
  }
  // Tests the raw text, so a filter of spaces can still be cleared although blank_filter treats it
  // as empty.
  clear_->setVisible(!app.sidebar.od_filter_text.empty());
}

}  // namespace sdo
