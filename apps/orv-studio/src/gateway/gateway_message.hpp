#pragma once
// The gateway firmware dialog's messages, carried by Message::GatewayFirmware. Light on purpose:
// message.hpp includes this, never the dialog's state.

#include <cstdint>

namespace gateway {

enum class GatewayFirmwareMessage : std::uint8_t { Probe = 0, FetchCatalogue = 1, StartUpdate = 2, Close = 3 };

}  // namespace gateway
