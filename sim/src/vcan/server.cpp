/*
 * Serves virtual buses to other processes over a Unix socket that keeps message boundaries.
 * start() checks its arguments, opens the socket and gives the state to one thread, whose loop()
 * accepts clients and passes their messages to handle(). Frames take another path towards a
 * client: the bus callback writes them to the socket from the sender's thread, which is why each
 * connection has its own lock. The connection map has no lock, so the destructor ends the thread
 * before it touches the map.
 */
#include "sim/vcan_server.hpp"

#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "vcan/wire.hpp"

namespace sim::vcan {
namespace {

// One client connection. The bus calls `deliver` from whatever thread sends, so the descriptor is
// guarded; it is closed only under the lock.
struct Conn {
  int fd = -1;
  std::uint32_t member = 0;
  std::mutex m;
  std::shared_ptr<Port> port;                     // set once bound; touched on the server thread only
  // No value means that no filter request has come; an empty vector means that one came with zero
  // entries.
  std::optional<std::vector<Filter>> filters;     // kept for a later bind

  void deliver(const CanFrame& f) {
    ::can_frame raw{};
    // SocketCAN marks a 29-bit identifier by a flag inside can_id. Without it, extended 0x123
    // would read as standard 0x123.
    raw.can_id = f.id().is_extended() ? (f.id().value() | CAN_EFF_FLAG) : f.id().value();
    raw.can_dlc = static_cast<std::uint8_t>(f.size());
    std::memcpy(raw.data, f.data().data(), f.size());
    std::lock_guard l(m);
    // A reader that does not keep up loses frames, as a full socket buffer would.
    if (fd >= 0) (void)::send(fd, &raw, sizeof raw, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  void close_fd() {
    std::lock_guard l(m);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void reply(int fd, std::uint32_t kind, std::int32_t value) {
  wire::Reply r{{wire::kMagic, kind}, value};
  (void)::send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

std::vector<Filter> to_filters(const wire::FilterEntry* e, std::uint32_t n) {
  std::vector<Filter> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    // SocketCAN carries the inversion as a bit of the identifier word, so it is split off here:
    // 0x20000123 becomes identifier 0x123, inverted.
    const bool inv = (e[i].id & CAN_INV_FILTER) != 0;
    out.push_back(Filter{e[i].id & ~static_cast<std::uint32_t>(CAN_INV_FILTER), e[i].mask, inv});
  }
  return out;
}

}  // namespace

struct BusServer::Impl {
  std::filesystem::path path;
  std::vector<Interface> interfaces;
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread thread;
  std::map<std::uint32_t, std::shared_ptr<Conn>> conns;  // server thread only
  // Numbers are handed out in rising order and key conns, so that a request on one connection can
  // name another.
  std::uint32_t next_member = 1;
  // Atomic because bound_count() reads it from the caller's thread while the server thread changes
  // it.
  std::atomic<std::size_t> bound{0};

  // Also cleans up after a start() that failed halfway: the thread is then not joinable, unopened
  // descriptors are still -1, and path stays empty until bind has succeeded.
  ~Impl() {
    if (thread.joinable()) {
      // The poll in loop() has no timeout; this write makes stop_fd readable and so wakes it.
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    for (auto& [id, c] : conns) {
      c->port.reset();
      c->close_fd();
    }
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }

  void accept_one() {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->member = next_member++;
    conns[c->member] = c;
    reply(fd, wire::kHello, static_cast<std::int32_t>(c->member));
  }

  void drop(const std::shared_ptr<Conn>& c) {
    if (c->port) --bound;
    c->port.reset();  // detach before closing, so no delivery races the close
    c->close_fd();
    conns.erase(c->member);
  }

  // Takes one message per call. A single recv returns one whole message, so its size alone tells a
  // frame from a control request.
  void handle(const std::shared_ptr<Conn>& c) {
    alignas(8) std::uint8_t buf[sizeof(wire::FilterHead) + wire::kMaxFilters * sizeof(wire::FilterEntry)];
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means that the peer has closed. EAGAIN and EINTR leave the connection for the next
    // poll.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(c);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) == wire::kFrameSize) {
      ::can_frame raw;
      std::memcpy(&raw, buf, sizeof raw);
      // Frames have no reply, so one from an unbound connection, a remote or error frame, or one
      // with a length over 8 is dropped silently.
      if (!c->port || (raw.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) || raw.can_dlc > 8) return;
      // The two sides mark extended identifiers differently: the SocketCAN flag is masked off and
      // the driver's own flag set instead.
      const std::uint32_t id = (raw.can_id & CAN_EFF_FLAG) ? ((raw.can_id & CAN_EFF_MASK) | can_driver::CanId::kExtendedFlag)
                                                           : (raw.can_id & CAN_SFF_MASK);
      if (auto f = CanFrame::classic(id, std::span<const std::uint8_t>(raw.data, raw.can_dlc))) (void)c->port->send(*f);
      return;
    }
    if (static_cast<std::size_t>(n) < sizeof(wire::Header)) return;
    wire::Header h;
    std::memcpy(&h, buf, sizeof h);
    if (h.magic != wire::kMagic) return;
    switch (h.kind) {
      case wire::kLookup: {
        if (n != sizeof(wire::Lookup)) return reply(c->fd, h.kind, -EINVAL);
        wire::Lookup q;
        std::memcpy(&q, buf, sizeof q);
        // A name may fill all 16 bytes without a terminator, so the scan is bounded by the field.
        const std::string name(q.name, strnlen(q.name, sizeof q.name));
        // The index is the position plus kFirstIndex, so the second interface answers 101.
        for (std::size_t i = 0; i < interfaces.size(); ++i)
          if (interfaces[i].name == name) return reply(c->fd, h.kind, wire::kFirstIndex + static_cast<int>(i));
        return reply(c->fd, h.kind, -ENODEV);
      }
      case wire::kIndexName: {
        if (n != sizeof(wire::IndexName)) return reply(c->fd, h.kind, -EINVAL);
        wire::IndexName q;
        std::memcpy(&q, buf, sizeof q);
        const int i = q.ifindex - wire::kFirstIndex;
        if (i < 0 || i >= static_cast<int>(interfaces.size())) return reply(c->fd, h.kind, -ENODEV);
        wire::NameReply r;
        // start() admits only names shorter than IFNAMSIZ, so the zeroed field keeps a terminator
        // after the copy.
        std::memcpy(r.name, interfaces[i].name.data(), interfaces[i].name.size());
        (void)::send(c->fd, &r, sizeof r, MSG_NOSIGNAL);
        return;
      }
      case wire::kBind: {
        if (n != sizeof(wire::Bind)) return reply(c->fd, h.kind, -EINVAL);
        wire::Bind b;
        std::memcpy(&b, buf, sizeof b);
        // Index 0 is SocketCAN's "any" (candump any): here the first interface.
        const int i = b.ifindex == 0 ? 0 : b.ifindex - wire::kFirstIndex;
        if (i < 0 || i >= static_cast<int>(interfaces.size())) return reply(c->fd, h.kind, -ENODEV);
        // A connection binds once; a second bind is refused and leaves the first port attached.
        if (c->port) return reply(c->fd, h.kind, -EINVAL);
        // The connection owns the port, so the callback must not own the connection in turn.
        std::weak_ptr<Conn> weak = c;
        c->port = interfaces[i].bus.attach(interfaces[i].name + ":" + std::to_string(c->member),
                                           [weak](const CanFrame& f) {
                                             if (auto conn = weak.lock()) conn->deliver(f);
                                           });
        c->port->set_filters(c->filters);
        ++bound;
        return reply(c->fd, h.kind, 0);
      }
      case wire::kFilter: {
        if (static_cast<std::size_t>(n) < sizeof(wire::FilterHead)) return reply(c->fd, h.kind, -EINVAL);
        wire::FilterHead fh;
        std::memcpy(&fh, buf, sizeof fh);
        // The count comes from the client, so it is bounded before it sizes the vector, and the
        // message must have exactly the matching length: two entries make 20 + 16 = 36 bytes.
        if (fh.count > wire::kMaxFilters ||
            static_cast<std::size_t>(n) != sizeof fh + fh.count * sizeof(wire::FilterEntry))
          return reply(c->fd, h.kind, -EINVAL);
        // The filters belong to the connection named in the message, which need not be the one it
        // came over.
        auto it = conns.find(fh.member);
        if (it == conns.end()) return reply(c->fd, h.kind, -EBADF);
        std::vector<wire::FilterEntry> entries(fh.count);
        // No filters (a program that only sends) has no entries to copy, and memcpy takes no null.
        if (fh.count) std::memcpy(entries.data(), buf + sizeof fh, fh.count * sizeof(wire::FilterEntry));
        auto& target = *it->second;
        target.filters = to_filters(entries.data(), fh.count);
        if (target.port) target.port->set_filters(target.filters);
        return reply(c->fd, h.kind, 0);
      }
      default: return;
    }
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      // Entry i belongs to fds[i + 2], after the stop and listen descriptors. The shared pointers
      // keep a connection alive when drop() erases it from the map during this round; one accepted
      // in this round is polled from the next.
      std::vector<std::shared_ptr<Conn>> order;
      for (auto& [id, c] : conns) {
        fds.push_back({c->fd, POLLIN, 0});
        order.push_back(c);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept_one();
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto ev = fds[i + 2].revents;
        // Input is tried before the hang-up, so messages a client sent before closing are still
        // handled; the empty read after them drops the connection.
        if (ev & POLLIN) handle(order[i]);
        else if (ev & (POLLHUP | POLLERR | POLLNVAL)) drop(order[i]);
      }
    }
  }
};

BusServer::BusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BusServer::~BusServer() = default;
const std::filesystem::path& BusServer::path() const { return impl_->path; }
std::size_t BusServer::bound_count() const { return impl_->bound.load(); }

std::expected<std::unique_ptr<BusServer>, std::string> BusServer::start(std::filesystem::path socket_path,
                                                                       std::vector<Interface> interfaces) {
  auto impl = std::make_unique<Impl>();
  impl->interfaces = std::move(interfaces);
  for (const auto& i : impl->interfaces)
    if (i.name.empty() || i.name.size() >= IFNAMSIZ) return std::unexpected("bad interface name '" + i.name + "'");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  // The path must leave room for the terminator, which the copy below includes.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail. An error here is ignored, since
  // bind then reports the problem.
  std::filesystem::remove(socket_path, ec);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return std::unexpected("bind " + p + ": " + std::strerror(errno));
  impl->path = socket_path;
  if (::listen(impl->listen_fd, 64) < 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  // The raw pointer stays valid when the unique_ptr is moved below, because Impl itself does not
  // move, and its destructor joins the thread.
  impl->thread = std::thread([raw = impl.get()] { raw->loop(); });
  return std::unique_ptr<BusServer>(new BusServer(std::move(impl)));
}

}  // namespace sim::vcan
