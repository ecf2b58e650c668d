/*
 * Pins the built-in sample object dictionary and the sample device list. Row positions are part of
 * what is checked, because the assertions address rows by number and lookups depend on list order
 * when an index and sub-index occur twice.
 */
#include "data/od.hpp"

#include <gtest/gtest.h>

using data::AccessType;
using data::DataType;
using data::NodeState;
using data::OdCategory;

TEST(BuiltinSampleOd, ShapeAndEnds) {
  const auto od = data::builtin_sample_od();
  ASSERT_EQ(od.size(), 62u);
  EXPECT_EQ(od.front().index, 0x1000);
  EXPECT_EQ(od.front().name, "Device type");
  EXPECT_EQ(od.front().default_value, "0x00010192");
  EXPECT_EQ(od.back().index, 0x2011);
  EXPECT_EQ(od.back().sub_index, 0);
  EXPECT_EQ(od.back().name, "Encoder res.");
  EXPECT_EQ(od.back().unit, "p/rev");
  EXPECT_EQ(od[40].unit, "0.01 N\u00B7m");  // row 41, Target torque
  EXPECT_EQ(od[53].index, 0x60C2);
  EXPECT_EQ(od[53].sub_index, 1);

  for (std::size_t i = 0; i < od.size(); ++i) {
    const auto& e = od[i];
    EXPECT_FALSE(e.object_name.has_value()) << i;
    EXPECT_EQ(e.category, data::category_of(e.index)) << i;
    // The rows stand in three blocks: 0 to 33 communication, 34 to 56 drive profile, 57 to 61
    // manufacturer. Inserting a row shifts these borders and the fixed positions used in this
    // test.
    const OdCategory want = i < 34 ? OdCategory::Communication : i < 57 ? OdCategory::DriveProfile : OdCategory::Manufacturer;
    EXPECT_EQ(e.category, want) << "row " << i + 1;
    // Communication rows are not mappable, and neither is row 57, the constant text entry that
    // opens the manufacturer block.
    const bool mappable = e.category != OdCategory::Communication && i != 57;
    EXPECT_EQ(e.pdo_mappable, mappable) << "row " << i + 1;
  }
  // The oddities stay as they are.
  EXPECT_EQ(od[57].data_type, DataType::UNSIGNED8);
  EXPECT_EQ(od[57].default_value, "MOTX-402B");
  EXPECT_EQ(od[57].access, AccessType::Const);
  EXPECT_EQ(od[58].data_type, DataType::UNSIGNED32);
  EXPECT_EQ(od[58].default_value, "1.2.3");
}

TEST(BuiltinSampleOd, FirstMatchLookups) {
  const auto od = data::builtin_sample_od();
  struct Row {
    std::uint16_t index;
    std::uint8_t sub;
    const char* name;
    const char* def;
  };
  const Row rows[] = {
      {0x1017, 0, "Producer heartbeat time", "0"},
      {0x1018, 0, "Identity object (sub-index count)", "4"},
      {0x1018, 1, "Vendor ID", "0x00000000"},
      {0x1018, 3, "Revision number", "0x00000000"},
      {0x1018, 4, "Serial number", "0x00000001"},
      {0x1010, 0, "Store parameters", "0"},
      {0x1010, 4, "Save as factory defaults", "0x00000000"},
      {0x6502, 0, "Supported modes", "0x0000007F"},
  };
  for (const Row& r : rows) {
    // The lookup returns the first row that matches both keys. For 0x1017 that is "Producer
    // heartbeat time", although a later copy is named "Producer heartbeat". The assertion on the
    // pointer ends the test before a null could be dereferenced.
    const auto* e = data::find_entry(od, r.index, r.sub);
    ASSERT_NE(e, nullptr) << std::hex << r.index;
    EXPECT_EQ(e->name, r.name);
    EXPECT_EQ(e->default_value, r.def);
  }
  // A known index with an unlisted sub-index gives null, not the object's sub-index 0.
  EXPECT_EQ(data::find_entry(od, 0x1018, 5), nullptr);
  // The later copies are still in the list for the dictionary view.
  EXPECT_EQ(od[28].name, "Producer heartbeat");
  EXPECT_EQ(od[30].default_value, "0x00000BEE");
}

TEST(SampleDevices, FourNodesInOrder) {
  const auto nodes = data::sample_devices();
  ASSERT_EQ(nodes.size(), 4u);
  // Node IDs run from 1 without gaps, so position 3 is node 4.
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].node_id, i + 1);
  EXPECT_EQ(nodes[0].name, "X-axis servo");
  EXPECT_EQ(nodes[2].state, NodeState::PreOperational);
  EXPECT_EQ(nodes[3].name, "Spindle");
  EXPECT_EQ(nodes[3].model, "MOTX-402C");
  EXPECT_EQ(nodes[3].state, NodeState::Stopped);
  EXPECT_EQ(nodes[3].last_emcy, 0x3110);
}
