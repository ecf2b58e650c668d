/*
 * Checks the functions behind the PDO page without an application or a bus: they take a PDO
 * configuration, an object dictionary and a few flags, and return texts, row fills, candidate
 * lists and bar segments. The fixture holds one dictionary whose entries differ in index range,
 * access, type and mappable flag; candidates refer to it by position, so its order shows in the
 * expected lists. The last two groups stand apart from the fixture: label fitting by pixel width,
 * and the path from EDS text to what the editor offers.
 */
#include "pdo/pdo_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eds/model.hpp"
#include "orv_common/i18n.hpp"

namespace {

using data::AccessType;
using data::DataType;
using data::PdoKind;

// The category is computed from the index, so a test entry cannot claim one that its range
// contradicts.
data::OdEntry od(std::uint16_t index, std::uint8_t sub, std::string name, DataType type, AccessType access,
                 bool mappable = true) {
  data::OdEntry e;
  e.index = index;
  e.sub_index = sub;
  e.name = std::move(name);
  e.data_type = type;
  e.access = access;
  e.pdo_mappable = mappable;
  e.category = data::category_of(index);
  return e;
}

// The sub-index is fixed at 0, and the bit length is passed apart from the type, so the caller has
// to keep the two in step.
data::PdoMappingEntry mapped(std::uint16_t index, std::string name, DataType type, std::uint8_t bits) {
  return {std::move(name), index, 0, type, bits};
}

data::PdoConfig pdo_with(std::vector<data::PdoMappingEntry> m, PdoKind kind = PdoKind::RPDO) {
  data::PdoConfig p;
  p.kind = kind;
  p.number = 1;
  p.cob_id = 0x201;
  p.mappings = std::move(m);
  return p;
}

class PdoPage : public ::testing::Test {
 protected:
  // The locale is shared state and the expected labels are English.
  void SetUp() override { i18n::set_locale("en"); }
  // The two PDO parameters carry the mappable flag, so it takes their index range to keep them
  // out; the string is kept out by its type and the last entry by its flag. 0x6061 stands after
  // 0x607A so that a sorted list would differ from dictionary order.
  const std::vector<data::OdEntry> dict{
      od(0x1400, 1, "RPDO1 COB-ID", DataType::UNSIGNED32, AccessType::Rw),
      od(0x1A00, 1, "TPDO1 map", DataType::UNSIGNED32, AccessType::Rw),
      od(0x6040, 0, "Controlword", DataType::UNSIGNED16, AccessType::Rw),
      od(0x6041, 0, "Statusword", DataType::UNSIGNED16, AccessType::Ro),
      od(0x6060, 0, "Modes of operation", DataType::INTEGER8, AccessType::Wo),
      od(0x6064, 0, "Position actual value", DataType::INTEGER32, AccessType::Ro),
      od(0x607A, 0, "Target position", DataType::INTEGER32, AccessType::Rww),
      od(0x6061, 0, "Mode display", DataType::INTEGER8, AccessType::Rwr),
      od(0x2000, 0, "Name", DataType::VISIBLE_STRING, AccessType::Rw),
      od(0x2001, 0, "Not mappable", DataType::UNSIGNED8, AccessType::Rw, false),
  };
};

TEST_F(PdoPage, ColumnsPerKind) {
  auto labels = [](PdoKind k) {
    std::vector<std::string> out;
    for (const auto& c : pdo::table_columns(k)) out.push_back(c.label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(PdoKind::RPDO), (V{"Status", "COB ID", "Trans\nType", "Event\nTimer"}));
  EXPECT_EQ(labels(PdoKind::TPDO),
            (V{"Status", "COB ID", "Trans\nType", "Inhibit\nTime", "Event\nTimer", "Sync Start\nValue"}));
  EXPECT_EQ(pdo_cell_widget_id(3, PdoField::Trans), "pdo-edit-3-trans");
}

TEST_F(PdoPage, CellsAndRowFills) {
  auto p = pdo_with({});
  p.cob_id = 0x181;
  p.transmission_type = 254;
  EXPECT_EQ(pdo::cell_text(p, PdoField::CobId), "0x181");
  EXPECT_EQ(pdo::cell_text(p, PdoField::Trans), "254");
  EXPECT_EQ(pdo::row_fill(3, 3, 4), pdo::RowFill::Selected);
  EXPECT_EQ(pdo::row_fill(4, 3, 4), pdo::RowFill::Hovered);
  EXPECT_EQ(pdo::row_fill(5, std::nullopt, std::nullopt), pdo::RowFill::Plain);
}

TEST_F(PdoPage, ActionBarDisablesWhileWritingAndShowsProgress) {
  // After the kind comes a flag without which reading is disabled, then running, done and total
  // for the read, and the same three for the write.
  const auto idle = pdo::action_bar(PdoKind::TPDO, true, false, 0, 0, false, 0, 0);
  EXPECT_TRUE(idle.read_enabled && idle.write_enabled);
  EXPECT_EQ(idle.read_label, "Read TPDO config");
  EXPECT_EQ(idle.write_label, "Write TPDO config");
  const auto writing = pdo::action_bar(PdoKind::TPDO, true, false, 0, 0, true, 2, 9);
  EXPECT_FALSE(writing.read_enabled || writing.write_enabled);
  EXPECT_EQ(writing.write_label, "Writing 2/9…");
  EXPECT_FALSE(pdo::action_bar(PdoKind::RPDO, false, false, 0, 0, false, 0, 0).read_enabled);
  // Unlike a write, a running read leaves its own button enabled.
  const auto reading = pdo::action_bar(PdoKind::RPDO, true, true, 1, 4, false, 0, 0);
  EXPECT_EQ(reading.read_label, "Reading 1/4…");
  EXPECT_TRUE(reading.read_enabled);
  EXPECT_FALSE(reading.write_enabled) << "Write is disabled while reading";
}

TEST_F(PdoPage, CandidatesFollowKindBudgetAndRanges) {
  // A candidate holds a position in the dictionary, not an index, so the list must be used with
  // the dictionary it was made from.
  auto indices = [&](std::size_t budget, PdoKind kind) {
    std::vector<std::uint16_t> out;
    for (const auto& c : pdo::mapping_candidates(dict, budget, kind)) out.push_back(dict[c.position].index);
    return out;
  };
  using V = std::vector<std::uint16_t>;
  EXPECT_EQ(indices(8, PdoKind::RPDO), (V{0x6040, 0x6060, 0x607A})) << "no ro object, no PDO parameter";
  EXPECT_EQ(indices(8, PdoKind::TPDO), (V{0x6040, 0x6041, 0x6064, 0x6061})) << "no wo object";
  // Two bytes admit the 16-bit objects exactly and shut out the 32-bit 0x6064.
  EXPECT_EQ(indices(2, PdoKind::TPDO), (V{0x6040, 0x6041, 0x6061}));
  EXPECT_TRUE(indices(0, PdoKind::TPDO).empty());
  EXPECT_EQ(pdo::mapping_candidates(dict, 8, PdoKind::RPDO)[0].label, "0x6040  Controlword · 16 bit · RW");
}

TEST_F(PdoPage, EditorLinesAndBarOfAThreeBytePdo) {
  // 16 + 8 bits use bytes 0 to 2, which leaves bytes 3 to 7 for the add line and the bar's last
  // segment.
  const auto p = pdo_with({mapped(0x6040, "Controlword", DataType::UNSIGNED16, 16),
                           mapped(0x6060, "Modes of operation", DataType::INTEGER8, 8)});
  const auto ed = pdo::mapping_editor(p, dict);
  EXPECT_EQ(ed.info, "COB-ID 0x201 · 3 B used · 5 B free · 2 entries");
  ASSERT_EQ(ed.lines.size(), 2u);
  EXPECT_EQ(ed.lines[0].bytes, "B0-1");
  EXPECT_EQ(ed.lines[1].bytes, "B2");
  // A mapping entry has no access type; the RW here is looked up in the dictionary.
  EXPECT_EQ(ed.lines[0].current, "0x6040  Controlword · 16 bit · RW");
  EXPECT_EQ(ed.add.bytes, "B3-7");
  EXPECT_FALSE(ed.add.candidates.empty());
  EXPECT_EQ(ed.add_placeholder, "Add object (≤ 5 bytes)…");

  const auto bar = pdo::free_bytes_bar(p, 800);
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ((std::vector<std::size_t>{bar[0].bytes, bar[1].bytes, bar[2].bytes}), (std::vector<std::size_t>{2, 1, 5}));
  EXPECT_EQ(bar[0].tooltip, "0x6040:00/Controlword(U16) · B0-1");
  EXPECT_EQ(bar[1].tooltip, "0x6060:00/Modes of operation(I8) · B2");
  EXPECT_EQ(bar[2].label, "5 bytes free");
  EXPECT_FALSE(bar[2].tooltip) << "a free label shown whole has no tooltip";

  // 70 px: A = 66; Controlword gets 2 × 66 / 8 − 9.5 = 7 px; the 1-byte segment 0 px.
  const auto narrow = pdo::free_bytes_bar(p, 70);
  EXPECT_EQ(narrow[1].label, "…") << "a segment of 9.5 px or less shows only the ellipsis";
  EXPECT_EQ(narrow[0].label, "…");
}

TEST_F(PdoPage, FullPdoOffersNothingToAdd) {
  // 4 + 2 + 1 + 1 bytes fill the PDO exactly, and an object mapped twice counts twice.
  const auto p = pdo_with({mapped(0x607A, "Target position", DataType::INTEGER32, 32),
                           mapped(0x6040, "Controlword", DataType::UNSIGNED16, 16),
                           mapped(0x6060, "Mode", DataType::INTEGER8, 8), mapped(0x6060, "Mode", DataType::INTEGER8, 8)});
  const auto ed = pdo::mapping_editor(p, dict);
  EXPECT_EQ(ed.add.bytes, "—");
  EXPECT_TRUE(ed.add.candidates.empty());
  EXPECT_EQ(ed.add.current, "No mappable object fits");
  // Replacing the 2-byte entry offers objects of at most 2 bytes.
  for (const auto& c : ed.lines[1].candidates) EXPECT_LE(dict[c.position].data_type.pdo_bits(), 16);
  EXPECT_EQ(pdo::free_bytes_bar(p, 800).size(), 4u) << "no free segment";

  // None of these indices is in the dictionary: used and free bytes follow from the bit lengths, 1
  // + 2 + 4 = 7.
  data::PdoConfig odd = pdo_with({mapped(1, "a", DataType::UNSIGNED8, 8), mapped(2, "b", DataType::UNSIGNED16, 16),
                                  mapped(3, "c", DataType::UNSIGNED32, 32)});
  EXPECT_EQ(odd.used_bytes(), 7u);
  EXPECT_EQ(pdo::mapping_editor(odd, dict).add.bytes, "B7") << "one free byte";
  EXPECT_EQ(pdo::free_bytes_bar(odd, 800).back().label, "1 byte free");
}

TEST(FitLabel, ExactBoundaries) {
  // "AB": A 684, B 686 thousandths of 11 px: 7.524 + 7.546 = 15.07.
  const double ab = pdo::label_width("AB");
  EXPECT_NEAR(ab, 15.07, 1e-9);
  EXPECT_EQ(pdo::fit_label("AB", ab), "AB") << "a text as wide as the room fits";
  EXPECT_EQ(pdo::fit_label("AB", ab - 0.001), "…") << "room − 11 holds no A";
  // ABA is 22.594 px wide and has to be cut; the 11 px ellipsis is set aside first, and the
  // remaining 7.524 px equal one A.
  EXPECT_EQ(pdo::fit_label("ABA", 11 + 7.524), "A…") << "the first A fits exactly what is left";
  EXPECT_EQ(pdo::fit_label("ABA", 11 + 7.523), "…");
  EXPECT_EQ(pdo::fit_label("", 0), "");
  EXPECT_NEAR(pdo::label_width("·…中é"), 3.498 + 11 + 11 + 7.7, 1e-9);
  // Three characters of 11 px need 33; 32.9 less the ellipsis leaves 21.9, room for one whole
  // character.
  EXPECT_EQ(pdo::fit_label("中文字", 32.9), "中…") << "cut between code points, never inside one";
}

// A failed parse is recorded and becomes an empty file, so the caller's size check stops the test
// instead of an empty result being dereferenced.
eds::EdsFile parse(std::string_view text) {
  auto r = eds::parse_eds_text(text);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : eds::EdsFile{};
}

// 64-bit objects (and others of a width the studio has no type for) were offered as 32-bit
// mapping candidates.
TEST(OdEntries, OnlyTypesOfAKnownWidthAreMappable) {
  // Each object states PDOMapping=1 and is read-only, so a refusal by the TPDO editor can come
  // from the type code alone.
  const std::pair<const char*, bool> types[] = {{"0x0001", true},  {"0x0004", true},  {"0x0007", true},
                                                {"0x0008", true},  {"0x0009", false}, {"0x0010", false},
                                                {"0x0011", false}, {"0x0015", false}, {"0x0016", false},
                                                {"0x001B", false}, {"", false}};
  for (const auto& [code, mappable] : types) {
    const auto e = eds::od_entries(parse(fmt::format("[2000]\nDataType={}\nAccessType=ro\nPDOMapping=1\n", code)), 1);
    ASSERT_EQ(e.size(), 1u) << code;
    EXPECT_EQ(e[0].pdo_mappable, mappable) << code;
    // What the TPDO mapping editor offers.
    EXPECT_EQ(pdo::mapping_candidates(e, 8, PdoKind::TPDO).size(), mappable ? 1u : 0u) << code;
  }
}

}  // namespace
