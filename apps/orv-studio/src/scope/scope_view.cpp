#include <QGuiApplication>
#include "scope/scope_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <tuple>

#include "main_view_model.hpp"
#include "theme/plot_theme.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace scope {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

/// A figure of the status row, which changes many times a second while the scope runs. It fills its
/// rect with the page's ground, so that a new figure repaints the label alone and not the page, the
/// panel and the window under it (in a window composed through GL, every repaint there costs a full
/// composition). It keeps its width while its text keeps its length: a narrower digit moves none of
/// its neighbours.
class Figure : public ui::Text {
 public:
  Figure(QWidget* parent, const QString& name) : ui::Text(parent, name) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  void set_figure(const QString& text, const theme::Color& color, const theme::Color& ground) {
    const QColor g = ui::qcolor(ground);
    if (shown_ && *shown_ == std::tuple{text, color, g}) return;  // a new frame rate leaves the other figures alone
    shown_ = std::tuple{text, color, g};
    if (text.size() != this->text().size()) setMinimumWidth(0);
    set(text, 12, color);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumWidth(std::max(minimumWidth(), sizeHint().width()));
    if (g != ground_) {
      ground_ = g;
      update();
    }
  }

 protected:
  bool event(QEvent* e) override {
    const bool done = ui::Text::event(e);
    // A style sheet's transparent background clears the attribute at every polish.
    if (e->type() == QEvent::Polish || e->type() == QEvent::StyleChange) setAttribute(Qt::WA_OpaquePaintEvent);
    return done;
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter(this).fillRect(rect(), ground_);
    ui::Text::paintEvent(e);
  }

 private:
  QColor ground_;
  std::optional<std::tuple<QString, theme::Color, QColor>> shown_;
};

ScopeView::ScopeView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("scope-page");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* controls = new QHBoxLayout;
  controls->setContentsMargins(12, 6, 12, 6);
  controls->setSpacing(6);
  run_ = new ui::RowButton(dispatch_, this, "scope-run");
  clear_ = new ui::RowButton(dispatch_, this, "scope-clear");
  log_ = new ui::RowButton(dispatch_, this, "scope-log");
  window_label_ = new ui::Text(this, "scope-window-label");
  window_ = new ui::PickList([this](int i) { dispatch_(mapping::scope_window_chosen(static_cast<std::uint8_t>(i))); },
                             this, "scope-window");
  window_->setFont(ui::pixel_font(12));
  controls->addWidget(run_, 0, Qt::AlignVCenter);
  controls->addWidget(clear_, 0, Qt::AlignVCenter);
  controls->addWidget(log_, 0, Qt::AlignVCenter);
  controls->addStretch(1);
  controls->addWidget(window_label_, 0, Qt::AlignVCenter);
  controls->addWidget(window_, 0, Qt::AlignVCenter);
  column->addLayout(controls);

  // Without OpenGL (the offscreen and minimal platforms) a GL widget brings the window down at its
  // first flush; the page then shows its init-failed text instead of the plot.
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
    plot_ = new plot::PlotView(this);
    plot_->setObjectName("scope-plot");
    plot_->set_message_handler([this](const plot::PlotMessage& m) { dispatch_(mapping::scope_plot(m)); });
    column->addWidget(plot_, 1);
  }
  failed_ = new ui::Text(this, "scope-init-failed");
  failed_->setAlignment(Qt::AlignCenter);
  column->addWidget(failed_, 1);

  auto* status = new QHBoxLayout;
  status->setContentsMargins(12, 6, 12, 6);
  status->setSpacing(8);
  auto* state = new QHBoxLayout;
  state->setSpacing(4);
  state_dot_ = new ui::Text(this, "scope-state-dot");
  state_text_ = new ui::Text(this, "scope-state");
  state->addWidget(state_dot_, 0, Qt::AlignVCenter);
  state->addWidget(state_text_, 0, Qt::AlignVCenter);
  status->addLayout(state);
  status->addStretch(1);
  channels_ = new Figure(this, "scope-channels");
  window_text_ = new Figure(this, "scope-window-text");
  fps_ = new Figure(this, "scope-fps");
  total_ = new Figure(this, "scope-total");
  for (auto* t : {channels_, window_text_, fps_, total_}) status->addWidget(t, 0, Qt::AlignVCenter);
  column->addLayout(status);
}

void ScopeView::render(const App& app) {
  const Scope& s = app.scope;
  // The plot follows its widget on every render: new samples change it without changing the page.
  if (plot_) {
    plot_->set_theme(theme::plot_theme());
    plot_->sync(s.plot ? &*s.plot : nullptr);
  }

  // Rendered with every scope frame and tick: the page's texts are made only once what they are
  // made of has changed, and of the two counts alone when nothing else has.
  const bool running = app.scope_capture.capturing;
  const auto& log = app.tpdo_log;
  const Instant now = app.now();
  const bool quiet = running && s.last_data_at && now - *s.last_data_at >= kQuietAfter;
  const Inputs in{running,
                  view::scope_startable(app),
                  log.is_open(),
                  s.plot.has_value(),
                  app.shell.lang_zh,
                  log.rows_written(),
                  s.window_index,
                  quiet ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_data_at).count())
                        : std::nullopt,
                  s.channels.size(),
                  s.window_s(),
                  {s.fps, s.total_frames}};
  const bool dark = theme::is_dark_theme();
  const bool same_texts = texts_.log_path == log.path() && texts_.stopped_by == app.scope_capture.stopped_by &&
                          texts_.failure == log.failure();
  if (!same_texts) texts_ = {log.path(), app.scope_capture.stopped_by, log.failure()};
  const bool same_page = shown_ && dark_ == dark && same_texts && inputs_;
  if (same_page && *inputs_ == in) return;
  const bool counts_only = same_page && [&] {
    Inputs other = in;
    other.counts = inputs_->counts;
    return other == *inputs_;
  }();
  const Counts before = inputs_ ? inputs_->counts : Counts{};
  inputs_ = in;
  const auto& p = theme::palette();
  if (counts_only) {
    if (in.counts.fps != before.fps) {
      shown_->fps = scope_fps_text(s, running, quiet);
      fps_->set_figure(q(shown_->fps), p.text_muted, p.background);
    }
    if (in.counts.total != before.total) {
      shown_->total = scope_total_text(s);
      total_->set_figure(q(shown_->total), p.text_muted, p.background);
    }
    return;
  }
  auto page = scope_page(s, running, in.can_run, log, now, app.scope_capture.stopped_by);
  if (shown_ == page && dark_ == dark) return;
  // While the scope runs its figures change many times a second and the rest of the page stays.
  const bool figures_only = shown_ && dark_ == dark && [&] {
    ScopePage same = page;
    same.channels = shown_->channels, same.window = shown_->window, same.fps = shown_->fps, same.total = shown_->total;
    return same == *shown_;
  }();
  if (figures_only) {
    channels_->set_figure(q(page.channels), p.text_muted, p.background);
    window_text_->set_figure(q(page.window), p.text_muted, p.background);
    fps_->set_figure(q(page.fps), p.text_muted, p.background);
    total_->set_figure(q(page.total), p.text_muted, p.background);
    shown_ = std::move(page);
    return;
  }
  ui::icon_button(*run_, page.run_glyph, q(page.run_text), page.running ? p.danger : p.success, page.run.has_value(),
                  page.run, 5, 12, 12);
  ui::icon_button(*clear_, 0xF12D, q(page.clear_text), p.text, true, Message::ScopeClear{}, 5, 10, 12);
  ui::icon_button(*log_, 0xF0C7, q(page.log_text), page.logging ? p.danger : p.text, true, Message::ToggleTpdoLog{}, 5,
                  10, 12);
  window_label_->set(q(page.window_label), 11, p.text_muted);
  QStringList windows;
  for (std::uint8_t i = 0; i < 4; ++i) windows << q(window_choice_text(i));
  window_->set(windows, page.window_index);
  const bool has_plot = page.has_plot && plot_ != nullptr;
  if (plot_) ui::set_visible({{plot_, has_plot}, {failed_, !has_plot}});
  else failed_->setVisible(true);
  failed_->set(q(page.init_failed), 13, p.text_muted);
  state_dot_->set(ui::glyph_text(0xF111), 9, page.running ? p.success : p.text_faint, ui::awesome_family());
  state_text_->set(q(page.state_text), 12, page.running ? p.success : p.text_muted);
  // On the page panel's ground.
  channels_->set_figure(q(page.channels), p.text_muted, p.background);
  window_text_->set_figure(q(page.window), p.text_muted, p.background);
  fps_->set_figure(q(page.fps), p.text_muted, p.background);
  total_->set_figure(q(page.total), p.text_muted, p.background);
  shown_ = std::move(page);
  dark_ = dark;
}

}  // namespace scope
