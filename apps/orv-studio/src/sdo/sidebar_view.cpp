/*
 * Builds the sidebar widget: a row of two painted tabs above a stack holding the dictionary list
 * and the operation-mode panel. A click changes nothing here; it dispatches a message naming the
 * section, and the visible page follows when `render` next runs with that section in `App`.
 * `render` updates both tabs, switches the stack, and then renders the shown page alone. Tab
 * index, stack index and section value therefore have to agree.
 */
#include "sdo/sidebar_view.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

#include "orv_common/i18n.hpp"
#include "sdo/sidebar.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace sdo {

namespace {

/// One tab label: glyph and text, painted in tab_bar_style with rounded top corners.
class SidebarTab : public QAbstractButton {
 public:
  SidebarTab(char32_t glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void set(const QString& text, bool selected) {
    // Repeated renders with the same text and selection stop here, so they cause no relayout or
    // repaint.
    if (text == this->text() && selected == selected_) return;
    if (text != this->text()) {
      setText(text);
      // The size policy is fixed and `sizeHint` depends on the text, so the layout must be told to
      // ask for the width again.
      updateGeometry();
    }
    selected_ = selected;
    update();
  }
  QSize sizeHint() const override {
    const QFontMetrics icon(ui::pixel_font(12, ui::awesome_family())), label(ui::pixel_font(12));
    const int w = icon.horizontalAdvance(ui::glyph_text(glyph_)) + 6 + label.horizontalAdvance(text());
    // The 24 and 16 are the 12 px side and 8 px top and bottom margins that `paintEvent` takes off
    // again. The height is 12 * 1.3 = 15.6, rounded to 16, plus 16, giving 32.
    return {w + 24, static_cast<int>(std::lround(12 * 1.3)) + 16};
  }

 protected:
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void paintEvent(QPaintEvent*) override {
    const auto s = tab_bar_style(theme::palette(), theme::tab_status(selected_, underMouse()));
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const qreal k = s.label_radius;
    QPainterPath path;
    // The outline starts and ends at the bottom corners, which stay square; each top corner is a
    // curve whose control point is the rectangle's own corner.
    path.moveTo(r.bottomLeft());
    path.lineTo(r.left(), r.top() + k);
    path.quadTo(r.topLeft(), QPointF(r.left() + k, r.top()));
    path.lineTo(r.right() - k, r.top());
    path.quadTo(r.topRight(), QPointF(r.right(), r.top() + k));
    path.lineTo(r.bottomRight());
    path.closeSubpath();
    p.fillPath(path, ui::qcolor(s.label_fill));
    const QFont icon = ui::pixel_font(12, ui::awesome_family());
    const int iw = QFontMetrics(icon).horizontalAdvance(ui::glyph_text(glyph_));
    const QRect content = rect().adjusted(12, 8, -12, -8);
    p.setFont(icon);
    p.setPen(ui::qcolor(s.icon));
    p.drawText(QRect(content.left(), content.top(), iw, content.height()), Qt::AlignCenter, ui::glyph_text(glyph_));
    p.setFont(ui::pixel_font(12));
    p.setPen(ui::qcolor(s.text));
    p.drawText(content.adjusted(iw + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  char32_t glyph_;
  bool selected_ = false;
};

}  // namespace

SidebarView::SidebarView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("sdo-sidebar");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 8, 0);
  bar->setSpacing(4);
  // Order matters: the position is also cast to `SidebarSection` on a click, and `render` takes
  // position 1 for `ModeParams`.
  const char32_t glyphs[] = {0xF02D, 0xF1DE};
  for (int i = 0; i < 2; ++i) {
    auto* t = new SidebarTab(glyphs[i], this);
    t->setObjectName(QStringLiteral("sidebar-tab-%1").arg(i));
    connect(t, &QAbstractButton::clicked, this,
            [this, i] { dispatch_(mapping::sidebar_tab_chosen(static_cast<SidebarSection>(i))); });
    tabs_[static_cast<std::size_t>(i)] = t;
    bar->addWidget(t);
  }
  bar->addStretch(1);
  column->addLayout(bar);
  stack_ = new QStackedWidget(this);
  od_ = new OdListView(dispatch_, stack_);
  mode_ = new ModePanelView(dispatch_, stack_);
  // Insertion order sets the stack indexes that `render` selects by: list 0, mode panel 1.
  stack_->addWidget(od_);
  stack_->addWidget(mode_);
  column->addWidget(stack_, 1);
}

void SidebarView::render(const App& app) {
  // Any section other than `ModeParams` shows the list.
  const int tab = app.sidebar.section == SidebarSection::ModeParams ? 1 : 0;
  static_cast<SidebarTab*>(tabs_[0])->set(ui::qstr(::tr("sidebar.od_title")), tab == 0);
  static_cast<SidebarTab*>(tabs_[1])->set(ui::qstr(::tr("sidebar.mode_label")), tab == 1);
  if (stack_->currentIndex() != tab) stack_->setCurrentIndex(tab);
  // A hidden tab gives up its editor's name, so the widget tasks find the shown one.
  od_->list()->set_active(tab == 0);
  mode_->params()->set_active(tab == 1);
  // The hidden page keeps its earlier content until a render finds it selected.
  if (tab == 0)
    od_->render(app);
  else
    mode_->render(app);
}

}  // namespace sdo
