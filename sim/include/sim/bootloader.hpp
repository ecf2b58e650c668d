#pragma once
// A simulated drive sitting in its IAP bootloader, written from the protocol: periodic RESET frames
// with its UUID, SET_NODE_ID, GET_INFO, the settings, memory writes with acknowledgement,
// UPGRADE_FINISH with a CRC check of what it received, JUMP_TO_APP and the locate LED.
//
// The device itself reads no clock and touches no bus: the owner hands it frames and the time and
// sends what it returns. `sim/bootloader_bus.hpp` attaches devices to the virtual CAN bus.
//
//   sim::bootloader::Device dev({.uuid = 0x2A, .product_id = 0x1234});
//   for (auto& f : dev.on_time(now)) bus.send(f);          // RESET frames when due
//   for (auto& f : dev.on_frame(frame, now)) bus.send(f);  // replies

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "can_driver/frame.hpp"

namespace sim::bootloader {

using can_driver::CanFrame;
using Clock = std::chrono::steady_clock;

/// Function codes as the bootloader knows them.
namespace code {
inline constexpr std::uint32_t kSetNodeId = 0x080, kGetInfo = 0x100, kWriteMemory = 0x200,
                               kWriteMemoryData = 0x280, kUpgradeFinish = 0x300, kJumpToApp = 0x380,
                               kFlashLed = 0x400, kReset = 0x500, kReadSettings = 0x580, kWriteSettings = 0x600,
                               kSaveSettings = 0x680;
}

inline constexpr std::uint8_t kAck = 0x79;
inline constexpr std::uint8_t kNack = 0x1F;

/// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

struct Config {
  std::uint32_t uuid = 1;
  std::uint16_t version = 0x0100;  ///< in RESET frames: major high byte, minor low byte
  std::uint16_t product_id = 0x0001;
  // The information block's five values (tags 0-4).
  std::uint32_t firmware_version = 0x0100;
  std::uint32_t jump_address = 0x08000000;
  std::uint32_t write_base = 0x08020000;
  std::uint32_t tag3_value = 0x00020000;
  std::uint32_t page_size = 2048;
  std::array<std::uint32_t, 3> settings{1, 500, 0};  ///< CAN ID, bit rate, protocol
  std::chrono::milliseconds reset_period{200};
  /// Expected CRC-32 of the whole image checked at UPGRADE_FINISH; none accepts any image.
  std::optional<std::uint32_t> image_crc = std::nullopt;
};

/// What to get wrong on purpose.
struct Faults {
  /// No frame at all (RESET frames nor replies) while set.
  bool silent = false;
  /// Requests of this function code go unanswered (e.g. code::kUpgradeFinish); 0 = none.
  std::uint32_t no_reply_code = 0;
  /// Requests of this function code are answered with a NACK; 0 = none.
  std::uint32_t nack_code = 0;
  /// With nack_code or no_reply_code: only the n-th such request (0-based) is hit; -1 = every one.
  int nth = -1;
  /// Bytes of the information block sent in answer to GET_INFO (25 = whole; 20 gives a short one).
  std::size_t info_bytes = 25;
  /// Bytes of the block carried in GET_INFO's acknowledgement frame (0-7); the rest follows in
  /// 8-byte continuation frames.
  std::size_t info_bytes_in_ack = 7;
};

class Device {
 public:
  explicit Device(Config config);

  /// Handles one frame seen on the bus; returns the replies, in order.
  std::vector<CanFrame> on_frame(const CanFrame& frame, Clock::time_point now);
  /// Returns a RESET frame when one is due (the first one at once). None after a jump.
  std::vector<CanFrame> on_time(Clock::time_point now);
  /// When `on_time` next has something to say.
  std::optional<Clock::time_point> next_due() const;

  Faults& faults() { return faults_; }
  const Config& config() const { return config_; }

  /// Node number from SET_NODE_ID; 0 until assigned.
  std::uint8_t node() const { return node_; }
  /// The image as written: every complete block, in address order, concatenated.
  std::vector<std::uint8_t> flash() const;
  /// True after an acknowledged UPGRADE_FINISH (the CRC matched).
  bool finished_ok() const { return finished_ok_; }
  /// True after an acknowledged JUMP_TO_APP: the device has left its bootloader.
  bool in_application() const { return in_app_; }
  std::uint32_t jumped_to() const { return jumped_to_; }
  int led_flashes() const { return led_flashes_; }
  const std::array<std::uint32_t, 3>& working_settings() const { return settings_; }
  const std::array<std::uint32_t, 3>& saved_settings() const { return saved_; }
  /// Every frame addressed to this device (its node's requests and SET_NODE_ID for its UUID).
  const std::vector<CanFrame>& received() const { return received_; }
  /// Forget the upgrade state (blocks, finish, jump) and return to the bootloader.
  void reset_upgrade();

 private:
  CanFrame reply(std::uint32_t code, std::span<const std::uint8_t> data) const;
  CanFrame ack(std::uint32_t code) const;
  CanFrame nack(std::uint32_t code) const;
  bool hit(std::uint32_t fault_code, std::uint32_t code, int count) const;
  void handle(std::uint32_t code, std::span<const std::uint8_t> d, std::vector<CanFrame>& out);

  Config config_;
  Faults faults_;
  std::uint8_t node_ = 0;
  std::array<std::uint32_t, 3> settings_;
  std::array<std::uint32_t, 3> saved_;
  std::optional<Clock::time_point> next_reset_;
  std::map<std::uint32_t, int> request_counts_;
  // The block being written.
  std::optional<std::uint32_t> block_address_;
  std::uint32_t block_length_ = 0;
  std::vector<std::uint8_t> block_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> blocks_;  // by address
  bool finished_ok_ = false;
  bool in_app_ = false;
  std::uint32_t jumped_to_ = 0;
  int led_flashes_ = 0;
  std::vector<CanFrame> received_;
};

}  // namespace sim::bootloader
