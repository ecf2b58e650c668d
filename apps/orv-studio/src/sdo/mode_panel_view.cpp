#include "sdo/mode_panel_view.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "orv_common/i18n.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace sdo {

namespace {

using C = drive::Cia402Command;
using ui::qstr;

struct CommandLook {
  C command;
  char32_t glyph;
  theme::Color theme::StudioPalette::*color;
};
constexpr CommandLook kCommands[] = {
    {C::Shutdown, 0xF011, &theme::StudioPalette::neutral},
    {C::SwitchOn, 0xF205, &theme::StudioPalette::warning},
    {C::EnableOperation, 0xF04B, &theme::StudioPalette::success},
    {C::DisableOperation, 0xF04C, &theme::StudioPalette::warning},
    {C::QuickStop, 0xF04D, &theme::StudioPalette::danger},
    {C::FaultReset, 0xF2EA, &theme::StudioPalette::neutral},
};

theme::Color tone_color(const theme::StudioPalette& p, Tone t) {
  switch (t) {
    case Tone::Success: return p.success;
    case Tone::Warning: return p.warning;
    case Tone::Danger: return p.danger;
    case Tone::Faint: break;
  }
  return p.text_faint;
}

/// view_command_button: glyph and label, in the command's colour when allowed, faint otherwise.
void command_look_button(ui::RowButton& b, const CommandLook& look, bool allowed) {
  const auto& p = theme::palette();
  const theme::Color c = allowed ? p.*look.color : p.text_faint;
  ui::RowButton::Content content;
  content.glyph = look.glyph;
  content.glyph_family = ui::awesome_family();
  content.glyph_size = 13;
  content.glyph_color = c;
  content.label = qstr(drive::display_name(look.command));
  content.label_size = 12;
  content.label_color = allowed ? p.text : p.text_faint;
  content.spacing = 6;
  b.set_content(content);
  b.set_look(8, 10, [&p, c](theme::ButtonStatus s) { return theme::standard_button_style(p, c, s); });
  b.set_message(Message::SendControlword{look.command}, allowed);
}

QString checkbox_sheet(const theme::StudioPalette& p, const theme::Color& c, bool enabled) {
  const auto s = theme::mode_bit_checkbox_style(p, c, enabled ? theme::CheckboxStatus::Active : theme::CheckboxStatus::Disabled);
  return QStringLiteral("QCheckBox { color: %1; spacing: 6px; padding: 6px 8px; background: transparent; }"
                        "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %2; border-radius: 3px;"
                        " background: %3; }"
                        "QCheckBox::indicator:checked { background: %4; }")
      .arg(ui::css(s.text.value_or(p.text)), ui::css(s.border.color), ui::css(s.box_fill), ui::css(s.check));
}

}  // namespace

ModePanelView::ModePanelView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("sdo-mode-panel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new ui::Frame(this, "mode-header");
  header_->setFixedHeight(50);
  auto* head = new QHBoxLayout(header_);
  head->setContentsMargins(12, 0, 12, 0);
  head->setSpacing(8);
  picker_ = new ui::PickList(
      [this](int i) {
        if (i >= 0 && static_cast<std::size_t>(i) < options_.size()) dispatch_(mapping::mode_chosen(options_[i]));
      },
      header_, "mode-picker");
  picker_->setFont(ui::pixel_font(13));
  update_ = new ui::RowButton(dispatch_, header_, "mode-update");
  halt_ = new ui::RowButton(dispatch_, header_, "mode-halt");
  head->addWidget(picker_, 1);
  head->addWidget(update_);
  head->addWidget(halt_);
  column->addWidget(header_);

  controls_ = new QWidget(this);
  controls_->setObjectName("mode-controls");
  auto* row = new QHBoxLayout(controls_);
  row->setContentsMargins(4, 4, 12, 4);
  row->setSpacing(6);
  immediately_ = new QCheckBox(QStringLiteral("Immediately"), controls_);
  immediately_->setObjectName("mode-immediately");
  relative_ = new QCheckBox(QStringLiteral("Relative"), controls_);
  relative_->setObjectName("mode-relative");
  for (auto* box : {immediately_, relative_}) {
    box->setFont(ui::pixel_font(11));
    box->setFocusPolicy(Qt::NoFocus);
  }
  connect(immediately_, &QCheckBox::clicked, this, [this](bool on) {
    dispatch_(mapping::mode_toggled(on, static_cast<std::uint8_t>(ModeButtonKind::Immediately), selected_));
  });
  connect(relative_, &QCheckBox::clicked, this, [this](bool on) {
    dispatch_(mapping::mode_toggled(on, static_cast<std::uint8_t>(ModeButtonKind::Relative), selected_));
  });
  controls_fill_ = new QWidget(controls_);
  controls_fill_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  start_ = new ui::RowButton(dispatch_, controls_, "mode-start");
  row->addWidget(immediately_);
  row->addWidget(relative_);
  row->addWidget(controls_fill_, 1);
  row->addWidget(start_);
  column->addWidget(controls_);

  rule_ = new QWidget(this);
  rule_->setFixedHeight(1);
  rule_->setAttribute(Qt::WA_StyledBackground);
  column->addWidget(rule_);

  params_ = new OdRowsList(
      dispatch_, [](float o, float h) { return Message(Message::ModeParamsScrolled{o, h}); }, this);
  params_->setObjectName("mode-params");
  column->addWidget(params_, 1);
  params_empty_ = new ui::Text(this, "mode-params-empty");
  params_empty_->setContentsMargins(12, 10, 12, 10);
  params_empty_->setWordWrap(true);
  params_empty_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  column->addWidget(params_empty_, 1);

  card_ = new ui::Frame(this, "mode-card");
  auto* card = new QVBoxLayout(card_);
  card->setContentsMargins(0, 0, 0, 12);
  card->setSpacing(0);
  auto* live = new QHBoxLayout;
  live->setContentsMargins(12, 10, 12, 10);
  live->setSpacing(6);
  auto* status = new QHBoxLayout;
  status->setSpacing(4);
  live_glyph_ = new ui::Text(card_, "mode-live-glyph");
  live_text_ = new ui::Text(card_, "mode-live-text");
  status->addWidget(live_glyph_);
  status->addWidget(live_text_);
  live->addLayout(status);
  live->addStretch(1);
  disable_voltage_ = new ui::RowButton(dispatch_, card_, "mode-cmd-disable-voltage");
  live->addWidget(disable_voltage_);
  card->addLayout(live);
  card->addSpacing(8);
  for (int r = 0; r < 2; ++r) {
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(12, 0, 12, 0);
    buttons->setSpacing(6);
    for (int i = 0; i < 3; ++i) {
      const auto& look = kCommands[r * 3 + i];
      auto* b = new ui::RowButton(dispatch_, card_,
                                  QStringLiteral("mode-cmd-%1").arg(static_cast<int>(look.command)));
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      commands_[static_cast<std::size_t>(r * 3 + i)] = b;
      buttons->addWidget(b);
    }
    card->addLayout(buttons);
    if (r == 0) card->addSpacing(6);
  }
  column->addWidget(card_);
}

ui::RowButton* ModePanelView::command_button(drive::Cia402Command c) const {
  if (c == C::DisableVoltage) return disable_voltage_;
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    if (kCommands[i].command == c) return commands_[i];
  return nullptr;
}

void ModePanelView::render(const App& app) {
  const auto& p = theme::palette();
  const auto ctx = panel_context(app);
  selected_ = app.selected_mode;
  header_->set_style(theme::plain_style(p));

  // Picker.
  const auto picker = mode_picker(app.supported_modes, app.selected_mode, ctx.device_mode());
  QStringList labels;
  options_.clear();
  for (const auto& o : picker.options) {
    labels << QString::fromStdString(mode_option_label(o));
    options_.push_back(o.mode);
  }
  picker_->set(labels, static_cast<int>(picker.current));

  ui::icon_button(*update_, 0xF00C, qstr(::tr("sidebar.update")), p.accent, ctx.write_allowed, Message::WriteMode{}, 6, 12,
                  11);
  const auto target_node = app.target.node_id();
  const std::uint16_t controlword = target_node ? app.controlword_base(*target_node) : app.last_controlword;
  const bool halted = controlword & 0x0100;
  const bool halt_enabled = ctx.rpdo_route() && ctx.powered();
  ui::icon_button(*halt_, halted ? 0xF04B : 0xF04D, qstr(::tr(halted ? "sidebar.resume" : "sidebar.halt")),
                  halted ? p.success : p.danger, halt_enabled,
                  Message::ModeCommand{ModeButton{!halted, static_cast<std::uint8_t>(ModeButtonKind::Halt),
                                                  app.selected_mode}},
                  6, 12, 11);

  // Controls row: toggles, then the start button.
  const auto kinds = mode_button_kinds(app.selected_mode);
  const auto has = [&](ModeButtonKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  const bool toggles = has(ModeButtonKind::Immediately);
  const bool start = has(ModeButtonKind::Start);
  controls_->setVisible(toggles || start);
  const bool controls_enabled = ctx.rpdo_route() && ctx.powered() && ctx.device_mode() == app.selected_mode;
  immediately_->setVisible(toggles);
  relative_->setVisible(toggles);
  controls_fill_->setVisible(!toggles);
  for (auto [box, bit, color] : {std::tuple{immediately_, 0x0020, p.warning}, std::tuple{relative_, 0x0040, p.violet}}) {
    const QSignalBlocker quiet(box);
    box->setChecked(controlword & bit);
    box->setEnabled(controls_enabled);
    const QString sheet = checkbox_sheet(p, color, controls_enabled);
    if (box->styleSheet() != sheet) box->setStyleSheet(sheet);
  }
  start_->setVisible(start);
  if (start) {
    char32_t glyph = 0xF05B;
    QString label = QStringLiteral("New Set-point");
    theme::Color color = p.success;
    if (app.selected_mode == data::OperationMode::HM) {
      glyph = 0xF015;
      label = QStringLiteral("Start Homing");
    } else if (app.selected_mode == data::OperationMode::IP) {
      glyph = 0xF0E7;
      label = QStringLiteral("Enable IP");
      color = p.warning;
    }
    ui::icon_button(*start_, glyph, label, color, controls_enabled,
                    Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(ModeButtonKind::Start),
                                                    app.selected_mode}},
                    6, 10, 11);
  }

  const QString rule_sheet = QStringLiteral("background-color: %1;").arg(ui::css(p.border));
  if (rule_->styleSheet() != rule_sheet) rule_->setStyleSheet(rule_sheet);

  // Parameter rows.
  std::vector<OdListItem> items;
  for (std::size_t pos : mode_param_positions(app.od_entries, app.selected_mode)) {
    OdListItem item;
    item.row.position = pos;
    items.push_back(item);
  }
  const bool any = !items.empty();
  params_->render(app, items);
  params_->setVisible(any);
  params_empty_->set(qstr(::tr("sidebar.mode_params_empty")), 11, p.text_faint);
  params_empty_->setVisible(!any);

  // Command card.
  card_->set_style(theme::plain_style(p));
  const auto live = live_line(ctx.statusword, ctx.mode_display);
  const auto tone = tone_color(p, live.tone);
  live_glyph_->set(ui::glyph_text(live.glyph), 12, tone, ui::awesome_family());
  live_text_->set(QString::fromStdString(live.text), 12, tone);
  const auto cmd = ctx.commands();
  ui::icon_button(*disable_voltage_, 0xF05E, QStringLiteral("Disable Voltage"), p.danger,
                  command_allowed(cmd, C::DisableVoltage), Message::SendControlword{C::DisableVoltage}, 4, 10, 11);
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    command_look_button(*commands_[i], kCommands[i], command_allowed(cmd, kCommands[i].command));
}

}  // namespace sdo
