// SDO read round trips per second through SerialClient against the gateway simulator on a
// pseudo-terminal, beside a bare request/answer echo over the same kind of pseudo-terminal pair.
// Goal: the SDK path keeps at least 80% of the bare rate.
#include <canopen_gateway_sdk/client.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sim/gateway_sim.hpp>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sdk = canopen_gateway_sdk;
namespace codec = canopen_gateway_sdk_codec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Short rounds, alternating, best of each: other load on the machine hits single rounds, not all.
constexpr int kRounds = 9;
constexpr int kTrips = 2000;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 1000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The same exchange without any of our code: fixed request out, fixed answer back.
double bare_rate() {
  int m = -1, s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return 0;
  termios t{};
  ::tcgetattr(m, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(m, TCSANOW, &t);
  const codec::Bytes request = codec::encode_sdo_read(5, 0x1000, 0);
  const codec::Bytes answer = codec::encode_frame(0x03, 5, codec::Bytes{0x00, 0x10, 0x00, 0x00, 0x92, 0x01, 0x02, 0x00});
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(request.size());
    while (!stop && read_exact(m, buf.data(), buf.size()))
      if (::write(m, answer.data(), answer.size()) < 0) break;
  });
  std::vector<std::uint8_t> in(answer.size());
  auto t0 = Clock::now();
  int done = 0;
  for (; done < kTrips; ++done) {
    if (::write(s, request.data(), request.size()) < 0 || !read_exact(s, in.data(), in.size())) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  ::close(s);
  echo.join();
  ::close(m);
  return done / secs;
}

double sdk_rate() {
  sim::GatewaySim gw;
  gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}}});
  auto path = gw.start();
  if (!path) return 0;
  asio::io_context io;
  auto port = sdk::SerialClient::open_port({*path});
  if (!port) return 0;
  auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
  if (!spawned) return 0;
  sdk::SerialClient client = spawned->first;
  int done = 0;
  double secs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto t0 = Clock::now();
        for (; done < kTrips; ++done) {
          auto r = co_await client.sdo_read(5, 0x1000, 0, 1000ms);
          if (!r) break;
        }
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        client.close();
      },
      asio::detached);
  io.run();
  return done / secs;
}

}  // namespace

int main() {
  double bare = 0;
  double link = 0;
  for (int i = 0; i < kRounds; ++i) {
    bare = std::max(bare, bare_rate());
    link = std::max(link, sdk_rate());
  }
  fmt::print("bare pty request/answer: {:.0f} round trips/s\n", bare);
  fmt::print("SerialClient SDO read against the simulator: {:.0f} round trips/s\n", link);
  fmt::print("SDK path keeps {:.0f}% of the bare rate (goal: at least 80%)\n", bare > 0 ? 100.0 * link / bare : 0.0);
  return 0;
}
