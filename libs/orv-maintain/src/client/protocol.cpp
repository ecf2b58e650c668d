/*
 * Turns device commands into classic CAN frames and reads the answers back, with multi-byte
 * numbers in little-endian order. The frame builders fill a small byte array and, apart from
 * set_node_id, go through request, which forms the frame id from command code and node. For
 * upgrades, plan_blocks cuts an image into blocks and minimum_upgrade_requests counts the frames
 * such a plan costs. Nothing here keeps state between calls.
 */
#include "orv_maintain/client/protocol.hpp"

#include <algorithm>

namespace orv_maintain::client::protocol {

namespace {
void put_u32le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

// Fewer than four bytes read as 0, the same as a real zero, so a caller that must tell them apart
// checks the length first, as decode_reset does.
std::uint32_t read_u32le(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return 0;
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

bool is_reply_to(const CanFrame& frame, Code code, std::uint8_t node) {
  const auto id = frame.id().value();
  return function_code(id) == static_cast<std::uint32_t>(code) && node_of(id) == node;
}

CanFrame request(Code code, std::uint8_t node, std::span<const std::uint8_t> data) {
  // At most 8 bytes never fails to build.
  return *CanFrame::classic(id_of(code, node), data.first(std::min<std::size_t>(data.size(), CanFrame::kMaxData)));
}

// The frame id is the bare code without a node; the uuid in bytes 0 to 3 names the device, and the
// node is widened to fill bytes 4 to 7.
CanFrame set_node_id(std::uint32_t uuid, std::uint8_t node) {
  std::array<std::uint8_t, 8> d{};
  put_u32le(d.data(), uuid);
  put_u32le(d.data() + 4, node);
  return *CanFrame::classic(static_cast<std::uint32_t>(Code::SetNodeId), d);
}

CanFrame write_memory(std::uint8_t node, std::uint32_t address, std::uint32_t length) {
  std::array<std::uint8_t, 8> d{};
  put_u32le(d.data(), address);
  put_u32le(d.data() + 4, length);
  return request(Code::WriteMemory, node, d);
}

CanFrame write_settings(std::uint8_t node, std::uint8_t index, std::uint32_t value) {
  std::array<std::uint8_t, 5> d{};
  d[0] = index;
  put_u32le(d.data() + 1, value);
  return request(Code::WriteSettings, node, d);
}

CanFrame jump_to_app(std::uint8_t node, std::uint32_t address) {
  std::array<std::uint8_t, 4> d{};
  put_u32le(d.data(), address);
  return request(Code::JumpToApp, node, d);
}

bool is_ack(const CanFrame& frame) { return frame.size() >= 1 && frame.data()[0] == kAck; }

bool is_reset(const CanFrame& frame) {
  return function_code(frame.id().value()) == static_cast<std::uint32_t>(Code::Reset);
}

std::optional<Announce> decode_reset(std::span<const std::uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  Announce a;
  a.uuid = read_u32le(d);
  a.version = static_cast<std::uint16_t>(d[4] | d[5] << 8);
  a.product_id = static_cast<std::uint16_t>(d[6] | d[7] << 8);
  return a;
}

// The tag byte picks the field, so the order of the records is free, and a repeated tag keeps its
// last value.
DeviceInfo parse_info_block(std::span<const std::uint8_t, kInfoBlockBytes> block) {
  DeviceInfo info;
  for (std::size_t r = 0; r < 5; ++r) {
    const auto rec = block.subspan(r * 5, 5);
    const std::uint32_t v = read_u32le(rec.subspan(1));
    switch (rec[0]) {
      case 0: info.firmware_version = v; break;
      case 1: info.jump_address = v; break;
      case 2: info.write_base = v; break;
      case 3: info.tag3_value = v; break;
      case 4: info.page_size = v; break;
      default: break;  // unknown tags carry nothing we use
    }
  }
  return info;
}

BlockPlan plan_blocks(std::uint32_t page_size, std::uint64_t image_size) {
  BlockPlan p;
  p.block_size = std::uint64_t(page_size) + kBlockOverhead;  // 64-bit: no overflow, never 0
  // Rounds up: a partly filled last block still counts, and an empty image gives 0 blocks.
  p.block_count = (image_size + p.block_size - 1) / p.block_size;
  p.bytes_total = std::uint64_t(page_size) * p.block_count;
  return p;
}

std::uint32_t BlockPlan::address(std::uint32_t write_base, std::uint32_t page_size, std::uint64_t i) const {
  return write_base + page_size * static_cast<std::uint32_t>(i);
}

std::uint64_t minimum_upgrade_requests(std::uint32_t page_size, std::uint64_t image_size) {
  const auto p = plan_blocks(page_size, image_size);
  std::uint64_t frames = 1;  // GET_INFO
  for (std::uint64_t i = 0; i < p.block_count; ++i) {
    const std::uint64_t len = std::min(p.block_size, image_size - i * p.block_size);
    // One frame on top of the data, which travels eight bytes at a time: a 13-byte block costs 1 +
    // (13 + 7) / 8 = 3 frames.
    frames += 1 + (len + 7) / 8;
  }
  return frames + 2;  // UPGRADE_FINISH, JUMP_TO_APP
}

}  // namespace orv_maintain::client::protocol
