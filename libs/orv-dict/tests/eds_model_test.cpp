/*
 * Tests the step from a parsed EdsFile to what the program works with: dictionary entries, default
 * PDOs, device identity, node list and supported modes. Small texts go through parse() and check
 * one rule after another, with the node ID passed in where $NODEID has to be worked out. The
 * corpus tests put published files through the same functions and are skipped when the folder
 * shared/eds-corpus is not found.
 */
#include "eds/model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using data::AccessType;
using data::DataType;
using data::OdCategory;
using data::PdoKind;

namespace {

// A failed parse is recorded but does not stop the test; the empty EdsFile lets the caller run on
// to its own checks.
eds::EdsFile parse(std::string_view text) {
  auto r = eds::parse_eds_text(text);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : eds::EdsFile{};
}

// The published EDS and DCF files kept beside the checkout (shared/eds-corpus), if any.
std::optional<std::filesystem::path> corpus_dir() {
  // Climbs from the source folder towards the root and takes the first parent that holds the
  // corpus.
  for (std::filesystem::path p = ORV_SOURCE_DIR;; p = p.parent_path()) {
    if (std::filesystem::is_directory(p / "shared" / "eds-corpus")) return p / "shared" / "eds-corpus";
    // The root is its own parent, which is what ends the loop.
    if (p == p.parent_path()) return std::nullopt;
  }
}

// For a file that must be there once the corpus was found; the name in the message tells which one
// failed.
eds::EdsFile corpus_file(const std::filesystem::path& dir, const char* name) {
  auto r = eds::parse_eds(dir / name);
  EXPECT_TRUE(r.has_value()) << name;
  return r ? std::move(*r) : eds::EdsFile{};
}

}  // namespace

TEST(EdsConversions, TypeAndAccessTables) {
  // Codes 1 to 11 have types of their own. The others listed here, 0 among them, fall back to
  // UNSIGNED32, so an entry has a type in these cases too.
  const std::pair<std::uint16_t, DataType> types[] = {
      {1, DataType::BOOLEAN},   {2, DataType::INTEGER8},        {3, DataType::INTEGER16},
      {4, DataType::INTEGER32}, {5, DataType::UNSIGNED8},       {6, DataType::UNSIGNED16},
      {7, DataType::UNSIGNED32}, {8, DataType::REAL32},         {9, DataType::VISIBLE_STRING},
      {10, DataType::OCTET_STRING}, {11, DataType::UNICODE_STRING}, {0, DataType::UNSIGNED32},
      {0x0F, DataType::UNSIGNED32}, {0x15, DataType::UNSIGNED32}, {0x1B, DataType::UNSIGNED32},
      {0x0107, DataType::UNSIGNED32},
  };
  for (auto [code, t] : types) EXPECT_EQ(eds::data_type_from_code(code), t) << code;
  // Codes 0 to 6 in order; 5 and 6 both mean Const.
  const AccessType access[] = {AccessType::Ro, AccessType::Wo, AccessType::Rw, AccessType::Rww, AccessType::Rwr,
                               AccessType::Const, AccessType::Const};
  // The cast prints the code as a number; a uint8_t would be streamed as a character.
  for (std::uint8_t c = 0; c < 7; ++c) EXPECT_EQ(eds::access_from_code(c), access[c]) << int(c);
}

TEST(OdEntries, FromRecords) {
  // The sections are out of order, sub 2 of 0x1200 stands before sub 1, and $nodeid appears in
  // lower case, to show that neither order nor case matters.
  const auto f = parse(
      "[6040]\nParameterName=Controlword\nDataType=0x0006\nAccessType=rww\nPDOMapping=1\nDefaultValue=0\n"
      "[6040 ]\nParameterName=dropped\n"
      "[1014]\nParameterName=COB-ID EMCY\nDataType=0x0007\nAccessType=rw\nDefaultValue=$nodeid+0x80\n"
      "[1200]\nParameterName=Server SDO\nObjectType=0x9\n"
      "[1200sub2]\nParameterName=COB-ID server to client\nDefaultValue=0x180+$NODEID\n"
      "[1200sub1]\nParameterName=COB-ID client to server\nDefaultValue=$NODEID+0x600\n"
      "[2000]\nParameterName=Plain\nDataType=0x0007\nDefaultValue=0x180\n"
      "[2001]\nDataType=0x001B\nAccessType=const\n");
  // Node 3 goes into the defaults: $nodeid+0x80 gives 0x83, written with eight hex digits.
  const auto e = eds::od_entries(f, 3);
  ASSERT_EQ(e.size(), 7u);
  // Sorted by index then sub-index.
  EXPECT_EQ(e[0].index, 0x1014);
  EXPECT_EQ(e[0].default_value, "0x00000083");
  EXPECT_EQ(e[0].object_name, "COB-ID EMCY");
  EXPECT_EQ(e[0].category, OdCategory::Communication);
  EXPECT_EQ(e[1].index, 0x1200);  // whole-object record kept
  EXPECT_EQ(e[1].sub_index, 0);
  EXPECT_EQ(e[2].sub_index, 1);
  EXPECT_EQ(e[2].default_value, "0x00000603");
  // The object name belongs to the record of the whole object; a record read from a sub-section
  // has none.
  EXPECT_FALSE(e[2].object_name.has_value());
  EXPECT_EQ(e[3].sub_index, 2);
  EXPECT_EQ(e[3].default_value, "0x00000183");  // number first, as published files write it
  // Without $NODEID the text is not evaluated, so it keeps its three digits and is not widened to
  // eight.
  EXPECT_EQ(e[4].default_value, "0x180");       // written as it was
  EXPECT_EQ(e[4].category, OdCategory::Manufacturer);
  EXPECT_EQ(e[5].data_type, DataType::UNSIGNED32);
  EXPECT_EQ(e[5].access, AccessType::Const);
  EXPECT_EQ(e[5].unit, "");
  EXPECT_EQ(e[6].index, 0x6040);
  EXPECT_EQ(e[6].name, "Controlword");
  // [6040 ] reads as index 0 and is dropped; [6040] is there once.
  EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](const data::OdEntry& x) { return x.index == 0; }));
}

TEST(OdEntries, DriveProfileEntry) {
  const auto e = eds::od_entries(parse("[6040]\nParameterName=Controlword\nDataType=0x0006\nAccessType=rww\n"
                                       "PDOMapping=1\nDefaultValue=0\n"),
                                 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].data_type, DataType::UNSIGNED16);
  EXPECT_EQ(e[0].access, AccessType::Rww);
  EXPECT_EQ(e[0].category, OdCategory::DriveProfile);
  EXPECT_TRUE(e[0].pdo_mappable);
}

TEST(ParseEdsPdo, ValuesAndFallbacks) {
  // One text for both directions: 0x1400 and up describe the RPDOs, 0x1800 and up the TPDOs,
  // 0x1A00 the mapping of the first TPDO. What is left out tests the fallbacks.
  const auto f = parse(
      "[1400sub1]\nDefaultValue=$NODEID+0x80000200\n"
      "[1401sub1]\nDefaultValue=0x80000300+$NODEID\n"
      "[1800sub1]\nDefaultValue=$NODEID+0x180\n"
      "[1800sub2]\nDefaultValue=1\n"
      "[1800sub3]\nDefaultValue=1000\n"
      "[1800sub5]\nDefaultValue=0x10064\n"
      "[1800sub6]\nDefaultValue=abcg\n"
      "[1801sub3]\nDefaultValue=300\n"
      "[1802sub3]\nDefaultValue=70000\n"
      "[1A00]\nDefaultValue=3\n"
      "[1A00sub1]\nDefaultValue=0x60410010\n"
      "[1A00sub3]\nDefaultValue=0x60640020\n"
      "[1A00sub4]\nDefaultValue=0x20000008\n"
      "[6064]\nParameterName=Position actual value\nDataType=0x0004\n");
  const auto r = eds::eds_default_rpdos(f, 4);
  // Four PDOs come back whatever the file describes; here it has nothing for the third and fourth
  // RPDO.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, PdoKind::RPDO);
  // Bit 31 of the COB-ID means the PDO is off. 0x80000200 + 4 is 0x80000204: disabled, and 0x204
  // remains once the flag is taken away.
  EXPECT_FALSE(r[0].enabled);
  EXPECT_EQ(r[0].cob_id, 0x204u);
  // No sub-index 2 in the file, hence the default 255.
  EXPECT_EQ(r[0].transmission_type, 255);
  EXPECT_EQ(r[3].comm_index, 0x1403);
  // The fourth PDO has number 4 but offset 3: 0x1400 + 3 and 0x1600 + 3.
  EXPECT_EQ(r[3].mapping_index, 0x1603);
  EXPECT_EQ(r[3].number, 4);
  // Number first: disabled on 0x304 (it came out enabled on COB-ID 0 before).
  EXPECT_FALSE(r[1].enabled);
  EXPECT_EQ(r[1].cob_id, 0x304u);
  // Nothing in the file: COB-ID 0, disabled (it came out "COB-ID 0x000, enabled" before), type 255,
  // no mapping.
  EXPECT_FALSE(r[2].enabled);
  EXPECT_EQ(r[2].cob_id, 0u);
  EXPECT_TRUE(r[2].mappings.empty());

  const auto t = eds::eds_default_tpdos(f, 4);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(t[0].enabled);
  EXPECT_EQ(t[0].cob_id, 0x184u);
  EXPECT_EQ(t[0].transmission_type, 1);
  // The file counts the inhibit time in units of 100 µs: 1000 units are 100000 µs.
  EXPECT_EQ(t[0].inhibit_time_us, 100000u);  // held whole, no 65535 µs clamp
  // The event timer keeps the low 16 bits: 0x10064 gives 0x64, which is 100.
  EXPECT_EQ(t[0].event_timer_ms, 100);
  // abcg is neither a decimal nor a hex number, so the SYNC start value is 0.
  EXPECT_EQ(t[0].sync_start, 0);
  EXPECT_EQ(t[1].inhibit_time_us, 30000u);
  // 70000 units are held down to 65535 before the conversion, and 65535 times 100 is 6553500 µs.
  EXPECT_EQ(t[2].inhibit_time_us, 6553500u);  // a device holds at most 65535 units
  EXPECT_EQ(t[2].comm_index, 0x1802);
  EXPECT_EQ(t[2].mapping_index, 0x1A02);

  // Count 3, sub-index 2 missing: entries from 1 and 3; sub-index 4 is past the count.
  const auto& m = t[0].mappings;
  ASSERT_EQ(m.size(), 2u);
  // 0x60410010 splits into index 0x6041, sub-index 0 and 16 bits. The file has no object 0x6041,
  // so index and sub-index stand in for the name, and the type falls back to UNSIGNED32 although
  // the length is 16.
  EXPECT_EQ(m[0].name, "6041:00");
  EXPECT_EQ(m[0].data_type, DataType::UNSIGNED32);
  EXPECT_EQ(m[0].bit_length, 16);
  // 0x60640020 points to [6064], which gives both name and type.
  EXPECT_EQ(m[1].name, "Position actual value");
  EXPECT_EQ(m[1].data_type, DataType::INTEGER32);
  EXPECT_EQ(m[1].index, 0x6064);
  EXPECT_EQ(m[1].bit_length, 32);
}

TEST(EdsIdentityAndModes, FallbacksAndNodes) {
  const auto none = parse("[DeviceInfo]\nProductName=Drive\n");
  EXPECT_EQ(eds::eds_identity(none), eds::EdsIdentity{});
  EXPECT_FALSE(eds::eds_supported_modes(none).has_value());
  const auto nodes = eds::eds_device_nodes(none);
  // A file describes a device type, yet one node comes back, with ID 1 and a name even when the
  // vendor name is missing.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "Unknown");
  EXPECT_EQ(nodes[0].model, "Drive");
  EXPECT_EQ(nodes[0].node_id, 1);
  EXPECT_EQ(nodes[0].state, data::NodeState::Operational);
  EXPECT_EQ(nodes[0].last_emcy, 0);

  const auto f = parse(
      "[DeviceInfo]\nVendorName=ACME\nVendorNumber=0x1234\nProductNumber=77\nRevisionNumber=0x5\n"
      "[1018sub1]\nDefaultValue=0\n"
      "[1018sub2]\nDefaultValue=0x00402B00\n"
      "[1018sub4]\nDefaultValue=$NODEID+1\n"
      "[6502]\nDefaultValue=0x0000007F\n");
  // The fields fall back one by one. Vendor 0 in 0x1018 counts as not given, so VendorNumber is
  // taken; product 0x00402B00 stands in 0x1018 and beats ProductNumber=77; the revision is missing
  // there and comes from RevisionNumber.
  EXPECT_EQ(eds::eds_identity(f), (eds::EdsIdentity{.vendor = 0x1234, .product = 0x00402B00, .revision = 5, .serial = 0}));
  EXPECT_EQ(eds::eds_object_default_u32(f, 2), 0x00402B00u);
  EXPECT_EQ(eds::eds_object_default_u32(f, 4), 0u);  // $NODEID is not evaluated here
  EXPECT_EQ(eds::eds_supported_modes(f), 0x7Fu);
  EXPECT_EQ(eds::eds_device_nodes(f)[0].name, "ACME");
  // A default that is no number gives no modes at all, which callers can tell from a mask of 0.
  EXPECT_FALSE(eds::eds_supported_modes(parse("[6502]\nDefaultValue=all\n")).has_value());
}

// Every published file reads whole, and cut to half its bytes it says what it lacks (a file cut in
// half was loaded as "[OK] … 87 objects" of 190).
TEST(EdsCorpus, AFileCutInHalfIsNotWhole) {
  const auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "no shared/eds-corpus beside the checkout";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    const auto ext = entry.path().extension();
    if (ext != ".eds" && ext != ".dcf") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    std::ostringstream bytes;
    // Takes the raw bytes without changing line ends, since the text is cut by byte count below.
    bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    const auto whole = eds::parse_eds_text(bytes.str());
    ASSERT_TRUE(whole.has_value());
    // The message is evaluated just when the check fails, and then the optional does hold a text.
    EXPECT_FALSE(eds::describe_gaps(*whole).has_value()) << *eds::describe_gaps(*whole);
    const auto half = eds::parse_eds_text(bytes.str().substr(0, bytes.str().size() / 2));
    // A cut file still parses. The loss shows in describe_gaps, so a caller that looks at the
    // result alone does not learn of it.
    ASSERT_TRUE(half.has_value());
    EXPECT_TRUE(eds::describe_gaps(*half).has_value()) << half->objects.size() << " objects";
  }
  // Without this an empty corpus folder would pass with nothing tested.
  EXPECT_GT(files, 0u);
}

// Published files that read wrongly before: PDOMapping=0x0 taken as mappable, number-first
// $NODEID values taken as 0, CompactSubObj arrays without their elements.
TEST(EdsCorpus, PublishedFilesReadAsWritten) {
  const auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "no shared/eds-corpus beside the checkout";

  const auto io = corpus_file(*dir, "kacanopen_old-IoX1_16DI_8DO.eds");
  const auto io_entries = eds::od_entries(io, 5);
  // Gives a default OdEntry for a missing entry, so a failed lookup shows as a wrong value and
  // does not dereference end().
  const auto entry = [](const std::vector<data::OdEntry>& es, std::uint16_t index, std::uint8_t sub) {
    const auto it = std::find_if(es.begin(), es.end(),
                                 [&](const data::OdEntry& e) { return e.index == index && e.sub_index == sub; });
    return it == es.end() ? data::OdEntry{} : *it;
  };
  EXPECT_FALSE(entry(io_entries, 0x1000, 0).pdo_mappable);  // PDOMapping=0x0
  EXPECT_TRUE(entry(io_entries, 0x6000, 1).pdo_mappable);   // PDOMapping=0x1

  const auto drive = corpus_file(*dir, "CANopenEditor-demo_drive.eds");
  EXPECT_EQ(entry(eds::od_entries(drive, 5), 0x1014, 0).default_value, "0x00000085");  // 0x80+$NODEID
  const auto rpdo = eds::eds_default_rpdos(drive, 5);
  EXPECT_TRUE(rpdo[0].enabled);
  EXPECT_EQ(rpdo[0].cob_id, 0x205u);
  const auto tpdo = eds::eds_default_tpdos(drive, 5);
  // Bit 30 is a flag as well and is taken off with bit 31; 0x180 + 5 remains.
  EXPECT_EQ(tpdo[0].cob_id, 0x185u);  // 0x40000180+$NODEID
  EXPECT_EQ(tpdo[1].cob_id, 0x285u);

  const auto sample = corpus_file(*dir, "canopen-sample.eds");
  // 1280 is decimal, that is 0x500; node 5 makes it 0x505.
  EXPECT_EQ(eds::eds_default_rpdos(sample, 5)[3].cob_id, 0x505u);  // 1280+$NODEID
  const auto sample_entries = eds::od_entries(sample, 5);
  const auto status0 = entry(sample_entries, 0x3004, 0);
  EXPECT_EQ(status0.data_type, DataType::UNSIGNED8);
  EXPECT_EQ(status0.access, AccessType::Ro);
  // Sub-index 0 of a compact array holds the number of elements, as read-only UNSIGNED8, and not
  // the default of the elements.
  EXPECT_EQ(status0.default_value, "3");
  const auto status2 = entry(sample_entries, 0x3004, 2);
  EXPECT_EQ(status2.name, "Sensor Status 2");  // from [3004Name]
  EXPECT_EQ(status2.data_type, DataType::UNSIGNED16);
  EXPECT_EQ(status2.default_value, "3");

  const auto simple = corpus_file(*dir, "ros2_canopen-simple.eds");
  const auto simple_entries = eds::od_entries(simple, 5);
  // Leaves out sub-index 0, so just the elements built from the compact count are counted; 254 is
  // the largest count the format allows.
  EXPECT_EQ(std::count_if(simple_entries.begin(), simple_entries.end(),
                          [](const data::OdEntry& e) { return e.index == 0x1003 && e.sub_index != 0; }),
            254);
  // Without a name of its own an element takes the name of the object with its number put straight
  // behind it.
  EXPECT_EQ(entry(simple_entries, 0x1003, 254).name, "Pre-defined error field254");
}
