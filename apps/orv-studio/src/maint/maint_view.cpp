/*
 * Draws the maintenance page: the constructors build the widgets once, and MaintView::render
 * refills them from the PageModel that view makes of the app's state. Input takes the other
 * direction: a press, a hover or a pick is only dispatched as a Message::Maint, and the page shows
 * its effect when a later render finds the model changed. A pick list is the exception, since it
 * moves by itself, so render also runs when a row reports a moved chooser. Row widgets are kept
 * while the list of UUIDs stays the same and rebuilt when it changes. The action bar is laid out
 * by width, on a resize and after each redraw.
 */
#include "maint/maint_view.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "ui/style.hpp"

namespace maint {

namespace {

// Each name belongs to the button at the same index in the model's left or right list, which
// render walks by position, so a change of order here needs the same change in view.
const char* const kLeftNames[] = {"maint-update", "maint-save", "maint-flash-led", "maint-jump"};
const char* const kRightNames[] = {"maint-update-all", "maint-refresh", "maint-fetch"};

QString q(const std::string& s) { return QString::fromStdString(s); }

// A model button without a message hands on no message either; its faint colours were already
// chosen by action_button.
void show_button(ui::RowButton* b, const ActionButton& m) {
  ui::glyph_label_button(*b, {m.glyph, 13, m.glyph_color, q(m.label), 13, m.label_color, 5, 10, theme::palette().accent},
                         m.message ? std::optional<Message>(Message::Maint{*m.message}) : std::nullopt);
}

// The scroll area takes ownership of the content, so callers may create it without a parent.
// Resizable content follows the viewport's width, which is why no horizontal bar is needed, and
// the transparent background lets the card show through.
QScrollArea* scroller(QWidget* parent, QWidget* content) {
  auto* s = new QScrollArea(parent);
  s->setWidgetResizable(true);
  s->setFrameShape(QFrame::NoFrame);
  s->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  s->verticalScrollBar()->setFixedWidth(10);
  s->setWidget(content);
  s->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  return s;
}

/// A cell that takes its share of the row by weight, whatever its text's length.
template <class W>
W* cell_widget(W* w, QHBoxLayout* row, int weight) {
  // The ignored width hint leaves the weights alone to divide the row. Headers and device cells
  // both come through here with the same weights and margins, which keeps the columns in line.
  w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  w->setContentsMargins(5, 4, 5, 4);
  row->addWidget(w, weight);
  return w;
}

}  // namespace

// ---- DeviceRowWidget -------------------------------------------------------------------------

DeviceRowWidget::DeviceRowWidget(ui::Dispatch dispatch, std::uint32_t uuid, QWidget* parent)
    : ui::Frame(parent, q(fmt::format("maint-row-0x{:08X}", uuid))), dispatch_(std::move(dispatch)), uuid_(uuid) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  marker_ = new ui::Text(this);
  marker_->setFixedWidth(18);
  marker_->setAlignment(Qt::AlignCenter);
  row->addWidget(marker_);
  // Cell names extend the row's name: for UUID 0x1A2B this one is maint-row-0x00001A2B-uuid.
  uuid_text_ = cell_widget(new ui::Text(this, objectName() + "-uuid"), row, kColumnWeights[0]);
  node_ = cell_widget(new ui::Text(this, objectName() + "-node"), row, kColumnWeights[1]);
  version_ = cell_widget(new ui::Text(this, objectName() + "-version"), row, kColumnWeights[2]);
  product_ = cell_widget(new ui::Text(this, objectName() + "-product"), row, kColumnWeights[3]);
  const char* const names[] = {"-can-id", "-baud", "-protocol"};
  // Settings 0 to 2 fill columns 4 to 6. Text and chooser share one holder, so swapping them does
  // not disturb the column.
  for (int i = 0; i < 3; ++i) {
    auto* holder = cell_widget(new QWidget(this), row, kColumnWeights[4 + i]);
    auto* l = new QHBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    auto& s = settings_[i];
    s.text = new ui::Text(holder, objectName() + names[i]);
    s.pick = new ui::PickList(
        [this, i](int option) {
          // The messages are looked up when the pick happens, not captured here, so they are those
          // of the last render. The bounds check drops an index of -1 and any pick on a row whose
          // message list is empty.
          const auto& m = settings_[i].messages;
          if (option >= 0 && static_cast<std::size_t>(option) < m.size()) dispatch_(Message::Maint{m[option]});
        },
        holder, objectName() + names[i] + "-chooser");
    // The width asked for rests on three characters instead of on the options, so refilling the
    // list does not change it.
    s.pick->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    s.pick->setMinimumContentsLength(3);
    l->addWidget(s.text);
    l->addWidget(s.pick);
    s.pick->hide();
  }
  status_ = cell_widget(new ui::Text(this, objectName() + "-status"), row, kColumnWeights[7]);
}

// Columns count as in kColumnWeights: column 5 gives settings_[1], the bit rate, and any number
// outside 0 to 6 gives the status. For a setting this is the text widget, which is hidden while
// its chooser shows.
ui::Text* DeviceRowWidget::cell(int column) const {
  switch (column) {
    case 0: return uuid_text_;
    case 1: return node_;
    case 2: return version_;
    case 3: return product_;
    case 4:
    case 5:
    case 6: return settings_[column - 4].text;
    default: return status_;
  }
}

// Before the first render there is nothing to compare with. Settings drawn as text are skipped,
// because their hidden pick list may still hold an index from an earlier draw.
bool DeviceRowWidget::chooser_moved() const {
  if (!shown_) return false;
  const SettingCell* cells[] = {&shown_->can_id, &shown_->baud, &shown_->protocol};
  for (int i = 0; i < 3; ++i)
    if (cells[i]->chooser() && settings_[i].pick->currentIndex() != cells[i]->current) return true;
  return false;
}

void DeviceRowWidget::render(const DeviceRow& r) {
  // A pick moves the chooser at once: until the device confirms it, the chooser goes back to the
  // setting the device holds, also when the row itself is unchanged (a refusal, a write on its way).
  if (shown_ == r && !chooser_moved()) return;
  shown_ = r;
  set_style({std::nullopt, r.background, {}, {}});
  // An unselected row gets an empty marker, not a hidden one: the 18-pixel column stays, and the
  // cells do not shift when the selection moves.
  marker_->set(r.marker ? ui::glyph_text(0xF192) : QString(), 12, r.text_color, ui::awesome_family());
  uuid_text_->set(q(r.uuid_text), 12, r.text_color);
  node_->set(q(r.node), 13, r.text_color);
  version_->set(q(r.version), 13, r.text_color);
  product_->set(q(r.product), 12, r.text_color);
  const SettingCell* cells[] = {&r.can_id, &r.baud, &r.protocol};
  for (int i = 0; i < 3; ++i) {
    auto& s = settings_[i];
    const auto& c = *cells[i];
    // Replaced on every draw, also by an empty list for a text-only cell, so that an option's
    // index meets the message built for that option.
    s.messages = c.messages;
    if (c.chooser()) {
      QStringList options;
      for (const auto& o : c.options) options << q(o);
      s.pick->set(options, c.current);
    }
    // The text is set even when the chooser covers it, so cell() still carries the value the model
    // holds.
    s.text->set(q(c.text), 13, r.text_color);
    ui::set_visible({{s.text, !c.chooser()}, {s.pick, c.chooser()}});
  }
  status_->set(q(r.status), 13, r.status_color);
}

// Every button's press is accepted and goes no further up to the parents, but only the left one
// selects.
void DeviceRowWidget::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton) dispatch_(Message::Maint{MaintMessage::select(uuid_)});
}
// Both hover messages carry the UUID, so the receiver can tell which row was entered or left. Qt
// sends no leave when the pointer moves onto a child, so crossing the cells keeps the row hovered.
void DeviceRowWidget::enterEvent(QEnterEvent*) { dispatch_(Message::Maint{MaintMessage::hover(uuid_, true)}); }
void DeviceRowWidget::leaveEvent(QEvent*) { dispatch_(Message::Maint{MaintMessage::hover(uuid_, false)}); }

// ---- MaintView -------------------------------------------------------------------------------

MaintView::MaintView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("maint-view");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  bar_ = new QHBoxLayout;
  bar_->setSpacing(6);
  for (const char* n : kLeftNames) {
    left_.push_back(new ui::RowButton(dispatch_, this, QString::fromLatin1(n)));
    bar_->addWidget(left_.back());
  }
  // The stretch parts the two groups. arrange_bar appends the right-hand buttons at the end, so
  // they come back behind it.
  bar_->addStretch(1);
  for (const char* n : kRightNames) {
    right_.push_back(new ui::RowButton(dispatch_, this, QString::fromLatin1(n)));
    bar_->addWidget(right_.back());
  }
  column->addLayout(bar_);
  bar_below_ = new QHBoxLayout;
  bar_below_->setSpacing(6);
  bar_below_->addStretch(1);
  column->addLayout(bar_below_);

  warning_ = new ui::Frame(this, "maint-warning");
  auto* w = new QHBoxLayout(warning_);
  w->setContentsMargins(10, 6, 10, 6);
  w->setSpacing(6);
  warning_glyph_ = new ui::Text(warning_, "maint-warning-glyph");
  warning_text_ = new ui::Text(warning_, "maint-warning-text");
  w->addWidget(warning_glyph_);
  w->addWidget(warning_text_);
  w->addStretch(1);
  warning_->hide();
  column->addWidget(warning_);

  // maint::device_table, on maint::card: header line (title, hint), then the body.
  devices_ = new ui::Frame(this, "maint-devices");
  auto* card = new QVBoxLayout(devices_);
  card->setContentsMargins(12, 12, 12, 12);
  card->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  devices_title_ = new ui::Text(devices_, "maint-devices-title");
  devices_hint_ = new ui::Text(devices_, "maint-devices-hint");
  head->addWidget(devices_title_);
  head->addWidget(devices_hint_, 1);
  card->addLayout(head);
  table_ = new QWidget(devices_);
  auto* table = new QVBoxLayout(table_);
  table->setContentsMargins(0, 0, 0, 0);
  table->setSpacing(0);
  header_row_ = new QWidget(table_);
  auto* hr = new QHBoxLayout(header_row_);
  hr->setContentsMargins(0, 0, 0, 0);
  hr->setSpacing(0);
  // A blank as wide as the rows' marker, so the first header starts where the UUID cells start.
  auto* mark = new QWidget(header_row_);
  mark->setFixedWidth(18);
  hr->addWidget(mark);
  for (int i = 0; i < 8; ++i) headers_.push_back(cell_widget(new ui::Text(header_row_), hr, kColumnWeights[i]));
  table->addWidget(header_row_);
  auto* rows = new QWidget;
  rows_column_ = new QVBoxLayout(rows);
  rows_column_->setContentsMargins(0, 0, 0, 0);
  rows_column_->setSpacing(0);
  // This stretch keeps a short list at the top and must stay the last item: render inserts new
  // rows just before it.
  rows_column_->addStretch(1);
  rows_scroll_ = scroller(table_, rows);
  table->addWidget(rows_scroll_, 1);
  card->addWidget(table_, 1);
  empty_ = new QWidget(devices_);
  auto* e = new QVBoxLayout(empty_);
  e->setContentsMargins(0, 0, 0, 0);
  e->setSpacing(4);
  empty_title_ = new ui::Text(empty_, "maint-empty-title");
  empty_hint_ = new ui::Text(empty_, "maint-empty-hint");
  empty_hint_->setWordWrap(true);
  e->addWidget(empty_title_);
  e->addWidget(empty_hint_);
  e->addStretch(1);
  // Same stretch as the table; render shows only one of the two, and that one fills the card.
  card->addWidget(empty_, 1);
  column->addWidget(devices_, 1);

  log_card_ = new ui::Frame(this, "maint-log");
  log_card_->setFixedHeight(200);
  auto* lc = new QVBoxLayout(log_card_);
  lc->setContentsMargins(12, 12, 12, 12);
  lc->setSpacing(6);
  log_title_ = new ui::Text(log_card_, "maint-log-title");
  lc->addWidget(log_title_);
  log_text_ = new ui::Text(nullptr, "maint-log-text");
  log_text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  log_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  log_scroll_ = scroller(log_card_, log_text_);
  log_scroll_->setObjectName(QStringLiteral("maint-log-scroll"));
  // The log follows its newest line while the user has not scrolled away from the end.
  auto* bar = log_scroll_->verticalScrollBar();
  // Growing text moves the maximum but not the value, so log_follow_ still tells where the user
  // stood before the new line. Standing at 400 of 400, a maximum of 415 moves the bar to 415;
  // standing at 380, it stays there.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (log_follow_) bar->setValue(max);
  });
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int v) { log_follow_ = v >= bar->maximum(); });
  lc->addWidget(log_scroll_, 1);
  column->addWidget(log_card_);
}

// Searches rows_ and not the widget's children, because replaced rows stay children until their
// deferred deletion. Null when no current row has the UUID.
DeviceRowWidget* MaintView::row_widget(std::uint32_t uuid) const {
  for (auto* r : rows_)
    if (r->objectName() == q(fmt::format("maint-row-0x{:08X}", uuid))) return r;
  return nullptr;
}

// Finds a button by its name from kLeftNames or kRightNames; null for a name no button has.
ui::RowButton* MaintView::button(const char* name) const { return findChild<ui::RowButton*>(QString::fromLatin1(name)); }

void MaintView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  arrange_bar(width());
}

// One row of actions while they fit the page; else the right-hand group goes onto a second row,
// so that a translation or a narrow window never widens the window.
void MaintView::arrange_bar(int width) {
  // Each button adds its hint and 6 pixels of spacing. Seven buttons of 100 need 24 + 7 * 106 =
  // 766, so a page 766 wide keeps one row and one of 765 takes two. isHidden is asked, not
  // isVisible, since the latter is false for all of them while the page itself is not on screen.
  int need = 24;  // the page's margins
  for (auto* b : left_)
    if (!b->isHidden()) need += b->sizeHint().width() + 6;
  for (auto* b : right_)
    if (!b->isHidden()) need += b->sizeHint().width() + 6;
  // Both groups are counted wherever they stand now, so the result depends on the width alone and
  // cannot flip back and forth after a move.
  const bool wide = need <= width;
  if (wide == bar_wide_) return;
  bar_wide_ = wide;
  for (auto* b : right_) {
    (wide ? bar_below_ : bar_)->removeWidget(b);
    (wide ? bar_ : bar_below_)->addWidget(b);
  }
}

void MaintView::render(const App& app) {
  const auto& p = theme::palette();
  auto m = view(app.maint, p);
  const bool dark = theme::is_dark_theme();
  // A pick changes no model. Without this check a refused pick would stay on display until
  // something else in the page changed.
  const bool moved = std::any_of(rows_.begin(), rows_.end(), [](const DeviceRowWidget* r) { return r->chooser_moved(); });
  if (shown_ == m && dark_ == dark && !moved) return;
  // dark_ starts empty, so the first render sets these styles too.
  if (dark_ != dark) {
    dark_ = dark;
    devices_->set_style(theme::maint_card_style(p));
    log_card_->set_style(theme::maint_card_style(p));
    warning_->set_style({std::nullopt, theme::with_alpha(p.danger, 0.08f), {theme::kTransparent, 0, theme::Radius::all(6)}, {}});
  }
  for (std::size_t i = 0; i < left_.size(); ++i) show_button(left_[i], m.left[i]);
  for (std::size_t i = 0; i < right_.size(); ++i) show_button(right_[i], m.right[i]);

  warning_glyph_->set(ui::glyph_text(0xF011), 13, p.danger, ui::awesome_family());
  warning_text_->set(q(m.warning_text), 12, p.danger);
  warning_->setVisible(m.warning);

  const auto& t = m.table;
  devices_title_->set(q(t.title), 16, p.accent);
  devices_hint_->set(q(t.hint.value_or("")), 11, p.text_faint);
  devices_hint_->setVisible(t.hint.has_value());
  for (std::size_t i = 0; i < headers_.size(); ++i) headers_[i]->set(q(t.headers[i]), 12, p.text_muted);

  // Rows follow the UUID list; a changed list rebuilds them (cheap: a handful of devices).
  bool same = rows_.size() == t.rows.size();
  // Names are compared position by position, so a changed order also counts as a changed list.
  for (std::size_t i = 0; same && i < rows_.size(); ++i)
    same = rows_[i]->objectName() == q(fmt::format("maint-row-0x{:08X}", t.rows[i].uuid));
  if (!same) {
    // Deferred deletion keeps a row alive if one of its own event handlers is still on the stack;
    // hiding takes it off the page at once.
    for (auto* r : rows_) r->deleteLater();
    for (auto* r : rows_) r->hide();
    rows_.clear();
    for (const auto& r : t.rows) {
      auto* w = new DeviceRowWidget(dispatch_, r.uuid, rows_column_->parentWidget());
      // Just before the closing stretch, so the rows keep the model's order.
      rows_column_->insertWidget(rows_column_->count() - 1, w);
      rows_.push_back(w);
    }
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->render(t.rows[i]);
  ui::set_visible({{table_, !t.rows.empty()}, {empty_, t.rows.empty()}});
  empty_title_->set(q(t.empty_title), 14, p.text_muted);
  empty_hint_->set(q(t.empty_hint), 12, p.text_faint);

  log_title_->set(q(m.log_title), 16, p.accent);
  QString text;
  // One text for the whole log lets a mouse selection run over several lines. Breaks go between
  // lines only: three lines get two.
  for (std::size_t i = 0; i < m.log.size(); ++i) {
    if (i) text += QLatin1Char('\n');
    text += q(m.log[i].text);
  }
  log_text_->set(text, 12, p.text);
  // Moved last, because t refers into m and the loops above still read it.
  shown_ = std::move(m);
  arrange_bar(width());  // the labels may have changed their widths
}

}  // namespace maint
