/*
 * Builds and refreshes the Qt widgets of one PDO table: a header, a row per PDO, a mapping editor
 * placed under the selected row, and an action bar. State flows down from App through render():
 * the page renders its rows and then the editor, and widgets are mostly touched only where what
 * they show differs. Input flows back as messages through dispatch_; a click changes nothing here
 * by itself, and its effect appears with a later render. A PDO is known by its position in the
 * dictionary's list, which rows and editor keep in pdo_ so that their signal handlers can name it.
 */
#include "pdo/pdo_page_view.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "orv_common/i18n.hpp"
#include "theme/theme.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace pdo {

namespace {

using ui::qcolor;
using ui::qstr;

// The parent owns the rule. Its colour is fixed when it is made, so a rule that must follow a
// theme change also needs restyle_rule() on each render.
QWidget* hrule(QWidget* parent, const theme::Color& c) {
  auto* w = new QWidget(parent);
  w->setFixedHeight(1);
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("background-color: %1;").arg(ui::css(c)));
  return w;
}

/// The cells' sheets, which follow the theme only: built once per theme, not per cell and render.
struct CellSheets {
  bool dark = false;
  QString edit, button, head, byte_head;
};
// Returns a reference into the static cache, which is rebuilt in place on the first call after the
// theme has switched between light and dark. The cache is a plain static without a lock, so call
// it from the GUI thread only.
const CellSheets& cell_sheets() {
  static std::optional<CellSheets> built;
  const bool dark = theme::is_dark_theme();
  if (built && built->dark == dark) return *built;
  const auto& p = theme::palette();
  CellSheets s;
  s.dark = dark;
  // The border rule is appended after the generated rules because, at equal specificity, the later
  // rule of a Qt style sheet wins. The text colour of the button sheet below relies on the same
  // order.
  s.edit = ui::input_sheet(QStringLiteral("QLineEdit"), [&p](theme::InputStatus st) {
    return theme::cell_input_style(p, st);
  }, 9, 6) + QStringLiteral("QLineEdit { border: 1px solid %1; }").arg(ui::css(p.accent));
  s.button = ui::button_sheet(QStringLiteral("QPushButton"), [&p](theme::ButtonStatus st) {
    return theme::cell_button_style(p, st);
  }, 0, 0) + QStringLiteral("QPushButton { color: %1; }").arg(ui::css(p.text));
  s.head = QStringLiteral("background-color: %1; color: %2;").arg(ui::css(p.surface_raised), ui::css(p.text_muted));
  // A rule between the byte cells keeps "Byte 0" and "Byte 1" apart where the strip is tight.
  s.byte_head = s.head + QStringLiteral("border-left: 1px solid %1;").arg(ui::css(p.divider));
  built = std::move(s);
  return *built;
}

// Setting a style sheet makes Qt polish the widget again even when the text is the same, hence the
// comparison. The text has the same form as in hrule(), so a rule just made in the current colour
// is left alone.
void restyle_rule(QWidget* w, const theme::Color& c) {
  const QString sheet = QStringLiteral("background-color: %1;").arg(ui::css(c));
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

/// An outline button with a glyph and a label (Read and Reset).
void bar_button(ui::RowButton& b, char32_t glyph, const QString& label, const theme::Color& outline,
                const theme::Color& ink, std::optional<Message> message) {
  const auto& p = theme::palette();
  ui::RowButton::Content c;
  c.glyph = glyph;
  c.glyph_family = ui::awesome_family();
  c.glyph_size = 13;
  c.glyph_color = ink;
  c.label = label;
  c.label_size = 12;
  c.label_color = ink;
  b.set_content(c);
  b.set_look(5, 10, [&p, outline](theme::ButtonStatus s) { return theme::outline_button_style(p, outline, s); });
  // A button without a message is a disabled one: callers pass std::nullopt to switch it off, and
  // the presence of the message goes along as the flag.
  const bool on = message.has_value();
  b.set_message(std::move(message), on);
}

}  // namespace

// ---- EnableSwitch ------------------------------------------------------------------------------

EnableSwitch::EnableSwitch(QWidget* parent) : QAbstractButton(parent) {
  // Without a focus policy a click on the switch leaves the keyboard where it is, for example in a
  // cell being edited.
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(30, 16);
}

// The only place here that moves the knob. A click does not change on_; the row sends the wanted
// state as a message, and the knob follows when render() brings the new value. An equal value
// returns early, so rendering a row does not repaint its switch each time.
void EnableSwitch::set_on(bool on) {
  if (on == on_) return;
  on_ = on;
  update();
}

void EnableSwitch::paintEvent(QPaintEvent*) {
  const auto& p = theme::palette();
  QPainter g(this);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(Qt::NoPen);
  g.setBrush(qcolor(on_ ? p.accent : p.border_strong));
  g.drawRoundedRect(QRectF(rect()), 8, 8);
  g.setBrush(qcolor(theme::kWhite));
  // The knob keeps 2 px from the edges. At the fixed size of 30 × 16 its diameter is 16 − 4 = 12,
  // and its left edge is at 2 when off and at 30 − 12 − 2 = 16 when on.
  const qreal d = height() - 4;
  g.drawEllipse(QRectF(on_ ? width() - d - 2 : 2, 2, d, d));
}

// ---- FreeBytesBar ------------------------------------------------------------------------------

FreeBytesBar::FreeBytesBar(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(80);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The locale is part of the test because the segments hold finished texts: after a language change
// the same PDO still needs a new layout. Empty segments mean that nothing has been laid out yet,
// so the first call gets through even for a PDO equal to the default one.
void FreeBytesBar::set_pdo(const data::PdoConfig& pdo) {
  if (pdo == pdo_ && locale_ == i18n::locale() && !segments_.empty()) return;
  pdo_ = pdo;
  layout_segments();
}

// Gives each segment a child widget that carries its tooltip and its rectangle; the drawing itself
// is done in paintEvent(). The children form a pool that only grows: when a PDO has fewer segments
// than the last one, the surplus children are hidden and lose their tooltips, ready to be used
// again.
void FreeBytesBar::layout_segments() {
  locale_ = i18n::locale();
  segments_ = free_bytes_bar(pdo_, width());
  while (cells_.size() < segments_.size()) {
    auto* w = new QWidget(this);
    w->setObjectName(QStringLiteral("pdo-bar-seg-%1").arg(cells_.size()));
    w->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    cells_.push_back(w);
  }
  // The one-pixel rules between segments are taken off before the width is shared out by bytes.
  // With a width of 402 and segments of 2, 2 and 4 bytes there are two rules, so 400 px remain:
  // the segments get 100, 100 and 200 px and start at 0, 101 and 202.
  const double separators = segments_.empty() ? 0 : static_cast<double>(segments_.size() - 1);
  const double avail = std::max(width() - separators, 0.0);
  double x = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (i >= segments_.size()) {
      cells_[i]->hide();
      ui::with_tooltip(cells_[i], {});
      continue;
    }
    const double w = avail * static_cast<double>(segments_[i].bytes) / 8.0;
    // Only the geometry is rounded, while x stays a double, so rounding errors do not add up along
    // the bar. The lower limit of 1 px keeps a segment from vanishing when the bar has next to no
    // width.
    cells_[i]->setGeometry(static_cast<int>(x), 0, std::max(1, static_cast<int>(w + 0.5)), height());
    cells_[i]->show();
    ui::with_tooltip(cells_[i], segments_[i].tooltip ? QString::fromStdString(*segments_[i].tooltip) : QString());
    x += w + 1;
  }
  update();
}

// Paints from the children's geometry, so the coloured areas and the tooltip areas coincide.
// segments_ and cells_ run in step by index, and cells_ may be longer; the hidden rest is not
// drawn.
void FreeBytesBar::paintEvent(QPaintEvent*) {
  const auto& p = theme::palette();
  QPainter g(this);
  for (std::size_t i = 0; i < segments_.size() && i < cells_.size(); ++i) {
    const QRect r = cells_[i]->geometry();
    const auto& s = segments_[i];
    if (!s.free) g.fillRect(r, qcolor(theme::with_alpha(p.accent, 0.36f)));
    // QRect::right() is the last pixel inside the rectangle, so right() + 1 is the gap that
    // layout_segments() left. A segment from 0 with width 100 ends at 99, its rule is at 100 and
    // the next segment starts at 101. The last segment has no rule.
    if (i + 1 < segments_.size()) g.fillRect(QRect(r.right() + 1, 0, 1, height()), qcolor(p.divider));
    g.setFont(ui::pixel_font(11));
    g.setPen(qcolor(s.free ? p.text_muted : p.text));
    g.setClipRect(r.adjusted(4, 5, -4, -5));
    g.drawText(r.adjusted(4, 5, -4, -5), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(s.label));
    // The clip must go before the next round, or the next segment's fill and rule would be cut to
    // this label's area.
    g.setClipping(false);
  }
}

// ---- PdoRowView --------------------------------------------------------------------------------

PdoRowView::PdoRowView(ui::Dispatch dispatch, data::PdoKind kind, QWidget* parent)
    : ui::Frame(parent), dispatch_(std::move(dispatch)) {
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The page header is built from the same table_columns() list, with the same widths and the same
  // order. That is what keeps header and cells aligned, so a width changed in only one of the two
  // places would shift the columns.
  for (const auto& col : table_columns(kind)) {
    auto* box = new QWidget(this);
    box->setFixedSize(col.width, 40);
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    if (!col.field) {
      caret_ = new ui::Text(box);
      caret_->setFixedWidth(12);
      caret_->setAlignment(Qt::AlignCenter);
      switch_ = new EnableSwitch(box);
      // Sends the opposite of the state shown. pdo_ is read at the time of the click, so the
      // message names the PDO of the last render.
      connect(switch_, &QAbstractButton::clicked, this,
              [this] { dispatch_(mapping::pdo_enable_toggled(pdo_, !switch_->on())); });
      // Always there, empty when the row is as the drive holds it: the switch never moves.
      pending_ = new ui::Text(box);
      pending_->setFixedWidth(12);
      pending_->setAlignment(Qt::AlignCenter);
      l->addStretch(1);
      l->addWidget(caret_);
      l->addWidget(switch_);
      l->addWidget(pending_);
      l->addStretch(1);
    } else {
      // The COB ID is shown as a label only and cannot be edited here. Every other field gets two
      // widgets in the same place, a button that shows the value and starts the edit and a line
      // edit that takes over during it; render() shows one of them.
      Cell c{*col.field, box};
      if (*col.field == PdoField::CobId) {
        c.label = new ui::Text(box);
        c.label->setAlignment(Qt::AlignCenter);
        l->addWidget(c.label);
      } else {
        c.button = new QPushButton(box);
        c.button->setFocusPolicy(Qt::NoFocus);
        c.button->setFixedHeight(40);
        c.button->setCursor(Qt::PointingHandCursor);
        connect(c.button, &QPushButton::clicked, this, [this, f = *col.field] {
          dispatch_(Message::PdoPage{PdoPageMessage::StartEditCell{pdo_, f}});
        });
        // A plain text input: the cell shows exactly what was typed, and the commit validates it.
        c.edit = new QLineEdit(box);
        c.edit->setAlignment(Qt::AlignCenter);
        c.edit->hide();
        c.edit->installEventFilter(this);
        // textEdited fires for the user's changes only, not for setText(), so the text that
        // render() writes back does not return as another message.
        connect(c.edit, &QLineEdit::textEdited, this, [this](const QString& t) {
          dispatch_(Message::PdoPage{PdoPageMessage::EditText{t.toStdString()}});
        });
        l->addWidget(c.button);
        l->addWidget(c.edit);
      }
      cells_.push_back(c);
    }
    row->addWidget(box);
  }
  bar_ = new FreeBytesBar(this);
  bar_->setFixedHeight(40);
  row->addWidget(bar_, 1);
}

// Brings the row up to date with the state. pdo_ is set first because the handlers read it, and
// until the first render it does not name this row's PDO.
void PdoRowView::render(const App& app, std::size_t pdo) {
  pdo_ = pdo;
  const auto& p = theme::palette();
  const auto& cfg = page_row(app.pdo_table, app.dict.pdo_configs, pdo);
  const auto fill = row_fill(pdo, app.pdo_table.selected, app.pdo_table.hovered);
  set_style(theme::color_fill_style(p, fill == RowFill::Selected  ? p.row_selected
                                       : fill == RowFill::Hovered ? p.row_alt
                                                                  : p.surface));
  caret_->set(ui::glyph_text(app.pdo_table.selected == pdo ? 0xF0D7 : 0xF0DA), 13, p.text_faint, ui::awesome_family());
  switch_->set_on(cfg.enabled);
  // An edit the drive does not hold yet is marked on the row too, not only in the open editor.
  const bool held = app.pdo_table.drafts.contains(pdo);
  const QString mark_name = QStringLiteral("pdo-row-pending-%1").arg(pdo);
  if (pending_->objectName() != mark_name) pending_->setObjectName(mark_name);
  pending_->set(held ? ui::glyph_text(0xF040) : QString(), 11, p.accent, ui::awesome_family());
  const QString mark_tip = held ? qstr(::tr("pdo.row_pending")) : QString();
  // Tooltip and accessible name always change together, so comparing the tooltip is enough for
  // both.
  if (ui::tooltip_text(pending_) != mark_tip) {
    ui::with_tooltip(pending_, mark_tip);
    pending_->setAccessibleName(mark_tip);
  }
  for (auto& c : cells_) {
    const QString text = QString::fromStdString(cell_text(cfg, c.field));
    if (c.label) {
      c.label->set(text, 14, p.accent);
      continue;
    }
    // The table state holds a single edit cell, so at most one field of one row is in edit mode;
    // both the PDO and the field must match.
    const bool editing = app.pdo_table.edit_cell == PdoCell{pdo, c.field};
    const QString name = qstr(pdo_cell_widget_id(pdo, c.field));
    if (c.edit->objectName() != name) c.edit->setObjectName(name);
    if (editing) {
      const QString typed = QString::fromStdString(app.pdo_table.edit_text);
      // While the user types, the state holds the text that the edit just sent, and nothing is
      // written. Calling setText() regardless would move the cursor to the end on every key, which
      // makes an edit in the middle of the number impossible.
      if (c.edit->text() != typed) {
        const QSignalBlocker quiet(c.edit);
        c.edit->setText(typed);
      }
      const QString& sheet = cell_sheets().edit;
      if (c.edit->styleSheet() != sheet) {
        c.edit->setStyleSheet(sheet);
        c.edit->setFont(ui::pixel_font(14));
      }
    } else if (c.button->text() != text) {
      // Reached only when the cell is not being edited: the hidden button keeps its old text
      // during an edit and catches up in the render that ends it.
      c.button->setText(text);
    }
    ui::set_visible({{c.button, !editing}, {c.edit, editing}});
    const QString& bsheet = cell_sheets().button;
    if (c.button->styleSheet() != bsheet) {
      c.button->setStyleSheet(bsheet);
      c.button->setFont(ui::pixel_font(14));
    }
  }
  bar_->set_pdo(cfg);
}

// Only the left button selects, but presses of all buttons are accepted, so none of them travels
// on to the widgets behind the row.
void PdoRowView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) dispatch_(Message::PdoPage{PdoPageMessage::SelectPdo{pdo_}});
  e->accept();
}

// Entering and leaving both name the row's own PDO, so the receiver can tell a late leave of one
// row from the hover of another.
void PdoRowView::enterEvent(QEnterEvent*) { dispatch_(Message::PdoPage{PdoPageMessage::PdoRowHovered{pdo_, true}}); }
void PdoRowView::leaveEvent(QEvent*) { dispatch_(Message::PdoPage{PdoPageMessage::PdoRowHovered{pdo_, false}}); }

// Watches the line edits of the cells, which were registered in the constructor. Return and Enter
// commit the edit and are swallowed; other events go on to the base filter. A left release sends
// FocusCell without being consumed here.
bool PdoRowView::eventFilter(QObject* watched, QEvent* event) {
  for (const auto& c : cells_) {
    if (!c.edit || watched != c.edit) continue;
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        dispatch_(Message::PdoPage{PdoPageMessage::CommitEdit{}});
        return true;
      }
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      dispatch_(Message::PdoPage{PdoPageMessage::FocusCell{pdo_, c.field}});
    } else if (event->type() == QEvent::MouseButtonPress) {
      event->accept();  // the row behind must not select on a press inside the editor
    }
  }
  return ui::Frame::eventFilter(watched, event);
}

// ---- MappingEditorView -------------------------------------------------------------------------

MappingEditorView::MappingEditorView(ui::Dispatch dispatch, QWidget* parent)
    : ui::Frame(parent, "pdo-map-editor"), dispatch_(std::move(dispatch)) {
  // Holds the keyboard while a box it was in goes away, so that Qt does not hand it on to the
  // next box with its text selected.
  setFocusPolicy(Qt::ClickFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 10);
  column->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  glyph_ = new ui::Text(this);
  title_ = new ui::Text(this, "pdo-map-title");
  info_ = new ui::Text(this, "pdo-map-info");
  head->addWidget(glyph_);
  head->addWidget(title_);
  head->addStretch(1);
  head->addWidget(info_);
  column->addLayout(head);
  lines_box_ = new QWidget(this);
  auto* lines = new QVBoxLayout(lines_box_);
  lines->setContentsMargins(0, 6, 0, 0);
  lines->setSpacing(4);
  column->addWidget(lines_box_);
}

// Makes the widgets of one line, either entry k or the add line, and leaves texts and choices to
// fill(). The insert position gives the order: the add line goes in at 0, entry 0 at 0 pushes it
// to 1, and entry 1 at 1 pushes it to 2. Entry lines must therefore be made in rising order of k.
MappingEditorView::Line MappingEditorView::make_line(std::size_t k, bool add) {
  Line line;
  line.row = new QWidget(lines_box_);
  auto* l = new QHBoxLayout(line.row);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  line.bytes = new ui::Text(line.row);
  line.bytes->setFixedSize(52, 30);
  line.bytes->setAlignment(Qt::AlignCenter);
  line.box = new QComboBox(line.row);
  line.box->setEditable(true);
  line.box->setInsertPolicy(QComboBox::NoInsert);
  line.box->setFixedWidth(240);
  line.box->setMaxVisibleItems(12);
  // Typing filters the choices: any part of the label matches.
  line.box->completer()->setFilterMode(Qt::MatchContains);
  line.box->completer()->setCompletionMode(QCompleter::PopupCompletion);
  line.plain = new ui::Text(line.row);
  line.plain->setFixedHeight(30);
  // The remove button sits in a cell of its own, which stays as a space on the add line.
  auto* remove_cell = new QWidget(line.row);
  remove_cell->setMinimumWidth(30);
  auto* cell = new QHBoxLayout(remove_cell);
  cell->setContentsMargins(0, 0, 0, 0);
  line.remove = new ui::RowButton(dispatch_, remove_cell);
  auto keep = line.remove->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  line.remove->setSizePolicy(keep);
  cell->addWidget(line.remove, 0, Qt::AlignCenter);
  l->addWidget(line.bytes);
  l->addWidget(line.box);
  l->addWidget(line.plain);
  l->addStretch(1);
  l->addWidget(remove_cell);
  // Entry lines go before the add line, which is made first and stays last.
  static_cast<QVBoxLayout*>(lines_box_->layout())->insertWidget(add ? 0 : static_cast<int>(k), line.row);
  // A choice from the list, by mouse or by arrows and Enter (the completer's own activation
  // reaches the box's as well: one choice, one message). The message goes out on the next turn:
  // the box and its completer are still inside their signal, and the render that follows changes
  // the box's items.
  connect(line.box, &QComboBox::activated, this, [this, k, add](int i) {
    // The handler looks its line up by index instead of keeping a reference, because lines_ may
    // move its elements when it grows. Lines from entries_ on are hidden leftovers of a longer
    // mapping, and their signals are dropped.
    if (!add && k >= entries_) return;
    auto& l = add ? add_ : lines_[k];
    if (i < 0 || static_cast<std::size_t>(i) >= l.positions.size()) return;
    const auto position = l.positions[static_cast<std::size_t>(i)];
    // The PDO is copied now, since the editor may show another one by the time the queued call
    // runs. As the view is the context object, Qt drops the call if the view is destroyed first.
    const auto pdo = pdo_;
    l.chosen = true;
    QMetaObject::invokeMethod(this, [this, pdo, k, add, position] {
      dispatch_(add ? mapping::pdo_mapping_added(pdo, position) : mapping::pdo_mapping_replaced(pdo, k, position));
    }, Qt::QueuedConnection);
  });
  return line;
}

// Puts the model's texts and choices into an existing line. Without candidates the line shows
// plain text instead of the box, and the box is left as it was.
void MappingEditorView::fill(Line& line, const EditorLine& model, const QString& placeholder, bool add) {
  const auto& p = theme::palette();
  line.row->show();
  line.bytes->set(QString::fromStdString(model.bytes), 12, p.text_muted);
  const bool boxed = !model.candidates.empty();
  ui::set_visible({{line.box, boxed}, {line.plain, !boxed}});
  if (!boxed) {
    line.plain->set(QString::fromStdString(model.current), 12, p.text_muted);
    return;
  }
  QStringList labels;
  std::vector<std::size_t> positions;
  for (const auto& c : model.candidates) {
    labels << QString::fromStdString(c.label);
    positions.push_back(c.position);
  }
  const QSignalBlocker quiet(line.box);
  // Items are replaced only when the labels differ, since a rebuild would disturb a box in use
  // with every render. Labels and positions are stored together, because the handler in
  // make_line() uses the box's index to look up positions.
  if (labels != line.labels) {
    line.box->clear();
    line.box->addItems(labels);
    line.labels = labels;
    line.positions = std::move(positions);
  }
  line.box->lineEdit()->setPlaceholderText(placeholder);
  ui::set_placeholder_color(line.box->lineEdit(), theme::palette().text_faint);
  // A box the user types into keeps the typed text, until a choice is made from it.
  const QString shown = add ? QString() : QString::fromStdString(model.current);
  // Reads the flag and clears it, so a choice overrides the typed text in one render only. After
  // that a focused box belongs to the user again.
  const bool chosen = std::exchange(line.chosen, false);
  if (!line.box->hasFocus() || chosen) {
    // With no current item the text is exactly what is set below. On the add line that is nothing,
    // so the placeholder shows again after an entry was added.
    line.box->setCurrentIndex(-1);
    if (line.box->currentText() != shown) {
      line.box->setEditText(shown);
      // A long label shows its start (the object's index), not its end.
      line.box->lineEdit()->setCursorPosition(0);
    }
  }
}

// Shows the mapping of one PDO. The order matters: pdo_ and entries_ are set before the lines are
// made and filled, since handlers and box() rely on them, and the focus is moved before fill() can
// hide the box that has it.
void MappingEditorView::render(const App& app, std::size_t pdo) {
  const auto& p = theme::palette();
  set_style(theme::mapping_band_style(p));
  const auto& cfg = page_row(app.pdo_table, app.dict.pdo_configs, pdo);
  const auto model = mapping_editor(cfg, app.dict.od_entries);
  glyph_->set(ui::glyph_text(0xF1DE), 12, p.accent, ui::awesome_family());
  // An edit the drive does not hold yet says so: frames are still decoded by the drive's mapping.
  const bool pending = app.pdo_table.drafts.contains(pdo);
  title_->set(QString::fromStdString(pending ? ::tr("pdo.detail_title_pending", {{"name", data::to_string(cfg)}}) : model.title),
              13, p.text);
  info_->set(QString::fromStdString(model.info), 12, p.text_muted);

  // Lines: one per entry, then the add line. Line widgets are kept and refilled, never deleted:
  // a render can run inside one of their own signals.
  if (pdo != pdo_) {
    // A choice still marked from the PDO shown before must not overwrite what the user types into
    // the same box for this one.
    add_.chosen = false;
    for (auto& l : lines_) l.chosen = false;
  }
  pdo_ = pdo;
  entries_ = model.lines.size();
  // True when the keyboard is in the add box and this render is about to hide it for lack of
  // candidates, for example because the entry just added used up the eighth byte.
  const bool refocus = add_.box && add_.box->hasFocus() && model.add.candidates.empty();
  if (refocus) setFocus(Qt::OtherFocusReason);
  if (!add_.row) {
    add_ = make_line(0, true);
    add_.box->setObjectName(QStringLiteral("pdo-map-add"));
    add_.remove->hide();
  }
  while (lines_.size() < entries_) {
    const auto k = lines_.size();
    lines_.push_back(make_line(k, false));
    lines_[k].box->setObjectName(QStringLiteral("pdo-map-box-%1").arg(k));
    lines_[k].remove->setObjectName(QStringLiteral("pdo-map-remove-%1").arg(k));
  }
  for (std::size_t k = 0; k < lines_.size(); ++k) {
    auto& line = lines_[k];
    if (k >= entries_) {
      line.row->hide();
      continue;
    }
    fill(line, model.lines[k], qstr(::tr("pdo.search_change")), false);
    ui::RowButton::Content c;
    c.glyph = 0xF00D;
    c.glyph_family = ui::awesome_family();
    c.glyph_size = 13;
    c.glyph_color = p.text_muted;
    line.remove->set_content(c);
    line.remove->set_look(4, 6, [&p](theme::ButtonStatus s) { return theme::outline_button_style(p, p.danger, s); });
    // Set again in each render, because the line is reused for other PDOs and the message carries
    // the PDO's position.
    line.remove->set_message(Message::PdoPage{PdoPageMessage::MapRemove{pdo, k}});
  }
  fill(add_, model.add, QString::fromStdString(model.add_placeholder), true);
  if (refocus) {
    // The add that filled the last byte: the keyboard goes to the entry just added.
    auto* to = entries_ > 0 ? box(entries_ - 1) : nullptr;
    if (to) {
      to->setFocus(Qt::OtherFocusReason);
      to->lineEdit()->deselect();
      to->lineEdit()->setCursorPosition(0);
    }
  }
}

// Index k counts the entries, and k == entries_ stands for the add line: with three entries, 0 to
// 2 give their boxes, 3 gives the add box and 4 gives nullptr. A box that is not visible also
// gives nullptr, be it for lack of candidates or because the editor is closed, so callers must
// check the result.
QComboBox* MappingEditorView::box(std::size_t k) const {
  const Line* l = k == entries_ ? &add_ : k < entries_ ? &lines_[k] : nullptr;
  if (!l || !l->box || !l->box->isVisible()) return nullptr;
  return l->box;
}

// ---- PdoPageView -------------------------------------------------------------------------------

PdoPageView::PdoPageView(ui::Dispatch dispatch, data::PdoKind kind, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)), kind_(kind) {
  setObjectName(kind == data::PdoKind::RPDO ? "pdo-page-rpdo" : "pdo-page-tpdo");
  const auto& p = theme::palette();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // A table wider than the page scrolls sideways: the page never widens the window.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* content = new QWidget(scroll_);
  content->setObjectName("pdo-table");
  auto* table = new QVBoxLayout(content);
  table->setContentsMargins(0, 0, 0, 4);
  table->setSpacing(0);

  header_ = new QWidget(content);
  header_->setObjectName("pdo-header");
  header_->setFixedHeight(32);
  auto* head = new QHBoxLayout(header_);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(0);
  for (const auto& col : table_columns(kind)) {
    // The object name comes from the fixed English label, not from the translated text, so it
    // stays the same in every language. simplified() turns the line break into a space: "A\nB"
    // gives "pdo-head-A B".
    auto* cell = new ui::Text(header_, QStringLiteral("pdo-head-%1").arg(QString::fromLatin1(col.label).simplified()));
    cell->setFixedWidth(col.width);
    cell->setAlignment(Qt::AlignCenter);
    head_cells_.emplace_back(cell, col.key);
    head->addWidget(cell);
  }
  // The strip takes all the width after the fixed columns, just as the bar does in each row, and
  // its eight cells share it equally. Each byte heading therefore stands roughly above its eighth
  // of the bar.
  auto* strip = new QWidget(header_);
  auto* bytes = new QHBoxLayout(strip);
  bytes->setContentsMargins(0, 0, 0, 0);
  bytes->setSpacing(0);
  for (int i = 0; i < 8; ++i) {
    auto* b = new ui::Text(strip);
    b->setAlignment(Qt::AlignCenter);
    byte_cells_.push_back(b);
    bytes->addWidget(b, 1);
  }
  head->addWidget(strip, 1);
  table->addWidget(header_);
  table->addWidget(hrule(content, p.divider));
  rows_box_ = new QWidget(content);
  auto* rows = new QVBoxLayout(rows_box_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  table->addWidget(rows_box_);
  table->addStretch(1);
  scroll_->setWidget(content);
  column->addWidget(scroll_, 1);

  // A page not shown yet is rendered only once it is: its header reads right from the start.
  header_texts(false);

  // One editor serves all rows. It is a child of rows_box_, not of a row, so it survives when
  // render() deletes the rows; it enters the layout only once one of them is selected.
  editor_ = new MappingEditorView(dispatch_, rows_box_);
  editor_->hide();

  bar_ = new ui::Frame(this, "pdo-action-bar");
  auto* bar_column = new QVBoxLayout(bar_);
  bar_column->setContentsMargins(0, 0, 0, 0);
  bar_column->setSpacing(0);
  auto* bar_row = new QHBoxLayout;
  bar_row->setContentsMargins(12, 6, 12, 6);
  bar_row->setSpacing(8);
  read_ = new ui::RowButton(dispatch_, bar_, "pdo-read");
  reset_ = new ui::RowButton(dispatch_, bar_, "pdo-reset");
  write_ = new ui::RowButton(dispatch_, bar_, "pdo-write");
  hint_ = new ui::Text(bar_, "pdo-hint");
  // The object ranges wrap onto a second line in a narrow page instead of widening the window.
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  hint_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  bar_row->addWidget(read_);
  bar_row->addWidget(reset_);
  bar_row->addWidget(write_);
  bar_row->addStretch(1);
  bar_row->addWidget(hint_, 1);
  bar_column->addLayout(bar_row);
  bar_rule_ = hrule(bar_, p.border);
  bar_column->addWidget(bar_rule_);
  column->addWidget(bar_);
}

// Writes the translated headings where they changed. The minimum width of a byte cell depends on
// text and font, so a new font must be announced through font_changed, even if the text is the
// same.
void PdoPageView::header_texts(bool font_changed) {
  for (const auto& [cell, key] : head_cells_)
    if (const QString text = qstr(::tr(key)); cell->text() != text) cell->setText(text);
  for (std::size_t i = 0; i < byte_cells_.size(); ++i) {
    auto* b = byte_cells_[i];
    if (const QString text = qstr(::tr("pdo.col.byte", {{"n", std::to_string(i)}})); font_changed || b->text() != text) {
      b->setText(text);
      // Never narrower than its text: a narrow window scrolls the table sideways instead of cutting it.
      // Its text and its rule only, so the TPDO table stays whole beside the sidebar on a 1280 px screen.
      b->setMinimumWidth(b->fontMetrics().horizontalAdvance(text) + 1);
    }
  }
}

// rows_ and row_views_ run in step by index. The pointer is good only until a render with another
// list of rows, which deletes the row views.
PdoRowView* PdoPageView::row_for(std::size_t pdo) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i] == pdo) return row_views_[i];
  return nullptr;
}

// Refreshes the whole page from the state: header, rows, editor, action bar. The rows come before
// the editor, because whether it opens and where it stands depends on rows_.
void PdoPageView::render(const App& app) {
  const auto& p = theme::palette();
  // The header's cells follow the theme only: no walk over them on every render.
  const bool dark = theme::is_dark_theme();
  const bool restyle = header_dark_ != dark;
  if (restyle) {
    header_dark_ = dark;
    // findChildren() searches the whole subtree, so it also finds the byte cells inside the strip;
    // these get the sheet with the rule.
    for (auto* cell : header_->findChildren<QLabel*>()) {
      const bool byte = std::ranges::find(byte_cells_, cell) != byte_cells_.end();
      if (const QString& sheet = byte ? cell_sheets().byte_head : cell_sheets().head; cell->styleSheet() != sheet) {
        cell->setStyleSheet(sheet);
        cell->setFont(ui::pixel_font(12));
      }
    }
  }
  header_texts(restyle);

  const auto rows = page_rows(app.dict.pdo_configs, kind_);
  auto* layout = static_cast<QVBoxLayout*>(rows_box_->layout());
  // Must be worked out before rows_ and placed_selected_ take their new values below, or no change
  // would ever be seen. A new selection alone moves the editor but keeps the row widgets.
  const bool reorder = rows != rows_ || placed_selected_ != app.pdo_table.selected;
  placed_selected_ = app.pdo_table.selected;
  if (rows != rows_) {
    for (auto* r : row_views_) delete r;
    for (auto* d : dividers_) delete d;
    row_views_.clear();
    dividers_.clear();
    rows_ = rows;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      auto* r = new PdoRowView(dispatch_, kind_, rows_box_);
      r->setObjectName(QStringLiteral("pdo-row-%1").arg(rows_[i]));
      row_views_.push_back(r);
      dividers_.push_back(hrule(rows_box_, p.divider));
    }
  }
  // Order: row, divider, and the editor under the selected row's divider.
  if (reorder) {
    // Everything is taken out and added again in order. For rows 4, 5 and 6 with 5 selected, the
    // result is row 4, divider, row 5, divider, editor, row 6, divider. Removing a widget that is
    // not in the layout, such as a new row, does nothing.
    layout->removeWidget(editor_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      layout->removeWidget(row_views_[i]);
      layout->removeWidget(dividers_[i]);
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      layout->addWidget(row_views_[i]);
      layout->addWidget(dividers_[i]);
      if (app.pdo_table.selected == rows_[i]) layout->addWidget(editor_);
    }
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    restyle_rule(dividers_[i], p.divider);
    row_views_[i]->render(app, rows_[i]);
  }
  // The selection may be a PDO that is not on this page, such as one of the other kind. The editor
  // then stays hidden, and it is not rendered with a position outside the list.
  const bool open = app.pdo_table.selected && std::find(rows_.begin(), rows_.end(), *app.pdo_table.selected) != rows_.end() &&
                    *app.pdo_table.selected < app.dict.pdo_configs.size();
  if (open) editor_->render(app, *app.pdo_table.selected);
  editor_->setVisible(open);

  // Action bar.
  bar_->set_style(theme::header_band_style(p));
  restyle_rule(bar_rule_, p.border);
  const bool ready = app.connected() && app.dict.target.node_id().has_value();
  // Only a manual write counts as writing here. A queue with another purpose leaves the bar in its
  // idle state, with 0 of 0 as the progress.
  const bool writing = app.pdo_bus.write_queue && app.pdo_bus.write_queue->purpose == PdoWritePurpose::Manual;
  const auto& rw = app.pdo_bus.read_watch;
  // The total is not stored but added up from what was answered and what still waits: 3 answered
  // and 5 in the queue give 8.
  const auto total = rw.answered + static_cast<std::uint32_t>(rw.queue.size());
  const auto bar = action_bar(kind_, ready, rw.active, rw.answered, total, writing,
                              writing ? app.pdo_bus.write_queue->done : 0, writing ? app.pdo_bus.write_queue->total : 0);
  bar_button(*read_, 0xF019, QString::fromStdString(bar.read_label), p.accent, ready ? p.text : p.text_faint,
             bar.read_enabled ? std::optional<Message>(Message::PdoPage{PdoPageMessage::ReadConfig{}}) : std::nullopt);
  // Unlike Read and Write, Reset has its message in every state, so it also works without a
  // connection.
  bar_button(*reset_, 0xF12D, qstr(::tr("pdo.reset_config")), p.neutral, p.text,
             Message::PdoPage{PdoPageMessage::ResetConfig{}});
  ui::icon_button(*write_, 0xF0C7, QString::fromStdString(bar.write_label), p.success, bar.write_enabled,
                  Message::PdoPage{PdoPageMessage::WriteConfig{}}, 5, 12, 13);
  hint_->set(QString::fromStdString(bar.hint), 12, p.text_muted);
}

}  // namespace pdo
