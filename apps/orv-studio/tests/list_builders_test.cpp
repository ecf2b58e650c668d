/*
 * Pins down the helpers that turn plain data into the rows and texts of the studio's lists. Each
 * test passes literal input and compares the whole result, so order and fallback values count as
 * much as content. No application object or state is involved.
 */
#include "list_builders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ListBuilders, EmptyInEmptyOut) {
  EXPECT_TRUE(maint_log_lines({}).empty());
  EXPECT_TRUE(node_id_texts({}).empty());
  EXPECT_EQ(join_node_ids({}), "");
  EXPECT_TRUE(stream_mapping_entries({}, {}).empty());
  // The predicate accepts everything, so the empty result can come only from the empty list of
  // stacks.
  EXPECT_TRUE(run_scripts(std::vector<int>{}, std::map<int, int>{}, [](int) { return true; }).empty());
}

TEST(ListBuilders, TextsKeepTheirOrder) {
  const auto lines = maint_log_lines({"b", "a"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (TextLine{"b", 12, 1.3f}));
  // The IDs are bytes, so this also guards against writing them as characters instead of decimal
  // numbers.
  const std::uint8_t ids[] = {5, 127, 0, 12};
  EXPECT_EQ(node_id_texts(ids), (std::vector<std::string>{"5", "127", "0", "12"}));
  EXPECT_EQ(join_node_ids(ids), "5,127,0,12");
}

TEST(StreamMappingEntries, TakesNameAndTypeFromSubIndexZeroElseFallsBack) {
  // The type is fixed to INTEGER32, which no fallback below yields, so a type taken from the
  // dictionary can be told from a guessed one.
  const auto entry = [](std::string name, std::uint16_t index, std::uint8_t sub) {
    data::OdEntry e;
    e.name = std::move(name);
    e.index = index;
    e.sub_index = sub;
    e.data_type = data::DataType::INTEGER32;
    return e;
  };
  const std::vector<data::OdEntry> od{entry("Target position", 0x607A, 1), entry("Target velocity", 0x60FF, 0)};
  const std::pair<std::uint16_t, std::uint8_t> objects[] = {
      {0x607A, 32}, {0x60FF, 16}, {0x2000, 24}, {0x2001, 8}, {0x2002, 16}};
  const auto got = stream_mapping_entries(od, objects);
  using T = data::DataType;
  // Without an entry at sub-index 0 the name is built from the index and the type from the bit
  // length: 32 and 16 give the unsigned type of that size, while 24 ends up as UNSIGNED8.
  const std::vector<data::PdoMappingEntry> want{
      {"0x607A:00", 0x607A, 0, T::UNSIGNED32, 32},  // held only at sub-index 1
      {"Target velocity", 0x60FF, 0, T::INTEGER32, 16},  // the pair's length, not the type's
      {"0x2000:00", 0x2000, 0, T::UNSIGNED8, 24},
      {"0x2001:00", 0x2001, 0, T::UNSIGNED8, 8},
      {"0x2002:00", 0x2002, 0, T::UNSIGNED16, 16},
  };
  EXPECT_EQ(got, want);
}

TEST(RunScripts, KeepsFlagHatStacksInOrderAndSkipsMissingRoots) {
  enum class Kind { WhenFlag, Wait };
  const std::map<std::string, Kind> blocks{{"a", Kind::WhenFlag}, {"b", Kind::Wait}, {"c", Kind::WhenFlag}};
  // Deliberately not in key order: a result built by walking the map would give a before c. The
  // root "gone" has no block and must be skipped without failing the lookup.
  const std::vector<std::string> stacks{"c", "gone", "b", "a"};
  const auto is_flag = [](Kind k) { return k == Kind::WhenFlag; };
  EXPECT_EQ(run_scripts(stacks, blocks, is_flag), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(run_scripts(std::vector<std::string>{"b"}, blocks, is_flag).empty()) << "a wait block is no script";
}

}  // namespace
