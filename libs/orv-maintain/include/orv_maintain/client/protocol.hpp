#pragma once
// The IAP bootloader protocol over classic CAN: identifier = function code + node (1-127), fields
// little-endian, acknowledgement byte 0x79. Frame builders and decoders only; no I/O here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "can_driver/frame.hpp"
#include "orv_maintain/client_progress.hpp"

namespace orv_maintain::client::protocol {

using can_driver::CanFrame;

/// Function codes (identifier AND 0x780).
enum class Code : std::uint16_t {
  SetNodeId = 0x080,
  GetInfo = 0x100,
  WriteMemory = 0x200,
  WriteMemoryData = 0x280,
  UpgradeFinish = 0x300,
  JumpToApp = 0x380,
  FlashLed = 0x400,
  Reset = 0x500,
  ReadSettings = 0x580,
  WriteSettings = 0x600,
  SaveSettings = 0x680,
};

inline constexpr std::uint8_t kAck = 0x79;
/// Bytes of the GET_INFO information block: five records of tag (1 byte) + value (4 bytes).
inline constexpr std::size_t kInfoBlockBytes = 25;
/// Bytes by which an upgrade block exceeds the device's page size.
inline constexpr std::uint32_t kBlockOverhead = 28;

constexpr std::uint32_t function_code(std::uint32_t id) { return id & 0x780; }
constexpr std::uint8_t node_of(std::uint32_t id) { return static_cast<std::uint8_t>(id & 0x7F); }
constexpr std::uint32_t id_of(Code code, std::uint8_t node) {
  return static_cast<std::uint32_t>(code) + (node & 0x7F);
}
/// True when the frame is `code` for `node` (function code and node bits both match).
bool is_reply_to(const CanFrame& frame, Code code, std::uint8_t node);

/// A request frame: identifier code + node, up to 8 data bytes (more are cut off).
CanFrame request(Code code, std::uint8_t node, std::span<const std::uint8_t> data = {});
/// SET_NODE_ID on exactly 0x080: UUID (4 bytes LE), node (4 bytes LE: node, 0, 0, 0).
CanFrame set_node_id(std::uint32_t uuid, std::uint8_t node);
/// WRITE_MEMORY: address, length (4 bytes LE each).
CanFrame write_memory(std::uint8_t node, std::uint32_t address, std::uint32_t length);
/// WRITE_SETTINGS: index, then the value (4 bytes LE).
CanFrame write_settings(std::uint8_t node, std::uint8_t index, std::uint32_t value);
/// JUMP_TO_APP: address (4 bytes LE).
CanFrame jump_to_app(std::uint8_t node, std::uint32_t address);

/// A positive acknowledgement: at least one data byte and byte 0 = 0x79.
bool is_ack(const CanFrame& frame);

/// What a RESET frame announces.
struct Announce {
  std::uint32_t uuid = 0;
  std::uint16_t version = 0;  ///< major in the high byte, minor in the low byte
  std::uint16_t product_id = 0;
  bool operator==(const Announce&) const = default;
};
/// True when the identifier's function code is RESET (0x500-0x57F, node bits ignored).
bool is_reset(const CanFrame& frame);
/// The fields of a RESET frame's data: nullopt when it holds fewer than 8 bytes.
std::optional<Announce> decode_reset(std::span<const std::uint8_t> data);

/// The five tag values of an information block over the defaults; tags above 4 are skipped and a
/// repeated tag takes the later value. `uuid`, `version` and `product_id` are left 0.
DeviceInfo parse_info_block(std::span<const std::uint8_t, kInfoBlockBytes> block);

std::uint32_t read_u32le(std::span<const std::uint8_t> bytes);  ///< first 4 bytes (fewer read as 0)

/// Block arithmetic of an upgrade: blocks of page_size + 28 bytes, written page_size apart.
struct BlockPlan {
  std::uint64_t block_size = 0;   ///< B, never 0
  std::uint64_t block_count = 0;  ///< N = ceil(image size / B)
  std::uint64_t bytes_total = 0;  ///< page_size * N
  /// WRITE_MEMORY address of block i (32-bit wrapping).
  std::uint32_t address(std::uint32_t write_base, std::uint32_t page_size, std::uint64_t i) const;
};
BlockPlan plan_blocks(std::uint32_t page_size, std::uint64_t image_size);
/// Payload bytes a block of `length` bytes counts as written: length - 28, 0 when shorter.
constexpr std::uint64_t payload_of(std::uint64_t length) {
  return length > kBlockOverhead ? length - kBlockOverhead : 0;
}
/// Frames a complete, fault-free upgrade of `image_size` bytes sends (requests only): GET_INFO,
/// per block WRITE_MEMORY + ceil(len / 8) data frames, UPGRADE_FINISH, JUMP_TO_APP.
std::uint64_t minimum_upgrade_requests(std::uint32_t page_size, std::uint64_t image_size);

}  // namespace orv_maintain::client::protocol
