/*
 * Builds the calibration page's widgets and repaints them from the app state. The constructor
 * makes the control panel, the scroll area and the fixed result rows, but leaves texts, colours
 * and enabling to render(). render() takes plain data from the calib_page functions and puts it
 * into the widgets by position, so order and counts must agree on both sides. Tiles are the
 * exception: render() creates them as they are needed and hides the surplus. User input leaves
 * through dispatch_ as messages, and App is only read here.
 */
#include "calib/calib_page_view.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "orv_common/i18n.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace calib {

namespace {

// Asks theme::palette() on each call and keeps no colour, so a render uses the palette of that
// moment. The return after the switch covers a value that is no Role.
theme::Color color_of(Role r) {
  const auto& p = theme::palette();
  switch (r) {
    case Role::Accent: return p.accent;
    case Role::Danger: return p.danger;
    case Role::Warning: return p.warning;
    case Role::Success: return p.success;
    case Role::Neutral: return p.neutral;
    case Role::TextMuted: return p.text_muted;
    case Role::TextFaint: return p.text_faint;
    case Role::Text: return p.text;
    case Role::SurfaceRaised: return p.surface_raised;
    case Role::Hover: return p.hover;
    case Role::Active: return p.active;
    case Role::Border: return p.border;
  }
  return p.text;
}

/// card_frame: header (glyph, title) over the body, in card_style.
ui::Frame* card_frame(QWidget* parent, QWidget* body, std::vector<std::pair<ui::Text*, ui::Text*>>& heads,
                      const QString& name) {
  auto* card = new ui::Frame(parent, name);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(10, 6, 10, 6);
  head->setSpacing(6);
  auto* glyph = new ui::Text(card);
  auto* title = new ui::Text(card);
  head->addWidget(glyph);
  head->addWidget(title);
  head->addStretch(1);
  column->addLayout(head);
  auto* body_box = new QVBoxLayout;
  body_box->setContentsMargins(10, 0, 10, 10);
  body_box->addWidget(body);
  // The caller created body under another parent; joining the card's layout makes it a child of
  // the card, which then owns it.
  column->addLayout(body_box);
  // Glyph and title are still empty here. The pair is appended in the same order as the cards,
  // because render() heads cards_[i] with card_heads_[i].
  heads.emplace_back(glyph, title);
  return card;
}

/// The sub-mode tiles: one row while it fits, further lines below when the page is narrower, so
/// the ten tiles never make the page (and the window) wider than its area.
class WrapLayout : public QLayout {
 public:
  // One gap serves both between items and between lines. The margins are zero, and arrange()
  // relies on that: it places items from the very edge of its rectangle.
  WrapLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) { setContentsMargins(0, 0, 0, 0); }
  // Qt leaves deleting the items to the layout subclass. This frees the layout items, not the
  // widgets they stand for, which belong to their parent widget.
  ~WrapLayout() override {
    while (auto* item = WrapLayout::takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return i >= 0 && i < count() ? items_[static_cast<std::size_t>(i)] : nullptr; }
  // The caller becomes the owner of the returned item. Null for an index out of range is what ends
  // the destructor's loop.
  QLayoutItem* takeAt(int i) override {
    if (i < 0 || i >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(i)];
    items_.erase(items_.begin() + i);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of the code that setGeometry() places with, so the height promised for a width is
  // the height then used.
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  // The size with everything on one line. A gap is added only after the first item that is not
  // empty: widths 50, 60 and 70 with gap 6 give 192.
  QSize sizeHint() const override {
    int w = 0, h = 0;
    for (auto* item : items_) {
      if (item->isEmpty()) continue;
      w += (w ? gap_ : 0) + item->sizeHint().width();
      h = std::max(h, item->sizeHint().height());
    }
    return {w, h};
  }
  // The largest single item, not the sum, so that the page can shrink until each line holds one
  // item.
  QSize minimumSize() const override {
    QSize s;
    for (auto* item : items_)
      if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
    return s;
  }
  void setGeometry(const QRect& r) override {
    // The base class records the rectangle; without this call geometry() would not follow.
    QLayout::setGeometry(r);
    arrange(r, true);
  }

 private:
  // Runs through the items from left to right and returns the height used, moving them only when
  // place is set. With width 100, gap 6 and three items of 40 by 20, the first two go to x 0 and
  // 46; the third would end at 132, so it starts a new line at y 26, and the height is 46. Hidden
  // widgets count as empty items and take no room.
  int arrange(const QRect& r, bool place) const {
    int x = r.x(), y = r.y(), line = 0;
    for (auto* item : items_) {
      if (item->isEmpty()) continue;
      const QSize s = item->sizeHint();
      // The first test keeps an item wider than the whole line at the line's start; otherwise it
      // would leave an empty line above itself.
      if (x > r.x() && x + s.width() > r.x() + r.width()) {
        x = r.x();
        y += line + gap_;
        line = 0;
      }
      if (place) item->setGeometry(QRect(QPoint(x, y), s));
      x += s.width() + gap_;
      line = std::max(line, s.height());
    }
    return y + line - r.y();
  }
  std::vector<QLayoutItem*> items_;
  int gap_;
};

}  // namespace

// The parameter is moved from in the initialiser list, so the body must use dispatch_ and not
// dispatch. The widgets made here get a Qt parent and are deleted with the page; the members only
// point to them.
CalibPageView::CalibPageView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("calib-page");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  panel_ = new ui::Frame(this, "calib-panel");
  auto* row = new QHBoxLayout(panel_);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(6);
  // The picker and the buttons wrap like the tiles below when the page is narrow.
  auto* controls = new QWidget(panel_);
  auto* wrap = new WrapLayout(controls, 6);
  row->addWidget(controls, 1);
  picker_ = new ui::PickList(
      [this](int i) {
        // The row is looked up in options_, the list of the last render, and an index outside it,
        // such as -1, is dropped.
        if (i >= 0 && static_cast<std::size_t>(i) < options_.size())
          dispatch_(mapping::calib_submode_chosen(value(options_[static_cast<std::size_t>(i)])));
      },
      controls, "calib-submode");
  picker_->setFont(ui::pixel_font(12));
  wrap->addWidget(picker_);
  // In the order of control_buttons(), since render() gives entry i to buttons_[i].
  const char* names[] = {"calib-start", "calib-cancel", "calib-fault-reset", "calib-save",
                         "calib-save-factory", "calib-restore-factory", "calib-read-results"};
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i] = new ui::RowButton(dispatch_, controls, QString::fromLatin1(names[i]));
    wrap->addWidget(buttons_[i]);
  }
  badge_ = new ui::Frame(panel_, "calib-badge");
  auto* badge = new QHBoxLayout(badge_);
  badge->setContentsMargins(10, 3, 10, 3);
  badge->setSpacing(5);
  badge_glyph_ = new ui::Text(badge_, "calib-badge-glyph");
  badge_text_ = new ui::Text(badge_, "calib-badge-text");
  badge->addWidget(badge_glyph_);
  badge->addWidget(badge_text_);
  row->addWidget(badge_);
  column->addWidget(panel_);

  auto* scroll = new QScrollArea(this);
  // The content takes the width of the viewport, which is what makes the tiles wrap on a narrow
  // page instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(12, 12, 12, 12);
  cards->setSpacing(10);
  tiles_box_ = new QWidget(content);
  // The layout installs itself on the widget passed as its parent, which owns it; render() gets it
  // back through layout().
  new WrapLayout(tiles_box_, 6);
  // The sub-mode card is cards_[0], so result card c ends up at cards_[c + 1].
  cards_.push_back(card_frame(content, tiles_box_, card_heads_, "calib-card-submodes"));
  cards->addWidget(cards_.back());
  // The row counts of the motor, sensor and phase cards. render() reads one model row for each row
  // made here, so these must match the tables in calib_page.cpp.
  const std::size_t counts[] = {6, 9, 3};
  for (std::size_t c = 0; c < 3; ++c) {
    auto* body = new QWidget(content);
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (std::size_t r = 0; r < counts[c]; ++r) {
      Row rw;
      rw.box = new ui::Frame(body, QStringLiteral("calib-row-%1-%2").arg(c).arg(r));
      auto* l = new QHBoxLayout(rw.box);
      l->setContentsMargins(6, 2, 6, 2);
      l->setSpacing(8);
      rw.object = new ui::Text(rw.box);
      rw.object->setFixedWidth(80);
      rw.label = new ui::Text(rw.box);
      rw.value = new ui::Text(rw.box, QStringLiteral("calib-value-%1-%2").arg(c).arg(r));
      rw.unit = new ui::Text(rw.box);
      // Fixed widths for the object and the unit, with the stretch on the label, keep the columns
      // aligned from row to row.
      rw.unit->setFixedWidth(64);
      l->addWidget(rw.object);
      l->addWidget(rw.label, 1);
      l->addWidget(rw.value);
      l->addWidget(rw.unit);
      list->addWidget(rw.box);
      rows_[c].push_back(rw);
    }
    cards_.push_back(card_frame(content, body, card_heads_, QStringLiteral("calib-card-%1").arg(c)));
    cards->addWidget(cards_.back());
  }
  cards->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
}

// The action values run from 0x8000 in button order: 0x8002 gives buttons_[2], the one named
// calib-fault-reset. The argument must be an action that has one of the seven buttons.
ui::RowButton* CalibPageView::button(CalibAction a) const {
  return buttons_[static_cast<std::size_t>(static_cast<std::uint16_t>(a) - 0x8000)];
}

QLabel* CalibPageView::value_label(std::size_t card, std::size_t row) const { return rows_[card][row].value; }
QWidget* CalibPageView::result_row(std::size_t card, std::size_t row) const { return rows_[card][row].box; }
// Counts the tiles in use, not the hidden surplus. isHidden() reports only a widget's own hiding,
// so the count also holds while the page itself is not on screen.
std::size_t CalibPageView::tile_count() const {
  return static_cast<std::size_t>(std::count_if(tiles_.begin(), tiles_.end(), [](const Tile& t) { return !t.box->isHidden(); }));
}

void CalibPageView::render(const App& app) {
  const auto& p = theme::palette();
  const auto& s = app.calib;
  // Needs both a connection and a chosen node; without either, control_buttons() disables all
  // seven buttons.
  const bool can_send = app.connected() && app.dict.target.node_id().has_value();

  panel_->set_style(theme::raised_fill_style(p));
  // Kept as a member because the picker's callback turns a row number back into a sub-mode with
  // it; it must be the list the labels below are made from.
  options_ = pick_list_options(s);
  QStringList labels;
  // Stays -1 when the selection is not in the list, as with a sub-mode the mask rules out.
  int current = -1;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    labels << QString::fromStdString(submode_label(options_[i]));
    if (options_[i] == s.submode) current = static_cast<int>(i);
  }
  picker_->set(labels, current);

  const auto buttons = control_buttons(s, can_send);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const auto& b = buttons[i];
    // A disabled button is given no message at all, so the command exists only while the button is
    // enabled.
    ui::icon_button(*buttons_[i], b.glyph, QString::fromStdString(::tr(b.label_key)), color_of(b.color), b.enabled,
                    b.enabled ? std::optional<Message>(Message::CalibCommand{::CalibCommand{command_value(b.action)}})
                              : std::nullopt,
                    5, b.pad_h, 12);
  }

  // A drive left in its calibration mode is said in the banner until the mode is restored.
  const auto badge = app.calib_bus.mode_note ? calib::Badge{0xF05C, calib::Role::Danger, calib::Role::Hover, {}}
                                         : phase_badge(s.phase);
  const auto c = color_of(badge.color);
  badge_->set_style(theme::calib_banner_style(p, color_of(badge.fill), c));
  badge_glyph_->set(ui::glyph_text(badge.glyph), 12, c, ui::awesome_family());
  // The mode note is finished text and is shown as it is; only a phase label goes through tr().
  // The badge made for a note therefore has an empty key.
  badge_text_->set(QString::fromStdString(app.calib_bus.mode_note ? *app.calib_bus.mode_note : ::tr(badge.label_key)), 12, c);

  // Cards.
  const char32_t glyphs[] = {0xF0CA, 0xF0CE, 0xF0CE, 0xF0CE};
  const auto cards = result_cards(s);
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    cards_[i]->set_style(theme::card_style(p));
    card_heads_[i].first->set(ui::glyph_text(glyphs[i]), 12, p.text_muted, ui::awesome_family());
    // There are four cards but only three models: card 0 is the sub-mode card with its own title,
    // and card i takes the title of model i - 1.
    card_heads_[i].second->set(QString::fromStdString(::tr(i == 0 ? "calib.cards_title" : cards[i - 1].title_key)), 12,
                               p.text);
  }

  // Tiles: rebuilt when their number changes.
  const auto tiles = submode_tiles(s);
  auto* tiles_row = tiles_box_->layout();
  // Tiles are only ever added, never deleted. Going from ten supported sub-modes to four hides six
  // tiles, and going back to ten shows the same ones again.
  while (tiles_.size() < tiles.size()) {
    // This is the page's private struct of widgets, not the calib::Tile that submode_tiles()
    // returns.
    Tile t;
    t.box = new ui::Frame(tiles_box_, QStringLiteral("calib-tile-%1").arg(tiles_.size()));
    auto* l = new QHBoxLayout(t.box);
    l->setContentsMargins(8, 6, 8, 6);
    l->setSpacing(5);
    t.glyph = new ui::Text(t.box);
    t.label = new ui::Text(t.box);
    l->addWidget(t.glyph);
    l->addWidget(t.label);
    tiles_row->addWidget(t.box);
    tiles_.push_back(t);
  }
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    // A hidden box is an empty item to WrapLayout, so the tiles that remain close up without gaps.
    tiles_[i].box->setVisible(i < tiles.size());
    if (i >= tiles.size()) continue;
    const auto look = tile_look(tiles[i]);
    const auto border = theme::with_alpha(color_of(look.border), look.border_alpha);
    tiles_[i].box->set_style(theme::calib_submode_style(p, look.fill ? color_of(*look.fill) : theme::kTransparent, border,
                                                        look.border_width));
    tiles_[i].glyph->set(ui::glyph_text(look.glyph), 12, color_of(look.glyph_color), ui::awesome_family());
    tiles_[i].label->set(QString::fromStdString(submode_label(tiles[i].submode)), 11, color_of(look.label));
  }

  for (std::size_t c2 = 0; c2 < 3; ++c2)
    for (std::size_t r = 0; r < rows_[c2].size(); ++r) {
      const auto& model = cards[c2].rows[r];
      auto& row = rows_[c2][r];
      row.box->set_style(theme::striped_row_style(p, r));
      row.object->set(QString::fromStdString(model.object), 11, p.text_faint);
      row.label->set(QString::fromStdString(::tr(model.label_key)), 12, p.text);
      if (model.value)
        row.value->set(QString::fromStdString(*model.value), 12, p.text);
      else
        row.value->set(QStringLiteral("—"), 12, p.text_faint);
      // A string_view need not end in a null, so its length is passed along; the conversion is
      // from UTF-8 because of units such as mΩ and µH.
      row.unit->set(QString::fromUtf8(model.unit.data(), static_cast<int>(model.unit.size())), 11, p.text_muted);
    }
}

}  // namespace calib
