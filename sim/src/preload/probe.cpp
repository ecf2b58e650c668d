// Run by the preload test under libvcan-preload.so: opens AF_CAN on vcan0 as any program would,
// sets a filter, talks with the test's peer on the virtual bus and reports what it saw on stdout.
// Steps (the peer answers each):
//   1. raw socket: SIOCGIFINDEX, bind, CAN_RAW_FILTER {0x580, 0x780}; writes 0x605 [40 00 10 00]
//   2. the peer sends 0x123, 0x585, 0x700, 0x5FF, 0x8000_0590; only 0x585, 0x5FF and the
//      extended 0x590 pass the filter: printed as "rx <raw id hex> <bytes hex>"
//      (the first through recvfrom, its sender's interface named by SIOCGIFNAME)
//   3. can_driver::SocketcanDriver on vcan0 (asio, epoll): writes 0x077, reads the peer's 0x701
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "can_driver/socketcan.hpp"

namespace {

int die(const char* what) {
  std::printf("error %s: %s\n", what, std::strerror(errno));
  return 1;
}

void print(const can_frame& f) {
  std::printf("rx %X", f.can_id);
  for (int i = 0; i < f.can_dlc; ++i) std::printf(" %02X", f.data[i]);
  std::printf("\n");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int s = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (s < 0) return die("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "nope0");
  if (::ioctl(s, SIOCGIFINDEX, &ifr) == 0 || errno != ENODEV) return die("unknown interface accepted");
  std::strcpy(ifr.ifr_name, "vcan0");
  if (::ioctl(s, SIOCGIFINDEX, &ifr) < 0) return die("SIOCGIFINDEX");
  const unsigned index = if_nametoindex("vcan0");
  char name[IF_NAMESIZE] = {};
  std::printf("ifindex %d nametoindex %u indextoname %s\n", ifr.ifr_ifindex, index,
              if_indextoname(index, name) ? name : strerror(errno));
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return die("bind");
  can_filter flt{0x580, 0x780};
  if (::setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &flt, sizeof flt) < 0) return die("setsockopt");

  can_frame out{};
  out.can_id = 0x605;
  out.can_dlc = 4;
  out.data[0] = 0x40, out.data[2] = 0x10;
  if (::write(s, &out, sizeof out) != sizeof out) return die("write");

  for (int got = 0; got < 3;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return die("poll timed out");
    can_frame in{};
    if (got == 0) {
      // The sender is the interface, and SIOCGIFNAME names it (candump's way).
      sockaddr_can from{};
      socklen_t from_len = sizeof from;
      if (::recvfrom(s, &in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len) != sizeof in) return die("recvfrom");
      ifreq named{};
      named.ifr_ifindex = from.can_ifindex;
      if (::ioctl(s, SIOCGIFNAME, &named) < 0) return die("SIOCGIFNAME");
      std::printf("from %d %s %s\n", from.can_family == AF_CAN, named.ifr_name, if_indextoname(101, name) ? name : "-");
    } else if (::read(s, &in, sizeof in) != sizeof in) {
      return die("read");
    }
    print(in);
    ++got;
  }
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 50) != 0) std::printf("extra frame passed the filter\n");
  ::close(s);

  asio::io_context ctx;
  auto drv = can_driver::socketcan::SocketcanDriver::open(ctx.get_executor(), "vcan0");
  if (!drv) {
    std::printf("error driver open: %s\n", drv.error().to_string().c_str());
    return 1;
  }
  int rc = 1;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto ping = *can_driver::CanFrame::classic(0x077, std::span<const std::uint8_t>{});
    auto w = co_await (*drv)->write(ping);
    if (!w) {
      std::printf("error driver write: %s\n", w.error().to_string().c_str());
      co_return;
    }
    auto f = co_await (*drv)->read();
    if (!f) {
      std::printf("error driver read: %s\n", f.error().to_string().c_str());
      co_return;
    }
    std::printf("driver rx %X %zu\n", f->id().raw(), f->size());
    rc = 0;
  }, asio::detached);
  ctx.run();
  std::printf("done\n");
  return rc;
}
