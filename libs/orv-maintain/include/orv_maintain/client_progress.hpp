#pragma once
// Plain records of the IAP client that travel in device records and snapshots: the GET_INFO reply
// and the upgrade progress. The client itself lives in client.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orv_maintain::client {

/// The GET_INFO reply. `uuid`, `version` and `product_id` are what the client was created with.
struct DeviceInfo {
  std::uint32_t uuid = 0;
  std::uint32_t version = 0;
  std::uint32_t firmware_version = 0;       // tag 0
  std::uint32_t jump_address = 0x08000000;  // tag 1
  std::uint32_t write_base = 0x08020000;    // tag 2
  std::uint32_t tag3_value = 0x00020000;    // tag 3
  std::uint32_t page_size = 2048;           // tag 4
  std::uint16_t product_id = 0;

  bool operator==(const DeviceInfo&) const = default;
};

/// Progress state codes.
namespace state {
inline constexpr std::uint8_t Idle = 0;
inline constexpr std::uint8_t Connecting = 2;
inline constexpr std::uint8_t ReadingInfo = 3;
inline constexpr std::uint8_t Writing = 4;
inline constexpr std::uint8_t Verifying = 5;
inline constexpr std::uint8_t Upgrading = 6;
inline constexpr std::uint8_t Completed = 7;
inline constexpr std::uint8_t Failed = 8;
}  // namespace state

struct IAPClientProgress {
  std::uint8_t state = state::Idle;
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t blocks_written = 0;
  std::uint64_t blocks_total = 0;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  std::optional<DeviceInfo> device_info;

  bool operator==(const IAPClientProgress&) const = default;
};

}  // namespace orv_maintain::client
