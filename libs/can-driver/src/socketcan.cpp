// The only file that speaks to the kernel's CAN sockets.
#include "can_driver/socketcan.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace can_driver::socketcan {
namespace {

using error::CanError;
// Makes a failed or cancelled wait return its error code in a tuple instead of throwing, so read
// and write can hand it on as Io.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Checks the shape of the bytes: each lead byte fixes the length n, and the n - 1 bytes after it
// must start with the bits 10. For example 0xE4 starts with 1110, so n is 3. An empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // n is 0 for a stray continuation byte such as 0x80; the second test keeps a sequence cut
    // short from being read past the end.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// Owns the descriptor until release, so an early return from open closes it. release leaves -1
// behind, which the destructor skips.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::expected<std::unique_ptr<SocketcanDriver>, CanError> SocketcanDriver::open(asio::any_io_executor ex,
                                                                                 std::string_view interface) {
  FdCloser fd{::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)};
  if (fd.fd < 0) return std::unexpected(CanError::last_os_error());

  ifreq ifr{};
  // ifr_name has IFNAMSIZ bytes including the terminator, so the name must be shorter. ifr starts
  // zeroed, which supplies the terminator after the memcpy.
  if (interface.empty() || interface.size() >= IFNAMSIZ)
    return std::unexpected(CanError::io(std::make_error_code(std::errc::no_such_device)));
  std::memcpy(ifr.ifr_name, interface.data(), interface.size());
  if (::ioctl(fd.fd, SIOCGIFINDEX, &ifr) < 0) return std::unexpected(CanError::last_os_error());

  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return std::unexpected(CanError::last_os_error());

  // Non-blocking mode keeps ::read and ::write from holding up the executor's thread when a wait
  // reported readiness but the socket is not ready after all.
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(CanError::last_os_error());

  asio::posix::stream_descriptor sd(ex);
  std::error_code ec;
  sd.assign(fd.fd, ec);
  if (ec) return std::unexpected(CanError::io(ec));
  // The stream descriptor owns the socket once assign succeeds; without this release both would
  // close it. On a failed assign, fd still closes it.
  fd.release();
  return std::make_unique<SocketcanDriver>(std::move(sd));
}

std::expected<frame::CanFrame, CanError> convert_frame(const ::can_frame& raw) {
  // Tested first, so a frame with both the remote and the error flag counts as remote.
  if (raw.can_id & CAN_RTR_FLAG) return std::unexpected(CanError(CanError::Kind::NotSupported));
  if (raw.can_id & CAN_ERR_FLAG) return std::unexpected(CanError(CanError::Kind::InvalidFrame));
  // The flag bits are not part of the identifier; whatever else is set must fit its width.
  const std::uint32_t id = raw.can_id & ~(CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG);
  const bool extended = (raw.can_id & CAN_EFF_FLAG) != 0;
  // A standard 0x800 exceeds 0x7FF and is refused here, where CanId::standard would silently mask
  // it to 0. An extended identifier cannot fail, because clearing the three flag bits leaves 29.
  if (id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) return std::unexpected(CanError(CanError::Kind::InvalidId));
  // Must come before the span below, which would otherwise reach past the 8 bytes of raw.data.
  if (raw.can_dlc > CAN_MAX_DLEN) return std::unexpected(CanError(CanError::Kind::InvalidDataLength));
  return frame::CanFrame::with_id(extended ? frame::CanId::extended(id) : frame::CanId::standard(id),
                                  std::span<const std::uint8_t>(raw.data, raw.can_dlc));
}

asio::awaitable<std::expected<frame::CanFrame, CanError>> SocketcanDriver::read() {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
    if (ec) co_return std::unexpected(CanError::io(ec));
    ::can_frame raw{};
    const ssize_t n = ::read(socket_.native_handle(), &raw, sizeof raw);
    if (n < 0) {
      // Readiness is only a hint: with nothing to read, or after a signal, wait again instead of
      // failing the caller.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::unexpected(CanError::last_os_error());
    }
    // A raw CAN socket hands over one whole can_frame per read, so another count, 0 included, is
    // not a usable frame.
    if (static_cast<std::size_t>(n) != sizeof raw) co_return std::unexpected(CanError(CanError::Kind::InvalidFrame));
    co_return convert_frame(raw);
  }
}

asio::awaitable<std::expected<void, CanError>> SocketcanDriver::write(frame::CanFrame frame) {
  ::can_frame raw{};
  const auto& id = frame.id();
  if (frame.size() > CAN_MAX_DLEN || id.value() > (id.is_extended() ? CAN_EFF_MASK : CAN_SFF_MASK))
    co_return std::unexpected(CanError(CanError::Kind::InvalidFrame));
  // The flag tells the two widths apart: 0x123 goes out as 0x123 when standard and as 0x80000123
  // when extended.
  raw.can_id = id.is_extended() ? (id.value() | CAN_EFF_FLAG) : id.value();
  raw.can_dlc = static_cast<std::uint8_t>(frame.size());
  std::ranges::copy(frame.data(), raw.data);
  for (;;) {
    auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_write, kAsTuple);
    if (ec) co_return std::unexpected(CanError::io(ec));
    const ssize_t n = ::write(socket_.native_handle(), &raw, sizeof raw);
    if (n < 0) {
      // Nothing was sent in these three cases, so the same raw is offered again after another
      // wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // ENOBUFS (queue full) is an error: the socket stays writable
      co_return std::unexpected(CanError::last_os_error());
    }
    if (static_cast<std::size_t>(n) != sizeof raw) co_return std::unexpected(CanError(CanError::Kind::InvalidFrame));
    co_return std::expected<void, CanError>{};
  }
}

}  // namespace can_driver::socketcan

namespace can_driver {

namespace {
// Interfaces that udev does not know (a user-space bus, a container without udev): those whose
// MTU a CAN socket reads as a classic or FD frame's.
std::vector<std::string> interfaces_by_mtu() {
  std::vector<std::string> names;
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  // Without a CAN socket the list is simply empty; the caller does not see an error.
  if (fd < 0) return names;
  if (struct if_nameindex* all = ::if_nameindex()) {
    // The array ends with an entry whose index is 0 and whose name is null.
    for (auto* p = all; p->if_index != 0 && p->if_name; ++p) {
      ifreq ifr{};
      if (std::strlen(p->if_name) >= sizeof ifr.ifr_name) continue;
      std::strncpy(ifr.ifr_name, p->if_name, sizeof ifr.ifr_name - 1);
      if (::ioctl(fd, SIOCGIFMTU, &ifr) == 0 && (ifr.ifr_mtu == CAN_MTU || ifr.ifr_mtu == CANFD_MTU) &&
          socketcan::valid_utf8(p->if_name))
        names.emplace_back(p->if_name);
    }
    ::if_freenameindex(all);
  }
  ::close(fd);
  return names;
}
}  // namespace

std::expected<std::vector<std::string>, error::CanError> list_available_interfaces() {
  // udev calls report failure as a negative errno, so -12 becomes error code 12. A value of 0 or
  // more carries no errno and becomes EIO.
  auto fail = [](int rc) {
    return std::unexpected(error::CanError::io(std::error_code(rc < 0 ? -rc : EIO, std::system_category())));
  };
  udev* ctx = udev_new();
  if (!ctx) return fail(-ENOMEM);
  udev_enumerate* en = udev_enumerate_new(ctx);
  if (!en) {
    udev_unref(ctx);
    return fail(-ENOMEM);
  }
  std::vector<std::string> names;
  // Each step runs only if the one before it succeeded, so rc keeps the first failure until both
  // udev objects are released.
  int rc = udev_enumerate_add_match_subsystem(en, "net");
  if (rc >= 0) rc = udev_enumerate_add_match_sysattr(en, "type", "280");
  if (rc >= 0) rc = udev_enumerate_scan_devices(en);
  if (rc >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
      udev_device* dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry));
      // A device can vanish between the scan and this lookup; it is skipped and the rest are still
      // listed.
      if (!dev) continue;
      const char* name = udev_device_get_property_value(dev, "INTERFACE");
      // name belongs to dev, so it must be copied into names before the unref.
      if (name && socketcan::valid_utf8(name)) names.emplace_back(name);
      udev_device_unref(dev);
    }
  }
  udev_enumerate_unref(en);
  udev_unref(ctx);
  if (rc < 0) return fail(rc);
  // Tried only when udev worked but gave no name; a udev failure has already returned.
  if (names.empty()) names = interfaces_by_mtu();
  return names;
}

}  // namespace can_driver
