/*
 * Checks how PDO records are created, edited and filled from a device. The default layout supplies
 * eight records; the mapping functions edit one record under an 8-byte budget, while
 * apply_pdo_comm_param feeds single object replies into the matching record of a layout. Replies
 * for a mapping arrive one sub-index at a time, so a MappingCounts object must be passed along
 * between the calls of one read. The inhibit time test also sends a record through pdo_write_steps
 * to show that a device value survives the way back.
 */
#include "data/pdo.hpp"
#include "data/pdo_write.hpp"

#include <gtest/gtest.h>

#include <vector>

using data::DataType;
using data::MappingCounts;
using data::MappingItem;
using data::OdEntry;
using data::PdoConfig;
using data::PdoKind;

namespace {

// Builds a dictionary entry with just the fields set here; the rest, sub-index included, keep
// their defaults. The category follows from the index, as it does in the sample dictionary.
OdEntry obj(std::uint16_t index, DataType t, const char* name = "obj") {
  OdEntry e;
  e.name = name;
  e.index = index;
  e.data_type = t;
  e.category = data::category_of(index);
  return e;
}

// Returns a reference into the vector, so a test can call apply_pdo_comm_param and then see the
// change through it. The reference holds only while the vector is not resized. A missing record
// throws, which fails the test at once instead of handing back a wrong record.
PdoConfig& find(std::vector<PdoConfig>& l, PdoKind k, int n) {
  for (auto& p : l) {
    if (p.kind == k && p.number == n) return p;
  }
  throw std::runtime_error("no such PDO");
}

}  // namespace

TEST(DefaultPdoLayout, EightRecordsForNode) {
  const auto l = data::default_pdo_layout(5);
  ASSERT_EQ(l.size(), 8u);
  struct Row {
    PdoKind k;
    int n;
    std::uint32_t cob;
    std::uint16_t comm, map;
    bool en;
    int trans;
    std::uint32_t inhibit;
    int event;
    std::size_t entries, used;
  };
  // Numbers follow from kind, PDO number and node. TPDO2 of node 5 has COB-ID 0x180 + 0x100 + 5 =
  // 0x285, communication index 0x1800 + 1 and mapping index 0x1A00 + 1. RPDOs start from 0x200,
  // 0x1400 and 0x1600 instead. The order matters too: both PDOs 1 and 2 of each kind come before
  // the disabled 3 and 4, and other tests pick records by position.
  const Row rows[] = {
      {PdoKind::RPDO, 1, 0x205, 0x1400, 0x1600, true, 254, 0, 0, 2, 6},
      {PdoKind::RPDO, 2, 0x305, 0x1401, 0x1601, true, 1, 0, 0, 3, 7},
      {PdoKind::TPDO, 1, 0x185, 0x1800, 0x1A00, true, 254, 2000, 5, 2, 6},
      {PdoKind::TPDO, 2, 0x285, 0x1801, 0x1A01, true, 254, 3000, 10, 3, 8},
      {PdoKind::RPDO, 3, 0x405, 0x1402, 0x1602, false, 254, 0, 0, 0, 0},
      {PdoKind::RPDO, 4, 0x505, 0x1403, 0x1603, false, 1, 100, 0, 0, 0},
      {PdoKind::TPDO, 3, 0x385, 0x1802, 0x1A02, false, 254, 5000, 20, 0, 0},
      {PdoKind::TPDO, 4, 0x485, 0x1803, 0x1A03, false, 254, 0, 50, 0, 0},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& p = l[i];
    const auto& r = rows[i];
    EXPECT_EQ(p.kind, r.k) << i;
    EXPECT_EQ(p.number, r.n) << i;
    EXPECT_EQ(p.cob_id, r.cob) << i;
    EXPECT_EQ(p.comm_index, r.comm) << i;
    EXPECT_EQ(p.mapping_index, r.map) << i;
    EXPECT_EQ(p.enabled, r.en) << i;
    EXPECT_EQ(p.transmission_type, r.trans) << i;
    EXPECT_EQ(p.inhibit_time_us, r.inhibit) << i;
    EXPECT_EQ(p.event_timer_ms, r.event) << i;
    EXPECT_EQ(p.sync_start, 0) << i;
    EXPECT_EQ(p.mappings.size(), r.entries) << i;
    EXPECT_EQ(p.used_bytes(), r.used) << i;
  }
  EXPECT_EQ(data::to_string(l[3]), "TPDO2");
  // The mapped length may be shorter than the type. This entry takes 16 bits of a 32-bit object,
  // which gives RPDO2 its 7 bytes; at full width the record would need 9 and break the budget.
  const auto& pv = l[1].mappings[2];
  EXPECT_EQ(pv.index, 0x6081);
  EXPECT_EQ(pv.data_type, DataType::UNSIGNED32);
  EXPECT_EQ(pv.bit_length, 16);
  EXPECT_EQ(pv.name, "Profile velocity");
}

TEST(PdoMapping, BudgetRules) {
  PdoConfig empty;
  // A new entry takes its length from the PDO width of the object's type, here 32 bits.
  EXPECT_TRUE(data::pdo_mapping_add(empty, obj(0x2100, DataType::REAL32)));
  ASSERT_EQ(empty.mappings.size(), 1u);
  EXPECT_EQ(empty.mappings[0].bit_length, 32);
  // String types have a PDO width of 0, so they are refused however much room is left.
  EXPECT_FALSE(data::pdo_mapping_add(empty, obj(0x2101, DataType::VISIBLE_STRING)));
  EXPECT_TRUE(data::pdo_mapping_add(empty, obj(0x2102, DataType::BOOLEAN)));
  EXPECT_EQ(empty.mappings.back().bit_length, 8);  // a BOOLEAN is mapped as a byte

  auto layout = data::default_pdo_layout(1);
  PdoConfig rpdo2 = layout[1];  // 7 bytes used
  PdoConfig before = rpdo2;
  // 7 + 2 = 9 bytes is over the limit. A refused add must leave the record exactly as it was,
  // which the comparison with the saved copy shows.
  EXPECT_FALSE(data::pdo_mapping_add(rpdo2, obj(0x2000, DataType::UNSIGNED16)));
  EXPECT_EQ(rpdo2, before);
  EXPECT_TRUE(data::pdo_mapping_add(rpdo2, obj(0x2000, DataType::UNSIGNED8)));
  EXPECT_EQ(rpdo2.free_bytes(), 0u);

  // TPDO2 uses all 8 bytes: 32 + 16 + 16 bits.
  PdoConfig tpdo2 = layout[3];
  // The replaced entry's bytes are given back before the check: 8 - 4 + 4 = 8 still fits. Without
  // that, no same-size replacement could work in a full record.
  EXPECT_TRUE(data::pdo_mapping_replace(tpdo2, 0, obj(0x2011, DataType::UNSIGNED32, "Encoder res.")));
  EXPECT_EQ(tpdo2.mappings[0].name, "Encoder res.");
  EXPECT_EQ(tpdo2.mappings[0].bit_length, 32);
  before = tpdo2;
  // Putting 32 bits in place of 16 gives 8 - 2 + 4 = 10 bytes. The next two calls fail for other
  // reasons: position 3 is past the last of three entries, and an octet string has no PDO width.
  EXPECT_FALSE(data::pdo_mapping_replace(tpdo2, 1, obj(0x2011, DataType::UNSIGNED32)));
  EXPECT_FALSE(data::pdo_mapping_replace(tpdo2, 3, obj(0x2011, DataType::UNSIGNED8)));
  EXPECT_FALSE(data::pdo_mapping_replace(tpdo2, 1, obj(0x2011, DataType::OCTET_STRING)));
  EXPECT_EQ(tpdo2, before);

  // An entry under 8 bits counts nothing.
  PdoConfig bits;
  bits.mappings.push_back({.name = "bit", .index = 0x2200, .sub_index = 1, .data_type = DataType::BOOLEAN, .bit_length = 1});
  EXPECT_EQ(bits.used_bytes(), 0u);
  EXPECT_EQ(bits.free_bytes(), 8u);
  bits.mappings.push_back({.name = "a", .index = 1, .sub_index = 0, .data_type = DataType::UNSIGNED32, .bit_length = 32});
  bits.mappings.push_back({.name = "b", .index = 2, .sub_index = 0, .data_type = DataType::UNSIGNED32, .bit_length = 32});
  bits.mappings.push_back({.name = "c", .index = 3, .sub_index = 0, .data_type = DataType::UNSIGNED8, .bit_length = 8});
  // The sum is 0 + 4 + 4 + 1 = 9. Entries pushed straight into the vector bypass the budget check,
  // so a record can be over 8 bytes, and free_bytes then stops at 0 rather than going below it.
  EXPECT_EQ(bits.used_bytes(), 9u);
  EXPECT_EQ(bits.free_bytes(), 0u);

  // Remove shifts the rest up; a position at the end gives nothing.
  PdoConfig tpdo1 = layout[2];
  // TPDO1 holds two entries, so position 2 is one past the end.
  EXPECT_FALSE(data::pdo_mapping_remove(tpdo1, 2).has_value());
  const auto removed = data::pdo_mapping_remove(tpdo1, 0);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->index, 0x6041);
  ASSERT_EQ(tpdo1.mappings.size(), 1u);
  EXPECT_EQ(tpdo1.mappings[0].index, 0x6064);
}

TEST(ApplyMappingRead, MergesAndChecksTheBudget) {
  const auto od = data::builtin_sample_od();
  PdoConfig tpdo1 = data::default_pdo_layout(1)[2];
  // Switched off beforehand so that the check below proves a successful merge enables the PDO.
  tpdo1.enabled = false;
  // Each item is index, sub-index and bit length, and each covers one case: an object already
  // mapped, one found in the dictionary, and one unknown to both. The unknown one gets its name
  // from its address and its type from its length. The untouched position entry stays, so the
  // total is 1 + 4 + 2 + 1 = 8 bytes.
  const MappingItem items[] = {{0x6041, 0, 8}, {0x6078, 0, 16}, {0x2345, 6, 8}};
  const auto merged = data::apply_mapping_read(tpdo1, items, od);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->enabled);
  EXPECT_EQ(merged->cob_id, tpdo1.cob_id);
  ASSERT_EQ(merged->mappings.size(), 4u);
  EXPECT_EQ(merged->mappings[0].bit_length, 8);  // existing object: new length only
  EXPECT_EQ(merged->mappings[2].name, "Current actual");
  EXPECT_EQ(merged->mappings[2].data_type, DataType::UNSIGNED16);
  EXPECT_EQ(merged->mappings[3].name, "0x2345:06");
  EXPECT_EQ(merged->mappings[3].data_type, DataType::UNSIGNED8);
  EXPECT_EQ(merged->used_bytes(), 8u);

  // TPDO2 fits exactly; one more byte makes the whole merge fail.
  const PdoConfig tpdo2 = data::default_pdo_layout(1)[3];
  const MappingItem more[] = {{0x2000, 0, 8}};
  EXPECT_FALSE(data::apply_mapping_read(tpdo2, more, od).has_value());
  // With no dictionary the type comes from the bit length alone. 32 bits give UNSIGNED32; 12 bits
  // match no type and fall back to UNSIGNED8.
  const MappingItem typed[] = {{0x3000, 1, 32}, {0x3000, 2, 12}};
  const auto t = data::apply_mapping_read(PdoConfig{}, typed, {});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->mappings[0].data_type, DataType::UNSIGNED32);
  EXPECT_EQ(t->mappings[1].data_type, DataType::UNSIGNED8);
}

TEST(ApplyPdoCommParam, CobIdRelocation) {
  struct Row {
    PdoKind k;
    int n;
    std::uint32_t value;
    std::uint32_t cob;
    bool enabled;
  };
  // Bit 31 of the value marks the PDO as disabled, and the identifier is the low part. A disabled
  // PDO with number n above 1 whose identifier lies in the PDO 1 range of its own kind is moved up
  // by (n - 1) * 0x100: RPDO4 with 0x27F becomes 0x27F + 0x300 = 0x57F. In the last row bit 30 is
  // dropped from the identifier and does not disable the PDO.
  const Row rows[] = {
      {PdoKind::TPDO, 2, 0x80000182, 0x282, false},
      {PdoKind::RPDO, 2, 0x80000202, 0x302, false},
      {PdoKind::RPDO, 2, 0x80000182, 0x182, false},  // the range test uses the PDO's own kind
      {PdoKind::TPDO, 2, 0x00000182, 0x182, true},   // valid COB-IDs are never moved
      {PdoKind::TPDO, 1, 0x80000182, 0x182, false},  // PDO 1 is never moved
      {PdoKind::TPDO, 3, 0x80000185, 0x385, false},
      {PdoKind::RPDO, 4, 0x8000027F, 0x57F, false},
      {PdoKind::TPDO, 4, 0x40000481, 0x481, true},
  };
  for (const Row& r : rows) {
    // A fresh layout for each row keeps one row's COB-ID and enabled flag from leaking into the
    // next.
    auto l = data::default_pdo_layout(1);
    MappingCounts counts;
    auto& p = find(l, r.k, r.n);
    EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, p.comm_index, 1, r.value));
    EXPECT_EQ(p.cob_id, r.cob) << std::hex << r.value;
    EXPECT_EQ(p.enabled, r.enabled) << std::hex << r.value;
  }
}

TEST(ApplyPdoCommParam, CommunicationSubIndices) {
  auto l = data::default_pdo_layout(1);
  MappingCounts counts;
  auto& t3 = find(l, PdoKind::TPDO, 3);
  const auto before = t3;
  // Only handled sub-indices report true; 0, 4 and 7 leave the record alone.
  for (std::uint8_t sub : {0, 4, 7}) EXPECT_FALSE(data::apply_pdo_comm_param(l, {}, counts, 0x1802, sub, 9));
  EXPECT_EQ(t3, before);
  // Values are cut to the width of the object: 0x1FE keeps its low byte 0xFE, the event timer
  // below keeps 16 bits, so 0x10064 becomes 100, and the sync start keeps 8, so 0x103 becomes 3.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1802, 2, 0x1FE));
  EXPECT_EQ(t3.transmission_type, 0xFE);
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1802, 5, 0x10064));
  EXPECT_EQ(t3.event_timer_ms, 100);
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1802, 6, 0x103));
  EXPECT_EQ(t3.sync_start, 3);
  // 0x1900 is not an index of any record in the layout, so nothing takes the value and the result
  // is false.
  EXPECT_FALSE(data::apply_pdo_comm_param(l, {}, counts, 0x1900, 1, 0));
}

TEST(ApplyPdoCommParam, InhibitTimeRoundTrip) {
  // A device value is kept whole, so writing the PDO back sends exactly what was read.
  for (std::uint32_t device : {0u, 655u, 700u, 65535u}) {
    auto l = data::default_pdo_layout(1);
    MappingCounts counts;
    ASSERT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1800, 3, device));
    const auto& t1 = find(l, PdoKind::TPDO, 1);
    // The device counts in units of 100 us. The largest value, 65535, becomes 6553500 us, so the
    // record's field has to be wider than 16 bits.
    EXPECT_EQ(t1.inhibit_time_us, device * 100u);
    // Without this flag the loop would pass silently if the inhibit time step were never produced.
    bool found = false;
    for (const auto& step : data::pdo_write_steps(t1)) {
      if (step.index == 0x1800 && step.sub_index == 3) {
        EXPECT_EQ(step.value, device);
        EXPECT_EQ(step.size, 2);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
  auto l = data::default_pdo_layout(1);
  MappingCounts counts;
  ASSERT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1800, 3, 700));
  EXPECT_EQ(find(l, PdoKind::TPDO, 1).inhibit_time_us, 70000u);
}

TEST(ApplyPdoCommParam, MappingReplies) {
  const auto od = data::builtin_sample_od();
  auto l = data::default_pdo_layout(1);
  MappingCounts counts;
  auto& t1 = find(l, PdoKind::TPDO, 1);

  // The mapping recorded before stands until the count and every entry are read.
  const auto before = t1.mappings;
  // Sub-index 0 announces the number of entries, and just the low byte counts: 0x102 means 2. The
  // count is stored under the mapping index, and the record itself stays unchanged for now.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 0, 0x102));
  EXPECT_EQ(t1.mappings, before);
  EXPECT_EQ(counts.at(0x1A00).count, 2);
  // A mapping value packs index, sub-index and bit length: 0x60410010 is object 0x6041, sub-index
  // 0, 16 bits. One of two entries is known here, so the old mapping still stands.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 1, 0x60410010));
  EXPECT_EQ(t1.mappings, before);
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 1, 0x60410010));  // repeated after a retry
  // This is the second of two announced entries, so the read is whole and the new mapping replaces
  // the old one. The repeated reply for sub-index 1 did not count as a second entry.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 2, 0x23450620));
  // A reply above the announced count is still reported as handled, but adds no entry.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 3, 0x60640020));  // above the count
  ASSERT_EQ(t1.mappings.size(), 2u);
  EXPECT_EQ(t1.mappings[0].name, "Statusword");
  EXPECT_EQ(t1.mappings[0].data_type, DataType::UNSIGNED16);
  EXPECT_EQ(t1.mappings[1].name, "0x2345:06");
  EXPECT_EQ(t1.mappings[1].data_type, DataType::UNSIGNED32);
  EXPECT_EQ(t1.mappings[1].bit_length, 32);

  // A reply with bit length 0 is ignored; without an announced count up to 8 entries are taken.
  auto& r3 = find(l, PdoKind::RPDO, 3);
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1602, 1, 0x60400000));
  EXPECT_TRUE(r3.mappings.empty());
  // The dictionary is left empty here, so even the Statusword gets an address as its name and a
  // type derived from its 16 bits.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1602, 1, 0x60410010));
  ASSERT_EQ(r3.mappings.size(), 1u);
  EXPECT_EQ(r3.mappings[0].name, "0x6041:00");
  EXPECT_EQ(r3.mappings[0].data_type, DataType::UNSIGNED16);
  // Sub-index 9 is beyond the eight entries a mapping can hold, so it is accepted without effect.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1602, 9, 0x60410010));
  EXPECT_EQ(r3.mappings.size(), 1u);
  // Entries stand in sub-index order whatever order the replies come in.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1602, 3, 0x60640020));
  EXPECT_TRUE(data::apply_pdo_comm_param(l, {}, counts, 0x1602, 2, 0x60600008));
  ASSERT_EQ(r3.mappings.size(), 3u);
  EXPECT_EQ(r3.mappings[1].index, 0x6060);
  EXPECT_EQ(r3.mappings[2].index, 0x6064);
}

// A zero-length entry (or a failed read) of one sub-index dropped every later entry, and a
// write-back then removed those objects from the drive.
TEST(ApplyPdoCommParam, EntriesAfterAnIgnoredOneAreKept) {
  const auto od = data::builtin_sample_od();
  auto l = data::default_pdo_layout(1);
  MappingCounts counts;
  auto& t1 = find(l, PdoKind::TPDO, 1);
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 0, 3));
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 1, 0x60410010));
  // A zero-length reply counts as answered but yields no entry. Sub-index 3 therefore lands at
  // position 1, and a position in the mapping need not equal the sub-index minus one.
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 2, 0x00000000));
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A00, 3, 0x60640020));
  ASSERT_EQ(t1.mappings.size(), 2u);
  EXPECT_EQ(t1.mappings[0].index, 0x6041);
  EXPECT_EQ(t1.mappings[1].index, 0x6064);
  EXPECT_EQ(t1.mappings[1].bit_length, 32);

  // Sub-index 2 failed on TPDO2: the read is not whole, and no part of it replaces the mapping
  // recorded before.
  auto& t2 = find(l, PdoKind::TPDO, 2);
  // Saved to show that the incomplete read changes nothing: replies for sub-indices 1 and 3 come
  // in, but 2 of the announced 3 never does.
  const auto before = t2.mappings;
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A01, 0, 3));
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A01, 1, 0x606C0020));
  EXPECT_TRUE(data::apply_pdo_comm_param(l, od, counts, 0x1A01, 3, 0x60780010));
  EXPECT_EQ(t2.mappings, before);
  EXPECT_FALSE(data::mapping_read_complete(counts, 0x1A01));
}

TEST(ApplyPdoCommParam, ReadIsCompleteOnlyWhenEverySubIndexAnswered) {
  auto l = data::default_pdo_layout(1);
  MappingCounts counts;
  EXPECT_FALSE(data::mapping_read_complete(counts, 0x1A00));  // nothing read
  // The return values are not checked in this test; what matters is what the calls leave in the
  // counts, which mapping_read_complete then reads.
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 0, 3);
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 1, 0x60410010);
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 3, 0x60640020);
  EXPECT_FALSE(data::mapping_read_complete(counts, 0x1A00));  // sub-index 2 failed
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 2, 0);
  EXPECT_TRUE(data::mapping_read_complete(counts, 0x1A00));  // a zero-length answer is an answer
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 0, 1);
  EXPECT_FALSE(data::mapping_read_complete(counts, 0x1A00));  // a new read starts over
  data::apply_pdo_comm_param(l, {}, counts, 0x1A00, 1, 0x60410010);
  EXPECT_TRUE(data::mapping_read_complete(counts, 0x1A00));
  // Each mapping index has its own read state, so 0x1A01 starts fresh here. An announced count of
  // 0 leaves nothing to wait for.
  data::apply_pdo_comm_param(l, {}, counts, 0x1A01, 0, 0);
  EXPECT_TRUE(data::mapping_read_complete(counts, 0x1A01));  // an empty mapping
}
