/*
 * Draws the modal dialogs that lie over the main window. Constructors build the widgets once and
 * without texts; render fills in texts, colours and enabled state from the App, and what the user
 * does goes back as messages through the dispatch function. OverlayHost takes the dialog to show
 * from the App, renders that one, and moves visibility and keyboard focus when the choice changes.
 * The about, settings and close cards return early when the values they compare equal those last
 * drawn, so a value that starts to affect such a card must join its comparison or its changes stay
 * unseen.
 */
#include "dialogs_view.hpp"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalBlocker>

#include "gateway/gateway_view.hpp"
#include "orv_common/i18n.hpp"
#include "startup.hpp"
#include "ui/style.hpp"
#include "update/update_view.hpp"
#include "view_mappings.hpp"

namespace {

// As a free function this reaches the global tr. Inside a QWidget member the plain name finds
// QObject::tr first, which is why the members below write ::tr where they call it directly.
QString qtr(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
  return QString::fromStdString(tr(key, args));
}

using B = theme::ButtonStatus;

/// The foot's close button: U+F00D and the label, standard style in the accent colour.
void close_button(ui::RowButton* b, const QString& label, Message m) {
  const auto& p = theme::palette();
  ui::glyph_label_button(*b, {0xF00D, 12, p.text, label, 13, p.text, 6, 16, p.accent}, std::move(m));
}

/// lss_action_button: faint and inert without a message.
void lss_action_button(ui::RowButton* b, char32_t glyph, const QString& label, std::optional<Message> m,
                       theme::Color colour) {
  const auto& p = theme::palette();
  const theme::Color c = m ? colour : p.text_faint;
  // A moved-from std::optional still holds a value, so testing m for the label colour gives the
  // same answer whichever argument is evaluated first.
  ui::glyph_label_button(*b, {glyph, 13, c, label, 12, m ? p.text : p.text_faint, 6, 12, c}, std::move(m));
}

// The line gets no colour here: rule_colour supplies it on render, so that it follows a change of
// theme.
QFrame* rule(QWidget* parent) {
  auto* r = new QFrame(parent);
  r->setFixedHeight(1);
  r->setAttribute(Qt::WA_StyledBackground);
  return r;
}

// Setting a style sheet makes Qt polish the widget again even when the text is the same, so an
// unchanged colour is left alone.
void rule_colour(QFrame* r, const theme::Color& c) {
  const QString sheet = QStringLiteral("background-color: %1; border: none;").arg(ui::css(c));
  if (r->styleSheet() != sheet) r->setStyleSheet(sheet);
}

// The layout comes back without a parent; the caller must hand it to another layout with
// addLayout, which takes ownership.
QHBoxLayout* hrow(int spacing) {
  auto* r = new QHBoxLayout;
  r->setSpacing(spacing);
  r->setContentsMargins(0, 0, 0, 0);
  return r;
}

}  // namespace

void dialog_close_icon(ui::RowButton* b, Message m) { ui::ghost_glyph_button(*b, 0xF00D, 15, std::move(m)); }

// ---- DialogCard ----------------------------------------------------------------------------

DialogCard::DialogCard(int width, const QString& name, QWidget* parent) : ui::Frame(parent, name) {
  setFixedWidth(width);
  auto* column = new QVBoxLayout(this);
  // The one-pixel margin keeps the three frames off the card's edge, where the card's own border
  // is painted.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  head_frame_ = new ui::Frame(this, name + QStringLiteral("-head"));
  body_frame_ = new ui::Frame(this, name + QStringLiteral("-body"));
  foot_frame_ = new ui::Frame(this, name + QStringLiteral("-foot"));
  head_ = new QHBoxLayout(head_frame_);
  head_->setContentsMargins(16, 12, 16, 12);
  head_->setSpacing(10);
  body_ = new QVBoxLayout(body_frame_);
  body_->setContentsMargins(16, 14, 16, 14);
  foot_ = new QHBoxLayout(foot_frame_);
  foot_->setContentsMargins(16, 12, 16, 12);
  // The stretch goes in before any button, so whatever a dialog adds to the foot later lines up at
  // the right.
  foot_->addStretch(1);
  for (auto* f : {head_frame_, body_frame_, foot_frame_}) column->addWidget(f);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
}

// The inner radius is the card's radius less its border, so the fills of head and foot follow the
// inside of the border: a radius of 10 with a border of 1 gives 9. The head rounds its two upper
// corners and the foot its two lower ones; the body between them stays square.
void DialogCard::restyle() {
  const auto s = theme::dialog_card_style(theme::palette());
  const float inner = s.radius - s.border_width;
  set_style({std::nullopt, s.card_fill, {s.border, s.border_width, theme::Radius::all(s.radius)}, {}});
  head_frame_->set_style({s.header_text, s.header_fill, {theme::kTransparent, 0, {inner, inner, 0, 0}}, {}});
  body_frame_->set_style({s.body_text, s.body_fill, {}, {}});
  foot_frame_->set_style({s.footer_text, s.footer_fill, {theme::kTransparent, 0, {0, 0, inner, inner}}, {}});
}

// Qt passes a press that is not accepted on to the parent. For these cards that is OverlayHost,
// which would take a left click on the card's empty ground for one on the backdrop and send the
// backdrop's message.
void DialogCard::mousePressEvent(QMouseEvent* e) { e->accept(); }

// Without an icon from the caller, a text icon is made and kept in icon_ for render to fill. With
// one, as the about dialog's logo, icon_ is not set here, so that dialog's render must leave it
// alone. The widgets start as children of the card, and addWidget moves them into the head frame.
void DialogCard::add_head(const ui::Dispatch& dispatch, const QString& prefix, QWidget* icon) {
  if (!icon) icon = icon_ = new ui::Text(this, prefix + QStringLiteral("-icon"));
  title_ = new ui::Text(this, prefix + QStringLiteral("-title"));
  close_icon_ = new ui::RowButton(dispatch, this, prefix + QStringLiteral("-close-icon"));
  head()->addWidget(icon, 0, Qt::AlignVCenter);
  head()->addWidget(title_, 0, Qt::AlignVCenter);
  head()->addStretch(1);
  head()->addWidget(close_icon_, 0, Qt::AlignVCenter);
}

// ---- About ---------------------------------------------------------------------------------

namespace {
// The constructor makes one row for each key, and render fills row i from key i. A key added here
// therefore brings its own row, in the order of this list.
const char* const kFeatures[] = {"about.feature.nmt", "about.feature.sdo", "about.feature.pdo", "about.feature.scope",
                                 "about.feature.log"};
}

AboutDialog::AboutDialog(ui::Dispatch dispatch, QWidget* parent) : DialogCard(400, "about-dialog", parent) {
  add_head(dispatch, "about", ui::logo_svg(26, this));

  body()->setSpacing(10);
  version_ = new ui::Text(this, "about-version");
  rule_ = new ui::Frame(this);
  rule_->setFixedHeight(1);
  description_ = new ui::Text(this, "about-description");
  description_->setWordWrap(true);
  body()->addWidget(version_);
  body()->addWidget(rule_);
  body()->addWidget(description_);
  auto* list = new QVBoxLayout;
  list->setSpacing(6);
  for (std::size_t i = 0; i < std::size(kFeatures); ++i) {
    auto* r = hrow(8);
    auto* mark = new ui::Text(this);
    auto* text = new ui::Text(this, QStringLiteral("about-feature-%1").arg(i));
    text->setWordWrap(true);
    r->addWidget(mark, 0, Qt::AlignVCenter);
    r->addWidget(text, 1, Qt::AlignVCenter);
    list->addLayout(r);
    features_.emplace_back(mark, text);
  }
  body()->addLayout(list);
  close_ = new ui::RowButton(dispatch, this, "about-close");
  foot()->addWidget(close_);
}

void AboutDialog::render(const App& app) {
  // Language and theme are all that this card's content depends on, so while the pair is unchanged
  // there is nothing to redraw.
  const std::pair now{app.shell.lang_zh, theme::is_dark_theme()};
  if (shown_ == now) return;
  shown_ = now;
  const auto& p = theme::palette();
  restyle();
  title_->set(qtr("about.title"), 20, p.text);
  dialog_close_icon(close_icon_, Message::CloseAbout{});
  version_->set(qtr("about.version", {{"version", std::string(kVersion)}}), 13, p.text_muted);
  rule_->set_style(theme::color_fill_style(p, theme::divider_style(p).color));
  description_->set(qtr("about.description"), 13, p.text);
  std::vector<QString> texts;
  for (const char* key : kFeatures) texts.push_back(qtr(key));
  for (std::size_t i = 0; i < features_.size(); ++i) {
    features_[i].first->set(ui::glyph_text(0xF00C), 12, p.success, ui::awesome_family());
    features_[i].second->set(texts[i], 13, p.text_muted);
  }
  close_button(close_, qtr("about.close"), Message::CloseAbout{});
}

// ---- Settings ------------------------------------------------------------------------------

namespace {
// The position in this array is the row in the theme list: the constructor's callback turns a row
// into a mode with it, and render finds the row of the current mode. Reordering it moves both
// together.
constexpr ThemeMode kThemes[] = {ThemeMode::Light, ThemeMode::Dark, ThemeMode::System};
}

SettingsDialog::SettingsDialog(ui::Dispatch dispatch, QWidget* parent)
    : DialogCard(340, "settings-dialog", parent), dispatch_(std::move(dispatch)) {
  add_head(dispatch_, "settings");

  body()->setSpacing(8);
  language_label_ = new ui::Text(this, "settings-language-label");
  // Row 0 is English and row 1 Chinese, which must match the order in which render fills the list.
  // The test also drops an index such as -1, which a combo box uses for no selection.
  language_ = new ui::PickList([this](int i) {
    if (i == 0 || i == 1) dispatch_(mapping::language_chosen(i ? orv_common::UiLocale::ZhCn : orv_common::UiLocale::En));
  }, this, "settings-language");
  theme_label_ = new ui::Text(this, "settings-theme-label");
  theme_ = new ui::PickList([this](int i) {
    if (i >= 0 && i < 3) dispatch_(mapping::theme_chosen(kThemes[i]));
  }, this, "settings-theme");
  sync_label_ = new ui::Text(this, "settings-sync-label");
  sync_ = new ui::PickList([this](int i) {
    // The row is used directly as an index into kSyncOptionsMs, from which render also fills the
    // list. The limit of 4 must not exceed the length of that array, and an entry beyond it would
    // be listed but do nothing when chosen.
    if (i >= 0 && i < 4) dispatch_(mapping::sync_period_chosen(view::kSyncOptionsMs[i]));
  }, this, "settings-sync-period");
  hint_ = new ui::Text(this, "settings-sync-hint");
  hint_->setWordWrap(true);
  save_error_ = new ui::Text(this, "settings-save-error");
  save_error_->setWordWrap(true);
  update_section_ = new QWidget(this);
  update_section_->setObjectName("settings-update-section");
  // A layout constructed with a widget installs itself on it, so the pointer need not be kept:
  // layout() returns it below.
  new QVBoxLayout(update_section_);
  update_section_->layout()->setContentsMargins(0, 0, 0, 0);
  update_settings_ = new update::UpdateSettingsSection(dispatch_, update_section_);
  update_section_->layout()->addWidget(update_settings_);
  for (auto* l : {language_, theme_, sync_}) {
    // With this policy the lists do not take their width from the longest entry; the expanding
    // size policy then stretches all three to the width of the card.
    l->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    l->setFont(ui::pixel_font(14));
  }
  body()->addWidget(language_label_);
  body()->addWidget(language_);
  body()->addSpacing(8);
  body()->addWidget(theme_label_);
  body()->addWidget(theme_);
  body()->addSpacing(8);
  body()->addWidget(sync_label_);
  body()->addWidget(sync_);
  body()->addWidget(hint_);
  body()->addWidget(save_error_);
  auto* r = rule(this);
  // render finds this line again by its object name instead of through a member. The two spellings
  // must stay the same, as rule_colour uses the pointer it is given without a null check.
  r->setObjectName("settings-rule");
  body()->addWidget(r);
  body()->addWidget(update_section_);
  close_ = new ui::RowButton(dispatch_, this, "settings-close");
  foot()->addWidget(close_);
}

void SettingsDialog::render(const App& app) {
  // This comes before the early return because the update section draws from App state that the
  // comparison below does not cover.
  update_settings_->render(app);
  // The pending flag is compared besides the period: when the gateway acknowledges a choice, the
  // period stays as it is and the flag alone tells that the hint must change. With a period of
  // 10000 µs the pending hint names 10 ms.
  const Shown now{app.shell.lang_zh, theme::is_dark_theme(), settings::theme_mode(), app.sync.period_us,
                  app.sync.gateway.choice_pending(), app.shell.settings_save_error};
  if (shown_ == now) return;
  shown_ = now;
  const auto& p = theme::palette();
  restyle();
  icon_->set(ui::glyph_text(0xF013), 22, p.accent, ui::awesome_family());
  title_->set(qtr("settings.title"), 20, p.text);
  dialog_close_icon(close_icon_, Message::CloseSettings{});
  language_label_->set(qtr("settings.language"), 13, p.text_muted);
  language_->set({QStringLiteral("English"), QStringLiteral("中文")}, app.shell.lang_zh ? 1 : 0);
  theme_label_->set(qtr("settings.theme"), 13, p.text_muted);
  QStringList themes;
  int theme_row = 0;
  for (int i = 0; i < 3; ++i) {
    themes << QString::fromStdString(view::theme_choice_label(kThemes[i]));
    if (kThemes[i] == now.mode) theme_row = i;
  }
  theme_->set(themes, theme_row);
  sync_label_->set(qtr("settings.sync_period"), 13, p.text_muted);
  QStringList periods;
  for (auto ms : view::kSyncOptionsMs) periods << QStringLiteral("%1 ms").arg(ms);
  sync_->set(periods, view::sync_option_index(app.sync.period_us));
  // A period chosen and not acknowledged by the gateway yet says so, where it was chosen.
  if (now.sync_pending)
    hint_->set(QString::fromStdString(::tr("settings.sync_period.pending", {{"n", std::to_string(now.sync / 1000)}})),
               11, p.text);
  else
    hint_->set(qtr("settings.sync_period.hint"), 11, p.text_muted);
  // Without an error the label is hidden, not emptied. A text from an earlier failure may remain
  // in it, unseen until the next error replaces it.
  save_error_->setVisible(now.save_error.has_value());
  if (now.save_error)
    save_error_->set(QString::fromStdString(::tr("status.settings_not_saved", {{"err", *now.save_error}})), 12, p.danger);
  rule_colour(findChild<QFrame*>("settings-rule"), p.border);
  close_button(close_, qtr("settings.close"), Message::CloseSettings{});
}

// ---- LSS -----------------------------------------------------------------------------------

LssDialog::LssDialog(ui::Dispatch dispatch, QWidget* parent)
    : DialogCard(430, "lss-dialog", parent), dispatch_(std::move(dispatch)) {
  // The card itself holds the keyboard when it opens: a renumber needs the user to choose its
  // field by a click or Tab first.
  setFocusPolicy(Qt::ClickFocus);
  add_head(dispatch_, "lss");

  body()->setSpacing(10);
  mode_ = new ui::Text(this, "lss-mode");
  mode_->setWordWrap(true);
  body()->addWidget(mode_);
  // The change and global sections are both built here, and render shows one of them, depending on
  // whether there is a target node.
  change_ = make_section("lss-change", false);
  global_ = make_section("lss-global", false);
  body()->addWidget(change_.box);
  body()->addWidget(global_.box);
  rule1_ = rule(this);
  body()->addWidget(rule1_);
  fastscan_ = make_section("lss-fastscan", true);
  body()->addWidget(fastscan_.box);
  rule2_ = rule(this);
  body()->addWidget(rule2_);

  auto* progress = new QVBoxLayout;
  progress->setSpacing(8);
  auto* title_row = hrow(6);
  log_glyph_ = new ui::Text(this);
  log_title_ = new ui::Text(this, "lss-log-title");
  log_running_ = new ui::Text(this, "lss-log-running");
  title_row->addWidget(log_glyph_, 0, Qt::AlignVCenter);
  title_row->addWidget(log_title_, 0, Qt::AlignVCenter);
  title_row->addWidget(log_running_, 0, Qt::AlignVCenter);
  title_row->addStretch(1);
  progress->addLayout(title_row);
  log_box_ = new ui::Frame(this, "lss-log-box");
  log_lines_ = new QVBoxLayout(log_box_);
  log_lines_->setContentsMargins(9, 9, 9, 9);
  log_lines_->setSpacing(3);
  log_empty_ = new ui::Text(log_box_, "lss-log-empty");
  log_lines_->addWidget(log_empty_);
  // The log has a fixed set of ten line widgets that render refills, so no widgets are created or
  // deleted while a log grows. Entries beyond the tenth that the view hands over would have no
  // line to appear in.
  for (int i = 0; i < 10; ++i) {
    auto* line = new ui::Text(log_box_, QStringLiteral("lss-log-line-%1").arg(i));
    line->setWordWrap(true);
    log_lines_->addWidget(line);
    lines_.push_back(line);
  }
  progress->addWidget(log_box_);
  body()->addLayout(progress);
  close_ = new ui::RowButton(dispatch_, this, "lss-close");
  foot()->addWidget(close_);

  // Typing always reports the whole text; Enter starts only what is enabled.
  connect(change_.field, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch_(mapping::lss_node_id_edited(t.toStdString())); });
  // textEdited is emitted for the user's typing and not for setText, so a value that render writes
  // into the field does not come back as an edit.
  connect(global_.field, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch_(mapping::lss_global_id_edited(t.toStdString())); });
  connect(fastscan_.field, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch_(mapping::lss_fastscan_base_edited(t.toStdString())); });
  // Enter in the field bypasses the button, so it tests the flag by which the last render enabled
  // that button.
  connect(change_.field, &QLineEdit::returnPressed, this, [this] {
    if (model_.change_enabled) dispatch_(Message::LssChangeNodeId{});
  });
  connect(global_.field, &QLineEdit::returnPressed, this, [this] {
    if (model_.global_enabled) dispatch_(Message::LssGlobalSwitch{});
  });
  connect(fastscan_.field, &QLineEdit::returnPressed, this, [this] {
    if (model_.fastscan_enabled) dispatch_(Message::LssFastscan{});
  });
}

// A press on a section's label or empty space gives the keyboard to that section's field, so the
// whole section serves as a target for the click. A press elsewhere on the card takes the keyboard
// back to the card, after which typing no longer reaches a field. Buttons other than the left
// change no focus.
void LssDialog::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton) return;
  for (auto* s : {&change_, &global_, &fastscan_}) {
    // A hidden section keeps its last geometry, which may overlap the visible ones; without this
    // test a press could focus a field that nobody sees.
    if (!s->box->isVisible()) continue;
    if (s->box->rect().contains(s->box->mapFrom(this, e->position().toPoint()))) {
      s->field->setFocus(Qt::MouseFocusReason);
      return;
    }
  }
  setFocus(Qt::MouseFocusReason);
}

// Section is returned by value but holds plain pointers: the widgets belong to s.box, and that to
// the dialog, through Qt's parent links.
LssDialog::Section LssDialog::make_section(const QString& name, bool with_stop) {
  Section s;
  s.box = new QWidget(this);
  s.box->setObjectName(name);
  auto* column = new QVBoxLayout(s.box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* title = hrow(6);
  s.glyph = new ui::Text(s.box);
  s.title = new ui::Text(s.box, name + QStringLiteral("-title"));
  s.running = new ui::Text(s.box, name + QStringLiteral("-running"));
  title->addWidget(s.glyph, 0, Qt::AlignVCenter);
  title->addWidget(s.title, 0, Qt::AlignVCenter);
  title->addWidget(s.running, 0, Qt::AlignVCenter);
  title->addStretch(1);
  column->addLayout(title);
  auto* input = hrow(8);
  s.label = new ui::Text(s.box, name + QStringLiteral("-label"));
  s.field = new QLineEdit(s.box);
  s.field->setObjectName(name + QStringLiteral("-input"));
  s.field->setFixedWidth(84);
  s.field->setFont(ui::pixel_font(14));
  s.apply = new ui::RowButton(dispatch_, s.box, name + QStringLiteral("-apply"));
  input->addWidget(s.label, 0, Qt::AlignVCenter);
  input->addStretch(1);
  input->addWidget(s.field, 0, Qt::AlignVCenter);
  input->addWidget(s.apply, 0, Qt::AlignVCenter);
  // A section made without a stop button gets no value for s.stop here, so code that walks over
  // the sections must not use that pointer unchecked.
  if (with_stop) {
    s.stop = new ui::RowButton(dispatch_, s.box, name + QStringLiteral("-stop"));
    input->addWidget(s.stop, 0, Qt::AlignVCenter);
  }
  column->addLayout(input);
  s.hint = new ui::Text(s.box, name + QStringLiteral("-hint"));
  s.hint->setWordWrap(true);
  column->addWidget(s.hint);
  return s;
}

void LssDialog::render_section(Section& s, char32_t glyph, const char* title, std::optional<bool> running,
                               const QString& label, const std::string& value, const char* empty_key,
                               std::optional<Message> apply, char32_t apply_glyph, const char* apply_key,
                               theme::Color apply_colour, const char* hint) {
  const auto& p = theme::palette();
  s.glyph->set(ui::glyph_text(glyph), 12, p.text_muted, ui::awesome_family());
  s.title->set(qtr(title), 14, p.text);
  // running has three states. True shows the running text and false a blank of the same size, so
  // the title row keeps its height when a job starts or ends. With no value, as for the fastscan
  // section, the label is hidden altogether.
  if (running && *running)
    s.running->set(qtr("lss.running"), 11, p.warning);
  else
    s.running->set_plain(QStringLiteral(" "), 11);
  s.running->setVisible(running.has_value());
  s.label->set(label, 13, p.text_muted);
  const QString v = QString::fromStdString(value);
  // The field is written just when it differs from the App's text, since setText would move the
  // cursor to the end. Someone who inserts a digit in the middle thus keeps their place, as long
  // as the App stores the text as typed; if it stores something else, the field takes the App's
  // version.
  if (s.field->text() != v) {
    const QSignalBlocker quiet(s.field);
    s.field->setText(v);
  }
  const QString hint_text = qtr(empty_key);
  if (s.field->placeholderText() != hint_text) s.field->setPlaceholderText(hint_text);
  ui::set_placeholder_color(s.field, p.text_faint);
  lss_action_button(s.apply, apply_glyph, qtr(apply_key), std::move(apply), apply_colour);
  s.hint->set(qtr(hint), 11, p.text_faint);
}

void LssDialog::render(const App& app) {
  const auto& p = theme::palette();
  // The model is kept as a member because the Enter handlers run between renders and read its
  // flags. This render has no early return, so parts that repeated writing would disturb, such as
  // the input fields, do their own comparison.
  model_ = view::lss_dialog_model(app);
  const auto& m = model_;
  restyle();
  icon_->set(ui::glyph_text(0xEB16), 22, p.accent, ui::codicon_family());
  title_->set(qtr("lss.title"), 20, p.text);
  dialog_close_icon(close_icon_, Message::CloseLssDialog{});
  const QString label = QString::fromStdString(m.target_label);
  mode_->set(m.has_target ? qtr("lss.mode_selective", {{"label", m.target_label}}) : qtr("lss.mode_global"), 11,
             p.text_faint);
  // The two boxes have opposite conditions, so the card offers either the selective change for the
  // target or the global switch, and never both.
  ui::set_visible({{change_.box, m.has_target}, {global_.box, !m.has_target}});
  using OM = std::optional<Message>;
  // The optional message carries both the action and the enabled state: with std::nullopt the
  // button is drawn faint and does nothing when clicked.
  render_section(change_, 0xF040, "lss.change_title", m.node_id_running,
                 qtr("lss.current_target", {{"label", m.target_label}}), app.lss.node_id_input,
                 "lss.node_id_placeholder", m.change_enabled ? OM(Message::LssChangeNodeId{}) : std::nullopt, 0xF00C,
                 "lss.change_btn", p.accent, "lss.change_hint");
  render_section(global_, 0xEDE3, "lss.global_title", m.global_running, qtr("lss.global_new_id"),
                 app.lss.global_id_input, "lss.node_id_placeholder",
                 m.global_enabled ? OM(Message::LssGlobalSwitch{}) : std::nullopt, 0xF00C, "lss.change_btn", p.accent,
                 "lss.global_hint");
  // No running state is passed, so this section's title shows no mark of its own; a scan in
  // progress can show through the busy flag beside the log title.
  render_section(fastscan_, 0xF1E5, "lss.fastscan_title", std::nullopt, qtr("lss.fastscan_base_label"),
                 app.lss.fastscan_base_input, "lss.fastscan_base_placeholder",
                 m.fastscan_enabled ? OM(Message::LssFastscan{}) : std::nullopt, 0xF04B, "lss.fastscan_start_btn",
                 p.success, "lss.fastscan_hint");
  lss_action_button(fastscan_.stop, 0xF04D, qtr("lss.fastscan_stop_btn"),
                    m.stop_enabled ? OM(Message::LssStop{}) : std::nullopt, p.danger);
  rule_colour(rule1_, p.border);
  rule_colour(rule2_, p.border);

  log_glyph_->set(ui::glyph_text(0xF03A), 12, p.text_muted, ui::awesome_family());
  log_title_->set(qtr("lss.log_title"), 14, p.text);
  if (m.busy)
    log_running_->set(qtr("lss.running"), 11, p.warning);
  else
    log_running_->set_plain(QStringLiteral(" "), 11);
  log_box_->set_style(theme::inset_box_style(p));
  const auto shown = view::lss_log_shown(app.lss.log);
  log_empty_->set(qtr("lss.log_empty"), 12, p.text_faint);
  log_empty_->setVisible(shown.empty());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i < shown.size()) lines_[i]->set(QString::fromStdString(shown[i]), 12, p.text_muted);
    lines_[i]->setVisible(i < shown.size());
  }
  close_button(close_, qtr("lss.close"), Message::CloseLssDialog{});
}

// ---- Close confirmation --------------------------------------------------------------------

CloseConfirmDialog::CloseConfirmDialog(ui::Dispatch dispatch, QWidget* parent)
    : DialogCard(440, "close-confirm-dialog", parent) {
  // The head is built by hand instead of with add_head, which leaves out the close icon: the
  // question is meant to be answered with the buttons in the foot.
  icon_ = new ui::Text(this, "close-confirm-icon");
  title_ = new ui::Text(this, "close-confirm-title");
  head()->addWidget(icon_, 0, Qt::AlignVCenter);
  head()->addWidget(title_, 0, Qt::AlignVCenter);
  head()->addStretch(1);
  text_ = new ui::Text(this, "close-confirm-text");
  text_->setWordWrap(true);
  body()->addWidget(text_);
  wait_ = new ui::RowButton(dispatch, this, "close-confirm-wait");
  abort_ = new ui::RowButton(dispatch, this, "close-confirm-abort");
  foot()->setSpacing(8);
  foot()->addWidget(wait_);
  foot()->addWidget(abort_);
}

void CloseConfirmDialog::render(const App& app) {
  // The same card asks for a drive whose halt is not confirmed: wait for it, or close anyway.
  std::optional<std::string> halts;
  // halts gets a value while a close is waiting and has reached the point of asking. It then takes
  // precedence over the firmware question below, even if that one has a result to show.
  if (const auto& w = app.bridge.close_wait; w && w->asking) halts = w->unconfirmed_text();
  // The text of the halts is part of the comparison, so the card is redrawn when the list of
  // unconfirmed nodes changes while it is open.
  const std::tuple now{app.shell.lang_zh, theme::is_dark_theme(), app.shell.close_confirm_ended, halts};
  if (shown_ == now) return;
  shown_ = now;
  const auto& p = theme::palette();
  restyle();
  if (halts) {
    icon_->set(ui::glyph_text(0xF071), 20, p.warning, ui::awesome_family());
    title_->set(qtr("close_halts.title"), 18, p.text);
    text_->set(qtr("close_halts.text", {{"nodes", *halts}}), 13, p.text);
    // In this question false means go on waiting and true means close anyway.
    ui::glyph_label_button(*wait_, {0xF00C, 12, p.text, qtr("close_halts.wait"), 13, p.text, 6, 14, p.accent},
                           Message::CloseHaltsAnswer{false});
    // The other question hides this button once its writes have ended, and both share the same
    // widgets, so it has to be shown again here.
    abort_->setVisible(true);
    ui::glyph_label_button(*abort_, {0xF00D, 12, p.danger, qtr("close_halts.close"), 13, p.danger, 6, 14, p.danger},
                           Message::CloseHaltsAnswer{true});
    return;
  }
  const auto& ended = app.shell.close_confirm_ended;
  // Once the writes have ended there is nothing to wait for or abort: the card says how they ended.
  icon_->set(ui::glyph_text(0xF011), 20, ended ? p.text_muted : p.warning, ui::awesome_family());
  title_->set(qtr(ended ? "close_confirm.ended_title" : "close_confirm.title"), 18, p.text);
  text_->set(ended ? qtr("close_confirm.ended_text", {{"result", *ended}}) : qtr("close_confirm.text"), 13, p.text);
  // This button sends CloseConfirm{false} in both states; its label alone changes, from waiting
  // while writes run to closing once they have ended. The abort button, which sends true, is
  // hidden in the second state.
  ui::glyph_label_button(*wait_, {0xF00C, 12, p.text, qtr(ended ? "close_confirm.close" : "close_confirm.wait"), 13,
                                  p.text, 6, 14, p.accent},
                         Message::CloseConfirm{false});
  abort_->setVisible(!ended);
  ui::glyph_label_button(*abort_, {0xF00D, 12, p.danger, qtr("close_confirm.abort"), 13, p.danger, 6, 14, p.danger},
                         Message::CloseConfirm{true});
}

// ---- OverlayHost ---------------------------------------------------------------------------

OverlayHost::OverlayHost(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("overlay");
  // A QWidget subclass does not paint a style sheet's background without this attribute. The sheet
  // that render sets selects the widget by the object name above, so both are needed for the
  // backdrop to appear.
  setAttribute(Qt::WA_StyledBackground);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  about_ = new AboutDialog(dispatch_, this);
  settings_ = new SettingsDialog(dispatch_, this);
  lss_ = new LssDialog(dispatch_, this);
  close_confirm_ = new CloseConfirmDialog(dispatch_, this);
  // The gateway and update dialogs each sit in a slot widget. The host shows and hides the slot,
  // and the focus code searches the slot's children, so neither has to deal with the dialog
  // inside.
  gateway_slot_ = new QWidget(this);
  gateway_slot_->setObjectName("gateway-dialog-slot");
  auto* gateway_column = new QVBoxLayout(gateway_slot_);
  gateway_column->setContentsMargins(0, 0, 0, 0);
  gateway_ = new gateway::GatewayDialog(dispatch_, gateway_slot_);
  gateway_column->addWidget(gateway_);
  update_slot_ = new QWidget(this);
  update_slot_->setObjectName("update-dialog-slot");
  new QVBoxLayout(update_slot_);
  update_slot_->layout()->setContentsMargins(0, 0, 0, 0);
  update_ = new update::UpdateDialogView(dispatch_, update_slot_);
  update_slot_->layout()->addWidget(update_);
  // All six share one grid cell and are centred in it. They are hidden explicitly because child
  // widgets would otherwise appear together with the host when it is first shown.
  for (auto* w : std::initializer_list<QWidget*>{about_, settings_, lss_, close_confirm_, gateway_slot_, update_slot_}) {
    grid->addWidget(w, 0, 0, Qt::AlignCenter);
    w->hide();
  }
  hide();
  // The host sets its own geometry to cover the parent and learns of a new size through this
  // filter. The parent must not be null, as it is used here without a check.
  parent->installEventFilter(this);
  setGeometry(parent->rect());
}

// Returning false lets the parent go on to handle the event itself; the filter just reads the new
// size.
bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void OverlayHost::render(const App& app) {
  const auto kind = view::shown_dialog(app);
  // Kept for mousePressEvent, which runs between renders and sends it when the backdrop is
  // clicked.
  blur_ = view::backdrop_message(app, kind);
  const bool dark = theme::is_dark_theme();
  if (dark_ != dark) {
    dark_ = dark;
    setStyleSheet(ui::container_sheet(QStringLiteral("#overlay"), theme::modal_backdrop_style(theme::palette())));
  }
  using K = view::DialogKind;
  // The chosen dialog is rendered before it is made visible, so it never appears with old content.
  // The others are not updated while hidden and catch up when their turn comes.
  if (kind == K::About) about_->render(app);
  if (kind == K::Settings) settings_->render(app);
  if (kind == K::Lss) lss_->render(app);
  if (kind == K::CloseConfirm) close_confirm_->render(app);
  if (kind == K::Update) update_->render(app);
  if (kind == K::GatewayFirmware) gateway_->render(app);
  // Everything below belongs to a change of dialog. Returning here on ordinary renders keeps the
  // focus where the user has put it within the open dialog.
  if (kind == shown_) return;
  // The widget to return to is noted just on the way from no dialog to one. When one dialog
  // replaces another, the first note stays, so closing the last leads back to the main window's
  // widget. A focus in another window is not recorded.
  if (shown_ == K::None) {
    auto* f = QApplication::focusWidget();
    return_focus_ = f && f->window() == window() && !isAncestorOf(f) ? f : nullptr;
  }
  // Hiding the focused widget would hand the focus on to the next one of the window, behind.
  if (auto* f = QApplication::focusWidget(); f && isAncestorOf(f)) f->clearFocus();
  // This must be set before focus_dialog is called, since shown_widget and tab_stops go by it.
  shown_ = kind;
  about_->setVisible(kind == K::About);
  settings_->setVisible(kind == K::Settings);
  lss_->setVisible(kind == K::Lss);
  close_confirm_->setVisible(kind == K::CloseConfirm);
  gateway_slot_->setVisible(kind == K::GatewayFirmware);
  update_slot_->setVisible(kind == K::Update);
  setVisible(kind != K::None);
  if (kind != K::None) {
    // Raising puts the host above sibling widgets that were created or raised after it.
    raise();
    focus_dialog();
    return;
  }
  // While the dialog was open, the widget may have been hidden or disabled; it is then left alone,
  // and the note is dropped either way.
  if (return_focus_ && return_focus_->isVisible() && return_focus_->isEnabled())
    return_focus_->setFocus(Qt::OtherFocusReason);
  return_focus_ = nullptr;
}

QWidget* OverlayHost::shown_widget() const {
  using K = view::DialogKind;
  switch (shown_) {
    case K::About: return about_;
    case K::Settings: return settings_;
    case K::Lss: return lss_;
    case K::CloseConfirm: return close_confirm_;
    case K::GatewayFirmware: return gateway_slot_;
    case K::Update: return update_slot_;
    case K::None: break;
  }
  return nullptr;
}

// Lists what Tab can reach in the open dialog, in the order of the object tree. isVisibleTo(d)
// asks whether a widget would show once the dialog does, so it does not depend on the window being
// on screen. A widget with a focus proxy is left out, because focusing it would land on the proxy,
// which may be listed itself.
QList<QWidget*> OverlayHost::tab_stops() const {
  QList<QWidget*> out;
  if (auto* d = shown_widget())
    for (auto* w : d->findChildren<QWidget*>())
      if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisibleTo(d) && w->isEnabled()) out << w;
  return out;
}

void OverlayHost::focus_dialog() {
  auto* d = shown_widget();
  if (!d) return;
  const auto stops = tab_stops();
  // A dialog that can hold the keyboard itself does (the LSS dialog, whose first field renumbers).
  QWidget* to = stops.isEmpty() || (d->focusPolicy() & Qt::ClickFocus) ? d : stops.front();
  // Setting the focus again is skipped when it is already there, which spares the widget needless
  // focus handling.
  if (QApplication::focusWidget() != to) to->setFocus(Qt::OtherFocusReason);
}

// True for widgets of the same window that lie behind an open dialog. The window test lets other
// windows through, among them the popup of a pick list: it is a window of its own, and
// isAncestorOf does not look across window borders.
bool OverlayHost::blocks_keys_for(const QWidget* w) const {
  return shown_ != view::DialogKind::None && w && w->window() == window() && w != this && !isAncestorOf(w);
}

// Qt hands a Tab press from a child up through its parents, so it arrives here and can be kept
// inside the dialog; the default would walk on into the widgets behind. With nothing to stop at,
// the focus goes to the dialog itself, and true reports the key as handled.
bool OverlayHost::focusNextPrevChild(bool next) {
  if (shown_ == view::DialogKind::None) return QWidget::focusNextPrevChild(next);
  const auto stops = tab_stops();
  if (stops.isEmpty()) {
    focus_dialog();
    return true;
  }
  const auto n = stops.size();
  const auto at = stops.indexOf(QApplication::focusWidget());
  // The stops form a ring. With four of them, Tab from 3 gives (3 + 1) % 4 = 0, and Shift+Tab from
  // 0 gives (0 + 3) % 4 = 3; adding n - 1 instead of subtracting 1 avoids a negative remainder. If
  // the focus is on none of them, as when the LSS card itself holds it, Tab starts at the first
  // and Shift+Tab at the last.
  const auto to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

// Each press is accepted, so none goes on to the parent. A message is sent for the left button
// alone, and just when the open dialog has one for its backdrop; otherwise the click has no
// effect.
void OverlayHost::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton && blur_) dispatch_(*blur_);
}

// A wheel event that is not accepted goes on to the parent, so turning the wheel over the backdrop
// could act on what lies behind the dialog.
void OverlayHost::wheelEvent(QWheelEvent* e) { e->accept(); }
