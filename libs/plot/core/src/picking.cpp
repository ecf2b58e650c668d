#include "plot/picking.hpp"

namespace plot {

PickRegistry& PickRegistry::global() {
  static PickRegistry registry;
  return registry;
}

void PickRegistry::request_pick(std::uint64_t instance, const PickRequest& r) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[instance];
  if (!e.request || e.request->seq < r.seq) e.request = r;
}

std::optional<PickResult> PickRegistry::take_pick_result(std::uint64_t instance) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(instance);
  if (it == entries_.end()) return std::nullopt;
  auto r = it->second.result;
  it->second.result.reset();
  return r;
}

void PickRegistry::post_pick_result(std::uint64_t instance, const PickResult& r) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[instance];
  if (!e.result || e.result->seq < r.seq) e.result = r;
}

std::optional<PickRequest> PickRegistry::take_request(std::uint64_t instance) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(instance);
  if (it == entries_.end()) return std::nullopt;
  auto r = it->second.request;
  it->second.request.reset();
  return r;
}

void PickRegistry::remove(std::uint64_t instance) {
  std::lock_guard lock(mutex_);
  entries_.erase(instance);
}

std::size_t PickRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t request_pick(std::uint64_t& counter, PickChannel& channel, std::uint64_t instance, float x, float y,
                           float radius) {
  ++counter;
  channel.request_pick(instance, PickRequest{counter, x, y, radius});
  return counter;
}

}  // namespace plot
