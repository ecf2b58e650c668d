#include "status_bar_view.hpp"

#include <QHBoxLayout>

#include "icon_font.hpp"
#include "theme/theme.hpp"
#include "ui/style.hpp"

namespace {

QString family(std::string_view f) { return QString::fromUtf8(f.data(), static_cast<qsizetype>(f.size())); }

QFont pixel_font(int px) {
  QFont f;
  f.setPixelSize(px);
  return f;
}

}  // namespace

StatusBarView::StatusBarView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("status-bar");
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(30);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(8);

  status_ = new QLabel(this);
  status_->setObjectName("status-line");
  status_->setFont(pixel_font(12));
  separator_left_ = new QLabel(QStringLiteral("\u00B7"), this);
  separator_right_ = new QLabel(QStringLiteral("\u00B7"), this);
  for (auto* s : {separator_left_, separator_right_}) s->setFont(pixel_font(12));
  theme_button_ = new ui::GlyphButton(this);
  theme_button_->setObjectName("theme-button");
  language_button_ = new QPushButton(this);
  language_button_->setObjectName("language-button");
  language_button_->setFont(pixel_font(12));
  language_button_->setCursor(Qt::PointingHandCursor);
  language_button_->setFocusPolicy(Qt::NoFocus);
  theme_button_->setFocusPolicy(Qt::NoFocus);

  // The sidebar button comes with the main view; the status line starts after its separator.
  row->addWidget(status_);
  row->addStretch(1);
  row->addWidget(theme_button_);
  row->addWidget(separator_right_);
  row->addWidget(language_button_);
  separator_left_->hide();

  connect(theme_button_, &QAbstractButton::clicked, this, [this] { dispatch_(Message::CycleTheme{}); });
  connect(language_button_, &QPushButton::clicked, this, [this] { dispatch_(Message::ToggleLanguage{!lang_zh_}); });
}

void StatusBarView::render(const App& app) {
  const Shown now{app.status_text, app.lang_zh, settings::theme_mode(), theme::is_dark_theme()};
  if (shown_ == now) return;
  const bool restyle = !shown_ || shown_->dark != now.dark || shown_->mode != now.mode;
  const auto& p = theme::palette();

  if (!shown_ || shown_->status != now.status) status_->setText(QString::fromStdString(now.status));
  if (!shown_ || shown_->lang_zh != now.lang_zh) language_button_->setText(now.lang_zh ? "中文" : "EN");
  lang_zh_ = now.lang_zh;
  if (restyle) {
    setStyleSheet(QStringLiteral("#status-bar { %1 }").arg(ui::window_background_style(p)));
    status_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ui::css(p.text_muted)));
    for (auto* s : {separator_left_, separator_right_})
      s->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ui::css(p.text_faint)));
    language_button_->setStyleSheet(ui::flat_button_style(p, p.text_muted));

    using F = ui::GlyphButton::Fallback;
    const auto fa = family(icon_font::kAwesomeFamily);
    switch (now.mode) {
      case ThemeMode::System: theme_button_->set_glyph(0xF108, fa, 13, ui::qcolor(p.accent), ui::qcolor(p.hover), F::Desktop); break;
      case ThemeMode::Dark: theme_button_->set_glyph(0xF185, fa, 13, ui::qcolor(p.warning), ui::qcolor(p.hover), F::Sun); break;
      case ThemeMode::Light: theme_button_->set_glyph(0xF186, fa, 13, ui::qcolor(p.text_muted), ui::qcolor(p.hover), F::Moon); break;
    }
  }
  shown_ = now;
}
