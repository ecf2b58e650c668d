#pragma once
// The CAN driver over a Linux SocketCAN raw socket.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>
#include <string>

#include "can_driver/driver.hpp"

struct can_frame;  // <linux/can.h>

namespace can_driver::socketcan {

/// One raw CAN socket bound to one interface. Sets no receive filters and never touches the bit rate.
class SocketcanDriver final : public driver::CanDriver {
 public:
  /// Creates the socket, looks `interface` up, binds, goes non-blocking and registers with `ex`.
  /// Every failure is `CanError::Kind::Io` ("IO错误: …"); a failed open leaves no socket behind.
  static std::expected<std::unique_ptr<SocketcanDriver>, error::CanError> open(asio::any_io_executor ex,
                                                                               std::string_view interface);

  asio::awaitable<std::expected<frame::CanFrame, error::CanError>> read() override;
  asio::awaitable<std::expected<void, error::CanError>> write(frame::CanFrame frame) override;

  explicit SocketcanDriver(asio::posix::stream_descriptor socket) : socket_(std::move(socket)) {}

 private:
  asio::posix::stream_descriptor socket_;
};

/// Turns a frame read from the socket into a `CanFrame`: remote frames fail with `NotSupported`,
/// error frames with `InvalidFrame`, out-of-range identifiers with `InvalidId`, more than 8 bytes with
/// `InvalidDataLength`.
std::expected<frame::CanFrame, error::CanError> convert_frame(const ::can_frame& raw);

}  // namespace can_driver::socketcan

namespace can_driver {
/// Names of the CAN network interfaces present now (link type 280), in enumeration order.
/// A machine without any gives an empty list; a failing enumeration gives `Io`.
std::expected<std::vector<std::string>, error::CanError> list_available_interfaces();
}  // namespace can_driver
