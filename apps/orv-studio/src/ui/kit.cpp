/*
 * Builds the small widgets the views share and keeps them in step with the state at each render.
 * Most setters compare the wanted look with the one last applied and touch Qt only where they
 * differ, since a new style sheet or font makes Qt style and lay out the widget again. Colours are
 * read from the current palette, so a theme change reaches the sheet-styled widgets when their
 * setters run again. User input leaves through the stored message or the chosen callbacks, which
 * the setters themselves do not trigger.
 */
#include "ui/kit.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "theme/theme.hpp"
#include "ui/style.hpp"

namespace ui {

namespace {

// A plain counter without a lock, so widgets must be created on the GUI thread.
int g_frame_counter = 0;

// An empty name becomes "frame-1", "frame-2" and so on. Frame needs a name because its style sheet
// selects by it.
QString unique_name(const QString& name, const char* prefix) {
  return name.isEmpty() ? QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(++g_frame_counter) : name;
}

// Background and border are cleared explicitly, because a parent's style sheet also applies to its
// children and could give the label a box of its own.
QString label_sheet(const theme::Color& c) {
  return QStringLiteral("color: %1; background: transparent; border: none;").arg(css(c));
}

}  // namespace

// ---- Frame ---------------------------------------------------------------------------------

Frame::Frame(QWidget* parent, const QString& name) : QFrame(parent) {
  setObjectName(unique_name(name, "frame"));
  setAttribute(Qt::WA_StyledBackground);
}

// The sheet addresses the frame as #name, which keeps its border and background off the children.
// Renaming the frame afterwards would leave the sheet pointing at the old name.
void Frame::set_style(const theme::ContainerStyle& s) {
  if (shown_ == s) return;
  shown_ = s;
  setStyleSheet(container_sheet(QStringLiteral("#") + objectName(), s));
  set_shadow(this, s.shadow);
}

// ---- Text ----------------------------------------------------------------------------------

Text::Text(QWidget* parent, const QString& name) : QLabel(parent) {
  if (!name.isEmpty()) setObjectName(name);
}

// Text, font and colour are compared separately, so a value that changes often replaces only the
// text. On the first call all three are applied.
void Text::set(const QString& text, float size, const theme::Color& color, const QString& family) {
  Shown now{text, size, color, family};
  if (shown_ == now) return;
  if (!shown_ || shown_->text != text) setText(text);
  if (!shown_ || shown_->size != size || shown_->family != family) setFont(pixel_font(size, family));
  if (!shown_ || shown_->color != now.color) setStyleSheet(label_sheet(color));
  shown_ = std::move(now);
}

void Text::set_plain(const QString& text, float size) {
  // The missing colour records that the sheet sets none and the label takes its colour from its
  // surroundings. A later set() therefore sees a difference and writes its colour, and a change
  // back removes it.
  Shown now{text, size, std::nullopt, {}};
  if (shown_ == now) return;
  if (!shown_ || shown_->text != text) setText(text);
  // A family left by set() also counts as a change, since plain text uses pixel_font's default
  // one.
  if (!shown_ || shown_->size != size || !shown_->family.isEmpty()) setFont(pixel_font(size));
  if (!shown_ || shown_->color) setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  shown_ = std::move(now);
}

// ---- RowButton -----------------------------------------------------------------------------

RowButton::RowButton(Dispatch dispatch, QWidget* parent, const QString& name)
    : QPushButton(parent), dispatch_(std::move(dispatch)) {
  if (!name.isEmpty()) setObjectName(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  row_ = new QHBoxLayout(this);
  row_->setSpacing(5);
  glyph_ = new QLabel(this);
  text_ = new QLabel(this);
  // The labels cover most of the button, so they let mouse events through; otherwise hover and
  // clicks over the text would not reach it.
  for (auto* l : {glyph_, text_}) {
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setAlignment(Qt::AlignCenter);
    row_->addWidget(l, 0, Qt::AlignVCenter);
  }
  glyph_->hide();
  // clicked is user-only: render never emits it.
  connect(this, &QPushButton::clicked, this, [this] {
    // The message is read at the click, so set_message can replace it without a new connection.
    // Dispatch takes it by value, so a handler that causes a new message to be set here does not
    // alter the one it is handling.
    if (message_ && isEnabled()) dispatch_(*message_);
  });
}

void RowButton::set_content(const Content& c) {
  if (content_ == c) return;
  // Without a glyph the label keeps its old text and font and is merely hidden, which also takes
  // it out of the layout's width.
  if (c.glyph) {
    glyph_->setText(glyph_text(*c.glyph));
    glyph_->setFont(pixel_font(c.glyph_size, c.glyph_family));
    glyph_->setStyleSheet(label_sheet(c.glyph_color));
  }
  glyph_->setVisible(c.glyph.has_value());
  // A lone glyph centres in the whole button; beside a label it keeps its own width.
  glyph_->setSizePolicy(c.label.isEmpty() ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Preferred);
  text_->setText(c.label);
  text_->setVisible(!c.label.isEmpty());
  text_->setFont(pixel_font(c.label_size));
  text_->setStyleSheet(label_sheet(c.label_color));
  row_->setSpacing(c.spacing);
  content_ = c;
  updateGeometry();
}

// The padding goes into the layout's margins because the content is child labels, not text drawn
// by the button. With pad_v 2, pad_h 6 and a 1 px border the margins are 7 at the sides and 3
// above and below.
void RowButton::set_look(int pad_v, int pad_h, const std::function<theme::ButtonStyle(theme::ButtonStatus)>& style) {
  const QString sheet = button_sheet(QStringLiteral("QPushButton"), style, 0, 0);
  // Only the Active status is asked for the border, so the content does not shift on hover or
  // press.
  const int border = static_cast<int>(std::lround(style(theme::ButtonStatus::Active).border.width));
  if (pad_v != pad_v_ || pad_h != pad_h_) {
    pad_v_ = pad_v;
    pad_h_ = pad_h;
    row_->setContentsMargins(pad_h + border, pad_v + border, pad_h + border, pad_v + border);
    updateGeometry();
  }
  if (sheet != sheet_) {
    sheet_ = sheet;
    setStyleSheet(sheet);
  }
}

// The button is enabled only when it has a message and the caller allows it; a missing message
// alone is enough to grey it out.
void RowButton::set_message(std::optional<Message> m, bool enabled) {
  const bool on = m.has_value() && enabled;
  message_ = std::move(m);
  if (isEnabled() != on) setEnabled(on);
}

// QPushButton's own hint measures its text, which stays empty here, so the size comes from the row
// of labels, with 8 by 8 as the least.
QSize RowButton::sizeHint() const { return row_->sizeHint().expandedTo(QSize(8, 8)); }

// Fills in the whole look on each call and leaves it to the button's setters to drop what has not
// changed, so a render may call it freely.
void glyph_label_button(RowButton& b, const GlyphLabelLook& look, std::optional<Message> message) {
  const auto& p = theme::palette();
  RowButton::Content c;
  c.glyph = look.glyph;
  c.glyph_family = awesome_family();
  c.glyph_size = look.glyph_size;
  c.glyph_color = look.glyph_color;
  c.label = look.label;
  c.label_size = look.label_size;
  c.label_color = look.label_color;
  c.spacing = 6;
  b.set_content(c);
  const theme::Color accent = look.accent;
  // The style function runs only during set_look, so holding the palette by reference is enough.
  b.set_look(look.pad_v, look.pad_h, [&p, accent](theme::ButtonStatus s) { return theme::standard_button_style(p, accent, s); });
  b.set_message(std::move(message));
}

void ghost_glyph_button(RowButton& b, char32_t glyph, float size, Message message) {
  const auto& p = theme::palette();
  RowButton::Content c;
  c.glyph = glyph;
  c.glyph_family = awesome_family();
  c.glyph_size = size;
  c.glyph_color = p.text_muted;
  b.set_content(c);
  b.set_look(2, 6, [&p](theme::ButtonStatus s) { return theme::ghost_button_style(p, s); });
  b.set_message(std::move(message));
}

void icon_button(RowButton& b, std::optional<char32_t> icon, const QString& label, const theme::Color& color,
                 bool enabled, std::optional<Message> message, int pad_v, int pad_h, float size) {
  const auto& p = theme::palette();
  const theme::Color tint = enabled ? color : p.text_faint;
  RowButton::Content c;
  c.glyph = icon;
  c.glyph_family = awesome_family();
  c.glyph_size = size;
  c.glyph_color = tint;
  c.label = label;
  c.label_size = size;
  // Beside an icon the label has the normal text colour and only the icon carries the tint; a
  // label on its own takes the tint. When disabled, both cases come out as text_faint.
  c.label_color = icon ? (enabled ? p.text : p.text_faint) : tint;
  c.spacing = 5;
  b.set_content(c);
  const theme::Color neutral = p.neutral;
  b.set_look(pad_v, pad_h, [&p, neutral](theme::ButtonStatus s) { return theme::outline_button_style(p, neutral, s); });
  b.set_message(std::move(message), enabled);
}

// ---- IconTextRow ---------------------------------------------------------------------------

IconTextRow::IconTextRow(QWidget* parent, const QString& name) : Frame(parent, name) {
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(11, 6, 11, 6);  // padding 5/10 inside the 1 px border
  label_ = new Text(this);
  caret_ = new Text(this);
  row_->addWidget(label_, 0, Qt::AlignVCenter);
  row_->addWidget(caret_, 0, Qt::AlignVCenter);
}

void IconTextRow::set(const QString& label, bool fill) {
  const auto& p = theme::palette();
  set_style(theme::keycap_style(p));
  label_->set(label, 13, p.text_faint);
  caret_->set(glyph_text(0xF0D7), 12, p.text_faint, awesome_family());
  label_->setVisible(!label.isEmpty());
  // The layout is rebuilt only when the mode changes: with fill, a stretch pushes the caret to the
  // right edge; without it, a fixed gap of 10 keeps the caret next to the label.
  if (fill_ != fill) {
    fill_ = fill;
    // The gap and the caret's item go (an item taken out is ours to delete); the caret comes back last.
    while (row_->count() > 1) delete row_->takeAt(1);
    if (fill) {
      row_->insertStretch(1, 1);
      setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
      row_->insertSpacing(1, 10);
      setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    row_->addWidget(caret_, 0, Qt::AlignVCenter);
    row_->setSpacing(0);
  }
  // Mouse events pass through to the parent, so the row is only the face of whatever control holds
  // it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// ---- logo ----------------------------------------------------------------------------------

namespace {
constexpr float kLogoWidth = 695.7f, kLogoHeight = 453.8f;

class LogoWidget : public QWidget {
 public:
  LogoWidget(float width, QWidget* parent) : QWidget(parent), renderer_(logo_svg_document()) {
    setObjectName(QStringLiteral("logo"));
    // Both sides are rounded up so the drawing is not cut: width 100 gives a height of 65.2 and a
    // widget of 100 by 66.
    setFixedSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(logo_height(width))));
    // Rounding changes the box's ratio slightly; keeping the aspect ratio prevents a stretched
    // logo.
    renderer_.setAspectRatioMode(Qt::KeepAspectRatio);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    renderer_.render(&p, QRectF(rect()));
  }

 private:
  QSvgRenderer renderer_;
};
}  // namespace

float logo_height(float width) { return width * kLogoHeight / kLogoWidth; }

QImage logo_image(float width) {
  QSvgRenderer r(logo_svg_document());
  r.setAspectRatioMode(Qt::KeepAspectRatio);
  QImage img(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(logo_height(width))),
             QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it must be cleared before the logo is drawn over it.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  r.render(&p, QRectF(img.rect()));
  return img;
}

// The parent owns the widget; without one, the caller does.
QWidget* logo_svg(float width, QWidget* parent) { return new LogoWidget(width, parent); }

// ---- TabBar --------------------------------------------------------------------------------

namespace {

// A tab that paints itself. Style and hover status are worked out at paint time, so entering,
// leaving or selecting needs no more than an update().
class TabButton : public QAbstractButton {
 public:
  TabButton(TabBar::Look look, int pad_v, int pad_h, QWidget* parent)
      : QAbstractButton(parent), look_(look), pad_v_(pad_v), pad_h_(pad_h) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // The other texts are never drawn; they only widen the size hint, so a tab whose text switches
  // among them keeps its width. A change of selection alone repaints without a new layout.
  void set(char32_t glyph, const QString& text, bool selected, const QStringList& others = {}) {
    if (glyph == glyph_ && text == this->text() && selected == selected_ && others == others_) return;
    const bool resized = glyph != glyph_ || text != this->text() || others != others_;
    glyph_ = glyph;
    others_ = others;
    selected_ = selected;
    setText(text);
    if (resized) updateGeometry();
    update();
  }
  bool selected() const { return selected_; }
  theme::TabStyle style_now() const {
    const auto status = theme::tab_status(selected_, underMouse());
    const auto& p = theme::palette();
    return look_ == TabBar::Look::Main ? theme::main_tab_style(p, status) : theme::page_tab_style(p, status);
  }
  // The widest text counts, and each side adds the padding and 1 px of border. An icon of 12 with
  // texts of 40 and 52 gives 12 + 6 + 52 = 70, and with pad_h 10 a width of 92.
  QSize sizeHint() const override {
    const QFontMetrics icon(pixel_font(12, awesome_family())), label(pixel_font(12));
    int text_w = label.horizontalAdvance(text());
    for (const auto& t : others_) text_w = std::max(text_w, label.horizontalAdvance(t));
    const int w = icon.horizontalAdvance(glyph_text(glyph_)) + kGap + text_w;
    const int h = std::max(static_cast<int>(std::lround(12 * 1.3)), label.height());
    return {w + 2 * (pad_h_ + 1), h + 2 * (pad_v_ + 1)};
  }

 protected:
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void paintEvent(QPaintEvent*) override {
    const auto s = style_now();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards keeps a 1 px outline inside the widget and on whole pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(s.label_border_width > 0 ? QPen(qcolor(s.label_border), s.label_border_width) : QPen(Qt::NoPen));
    p.setBrush(qcolor(s.label_fill));
    p.drawRoundedRect(box, s.label_radius, s.label_radius);
    const QFont icon_font = pixel_font(12, awesome_family()), label_font = pixel_font(12);
    const int icon_w = QFontMetrics(icon_font).horizontalAdvance(glyph_text(glyph_));
    // These insets, the icon's width and kGap repeat the sums in sizeHint; changing one place
    // alone would cut the text or leave it off centre.
    QRect content = rect().adjusted(pad_h_ + 1, pad_v_ + 1, -pad_h_ - 1, -pad_v_ - 1);
    p.setFont(icon_font);
    p.setPen(qcolor(s.icon));
    p.drawText(QRect(content.left(), content.top(), icon_w, content.height()), Qt::AlignCenter, glyph_text(glyph_));
    p.setFont(label_font);
    p.setPen(qcolor(s.text));
    p.drawText(content.adjusted(icon_w + kGap, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  static constexpr int kGap = 6;
  TabBar::Look look_;
  int pad_v_, pad_h_;
  char32_t glyph_ = 0;
  QStringList others_;
  bool selected_ = false;
};

}  // namespace

TabBar::TabBar(Look look, int pad_v, int pad_h, std::function<void(int)> chosen, QWidget* parent, const QString& name)
    : QWidget(parent), look_(look), pad_v_(pad_v), pad_h_(pad_h), chosen_(std::move(chosen)) {
  if (!name.isEmpty()) setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// An id not among the tabs selects the first one, and no tabs at all give -1: tabs 1 and 2 with
// selected 7 select 1. The chosen callback is not called for such a correction.
void TabBar::set_tabs(const std::vector<Tab>& tabs, int selected, const std::vector<QStringList>& others) {
  const bool known = std::any_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == selected; });
  const int sel = known ? selected : (tabs.empty() ? -1 : tabs.front().id);
  if (tabs == tabs_ && sel == selected_ && others == others_) return;
  // Only a different number of tabs rebuilds the buttons; otherwise they are reused with new ids
  // and texts. Deleting a button also removes it from the layout.
  if (tabs.size() != buttons_.size()) {
    for (auto* b : buttons_) delete b;
    buttons_.clear();
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      auto* b = new TabButton(look_, pad_v_, pad_h_, this);
      layout()->addWidget(b);
      buttons_.push_back(b);
    }
  }
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // The cast holds because buttons_ is filled only above, with TabButtons.
    auto* b = static_cast<TabButton*>(buttons_[i]);
    b->setObjectName(objectName() + QStringLiteral("-") + QString::number(tabs[i].id));
    b->set(tabs[i].glyph, tabs[i].text, tabs[i].id == sel, i < others.size() ? others[i] : QStringList{});
    // A reused button still has the connection with its former id. Without dropping it, one click
    // would call chosen_ once for each earlier update.
    b->disconnect(this);
    connect(b, &QAbstractButton::clicked, this, [this, id = tabs[i].id] { chosen_(id); });
  }
  tabs_ = tabs;
  others_ = others;
  selected_ = sel;
}

// Relies on set_tabs keeping tabs_ and buttons_ in the same order; an unknown id gives null.
QAbstractButton* TabBar::tab(int id) const {
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].id == id) return buttons_[i];
  return nullptr;
}

// ---- PickList ------------------------------------------------------------------------------

PickList::PickList(std::function<void(int)> chosen, QWidget* parent, const QString& name) : QComboBox(parent) {
  if (!name.isEmpty()) setObjectName(name);
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setFocusPolicy(Qt::NoFocus);
  // activated comes only from the user's choice, also when the current row is picked again, so
  // set() cannot set off the callback.
  connect(this, &QComboBox::activated, this, [chosen = std::move(chosen)](int i) { chosen(i); });
}

void PickList::set(const QStringList& options, int current, const QString& placeholder) {
  // Refilling the list passes through other current rows, and listeners should not hear of those.
  const QSignalBlocker quiet(this);
  if (options != options_) {
    clear();
    addItems(options);
    options_ = options;
  }
  if (placeholderText() != placeholder) setPlaceholderText(placeholder);
  // Comes after the refill, which resets the current row. An index of -1 selects none and shows
  // the placeholder.
  if (currentIndex() != current) setCurrentIndex(current);
}

void PickList::showPopup() {
  QComboBox::showPopup();
  // The style places the list over the current row, so a long list (the 128 node choices) began
  // above the top of the screen.
  QWidget* popup = view()->window();
  const QRect screen = this->screen()->availableGeometry();
  const QRect box(mapToGlobal(QPoint(0, 0)), size());
  const int below = screen.bottom() - box.bottom(), above = box.top() - screen.top();
  // Opens downwards when the list fits there or when there is at least as much room as above. With
  // 300 below and 500 above, a list of 400 opens upwards in full and one of 600 is cut to 500.
  const bool down = below >= popup->height() || below >= above;
  const int h = std::min(popup->height(), std::max(down ? below : above, 1));
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // forbids, when the list is wider than the screen. QRect::right() is the last pixel inside,
  // hence the + 1.
  const int x = std::clamp(box.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - popup->width()));
  popup->setGeometry(x, down ? box.bottom() + 1 : box.top() - h, popup->width(), h);
  // Only now is the final height known, so the current row can be centred in it.
  view()->scrollTo(view()->currentIndex(), QAbstractItemView::PositionAtCenter);
}

// ---- tooltips ------------------------------------------------------------------------------

namespace {

// Shows a widget's tooltip after the pointer has rested on it for 350 ms. The filter is a child of
// its target and dies with it, while the label is a child of the window so that the target's
// parents do not clip it.
class TipFilter : public QObject {
 public:
  TipFilter(QWidget* target) : QObject(target), target_(target) {
    setObjectName(QStringLiteral("orv-tip-filter"));
    timer_.setSingleShot(true);
    timer_.setInterval(350);
    connect(&timer_, &QTimer::timeout, this, [this] { show_tip(); });
    target->installEventFilter(this);
  }
  // The label belongs to the window, so it would outlive the filter if not deleted here. If the
  // window has deleted it first, the QPointer is null and nothing happens.
  ~TipFilter() override { delete tip_; }
  QString text;
  bool visible() const { return tip_ && tip_->isVisible(); }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Enter: timer_.start(); break;
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::Hide:
        timer_.stop();
        if (tip_) tip_->hide();
        break;
      default: break;
    }
    // Events are only watched and go on to the widget, so a press both hides the tip and clicks.
    return false;
  }

 private:
  void show_tip() {
    QWidget* win = target_->window();
    if (!tip_) {
      tip_ = new QLabel(win);
      tip_->setObjectName(QStringLiteral("tooltip"));
      tip_->setAttribute(Qt::WA_TransparentForMouseEvents);
    } else if (tip_->parentWidget() != win) {
      // The target may have moved to another window since the last showing; the label has to
      // follow, as its position is in window coordinates.
      tip_->setParent(win);
    }
    const auto& p = theme::palette();
    // The text is read at each showing, so a tip already on screen keeps its old words until the
    // next one.
    tip_->setText(text);
    tip_->setFont(pixel_font(11));
    tip_->setStyleSheet(container_sheet(QStringLiteral("QLabel"), theme::tooltip_style(p)) +
                        QStringLiteral("QLabel { padding: 5px; }"));
    tip_->adjustSize();
    const QPoint below = target_->mapTo(win, QPoint(target_->width() / 2, target_->height() + 2));
    int x = below.x() - tip_->width() / 2;
    int y = below.y();
    // Keeps the tip inside the window: with a width of 200, a tip of 80 centred at 190 would start
    // at 150 and is moved to 120. A tip larger than the window starts at 0.
    x = std::clamp(x, 0, std::max(0, win->width() - tip_->width()));
    y = std::clamp(y, 0, std::max(0, win->height() - tip_->height()));
    tip_->move(x, y);
    tip_->show();
    tip_->raise();
  }

  QWidget* target_;
  QTimer timer_;
  QPointer<QLabel> tip_;
};

TipFilter* tip_of(const QWidget* w) {
  // Only direct children are searched, or a container would find the filter of a widget inside it.
  // The static cast relies on no other child having this object name.
  return static_cast<TipFilter*>(w->findChild<QObject*>(QStringLiteral("orv-tip-filter"), Qt::FindDirectChildrenOnly));
}

}  // namespace

// Hides before it shows, so widgets that replace each other are not visible together, which could
// make the layout ask for room for both.
void set_visible(std::initializer_list<std::pair<QWidget*, bool>> shown) {
  for (const auto& [w, on] : shown)
    if (!on) w->setVisible(false);
  for (const auto& [w, on] : shown)
    if (on) w->setVisible(true);
}

// A stacked widget asks for the room of its largest page. Ignored takes the other pages out of
// that sum, so the stack fits the shown one. Each page's own size policy is overwritten, and both
// directions change together, so testing the horizontal one is enough.
void show_page(QStackedWidget& stack, int index) {
  for (int i = 0; i < stack.count(); ++i) {
    const auto policy = i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    if (auto* w = stack.widget(i); w->sizePolicy().horizontalPolicy() != policy) w->setSizePolicy(policy, policy);
  }
  stack.setCurrentIndex(index);
}

void with_tooltip(QWidget* w, const QString& tip) {
  auto* f = tip_of(w);
  // An existing filter is reused; a second one would put up a second label over the first.
  if (!f) f = new TipFilter(w);
  f->text = tip;
}

QString tooltip_text(const QWidget* w) {
  const auto* f = tip_of(w);
  return f ? f->text : QString();
}

}  // namespace ui
