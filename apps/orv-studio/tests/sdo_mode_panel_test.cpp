/*
 * Checks the logic behind a drive's operation-mode panel: which modes can be picked, which
 * parameter rows and buttons a mode shows, which state commands are allowed, and the live status
 * line. The functions take plain values such as a mode mask, a statusword or a mode number, and an
 * empty optional stands for a value not yet known. What they share is the i18n locale, so tests
 * that compare English text set it first.
 */
#include "sdo/mode_panel.hpp"

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

namespace {

using M = data::OperationMode;
using C = drive::Cia402Command;

// Fills in just the index and sub-index, the pair by which parameter rows are matched.
data::OdEntry entry(std::uint16_t index, std::uint8_t sub) {
  data::OdEntry e;
  e.index = index;
  e.sub_index = sub;
  return e;
}

TEST(ModePicker, OffersTheSupportedModes) {
  using V = std::vector<data::OperationMode>;
  EXPECT_EQ(sdo::mode_picker_options(0x7F), (V{M::NONE, M::PP, M::VL, M::PV, M::PT, M::HM, M::IP, M::CSP}));
  EXPECT_EQ(sdo::mode_picker_options(0x6F), (V{M::NONE, M::PP, M::VL, M::PV, M::PT, M::IP, M::CSP}))
      << "homing is bit 4";
  // Without a mask nothing is filtered out: NONE plus nine modes.
  EXPECT_EQ(sdo::mode_picker_options(std::nullopt).size(), 10u);
  EXPECT_EQ(sdo::mode_picker_options(0x100), (V{M::NONE, M::CST}));
}

TEST(ModePicker, AddsTheSelectionAndMarksTheDrivesMode) {
  i18n::set_locale("en");
  const auto p = sdo::mode_picker(0x01, M::CSV, M::HM);
  // The mask yields only NONE and PP. The selection CSV and then the drive's own mode HM are
  // appended, so neither disappears from the list for being unsupported.
  ASSERT_EQ(p.options.size(), 4u);
  EXPECT_EQ(p.options[0], (sdo::ModeOption{false, M::NONE}));
  EXPECT_EQ(p.options[1], (sdo::ModeOption{false, M::PP}));
  EXPECT_EQ(p.options[2], (sdo::ModeOption{false, M::CSV}));
  EXPECT_EQ(p.options[3], (sdo::ModeOption{true, M::HM}));
  // The index of the selection, CSV, which is separate from the active flag on the mode the drive
  // reports.
  EXPECT_EQ(p.current, 2u);
  EXPECT_EQ(sdo::mode_option_label(p.options[3]), "● " + M(M::HM).label());

  const auto none = sdo::mode_picker(0x01, M::PP, sdo::device_mode_of(0));
  EXPECT_TRUE(none.options[0].active) << "mode display 0 marks none";
  EXPECT_EQ(none.current, 1u);
  // A number that matches no known mode becomes NONE instead of being passed on.
  EXPECT_EQ(sdo::device_mode_of(5), M::NONE);
}

TEST(ModeParams, PositionsAndVisibleRows) {
  std::vector<data::OdEntry> entries;
  // The profile-torque table is 6071, 6072, 6087, 6080, 607E; the list lacks 6087 and has 6072 twice.
  for (auto [i, s] : std::initializer_list<std::pair<std::uint16_t, std::uint8_t>>{
           {0x607E, 0}, {0x6072, 0}, {0x6072, 0}, {0x6080, 0}, {0x6071, 0}})
    entries.push_back(entry(i, s));
  // The results are positions in entries, given in table order: 6071 is at 4, 6072 first occurs at
  // 1, the absent 6087 is skipped, 6080 is at 3 and 607E at 0.
  EXPECT_EQ(sdo::mode_param_positions(entries, M::PT), (std::vector<std::size_t>{4, 1, 3, 0}));
  EXPECT_TRUE(sdo::mode_param_positions(entries, M::NONE).empty());
  EXPECT_TRUE(sdo::mode_param_positions({}, M::PT).empty());

  // 19 profile-position rows; offset 100 and viewport 200 keep rows 0 to 9 (pixels 20 to 380).
  std::vector<data::OdEntry> pp;
  // Built from the table itself, so each position equals its row number.
  for (const auto& a : sdo::mode_param_table(M::PP)) pp.push_back(entry(a.index, a.sub));
  ASSERT_EQ(pp.size(), 19u);
  std::vector<std::size_t> first_ten(10);
  for (std::size_t i = 0; i < 10; ++i) first_ten[i] = i;
  // The window reaches 80 pixels beyond the viewport on both sides: 100 - 80 = 20 and 100 + 200 +
  // 80 = 380.
  EXPECT_EQ(sdo::mode_param_rows(pp, M::PP, true, 100, 200), first_ten);
  EXPECT_EQ(sdo::mode_param_rows(pp, M::PP, false, 100, 0).size(), 19u) << "unknown viewport: unbounded";
  EXPECT_EQ(sdo::mode_param_rows(pp, M::PP, true, 300, 40).front(), 5u) << "top 220 drops rows 0..4";
}

TEST(ModeControls, KindsPerMode) {
  using K = sdo::ModeButtonKind;
  EXPECT_EQ(sdo::mode_button_kinds(M::PP), (std::vector<K>{K::Start, K::Halt, K::Immediately, K::Relative}));
  EXPECT_EQ(sdo::mode_button_kinds(M::HM), (std::vector<K>{K::Start, K::Halt}));
  EXPECT_EQ(sdo::mode_button_kinds(M::PT), (std::vector<K>{K::Halt}));
  EXPECT_TRUE(sdo::mode_button_kinds(M::NONE).empty());
}

TEST(CommandAllowed, FollowsTheDecodedState) {
  // The helper below filters in this order, so the expected lists must keep it too.
  const std::vector<C> all{C::Shutdown,         C::SwitchOn,  C::DisableVoltage, C::QuickStop,
                           C::DisableOperation, C::EnableOperation, C::FaultReset};
  auto allowed = [&](sdo::CommandContext ctx) {
    std::vector<C> out;
    for (auto c : all)
      if (sdo::command_allowed(ctx, c)) out.push_back(c);
    return out;
  };
  using V = std::vector<C>;
  // Fault is decoded without bit 5: 0x0238 & 0x4F is 0x08, the same as for 0x0208.
  EXPECT_EQ(allowed({true, 0x0238}), (V{C::DisableVoltage, C::FaultReset})) << "a fault with bit 5 still resets";
  EXPECT_EQ(allowed({true, 0x0208}), (V{C::DisableVoltage, C::FaultReset}));
  EXPECT_EQ(allowed({true, 0x0223}), (V{C::Shutdown, C::DisableVoltage, C::EnableOperation}));
  // Operation enabled, as 0x0237 & 0x6F is 0x27. The same word without a route allows nothing
  // further down.
  EXPECT_EQ(allowed({true, 0x0237}), (V{C::Shutdown, C::DisableVoltage, C::QuickStop, C::DisableOperation}));
  EXPECT_EQ(allowed({true, 0x0250}), (V{C::Shutdown, C::DisableVoltage}));
  EXPECT_EQ(allowed({true, 0x0200}), V{}) << "not ready to switch on";
  EXPECT_EQ(allowed({false, 0x0237}), V{}) << "no RPDO route";
  EXPECT_EQ(allowed({true, std::nullopt}), V{}) << "no live feedback";
}

TEST(LiveLine, StateModeAndTone) {
  i18n::set_locale("en");
  EXPECT_EQ(sdo::live_line(0x0237, 1), (sdo::LiveLine{0xF21E, "Operation enabled · PP", sdo::Tone::Success}));
  // Enabled with the halt bit stands still, and says so; other states have no halt to tell.
  EXPECT_EQ(sdo::live_line(0x0237, 1, true), (sdo::LiveLine{0xF21E, "Operation enabled · halted · PP", sdo::Tone::Warning}));
  EXPECT_EQ(sdo::live_line(0x0221, 10, true).text, "Ready to switch on · CST");
  EXPECT_EQ(sdo::live_line(0x0238, 0), (sdo::LiveLine{0xF21E, "Fault · NONE", sdo::Tone::Danger}));
  EXPECT_EQ(sdo::live_line(0x020F, 5).text, "Fault reaction · NONE");
  EXPECT_EQ(sdo::live_line(0x0221, 10), (sdo::LiveLine{0xF21E, "Ready to switch on · CST", sdo::Tone::Warning}));
  // 0x0201 & 0x6F is 0x01, which matches no drive state, yet the mode is still shown.
  EXPECT_EQ(sdo::live_line(0x0201, 3).text, "Unknown state · PV");
  EXPECT_EQ(sdo::live_line(std::nullopt, 1), (sdo::LiveLine{0xF252, "Waiting for live data…", sdo::Tone::Faint}));
  // The upper bits differ from 0x0237, but the state bits still give 0x27.
  EXPECT_TRUE(sdo::drive_powered(0x0627));
  // Bit 4, voltage enabled, is set here, yet the state is switch on disabled, so that bit alone
  // does not count as powered.
  EXPECT_FALSE(sdo::drive_powered(0x0250));
  EXPECT_FALSE(sdo::drive_powered(std::nullopt));
}

}  // namespace
