/*
 * Gives one process at a time the use of an interface by binding a Unix socket to an address
 * derived from its name. `address_for` builds the address from the environment and the escaped
 * name, and `acquire` binds it, reading "address in use" as "interface busy". No data is ever
 * sent: the bound descriptor is the lock, and closing it is the release.
 */
#include "interface_lock.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "orv_common/i18n.hpp"

namespace orv_maintain_cli {

using orv_common::Error;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Error lock_error(std::string_view interface, std::string cause) {
  return Error(std::move(cause)).context(tr("cli.lock_failed", {{"interface", std::string(interface)}}));
}

// A fixed-length digest keeps a long namespace text from crowding the interface name out of the address.
std::uint64_t fnv1a(std::string_view text) {
  // FNV-1a: each byte is mixed in by xor before the multiplication. Every process has to compute
  // the same value for the same text, so changing the constants or the order would stop old and
  // new builds from excluding each other.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The server socket behind the interfaces when the AF_CAN shim serves them, as one path whatever
// way it was written.
std::optional<std::string> shim_socket() {
  const char* preload = std::getenv("LD_PRELOAD");
  const char* socket = std::getenv("ORV_VCAN_SOCKET");
  // Both variables are needed: a socket path without the preloaded shim, or the shim without a
  // path, leaves the lock keyed as for a real interface.
  if (!preload || !std::strstr(preload, "vcan-preload") || !socket || !*socket) return std::nullopt;
  std::error_code ec;
  // Resolves links and dots even if the end of the path does not exist, so "/tmp/a/../s" and
  // "/tmp/s" normally give one lock. On failure the raw text is used.
  const auto path = std::filesystem::weakly_canonical(socket, ec);
  return ec ? std::string(socket) : path.string();
}

}  // namespace

orv_common::Result<std::string> InterfaceLock::address_for(std::string_view interface) {
  std::string name = "orv-maintain-cli/";
  if (const char* ns = std::getenv("ORV_LOCK_NAMESPACE"); ns && *ns) name += fmt::format("{:016x}/", fnv1a(ns));
  if (const auto served = shim_socket()) name += fmt::format("vcan-{:016x}/", fnv1a(*served));
  for (unsigned char c : interface) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    // "%" is itself escaped, as "%25", so two different names cannot end up with the same address,
    // and "/" becomes "%2F" and cannot imitate a prefix part.
    if (plain) name += static_cast<char>(c);
    else name += fmt::format("%{:02X}", c);
  }
  // The extra byte is the leading NUL. With Linux's 108-byte `sun_path` the text may have 107
  // bytes, 17 of them taken by the fixed prefix.
  if (name.size() + 1 > sizeof(sockaddr_un::sun_path)) return orv_common::fail(tr("cli.err.interface_name_long"));
  return name;
}

orv_common::Result<InterfaceLock> InterfaceLock::acquire(std::string_view interface) {
  auto name = address_for(interface);
  if (!name) return std::unexpected(lock_error(interface, name.error().to_string()));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(lock_error(interface, errno_text(errno)));
  // Takes over the descriptor at once, so that the error returns below close it.
  InterfaceLock lock(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name->data(), name->size());  // sun_path[0] == 0: the abstract namespace
  // Abstract names are delimited by length, not by a NUL, so passing the full structure size would
  // make the trailing zeros part of the name. For "can0" without other keys this is 2 + 1 + 21 =
  // 24 on Linux.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return std::unexpected(Error(tr("cli.interface_busy", {{"iface", std::string(interface)}})));
    return std::unexpected(lock_error(interface, errno_text(errno)));
  }
  return lock;
}

InterfaceLock& InterfaceLock::operator=(InterfaceLock&& o) noexcept {
  // The self-move test keeps the lock from being closed by its own assignment. Otherwise the lock
  // held so far is released before the other is taken, and `o` is left holding nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InterfaceLock::~InterfaceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orv_maintain_cli
