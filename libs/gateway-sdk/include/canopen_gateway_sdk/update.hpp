#pragma once
// Flashing a merged firmware image into the gateway over its serial port: open the application, ask it
// to restart into its bootloader, find the bootloader again by the USB serial number (the port name may
// change), write the image, start the new application, find it again and check its version. A gateway
// that already answers in its bootloader (an update that did not finish) is written without the jump.
// A set `options.abort` stops the procedure at its next safe point; the gateway then stays where it is.
//
//   asio::co_spawn(io, update_firmware("/dev/ttyACM0", image, {}, progress, std::nullopt), handler);
//
// Runs on the caller's executor (a single-threaded io_context); every client it opens runs there too and
// is closed before the next one is opened. The studio's own link to the port must be closed beforehand.

#include <asio.hpp>

#include <canopen_gateway_sdk/bootloader.hpp>
#include <canopen_gateway_sdk/error.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace canopen_gateway_sdk {

/// The version word of the application running at the end, or the first failure. Progress: (phase, 0, 0)
/// at the start of every phase, and (Flashing, accepted, total) during the upload. `image` must stay
/// valid until the returned awaitable completes.
asio::awaitable<SdkResult<std::uint32_t>> update_firmware(std::string port, std::span<const std::uint8_t> image,
                                                          UpdateOptions options, ProgressFn progress,
                                                          std::optional<std::string> usb_serial);

}  // namespace canopen_gateway_sdk
