/*
 * Builds the operation-mode tab's widgets once, in the constructor, and afterwards refreshes their
 * texts, colours, enabled states and messages from the App in render(). User actions leave as
 * messages through the dispatch callback; the App itself is only read here. render() keeps the
 * selected mode and the picker's modes in members because the picker and toggle callbacks run
 * later and need them. arrange() puts the widgets into grid cells by measured width: at the end of
 * the constructor, on a resize and at the end of render(), moving a group only when its layout
 * choice changes.
 */
#include "sdo/mode_panel_view.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>

#include "orv_common/i18n.hpp"
#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace sdo {

namespace {

using C = drive::Cia402Command;
using ui::qstr;

// The colour is a pointer to a palette member, not a colour, so the table can be constexpr and
// each render takes the colour from the palette in use.
struct CommandLook {
  C command;
  char32_t glyph;
  theme::Color theme::StudioPalette::*color;
};
// Entry i belongs to commands_[i], and the order is also the order on screen. commands_ holds
// exactly six buttons, so a seventh entry needs that array enlarged as well. DisableVoltage is
// left out because it has its own button next to the live line.
constexpr CommandLook kCommands[] = {
    {C::Shutdown, 0xF011, &theme::StudioPalette::neutral},
    {C::SwitchOn, 0xF205, &theme::StudioPalette::warning},
    {C::EnableOperation, 0xF04B, &theme::StudioPalette::success},
    {C::DisableOperation, 0xF04C, &theme::StudioPalette::warning},
    {C::QuickStop, 0xF04D, &theme::StudioPalette::danger},
    {C::FaultReset, 0xF2EA, &theme::StudioPalette::neutral},
};

// Faint leaves the switch and shares the final return, so a value outside the enum is drawn faint
// too.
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
  content.label = qstr(drive::command_label(look.command));
  content.label_size = 12;
  content.label_color = allowed ? p.text : p.text_faint;
  content.spacing = 6;
  b.set_content(content);
  // The style callback runs after this function has returned, so it takes the local colour by
  // value. It holds the palette by reference and so relies on theme::palette() handing out an
  // object that lives on.
  b.set_look(8, 10, [&p, c](theme::ButtonStatus s) { return theme::standard_button_style(p, c, s); });
  b.set_message(Message::SendControlword{look.command}, allowed);
}

// Turns the theme's checkbox style into a Qt style sheet. The result depends only on the
// arguments, which lets render() compare it with the sheet already set. The text colour falls back
// to the palette's when the style has none.
QString checkbox_sheet(const theme::StudioPalette& p, const theme::Color& c, bool enabled) {
  const auto s = theme::mode_bit_checkbox_style(p, c, enabled ? theme::CheckboxStatus::Active : theme::CheckboxStatus::Disabled);
  return QStringLiteral("QCheckBox { color: %1; spacing: 6px; padding: 6px 8px; background: transparent; }"
                        "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %2; border-radius: 3px;"
                        " background: %3; }"
                        "QCheckBox::indicator:checked { background: %4; }")
      .arg(ui::css(s.text.value_or(p.text)), ui::css(s.border.color), ui::css(s.box_fill), ui::css(s.check));
}

}  // namespace

// Creates the widgets top to bottom without content; texts and enabled states come with the first
// render(). The callback has been moved into dispatch_, so the body must use the member and not
// the emptied parameter.
ModePanelView::ModePanelView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("sdo-mode-panel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new ui::Frame(this, "mode-header");
  head_ = new QGridLayout(header_);
  head_->setHorizontalSpacing(8);
  head_->setVerticalSpacing(6);
  picker_ = new ui::PickList(
      [this](int i) {
        // The row index is looked up in the modes of the last render, and an index of -1 or past
        // that list sends nothing.
        if (i >= 0 && static_cast<std::size_t>(i) < options_.size()) dispatch_(mapping::mode_chosen(options_[i]));
      },
      header_, "mode-picker");
  picker_->setFont(ui::pixel_font(13));
  update_ = new ui::RowButton(dispatch_, header_, "mode-update");
  halt_ = new ui::RowButton(dispatch_, header_, "mode-halt");
  column->addWidget(header_);

  controls_ = new QWidget(this);
  controls_->setObjectName("mode-controls");
  controls_row_ = new QGridLayout(controls_);
  controls_row_->setContentsMargins(4, 4, 12, 4);
  controls_row_->setHorizontalSpacing(6);
  controls_row_->setVerticalSpacing(4);
  // Column 2 takes the spare width, which keeps the toggles at the left and the start button at
  // the right.
  controls_row_->setColumnStretch(2, 1);
  immediately_ = new QCheckBox(QStringLiteral("Immediately"), controls_);
  immediately_->setObjectName("mode-immediately");
  relative_ = new QCheckBox(QStringLiteral("Relative"), controls_);
  relative_->setObjectName("mode-relative");
  for (auto* box : {immediately_, relative_}) {
    box->setFont(ui::pixel_font(11));
    box->setFocusPolicy(Qt::NoFocus);
  }
  // clicked is emitted for a user's click but not for setChecked(), so render() can set the box
  // without sending a command. The lambda reads selected_ at the time of the click, which gives
  // the mode last rendered.
  connect(immediately_, &QCheckBox::clicked, this, [this](bool on) {
    dispatch_(mapping::mode_toggled(on, static_cast<std::uint8_t>(ModeButtonKind::Immediately), selected_));
  });
  connect(relative_, &QCheckBox::clicked, this, [this](bool on) {
    dispatch_(mapping::mode_toggled(on, static_cast<std::uint8_t>(ModeButtonKind::Relative), selected_));
  });
  controls_fill_ = new QWidget(controls_);
  controls_fill_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  start_ = new ui::RowButton(dispatch_, controls_, "mode-start");
  controls_row_->addWidget(immediately_, 0, 0);
  controls_row_->addWidget(relative_, 0, 1);
  controls_row_->addWidget(controls_fill_, 0, 2);
  controls_row_->addWidget(start_, 0, 3);
  column->addWidget(controls_);

  rule_ = new QWidget(this);
  rule_->setFixedHeight(1);
  rule_->setAttribute(Qt::WA_StyledBackground);
  column->addWidget(rule_);

  params_ = new OdRowsList(
      dispatch_, [](float o, float h) { return Message(Message::ModeParamsScrolled{o, h}); }, this);
  params_->setObjectName("mode-params");
  // The parameter list and the empty text both have stretch 1, and render() shows exactly one of
  // them. Whichever is visible fills the free height and keeps the command card at the bottom.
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
  live_ = new QGridLayout;
  live_->setContentsMargins(12, 10, 12, 10);
  live_->setHorizontalSpacing(6);
  live_->setVerticalSpacing(6);
  live_->setColumnStretch(0, 1);
  live_status_ = new QWidget(card_);
  auto* status = new QHBoxLayout(live_status_);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(4);
  live_glyph_ = new ui::Text(live_status_, "mode-live-glyph");
  live_text_ = new ui::Text(live_status_, "mode-live-text");
  status->addWidget(live_glyph_);
  status->addWidget(live_text_);
  status->addStretch(1);
  disable_voltage_ = new ui::RowButton(dispatch_, card_, "mode-cmd-disable-voltage");
  card->addLayout(live_);
  card->addSpacing(8);
  grid_ = new QGridLayout;
  grid_->setContentsMargins(12, 0, 12, 0);
  grid_->setHorizontalSpacing(6);
  grid_->setVerticalSpacing(6);
  // Buttons are stored by table index, but their object names end in the command's enum value, so
  // renumbering the enum renames them. They get their grid cells from arrange().
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    auto* b = new ui::RowButton(dispatch_, card_,
                                QStringLiteral("mode-cmd-%1").arg(static_cast<int>(kCommands[i].command)));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    commands_[i] = b;
  }
  card->addLayout(grid_);
  column->addWidget(card_);
  // arranged_ is still false here, which makes arrange() place each group even where the measured
  // choice equals the member's default. Without that flag, a panel wide enough for the defaults
  // would leave its buttons out of the grids.
  arrange(width());
}

void ModePanelView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  arrange(e->size().width());
}

// The panel keeps the look of one header row, a live line and two rows of three commands while
// their texts fit its width; a narrower sidebar or a longer translation moves the buttons onto
// further rows instead of cutting their labels.
void ModePanelView::arrange(int width) {
  // 24 is the 12 px margin on each side of the header, the live line and the command grid. The
  // controls row has margins of 4 and 12 instead, hence the 16 used for it below.
  const int room = width - 24;
  const auto hint = [](QWidget* w) { return w->sizeHint().width(); };

  // Header: the picker needs its current text; Update and Halt/Resume follow it or go below.
  QStyleOptionComboBox opt;
  opt.initFrom(picker_);
  opt.editable = false;
  // As wide as its widest mode in either language (marked as the drive's own): choosing a mode with
  // a long name (Profile Position) or switching the language re-lays nothing.
  const auto every_language = [](std::string_view key) {
    // Reads the built-in texts by language code rather than through tr(), so the result does not
    // depend on the language now in use. The order is fixed, English then Chinese, which lets two
    // such lists be paired by index.
    QStringList out;
    for (const std::string_view lang : {"en", "zh-CN"}) {
      const auto t = i18n::detail::builtin().lookup(lang, key);
      out << QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    }
    return out;
  };
  const QStringList active = every_language("sidebar.mode_active");
  // Starts from the texts really in the picker, so a row whose text is wider than the known mode
  // names still fits.
  int widest_mode = picker_->fontMetrics().horizontalAdvance(picker_->currentText());
  for (int i = 0; i < picker_->count(); ++i)
    widest_mode = std::max(widest_mode, picker_->fontMetrics().horizontalAdvance(picker_->itemText(i)));
  // The texts of both languages are fixed: measured again only when the font changes.
  if (!widest_names_ || widest_names_->first != picker_->font()) {
    int names_width = 0;
    for (const char* key : {"data.mode.none", "data.mode.pp", "data.mode.vl", "data.mode.pv", "data.mode.pt",
                            "data.mode.hm", "data.mode.ip", "data.mode.csp", "data.mode.csv", "data.mode.cst"}) {
      const QStringList names = every_language(key);
      // Marker and name are paired within one language. value() yields an empty string for an
      // index out of range, where operator[] would not be allowed.
      for (qsizetype l = 0; l < names.size(); ++l)
        names_width = std::max(names_width, picker_->fontMetrics().horizontalAdvance(active.value(l) + names[l]));
    }
    widest_names_ = {picker_->font(), names_width};
  }
  widest_mode = std::max(widest_mode, widest_names_->second);
  const QSize text(widest_mode, picker_->fontMetrics().height());
  // The style adds the frame and the arrow around the text, so the needed width follows the
  // platform's combo box and not a guessed constant.
  const int picker_need = picker_->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, picker_).width();
  // Halt and Resume take turns on one button, in either language: its label is as wide as the
  // widest of them, so that neither its text changing nor a language switch moves it or Update.
  const auto fix_to_widest = [&](QLabel* label, std::initializer_list<std::string_view> keys) {
    // A label already fixed in its current font is skipped, which keeps repeated calls cheap.
    // render() may give a label another font than it had in the constructor, and the label is then
    // measured again.
    if (const auto it = fixed_fonts_.find(label); it != fixed_fonts_.end() && it->second == label->font()) return;
    fixed_fonts_[label] = label->font();
    const QFontMetrics fm(label->font());
    int w = 0;
    for (const auto key : keys)
      for (const auto& t : every_language(key)) w = std::max(w, fm.horizontalAdvance(t));
    // A pixel to spare each side: QLabel's own hint rounds a text's bounds otherwise.
    w += 2 + label->contentsMargins().left() + label->contentsMargins().right() + 2 * label->margin();
    if (label->minimumWidth() != w || label->maximumWidth() != w) label->setFixedWidth(w);
  };
  fix_to_widest(halt_->text_label(), {"sidebar.halt", "sidebar.resume"});
  fix_to_widest(update_->text_label(), {"sidebar.update"});
  // These hints must be read after the two labels were fixed, since they include the fixed label
  // widths.
  const int halt_width = hint(halt_);
  const int update_width = hint(update_);
  // With a picker of 150, Update 80 and Halt 90 the row needs 150 + 8 + 80 + 8 + 90 = 336 px. A
  // panel 360 wide has exactly that room and keeps one row; at 359 the buttons go below.
  const bool head_wide = picker_need + 8 + update_width + 8 + halt_width <= room;
  if (head_wide != head_wide_ || !arranged_) {
    head_wide_ = head_wide;
    for (QWidget* w : {static_cast<QWidget*>(picker_), static_cast<QWidget*>(update_), static_cast<QWidget*>(halt_)})
      head_->removeWidget(w);
    if (head_wide) {
      head_->setContentsMargins(12, 0, 12, 0);
      head_->addWidget(picker_, 0, 0);
      head_->addWidget(update_, 0, 1);
      head_->addWidget(halt_, 0, 2);
      head_->setColumnStretch(0, 1);
      header_->setFixedHeight(50);
    } else {
      // The picker spans all three columns of the first row, while the stretch on column 0 pushes
      // Update and Halt to the right end of the second.
      head_->setContentsMargins(12, 10, 12, 10);
      head_->addWidget(picker_, 0, 0, 1, 3);
      head_->addWidget(update_, 1, 1);
      head_->addWidget(halt_, 1, 2);
      head_->setColumnStretch(0, 1);
      // setFixedHeight(50) set both the minimum and the maximum; both must be released or the
      // second row would be squeezed into 50 px.
      header_->setMinimumHeight(0);
      header_->setMaximumHeight(QWIDGETSIZE_MAX);
    }
  }

  // Toggles and the start button: one row while they fit, else the button goes below them.
  int toggles = 0;
  // isHidden() asks whether the box itself was hidden. isVisible() would also be false while the
  // panel is not on screen, and the toggles would then count as zero width.
  for (QWidget* w : {static_cast<QWidget*>(immediately_), static_cast<QWidget*>(relative_)})
    if (!w->isHidden()) toggles += hint(w) + 6;
  // Toggles of 100 and 80 px count as 106 + 86 = 192 with their spacing; a start button of 120
  // then fits from a width of 328. A hidden start button needs no second row.
  const bool controls_wide = start_->isHidden() || toggles + hint(start_) <= width - 16;
  if (controls_wide != controls_wide_ || !arranged_) {
    controls_wide_ = controls_wide;
    controls_row_->removeWidget(start_);
    if (controls_wide) controls_row_->addWidget(start_, 0, 3);
    else controls_row_->addWidget(start_, 1, 0, 1, 4, Qt::AlignRight);
  }

  // Live line: the state, and Disable Voltage beside it or below it.
  fix_to_widest(disable_voltage_->text_label(), {"sidebar.cmd.disable_voltage"});
  // Measures the state text as it stands now, so a longer state name alone can send Disable
  // Voltage to the second row.
  const bool live_wide = live_status_->sizeHint().width() + 6 + hint(disable_voltage_) <= room;
  if (live_wide != live_wide_ || !arranged_) {
    live_wide_ = live_wide;
    live_->removeWidget(live_status_);
    live_->removeWidget(disable_voltage_);
    live_->addWidget(live_status_, 0, 0);
    if (live_wide) live_->addWidget(disable_voltage_, 0, 1);
    else live_->addWidget(disable_voltage_, 1, 0, Qt::AlignRight);
  }

  // Commands: three a row while the widest fits, else two, else one; each label as wide as the
  // widest command in either language, so that a language switch keeps them where they are.
  for (auto* b : commands_)
    fix_to_widest(b->text_label(), {"sidebar.cmd.shutdown", "sidebar.cmd.switch_on", "sidebar.cmd.enable_operation",
                                    "sidebar.cmd.disable_operation", "sidebar.cmd.quick_stop", "sidebar.cmd.fault_reset"});
  int widest = 0;
  for (auto* b : commands_) widest = std::max(widest, b->sizeHint().width());
  // A widest button of 110 needs 3 * 110 + 12 = 342 px for three columns and 226 for two, so a
  // room of 300 gives two. One column is the fallback even when the button is wider than the room.
  int columns = 1;
  for (const int n : {3, 2})
    if (n * widest + (n - 1) * 6 <= room) {
      columns = n;
      break;
    }
  if (columns != columns_ || !arranged_) {
    columns_ = columns;
    for (auto* b : commands_) grid_->removeWidget(b);
    // Columns no longer used lose their stretch; an empty column that kept it would still take a
    // share of the width.
    for (int c = 0; c < 3; ++c) grid_->setColumnStretch(c, c < columns ? 1 : 0);
    // Row and column follow from the table index: the fourth button (i = 3) is at row 1, column 0
    // with three columns and at row 1, column 1 with two.
    for (std::size_t i = 0; i < commands_.size(); ++i)
      grid_->addWidget(commands_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
  arranged_ = true;
}

// Disable Voltage is checked first because the table does not contain it. A command that has no
// button gives nullptr, so callers must be ready for that.
ui::RowButton* ModePanelView::command_button(drive::Cia402Command c) const {
  if (c == C::DisableVoltage) return disable_voltage_;
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    if (kCommands[i].command == c) return commands_[i];
  return nullptr;
}

// Rewrites the whole panel from the App's current state, so it can be called at any time and in
// any state. Arranging comes last because it measures the texts set before it.
void ModePanelView::render(const App& app) {
  const auto& p = theme::palette();
  const auto ctx = panel_context(app);
  selected_ = app.drive_panel.selected_mode;
  header_->set_style(theme::plain_style(p));

  // Picker.
  const auto picker = mode_picker(app.dict.supported_modes, app.drive_panel.selected_mode, ctx.device_mode());
  // Labels and options_ are filled in one loop, so row i of the picker stands for options_[i].
  // Filtering or sorting one without the other would make a choice select the wrong mode.
  QStringList labels;
  options_.clear();
  for (const auto& o : picker.options) {
    labels << QString::fromStdString(mode_option_label(o));
    options_.push_back(o.mode);
  }
  picker_->set(labels, static_cast<int>(picker.current));

  ui::icon_button(*update_, 0xF00C, qstr(::tr("sidebar.update")), p.accent, ctx.write_allowed, Message::WriteMode{}, 6, 12,
                  11);
  const auto target_node = app.dict.target.node_id();
  // One controlword decides Halt or Resume, both toggles and the halted note of the live line, so
  // they cannot disagree within a render. Without a target node it is the panel's last
  // controlword.
  const std::uint16_t controlword = target_node ? app.controlword_base(*target_node) : app.drive_panel.last_controlword;
  // Bit 8 is the halt bit of the CiA 402 controlword: 0x010F counts as halted, 0x000F does not.
  const bool halted = controlword & 0x0100;
  // Halt is always offered; Resume only in the mode the drive runs, as the start button.
  const bool halt_enabled =
      ctx.rpdo_route() && ctx.powered() && (!halted || ctx.device_mode() == app.drive_panel.selected_mode);
  // The message carries !halted, so the same button asks for a halt while the drive runs and for
  // its release once it is halted.
  ui::icon_button(*halt_, halted ? 0xF04B : 0xF04D, qstr(::tr(halted ? "sidebar.resume" : "sidebar.halt")),
                  halted ? p.success : p.danger, halt_enabled,
                  Message::ModeCommand{ModeButton{!halted, static_cast<std::uint8_t>(ModeButtonKind::Halt),
                                                  app.drive_panel.selected_mode}},
                  6, 12, 11);

  // Controls row: toggles, then the start button.
  const auto kinds = mode_button_kinds(app.drive_panel.selected_mode);
  const auto has = [&](ModeButtonKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  // Only PP has toggles, and it has both, so testing for Immediately covers Relative too.
  const bool toggles = has(ModeButtonKind::Immediately);
  const bool start = has(ModeButtonKind::Start);
  // Modes that offer nothing but Halt, such as PV, lose the whole row, since Halt sits in the
  // header.
  controls_->setVisible(toggles || start);
  // The drive must already run the selected mode: controlword bits 4 to 6 are mode specific, so
  // the same bit would mean something else to a drive in another mode.
  const bool controls_enabled = ctx.rpdo_route() && ctx.powered() && ctx.device_mode() == app.drive_panel.selected_mode;
  ui::set_visible({{immediately_, toggles}, {relative_, toggles}, {controls_fill_, !toggles}});
  for (auto [box, bit, color, key] : {std::tuple{immediately_, 0x0020, p.warning, "sidebar.toggle.immediately"},
                                      std::tuple{relative_, 0x0040, p.violet, "sidebar.toggle.relative"}}) {
    // Signals are blocked while the box follows the controlword, so a refresh is not taken for a
    // user's change.
    const QSignalBlocker quiet(box);
    if (const QString text = qstr(::tr(key)); box->text() != text) box->setText(text);
    // The check mark shows the controlword and not the last click: 0x002F checks Immediately
    // (0x0020) and clears Relative (0x0040). A click that did not reach the controlword is undone
    // here.
    box->setChecked(controlword & bit);
    box->setEnabled(controls_enabled);
    const QString sheet = checkbox_sheet(p, color, controls_enabled);
    // Setting a style sheet makes Qt restyle the widget even when the text is the same, so an
    // unchanged sheet is not set again.
    if (box->styleSheet() != sheet) box->setStyleSheet(sheet);
  }
  start_->setVisible(start);
  if (start) {
    // These defaults are the PP button; HM and IP, the other modes with a start button, replace
    // them below.
    char32_t glyph = 0xF05B;
    QString label = qstr(::tr("sidebar.start.new_setpoint"));
    theme::Color color = p.success;
    if (app.drive_panel.selected_mode == data::OperationMode::HM) {
      glyph = 0xF015;
      label = qstr(::tr("sidebar.start.homing"));
    } else if (app.drive_panel.selected_mode == data::OperationMode::IP) {
      glyph = 0xF0E7;
      label = qstr(::tr("sidebar.start.enable_ip"));
      color = p.warning;
    }
    ui::icon_button(*start_, glyph, label, color, controls_enabled,
                    Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(ModeButtonKind::Start),
                                                    app.drive_panel.selected_mode}},
                    6, 10, 11);
  }

  const QString rule_sheet = QStringLiteral("background-color: %1;").arg(ui::css(p.border));
  if (rule_->styleSheet() != rule_sheet) rule_->setStyleSheet(rule_sheet);

  // Parameter rows.
  std::vector<OdListItem> items;
  // Positions point into the current od_entries and are worked out anew on each render, so a
  // changed object list leaves no stale rows. Table entries the list lacks give no row, which is
  // how items can end up empty.
  for (std::size_t pos : mode_param_positions(app.dict.od_entries, app.drive_panel.selected_mode)) {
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
  // The live line reads the same statusword as the command buttons below, and without one it shows
  // the waiting text.
  const auto live = live_line(ctx.statusword, ctx.mode_display, halted);
  const auto tone = tone_color(p, live.tone);
  live_glyph_->set(ui::glyph_text(live.glyph), 12, tone, ui::awesome_family());
  live_text_->set(QString::fromStdString(live.text), 12, tone);
  const auto cmd = ctx.commands();
  ui::icon_button(*disable_voltage_, 0xF05E, qstr(drive::command_label(C::DisableVoltage)), p.danger,
                  command_allowed(cmd, C::DisableVoltage), Message::SendControlword{C::DisableVoltage}, 4, 10, 11);
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    command_look_button(*commands_[i], kCommands[i], command_allowed(cmd, kCommands[i].command));
  arrange(width());  // the texts may have changed their widths
}

}  // namespace sdo
