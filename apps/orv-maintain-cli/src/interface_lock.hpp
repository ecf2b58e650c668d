#pragma once
// One session per CAN interface: every process numbers the bootloader devices on its own, so a
// second session on the same bus would renumber the devices under the first.

#include <string>
#include <string_view>
#include <utility>

#include "orv_common/error.hpp"

namespace orv_maintain_cli {

/// A Unix socket bound to an abstract address named after the interface. Abstract addresses belong
/// to the network namespace, as CAN interfaces do, so every process that sees the interface sees the
/// lock, whoever runs it and whatever its runtime folder. Held until destroyed; the kernel drops it
/// when the process ends in any way.
///
/// ORV_LOCK_NAMESPACE, when set and not empty, keys the lock on that text as well: sessions that set
/// the same text (or none) exclude each other. Parallel tests give each case its own text so that
/// their simulated "vcan0" buses stay apart.
///
/// Under the AF_CAN preload shim (LD_PRELOAD names libvcan-preload, ORV_VCAN_SOCKET its server's
/// socket) the interface is that server's: the lock is keyed on the socket's path too, so that two
/// users' private simulated "vcan0" buses do not refuse each other.
class InterfaceLock {
 public:
  InterfaceLock() = default;
  /// Fails at once with cli.interface_busy while another session holds the interface.
  static orv_common::Result<InterfaceLock> acquire(std::string_view interface);

  InterfaceLock(InterfaceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InterfaceLock& operator=(InterfaceLock&& o) noexcept;
  InterfaceLock(const InterfaceLock&) = delete;
  InterfaceLock& operator=(const InterfaceLock&) = delete;
  ~InterfaceLock();

  bool held() const { return fd_ >= 0; }

  /// The abstract address for an interface, without its leading NUL byte (bytes outside
  /// [A-Za-z0-9._-] are written %XX); fails for names too long for an address.
  static orv_common::Result<std::string> address_for(std::string_view interface);

 private:
  explicit InterfaceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orv_maintain_cli
