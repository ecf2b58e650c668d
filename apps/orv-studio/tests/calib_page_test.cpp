/*
 * Checks what the calibration page would show for a given CalibState, without App or a link. Each
 * test fills a state and passes it to the functions that derive buttons, pick list, tiles and
 * result cards from it. Results are compared in order, so the sequence on the page is checked too.
 */
#include "calib/calib_page.hpp"

#include <gtest/gtest.h>

namespace {

using calib::CalibAction;
using calib::CalibPhase;
using calib::CalibSubmode;

// Gives the actions of the enabled buttons in page order; disabled ones are dropped here, though
// control_buttons() still returns them.
std::vector<CalibAction> enabled(const calib::CalibState& s, bool can_send = true) {
  std::vector<CalibAction> out;
  for (const auto& b : calib::control_buttons(s, can_send))
    if (b.enabled) out.push_back(b.action);
  return out;
}

TEST(CalibPageButtons, EnablingFollowsPhaseActiveAndLink) {
  using V = std::vector<CalibAction>;
  calib::CalibState s;
  EXPECT_EQ(enabled(s), (V{CalibAction::Start, CalibAction::FaultReset, CalibAction::Save, CalibAction::SaveFactory,
                          CalibAction::RestoreFactory, CalibAction::ReadResults}));
  EXPECT_TRUE(enabled(s, false).empty()) << "no port or no target: every button is off";

  s.phase = CalibPhase::Running;
  s.active = true;
  EXPECT_EQ(enabled(s), (V{CalibAction::Cancel, CalibAction::ReadResults}));
  s.phase = CalibPhase::SetMode;
  EXPECT_EQ(enabled(s), (V{CalibAction::Cancel, CalibAction::ReadResults})) << "a run stuck before Running can be left";
  s.phase = CalibPhase::Done;  // between two sub-modes of an All run
  s.all_mode = true;
  EXPECT_EQ(enabled(s), (V{CalibAction::Start, CalibAction::Cancel, CalibAction::ReadResults}));

  // Not active, unlike the state above: Saving itself turns Start off, while the save commands
  // stay on.
  calib::CalibState saving;
  saving.phase = CalibPhase::Saving;
  EXPECT_EQ(enabled(saving), (V{CalibAction::FaultReset, CalibAction::Save, CalibAction::SaveFactory,
                               CalibAction::RestoreFactory, CalibAction::ReadResults}));
  saving.factory_save_armed = true;
  // Index 4 counts the disabled Start and Cancel as well. Arming changes the label of this same
  // button.
  EXPECT_EQ(calib::control_buttons(saving, true)[4].label_key, "calib.btn.save_factory_confirm");
  EXPECT_EQ(calib::control_buttons(saving, true)[4].color, calib::Role::Danger);
}

TEST(CalibPageTiles, MaskChoosesOptionsAndTiles) {
  calib::CalibState s;
  // Bit n-1 stands for sub-mode n: 0x05 has bits 0 and 2, so sub-modes 1 and 3 remain. All appears
  // in the pick list but gets no tile.
  s.supported_mask = 0x05;
  s.submode = CalibSubmode::All;
  EXPECT_EQ(calib::pick_list_options(s),
            (std::vector<CalibSubmode>{CalibSubmode::All, CalibSubmode::Resistance, CalibSubmode::EncoderDir}));
  const auto tiles = calib::submode_tiles(s);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].submode, CalibSubmode::Resistance);
  EXPECT_EQ(tiles[1].submode, CalibSubmode::EncoderDir);
  EXPECT_TRUE(tiles[0].selected && tiles[1].selected) << "All selects every tile";

  // Without a mask nothing is ruled out, so all eight tiles come back.
  s.supported_mask.reset();
  s.submode = CalibSubmode::Flux;
  const auto all = calib::submode_tiles(s);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6].submode, CalibSubmode::Flux) << "order 1, 2, 3, 4, 5, 6, 8, 7";
  EXPECT_TRUE(all[6].selected);
  EXPECT_FALSE(all[0].selected);
  EXPECT_EQ(calib::tile_look(all[6]).border_width, 1.5f);
}

TEST(CalibPageResults, SignedAndUnsignedRawValues) {
  calib::CalibState s;
  s.motor_params[0] = 0xFFFFFFFF;
  // The same raw bits as slot 0, but this row is read as signed and shows -1.
  s.motor_params[5] = 0xFFFFFFFF;
  const auto cards = calib::result_cards(s);
  // ASSERT stops the test here if a card is missing, before the indexing below goes out of range.
  // The cards hold 6 + 9 + 3 = 18 rows.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].rows.size(), 6u);
  EXPECT_EQ(cards[1].rows.size(), 9u);
  EXPECT_EQ(cards[2].rows.size(), 3u);
  EXPECT_EQ(cards[0].rows[0].object, "0x3011:01");
  EXPECT_EQ(cards[0].rows[0].value, "4294967295");
  EXPECT_EQ(cards[0].rows[5].value, "-1");
  EXPECT_EQ(cards[0].rows[1].value, std::nullopt) << "not read: the em dash";
  for (const auto& c : cards)
    for (const auto& r : c.rows) EXPECT_NE(r.object, "0x3012:04");
  EXPECT_EQ(calib::phase_badge(CalibPhase::Running).glyph, 0xF110);
}

}  // namespace
