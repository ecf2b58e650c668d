/*
 * Builds the status bar's row once and then brings it in line with the application state on each
 * render call. render compares in two stages, first the raw inputs, so that the FIFO texts need
 * not be made, then the finished values, and updates the widgets whose part changed. The buttons
 * change no state here but send messages through dispatch_. A click on the status line is handled
 * locally: it opens a menu of the lines render last copied.
 */
#include "status_bar_view.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <functional>

#include "main_view_model.hpp"
#include "orv_common/i18n.hpp"
#include "serial/tx_fifo.hpp"
#include "ui/kit.hpp"

#include "icon_font.hpp"
#include "theme/theme.hpp"
#include "ui/style.hpp"

namespace {

// The length is passed along because a string_view need not end in a null character.
QString family(std::string_view f) { return QString::fromUtf8(f.data(), static_cast<qsizetype>(f.size())); }

QFont pixel_font(int px) {
  QFont f;
  f.setPixelSize(px);
  return f;
}

/// A button as large as the row inside it: QPushButton's own hint ignores its layout, and the
/// FIFO indicator was squeezed to its glyph.
// The status line takes the room the bar leaves and never asks for more: a long message is drawn
// cut with an ellipsis (the whole text in its tooltip) instead of widening the window. A click
// lists the last lines it showed.
class StatusLine : public QLabel {
 public:
  using QLabel::QLabel;
  // May be empty, in which case a click does nothing; StatusBarView sets it to open the history.
  std::function<void()> on_click;
  QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  /// Whether the text is drawn cut at the current width.
  bool elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

 protected:
  // Only the drawn text is cut, anew at each paint for the current width. text() stays whole,
  // which elided() and the tooltip depend on.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect box = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, box.width());
    style()->drawItemText(&painter, box, static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter), palette(), isEnabled(),
                          shown, foregroundRole());
  }
  // Whether the text is cut depends on the width as well as on the text, so the tooltip is brought
  // up to date here and again by render after a new text.
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    sync_tip();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release must still lie inside the label, so dragging off before letting go cancels the
    // click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && on_click) on_click();
    QLabel::mouseReleaseEvent(e);
  }

 public:
  // The window's own tooltip: Qt's shows only while the window is active.
  void sync_tip() {
    // A line that fits gets an empty tip. Comparing first avoids setting the same tip again at
    // every step of a resize.
    const QString tip = elided() ? text() : QString();
    if (ui::tooltip_text(this) != tip) ui::with_tooltip(this, tip);
    setProperty("elided", elided());
  }
};

class RowSizedButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // Falls back to the ordinary hint until a layout is installed. The minimum below is the same
  // size, so the bar's layout cannot squeeze the content.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

/// The TX-FIFO sparkline: the statistics' chart rectangles in the level colour.
class TxFifoChartView : public QWidget {
 public:
  explicit TxFifoChartView(QWidget* parent) : QWidget(parent) {
    // The size is fixed because set() computes the bars for the current width and height, and
    // paintEvent draws them without scaling.
    setFixedSize(72, 14);
    // Clicks on the chart go through to the button beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The rectangles are computed once per change, not per paint, and the history itself is not
  // kept; update() only schedules the repaint.
  void set(const std::deque<std::uint16_t>& history, QColor colour) {
    bars_ = serial::tx_fifo_chart(history, static_cast<float>(width()), static_cast<float>(height()));
    colour_ = colour;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (const auto& r : bars_) p.fillRect(QRectF(r.x, r.y, r.w, r.h), colour_);
  }

 private:
  std::vector<serial::ChartRect> bars_;
  QColor colour_;
};

// Each widget gets a Qt parent, which deletes it. Theme colours, the button glyphs and the
// changing texts are left to the first render, which finds shown_ empty and therefore sets them
// all.
StatusBarView::StatusBarView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("status-bar");
  // A plain QWidget subclass does not paint a style sheet background without this attribute, and
  // render gives the bar its background that way.
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(30);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(8);

  // A long line (a refusal, the PDO set-up's changes) is cut with "…" at the window's edge, never
  // widens the window past the screen; the tooltip holds it whole.
  status_ = new StatusLine(this);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status_->setMinimumWidth(0);
  status_->setObjectName("status-line");
  status_->setFont(pixel_font(12));
  status_->setCursor(Qt::PointingHandCursor);
  // status_ is held as a QLabel, but the object made above is a StatusLine, so this cast and the
  // one in render are valid. Replacing the widget by another type would break both.
  static_cast<StatusLine*>(status_)->on_click = [this] { show_history(); };
  separator_left_ = new QLabel(QStringLiteral("\u00B7"), this);
  separator_right_ = new QLabel(QStringLiteral("\u00B7"), this);
  for (auto* s : {separator_left_, separator_right_}) s->setFont(pixel_font(12));
  theme_button_ = new ui::GlyphButton(this);
  theme_button_->setObjectName("theme-button");
  language_button_ = new QPushButton(this);
  language_button_->setObjectName("language-button");
  language_button_->setFont(pixel_font(12));
  language_button_->setCursor(Qt::PointingHandCursor);
  // Without a focus policy the bar's buttons leave the keyboard focus where it was when they are
  // clicked.
  language_button_->setFocusPolicy(Qt::NoFocus);
  theme_button_->setFocusPolicy(Qt::NoFocus);

  sidebar_button_ = new ui::GlyphButton(this);
  sidebar_button_->setObjectName("sidebar-button");
  sidebar_button_->setFocusPolicy(Qt::NoFocus);
  tx_fifo_ = new RowSizedButton(this);
  tx_fifo_->setObjectName("tx-fifo");
  tx_fifo_->setCursor(Qt::PointingHandCursor);
  tx_fifo_->setFocusPolicy(Qt::NoFocus);
  auto* fifo_row = new QHBoxLayout(tx_fifo_);
  fifo_row->setContentsMargins(4, 2, 4, 2);
  fifo_row->setSpacing(5);
  tx_fifo_glyph_ = new QLabel(ui::glyph_text(0xEEB2), tx_fifo_);
  tx_fifo_glyph_->setFont(pixel_font(12));
  tx_fifo_glyph_->setFont(ui::pixel_font(12, ui::awesome_family()));
  tx_fifo_text_ = new QLabel(tx_fifo_);
  tx_fifo_text_->setObjectName("tx-fifo-text");
  tx_fifo_text_->setFont(pixel_font(12));
  tx_fifo_chart_ = new TxFifoChartView(tx_fifo_);
  // The labels cover much of the button, so they let mouse events through to it.
  for (auto* l : {tx_fifo_glyph_, tx_fifo_text_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  fifo_row->addWidget(tx_fifo_glyph_, 0, Qt::AlignVCenter);
  fifo_row->addWidget(tx_fifo_text_, 0, Qt::AlignVCenter);
  fifo_row->addWidget(tx_fifo_chart_, 0, Qt::AlignVCenter);
  separator_fifo_ = new QLabel(QStringLiteral("\u00B7"), this);
  separator_fifo_->setFont(pixel_font(12));

  row->addWidget(sidebar_button_);
  row->addWidget(separator_left_);
  row->addWidget(status_, 1);
  row->addWidget(tx_fifo_);
  row->addWidget(separator_fifo_);
  row->addWidget(theme_button_);
  row->addWidget(separator_right_);
  row->addWidget(language_button_);
  // The indicator and its separator are shown and hidden together, so that no lone dot is left;
  // both wait for a render that has an indicator.
  tx_fifo_->hide();
  separator_fifo_->hide();

  connect(sidebar_button_, &QAbstractButton::clicked, this, [this] { dispatch_(Message::ToggleSidebar{}); });
  connect(tx_fifo_, &QPushButton::clicked, this, [this] { dispatch_(Message::ResetTxFifoStats{}); });
  connect(theme_button_, &QAbstractButton::clicked, this, [this] { dispatch_(Message::CycleTheme{}); });
  // lang_zh_ is read at the click, not when connecting: after a render in Chinese it is true and
  // the message carries false.
  connect(language_button_, &QPushButton::clicked, this, [this] { dispatch_(Message::ToggleLanguage{!lang_zh_}); });
}

void StatusBarView::show_history() {
  // The menu is made at the first click and reused; clear() then deletes the actions of the
  // previous opening.
  if (!history_) {
    history_ = new QMenu(this);
    history_->setObjectName("status-history");
  }
  history_->clear();
  if (history_lines_.empty()) return;
  // Newest first; each line whole (the menu is as wide as the screen lets it be).
  for (auto it = history_lines_.rbegin(); it != history_lines_.rend(); ++it)
    history_->addAction(QString::fromStdString(*it));
  const auto& p = theme::palette();
  const auto bar = theme::menu_bar_style(p);
  // Styled at each opening, so a theme change needs no work in render. Each arg() fills the lowest
  // marker left, so the order of the calls must follow %1 to %5.
  history_->setStyleSheet(QStringLiteral("QMenu { background-color: %1; border: %2px solid %3; border-radius: %4px; "
                                         "padding: 4px; } QMenu::item { padding: 3px 8px; color: %5; }")
                              .arg(ui::css(bar.menu_fill))
                              .arg(bar.menu_border.width)
                              .arg(ui::css(bar.menu_border.color))
                              .arg(bar.menu_border.radius.tl)
                              .arg(ui::css(p.text)));
  // The menu's bottom edge meets the top of the status line: with the line at y 870 and a menu 120
  // high it opens at 750. The height is read last because both the entries and the style sheet
  // affect it.
  history_->popup(status_->mapToGlobal(QPoint(0, 0)) - QPoint(0, history_->sizeHint().height()));
}

void StatusBarView::render(const App& app) {
  // Rendered with every scope frame: what it shows is compared where it lies, and copied or made
  // again only once it changed.
  if (history_lines_ != app.shell.status_history) history_lines_ = app.shell.status_history;
  const auto& stats = app.sync.tx_fifo_stats;
  const FifoInputs inputs{app.connected(), app.sync.tx_fifo_last, stats.peak, stats.full_reports, stats.display,
                          app.shell.lang_zh};
  const ThemeMode mode = settings::theme_mode();
  const bool dark = theme::is_dark_theme();
  // The chart history is compared only while connected: without an indicator the stored copy stays
  // empty and could differ from the statistics on every call.
  if (shown_ && fifo_inputs_ == inputs && shown_->status == app.shell.status_text &&
      shown_->lang_zh == app.shell.lang_zh && shown_->mode == mode && shown_->dark == dark &&
      shown_->sidebar_hidden == app.sidebar.hidden && (!inputs.connected || shown_->history == stats.history))
    return;
  // Remembered before the second comparison, so inputs that changed without changing the result do
  // not defeat the check above on every later frame.
  fifo_inputs_ = inputs;
  Shown now{app.shell.status_text, app.shell.lang_zh, mode, dark, app.sidebar.hidden, {}, {}, {}};
  const auto fifo = view::tx_fifo_indicator(app);
  if (fifo) {
    now.tx_fifo = std::pair{static_cast<int>(fifo->level), fifo->text};
    now.tx_fifo_tip = fifo->tip;
    now.history = app.sync.tx_fifo_stats.history;
  }
  if (shown_ == now) return;
  // True on the first render, so wherever restyle is tested first below, shown_ is known to hold a
  // value when it is dereferenced. The mode counts besides dark because going from System on a
  // dark desktop to Dark keeps the colours but changes the glyph.
  const bool restyle = !shown_ || shown_->dark != now.dark || shown_->mode != now.mode;
  const auto& p = theme::palette();

  if (!shown_ || shown_->status != now.status) {
    status_->setText(QString::fromStdString(now.status));
    // Must follow setText, since it measures the label's current text.
    static_cast<StatusLine*>(status_)->sync_tip();
  }
  if (!shown_ || shown_->lang_zh != now.lang_zh) language_button_->setText(now.lang_zh ? "中文" : "EN");
  lang_zh_ = now.lang_zh;
  if (restyle) {
    setStyleSheet(QStringLiteral("#status-bar { %1 }").arg(ui::window_background_style(p)));
    status_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ui::css(p.text_muted)));
    for (auto* s : {separator_left_, separator_right_, separator_fifo_})
      s->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ui::css(p.text_faint)));
    language_button_->setStyleSheet(ui::flat_button_style(p, p.text_muted));

    using F = ui::GlyphButton::Fallback;
    const auto fa = family(icon_font::kAwesomeFamily);
    // The glyph follows the chosen mode, not the resulting brightness: System keeps the desktop
    // glyph on dark and light desktops alike.
    switch (now.mode) {
      case ThemeMode::System: theme_button_->set_glyph(0xF108, fa, 13, ui::qcolor(p.accent), ui::qcolor(p.hover), F::Desktop); break;
      case ThemeMode::Dark: theme_button_->set_glyph(0xF185, fa, 13, ui::qcolor(p.warning), ui::qcolor(p.hover), F::Sun); break;
      case ThemeMode::Light: theme_button_->set_glyph(0xF186, fa, 13, ui::qcolor(p.text_muted), ui::qcolor(p.hover), F::Moon); break;
    }
  }
  using F = ui::GlyphButton::Fallback;
  if (restyle || shown_->sidebar_hidden != now.sidebar_hidden) {
    const auto cf = family(icon_font::kCodiconFamily);
    if (now.sidebar_hidden)
      sidebar_button_->set_glyph(0xEC02, cf, 13, ui::qcolor(p.text_muted), ui::qcolor(p.hover), F::Sidebar);
    else
      sidebar_button_->set_glyph(0xEBF3, cf, 13, ui::qcolor(p.accent), ui::qcolor(p.hover), F::Sidebar);
  }
  // restyle is included because the level colour and the button's sheet come from the palette,
  // even when the figures are unchanged.
  if (restyle || shown_->tx_fifo != now.tx_fifo || shown_->history != now.history || shown_->tx_fifo_tip != now.tx_fifo_tip) {
    tx_fifo_->setVisible(now.tx_fifo.has_value());
    separator_fifo_->setVisible(now.tx_fifo.has_value());
    if (fifo) {
      // A level other than Faint or Muted is drawn in the warning colour.
      const theme::Color level = fifo->level == view::Level::Faint   ? p.text_faint
                                 : fifo->level == view::Level::Muted ? p.text_muted
                                                                     : p.warning;
      // A style sheet set again re-polishes and lays out the row: only a change is set.
      const QString colour = QStringLiteral("color: %1; background: transparent;").arg(ui::css(level));
      for (QWidget* w : {static_cast<QWidget*>(tx_fifo_glyph_), static_cast<QWidget*>(tx_fifo_text_)})
        if (w->styleSheet() != colour) w->setStyleSheet(colour);
      const QString text = QString::fromStdString(fifo->text);
      if (tx_fifo_text_->text() != text) tx_fifo_text_->setText(text);
      if (const QString sheet = ui::flat_button_style(p, p.text, 2, 4); tx_fifo_->styleSheet() != sheet)
        tx_fifo_->setStyleSheet(sheet);
      tx_fifo_chart_->set(now.history, ui::qcolor(level));
      ui::with_tooltip(tx_fifo_, QString::fromStdString(fifo->tip));
    }
  }
  // Stored last, because the comparisons above need the previous values.
  shown_ = now;
}
