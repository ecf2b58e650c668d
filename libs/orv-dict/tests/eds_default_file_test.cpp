// The default dictionary res/CiA402.eds against the built-in sample dictionary and PDO layout.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "data/od.hpp"
#include "data/pdo.hpp"
#include "eds/library.hpp"
#include "eds/model.hpp"
#include "eds/reader.hpp"

namespace {

// Holds the shipped dictionary CiA402.eds against the data built into the program. One test scans
// the folder of the file and wants no warning and the expected identity. The other two parse it
// through load(), then compare its entries with data::builtin_sample_od and its PDOs with
// data::default_pdo_layout. Where a difference is accepted, the test itself carries the accepted
// value, so a change to the file, the sample or the layout has to be matched here.
const std::filesystem::path kFile = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";

// Uses EXPECT because a gtest ASSERT needs a function that returns void. After a failed parse the
// caller gets an empty EdsFile and goes on to its own checks.
eds::EdsFile load() {
  auto f = eds::parse_eds(kFile);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
  return f ? std::move(*f) : eds::EdsFile{};
}

}  // namespace

TEST(DefaultEdsFile, LoadsIntoTheLibraryWithoutWarning) {
  std::ostringstream warnings;
  std::set<std::string> seen;
  std::vector<eds::EdsLibraryEntry> entries;
  eds::scan_eds_library(kFile.parent_path(), seen, entries, warnings);
  EXPECT_EQ(warnings.str(), "");
  // The folder has to hold exactly one loadable file; a wrong count ends the test before entry 0
  // is read.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file_name, "CiA402.eds");
  EXPECT_EQ(entries[0].identity,
            (eds::EdsIdentity{.vendor = 0xBEE, .product = 0x00402B00, .revision = 0x00010003, .serial = 0x20240731}));
  const auto nodes = eds::eds_device_nodes(entries[0].eds);
  EXPECT_EQ(nodes[0].model, "MOTX-402B");
}

TEST(DefaultEdsFile, AgreesWithTheSampleDictionary) {
  const auto f = load();
  const auto entries = eds::od_entries(f, 1);
  const auto sample = data::builtin_sample_od();

  // Rows 18 to 23 are superseded by their later copies (rows 29 to 34) in the sample itself; the
  // file is a valid EDS where the sample has a text in a numeric type or a count of the wrong type.
  const std::set<std::size_t> superseded = {17, 18, 19, 20, 21, 22};
  struct Deviation {
    std::uint16_t index;
    std::uint8_t sub;
    data::DataType type;
    const char* def;
    bool pdo;
  };
  const Deviation deviations[] = {
      {0x1010, 0, data::DataType::UNSIGNED8, "0x04", false},  // highest sub-index, sub 4 exists
      {0x1011, 0, data::DataType::UNSIGNED8, "0x04", false},
      {0x1016, 0, data::DataType::UNSIGNED8, "0x01", false},  // entry count, not a 32-bit value
      {0x2000, 0, data::DataType::VISIBLE_STRING, "MOTX-402B", false},
      {0x2001, 0, data::DataType::VISIBLE_STRING, "1.2.3", false},
      {0x2002, 0, data::DataType::VISIBLE_STRING, "Rev.B", false},
  };
  // Goes from the sample to the file, so the file may hold further entries. Messages count rows
  // from 1: i = 17 is row 18.
  for (std::size_t i = 0; i < sample.size(); ++i) {
    if (superseded.count(i)) continue;
    const auto& want = sample[i];
    const auto* got = data::find_entry(entries, want.index, want.sub_index);
    ASSERT_NE(got, nullptr) << "row " << i + 1;
    EXPECT_EQ(got->name, want.name) << "row " << i + 1;
    EXPECT_EQ(got->access, want.access) << "row " << i + 1;
    EXPECT_EQ(got->category, want.category) << "row " << i + 1;
    // Stays null for a row without a deviation, and the sample then gives type, default and
    // mappability. Name, access and category have no exceptions.
    const Deviation* dev = nullptr;
    for (const auto& d : deviations) {
      if (d.index == want.index && d.sub == want.sub_index) dev = &d;
    }
    EXPECT_EQ(got->data_type, dev ? dev->type : want.data_type) << "row " << i + 1;
    EXPECT_EQ(got->default_value, dev ? dev->def : want.default_value) << "row " << i + 1;
    EXPECT_EQ(got->pdo_mappable, dev ? dev->pdo : want.pdo_mappable) << "row " << i + 1;
  }
  EXPECT_EQ(data::find_entry(entries, 0x1018, 3)->name, "Revision");
  EXPECT_EQ(data::find_entry(entries, 0x1018, 0)->object_name, "Identity object");
  EXPECT_EQ(eds::eds_supported_modes(f), 0x7Fu);
}

TEST(DefaultEdsFile, PdosFollowTheDefaultLayout) {
  const auto f = load();
  // 1 and 127 are the ends of the CANopen node-ID range; COB-IDs that depend on the node must come
  // out right at both.
  for (std::uint8_t node : {1, 5, 127}) {
    auto pdos = eds::eds_default_rpdos(f, node);
    const auto t = eds::eds_default_tpdos(f, node);
    pdos.insert(pdos.end(), t.begin(), t.end());
    ASSERT_EQ(pdos.size(), 8u);
    for (const auto& want : data::default_pdo_layout(node)) {
      // Pairs by kind and number, so the order in which the PDOs come back does not matter.
      const data::PdoConfig* got = nullptr;
      for (const auto& p : pdos) {
        if (p.kind == want.kind && p.number == want.number) got = &p;
      }
      ASSERT_NE(got, nullptr);
      const std::string name = data::to_string(want);
      if (name == "RPDO2") {
        // The file maps whole objects only: Profile velocity (32 bits) does not fit beside them.
        auto trimmed = want;
        // Relies on Profile velocity being the last mapping of RPDO2 in the default layout; the
        // rest of the PDO must still be equal.
        trimmed.mappings.pop_back();
        EXPECT_EQ(*got, trimmed) << name;
      } else {
        EXPECT_EQ(*got, want) << name;
      }
    }
  }
}
