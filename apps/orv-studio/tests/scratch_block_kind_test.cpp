/*
 * Pins down the fixed table of block kinds and the functions that read it. The kind tests walk
 * all_kinds() and compare names, shapes, categories and default fields, then feed those defaults,
 * altered case by case, to segments() to see which fields a block shows. The field tests ask which
 * fields take decimals, name a node or offer a dropdown. Apart from the label test, which switches
 * the language and puts it back, the cases set no shared state and can run in any order.
 */
#include "scratch/document/block_kind.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orv_common/i18n.hpp"

using namespace scratch::document;

namespace {

// Keeps the field names in display order and drops segments whose field() is empty, such as text
// labels, so a whole block compares with a plain list of names.
std::vector<std::string> segment_fields(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs)
    if (const auto f = s.field()) out.emplace_back(*f);
  return out;
}

}  // namespace

TEST(BlockKindTable, NamesAndSpecsFollowTheKindNumbers) {
  ASSERT_EQ(all_kinds().size(), 14u);
  for (const BlockKind k : all_kinds()) {
    SCOPED_TRACE(std::string(name(k)));
    EXPECT_EQ(spec(k).kind, k);
    EXPECT_EQ(kind_from_name(name(k)), k);
  }
  EXPECT_EQ(name(BlockKind::EventWhenFlagClicked), "event_whenflagclicked");
  EXPECT_EQ(name(BlockKind::SensorReadStatus), "sensor_read_status");
  // One letter more than a real kind name: the lookup must match the whole name and return empty
  // otherwise.
  EXPECT_FALSE(kind_from_name("motion_starts"));
  EXPECT_EQ(spec(BlockKind::EventWhenFlagClicked).shape, BlockShape::Hat);
  EXPECT_EQ(spec(BlockKind::ControlRepeat).shape, BlockShape::CBlock);
  EXPECT_EQ(spec(BlockKind::ControlForever).shape, BlockShape::CBlock);
  EXPECT_EQ(spec(BlockKind::ControlWait).shape, BlockShape::Stack);
  EXPECT_EQ(spec(BlockKind::SensorReadStatus).category, BlockCategory::Monitor);
  // The label key names the kind while the header opens with a shorter text.
  EXPECT_EQ(spec(BlockKind::MotionSetTarget).label_key, "scratch.block.set_target");
  const auto head = segments(BlockKind::MotionSetTarget, {});
  // Stops the test on another segment type, because the next line dereferences the pointer from
  // get_if.
  ASSERT_TRUE(head[0].is<Segment::Text>());
  EXPECT_EQ(head[0].get_if<Segment::Text>()->key, "scratch.block.set");
}

TEST(BlockKindTable, NewBlocksGetTheDefaults) {
  EXPECT_EQ(default_fields(BlockKind::MotionSetTarget), (Fields{{"target", 24831.0f}, {"value", 300.0f}}));
  EXPECT_EQ(default_fields(BlockKind::ControlWait), (Fields{{"secs", 1.0f}}));
  EXPECT_EQ(default_fields(BlockKind::MotionSetTrajectory).size(), 10u);
  EXPECT_EQ(default_fields(BlockKind::MotionSetTrajectory).at("duty"), 0.5f);
  EXPECT_TRUE(default_fields(BlockKind::MotionStart).empty());
}

TEST(BlockKindSegments, TrajectoryListFollowsTheProfile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<float> profile;
    std::vector<std::string> fields;
  };
  // A missing or NaN profile acts as 0. A number outside the known profiles keeps the shared wave
  // fields but loses the specific one (phase, duty, freq_end). 1e20 fits no int, so it must be
  // clamped before conversion and then counts as out of range like 12.
  const Case cases[] = {
      {"no profile field", std::nullopt, {"profile", "vmax", "amax", "dmax"}},
      {"NaN", nan, {"profile", "vmax", "amax", "dmax"}},
      {"point-to-point", 0.0f, {"profile", "vmax", "amax", "dmax"}},
      {"sine", 1.0f, {"profile", "amplitude", "frequency", "offset", "phase", "dmax"}},
      {"2.9 truncates to square", 2.9f, {"profile", "amplitude", "frequency", "offset", "duty", "dmax"}},
      {"chirp", 9.0f, {"profile", "amplitude", "frequency", "offset", "freq_end", "dmax"}},
      {"12 is out of range", 12.0f, {"profile", "amplitude", "frequency", "offset", "dmax"}},
      {"-1 is out of range", -1.0f, {"profile", "amplitude", "frequency", "offset", "dmax"}},
      {"saturates", 1e20f, {"profile", "amplitude", "frequency", "offset", "dmax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh defaults for each case, so one case's profile cannot leak into the next.
    Fields f = default_fields(BlockKind::MotionSetTrajectory);
    if (c.profile) f["profile"] = *c.profile;
    else f.erase("profile");
    const auto segs = segments(BlockKind::MotionSetTrajectory, f);
    EXPECT_EQ(segment_fields(segs), c.fields);
    // Two leading segments include the profile field, then each further field adds a label and a
    // number: 4 names give 2 + 2 * 3 = 8, 6 names give 12.
    EXPECT_EQ(segs.size(), 2 + 2 * (c.fields.size() - 1));
  }
  // Each number follows its own label.
  const auto segs = segments(BlockKind::MotionSetTrajectory, {{"profile", 9}});
  // freq_end is the fourth field after the profile, so its label sits at 2 + 2 * 3 = 8; frequency,
  // the second, has its label at 2 + 2 * 1 = 4.
  EXPECT_EQ(segs[8], (Segment{Segment::Text{"scratch.field.freq_end"}}));
  EXPECT_EQ(segs[4], (Segment{Segment::Text{"scratch.field.freq"}}));
}

TEST(BlockKindFields, DecimalRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Of the targets tried, just 24698 makes the value whole; an absent or NaN target falls back to
  // decimal.
  EXPECT_FALSE(field_is_decimal(BlockKind::MotionSetTarget, "value", {{"target", 24698.0f}}));
  EXPECT_TRUE(field_is_decimal(BlockKind::MotionSetTarget, "value", {{"target", 24831.0f}}));
  EXPECT_TRUE(field_is_decimal(BlockKind::MotionSetTarget, "value", {{"target", 24689.0f}}));
  EXPECT_TRUE(field_is_decimal(BlockKind::MotionSetTarget, "value", {{"target", nan}}));
  EXPECT_TRUE(field_is_decimal(BlockKind::MotionSetTarget, "value", {}));
  EXPECT_FALSE(field_is_decimal(BlockKind::MotionSetTarget, "target", {}));
  EXPECT_TRUE(field_is_decimal(BlockKind::ControlWait, "secs", {}));
  EXPECT_FALSE(field_is_decimal(BlockKind::ControlRepeat, "times", {}));
  for (const BlockKind k : all_kinds()) EXPECT_TRUE(field_is_decimal(k, "no_such_field", {})) << name(k);
}

TEST(BlockKindFields, KeysNodeFieldsAndDropdowns) {
  EXPECT_FALSE(field_key(BlockKind::MotionSetTarget, "scratch.block.to"));
  EXPECT_EQ(field_key(BlockKind::MotionSetTarget, "value"), "value");
  // The whole static list counts, whatever the block's profile.
  EXPECT_EQ(field_key(BlockKind::MotionSetTrajectory, "freq_end"), "freq_end");
  EXPECT_FALSE(field_key(BlockKind::MotionStart, "value"));

  // Comparing the two booleans checks both directions: the hat block's "node" must be a node
  // field, and no other default may be.
  for (const BlockKind k : all_kinds())
    for (const auto& d : spec(k).defaults)
      EXPECT_EQ(is_node_field(k, d.name), k == BlockKind::EventWhenFlagClicked && d.name == "node") << name(k);

  const auto modes = dropdown_options(BlockKind::MotorSetMode, "mode");
  ASSERT_TRUE(modes);
  std::vector<float> values;
  for (const auto& o : *modes) values.push_back(o.value);
  // There is no 5, so an option's position is not its value: index 5 holds 6.
  EXPECT_EQ(values, (std::vector<float>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(dropdown_options(BlockKind::ControlWait, "secs"));
  EXPECT_EQ(dropdown_options(BlockKind::MotionWaitFor, "cond")->size(), 4u);
}

TEST(BlockCategoryLabel, FollowsTheLanguage) {
  i18n::set_locale("en");
  EXPECT_EQ(label(BlockCategory::Monitor), "Sensing");
  i18n::set_locale("zh-CN");
  EXPECT_EQ(label(BlockCategory::Monitor), "监测");
  EXPECT_EQ(label(BlockCategory::Event), "事件");
  // Restores English for later tests in this process; the checks above are non-fatal, so this runs
  // even when one fails.
  i18n::set_locale("en");
}
