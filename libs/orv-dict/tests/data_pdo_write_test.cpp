/*
 * Checks the ordered list of object writes that transfers one PDO record to a device. Each step
 * carries a label, index, sub-index, size in bytes and value. The order is the point: the PDO is
 * switched off first and gets its final COB-ID last, with the mapping changed in between.
 */
#include "data/pdo_write.hpp"

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

using data::PdoKind;
using data::PdoWriteStep;

namespace {

// The step labels are translated, so the locale is set before each test and put back afterwards
// for tests that follow.
class PdoWriteSteps : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }
  void TearDown() override { i18n::set_locale("en"); }
};

}  // namespace

TEST_F(PdoWriteSteps, Tpdo1OfNode1) {
  const auto steps = data::pdo_write_steps(data::default_pdo_layout(1)[2]);
  // CANopen lets a mapping change only while the PDO is disabled and its entry count is 0, hence
  // the first two steps. Entries come next, then the real count, and clearing bit 31 of the COB-ID
  // comes last. The inhibit time goes out in units of 100 us: 2000 / 100 = 20.
  const std::vector<PdoWriteStep> want = {
      {"TPDO1, Disable PDO", 0x1800, 1, 4, 0x80000181},
      {"TPDO1, Disable mapping", 0x1A00, 0, 1, 0},
      {"Trans type", 0x1800, 2, 1, 254},
      {"Inhibit time 2000us", 0x1800, 3, 2, 20},
      {"Sync start", 0x1800, 6, 1, 0},
      {"Event timer 5ms", 0x1800, 5, 2, 5},
      {"0x6041:00 16bit", 0x1A00, 1, 4, 0x60410010},
      {"0x6064:00 32bit", 0x1A00, 2, 4, 0x60640020},
      {"TPDO1, Enable mapping \u00D72", 0x1A00, 0, 1, 2},
      {"COB-ID, Enable PDO", 0x1800, 1, 4, 0x181},
  };
  EXPECT_EQ(steps, want);
}

TEST_F(PdoWriteSteps, DisabledRpdoAndOddValues) {
  const auto layout = data::default_pdo_layout(1);
  const auto r3 = data::pdo_write_steps(layout[4]);
  // An RPDO gets no inhibit time or sync start step, and a disabled one ends with bit 31 still
  // set.
  const std::vector<PdoWriteStep> want = {
      {"RPDO3, Disable PDO", 0x1402, 1, 4, 0x80000401},
      {"RPDO3, Disable mapping", 0x1602, 0, 1, 0},
      {"Trans type", 0x1402, 2, 1, 254},
      {"Event timer 0ms", 0x1402, 5, 2, 0},
      {"RPDO3, Enable mapping \u00D70", 0x1602, 0, 1, 0},
      {"COB-ID, Keep disabled", 0x1402, 1, 4, 0x80000401},
  };
  EXPECT_EQ(r3, want);

  auto t = layout[2];
  t.inhibit_time_us = 250;
  t.mappings[1].bit_length = 1;
  const auto steps = data::pdo_write_steps(t);
  ASSERT_EQ(steps.size(), 10u);
  // The value is cut to whole units of 100 us, so 250 gives 2, while the label shows the
  // configured time.
  EXPECT_EQ(steps[3].value, 2u);
  EXPECT_EQ(steps[3].label, "Inhibit time 250us");
  EXPECT_EQ(steps[7].value, 0x60640001u);
  EXPECT_EQ(steps[7].label, "0x6064:00 1bit");
  // RPDO2 writes the entry's own length, not its type's width.
  EXPECT_EQ(data::pdo_write_steps(layout[1])[6].value, 0x60810010u);
}

TEST_F(PdoWriteSteps, LabelsFollowTheLanguage) {
  i18n::set_locale("zh-CN");
  const auto steps = data::pdo_write_steps(data::default_pdo_layout(1)[1]);
  EXPECT_EQ(steps.front().label, "RPDO2, 禁用 PDO");
  EXPECT_EQ(steps[1].label, "RPDO2, 禁用映射");
  EXPECT_EQ(steps[2].label, "Trans type");
  EXPECT_EQ(steps.back().label, "COB-ID, 启用 PDO");
}
