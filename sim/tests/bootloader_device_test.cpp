/*
 * Exercises a bootloader device by direct calls, without a bus or a thread: a test passes in
 * request frames and time points and checks the frames that come back, so time moves only as the
 * test says. A request's identifier is its code plus the node number, so node 3 hears 0x103, 0x203
 * and so on. Tests that need an assigned node start from a helper that has already sent the
 * assignment.
 */
#include "sim/bootloader.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace sim::bootloader;
using namespace std::chrono_literals;

namespace {
const Clock::time_point t0{};
// The result is dereferenced unchecked, so the arguments must form a valid classic frame, with at
// most 8 data bytes.
CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> d) { return *CanFrame::classic(id, d); }
std::vector<std::uint8_t> bytes(const CanFrame& f) { return {f.data().begin(), f.data().end()}; }

// Overwrites the UUID in the given configuration, because the request must carry the same one:
// bytes 0 to 3 hold it, low byte first, and byte 4 the node.
Device assigned(Config c = {}) {
  c.uuid = 0x2A;
  Device d(c);
  d.on_frame(frame(0x080, {0x2A, 0, 0, 0, 3, 0, 0, 0}), t0);
  return d;
}
}  // namespace

TEST(BootloaderDevice, AnnouncesUnderItsNodeAfterSetNodeId) {
  Device d({.uuid = 0x2A, .version = 0x0102, .product_id = 0x1234, .reset_period = 100ms});
  auto first = d.on_time(t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id().value(), 0x500u);
  EXPECT_EQ(bytes(first[0]), (std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0x02, 0x01, 0x34, 0x12}));
  EXPECT_TRUE(d.on_time(t0 + 99ms).empty());
  d.on_frame(frame(0x080, {0x2B, 0, 0, 0, 3, 0, 0, 0}), t0);  // another UUID
  EXPECT_EQ(d.node(), 0);
  d.on_frame(frame(0x080, {0x2A, 0, 0, 0, 3, 0, 0, 0}), t0 + 99ms);
  EXPECT_EQ(d.node(), 3);
  // The previous announcement is only 99 ms old, yet the assignment makes a new one due at once,
  // under 0x500 + 3.
  EXPECT_EQ(d.on_time(t0 + 99ms).at(0).id().value(), 0x503u);
}

TEST(BootloaderDevice, GetInfoSplitsTheBlockOverContinuationFrames) {
  Device d = assigned({.firmware_version = 0x0203, .page_size = 1024});
  auto r = d.on_frame(frame(0x103, {}), t0);
  ASSERT_EQ(r.size(), 4u);  // 7 + 8 + 8 + 2
  // The acknowledge takes the first byte, which leaves room for 7 of the 25 information bytes.
  // Values come low byte first: 0x0203 reads 03 02.
  EXPECT_EQ(bytes(r[0]), (std::vector<std::uint8_t>{0x79, 0, 0x03, 0x02, 0, 0, 1, 0}));
  EXPECT_EQ(r[3].size(), 2u);
  for (auto& f : r) EXPECT_EQ(f.id().value(), 0x103u);

  d.faults().info_bytes = 20;
  r = d.on_frame(frame(0x103, {}), t0);
  std::size_t sent = 0;
  for (auto& f : r) sent += f.size();
  EXPECT_EQ(sent, 1u + 20u);
}

TEST(BootloaderDevice, WritesBlocksAndChecksTheImageCrc) {
  std::vector<std::uint8_t> image(100);
  std::iota(image.begin(), image.end(), 0);
  Config c;
  c.page_size = 64;  // blocks of 92 bytes
  c.image_crc = crc32(image);
  Device d = assigned(c);
  // Announces address and length, then sends the data. Only the low byte of the length is sent, so
  // a block must stay under 256 bytes.
  auto write_block = [&](std::uint32_t address, std::span<const std::uint8_t> block) {
    const std::uint32_t len = static_cast<std::uint32_t>(block.size());
    ASSERT_EQ(bytes(d.on_frame(frame(0x203, {std::uint8_t(address), std::uint8_t(address >> 8),
                                             std::uint8_t(address >> 16), std::uint8_t(address >> 24),
                                             std::uint8_t(len), 0, 0, 0}),
                               t0)[0])[0],
              kAck);
    // A block of 92 bytes goes out as eleven frames of 8 and one of 4, each acknowledged.
    for (std::size_t at = 0; at < block.size(); at += 8) {
      auto chunk = block.subspan(at, std::min<std::size_t>(8, block.size() - at));
      ASSERT_EQ(bytes(d.on_frame(frame(0x283, {chunk.begin(), chunk.end()}), t0)[0])[0], kAck);
    }
  };
  write_block(0x08020000, std::span(image).first(92));
  EXPECT_EQ(bytes(d.on_frame(frame(0x303, {}), t0)[0])[0], kNack);  // half the image: CRC differs
  // The address advances by the 64-byte page, not by the 92 bytes sent before.
  write_block(0x08020040, std::span(image).subspan(92));
  EXPECT_EQ(d.flash(), image);
  EXPECT_EQ(bytes(d.on_frame(frame(0x303, {}), t0)[0])[0], kAck);
  EXPECT_TRUE(d.finished_ok());
  // More data than the block announced is refused.
  d.on_frame(frame(0x203, {0, 0, 2, 8, 2, 0, 0, 0}), t0);
  // Two bytes were announced and three arrive.
  EXPECT_EQ(bytes(d.on_frame(frame(0x283, {1, 2, 3}), t0)[0])[0], kNack);
  EXPECT_EQ(bytes(d.on_frame(frame(0x383, {0, 0, 0, 8}), t0)[0])[0], kAck);
  EXPECT_TRUE(d.in_application());
  EXPECT_TRUE(d.on_time(t0 + 10s).empty());  // no more RESET frames
}

TEST(BootloaderDevice, FaultsHitTheChosenRequest) {
  Device d = assigned();
  d.faults().nack_code = code::kWriteSettings;
  // The count starts at 0, so the first write passes and the second is refused.
  d.faults().nth = 1;
  EXPECT_EQ(bytes(d.on_frame(frame(0x603, {1, 0x2C, 1, 0, 0}), t0)[0])[0], kAck);
  EXPECT_EQ(bytes(d.on_frame(frame(0x603, {1, 0xF4, 1, 0, 0}), t0)[0])[0], kNack);
  // Still 0x012C = 300 from the first write; the refused 0x01F4 = 500 was not applied.
  EXPECT_EQ(d.working_settings()[1], 300u);
  d.faults() = {};
  d.faults().no_reply_code = code::kFlashLed;
  EXPECT_TRUE(d.on_frame(frame(0x403, {}), t0).empty());
  d.faults().silent = true;
  EXPECT_TRUE(d.on_frame(frame(0x583, {0}), t0).empty());
  EXPECT_TRUE(d.on_time(t0 + 1s).empty());
  d.faults().silent = false;
  EXPECT_EQ(bytes(d.on_frame(frame(0x583, {1}), t0)[0]), (std::vector<std::uint8_t>{0x79, 1, 0x2C, 1, 0, 0}));
  EXPECT_EQ(bytes(d.on_frame(frame(0x683, {}), t0)[0])[0], kAck);
  // Saved settings are checked only after the 0x683 request; until then the test looks at the
  // working ones.
  EXPECT_EQ(d.saved_settings()[1], 300u);
}
