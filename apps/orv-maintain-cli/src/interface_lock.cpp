#include "interface_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "orv_common/i18n.hpp"

namespace orv_maintain_cli {

namespace fs = std::filesystem;
using orv_common::Error;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Error lock_error(std::string_view interface, std::string cause) {
  return Error(std::move(cause)).context(fmt::format("无法锁定接口 {}", interface));
}

// $XDG_RUNTIME_DIR when it is an absolute folder; else <tmp>/orv-maintain-cli-<uid>, which must be
// ours alone (a folder someone else made or can write into would let them hold our lock).
orv_common::Result<fs::path> lock_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(run);
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path dir = tmp / fmt::format("orv-maintain-cli-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return orv_common::fail(errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return orv_common::fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return orv_common::fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

}  // namespace

orv_common::Result<fs::path> InterfaceLock::path_for(std::string_view interface) {
  auto dir = lock_folder();
  if (!dir) return std::unexpected(dir.error());
  std::string name = "orv-maintain-cli-";
  for (unsigned char c : interface) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (plain) name += static_cast<char>(c);
    else name += fmt::format("%{:02X}", c);
  }
  return *dir / (name + ".lock");
}

orv_common::Result<InterfaceLock> InterfaceLock::acquire(std::string_view interface) {
  auto path = path_for(interface);
  if (!path) return std::unexpected(lock_error(interface, path.error().to_string()));
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(lock_error(interface, errno_text(errno)));
  InterfaceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(Error(tr("cli.interface_busy", {{"iface", std::string(interface)}})));
    return std::unexpected(lock_error(interface, errno_text(errno)));
  }
  return lock;
}

InterfaceLock& InterfaceLock::operator=(InterfaceLock&& o) noexcept {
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
