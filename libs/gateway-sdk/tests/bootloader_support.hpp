#pragma once
// Shared by the bootloader, image and update tests: merged images built in memory, and a gateway
// simulator with its bootloader whose port list follows the device across restarts.

#include <canopen_gateway_sdk/bootloader.hpp>
#include <canopen_gateway_sdk/firmware_image.hpp>
#include <canopen_gateway_sdk/ports.hpp>
#include <sim/gateway_bootloader.hpp>

#include "test_support.hpp"

#include <string>
#include <vector>

namespace gw_test {

inline void put_word(codec::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline codec::Bytes pattern(std::size_t n, std::uint8_t seed) {
  codec::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

struct ImageSpec {
  std::uint32_t version = 0x0000'0103;
  std::uint32_t app_len = 1000;
  std::uint32_t candle_len = 0;
};

/// A merged image that passes the check: header words, application and candleLight section with their CRCs.
inline codec::Bytes make_image(const ImageSpec& spec) {
  namespace im = sdk::image;
  const std::size_t size = std::max<std::size_t>(
      {im::kMinSize, im::kAppOffset + spec.app_len, spec.candle_len ? im::kCandleLightOffset + spec.candle_len : 0});
  codec::Bytes f(size, 0xFF);
  const auto app = pattern(spec.app_len, 3);
  const auto candle = pattern(spec.candle_len, 101);
  std::copy(app.begin(), app.end(), f.begin() + im::kAppOffset);
  std::copy(candle.begin(), candle.end(), f.begin() + im::kCandleLightOffset);
  put_word(f, im::kMagicAt, im::kMagic);
  put_word(f, 0x4004, 0);
  put_word(f, im::kVersionAt, spec.version);
  put_word(f, im::kAppLenAt, spec.app_len);
  put_word(f, im::kAppCrcAt, sdk::crc32_mpeg2(app));
  put_word(f, im::kExtraWordAt, 0x1234'5678);
  put_word(f, im::kTagAt, im::kTag);
  put_word(f, im::kCandleLightLenAt, spec.candle_len);
  put_word(f, im::kCandleLightCrcAt, spec.candle_len ? sdk::crc32_mpeg2(candle) : 0);
  return f;
}

inline const char* kSerial = "GW241200010A09";

/// One recorded progress call.
struct Progress {
  sdk::UpdatePhase phase;
  std::uint32_t done;
  std::uint32_t total;
  bool operator==(const Progress&) const = default;
};

inline void PrintTo(const Progress& p, std::ostream* os) {
  *os << "(" << sdk::phase_name(p.phase) << ", " << p.done << ", " << p.total << ")";
}

/// A simulated gateway with its bootloader. The process-wide port list shows it as one USB device with
/// kSerial, under whatever pty it currently has, and without any entry while it is off the bus.
class GatewayRig {
 public:
  explicit GatewayRig(sim::GatewayBootloader::Options options = {}) : boot(gw, options) {
    sdk::set_port_provider(ports);
    boot.on_port_change([this](const std::string& path) { list(path); });
    auto p = gw.start();
    if (p) {
      path = *p;
      list(path);
    }
  }
  ~GatewayRig() { sdk::set_port_provider(nullptr); }

  void list(const std::string& p) {
    if (p.empty())
      ports->set({});
    else
      ports->set({sdk::PortInfo{p, std::string(kSerial), "ORV", "CAN gateway", 0x0483, 0x5740, true}});
  }

  /// Short enough for tests, long enough for a loaded machine.
  static sdk::UpdateOptions fast_options() {
    sdk::UpdateOptions o;
    // Short polls, but time-outs that hold when the simulators' threads are starved on a loaded machine.
    o.request_timeout = 2000ms;
    o.open_timeout = 5000ms;
    o.poll_interval = 20ms;
    o.info_timeout = 1000ms;
    return o;
  }

  sim::GatewaySim gw;
  std::shared_ptr<sdk::FixedPortProvider> ports = std::make_shared<sdk::FixedPortProvider>();
  sim::GatewayBootloader boot;  // after gw and ports: it goes first, with its thread
  std::string path;
};

}  // namespace gw_test
