// LD_PRELOAD shim: raw AF_CAN sockets served by a virtual bus server (`orv-sim vcan`, or a test's
// sim::vcan::BusServer) on the Unix socket named by ORV_VCAN_SOCKET. Test equipment only.
//
// A CAN socket becomes a SOCK_SEQPACKET connection to the server: every 16-byte message is one
// struct can_frame, so read, write, recv, send, poll, epoll and fcntl work on it unchanged. Only
// socket, bind, ioctl(SIOCGIFINDEX), setsockopt(SOL_CAN_RAW), if_nametoindex and close are taken over,
// and read and write of a CAN socket whose server went away.
// Without ORV_VCAN_SOCKET everything passes straight through.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vcan/wire.hpp"

namespace wire = sim::vcan::wire;

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using SocketFn = int (*)(int, int, int);
using BindFn = int (*)(int, const sockaddr*, socklen_t);
using IoctlFn = int (*)(int, unsigned long, void*);
using SetsockoptFn = int (*)(int, int, int, const void*, socklen_t);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using NameToIndexFn = unsigned (*)(const char*);

SocketFn real_socket() {
  static auto f = real<SocketFn>("socket");
  return f;
}
CloseFn real_close() {
  static auto f = real<CloseFn>("close");
  return f;
}

// Our CAN sockets and their member numbers at the server. Never destroyed: a thread may still
// close a socket while the process runs its exit-time destructors.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<int, std::uint32_t>& registry() {
  static auto* r = new std::unordered_map<int, std::uint32_t>;
  return *r;
}
// Set while close() works on the registry: a close reached from inside (an allocator, a
// sanitizer) goes straight through instead of taking the lock a second time.
thread_local bool t_in_close = false;
// Lock-free "is this one of ours" for read and write, which may run in a signal handler; larger
// descriptors fall back to the registry.
constexpr int kFlaggedFds = 4096;
std::atomic<bool> g_ours[kFlaggedFds];
void flag(int fd, bool ours) {
  if (fd >= 0 && fd < kFlaggedFds) g_ours[fd].store(ours);
}
bool lookup_member(int fd, std::uint32_t* member);
bool is_ours(int fd) {
  if (fd >= 0 && fd < kFlaggedFds) return g_ours[fd].load();
  return lookup_member(fd, nullptr);
}
bool lookup_member(int fd, std::uint32_t* member) {
  std::lock_guard l(registry_mutex());
  auto it = registry().find(fd);
  if (it == registry().end()) return false;
  if (member) *member = it->second;
  return true;
}

const char* server_path() {
  const char* p = std::getenv(wire::kSocketEnv);
  return p && *p ? p : nullptr;
}

// A blocking connection to the server; -1 with errno set on failure.
int connect_server() {
  const char* path = server_path();
  if (!path) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = real_socket()(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    const int e = errno;
    real_close()(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Waits for the next message on `fd` (blocking or not) and returns a reply's value; -EIO otherwise.
std::int32_t await_reply(int fd, std::uint32_t kind) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -ETIMEDOUT;
    wire::Reply r;
    const ssize_t n = ::recv(fd, &r, sizeof r, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n != sizeof r || r.h.magic != wire::kMagic || r.h.kind != kind) return -EIO;
    return r.value;
  }
}

// One request over a fresh connection (whose Hello is skipped).
std::int32_t request(const void* msg, std::size_t len, std::uint32_t kind) {
  const int fd = connect_server();
  if (fd < 0) return -errno;
  std::int32_t r = await_reply(fd, wire::kHello);
  if (r > 0) r = ::send(fd, msg, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len) ? await_reply(fd, kind) : -errno;
  real_close()(fd);
  return r;
}

std::int32_t lookup(const char* name) {
  wire::Lookup q;
  std::memcpy(q.name, name, strnlen(name, sizeof q.name - 1));
  return request(&q, sizeof q, wire::kLookup);
}

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  if (domain != PF_CAN || !server_path()) return real_socket()(domain, type, protocol);
  if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW || protocol != CAN_RAW) return fail(EPROTONOSUPPORT);
  const int fd = connect_server();
  if (fd < 0) return -1;
  const std::int32_t member = await_reply(fd, wire::kHello);
  if (member <= 0) {
    real_close()(fd);
    return fail(EIO);
  }
  if (!(type & SOCK_CLOEXEC)) ::fcntl(fd, F_SETFD, 0);
  if (type & SOCK_NONBLOCK) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::lock_guard l(registry_mutex());
  registry()[fd] = static_cast<std::uint32_t>(member);
  flag(fd, true);
  return fd;
}

int bind(int fd, const sockaddr* addr, socklen_t len) {
  static auto next = real<BindFn>("bind");
  if (!lookup_member(fd, nullptr)) return next(fd, addr, len);
  if (!addr || len < sizeof(sockaddr_can) || addr->sa_family != AF_CAN) return fail(EINVAL);
  wire::Bind b;
  b.ifindex = reinterpret_cast<const sockaddr_can*>(addr)->can_ifindex;
  if (::send(fd, &b, sizeof b, MSG_NOSIGNAL) != sizeof b) return -1;
  const std::int32_t r = await_reply(fd, wire::kBind);
  return r < 0 ? fail(-r) : 0;
}

int ioctl(int fd, unsigned long req, ...) {
  static auto next = real<IoctlFn>("ioctl");
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (req != SIOCGIFINDEX || !lookup_member(fd, nullptr)) return next(fd, req, arg);
  auto* ifr = static_cast<ifreq*>(arg);
  const std::int32_t r = lookup(ifr->ifr_name);
  if (r < 0) return fail(-r);
  ifr->ifr_ifindex = r;
  return 0;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static auto next = real<SetsockoptFn>("setsockopt");
  std::uint32_t member = 0;
  if (level != SOL_CAN_RAW || !lookup_member(fd, &member)) return next(fd, level, name, value, len);
  if (name != CAN_RAW_FILTER) return 0;  // loopback, own messages, error filter: accepted, no effect
  if (len % sizeof(can_filter) != 0 || (len && !value)) return fail(EINVAL);
  const std::uint32_t count = len / sizeof(can_filter);
  if (count > wire::kMaxFilters) return fail(EINVAL);
  std::vector<std::uint8_t> msg(sizeof(wire::FilterHead) + count * sizeof(wire::FilterEntry));
  wire::FilterHead h;
  h.member = member;
  h.count = count;
  std::memcpy(msg.data(), &h, sizeof h);
  const auto* in = static_cast<const can_filter*>(value);
  for (std::uint32_t i = 0; i < count; ++i) {
    wire::FilterEntry e{in[i].can_id, in[i].can_mask};
    std::memcpy(msg.data() + sizeof h + i * sizeof e, &e, sizeof e);
  }
  const std::int32_t r = request(msg.data(), msg.size(), wire::kFilter);
  return r < 0 ? fail(-r) : 0;
}

unsigned int if_nametoindex(const char* name) {
  static auto next = real<NameToIndexFn>("if_nametoindex");
  if (server_path() && name) {
    const std::int32_t r = lookup(name);
    if (r > 0) return static_cast<unsigned>(r);
  }
  return next(name);
}

// A server that went away is an interface that went away: the kernel says ENODEV to the socket's
// reader and writer, and never raises SIGPIPE for a CAN socket.
ssize_t read(int fd, void* buf, size_t len) {
  static auto next = real<ReadFn>("read");
  const ssize_t n = next(fd, buf, len);
  if (((n == 0 && len > 0) || (n < 0 && errno == ECONNRESET)) && is_ours(fd)) return fail(ENODEV);
  return n;
}

ssize_t write(int fd, const void* buf, size_t len) {
  static auto next = real<WriteFn>("write");
  if (!is_ours(fd)) return next(fd, buf, len);
  const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return fail(ENODEV);
  return n;
}

int close(int fd) {
  if (!t_in_close) {
    t_in_close = true;
    {
      std::lock_guard l(registry_mutex());
      registry().erase(fd);
      flag(fd, false);
    }
    t_in_close = false;
  }
  return real_close()(fd);
}

}  // extern "C"
