/*
 * Couples a simulated gateway with a virtual bus in both directions. Raw frames from the gateway
 * leave through a bus port, and standard frames heard on that port go back to the gateway when a
 * stored filter matches. Filters, options and the counter are guarded by one mutex, which is
 * released before a frame is handed to the gateway.
 */
#include "sim/vcan_iap_tunnel.hpp"

namespace sim::vcan {

std::shared_ptr<IapTunnel> IapTunnel::attach(GatewaySim& gw, VirtualBus& bus) { return attach(gw, bus, Options{}); }

std::shared_ptr<IapTunnel> IapTunnel::attach(GatewaySim& gw, VirtualBus& bus, Options options) {
  auto t = std::make_shared<IapTunnel>(gw, options);
  // The tunnel owns port_, so the callback holds it weakly and ignores a frame that arrives after
  // the tunnel has gone.
  t->port_ = bus.attach("gateway", [weak = std::weak_ptr<IapTunnel>(t)](const CanFrame& f) {
    if (auto self = weak.lock()) self->on_bus_frame(f);
  });
  gw.set_iap_peer(t);
  return t;
}

std::optional<codec::IapFilterAck> IapTunnel::on_filter_set(std::span<const codec::IapFilter> filters) {
  std::lock_guard l(m_);
  sets_.emplace_back(filters.begin(), filters.end());
  if (!options_.answer_filters) return std::nullopt;
  // At most the first three filters take effect, while sets_ records the whole request. An
  // unanswered request has already returned and leaves the earlier filters in place.
  filters_.assign(filters.begin(), filters.begin() + std::min<std::size_t>(filters.size(), 3));
  codec::IapFilterAck ack;
  ack.bytes = {options_.version, options_.slots};
  return ack;
}

void IapTunnel::on_raw_send(const codec::RawCanFrame& frame) {
  // The gateway puts classic standard frames on its bus.
  auto f = CanFrame::classic(frame.id & 0x7FF, frame.data_slice());
  if (f && port_) (void)port_->send(*f);
}

void IapTunnel::on_bus_frame(const CanFrame& f) {
  if (f.id().is_extended()) return;  // the tunnel forwards standard frames only
  const auto id = static_cast<std::uint16_t>(f.id().value());
  {
    std::lock_guard l(m_);
    if (!options_.answer_filters) return;
    bool pass = false;
    // A filter of 0x180 with mask 0x780 passes 0x183; an empty list passes nothing.
    for (const auto& flt : filters_) pass = pass || ((id & flt.second) == (flt.first & flt.second));
    if (!pass) return;
    ++forwarded_;
  }
  std::array<std::uint8_t, 8> data{};
  std::ranges::copy(f.data(), data.begin());
  const codec::RawCanFrame raw(id, static_cast<std::uint8_t>(f.size()), data);
  gw_.send_iap_frames(std::span(&raw, 1));
}

std::vector<std::vector<codec::IapFilter>> IapTunnel::filter_sets() const {
  std::lock_guard l(m_);
  return sets_;
}

std::vector<codec::IapFilter> IapTunnel::filters() const {
  std::lock_guard l(m_);
  return filters_;
}

std::size_t IapTunnel::forwarded() const {
  std::lock_guard l(m_);
  return forwarded_;
}

void IapTunnel::set_answer_filters(bool on) {
  std::lock_guard l(m_);
  options_.answer_filters = on;
}

}  // namespace sim::vcan
