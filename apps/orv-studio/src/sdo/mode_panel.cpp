/*
 * Works out what the operation-mode panel shows and permits, from values passed in; it draws
 * nothing and sends nothing. The supported-modes mask and the drive's reported mode become the
 * picker's options, and a mode selects the parameter table whose entries are located in the object
 * dictionary and cut to the scroll window. The statusword separately decides which commands are
 * allowed and how the live status line reads. Nothing is kept between calls but constant tables,
 * so the functions need no order of calls.
 */
#include "sdo/mode_panel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace sdo {

namespace {

using M = data::OperationMode;
// The order in which the picker lists modes. A mode missing here is not offered by
// mode_picker_options, whatever the mask says.
constexpr M kPickerOrder[] = {M::NONE, M::PP, M::VL, M::PV, M::PT, M::HM, M::IP, M::CSP, M::CSV, M::CST};

std::vector<ParamAddress> table(std::initializer_list<ParamAddress> l) { return l; }

}  // namespace

// An empty mask means support is not known, so the full list is offered. A mask of 0 is a real
// answer and leaves just NONE, which is kept without a look at the mask.
std::vector<data::OperationMode> mode_picker_options(std::optional<std::uint32_t> supported) {
  std::vector<data::OperationMode> out;
  for (const M m : kPickerOrder) {
    if (m == M::NONE || !supported) {
      out.push_back(m);
      continue;
    }
    const int n = m.number();
    const int bit = n <= 4 ? n - 1 : n - 2;
    if ((*supported >> bit) & 1u) out.push_back(m);
  }
  return out;
}

// The prefix is joined directly to the label, so any space between them has to come from the
// translated text.
std::string mode_option_label(const ModeOption& o) {
  return o.active ? tr("sidebar.mode_active") + o.mode.label() : o.mode.label();
}

ModePicker mode_picker(std::optional<std::uint32_t> supported, data::OperationMode selected,
                       std::optional<data::OperationMode> device_mode) {
  auto modes = mode_picker_options(supported);
  // The selection stays in the list even when the mask rules it out; otherwise the loop below
  // would find no option to make current.
  if (std::find(modes.begin(), modes.end(), selected) == modes.end()) modes.push_back(selected);
  ModePicker p;
  for (const auto m : modes) p.options.push_back({device_mode && *device_mode == m, m});
  // The mode the drive reports is shown even if neither the mask nor the selection brought it in.
  // When it equals the selection it is already in modes, so it is not added twice.
  if (device_mode && std::find(modes.begin(), modes.end(), *device_mode) == modes.end())
    p.options.push_back({true, *device_mode});
  for (std::size_t i = 0; i < p.options.size(); ++i)
    if (p.options[i].mode == selected) {
      p.current = i;
      break;
    }
  return p;
}

data::OperationMode device_mode_of(std::uint8_t display) { return M::from_number(display); }

// The tables are built on first use and live until the program ends, so the returned reference
// stays valid. Their order is the order of the rows on the panel. NONE and a mode without a case
// give the empty table.
const std::vector<ParamAddress>& mode_param_table(data::OperationMode mode) {
  static const auto pp = table({{0x607A, 0}, {0x6081, 0}, {0x6083, 0}, {0x6084, 0}, {0x607F, 0}, {0x60C5, 0},
                                {0x60C6, 0}, {0x6072, 0}, {0x607D, 1}, {0x607D, 2}, {0x6086, 0}, {0x60A3, 0},
                                {0x60A4, 1}, {0x60A4, 2}, {0x607E, 0}, {0x6067, 0}, {0x6068, 0}, {0x6065, 0},
                                {0x6066, 0}});
  static const auto vl = table({{0x60FF, 0}, {0x606D, 0}, {0x606E, 0}, {0x606F, 0}, {0x6070, 0}});
  static const auto pv = table({{0x60FF, 0}, {0x6083, 0}, {0x6084, 0}, {0x607F, 0}, {0x60C5, 0}, {0x60C6, 0},
                                {0x6072, 0}, {0x607E, 0}, {0x606D, 0}, {0x606E, 0}, {0x606F, 0}, {0x6070, 0}});
  static const auto pt = table({{0x6071, 0}, {0x6072, 0}, {0x6087, 0}, {0x6080, 0}, {0x607E, 0}});
  static const auto hm = table({{0x6098, 0}, {0x6099, 1}, {0x609A, 0}, {0x607C, 0}, {0x2130, 1}, {0x2130, 2},
                                {0x2130, 3}, {0x2130, 4}, {0x2130, 5}, {0x607D, 1}, {0x607D, 2}, {0x607F, 0},
                                {0x60C5, 0}, {0x60C6, 0}, {0x6072, 0}});
  static const auto ip = table({{0x60C1, 1}, {0x60C2, 1}, {0x60C2, 2}, {0x6072, 0}, {0x607F, 0}, {0x60C5, 0},
                                {0x60C6, 0}, {0x607E, 0}, {0x6067, 0}, {0x6068, 0}, {0x6065, 0}, {0x6066, 0}});
  static const auto csp = table({{0x607A, 0}, {0x60B0, 0}, {0x60B1, 0}, {0x60B2, 0}, {0x607F, 0}, {0x60C5, 0},
                                 {0x60C6, 0}, {0x6072, 0}, {0x607D, 1}, {0x607D, 2}, {0x6086, 0}, {0x60A3, 0},
                                 {0x60A4, 1}, {0x60A4, 2}, {0x607E, 0}, {0x6067, 0}, {0x6068, 0}, {0x6065, 0},
                                 {0x6066, 0}});
  static const auto csv = table({{0x60FF, 0}, {0x60B1, 0}, {0x60B2, 0}, {0x607F, 0}, {0x60C5, 0}, {0x60C6, 0},
                                 {0x6072, 0}, {0x607E, 0}, {0x606D, 0}, {0x606E, 0}});
  static const auto cst = table({{0x6071, 0}, {0x60B2, 0}, {0x6072, 0}, {0x6087, 0}, {0x6080, 0}, {0x607E, 0}});
  static const std::vector<ParamAddress> none;
  switch (mode) {
    case M::PP: return pp;
    case M::VL: return vl;
    case M::PV: return pv;
    case M::PT: return pt;
    case M::HM: return hm;
    case M::IP: return ip;
    case M::CSP: return csp;
    case M::CSV: return csv;
    case M::CST: return cst;
    case M::NONE: break;
  }
  return none;
}

// Returns indices into entries, in table order rather than dictionary order. A parameter the
// dictionary lacks is skipped without a gap, and of duplicate entries the first counts. The
// indices hold only as long as entries keeps its order.
std::vector<std::size_t> mode_param_positions(const std::vector<data::OdEntry>& entries, data::OperationMode mode) {
  std::vector<std::size_t> out;
  for (const auto& a : mode_param_table(mode)) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const data::OdEntry& e) {
      return e.index == a.index && e.sub_index == a.sub;
    });
    if (it != entries.end()) out.push_back(static_cast<std::size_t>(it - entries.begin()));
  }
  return out;
}

// Picks the rows near the visible part: rows are 40 high, with a margin of 80 above and below.
// With offset 200 and viewport 100, top is 120 and bottom 380, so rows 3 (y 120) to 9 (y 360) are
// returned; row 2 ends exactly at 120 and is left out.
std::vector<std::size_t> mode_param_rows(const std::vector<data::OdEntry>& entries, data::OperationMode mode,
                                         bool viewport_known, float offset, float viewport) {
  const float top = std::max(offset - 80.0f, 0.0f);
  const float bottom = offset + viewport + 80.0f;
  std::vector<std::size_t> out;
  const auto positions = mode_param_positions(entries, mode);
  for (std::size_t n = 0; n < positions.size(); ++n) {
    const float y = 40.0f * static_cast<float>(n);
    // Until the viewport height is known there is no lower cut, so all rows from the top edge down
    // are returned. y counts found parameters, not table entries, so missing ones leave no blank
    // row.
    if (top < y + 40.0f && (!viewport_known || bottom > y)) out.push_back(positions[n]);
  }
  return out;
}

std::vector<ModeButtonKind> mode_button_kinds(data::OperationMode mode) {
  using K = ModeButtonKind;
  switch (mode) {
    case M::NONE: return {};
    case M::PP: return {K::Start, K::Halt, K::Immediately, K::Relative};
    case M::HM:
    case M::IP: return {K::Start, K::Halt};
    // Modes without a case of their own get Halt alone, so a newly added mode lands here until it
    // is given one.
    default: return {K::Halt};
  }
}

bool command_allowed(const CommandContext& ctx, drive::Cia402Command command) {
  // Without an RPDO route or a statusword every command is refused, since the drive's state is
  // then unknown or the command has no way out.
  if (!ctx.rpdo_route || !ctx.statusword) return false;
  using C = drive::Cia402Command;
  using S = drive::Cia402State;
  const auto any = [command](std::initializer_list<C> l) { return std::find(l.begin(), l.end(), command) != l.end(); };
  switch (drive::decode_statusword(*ctx.statusword)) {
    case S::SwitchOnDisabled: return any({C::Shutdown, C::DisableVoltage});
    case S::ReadyToSwitchOn: return any({C::Shutdown, C::SwitchOn, C::DisableVoltage});
    case S::SwitchedOn: return any({C::Shutdown, C::DisableVoltage, C::EnableOperation});
    case S::OperationEnabled: return any({C::Shutdown, C::DisableVoltage, C::QuickStop, C::DisableOperation});
    case S::QuickStopActive: return any({C::DisableVoltage, C::QuickStop, C::DisableOperation});
    // FaultReset is not yet allowed here; it is once the statusword decodes as Fault.
    case S::FaultReactionActive: return any({C::DisableVoltage});
    case S::Fault: return any({C::DisableVoltage, C::FaultReset});
    // NotReadyToSwitchOn and undecodable statuswords permit no command.
    default: return false;
  }
}

// No statusword counts as not powered.
bool drive_powered(std::optional<std::uint16_t> statusword) {
  if (!statusword) return false;
  // The mask drops bit 4 and everything above bit 6, so flags such as target reached do not
  // disturb the comparison: 0x0437 becomes 0x27.
  const auto s = *statusword & 0x6F;
  return s == 0x07 || s == 0x21 || s == 0x23 || s == 0x27;
}

namespace {
// Gives keys, not texts, so the language is applied when live_state_name translates.
std::string_view live_state_key(drive::Cia402State state) {
  using S = drive::Cia402State;
  switch (state) {
    case S::NotReadyToSwitchOn: return "sidebar.state.not_ready";
    case S::SwitchOnDisabled: return "sidebar.state.switch_on_disabled";
    case S::ReadyToSwitchOn: return "sidebar.state.ready_to_switch_on";
    case S::SwitchedOn: return "sidebar.state.switched_on";
    case S::OperationEnabled: return "sidebar.state.operation_enabled";
    case S::QuickStopActive: return "sidebar.state.quick_stop";
    case S::FaultReactionActive: return "sidebar.state.fault_reaction";
    case S::Fault: return "sidebar.state.fault";
    default: return "sidebar.state.unknown";
  }
}
}  // namespace

std::string live_state_name(std::uint16_t statusword) {
  // The shared decoder, so a fault reported with bit 5 set still reads "Fault".
  return tr(live_state_key(drive::decode_statusword(statusword)));
}

std::string_view live_mode_name(std::uint8_t display) { return M::from_number(display).short_name(); }

// Until a first statusword arrives the line is a faint waiting text, even if a mode is already
// known.
LiveLine live_line(std::optional<std::uint16_t> statusword, std::optional<std::uint8_t> mode_display, bool halted) {
  if (!statusword) return {0xF252, tr("status.live_waiting"), Tone::Faint};
  // A mode not reported shows as "?", which keeps it apart from a reported mode of 0.
  const std::string_view mode = mode_display ? live_mode_name(*mode_display) : std::string_view("?");
  using S = drive::Cia402State;
  const auto state = drive::decode_statusword(*statusword);
  // Success is for an enabled drive and Danger for the two fault states; every other state,
  // unknown included, is a Warning. halted matters only when enabled, where the branch below
  // replaces Success with Warning.
  const Tone tone = state == S::OperationEnabled                             ? Tone::Success
                    : state == S::Fault || state == S::FaultReactionActive ? Tone::Danger
                                                                             : Tone::Warning;
  // Enabled and halted stands still: the line says so, not just "enabled".
  if (state == S::OperationEnabled && halted)
    return {0xF21E,
            fmt::format("{} · {} · {}", live_state_name(*statusword), tr("sidebar.state.halted"), mode),
            Tone::Warning};
  return {0xF21E, fmt::format("{} · {}", live_state_name(*statusword), mode), tone};
}

}  // namespace sdo
