/*
 * Builds the dialog's widgets once, in the constructor, and afterwards only refreshes them. render
 * asks gateway::view for a fresh model, returns at once if neither it nor the theme has changed,
 * and otherwise writes the whole model into the widgets. Optional parts are hidden rather than
 * removed, so the pointers set in the constructor stay in use. The buttons carry gateway messages
 * for the dispatcher they were built with.
 */
#include "gateway/gateway_view.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

#include "ui/style.hpp"

namespace gateway {

namespace {

using B = theme::ButtonStatus;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Appends to the column, so the order of these calls is the order on screen.
ui::Text* line(QWidget* parent, QVBoxLayout* column, const char* name) {
  auto* t = new ui::Text(parent, QString::fromLatin1(name));
  t->setWordWrap(true);
  column->addWidget(t);
  return t;
}

void action(ui::RowButton* b, const DialogButton& m, const QString& glyph_family = {}) {
  const auto& p = theme::palette();
  ui::RowButton::Content c;
  c.label = q(m.label);
  c.label_size = 13;
  // A button without a message cannot be pressed, and the faint label shows it.
  c.label_color = m.message ? p.text : p.text_faint;
  c.glyph_family = glyph_family;
  b->set_content(c);
  const auto accent = p.accent;
  b->set_look(6, 14, [&p, accent](B s) { return theme::standard_button_style(p, accent, s); });
  b->set_message(m.message);
}

}  // namespace

GatewayDialog::GatewayDialog(ui::Dispatch dispatch, QWidget* parent) : DialogCard(520, "gateway-dialog", parent) {
  add_head(dispatch, "gateway");

  body()->setSpacing(8);
  app_version_ = line(this, body(), "gateway-app-version");
  boot_version_ = line(this, body(), "gateway-boot-version");
  local_ = line(this, body(), "gateway-local");
  phase_ = line(this, body(), "gateway-phase");
  notice_ = line(this, body(), "gateway-notice");
  done_ = line(this, body(), "gateway-done");
  // One container for bar and byte count, so that render shows or hides both with a single call.
  // The warning row below is built the same way.
  progress_ = new QWidget(this);
  progress_->setObjectName("gateway-progress");
  auto* pc = new QVBoxLayout(progress_);
  pc->setContentsMargins(0, 0, 0, 0);
  pc->setSpacing(4);
  bar_ = new QProgressBar(progress_);
  bar_->setObjectName("gateway-progress-bar");
  // Thousandths of the whole; render scales by the same 1000, and the two must change together.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(30);
  progress_text_ = new ui::Text(progress_, "gateway-progress-text");
  pc->addWidget(bar_);
  pc->addWidget(progress_text_);
  body()->addWidget(progress_);
  warning_ = new QWidget(this);
  warning_->setObjectName("gateway-warning");
  auto* wr = new QHBoxLayout(warning_);
  wr->setContentsMargins(0, 0, 0, 0);
  wr->setSpacing(6);
  warning_glyph_ = new ui::Text(warning_, "gateway-warning-glyph");
  warning_text_ = new ui::Text(warning_, "gateway-warning-text");
  wr->addWidget(warning_glyph_, 0, Qt::AlignVCenter);
  wr->addWidget(warning_text_, 1, Qt::AlignVCenter);
  body()->addWidget(warning_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  refresh_ = new ui::RowButton(dispatch, this, "gateway-refresh");
  fetch_ = new ui::RowButton(dispatch, this, "gateway-fetch");
  upgrade_ = new ui::RowButton(dispatch, this, "gateway-upgrade");
  for (auto* b : {refresh_, fetch_, upgrade_}) buttons->addWidget(b, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  body()->addLayout(buttons);
  status_ = line(this, body(), "gateway-status");
  log_ = line(this, body(), "gateway-log");

  close_ = new ui::RowButton(dispatch, this, "gateway-close");
  foot()->addWidget(close_);
}

void GatewayDialog::render(const App& app) {
  auto m = view(app.gateway_page);
  const bool dark = theme::is_dark_theme();
  // Both remembered values start out empty, so the first call always gets past this test. A later
  // call stops here unless the content or the theme differs.
  if (shown_ == m && dark_ == dark) return;
  // The theme colours are written into each text below, so a switch between light and dark has to
  // run through the whole refresh even when the model is the same.
  if (dark_ != dark) {
    dark_ = dark;
    restyle();
  }
  const auto& p = theme::palette();
  using M = GatewayFirmwareMessage;
  icon_->set(ui::glyph_text(0xF2DB), 22, p.accent, ui::awesome_family());
  title_->set(q(m.title), 20, p.text);
  ui::ghost_glyph_button(*close_icon_, 0xF00D, 16, Message::GatewayFirmware{M::Close});

  app_version_->set(q(m.app_version), 13, p.text_muted);
  boot_version_->set(q(m.boot_version.value_or("")), 13, p.text_muted);
  // An absent value sets an empty text and hides the line, so no blank row is left in the column.
  boot_version_->setVisible(m.boot_version.has_value());
  local_->set(q(m.local), 13, p.text_muted);
  phase_->set(q(m.phase), 13, p.text_muted);
  notice_->set(q(m.notice), 12, p.text_muted);
  done_->set(q(m.done_text), 13, p.success);
  done_->setVisible(!m.done_text.empty());
  progress_->setVisible(m.progress.has_value());
  if (m.progress) {
    // Rounded to the nearest step: a progress of 0.3337 becomes 334.
    const int v = static_cast<int>(std::lround(*m.progress * 1000.0f));
    if (bar_->value() != v) bar_->setValue(v);
    progress_text_->set(q(m.progress_text), 12, p.text_muted);
  }
  warning_->setVisible(m.warning.has_value());
  warning_glyph_->set(ui::glyph_text(0xF011), 13, p.danger, ui::awesome_family());
  warning_text_->set(q(m.warning.value_or("")), 12, p.danger);
  action(refresh_, m.refresh);
  action(fetch_, m.fetch);
  action(upgrade_, m.upgrade);
  status_->set(q(m.status.value_or("")), 12, p.danger);
  status_->setVisible(m.status.has_value());
  log_->set(q(m.log), 11, p.text_muted);

  ui::glyph_label_button(*close_, {0xF00D, 12, p.text, q(m.close), 13, p.text, 6, 14, p.accent},
                         Message::GatewayFirmware{M::Close});
  // Has to come last, as everything above still reads the model. The next call compares against
  // this copy.
  shown_ = std::move(m);
}

}  // namespace gateway
