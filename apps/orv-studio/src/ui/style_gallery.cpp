/*
 * Shows the theme's container, button, tab and dialog styles side by side on one page of sample
 * widgets. The constructor builds the widgets once, without theme colours, and keeps pointers to
 * those that need styling. render() then reads the current palette and styles them all, so calling
 * it again after a theme change recolours the page without rebuilding it. Two tables drive the
 * containers and buttons, and the samples' message handlers do nothing.
 */
#include "ui/style_gallery.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/style.hpp"

namespace ui {

namespace {

using P = theme::StudioPalette;
using B = theme::ButtonStatus;

// A plain function pointer, so the table takes only styles that need nothing but the palette.
// Striped rows also need a row number and are therefore built separately.
struct NamedContainer {
  const char* name;
  theme::ContainerStyle (*style)(const P&);
};

// The order here is the order in the grid. Each name serves twice, as the caption and, after
// "gallery-", as the frame's object name.
const NamedContainer kContainers[] = {
    {"content-panel", theme::content_panel_style},   {"sidebar-panel", theme::sidebar_panel_style},
    {"inset-box", theme::inset_box_style},           {"surface", theme::surface_style},
    {"raised-fill", theme::raised_fill_style},       {"divider-fill", theme::divider_fill_style},
    {"header-band", theme::header_band_style},       {"mapping-band", theme::mapping_band_style},
    {"plot-frame", theme::plot_frame_style},         {"footer-band", theme::footer_band_style},
    {"od-footer", theme::od_footer_style},           {"page-header", theme::page_header_style},
    {"edit-cell", theme::edit_cell_style},           {"card", theme::card_style},
    {"maint-card", theme::maint_card_style},         {"scratch-panel", theme::scratch_panel_style},
    {"keycap", theme::keycap_style},                 {"tooltip", theme::tooltip_style},
    {"modal-backdrop", theme::modal_backdrop_style}, {"dim-overlay", theme::dim_overlay_style},
    {"transparent-frame", theme::transparent_frame_style},
};

// The button looks, each by name, with the colour it is shown in.
enum class Look { Standard, Toolbar, ToolbarSelected, Outline, Ghost, MenuItem, Cell };
// The same look can appear twice, once enabled and once disabled.
struct NamedButton {
  const char* name;
  Look look;
  bool enabled;
};
// render() finds a button's entry again by its position in this table.
const NamedButton kButtons[] = {
    {"standard-button", Look::Standard, true},       {"standard-button-disabled", Look::Standard, false},
    {"toolbar-button", Look::Toolbar, true},         {"toolbar-button-selected", Look::ToolbarSelected, true},
    {"outline-button", Look::Outline, true},         {"outline-button-disabled", Look::Outline, false},
    {"ghost-button", Look::Ghost, true},             {"menu-item", Look::MenuItem, true},
    {"cell-button", Look::Cell, true},
};

// Gives every look one signature, though the theme functions differ: some take a colour, and the
// two toolbar looks share one function and differ only in the selected flag.
theme::ButtonStyle button_look(const P& p, Look look, B s) {
  switch (look) {
    case Look::Standard: return theme::standard_button_style(p, p.accent, s);
    case Look::Toolbar: return theme::toolbar_button_style(p, p.success, false, s);
    case Look::ToolbarSelected: return theme::toolbar_button_style(p, p.success, true, s);
    case Look::Outline: return theme::outline_button_style(p, p.accent, s);
    case Look::Ghost: return theme::ghost_button_style(p, s);
    case Look::MenuItem: return theme::menu_item_style(p, s);
    case Look::Cell: return theme::cell_button_style(p, s);
  }
  // Reached only by a value that is no enumerator. Without a default case, compilers can warn when
  // a new Look is not handled above.
  return {};
}

QLabel* caption(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromLatin1(text), parent);
  l->setFont(pixel_font(10));
  return l;
}

}  // namespace

StyleGallery::StyleGallery(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("style-gallery"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The outer layout has no margins, so this frame covers the whole widget and its style becomes
  // the page ground.
  root_ = new Frame(this, QStringLiteral("gallery-root"));
  outer->addWidget(root_);
  auto* column = new QVBoxLayout(root_);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  int i = 0;
  for (const auto& c : kContainers) {
    auto* cell = new QVBoxLayout;
    auto* f = new Frame(root_, QStringLiteral("gallery-%1").arg(QLatin1String(c.name)));
    f->setFixedSize(96, 40);
    cell->addWidget(f);
    cell->addWidget(caption(c.name, root_));
    // Seven cells to a row: footer-band is entry 9, so it lands in row 9 / 7 = 1, column 9 % 7 =
    // 2. The 21 entries fill three rows.
    grid->addLayout(cell, i / 7, i % 7);
    // Keeps the style function and not its result, so that each render can call it with the
    // palette of that moment.
    containers_.push_back({f, c.style});
    ++i;
  }
  column->addLayout(grid);

  auto* stripes = new QVBoxLayout;
  // No gaps between the rows, so the stripes touch as in a real list.
  stripes->setSpacing(0);
  for (int r = 0; r < 4; ++r) {
    auto* f = new Frame(root_, QStringLiteral("gallery-striped-row-%1").arg(r));
    f->setFixedHeight(18);
    stripes->addWidget(f);
    stripes_.push_back(f);
  }
  column->addLayout(stripes);

  auto* buttons = new QHBoxLayout;
  int b = 0;
  for (const auto& nb : kButtons) {
    auto* btn = new RowButton([](Message) {}, root_, QStringLiteral("gallery-%1").arg(QLatin1String(nb.name)));
    buttons->addWidget(btn);
    // b counts in step with the table, which makes the stored number a valid index into kButtons.
    buttons_.emplace_back(btn, b++);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);

  auto* tabs = new QHBoxLayout;
  main_tabs_ = new TabBar(TabBar::Look::Main, 5, 12, [](int) {}, root_, QStringLiteral("gallery-main-tabs"));
  page_tabs_ = new TabBar(TabBar::Look::Page, 5, 14, [](int) {}, root_, QStringLiteral("gallery-page-tabs"));
  tabs->addWidget(main_tabs_);
  tabs->addWidget(page_tabs_);
  icon_on_ = new RowButton([](Message) {}, root_, QStringLiteral("gallery-icon-button"));
  icon_off_ = new RowButton([](Message) {}, root_, QStringLiteral("gallery-icon-button-disabled"));
  keycap_ = new IconTextRow(root_, QStringLiteral("gallery-icon-text-row"));
  tabs->addWidget(icon_on_);
  tabs->addWidget(icon_off_);
  tabs->addWidget(keycap_);
  tabs->addWidget(logo_svg(26, root_));
  tabs->addStretch(1);
  column->addLayout(tabs);

  card_ = new Frame(root_, QStringLiteral("gallery-dialog-card"));
  card_->setFixedWidth(340);
  auto* card = new QVBoxLayout(card_);
  // The 1 px margin keeps head and foot off the card's edge, where they would otherwise cover its
  // border.
  card->setContentsMargins(1, 1, 1, 1);
  card->setSpacing(0);
  card_head_ = new Frame(card_, QStringLiteral("gallery-dialog-card-head"));
  card_title_ = new Text(card_head_);
  auto* head = new QHBoxLayout(card_head_);
  head->setContentsMargins(16, 12, 16, 12);
  head->addWidget(card_title_);
  card_foot_ = new Frame(card_, QStringLiteral("gallery-dialog-card-foot"));
  // The foot has no content to give it a height, so the height is fixed; the head gets its own
  // from the title and margins.
  card_foot_->setFixedHeight(40);
  card->addWidget(card_head_);
  card->addWidget(card_foot_);
  column->addWidget(card_);
  // Takes up the spare height, so the samples stay together at the top.
  column->addStretch(1);
  // Must come last: render() uses every widget pointer set above.
  render();
}

void StyleGallery::render() {
  const auto& p = theme::palette();
  root_->set_style(theme::page_background_style(p));
  for (auto& s : containers_) s.frame->set_style(s.style(p));
  // The row number goes to the style function, which can tell neighbouring rows apart by it.
  for (std::size_t r = 0; r < stripes_.size(); ++r) stripes_[r]->set_style(theme::striped_row_style(p, r));
  for (auto& [btn, index] : buttons_) {
    const auto& nb = kButtons[index];
    RowButton::Content c;
    c.label = QString::fromLatin1(nb.name);
    c.label_size = 12;
    // The label colour is taken from the Active status alone, while set_look below supplies the
    // style for each status.
    c.label_color = button_look(p, nb.look, B::Active).text;
    btn->set_content(c);
    const Look look = nb.look;
    btn->set_look(5, 10, [&p, look](B s) { return button_look(p, look, s); });
    // The enabled flag is all that separates a "-disabled" entry from its partner, as both have
    // the same look.
    btn->set_message(Message::Noop{}, nb.enabled);
  }
  main_tabs_->set_tabs({{0, 0xF1DE, QStringLiteral("Control")}, {1, 0xF12E, QStringLiteral("Scratch")}}, 0);
  // The last argument repeats the first field of the SCOPE tab. It is not a position, since this
  // bar has only two tabs.
  page_tabs_->set_tabs({{3, 0xF201, QStringLiteral("SCOPE")}, {1, 0xF176, QStringLiteral("TPDO")}}, 3);
  // The tab lists are the same on every render and only the palette can differ, so a repaint is
  // requested explicitly.
  page_tabs_->update();
  main_tabs_->update();
  icon_button(*icon_on_, 0xF04B, QStringLiteral("Run"), p.success, true, Message::Noop{}, 5, 12, 12);
  icon_button(*icon_off_, 0xF04B, QStringLiteral("Run"), p.success, false, Message::Noop{}, 5, 12, 12);
  keycap_->set(QStringLiteral("1000K"));
  const auto card = theme::dialog_card_style(p);
  card_->set_style({std::nullopt, card.card_fill, {card.border, card.border_width, theme::Radius::all(card.radius)}, {}});
  // Head and foot lie 1 px inside the card, so their outer corners use a radius smaller by 1 to
  // follow its curve: a card radius of 8 gives 7. The head rounds its top corners, the foot its
  // bottom ones, and they meet in a straight edge.
  card_head_->set_style({std::nullopt, card.header_fill, {theme::kTransparent, 0, {card.radius - 1, card.radius - 1, 0, 0}}, {}});
  card_foot_->set_style({std::nullopt, card.footer_fill, {theme::kTransparent, 0, {0, 0, card.radius - 1, card.radius - 1}}, {}});
  card_title_->set(QStringLiteral("Dialog card"), 20, card.header_text);
}

}  // namespace ui
