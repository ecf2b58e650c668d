#pragma once
// The asynchronous driver interface: the bus runtime reads and writes frames through it.

#include <asio/awaitable.hpp>
#include <expected>

#include "can_driver/error.hpp"
#include "can_driver/frame.hpp"

namespace can_driver::driver {

/// A CAN bus access. One task may wait in `read` while others `write`; all calls run on the executor
/// the driver was made for. Both operations honour per-operation cancellation (for `a || b`).
class CanDriver {
 public:
  virtual ~CanDriver() = default;
  /// Waits for and returns the next received frame.
  virtual asio::awaitable<std::expected<frame::CanFrame, error::CanError>> read() = 0;
  /// Sends one frame (taken by value: a coroutine must not hold a reference to a temporary).
  virtual asio::awaitable<std::expected<void, error::CanError>> write(frame::CanFrame frame) = 0;
};

}  // namespace can_driver::driver

namespace can_driver {
using driver::CanDriver;
}
