#pragma once
// What the SDO routing, the PDO queues and the calibration share: a request the gateway answers
// busy (its queue to the bus is full) goes again after a pause, a few times, and a reply is
// waited for this long.

#include <chrono>
#include <cstdint>

#include "canopen_gateway_sdk_codec/commands.hpp"

namespace sdo {

inline constexpr std::uint32_t kGatewayBusy = canopen_gateway_sdk_codec::kAbortGatewayBusy;
inline constexpr std::chrono::milliseconds kBusyBackoff{60};
inline constexpr std::uint8_t kBusyRetries = 8;
inline constexpr std::chrono::milliseconds kReplyTimeout{800};

}  // namespace sdo
