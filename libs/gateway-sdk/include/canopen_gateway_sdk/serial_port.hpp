#pragma once
// Opening the gateway's serial port: raw 8N1, no flow control, at the configured rate.

#include <cstdint>
#include <string>

namespace canopen_gateway_sdk {

/// What is needed to open a port.
struct SerialConfig {
  std::string port = "/dev/ttyACM0";
  std::uint32_t baud_rate = 115200;
};

/// An open file descriptor of a serial line (any descriptor will do: tests hand in a pseudo-terminal).
/// Move-only; closes the descriptor unless it was handed on.
class SerialPort {
 public:
  SerialPort() = default;
  explicit SerialPort(int fd) : fd_(fd) {}
  ~SerialPort();
  SerialPort(SerialPort&& o) noexcept : fd_(o.release()) {}
  SerialPort& operator=(SerialPort&& o) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// Hands the descriptor over; this object no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

namespace detail {
/// Sets a rate that has no B-constant through termios2 (kept apart: its header clashes with <termios.h>).
/// Returns 0 or an errno value.
int set_custom_baud(int fd, std::uint32_t baud);
/// Reads back the rate set through termios2; 0 when it cannot be read.
std::uint32_t get_custom_baud(int fd);
}  // namespace detail

}  // namespace canopen_gateway_sdk
