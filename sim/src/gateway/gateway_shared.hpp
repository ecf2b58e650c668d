#pragma once
// What the gateway simulator's port side (gateway_sim.cpp) and its CAN side (gateway_can.cpp) share.

#include <can_driver/frame.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "sim/gateway_sim.hpp"

namespace sim {
namespace gateway_detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kAbortTimeout = 0x0504'0000;
inline constexpr std::uint32_t kRates[] = {1'000'000, 800'000, 500'000, 250'000, 125'000};

inline std::uint32_t rate_of(std::uint32_t code) { return code < 5 ? kRates[code] : kRates[0]; }

inline can_driver::CanFrame bus_frame(std::uint32_t id, std::span<const std::uint8_t> data) {
  return *can_driver::CanFrame::classic(id & 0x7FF, data.first(std::min<std::size_t>(data.size(), 8)));
}

inline can_driver::CanFrame sdo_abort_frame(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
  const std::uint8_t d[8] = {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub,
                             static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                             static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
  return bus_frame(0x600u + node, d);
}

inline std::uint32_t le_value(const Bytes& b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

}  // namespace gateway_detail

// The bus callback reaches the simulator through the gate. A callback holds no lock while it sends
// in turn (the bus may come back into this simulator on the same thread); the destructor closes the
// gate and waits for the callbacks still running.
struct GatewaySim::Gate {
  std::mutex m;
  std::condition_variable idle;
  GatewaySim* sim = nullptr;
  int active = 0;

  GatewaySim* enter() {
    std::lock_guard g(m);
    if (sim) ++active;
    return sim;
  }
  void leave() {
    std::lock_guard g(m);
    if (--active == 0) idle.notify_all();
  }
  void close() {
    std::unique_lock g(m);
    sim = nullptr;
    idle.wait(g, [&] { return active == 0; });
  }
};

}  // namespace sim
