/*
 * Draws the update dialog and the update section of the settings from the application state, and
 * sends clicks out as messages. Each render builds a snapshot of what it would show and returns
 * early when that equals the last one, so it can be called often. The dialog creates a fixed set
 * of lines, one bar and two buttons once; render fills them from the elements that view_body
 * returns and hides the unused ones. Clicks change nothing here directly: they go through the
 * dispatch, and new state becomes visible with a later render.
 */
#include "update/update_view.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "orv_common/i18n.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace update {

namespace {

using B = theme::ButtonStatus;

QString q(const std::string& s) { return QString::fromStdString(s); }

theme::Color tone_color(const theme::StudioPalette& p, Tone t) {
  switch (t) {
    case Tone::Primary: return p.text;
    case Tone::Secondary: return p.text_muted;
    case Tone::Success: return p.success;
    case Tone::Warning: return p.warning;
    case Tone::Danger: return p.danger;
  }
  // Reached just for a value outside the enumerators, which then gets the normal text colour.
  return p.text;
}

float line_size(LineKind k) {
  switch (k) {
    case LineKind::Header: return 14;
    case LineKind::Body: return 13;
    case LineKind::Detail: return 12;
    case LineKind::LastFailure: return 11;
  }
  // A kind outside the enumerators gets the same size as Body.
  return 13;
}

/// Lines keep their place when empty.
void set_line(ui::Text* t, const Line& l) {
  // An empty text comes, for example, from a release without a known size. The space gives the
  // widget something to measure, so the row keeps a text line's height and the rows below do not
  // move up.
  t->set(l.text.empty() ? QStringLiteral(" ") : q(l.text), line_size(l.kind), tone_color(theme::palette(), l.tone));
}

/// Check, Retry, Download, Skip, Restart and the foot's Close: padding 6 and 14, the accent's action style.
void action_button(ui::RowButton* b, std::optional<char32_t> glyph, const QString& label, float label_size,
                   Message m) {
  const auto& p = theme::palette();
  ui::RowButton::Content c;
  c.glyph = glyph;
  c.glyph_family = ui::awesome_family();
  c.glyph_size = 12;
  c.glyph_color = p.text;
  c.label = label;
  c.label_size = label_size;
  c.label_color = p.text;
  c.spacing = 6;
  b->set_content(c);
  const auto accent = p.accent;
  // The style function holds the palette by reference but the accent as a copy, so the object
  // returned by theme::palette() has to outlive the button's use of it.
  b->set_look(6, 14, [&p, accent](B s) { return theme::standard_button_style(p, accent, s); });
  b->set_message(std::move(m));
}

constexpr float kButtonLabel = 14;

}  // namespace

// ---- ProgressStrip -------------------------------------------------------------------------

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent) {
  setObjectName("update-progress");
  setFixedHeight(30);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressStrip::set_fraction(float f) {
  // An unchanged fraction causes no repaint. A caller that needs one for another reason, such as a
  // new palette, has to call update() itself, as UpdateDialogView::render does.
  if (f == fraction_) return;
  fraction_ = f;
  update();
}

void ProgressStrip::paintEvent(QPaintEvent*) {
  const auto& p = theme::palette();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ui::qcolor(p.hover));
  painter.drawRoundedRect(QRectF(rect()), 4, 4);
  // At 0 just the track is drawn. The fill takes its share of the current width, so 0.25 on a 400
  // px strip gives 100 px. Nothing is clamped here: progress_fraction already keeps the value
  // within 0 to 1.
  if (fraction_ > 0) {
    painter.setBrush(ui::qcolor(p.accent));
    painter.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 4, 4);
  }
}

// ---- TickBox -------------------------------------------------------------------------------

TickBox::TickBox(ui::Dispatch dispatch, QWidget* parent, const QString& name)
    : QAbstractButton(parent), dispatch_(std::move(dispatch)) {
  setObjectName(name);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  // The button is not made checkable, so on_ is the one record of the state. It is read at click
  // time and stays as it is until set() brings the new value; two clicks with no set() between
  // them send the same value.
  connect(this, &QAbstractButton::clicked, this,
          [this] { dispatch_(mapping::update_message(UpdateMessage::SetAutoCheck{!on_})); });
}

void TickBox::set(const QString& label, bool on) {
  // text() doubles as the memory of the last label, so no separate copy is kept. The early return
  // also skips the repaint, which matters after a theme change.
  if (label == text() && on == on_) return;
  on_ = on;
  setText(label);
  setFont(ui::pixel_font(13));
  // sizeHint measures the label in the current font, so the layout is told to ask again after both
  // have been set.
  updateGeometry();
  update();
}

QSize TickBox::sizeHint() const {
  const QFontMetrics fm(font());
  // Box 16, gap 8, the label and 2 px to spare: a label 100 px wide gives 126. The height never
  // drops below that of the box.
  return {16 + 8 + fm.horizontalAdvance(text()) + 2, std::max(16, fm.height())};
}

void TickBox::paintEvent(QPaintEvent*) {
  const auto& p = theme::palette();
  const auto st = theme::mode_bit_checkbox_style(p, p.accent, underMouse() ? theme::CheckboxStatus::Hovered
                                                                            : theme::CheckboxStatus::Active);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel offset puts a 1 px outline on whole pixels. At a height of 20 the rectangle
  // runs from 2.5 to 17.5, and with its outline it covers the 16 px from 2 to 18.
  const QRectF box(0.5, (height() - 16) / 2.0 + 0.5, 15, 15);
  painter.setPen(QPen(ui::qcolor(st.border.color), std::max(1.0f, st.border.width)));
  // When on, the two colours swap roles: the box is filled with the check colour and the tick is
  // drawn in the box fill.
  painter.setBrush(ui::qcolor(on_ ? st.check : st.box_fill));
  painter.drawRoundedRect(box, st.border.radius.tl, st.border.radius.tl);
  if (on_) {
    painter.setPen(ui::qcolor(st.box_fill));
    painter.setFont(ui::pixel_font(11, ui::awesome_family()));
    painter.drawText(box, Qt::AlignCenter, ui::glyph_text(0xF00C));
  }
  painter.setPen(ui::qcolor(st.text.value_or(p.text)));
  painter.setFont(font());
  // The label starts at 24, the box plus the gap; this must stay in step with the sum in sizeHint.
  painter.drawText(QRectF(24, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- UpdateDialogView ----------------------------------------------------------------------

UpdateDialogView::UpdateDialogView(ui::Dispatch dispatch, QWidget* parent)
    : DialogCard(480, "update-dialog", parent), dispatch_(std::move(dispatch)) {
  // The parameter has been moved from by now, so the member is what gets passed on from here.
  add_head(dispatch_, "update");

  body()->setSpacing(8);
  current_ = new ui::Text(this, "update-current-version");
  body()->addWidget(current_);
  // The status part has a layout of its own so that render can change its spacing without moving
  // the rest of the body.
  status_ = new QVBoxLayout;
  auto* status = status_;
  status->setContentsMargins(0, 0, 0, 0);
  // Three is the largest number of lines view_body returns, for an available release: header, size
  // and changelog. A state with more would need more widgets here.
  for (int i = 0; i < 3; ++i) {
    auto* t = new ui::Text(this, QStringLiteral("update-line-%1").arg(i));
    t->setWordWrap(true);
    lines_.push_back(t);
  }
  bar_ = new ProgressStrip(this);
  button_row_ = new QWidget(this);
  auto* row = new QHBoxLayout(button_row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // Two is the largest row view_body asks for, Download and Skip.
  for (int i = 0; i < 2; ++i) {
    auto* b = new ui::RowButton(dispatch_, button_row_, QStringLiteral("update-button-%1").arg(i));
    row->addWidget(b);
    buttons_.push_back(b);
  }
  row->addStretch(1);
  // Downloading shows line 0, the bar, line 1; the others lines 0 to 2 and the buttons.
  status->addWidget(lines_[0]);
  status->addWidget(bar_);
  status->addWidget(lines_[1]);
  status->addWidget(lines_[2]);
  status->addWidget(button_row_);
  body()->addLayout(status);

  close_ = new ui::RowButton(dispatch_, this, "update-close");
  foot()->addWidget(close_);
}

void UpdateDialogView::render(const App& app) {
  const auto& s = app.update_state;
  // The snapshot has to cover whatever the widgets depend on. The language flag is needed because
  // the title, the Close label and the button labels are translated further down and are not part
  // of the snapshot; buttons are in it just as enum values.
  Shown now{app.shell.lang_zh, theme::is_dark_theme(), view_body(s), ::tr("update.current_version", {{"version", s.current_version}})};
  if (shown_ == now) return;
  // Title, icons and Close depend on language and theme alone, so a progress step does not redo
  // them. This must be worked out before shown_ is overwritten, and testing for an empty shown_
  // first keeps the dereferences valid.
  const bool chrome = !shown_ || shown_->lang_zh != now.lang_zh || shown_->dark != now.dark;
  shown_ = now;
  const auto& p = theme::palette();
  if (chrome) {
    restyle();
    icon_->set(ui::glyph_text(0xF0ED), 22, p.accent, ui::awesome_family());
    title_->set(q(::tr("update.title")), 20, p.text);
    dialog_close_icon(close_icon_, mapping::update_message(UpdateMessage::Close{}));
    action_button(close_, 0xF00D, q(::tr("update.close")), 13, mapping::update_message(UpdateMessage::Close{}));
  }
  current_->set(q(now.current), 13, p.text_muted);

  const auto& body = now.body;
  status_->setSpacing(body.spacing);
  std::size_t line = 0;
  bool with_bar = false;
  const Buttons* buttons = nullptr;
  for (const auto& e : body.elements) {
    if (const auto* l = std::get_if<Line>(&e)) {
      // Lines fill the widgets in order, whatever stands between them; any beyond the last widget
      // would be dropped.
      if (line < lines_.size()) set_line(lines_[line++], *l);
    } else if (const auto* b = std::get_if<Bar>(&e)) {
      with_bar = true;
      bar_->set_fraction(b->fraction);
    } else {
      // With Line and Bar ruled out, Buttons is the one alternative left, so std::get cannot
      // throw. The pointer refers into now, which lives until the function ends.
      buttons = &std::get<Buttons>(e);
    }
  }
  // While downloading, line ends at 2: widgets 0 and 1 show on either side of the bar and widget 2
  // is hidden.
  for (std::size_t i = 0; i < lines_.size(); ++i) lines_[i]->setVisible(i < line);
  bar_->setVisible(with_bar);
  bar_->update();  // the palette may have changed
  button_row_->setVisible(buttons != nullptr);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const bool used = buttons && i < buttons->size();
    buttons_[i]->setVisible(used);
    if (used) {
      const Button b = (*buttons)[i];
      const std::optional<char32_t> glyph = b == Button::Download ? std::optional<char32_t>(0xF0ED) : std::nullopt;
      // The same widget may be Check in one state and Download in the next, so label, glyph and
      // message are replaced together.
      action_button(buttons_[i], glyph, q(button_label(b)), kButtonLabel, mapping::update_message(button_message(b)));
    }
  }
}

// ---- UpdateSettingsSection -----------------------------------------------------------------

UpdateSettingsSection::UpdateSettingsSection(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent) {
  setObjectName("update-settings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  title_ = new ui::Text(this, "update-settings-title");
  current_ = new ui::Text(this, "update-settings-current");
  auto_check_ = new TickBox(dispatch, this, "update-auto-check");
  // The text and the Clear button share a parent, so one setVisible call shows or hides both.
  skipped_row_ = new QWidget(this);
  auto* row = new QHBoxLayout(skipped_row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  skipped_ = new ui::Text(skipped_row_, "update-skipped");
  clear_ = new ui::RowButton(dispatch, skipped_row_, "update-clear-skipped");
  row->addWidget(skipped_, 0, Qt::AlignVCenter);
  row->addWidget(clear_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  last_failed_ = new ui::Text(this, "update-last-failed");
  last_failed_->setWordWrap(true);
  for (QWidget* w : std::initializer_list<QWidget*>{title_, current_, auto_check_, skipped_row_, last_failed_})
    column->addWidget(w);
}

void UpdateSettingsSection::render(const App& app) {
  // The section holds its texts already translated, so a language change shows up in the
  // comparison by itself and just the theme needs a flag.
  Shown now{theme::is_dark_theme(), view_settings_section(app.update_state)};
  if (shown_ == now) return;
  shown_ = now;
  const auto& p = theme::palette();
  const auto& s = now.section;
  title_->set(q(s.title), 13, p.text_muted);
  current_->set(q(s.current), 12, p.text);
  auto_check_->set(q(s.auto_check_label), s.auto_check);
  // The row's contents are refreshed just while it is shown. Old ones can remain in the hidden
  // row, because a newly skipped version changes the snapshot and fills it again.
  skipped_row_->setVisible(s.skipped.has_value());
  if (s.skipped) {
    skipped_->set(q(*s.skipped), 12, p.text_muted);
    ui::RowButton::Content c;
    c.label = q(s.clear_label);
    c.label_size = kButtonLabel;
    c.label_color = p.text;
    clear_->set_content(c);
    clear_->set_look(2, 8, [&p](B st) { return theme::ghost_button_style(p, st); });
    clear_->set_message(mapping::update_message(UpdateMessage::ClearSkipped{}));
  }
  last_failed_->setVisible(s.last_failed.has_value());
  if (s.last_failed) last_failed_->set(q(*s.last_failed), 11, p.danger);
  // TickBox::set returns early when label and state are unchanged, so after a pure theme change
  // this call is what repaints the box.
  auto_check_->update();
}

}  // namespace update
