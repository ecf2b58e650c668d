// SDO read round trips per second through SerialClient against the gateway simulator on a
// pseudo-terminal, beside a bare request/answer echo over the same kind of pseudo-terminal pair.
// Goal: the SDK path keeps at least 80% of the bare rate.
//
// The two paths alternate trip by trip, and the rates come from the median trip time, so that other
// load on the machine hits both alike.
#include <canopen_gateway_sdk/client.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sim/gateway_sim.hpp>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace sdk = canopen_gateway_sdk;
namespace codec = canopen_gateway_sdk_codec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kTrips = 10000;

// A read on a pty may deliver fewer bytes than asked for, so the loop collects pieces until n is
// used up. The 1000 ms limit covers each wait, not the whole call: it starts afresh after every
// piece. A timeout, a closed peer or an error gives false, and the bytes read so far stay in p.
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

// The same exchange without any of our code: a fixed request out, a fixed answer back.
struct BareEcho {
  // -1 marks an end that is not open; the destructor closes just the ends that are.
  int m = -1;
  int s = -1;
  std::atomic<bool> stop{false};
  std::thread echo;
  codec::Bytes request = codec::encode_sdo_read(5, 0x1000, 0);
  // The last four bytes equal the value the simulator's node 5 holds for 0x1000, so both paths
  // return the same data. Must stay declared before `in`, which takes its size from it.
  codec::Bytes answer = codec::encode_frame(0x03, 5, codec::Bytes{0x00, 0x10, 0x00, 0x00, 0x92, 0x01, 0x02, 0x00});
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(answer.size());

  bool start() {
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
    // Raw mode, because the terminal's default line handling would hold binary frames back until a
    // newline, echo them and translate some bytes.
    termios t{};
    ::tcgetattr(m, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m, TCSANOW, &t);
    // The thread works on this object's members, so the object has to stay in place until the
    // destructor has joined it.
    echo = std::thread([this] {
      std::vector<std::uint8_t> buf(request.size());
      // A second without a request also ends the loop, since read_exact then returns false.
      while (!stop && read_exact(m, buf.data(), buf.size()))
        if (::write(m, answer.data(), answer.size()) < 0) break;
    });
    return true;
  }
  // Counts as good once an answer of full length is in; its bytes are not compared.
  bool trip() { return ::write(s, request.data(), request.size()) > 0 && read_exact(s, in.data(), in.size()); }
  ~BareEcho() {
    stop = true;
    // Closing this end wakes the echo thread's poll on m at once instead of after its timeout. m
    // itself is closed after the join, as the thread still uses it.
    if (s >= 0) ::close(s);
    if (echo.joinable()) echo.join();
    if (m >= 0) ::close(m);
  }
};

// Takes a copy because sorting reorders it. With an even count the upper middle value is used:
// index 5000 of 10000.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Exit code 0 means the goal is met, 2 that it is missed, 1 that there is no verdict.
int main() {
  BareEcho bare;
  if (!bare.start()) {
    fmt::print("no pseudo-terminal for the bare path; no verdict\n");
    return 1;
  }
  sim::GatewaySim gw;
  gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}}});
  auto path = gw.start();
  if (!path) {
    fmt::print("the gateway simulator did not start; no verdict\n");
    return 1;
  }
  asio::io_context io;
  auto port = sdk::SerialClient::open_port({*path});
  if (!port) {
    fmt::print("cannot open the simulator's port {}: {}; no verdict\n", *path, port.error().display());
    return 1;
  }
  auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
  if (!spawned) {
    fmt::print("the SerialClient did not start: {}; no verdict\n", spawned.error().display());
    return 1;
  }
  sdk::SerialClient client = spawned->first;

  std::vector<double> bare_us, sdk_us;
  double bare_total = 0, sdk_total = 0;
  std::string failure;  ///< which trip failed, on which path, and why
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kTrips && failure.empty(); ++i) {
          auto t0 = Clock::now();
          // Blocks the io_context's thread, so no handler on it runs during the bare trip.
          if (!bare.trip()) {
            failure = fmt::format("round trip {} of {} failed on the bare pty path (no answer within 1 s)", i + 1, kTrips);
            break;
          }
          auto t1 = Clock::now();
          auto r = co_await client.sdo_read(5, 0x1000, 0, 1000ms);
          auto t2 = Clock::now();
          if (!r) {
            failure = fmt::format("round trip {} of {} failed on the SerialClient path: {}", i + 1, kTrips,
                                  r.error().display());
            break;
          }
          // Stored once both trips of a pair are good, which keeps the two vectors equally long.
          bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          sdk_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
          bare_total += bare_us.back();
          sdk_total += sdk_us.back();
        }
        client.close();
      },
      asio::detached);
  io.run();
  if (!failure.empty()) {
    fmt::print("{} after {} good trips; no verdict\n", failure, sdk_us.size());
    return 1;
  }
  // Reached after kTrips good pairs, so kTrips is the right count for the mean rates below.
  const double bare_med = median_us(bare_us);
  const double sdk_med = median_us(sdk_us);
  fmt::print("bare pty request/answer:                    {:.0f} round trips/s (median {:.1f} us, mean rate {:.0f}/s)\n",
             1e6 / bare_med, bare_med, 1e6 * kTrips / bare_total);
  fmt::print("SerialClient SDO read against the simulator: {:.0f} round trips/s (median {:.1f} us, mean rate {:.0f}/s)\n",
             1e6 / sdk_med, sdk_med, 1e6 * kTrips / sdk_total);
  // Rates are inverse to times, so the bare median is on top: 40 us against 50 us keeps 80%. The
  // verdict uses the unrounded figure: 79.6 prints as 80% but is below the goal.
  const double kept = 100.0 * bare_med / sdk_med;
  fmt::print("SDK path keeps {:.0f}% of the bare rate; goal at least 80%: {}\n", kept, kept >= 80.0 ? "ok" : "BELOW GOAL");
  return kept >= 80.0 ? 0 : 2;
}
