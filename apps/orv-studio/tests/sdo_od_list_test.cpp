/*
 * Checks how the object dictionary list is filtered, grouped, measured and drawn. Most tests hand
 * a flat vector of entries to free functions in sdo and compare rows, pixel heights or texts. Rows
 * refer to entries by position in that vector, so the order in which a test builds its entries is
 * part of what it expects. The OdListApp tests go through the whole application instead: they set
 * sidebar or dictionary state, then either send a message that does nothing and look at the
 * returned task, or query the application directly.
 */
#include "sdo/od_list.hpp"

#include <map>

#include <gtest/gtest.h>

#include "sdo/sidebar.hpp"
#include "support/app_fixture.hpp"
#include "support/od_entry.hpp"

namespace {

using data::AccessType;
using data::DataType;
using data::OdCategory;

// ---- filter ----------------------------------------------------------------------------------

TEST(OdEntryMatches, NameIndexAndSubIndexForms) {
  struct Case {
    std::uint16_t index;
    std::uint8_t sub;
    const char* filter;
    bool want;
  };
  // Every row is named Controlword, so the word filters test the name and the digit filters test
  // the index. "0x10" matches as the start of the four-digit index (1000, 10FF) or as the whole
  // number (0010), but not in the middle, as in 2010. The sub-index is compared as two hex digits:
  // "1018:0" takes 00 and 0F and leaves out 10. A filter of blanks matches everything.
  const Case cases[] = {
      {0x1000, 0, "0x10", true},   {0x10FF, 0, "0x10", true},  {0x0010, 0, "0x10", true},
      {0x1100, 0, "0x10", false},  {0x2010, 0, "0x10", false}, {0x1018, 0x00, "1018:0", true},
      {0x1018, 0x0F, "1018:0", true}, {0x1018, 0x10, "1018:0", false}, {0x60A0, 0, "60A0", true},
      {0x60A0, 0, "  60a0\t", true},  {0x6040, 0, "control", true},   {0x6040, 0, "CONTROL", true},
      {0x6040, 0, "status", false},  {0x6040, 0, "   ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + std::string(" on ") + std::to_string(c.index) + ":" + std::to_string(c.sub));
    EXPECT_EQ(sdo::od_entry_matches(od_entry(c.index, c.sub, "Controlword"), c.filter), c.want);
  }
  // U+3000 is the ideographic space and U+00A0 the no-break space; trimming ASCII blanks alone
  // would leave both in the filter and match nothing.
  EXPECT_TRUE(sdo::od_entry_matches(od_entry(0x6040, 0, "Controlword"), "\u3000control\u00A0"))
      << "Unicode white space is trimmed";
}

// ---- grouping ----------------------------------------------------------------------------------

class OdGroups : public ::testing::Test {
 protected:
  // 0x1000 (plain), 0x1018 (object with subs 0..4), 0x6040 twice at sub 0, 0x0001 and 0xA000.
  void SetUp() override {
    // Expected positions in the tests below are offsets into this vector: 0 is 0x0001, 1 is
    // 0x1000, 2 to 6 are 0x1018 subs 0 to 4, 7 and 8 are the two 0x6040 entries, and 9 is 0xA000.
    // Inserting an entry shifts them all.
    entries = {od_entry(0x0001, 0, "Low"),        od_entry(0x1000, 0, "Device type"), od_entry(0x1018, 0, "Count"),
               od_entry(0x1018, 1, "Vendor id"),  od_entry(0x1018, 2, "Product"),     od_entry(0x1018, 3, "Revision"),
               od_entry(0x1018, 4, "Serial"),     od_entry(0x6040, 0, "Controlword"), od_entry(0x6040, 0, "Duplicate"),
               od_entry(0xA000, 0, "High")};
    // The group title comes from the object name on the sub 0 entry, not from that entry's own
    // name, which is Count.
    entries[2].object_name = "Identity";
  }
  std::vector<data::OdEntry> entries;
};

TEST_F(OdGroups, SectionsGroupsAndDuplicates) {
  // The last argument is the set of expanded indexes; empty means that each group is closed and
  // stands as a single header row.
  const auto comm = sdo::build_od_groups(entries, OdCategory::Communication, "", {});
  ASSERT_EQ(comm.size(), 2u) << "0x1000 and the closed 0x1018 header";
  EXPECT_EQ(comm[0].position, 1u);
  EXPECT_EQ(comm[1].kind, sdo::OdRow::Kind::Header);
  EXPECT_EQ(comm[1].title, "Identity");
  // The header says 4 although opening the group lists five rows, subs 0 to 4.
  EXPECT_EQ(comm[1].count, 4u);
  EXPECT_FALSE(comm[1].expanded);

  // Opening 0x1018 gives 0x1000, the header and five members, 1 + 1 + 5 = 7 rows, so the last one
  // is sub 4 at position 6.
  const auto open = sdo::build_od_groups(entries, OdCategory::Communication, "", {0x1018});
  ASSERT_EQ(open.size(), 7u);
  EXPECT_TRUE(open[1].expanded);
  EXPECT_TRUE(open[2].in_group);
  EXPECT_EQ(open[6].position, 6u);

  // Two entries alone do not make a group: with both at sub 0 there is no header, and position 7
  // is kept while 8 is dropped.
  const auto drive = sdo::build_od_groups(entries, OdCategory::DriveProfile, "", {});
  ASSERT_EQ(drive.size(), 1u) << "two entries of one index at sub-index 0 show only the first";
  EXPECT_EQ(drive[0].position, 7u);

  const auto manu = sdo::build_od_groups(entries, OdCategory::Manufacturer, "", {});
  ASSERT_EQ(manu.size(), 2u) << "0x0001 and 0xA000 are manufacturer objects";
  EXPECT_EQ(manu[0].position, 0u);
  EXPECT_EQ(manu[1].position, 9u);
}

TEST_F(OdGroups, FilterOpensGroupsAndKeepsTheirCount) {
  // Only 0x1018:02 carries this word. Its header comes along to give it a parent and still counts
  // the whole object, not the matches.
  const auto by_sub = sdo::build_od_groups(entries, OdCategory::Communication, "product", {});
  ASSERT_EQ(by_sub.size(), 2u) << "header and the one matching member";
  EXPECT_TRUE(by_sub[0].expanded) << "filtered groups are open whatever the expanded set";
  EXPECT_EQ(by_sub[0].count, 4u);
  EXPECT_EQ(by_sub[1].position, 4u);

  // The title matches without regard to case, and then the members need no match of their own: one
  // header plus five members. 0x1000 drops out.
  const auto by_title = sdo::build_od_groups(entries, OdCategory::Communication, "IDENT", {});
  EXPECT_EQ(by_title.size(), 6u) << "a matching title keeps every member";

  EXPECT_TRUE(sdo::build_od_groups(entries, OdCategory::Communication, "nothing", {}).empty());
  EXPECT_EQ(sdo::build_od_groups(entries, OdCategory::Communication, "  ", {}),
            sdo::build_od_groups(entries, OdCategory::Communication, "", {}))
      << "a filter of spaces is no filter";
}

// ---- geometry ----------------------------------------------------------------------------------

TEST_F(OdGroups, HeightVisibleRowsAndPinnedHeader) {
  // The flags mark collapsed sections, so the default, all false, leaves every section open.
  const sdo::SectionFlags open{};
  // Sections: comm 34 + 2 rows, drive 34 + 1 row, manu 34 + 2 rows.
  EXPECT_FLOAT_EQ(sdo::od_list_content_height(entries, open, "", {}), 3 * 34 + 5 * 40);
  // Collapsing the first section removes its two rows but not its 34 pixel header: 302 becomes
  // 222.
  EXPECT_FLOAT_EQ(sdo::od_list_content_height(entries, {true, false, false}, "", {}), 3 * 34 + 3 * 40);
  // With no entries the section headers go too, so the height is 0 and not 3 * 34.
  EXPECT_FLOAT_EQ(sdo::od_list_content_height({}, open, "", {}), 0);

  // Without a viewport everything but headers counts; a header row (0x1018) is never listed.
  EXPECT_EQ(sdo::visible_od_positions(entries, open, "", 0, std::nullopt, {}),
            (std::vector<std::size_t>{1, 7, 0, 9}));
  // Rows: 0x1000 34..74, the 0x1018 header 74..114, 0x6040 148..188, 0x0001 222..262, 0xA000 262..302.
  EXPECT_EQ(sdo::visible_od_positions(entries, open, "", 300, 10.0f, {}), (std::vector<std::size_t>{0, 9}))
      << "lower edge 220";
  // The viewport is widened by 80 pixels, two rows, on either side. From 0 to 100 it reaches 180,
  // which takes in 0x6040 at 148 and leaves out 0x0001 at 222.
  EXPECT_EQ(sdo::visible_od_positions(entries, open, "", 100, 0.0f, {}), (std::vector<std::size_t>{1, 7}))
      << "upper edge 180";
  // With the middle section collapsed, 0x0001 moves up from 222 to 182, still just past the edge
  // at 180.
  EXPECT_EQ(sdo::visible_od_positions(entries, {false, true, false}, "", 100, 0.0f, {}),
            (std::vector<std::size_t>{1}))
      << "a collapsed section's rows are skipped";

  const auto sections = sdo::build_sections(entries, "", {});
  // An open first section is 34 + 2 * 40 = 114 high. A section is pinned from its own top edge up
  // to, but not including, the next one's: 113.9 still gives section 0, 114 gives 1, and 114 + 74
  // = 188 gives 2.
  const float h0 = sdo::section_height(sections[0], false);
  EXPECT_EQ(sdo::pinned_section(sections, open, 0), 0);
  EXPECT_EQ(sdo::pinned_section(sections, open, h0 - 0.1f), 0);
  EXPECT_EQ(sdo::pinned_section(sections, open, h0), 1);
  EXPECT_EQ(sdo::pinned_section(sections, open, h0 + sdo::section_height(sections[1], false)), 2);
  // An empty dictionary has no section to pin, even with the scroll at 0.
  EXPECT_EQ(sdo::pinned_section(sdo::build_sections({}, "", {}), open, 0), std::nullopt);

  // Items 0 to 2 are the first section with 0x1000 and the 0x1018 header. The collapsed section is
  // item 3 alone, so the next section header follows directly as item 4.
  const auto items = sdo::flatten(sections, {false, true, false});
  ASSERT_EQ(items.size(), 3u + 2u + 2u) << "a collapsed section keeps only its header";
  EXPECT_EQ(items[3].kind, sdo::OdListItem::Kind::Section);
  EXPECT_EQ(items[4].kind, sdo::OdListItem::Kind::Section);
}

// Arguments are content height, scroll offset and viewport height. The furthest valid offset here
// is 1000 - 200 = 800; an empty result means no scroll command is needed. The half pixel of
// tolerance keeps rounding from causing scrolls: 800.5 stays, 800.6 goes back to 800. When the
// content is shorter than the viewport the limit is 0, not negative.
TEST(OdScrollClamp, ScrollsOnlyForMoreThanHalfAPixel) {
  EXPECT_EQ(sdo::clamped_scroll(1000, 900, 200), 800.0f);
  EXPECT_EQ(sdo::clamped_scroll(1000, 800.5f, 200), std::nullopt);
  EXPECT_EQ(sdo::clamped_scroll(1000, 800.6f, 200), 800.0f);
  EXPECT_EQ(sdo::clamped_scroll(100, 50, 200), 0.0f) << "content shorter than the viewport";
  EXPECT_EQ(sdo::clamped_scroll(1000, 100, 200), std::nullopt);
}

class OdListApp : public AppFixture {};

TEST_F(OdListApp, ClampAfterCollapseScrollsTheListOnce) {
  // Each index occurs once, at sub 0, so there are 30 plain rows and no group header.
  for (std::uint16_t i = 0; i < 30; ++i) app_.dict.od_entries.push_back(od_entry(0x2000 + i, 0));
  app_.sidebar.od_list_scroll = {900, 300.0f};  // content 34 + 1200
  // Flag 2 is the manufacturer section, the only one with entries. Collapsed, it leaves 34 pixels
  // in a 300 pixel viewport, so the offset of 900 has to go back to 0.
  app_.sidebar.od_groups_collapsed[2] = true;
  app_.sidebar.od_scroll_clamp = true;
  // The message itself does nothing; the clamp request is served after any update, which clears
  // the flag and stores the new content height.
  const auto task = app_.update(Message::Noop{});
  ASSERT_TRUE(std::holds_alternative<Task::ScrollTo>(task.v));
  EXPECT_EQ(std::get<Task::ScrollTo>(task.v).widget, std::string(kOdListWidgetId));
  EXPECT_FLOAT_EQ(std::get<Task::ScrollTo>(task.v).y, 0);
  EXPECT_FLOAT_EQ(app_.sidebar.od_content_height, 34);
  EXPECT_FALSE(app_.sidebar.od_scroll_clamp);
  EXPECT_TRUE(std::holds_alternative<Task::None>(app_.update(Message::Noop{}).v)) << "one-shot";
}

// The requested row number becomes part of the widget id, so the id given to the row's input has
// to keep the same form.
TEST_F(OdListApp, EditorRequestFocusesAndSelects) {
  app_.sidebar.editor_focus_request = 12;
  const auto task = app_.update(Message::Noop{});
  ASSERT_TRUE(std::holds_alternative<Task::FocusAndSelectAll>(task.v));
  EXPECT_EQ(std::get<Task::FocusAndSelectAll>(task.v).widget, "sdo-edit-12");
}

TEST_F(OdListApp, PdoListOfANodeIsTheTargetsParkedOrTheBaseline) {
  // Three different numbers keep the lists unequal, so each comparison below shows which list was
  // returned.
  data::PdoConfig a, b, c;
  a.number = 1;
  b.number = 2;
  c.number = 3;
  app_.dict.pdo_configs = {a};
  app_.dict.pdo_defaults = {b};
  app_.dict.parked_states[7].pdo_configs = {c};
  EXPECT_EQ(app_.pdo_configs_for_node(5), app_.dict.pdo_defaults) << "no target: never the working list";
  // Once node 5 is the target it gets the working list. Node 7 gets the list parked for it, and
  // node 9, neither target nor parked, falls back to the defaults.
  app_.dict.target = NodeTarget::known(5);
  EXPECT_EQ(app_.pdo_configs_for_node(5), app_.dict.pdo_configs);
  EXPECT_EQ(app_.pdo_configs_for_node(7), app_.dict.parked_states[7].pdo_configs);
  EXPECT_EQ(app_.pdo_configs_for_node(9), app_.dict.pdo_defaults);
}

TEST_F(OdListApp, PollReadsTheRowsTheListShows) {
  app_.dict.od_entries = {od_entry(0x1000, 0), od_entry(0x1018, 0), od_entry(0x1018, 1), od_entry(0x6041, 0)};
  // Offset 0 and a 200 pixel viewport reach 280 with the margin. With 0x1018 open, the 0x6041 row
  // lies at 228 to 268 and is still polled.
  app_.sidebar.od_list_scroll = {0, 200.0f};
  EXPECT_EQ(app_.visible_poll_rows(), (std::vector<std::size_t>{0, 3})) << "a closed group hides its members";
  app_.sidebar.od_expanded = {0x1018};
  EXPECT_EQ(app_.visible_poll_rows(), (std::vector<std::size_t>{0, 1, 2, 3}));
  // The filter applies to polling as well: 0x1018 is still in the expanded set, yet its members
  // are no longer read.
  app_.sidebar.od_filter_text = "6041";
  EXPECT_EQ(app_.visible_poll_rows(), (std::vector<std::size_t>{3}));
}

// ---- entry rows ----------------------------------------------------------------------------------

TEST(OdEntryRow, InputsMarksAndPresses) {
  // A write-only row can be typed into but not read by a press; read-only and constant rows are
  // the reverse for input. A string row gets no input even when it is writable.
  EXPECT_TRUE(sdo::shows_value_input(od_entry(1, 0, "", AccessType::Wo)));
  EXPECT_FALSE(sdo::readable_on_press(od_entry(1, 0, "", AccessType::Wo)));
  EXPECT_FALSE(sdo::shows_value_input(od_entry(1, 0, "", AccessType::Ro)));
  EXPECT_FALSE(sdo::shows_value_input(od_entry(1, 0, "", AccessType::Const)));
  EXPECT_FALSE(sdo::shows_value_input(od_entry(1, 0, "", AccessType::Rw, DataType::VISIBLE_STRING)));
  EXPECT_TRUE(sdo::readable_on_press(od_entry(1, 0, "", AccessType::Ro)));

  const auto rw = od_entry(1, 0);
  using M = sdo::ReadMark;
  // A connected, readable row with neither later flag set is marked Unknown. The third argument
  // clears the mark and the fourth turns it into Polling. A write-only row has no mark, since no
  // read could settle it.
  EXPECT_EQ(sdo::read_mark(rw, true, false, false), M::Unknown);
  EXPECT_EQ(sdo::read_mark(rw, false, false, false), M::None) << "no dot while disconnected";
  EXPECT_EQ(sdo::read_mark(rw, true, true, false), M::None);
  EXPECT_EQ(sdo::read_mark(rw, true, false, true), M::Polling);
  EXPECT_EQ(sdo::read_mark(od_entry(1, 0, "", AccessType::Wo), true, false, false), M::None);
}

TEST(OdEntryRow, ValueTextHasTheFormOfARead) {
  // EDS defaults come as the file writes them, reads through format_scalar: a row shows one form.
  struct Case {
    DataType type;
    const char* stored;
    const char* shown;
  };
  // Hex text is taken as the raw bits of the type: 0xFFFF is -1 as INTEGER16, and 0x3FC00000 is
  // the IEEE 754 pattern of 1.5. Text that does not parse, and any string type, passes through
  // unchanged, so "0x10" in a string row stays as it is.
  const Case cases[] = {
      {DataType::UNSIGNED32, "0x00010192", "65938"}, {DataType::UNSIGNED32, "0x00000080", "128"},
      {DataType::UNSIGNED32, "65938", "65938"},      {DataType::INTEGER16, "0xFFFF", "-1"},
      {DataType::INTEGER8, "-5", "-5"},              {DataType::BOOLEAN, "0x1", "1"},
      {DataType::REAL32, "0x3FC00000", "1.500"},     {DataType::REAL32, "1.5", "1.500"},
      {DataType::UNSIGNED16, "", ""},                {DataType::UNSIGNED16, "n/a", "n/a"},
      {DataType::VISIBLE_STRING, "0x10", "0x10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(sdo::value_text(od_entry(1, 0, "", AccessType::Ro, c.type, c.stored)), c.shown);
  }
  // COB-IDs read in hexadecimal however they came in (EDS text, a read's decimal); their
  // neighbours keep the decimal form.
  struct CobCase {
    std::uint16_t index;
    std::uint8_t sub;
    const char* stored;
    const char* shown;
  };
  // Whether a value is a COB-ID depends on index and sub together: 0x1800:01 is one, 0x1800:02 is
  // not. The hex form has at least three digits, so 129 becomes 0x081, and the high bit of
  // 0x80000201 is kept.
  for (const auto& c : {CobCase{0x1800, 1, "385", "0x181"}, CobCase{0x1400, 1, "0x80000201", "0x80000201"},
                        CobCase{0x1014, 0, "129", "0x081"}, CobCase{0x1005, 0, "128", "0x080"},
                        CobCase{0x1200, 2, "1409", "0x581"}, CobCase{0x1800, 2, "254", "254"},
                        CobCase{0x1A00, 1, "1614807056", "1614807056"}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(sdo::value_text(od_entry(c.index, c.sub, "", AccessType::Rw, DataType::UNSIGNED32, c.stored)), c.shown);
  }
  // The input shows a typed text as typed, and the value in the same form as the text rows.
  const std::map<std::size_t, std::string> typed{{0, "0x1F"}};
  sdo::RowContext ctx;
  // The context only points at the typed texts, so the map must outlive it. Keys are row
  // positions: row 0 has a typed text, row 1 does not and shows its stored value.
  ctx.buffers = &typed;
  const auto rw = od_entry(1, 0, "", AccessType::Rw, DataType::UNSIGNED32, "0x00000080");
  EXPECT_EQ(ctx.input_text(0, rw), "0x1F");
  EXPECT_EQ(ctx.input_text(1, rw), "128");
}

}  // namespace
