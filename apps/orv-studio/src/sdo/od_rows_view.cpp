/*
 * Paints the sidebar's rows straight from the application state and turns presses, scrolling,
 * hovering and typing into dispatched messages. A render stores the App pointer and a fresh row
 * context in the model, and the delegate reads both when Qt paints later, so App must outlive the
 * list. Nothing here changes App: the result of a message shows up through a later render. One
 * line edit is moved from row to row, and the list's editor_row_ and the model's editor_over are
 * set and cleared together, so that either the delegate or the line edit draws a given input box,
 * not both.
 */
#include "sdo/od_rows_view.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"
#include "theme/theme.hpp"
#include "ui/style.hpp"

namespace sdo {

namespace {

using ui::qcolor;
using ui::qstr;

constexpr int kInputWidth = 100;
// 13 * 1.3 is 16.9, rounded to 17, so the box is 25 px high.
const int kInputHeight = static_cast<int>(std::lround(13 * 1.3)) + 6 + 2;  // text, padding 3, border 1

// No colour means nothing is drawn. The pen is left at NoPen, so whoever draws an outline or text
// afterwards has to set its own.
void fill(QPainter* p, const QRect& r, const std::optional<theme::Color>& c, float radius = 0) {
  if (!c) return;
  p->setPen(Qt::NoPen);
  p->setBrush(qcolor(*c));
  if (radius > 0)
    p->drawRoundedRect(QRectF(r), radius, radius);
  else
    p->drawRect(r);
}

/// Draws `text` at `x` in a line box centred on `mid_y`; returns the x after it.
int draw_text(QPainter* p, int x, int mid_y, const QString& text, float size, const theme::Color& c,
              const QString& family = {}, int max_width = -1) {
  const QFont f = ui::pixel_font(size, family);
  const QFontMetrics m(f);
  const int h = static_cast<int>(std::lround(size * 1.3f));
  // A negative max_width means no limit, so a computed width that may fall below zero has to be
  // clamped first, as paint_entry does for the name.
  QString shown = max_width >= 0 ? m.elidedText(text, Qt::ElideRight, max_width) : text;
  const int w = m.horizontalAdvance(shown);
  p->setFont(f);
  p->setPen(qcolor(c));
  // The rectangle has a pixel to spare on the right, above and below, so rounding does not clip
  // the text; the returned x leaves that pixel out. Size 13 gives a line of 17 px in a rectangle
  // of 19.
  p->drawText(QRect(x, mid_y - h / 2 - 1, w + 1, h + 2), Qt::AlignLeft | Qt::AlignVCenter, shown);
  return x + w;
}

void draw_glyph(QPainter* p, const QRect& box, char32_t glyph, float size, const theme::Color& c,
                const QString& family) {
  p->setFont(ui::pixel_font(size, family));
  p->setPen(qcolor(c));
  p->drawText(box, Qt::AlignCenter, ui::glyph_text(glyph));
}

// The row is 33 px of button and a 1 px divider, 34 in all; changing one part means changing the
// section's item height too.
void paint_section(QPainter* p, const QRect& r, const OdListItem& item, bool hovered) {
  const auto& pal = theme::palette();
  const QRect button(r.left(), r.top(), r.width(), 33);
  fill(p, button, theme::ghost_button_style(pal, hovered ? theme::ButtonStatus::Hovered : theme::ButtonStatus::Active).fill);
  const int mid = button.center().y();
  const int x = r.left() + 6;
  draw_glyph(p, QRect(x, mid - 9, 8, 18), item.collapsed ? 0xF054 : 0xF078, 12, pal.text_faint, ui::awesome_family());
  // The text starts 12 px after x, past the 8 px glyph and a 4 px gap. In a row at left 0, x is 6,
  // the text starts at 18 and may be width - 22 wide, so it stops 4 px short of the edge.
  draw_text(p, x + 8 + 4, mid, qstr(section_label(item.category)), 13, pal.text_muted, {}, r.width() - x - 16);
  p->fillRect(QRect(r.left(), r.top() + 33, r.width(), 1), qcolor(theme::color_divider_style(pal, pal.border).color));
}

// Two text lines share the row, centred 8 px above and 9 px below the middle. In a 40 px row at
// top 0 the middle is 19, which puts them at 11 and 28.
void paint_header(QPainter* p, const QRect& r, const OdRow& row, bool hovered) {
  const auto& pal = theme::palette();
  fill(p, r, theme::ghost_button_style(pal, hovered ? theme::ButtonStatus::Hovered : theme::ButtonStatus::Active).fill, 4);
  const QRect c = r.adjusted(6, 4, -8, -4);
  const int mid = c.center().y();
  draw_glyph(p, QRect(c.left(), mid - 9, 8, 18), row.expanded ? 0xF0D7 : 0xF0DA, 12, pal.text_faint,
             ui::awesome_family());
  const int x = c.left() + 8 + 4;
  draw_text(p, x, mid - 8, QString::fromStdString(row.title), 13, pal.text, {}, c.right() - x);
  const int after = draw_text(p, x, mid + 9, qstr(fmt::format("0x{:04X}", row.index)), 11, pal.text_faint);
  draw_text(p, after + 6, mid + 9, qstr(fmt::format("({})", row.count)), 11, pal.text_faint);
}

// The checks run in order: an empty text shows the placeholder whatever else holds, and a pending
// value wins over one marked as not sent.
void paint_input(QPainter* p, const QRect& box, std::size_t pos, const data::OdEntry& e, const RowContext& ctx) {
  const auto& pal = theme::palette();
  const auto status = !ctx.enabled ? theme::InputStatus::Disabled
                      : ctx.hovered == pos ? theme::InputStatus::Hovered
                                           : theme::InputStatus::Active;
  const auto s = theme::value_editor_input_style(pal, status);
  if (s.border.width > 0) {
    p->setPen(QPen(qcolor(s.border.color), s.border.width));
    p->setBrush(qcolor(s.fill));
    // The half-pixel inset puts a 1 px outline on pixel centres; on whole coordinates antialiasing
    // would smear it over two pixels.
    p->drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), s.border.radius.tl, s.border.radius.tl);
  }
  const auto text = ctx.input_text(pos, e);
  // 4 px is the border of 1 plus the padding of 3 that kInputHeight counts, which leaves 92 of the
  // 100 px for text.
  const QRect inner = box.adjusted(4, 4, -4, -4);
  if (text.empty())
    draw_text(p, inner.left(), box.center().y(), qstr(::tr("sidebar.value_placeholder")), 13, s.placeholder, {},
              inner.width());
  else if (ctx.shows_pending(pos))
    draw_text(p, inner.left(), box.center().y(), qstr(::tr("sidebar.value_pending", {{"value", text}})), 13,
              pal.text_muted, {}, inner.width());
  else if (ctx.shows_not_sent(pos))
    draw_text(p, inner.left(), box.center().y(), qstr(::tr("sidebar.value_not_sent", {{"value", text}})), 13,
              pal.danger, {}, inner.width());
  else
    draw_text(p, inner.left(), box.center().y(), QString::fromStdString(text), 13, s.value, {}, inner.width());
}

// Hover comes from the row context here, not from the view's mouse-over state as it does for
// sections and headers.
void paint_entry(QPainter* p, const QRect& r, std::size_t pos, const data::OdEntry& e, bool in_group,
                 const RowContext& ctx, bool under_editor) {
  const auto& pal = theme::palette();
  fill(p, r, theme::toggle_highlight_style(pal, ctx.hovered == pos).fill);
  const QRect c = r.adjusted(4, 4, -4, -4);
  const int mid = c.center().y();
  const int x = c.left() + (in_group ? 22 : 14);
  // Matches the right edge of input_rect, so plain values and input boxes line up in one column.
  const int value_right = c.right() - 8;

  // Value part first: the name column takes what is left.
  int value_left = value_right;
  if (shows_value_input(e)) {
    const QRect box = OdRowDelegate::input_rect(r);
    value_left = box.left();
    // The line edit over the edited row draws its own box and text: drawn here too, both show.
    if (!under_editor) paint_input(p, box, pos, e, ctx);
  } else {
    const QString v = QString::fromStdString(value_text(e) + " " + e.unit);
    const QFontMetrics m(ui::pixel_font(13));
    const int full = m.horizontalAdvance(v);
    // A plain value gets at most half of the space right of the indent. In a row 300 px wide at
    // left 0 and outside a group, value_right is 287 and x is 18, so the limit is 134 px; a longer
    // value is elided.
    const int w = std::min(full, std::max(0, (value_right - x) / 2));
    value_left = value_right - w;
    draw_text(p, value_left, mid, v, 13, pal.text_muted, {}, w < full ? w : -1);
  }

  // With an input in that same 300 px row, value_left is 188 and the name gets 188 - 6 - 18 = 164
  // px. The clamp keeps a very narrow row from passing a negative width, which draw_text takes as
  // no limit.
  const int name_width = std::max(0, value_left - 6 - x);
  draw_text(p, x, mid - 8, QString::fromStdString(e.name), 13, pal.accent, {}, name_width);
  int after = draw_text(p, x, mid + 9, qstr(fmt::format("0x{:04X}:{:02X}", e.index, e.sub_index)), 12, pal.text_muted);
  after = draw_text(p, after + 6, mid + 9, qstr(access_label(e.access)), 10, pal.text_muted);
  // The mark follows the access label on the second line: its box is 14 px high and starts 7 px
  // above that line's middle.
  switch (ctx.mark(e)) {
    case ReadMark::Polling:
      draw_glyph(p, QRect(after + 6, mid + 9 - 7, 12, 14), 0xF110, 10, pal.accent, ui::awesome_family());
      break;
    case ReadMark::Unknown:
      draw_glyph(p, QRect(after + 6, mid + 9 - 7, 10, 14), 0xF111, 5, pal.text_faint, ui::awesome_family());
      break;
    case ReadMark::Refused:  // the device refused the read: what the row shows is not its value
      draw_glyph(p, QRect(after + 6, mid + 9 - 7, 12, 14), 0xF05E, 10, pal.danger, ui::awesome_family());
      break;
    case ReadMark::None: break;
  }
}

}  // namespace

// ---- model -------------------------------------------------------------------------------------

bool OdRowsModel::set_items(const std::vector<OdListItem>& items) {
  // A reset makes the view drop its layout, so equal items leave it alone. The result tells render
  // that the rows need painting even if the rest of the state is the same.
  if (items == items_) return false;
  beginResetModel();
  items_ = items;
  endResetModel();
  return true;
}

// ---- delegate ----------------------------------------------------------------------------------

QRect OdRowDelegate::input_rect(const QRect& row) {
  // Painting, editor placement and the press test all take the box from here, so they cannot drift
  // apart. A row of 300 by 40 px at the origin gives x 188 to 287 and y 7 to 31.
  const int right = row.right() - 4 - 8;
  return {right - kInputWidth + 1, row.center().y() - kInputHeight / 2, kInputWidth, kInputHeight};
}

QSize OdRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // The cast holds only while the view is set directly on an OdRowsModel; a proxy model in between
  // would break it here and in paint.
  const auto* m = static_cast<const OdRowsModel*>(index.model());
  // Only the height counts: a vertical list stretches its rows to the viewport's width.
  return {100, static_cast<int>(item_height(m->item(index.row()).kind))};
}

void OdRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* m = static_cast<const OdRowsModel*>(index.model());
  // The view can be painted before the first render, when there is no App yet.
  if (!m->app) return;
  const auto& item = m->item(index.row());
  const bool hovered = option.state & QStyle::State_MouseOver;
  // The row painters change pen, brush and font freely; save and restore keep that from leaking
  // into the next row.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  switch (item.kind) {
    case OdListItem::Kind::Section: paint_section(p, option.rect, item, hovered); break;
    case OdListItem::Kind::Header: paint_header(p, option.rect, item.row, hovered); break;
    case OdListItem::Kind::Entry:
      // An item carries a position in od_entries, not the entry itself. If the dictionary has
      // shrunk since the items were built, the row stays blank instead of reading past the end.
      if (item.row.position < m->app->dict.od_entries.size())
        paint_entry(p, option.rect, item.row.position, m->app->dict.od_entries[item.row.position], item.row.in_group,
                    m->rows, m->editor_over == item.row.position);
      break;
  }
  p->restore();
}

// ---- list --------------------------------------------------------------------------------------

namespace {
// Painted stores a missing container as an empty one, so null and empty have to count as equal;
// otherwise a null pointer would cause a repaint on each render.
template <class T>
bool same_as(const T* live, const T& painted) {
  return live ? *live == painted : painted.empty();
}
}  // namespace

OdRowsList::OdRowsList(ui::Dispatch dispatch, ScrollMessage scrolled, QWidget* parent)
    : QListView(parent), dispatch_(std::move(dispatch)), scrolled_(std::move(scrolled)) {
  model_ = new OdRowsModel(this);
  setModel(model_);
  setItemDelegate(new OdRowDelegate(this));
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  // Without tracking, moves arrive only while a button is held, and hovering would go unreported.
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"
                               "QScrollBar:vertical { width: 10px; margin: 0; background: transparent; }"
                               "QScrollBar::handle:vertical { min-height: 20px; border-radius: 5px; }"
                               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
  verticalScrollBar()->setSingleStep(20);

  // A child of the viewport shares the coordinates of visualRect and is clipped along with the
  // rows.
  editor_ = new QLineEdit(viewport());
  editor_->hide();
  editor_->setFont(ui::pixel_font(13));
  editor_->installEventFilter(this);
  // The text goes on as typed: the write reads it whole or refuses it.
  connect(editor_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited reports the user's edits only, not setText, so text that place_editor fills in is
    // not sent back as typing. The position is checked again because the dictionary may have
    // changed under the editor.
    if (!editor_row_ || !model_->app || *editor_row_ >= model_->app->dict.od_entries.size()) return;
    dispatch_(Message::ValueEditorTextChanged{t.toStdString(), *editor_row_});
  });
  connect(editor_, &QLineEdit::returnPressed, this, [this] {
    if (editor_row_ && !editor_->isReadOnly()) dispatch_(Message::WriteOdValue{*editor_row_});
  });
  // Reports come on the next turn: a render that changes the range must not dispatch inside itself.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &OdRowsList::report_scroll, Qt::QueuedConnection);
}

void OdRowsList::render(const App& app, const std::vector<OdListItem>& items) {
  // The context goes in before the items: a reset can scroll the list, and that places the editor
  // again from these fields.
  model_->app = &app;
  model_->rows = row_context(app);
  const bool reset = model_->set_items(items);
  // Repaint only when a row can look different: an idle window paints nothing.
  const RowContext& r = model_->rows;
  const bool dark = theme::is_dark_theme();
  // The delegate may draw only from what is compared here. Anything new it reads must be added to
  // Painted and to this test, or rows keep showing the old state.
  const bool same = !reset && painted_ && painted_->dark == dark && painted_->locale == i18n::locale() &&
                    painted_->enabled == r.enabled && painted_->polling == r.polling &&
                    painted_->hovered == r.hovered && painted_->editing == r.editing &&
                    same_as(r.received, painted_->received) && same_as(r.buffers, painted_->buffers) &&
                    painted_->pending == r.pending && painted_->not_sent == r.not_sent &&
                    painted_->entries == app.dict.od_entries;
  if (!same) {
    // The containers are copied, not pointed to: a pointer into the live state would compare equal
    // to itself after a change.
    painted_ = Painted{dark, i18n::locale(), r.enabled, r.polling, r.hovered, r.editing,
                       r.received ? *r.received : decltype(Painted::received){},
                       r.buffers ? *r.buffers : decltype(Painted::buffers){}, r.pending, r.not_sent,
                       app.dict.od_entries};
    viewport()->update();
  }
  // The editor's sheet follows the theme alone: made again only when that changed, not on every tick.
  if (editor_dark_ != dark) {
    editor_dark_ = dark;
    const auto& pal = theme::palette();
    const QString sheet = ui::input_sheet(QStringLiteral("QLineEdit"), [&pal](theme::InputStatus s) {
      return theme::value_editor_input_style(pal, s);
    }, 3, 3);
    if (editor_->styleSheet() != sheet) editor_->setStyleSheet(sheet);
  }
  sync_editor();
}

std::optional<int> OdRowsList::model_row_of(std::size_t position) const {
  const auto& items = model_->items();
  // A position counts dictionary entries, while a row also counts section and group headers: with
  // a section, a header and then entry 7, position 7 is row 2. An entry the items leave out has no
  // row.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].kind == OdListItem::Kind::Entry && items[i].row.position == position) return static_cast<int>(i);
  return std::nullopt;
}

QRect OdRowsList::entry_rect(std::size_t position) const {
  const auto row = model_row_of(position);
  // The rectangle is in viewport coordinates and may lie outside the visible part when the row is
  // scrolled away.
  return row ? visualRect(model_->index(*row)) : QRect();
}

// Going inactive takes the editor down at once, name included, without waiting for the next
// render.
void OdRowsList::set_active(bool active) {
  active_ = active;
  sync_editor();
}

// Runs on each render as well as on a press, scroll or resize, so most setters are guarded by a
// comparison to keep an unchanged editor quiet. If the entry is not listed, the editor stays as it
// was until sync_editor takes it down.
void OdRowsList::place_editor(std::size_t position) {
  const auto row = model_row_of(position);
  if (!row) return;
  editor_row_ = position;
  if (model_->editor_over != position) {
    model_->editor_over = position;
    // The delegate now has to leave out the box it drew here, and draw the one the editor has
    // left.
    viewport()->update();
  }
  const QString name = qstr(value_editor_widget_id(position));
  if (editor_->objectName() != name) editor_->setObjectName(name);
  const QRect box = OdRowDelegate::input_rect(visualRect(model_->index(*row)));
  if (editor_->geometry() != box) editor_->setGeometry(box);
  if (model_->app && position < model_->app->dict.od_entries.size()) {
    const auto text = QString::fromStdString(model_->rows.input_text(position, model_->app->dict.od_entries[position]));
    // setText moves the cursor to the end, so equal text is left alone; otherwise a render would
    // disturb the user while typing.
    if (editor_->text() != text) {
      const QSignalBlocker quiet(editor_);
      editor_->setText(text);
    }
  }
  editor_->setPlaceholderText(qstr(::tr("sidebar.value_placeholder")));
  ui::set_placeholder_color(editor_, theme::value_editor_input_style(theme::palette(), theme::InputStatus::Active).placeholder);
  editor_->setReadOnly(!model_->rows.enabled);
  if (!editor_->isVisible()) editor_->show();
}

void OdRowsList::sync_editor() {
  // An editor needs an existing entry that is listed, shows a value input, and has inputs enabled.
  // When one of these fails, as on a collapsed group, even a focused editor is taken away.
  const auto usable = [&](std::optional<std::size_t> pos) {
    if (!pos || !model_->app || *pos >= model_->app->dict.od_entries.size() || !model_row_of(*pos)) return false;
    return model_->rows.enabled && shows_value_input(model_->app->dict.od_entries[*pos]);
  };
  // The row the user is in keeps its editor; otherwise the row the state names as edited.
  std::optional<std::size_t> want;
  if (active_) {
    // Focus comes first, so a state that names another row does not pull the editor away from
    // someone typing in it.
    if (editor_->hasFocus() && usable(editor_row_))
      want = editor_row_;
    else if (usable(model_->rows.editing))
      want = model_->rows.editing;
  }
  if (want) {
    place_editor(*want);
    return;
  }
  // With no row set, scrolling and resizing no longer place the editor, and its signal handlers
  // and event filter send nothing.
  editor_row_.reset();
  if (model_->editor_over) {
    model_->editor_over.reset();
    viewport()->update();
  }
  if (editor_->isVisible()) editor_->hide();
  if (!editor_->objectName().isEmpty()) editor_->setObjectName(QString());
}

void OdRowsList::report_scroll() {
  const std::pair<float, float> now{static_cast<float>(verticalScrollBar()->value()),
                                    static_cast<float>(viewport()->height())};
  // Several queued calls can follow one burst of scrolling. If the bar goes from 0 to 20 to 40 in
  // one turn, both calls read 40, the first reports it and the second stops here.
  if (reported_ == now || !isVisible()) return;
  reported_ = now;
  dispatch_(scrolled_(now.first, now.second));
}

void OdRowsList::resizeEvent(QResizeEvent* e) {
  QListView::resizeEvent(e);
  // The viewport's height is reported from the first scroll on (until then the poll reads on).
  if (reported_) QTimer::singleShot(0, this, &OdRowsList::report_scroll);
  // The box hangs on the row's right edge, so a new width moves it; the base class has to handle
  // the resize first.
  if (editor_row_) place_editor(*editor_row_);
}

void OdRowsList::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  // Placed again after the base class has scrolled, when visualRect gives the new position; the
  // editor leaves the viewport together with its row.
  if (editor_row_) place_editor(*editor_row_);
}

void OdRowsList::hover(std::optional<std::size_t> row) {
  if (row == hovered_) return;
  const auto old = std::exchange(hovered_, row);
  // The new row is reported before the old one is left: moving from 4 to 5 sends 5 true, then 4
  // false. A leave therefore speaks for its own row only and does not mean that nothing is
  // hovered.
  if (row) dispatch_(Message::OdRowHovered{*row, true});
  if (old) dispatch_(Message::OdRowHovered{*old, false});
}

// The base class is not called, so its selection and drag handling stay out. Outside the value
// input, a press on an entry asks for a read.
void OdRowsList::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton || !model_->app) return;
  const QModelIndex idx = indexAt(e->position().toPoint());
  if (!idx.isValid()) return;
  const auto& item = model_->item(idx.row());
  switch (item.kind) {
    case OdListItem::Kind::Section: dispatch_(Message::ToggleOdGroup{item.category}); return;
    case OdListItem::Kind::Header: dispatch_(Message::ToggleOdObject{item.row.index}); return;
    case OdListItem::Kind::Entry: break;
  }
  const auto pos = item.row.position;
  if (pos >= model_->app->dict.od_entries.size()) return;
  const auto& entry = model_->app->dict.od_entries[pos];
  if (shows_value_input(entry) && OdRowDelegate::input_rect(visualRect(idx)).contains(e->position().toPoint())) {
    // The input takes the press: no read. A read-only input (no link) takes it and does nothing.
    if (!model_->rows.enabled) return;
    // The editor has to be shown before it can take the focus. Once focused, sync_editor keeps it
    // on this row even if the state does not name the row as edited yet.
    place_editor(pos);
    editor_->setFocus(Qt::MouseFocusReason);
    // The press went to the list, so the release comes to the list too and not to the editor; this
    // remembers which entry to select then.
    pressed_input_ = pos;
    return;
  }
  dispatch_(Message::ReadOdEntry{pos});
}

void OdRowsList::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton) return;
  // Taking the value out clears it, so one press selects once. Where the pointer is released does
  // not matter.
  if (auto pos = std::exchange(pressed_input_, std::nullopt)) dispatch_(Message::SelectOdEntry{*pos});
}

void OdRowsList::mouseMoveEvent(QMouseEvent* e) {
  const QModelIndex idx = indexAt(e->position().toPoint());
  std::optional<std::size_t> row;
  // Sections and headers give no row, so moving onto one reports that the last entry was left.
  if (idx.isValid() && model_->item(idx.row()).kind == OdListItem::Kind::Entry) row = model_->item(idx.row()).row.position;
  hover(row);
  viewport()->update();  // header hover is the toolkit's
}

bool OdRowsList::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Leave) hover(std::nullopt);
  // The base class must see the event too: it tracks the index under the pointer, which reaches
  // paint as State_MouseOver.
  return QListView::viewportEvent(e);
}

bool OdRowsList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    // Covers clicks that begin in the editor once it is in place; the click that first opens it
    // ends in mouseReleaseEvent.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        editor_row_ && !editor_->isReadOnly())
      dispatch_(Message::SelectOdEntry{*editor_row_});
    // Moves over the editor do not reach the list, so entering it reports the row beneath.
    if (event->type() == QEvent::Enter && editor_row_) hover(editor_row_);
  }
  // The event is not swallowed here, so the line edit still places its cursor and selects text.
  return QListView::eventFilter(watched, event);
}

}  // namespace sdo
