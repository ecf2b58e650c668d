// LD_PRELOAD shim: raw AF_CAN sockets served by a virtual bus server (`orv-sim vcan`, or a test's
// sim::vcan::BusServer) on the Unix socket named by ORV_VCAN_SOCKET. Test equipment only.
//
// A CAN socket becomes a SOCK_SEQPACKET connection to the server: every 16-byte message is one
// struct can_frame, so read, write, recv, send, poll, epoll and fcntl work on it unchanged. Taken
// over: socket, bind, getsockname, ioctl (SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFMTU), setsockopt
// (SOL_CAN_RAW), recvfrom and recvmsg (whose sender is the interface, as candump reads it),
// if_nametoindex, if_indextoname, if_nameindex and close; and read and write of a CAN socket whose
// server went away.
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

#include <algorithm>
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
using IndexToNameFn = char* (*)(unsigned, char*);
using NameIndexFn = struct if_nameindex* (*)();
using RecvfromFn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
using GetsocknameFn = int (*)(int, sockaddr*, socklen_t*);

SocketFn real_socket() {
  static auto f = real<SocketFn>("socket");
  return f;
}
CloseFn real_close() {
  static auto f = real<CloseFn>("close");
  return f;
}

struct Member {
  std::uint32_t member = 0;
  int ifindex = 0;  ///< the bound interface; 0 before bind
};

// Our CAN sockets, their member numbers at the server and their interfaces. Never destroyed: a thread may still
// close a socket while the process runs its exit-time destructors.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<int, Member>& registry() {
  static auto* r = new std::unordered_map<int, Member>;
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
  if (member) *member = it->second.member;
  return true;
}
int bound_index(int fd) {
  std::lock_guard l(registry_mutex());
  auto it = registry().find(fd);
  return it == registry().end() ? 0 : it->second.ifindex;
}
// Where a frame came from, as the kernel reports it for a CAN socket: its interface.
void fill_address(int fd, sockaddr* addr, socklen_t* len) {
  if (!addr || !len) return;
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = bound_index(fd);
  std::memcpy(addr, &a, std::min<std::size_t>(*len, sizeof a));
  *len = sizeof a;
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

// The name of a served interface into `out` (IF_NAMESIZE bytes); -errno when there is none.
std::int32_t name_of(int ifindex, char* out) {
  const int fd = connect_server();
  if (fd < 0) return -errno;
  std::int32_t r = await_reply(fd, wire::kHello);
  wire::IndexName q;
  q.ifindex = ifindex;
  if (r > 0) r = ::send(fd, &q, sizeof q, MSG_NOSIGNAL) == sizeof q ? 0 : -errno;
  if (r == 0) {
    pollfd p{fd, POLLIN, 0};
    alignas(8) std::uint8_t buf[sizeof(wire::NameReply)];
    const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
    wire::NameReply a;
    wire::Reply e;
    if (n == sizeof a) {
      std::memcpy(&a, buf, sizeof a);
      if (a.h.magic != wire::kMagic || a.h.kind != wire::kIndexName) r = -EIO;
      std::memcpy(out, a.name, IF_NAMESIZE);
      out[IF_NAMESIZE - 1] = 0;
    } else if (n == sizeof e) {
      std::memcpy(&e, buf, sizeof e);
      r = e.value < 0 ? e.value : -EIO;
    } else {
      r = -EIO;
    }
  }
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
  registry()[fd] = Member{static_cast<std::uint32_t>(member), 0};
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
  if (r < 0) return fail(-r);
  std::lock_guard l(registry_mutex());
  if (auto it = registry().find(fd); it != registry().end()) it->second.ifindex = b.ifindex ? b.ifindex : wire::kFirstIndex;
  return 0;
}

int getsockname(int fd, sockaddr* addr, socklen_t* len) {
  static auto next = real<GetsocknameFn>("getsockname");
  if (!is_ours(fd)) return next(fd, addr, len);
  if (!addr || !len) return fail(EFAULT);
  fill_address(fd, addr, len);
  return 0;
}

int ioctl(int fd, unsigned long req, ...) {
  static auto next = real<IoctlFn>("ioctl");
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if ((req != SIOCGIFINDEX && req != SIOCGIFNAME && req != SIOCGIFMTU) || !lookup_member(fd, nullptr))
    return next(fd, req, arg);
  auto* ifr = static_cast<ifreq*>(arg);
  if (req == SIOCGIFNAME) {
    const std::int32_t r = name_of(ifr->ifr_ifindex, ifr->ifr_name);
    return r < 0 ? fail(-r) : 0;
  }
  const std::int32_t r = lookup(ifr->ifr_name);
  if (r < 0) return fail(-r);
  if (req == SIOCGIFMTU) ifr->ifr_mtu = CAN_MTU;  // classic CAN only
  else ifr->ifr_ifindex = r;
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

char* if_indextoname(unsigned int index, char* name) {
  static auto next = real<IndexToNameFn>("if_indextoname");
  if (server_path() && name && index >= static_cast<unsigned>(wire::kFirstIndex)) {
    char found[IF_NAMESIZE] = {};
    if (name_of(static_cast<int>(index), found) == 0) return std::strcpy(name, found);
  }
  return next(index, name);
}

// The kernel's interfaces and then the served ones, in memory that if_freenameindex frees as
// it frees the C library's own list (the array and each name with free).
struct if_nameindex* if_nameindex() {
  static auto next = real<NameIndexFn>("if_nameindex");
  struct if_nameindex* own = next();
  if (!server_path()) return own;
  std::vector<std::pair<unsigned, char*>> all;
  for (auto* p = own; p && p->if_index; ++p) all.emplace_back(p->if_index, p->if_name);
  for (int i = wire::kFirstIndex;; ++i) {
    char found[IF_NAMESIZE] = {};
    if (name_of(i, found) != 0) break;
    all.emplace_back(static_cast<unsigned>(i), ::strdup(found));
  }
  auto* out = static_cast<struct if_nameindex*>(std::calloc(all.size() + 1, sizeof(struct if_nameindex)));
  if (!out) return own;
  for (std::size_t i = 0; i < all.size(); ++i) out[i] = {all[i].first, all[i].second};
  std::free(own);  // its names now belong to `out`
  return out;
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* addr_len) {
  static auto next = real<RecvfromFn>("recvfrom");
  if (!addr || !is_ours(fd)) return next(fd, buf, len, flags, addr, addr_len);
  const ssize_t n = next(fd, buf, len, flags, nullptr, nullptr);
  if (n == 0 && len > 0) return fail(ENODEV);
  if (n > 0) fill_address(fd, addr, addr_len);
  return n;
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  static auto next = real<RecvmsgFn>("recvmsg");
  if (!msg || !msg->msg_name || !is_ours(fd)) return next(fd, msg, flags);
  void* name = msg->msg_name;
  socklen_t name_len = msg->msg_namelen;
  msg->msg_name = nullptr;
  msg->msg_namelen = 0;
  const ssize_t n = next(fd, msg, flags);
  msg->msg_name = name;
  msg->msg_namelen = name_len;
  if (n == 0) return fail(ENODEV);
  if (n > 0) fill_address(fd, static_cast<sockaddr*>(name), &msg->msg_namelen);
  return n;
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
