/*
 * Builds the toolbar's widgets once and then brings them in line with the application state on
 * each render. Choices and clicks leave as messages through dispatch_, and their effect comes back
 * with a later render. render compares a snapshot of its inputs with the one kept in shown_ and
 * rebuilds the device list, the node list and the menu only where the difference calls for it. The
 * pick-list callbacks turn a row number back into a value through port_options_ and node_options_,
 * so these must match the rows on screen.
 */
#include "toolbar_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyleOptionComboBox>
#include <QWidgetAction>

#include <algorithm>

#include "main_view_model.hpp"
#include "orv_common/i18n.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace {

using ui::qstr;

QString qtext(std::string_view key) { return QString::fromStdString(tr(key)); }

/// The text of `key` in every language of the window.
QStringList every_language(std::string_view key) {
  // Reads the built-in table by language instead of going through tr(), so the result does not
  // depend on the language in force.
  QStringList out;
  for (const std::string_view lang : {"en", "zh-CN"}) {
    const auto t = i18n::detail::builtin().lookup(lang, key);
    out << QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
  }
  return out;
}

/// A label as wide as its widest language: a language switch moves nothing beside it.
void widest_width(QLabel* l, std::string_view key) {
  const QFontMetrics fm(l->font());
  int w = 0;
  for (const auto& t : every_language(key)) w = std::max(w, fm.horizontalAdvance(t));
  // Fixed, with a pixel to spare: QLabel's own hint rounds the text's bounds differently.
  const int with_margins = w + 2 + l->contentsMargins().left() + l->contentsMargins().right() + 2 * l->margin();
  if (l->minimumWidth() != with_margins || l->maximumWidth() != with_margins) l->setFixedWidth(with_margins);
}

/// A pick list at least as wide as the widest of `texts` (its placeholder and fixed rows in every
/// language): a language switch moves nothing after it.
void widest_floor(QComboBox* list, const QStringList& texts) {
  int w = 0;
  for (const auto& t : texts) w = std::max(w, list->fontMetrics().horizontalAdvance(t));
  // The style adds its frame and arrow to the text's size, so the width needed is asked of it
  // instead of being summed here.
  QStyleOptionComboBox opt;
  opt.initFrom(list);
  opt.editable = false;
  const QSize text(w + 2, list->fontMetrics().height());
  const int need = list->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, list).width();
  // Only the minimum is set, which leaves room for a port name longer than these texts.
  if (list->minimumWidth() != need) list->setMinimumWidth(need);
}

struct MenuRow {
  const char* name;
  char32_t glyph;
  const char* key;
};
// The order is shared with menu_message and menu_rows_: a row moved here needs its case moved
// there.
const MenuRow kMenuRows[] = {
    {"menu-help", 0xF059, "menu.help"},
    {"menu-settings", 0xF013, "menu.settings"},
    {"menu-check-update", 0xF0ED, "menu.check_update"},
    {"menu-gateway", 0xF2DB, "menu.gateway"},
    {"menu-about", 0xF05A, "menu.about"},
};

// 170 - 8 - 2 = 160 px for a row in a menu 170 px wide; render may widen the rows beyond it.
constexpr int kMenuRowWidth = 170 - 2 * 4 - 2;  // inside the menu's padding and border

// The message of row `i` of kMenuRows; the last row, About, is reached through the default.
Message menu_message(std::size_t i) {
  switch (i) {
    case 0: return Message::OpenHelp{};
    case 1: return Message::ShowSettings{};
    case 2: return Message::Update{update::UpdateMessage::Check{}};
    case 3: return Message::OpenGatewayFirmware{};
    default: return Message::ShowAbout{};
  }
}

void pick_list_look(ui::PickList* l) {
  l->setFont(ui::pixel_font(13));
  l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

}  // namespace

// Creates the widgets and fixes their order; most texts, the colours and the buttons' messages are
// missing until the first render. The callbacks capture `this` and read the option lists at the
// time of the choice, not as they are now.
ToolbarView::ToolbarView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("toolbar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 8);
  row->setSpacing(6);

  auto* logo_box = new QWidget(this);
  auto* logo_row = new QHBoxLayout(logo_box);
  logo_row->setContentsMargins(10, 0, 0, 0);
  logo_row->addWidget(ui::logo_svg(18, logo_box));
  row->addWidget(logo_box);
  row->addSpacing(14);

  device_label_ = new ui::Text(this, "toolbar-device-label");
  device_ = new ui::PickList([this](int i) {
    // Row -1 means no selection and is dropped. The upper bound is checked against the options
    // that the last rebuild stored along with the labels.
    if (i >= 0 && static_cast<std::size_t>(i) < port_options_.size()) dispatch_(mapping::device_chosen(port_options_[i]));
  }, this, "toolbar-device");
  at_label_ = new ui::Text(this, "toolbar-at");
  bitrate_ = new ui::PickList([this](int i) {
    // Rows run from the highest rate down, so the row must go through bitrate_options(): row 0 is
    // index 4, 1000K.
    if (i >= 0 && i < 5) dispatch_(mapping::bitrate_chosen(toolbar::bitrate_options()[i]));
  }, this, "toolbar-bitrate");
  bitrate_box_ = new ui::IconTextRow(this, "toolbar-bitrate-box");
  refresh_ = new ui::RowButton(dispatch_, this, "toolbar-refresh");
  node_label_ = new ui::Text(this, "toolbar-node-label");
  node_ = new ui::PickList([this](int i) {
    if (i >= 0 && static_cast<std::size_t>(i) < node_options_.size()) dispatch_(mapping::node_chosen(node_options_[i]));
  }, this, "toolbar-node");
  node_box_ = new ui::IconTextRow(this, "toolbar-node-box");
  lss_ = new ui::RowButton(dispatch_, this, "toolbar-lss");
  for (auto* l : {device_, bitrate_, node_}) pick_list_look(l);

  // Adds a thin upright line at the current end of the row and keeps it in dividers_, since its
  // colour comes from the theme and is set in render.
  auto divider = [this, row] {
    auto* d = new ui::Frame(this);
    d->setFixedSize(1, 22);
    dividers_.push_back(d);
    row->addWidget(d, 0, Qt::AlignVCenter);
  };
  for (auto* w : std::initializer_list<QWidget*>{device_label_, device_, at_label_, bitrate_, bitrate_box_, refresh_})
    row->addWidget(w, 0, Qt::AlignVCenter);
  // The stretch takes the spare width, which pushes everything added after it to the right edge.
  row->addStretch(1);
  for (auto* w : std::initializer_list<QWidget*>{node_label_, node_, node_box_, lss_}) row->addWidget(w, 0, Qt::AlignVCenter);
  divider();
  for (std::size_t i = 0; i < 5; ++i) {
    // Sets the two resets apart from the three commands that lead to a state.
    if (i == 3) divider();
    nmt_[i] = new ui::RowButton(dispatch_, this, QStringLiteral("toolbar-nmt-%1").arg(i));
    nmt_[i]->setFixedWidth(32);
    // These tooltips are the same in both languages, so setting them once is enough.
    ui::with_tooltip(nmt_[i], QString::fromLatin1(toolbar::nmt_buttons()[i].tooltip));
    row->addWidget(nmt_[i], 0, Qt::AlignVCenter);
  }
  divider();
  // A tab's id is the numeric value of its MainTab: it is cast back here, and render selects the
  // tab by the same number.
  tabs_ = new ui::TabBar(ui::TabBar::Look::Main, 5, 12,
                         [this](int id) { dispatch_(mapping::main_tab_chosen(static_cast<MainTab>(id))); }, this,
                         "toolbar-tabs");
  row->addWidget(tabs_, 0, Qt::AlignVCenter);
  divider();
  menu_root_ = new ui::RowButton(dispatch_, this, "toolbar-menu");
  row->addWidget(menu_root_, 0, Qt::AlignVCenter);
  // The root's own message is a Noop; this connection is what opens the menu.
  connect(menu_root_, &QPushButton::clicked, this, [this] { open_menu(); });

  menu_ = new QMenu(this);
  menu_->setObjectName("toolbar-menu-popup");
  for (std::size_t i = 0; i < 5; ++i) {
    // A QWidgetAction lets a RowButton stand in the menu as a row, so that it gets its look and
    // message in the same way as the bar's buttons.
    auto* action = new QWidgetAction(menu_);
    menu_rows_[i] = new ui::RowButton(dispatch_, menu_, QString::fromLatin1(kMenuRows[i].name));
    menu_rows_[i]->setFixedWidth(kMenuRowWidth);
    action->setDefaultWidget(menu_rows_[i]);
    menu_->addAction(action);
    // The row's own click dispatches; choosing it also closes the menu.
    connect(menu_rows_[i], &QPushButton::clicked, menu_, &QMenu::close);
  }
}

// Lines the menu's right edge up with the button's: with a button 34 px wide and a menu of 170 px,
// x starts at 34 - 170 = -136. The menu opens 6 px below the button.
void ToolbarView::open_menu() {
  const int w = std::max(170, menu_->sizeHint().width());
  menu_->popup(menu_root_->mapToGlobal(QPoint(menu_root_->width() - w, menu_root_->height() + 6)));
}

// Takes a snapshot, returns early if neither it nor a list's row has changed, and otherwise goes
// through the bar from left to right. Any further state that the bar is to show must also go into
// Shown, or a change in it alone will not be drawn.
void ToolbarView::render(const App& app) {
  Shown now;
  // Only id and state are kept: a change to anything else in a node's entry causes no render.
  for (const auto& n : app.dict.nodes) now.nodes.emplace_back(n.node_id, n.state);
  now.target = app.dict.target;
  now.bitrate = app.conn.gateway_can_bitrate;
  now.bitrate_unknown = app.conn.gateway_bitrate_unknown;
  now.ports = app.conn.ports;
  now.port = app.conn.port;
  now.tab = app.shell.top_page;
  now.lang_zh = app.shell.lang_zh;
  now.dark = theme::is_dark_theme();
  // A refused choice changes no state, yet the list shows the row picked: that alone renders too.
  const bool list_moved = device_->currentIndex() != device_current_ || bitrate_->currentIndex() != bitrate_current_;
  if (shown_ == now && !list_moved) return;
  // The language or the theme changed, or this is the first pass: parts that are otherwise left
  // alone need new texts or colours.
  const bool relabel = !shown_ || shown_->lang_zh != now.lang_zh || shown_->dark != now.dark;
  // The style functions below hold this palette by reference and are kept by the buttons after
  // render returns, so it must outlive them. A switch of theme reaches them because `dark` is part
  // of the snapshot.
  const auto& p = theme::palette();
  const bool connected = app.connected();
  const bool nmt_enabled = connected && !app.dict.target.is_none();
  // Left empty when disconnected, which makes selected_port ask for the placeholder. A port that
  // is neither disconnected nor connected keeps its path and shows the close-device entry.
  const std::string port_name = app.conn.port.kind == PortState::Kind::Disconnected ? std::string() : app.conn.port.path;

  device_label_->set(qtext("toolbar.device"), 13, p.text_muted);
  at_label_->set(QStringLiteral("@"), 13, p.text_muted);
  node_label_->set(qtext("toolbar.node"), 13, p.text_muted);
  widest_width(device_label_, "toolbar.device");
  widest_width(node_label_, "toolbar.node");

  // Device pick list: close device, then the ports.
  // After a refused choice the list goes back to the port actually open.
  if (relabel || !shown_ || shown_->ports != now.ports || shown_->port != now.port ||
      device_->currentIndex() != device_current_) {
    port_options_ = toolbar::port_options(app.conn.ports);
    QStringList labels;
    for (const auto& o : port_options_) labels << (o ? QString::fromStdString(*o) : qtext("toolbar.close_device"));
    int current = -1;
    // An open port that is missing from the list leaves `current` at -1: no row is selected,
    // rather than a wrong one.
    if (const auto sel = toolbar::selected_port(connected, port_name)) {
      const auto it = std::find(port_options_.begin(), port_options_.end(), *sel);
      current = it == port_options_.end() ? -1 : static_cast<int>(it - port_options_.begin());
    }
    device_->set(labels, current, qtext("toolbar.port_placeholder"));
    // Remembered so that the next render can tell a row picked by the user from the one set here.
    device_current_ = current;
    widest_floor(device_, every_language("toolbar.port_placeholder") + every_language("toolbar.close_device"));
  }

  // Bit rate: a pick list while connected, a read-only box otherwise.
  const auto rate = toolbar::bitrate_choice(app.conn.gateway_can_bitrate);
  QStringList rates;
  int rate_row = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    rates << QString::fromStdString(toolbar::bitrate_text(toolbar::bitrate_options()[i]));
    // Finds the row by value because the rows run downwards: 800000 is index 3 but row 1.
    if (toolbar::bitrate_options()[i] == rate) rate_row = static_cast<int>(i);
  }
  // A rate the gateway named by no known code: no row is its rate.
  if (now.bitrate_unknown) rate_row = -1;
  bitrate_->set(rates, rate_row, qtext("toolbar.bitrate_unknown"));
  bitrate_current_ = rate_row;
  bitrate_box_->set(now.bitrate_unknown ? qtext("toolbar.bitrate_unknown") : QString::fromStdString(toolbar::bitrate_text(rate)));
  ui::set_visible({{bitrate_, connected}, {bitrate_box_, !connected}});

  // Node: the full option list only while connected.
  const auto target = toolbar::target_choice(app.dict.target, app.dict.nodes);
  // While disconnected the list is left as it was, though shown_ goes on taking in node changes.
  // The test on the previous port therefore forces a rebuild on connecting, even when nodes and
  // target equal the last snapshot.
  if (connected && (relabel || !shown_ || shown_->nodes != now.nodes || shown_->target != now.target ||
                    !shown_->port.is_connected())) {
    // Options and labels are replaced together, since the callback looks the chosen row up in
    // node_options_.
    node_options_ = toolbar::node_options(app.dict.nodes);
    QStringList labels;
    int current = -1;
    for (std::size_t i = 0; i < node_options_.size(); ++i) {
      labels << QString::fromStdString(toolbar::target_label(node_options_[i]));
      if (node_options_[i] == target) current = static_cast<int>(i);
    }
    node_->set(labels, current);
  }
  node_box_->set(QString::fromStdString(toolbar::target_label(target)));
  {
    // "None" in its widest language at least, so that the box keeps its place on a switch.
    QLabel* l = node_box_->label();
    const QFontMetrics fm(l->font());
    int w = 0;
    for (const auto& t : every_language("toolbar.target_none")) w = std::max(w, fm.horizontalAdvance(t));
    w += 2 + l->contentsMargins().left() + l->contentsMargins().right() + 2 * l->margin();
    // Only a minimum, so a node label wider than "None" can still widen the box.
    if (l->minimumWidth() != w) l->setMinimumWidth(w);
  }
  ui::set_visible({{node_, connected}, {node_box_, !connected}});
  // The read-only boxes stand in for the pick lists at the lists' height, so the bar keeps its
  // height on connect and disconnect.
  // Their texts centre in that height: the box's own padding cut a Chinese glyph's foot off.
  for (auto [box, list] : {std::pair<ui::IconTextRow*, QWidget*>{bitrate_box_, bitrate_}, {node_box_, node_}}) {
    // Fixed only when it differs from the list's present height, which can change with the font or
    // style.
    if (const int h = list->sizeHint().height(); box->minimumHeight() != h || box->maximumHeight() != h)
      box->setFixedHeight(h);
    if (box->layout()->contentsMargins().top() != 0) box->layout()->setContentsMargins(11, 0, 11, 0);
  }

  const auto accent = p.accent;
  // Makes a button's style function for one colour. The colour is copied, as it may be a
  // temporary; the palette is held by reference.
  auto standard = [&p](theme::Color c) {
    return [&p, c](theme::ButtonStatus s) { return theme::standard_button_style(p, c, s); };
  };
  ui::RowButton::Content glyph;
  glyph.glyph_family = ui::codicon_family();
  glyph.glyph_size = 13;
  glyph.glyph = 0xEA77;
  glyph.glyph_color = p.text_muted;
  refresh_->set_content(glyph);
  refresh_->set_look(5, 8, standard(accent));
  refresh_->set_message(Message::RefreshPorts{});
  ui::with_tooltip(refresh_, qtext("toolbar.refresh_tip"));
  // Family and size carry over from the refresh button; only the glyph and its colour differ.
  glyph.glyph = 0xEAFE;
  glyph.glyph_color = connected ? p.text_muted : p.text_faint;
  lss_->set_content(glyph);
  lss_->set_look(5, 8, standard(accent));
  // Without a connection the button holds no message; the faint glyph above shows the same.
  lss_->set_message(connected ? std::optional<Message>(Message::ToggleLssDialog{}) : std::nullopt);
  ui::with_tooltip(lss_, qtext("toolbar.lss_tip"));

  // NMT buttons.
  const auto state = nmt_enabled ? toolbar::target_state(app.dict.target, app.dict.nodes) : std::nullopt;
  // In the order of nmt_buttons(): Start, Stop, Pre-Op and the two resets.
  const theme::Color colours[] = {p.success, p.danger, p.warning, p.neutral, p.neutral};
  for (std::size_t i = 0; i < 5; ++i) {
    const theme::Color tint = nmt_enabled ? colours[i] : p.text_faint;
    const bool active = toolbar::nmt_active(i, nmt_enabled, state);
    ui::RowButton::Content c;
    c.glyph = toolbar::nmt_buttons()[i].glyph;
    c.glyph_family = ui::awesome_family();
    c.glyph_size = 13;
    c.glyph_color = tint;
    nmt_[i]->set_content(c);
    // `tint` and `active` are copied because they end with this pass of the loop.
    nmt_[i]->set_look(5, 6, [&p, tint, active](theme::ButtonStatus s) {
      return theme::toolbar_button_style(p, tint, active, s);
    });
    nmt_[i]->set_message(nmt_enabled ? std::optional<Message>(mapping::nmt_pressed(i)) : std::nullopt);
    // Makes the lit state readable by name from outside the class; otherwise it shows only in the
    // colours.
    nmt_[i]->setProperty("lit", active);
  }
  for (auto* d : dividers_) d->set_style(theme::divider_fill_style(p));

  std::vector<ui::TabBar::Tab> tabs;
  // Each tab as wide as its widest language: the buttons before them keep their places.
  constexpr std::string_view tab_keys[] = {"pdo.title.drive", "pdo.title.scratch", "pdo.title.maint"};
  std::vector<QStringList> others;
  for (const auto& t : view::main_tabs()) {
    tabs.push_back({t.id, t.glyph, QString::fromStdString(t.text)});
    // The id picks the text key, so tab_keys must follow the ids 0..2. A tab with another id gets
    // an empty list instead of a read past the array.
    others.push_back(t.id >= 0 && t.id < 3 ? every_language(tab_keys[t.id]) : QStringList{});
  }
  tabs_->set_tabs(tabs, static_cast<int>(app.shell.top_page), others);
  // A change of theme can leave the tabs' texts and selection as they were, so the repaint is
  // asked for here.
  if (relabel) tabs_->update();

  ui::RowButton::Content root;
  root.glyph = 0xF0C9;
  root.glyph_family = ui::awesome_family();
  root.glyph_size = 14;
  root.glyph_color = p.text_muted;
  menu_root_->set_content(root);
  menu_root_->set_look(5, 10, standard(p.text_muted));
  menu_root_->set_message(Message::Noop{});

  // The menu depends on language and theme alone, so it is redone only when one of them changes.
  // The first render counts as such a change and fills the rows.
  if (relabel) {
    const auto bar = theme::menu_bar_style(p);
    menu_->setStyleSheet(QStringLiteral("QMenu { background-color: %1; border: %2px solid %3; border-radius: %4px; "
                                        "padding: 4px; } QMenu::item { padding: 0px; margin: 1px 0px; }")
                             .arg(ui::css(bar.menu_fill))
                             .arg(bar.menu_border.width)
                             .arg(ui::css(bar.menu_border.color))
                             .arg(bar.menu_border.radius.tl));
    for (std::size_t i = 0; i < 5; ++i) {
      ui::RowButton::Content c;
      c.glyph = kMenuRows[i].glyph;
      c.glyph_family = ui::awesome_family();
      c.glyph_size = 13;
      c.glyph_color = p.text_muted;
      c.label = qtext(kMenuRows[i].key);
      c.label_size = 13;
      c.label_color = p.text;
      c.spacing = 8;
      menu_rows_[i]->set_content(c);
      menu_rows_[i]->set_look(6, 10, [&p](theme::ButtonStatus s) { return theme::menu_item_style(p, s); });
      menu_rows_[i]->set_message(menu_message(i));
      menu_rows_[i]->text_label()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    // 170 px wide, or as wide as the longest row needs in the current font and language.
    int row_w = kMenuRowWidth;
    for (auto* r : menu_rows_) row_w = std::max(row_w, r->sizeHint().width());
    for (auto* r : menu_rows_) r->setFixedWidth(row_w);
  }
  // Must stay last: the tests above compare with the previous snapshot, and `now` is moved from
  // here.
  shown_ = std::move(now);
}
