#pragma once
// The gateway firmware's IAP tunnel, for the gateway simulator: joins a GatewaySim to a VirtualBus.
//
// 0x34 filter sets are kept (at most three) and answered with 0x37 {version, slot count}; 0x35 raw
// frames go onto the bus; bus frames whose identifier agrees with a kept filter in the bits of its
// mask go back to the host as 0x36, one frame per message. With `answer_filters` off the firmware is
// an old one: filter sets go unanswered and nothing is forwarded.
//
//   sim::GatewaySim gw;  sim::vcan::VirtualBus bus;
//   auto tunnel = sim::vcan::IapTunnel::attach(gw, bus);
//   ... tunnel->filter_sets() lists every filter set received, in order

#include <memory>
#include <mutex>
#include <vector>

#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"

namespace sim::vcan {

class IapTunnel : public IapTunnelPeer, public std::enable_shared_from_this<IapTunnel> {
 public:
  struct Options {
    bool answer_filters = true;
    std::uint8_t version = 1;
    std::uint8_t slots = 3;
  };

  /// Installs a tunnel as `gw`'s IAP peer, attached to `bus` as port "gateway".
  static std::shared_ptr<IapTunnel> attach(GatewaySim& gw, VirtualBus& bus);
  static std::shared_ptr<IapTunnel> attach(GatewaySim& gw, VirtualBus& bus, Options options);

  /// Every filter set received, in order (also the unanswered ones).
  std::vector<std::vector<codec::IapFilter>> filter_sets() const;
  /// The filters in force (the last set received while answering).
  std::vector<codec::IapFilter> filters() const;
  /// Frames forwarded to the host so far.
  std::size_t forwarded() const;
  void set_answer_filters(bool on);

  std::optional<codec::IapFilterAck> on_filter_set(std::span<const codec::IapFilter> filters) override;
  void on_raw_send(const codec::RawCanFrame& frame) override;

  IapTunnel(GatewaySim& gw, Options options) : gw_(gw), options_(options) {}

 private:
  void on_bus_frame(const CanFrame& f);

  GatewaySim& gw_;
  std::shared_ptr<Port> port_;
  mutable std::mutex m_;
  Options options_;
  std::vector<codec::IapFilter> filters_;
  std::vector<std::vector<codec::IapFilter>> sets_;
  std::size_t forwarded_ = 0;
};

}  // namespace sim::vcan
