/*
 * Pins the wire format of the client's IAP frames by comparing bytes, with no bus or device
 * involved. Requests are built by the protocol functions and flattened with bytes(), while replies
 * and reset frames are made by hand with frame() and then decoded. The last tests cover plain
 * computation: reading an info block over default values and splitting an image into blocks.
 */
#include "orv_maintain/client/protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orv_maintain::client;
using namespace orv_maintain::client::protocol;

namespace {
std::vector<std::uint8_t> bytes(const CanFrame& f) { return {f.data().begin(), f.data().end()}; }
// Dereferences the result of classic() unchecked, so pass only identifiers and data lengths that
// it accepts.
CanFrame frame(std::uint32_t raw_id, std::vector<std::uint8_t> d) { return *CanFrame::classic(raw_id, d); }
}  // namespace

TEST(IapFrames, RequestsCarryTheirLayout) {
  const CanFrame snid = set_node_id(0x11223344, 5);
  EXPECT_EQ(snid.id().value(), 0x080u);
  EXPECT_EQ(bytes(snid), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}));

  // The node number is added to the function code: 0x600 + 5 = 0x605. The value 300 is 0x012C, so
  // its low byte 0x2C comes first.
  EXPECT_EQ(write_settings(5, 1, 300).id().value(), 0x605u);
  EXPECT_EQ(bytes(write_settings(5, 1, 300)), (std::vector<std::uint8_t>{0x01, 0x2C, 0x01, 0x00, 0x00}));

  // 2076 is 0x081C, sent as 0x1C, 0x08 after the little-endian address.
  const CanFrame wm = write_memory(3, 0x08020800, 2076);
  EXPECT_EQ(wm.id().value(), 0x203u);
  EXPECT_EQ(bytes(wm), (std::vector<std::uint8_t>{0x00, 0x08, 0x02, 0x08, 0x1C, 0x08, 0, 0}));

  EXPECT_EQ(bytes(jump_to_app(1, 0x08000000)), (std::vector<std::uint8_t>{0, 0, 0, 0x08}));
  EXPECT_EQ(request(Code::SaveSettings, 5).id().value(), 0x685u);
  EXPECT_EQ(request(Code::FlashLed, 5).id().value(), 0x405u);
  EXPECT_EQ(request(Code::FlashLed, 5).size(), 0u);
}

TEST(IapFrames, AcknowledgementIsByteZero0x79) {
  EXPECT_TRUE(is_ack(frame(0x601, {0x79})));
  EXPECT_TRUE(is_ack(frame(0x501, {0x79, 1, 2})));  // any identifier: only byte 0 counts
  EXPECT_FALSE(is_ack(frame(0x601, {})));
  EXPECT_FALSE(is_ack(frame(0x601, {0x1F, 0x79})));
}

TEST(IapReset, DecodesUuidVersionAndProduct) {
  EXPECT_EQ(decode_reset(std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0x02, 0x01, 0x34, 0x12}),
            (Announce{42, 0x0102, 0x1234}));
  EXPECT_EQ(decode_reset(std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0x01, 0x02, 0x34, 0x12, 0xFF}),
            (Announce{42, 0x0201, 0x1234}));
  // Seven bytes cut the product number in half, so nothing is decoded; a ninth byte, as above, is
  // simply ignored.
  EXPECT_EQ(decode_reset(std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0x01, 0x02, 0x34}), std::nullopt);
}

TEST(IapReset, FunctionCodeIgnoresNodeBits) {
  EXPECT_TRUE(is_reset(frame(0x500, {})));
  EXPECT_TRUE(is_reset(frame(0x57F, {})));
  EXPECT_FALSE(is_reset(frame(0x580, {})));
  EXPECT_FALSE(is_reset(frame(0x4FF, {})));
  // 0x12345505 & 0x780 is 0x500, so the higher identifier bits do not matter.
  EXPECT_TRUE(is_reset(frame(0x8000'0000u | 0x12345505u, {})));  // extended: same mask on the value
}

TEST(IapInfoBlock, RecordsOverDefaults) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 5> tags;
    DeviceInfo want;
  };
  auto block_of = [](const std::array<std::uint8_t, 5>& tags) {
    std::array<std::uint8_t, kInfoBlockBytes> b{};
    for (std::size_t r = 0; r < 5; ++r) {
      // Each record takes five bytes, a tag and then a little-endian value; only the lowest value
      // byte is set here.
      b[r * 5] = tags[r];
      b[r * 5 + 1] = static_cast<std::uint8_t>(0x10 + r);  // value = 0x10 + record index
    }
    return b;
  };
  DeviceInfo skip9;
  skip9.firmware_version = 0x10;
  skip9.jump_address = 0x11;
  skip9.write_base = 0x12;
  skip9.tag3_value = 0x13;  // page size keeps 2048
  DeviceInfo twice;
  twice.jump_address = 0x11;  // the later of two tag-1 records
  twice.write_base = 0x12;
  twice.tag3_value = 0x13;
  twice.page_size = 0x14;  // firmware_version keeps 0
  const Case cases[] = {{"tag 9 skipped", {0, 1, 2, 3, 9}, skip9}, {"tag 1 twice", {1, 1, 2, 3, 4}, twice}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_info_block(block_of(c.tags)), c.want);
  }
}

TEST(IapBlocks, DefaultPageAndA4200ByteImage) {
  const auto p = plan_blocks(2048, 4200);
  EXPECT_EQ(p.block_size, 2076u);
  EXPECT_EQ(p.block_count, 3u);
  EXPECT_EQ(p.bytes_total, 6144u);
  EXPECT_EQ(p.address(0x08020000, 2048, 2), 0x08021000u);
  // Two blocks of 2076 take 4152 of the 4200 bytes and leave 48: six 8-byte frames in the count
  // below, or 20 bytes without the 28 of overhead. Sizes below 28 give 0.
  EXPECT_EQ(payload_of(48), 20u);
  EXPECT_EQ(payload_of(20), 0u);
  // GET_INFO + (1 + 260) * 2 + (1 + 6) + UPGRADE_FINISH + JUMP_TO_APP
  EXPECT_EQ(minimum_upgrade_requests(2048, 4200), 1u + 261 * 2 + 7 + 2);
  EXPECT_EQ(plan_blocks(2048, 0).block_count, 0u);
  EXPECT_EQ(plan_blocks(0xFFFFFFFF, 10).block_size, 0xFFFFFFFFull + 28);  // no 32-bit overflow
  EXPECT_EQ(p.address(0xFFFFF000, 0x800, 2), 0x00000000u);              // addresses wrap
}
