/*
 * Sends CAN frames through a serial gateway and keeps the gateway's filters matched to the groups
 * in use. A probe first finds out whether the gateway answers filter requests; after that a send
 * brings the recent groups up to date, reprograms the filters if the wanted set has changed, and
 * queues the frame. The remaining calls program a given or an empty set, or read the state. Tunnel
 * operations share one state behind an awaited lock, held across their requests so that two of
 * them cannot interleave.
 */
#include "orv_maintain/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/log.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain::transport {
namespace {

using runtime::detail::kTransportTarget;
using runtime::detail::log;

// Order counts: [A, B] and [B, A] are unequal, so sending to the older of two groups programs the
// filters again.
bool same_set(const std::vector<IapFilter>& a, const std::vector<IapFilter>& b) {
  return std::ranges::equal(a, b, [](const IapFilter& x, const IapFilter& y) { return x.first == y.first && x.second == y.second; });
}

// The groups' filters, oldest first, then the discovery slot (which already covers group 0x500).
std::vector<IapFilter> wanted_set(const std::vector<std::uint16_t>& groups) {
  std::vector<IapFilter> out;
  // With no groups the result is the discovery slot alone, the same set probe() programs.
  for (auto g : groups)
    if (g != kDiscoverySlot.first) out.push_back(IapFilter{static_cast<std::uint16_t>(g & 0x7FF), kGroupMask});
  out.push_back(kDiscoverySlot);
  return out;
}

}  // namespace

GatewayTunnel::GatewayTunnel(canopen_gateway_sdk::SerialClient client, std::chrono::milliseconds op_timeout)
    : client_(std::move(client)), op_timeout_(op_timeout) {}

// Taking the lock's guard makes the caller hold the lock already. `programmed` changes only after
// the acknowledgement, so after a failure it still names the last acknowledged set.
asio::awaitable<Result<void>> GatewayTunnel::program_locked(Locked& state, std::vector<IapFilter> filters) {
  auto ack = co_await client_.iap_filter_set(filters, op_timeout_);
  if (!ack) co_return orv_common::fail(ack.error().to_error().context(tr("maint.err.iap_filter")));
  log(kTransportTarget)->debug(tr("maint.log.tunnel_programmed", {{"slots", std::to_string(ack->bytes[1])},
                                                               {"version", std::to_string(ack->bytes[0])}}));
  state->programmed = std::move(filters);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> GatewayTunnel::program(std::vector<IapFilter> filters) {
  auto state = co_await state_.lock();
  co_return co_await program_locked(state, std::move(filters));
}

asio::awaitable<bool> GatewayTunnel::probe() {
  auto state = co_await state_.lock();
  // The empty set serves as the question: an answer means supported, while an error of whatever
  // kind, a timeout included, means unsupported.
  auto ack = co_await client_.iap_filter_set(std::vector<IapFilter>{}, op_timeout_);
  if (!ack) {
    log(kTransportTarget)->warn(tr("maint.log.tunnel_probe_failed", {{"err", ack.error().display()}}));
    state->supported = false;
    co_return false;
  }
  state->supported = true;
  state->programmed.clear();
  std::vector<IapFilter> discovery(1, kDiscoverySlot);  // no braced list: g++ 12 coroutines choke on it
  auto slot = co_await program_locked(state, std::move(discovery));
  // Not fatal: `programmed` is still empty here, so the next send() sees a difference and programs
  // the discovery slot along with its group.
  if (!slot) log(kTransportTarget)->warn(tr("maint.log.tunnel_discovery_failed", {{"err", slot.error().chain().front()}}));
  co_return true;
}

asio::awaitable<Result<void>> GatewayTunnel::send(CanFrame frame) {
  auto raw = can_to_raw(frame);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const auto group = static_cast<std::uint16_t>(raw->id & kGroupMask);

  // Held from the groups' update to the frame's hand-over: a second send waits instead of racing
  // this one's filter request (which would lose it to Busy) or evicting its group mid-exchange.
  auto state = co_await state_.lock();
  // Checked before the groups change, so a refused send leaves the state as it was.
  if (state->supported == false) co_return orv_common::fail(tr("maint.err.no_iap_tunnel"));
  auto& groups = state->recent_groups;
  // Erasing before appending keeps each group once, most recently used last, so the trimming below
  // drops the one unused for longest.
  std::erase(groups, group);
  groups.push_back(group);
  while (groups.size() > kMaxRecentGroups) groups.erase(groups.begin());
  auto wanted = wanted_set(groups);
  if (!same_set(wanted, state->programmed)) {
    auto r = co_await program_locked(state, std::move(wanted));
    if (!r) co_return r;
  }
  client_.iap_send(*raw);  // queued; lost without an error when the link has gone
  co_return Result<void>{};
}

// Best effort: a failure is logged, not returned, and the recent groups are kept.
asio::awaitable<void> GatewayTunnel::release() {
  auto state = co_await state_.lock();
  if (state->supported != true) co_return;
  auto r = co_await program_locked(state, std::vector<IapFilter>{});
  if (!r) log(kTransportTarget)->warn(tr("maint.log.tunnel_disable_failed", {{"err", r.error().chain().front()}}));
}

asio::awaitable<Result<void>> GatewayTunnel::disable_filters() {
  auto state = co_await state_.lock();
  if (state->supported != true) co_return Result<void>{};
  auto r = co_await program_locked(state, std::vector<IapFilter>{});
  if (!r) co_return r;
  // Forgotten only once the gateway has acknowledged, so a failed call can be repeated with the
  // state intact.
  state->recent_groups.clear();
  state->programmed.clear();
  co_return Result<void>{};
}

asio::awaitable<TunnelState> GatewayTunnel::state() {
  auto state = co_await state_.lock();
  co_return *state;
}

Result<RawCanFrame> can_to_raw(const CanFrame& frame) {
  // The raw frame holds eight bytes, so a longer payload would overrun the copy below. Three bytes
  // give size 3 and five trailing zeros.
  if (frame.size() > 8) return orv_common::fail(tr("maint.err.frame_length", {{"n", std::to_string(frame.size())}}));
  std::array<std::uint8_t, 8> data{};
  std::ranges::copy(frame.data(), data.begin());
  return RawCanFrame(frame.id().value(), static_cast<std::uint8_t>(frame.size()), data);
}

Result<CanFrame> raw_to_can(const RawCanFrame& raw) {
  auto f = CanFrame::classic(raw.id, raw.data_slice());
  if (!f) return orv_common::fail(tr("maint.err.bad_frame", {{"id", std::to_string(raw.id)}, {"reason", f.error().to_string()}}));
  return *f;
}

}  // namespace orv_maintain::transport
