#pragma once
// One session per CAN interface: every process numbers the bootloader devices on its own, so a
// second session on the same bus would renumber the devices under the first.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "orv_common/error.hpp"

namespace orv_maintain_cli {

/// An exclusive flock on "orv-maintain-cli-<interface>.lock" in the user's runtime folder
/// ($XDG_RUNTIME_DIR, else a private folder of the user's under the temporary folder). Held until
/// destroyed; the kernel drops it when the process ends in any way.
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

  /// The lock file's path for an interface (bytes outside [A-Za-z0-9._-] are written %XX).
  static orv_common::Result<std::filesystem::path> path_for(std::string_view interface);

 private:
  explicit InterfaceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orv_maintain_cli
