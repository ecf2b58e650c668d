/*
 * Hands pick requests and results from one side to the other and searches a block of ids around
 * the cursor. PickRegistry holds at most one waiting request and one waiting result per instance,
 * under a single mutex; the free request_pick numbers and posts a request. pick_region turns a
 * position and radius into a texel rectangle, and nearest_texel chooses the closest non-zero id in
 * it.
 */
#include "plot/picking.hpp"

#include <algorithm>

namespace plot {

PickRegistry& PickRegistry::global() {
  static PickRegistry registry;
  return registry;
}

void PickRegistry::request_pick(std::uint64_t instance, const PickRequest& r) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[instance];
  // Only a higher seq replaces a waiting request: with 5 waiting, 6 takes its place and 4 is
  // dropped. Requests never queue up.
  if (!e.request || e.request->seq < r.seq) e.request = r;
}

std::optional<PickResult> PickRegistry::take_pick_result(std::uint64_t instance) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(instance);
  if (it == entries_.end()) return std::nullopt;
  auto r = it->second.result;
  // Cleared under the same lock as the copy, so a result is handed out once. The entry itself
  // stays until remove.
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

#include <cmath>
#include <limits>

namespace plot {

namespace {
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  // Converting an out-of-range double to an integer is undefined behavior, so the limits are
  // tested before the cast.
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
}  // namespace

PickRegion pick_region(float cx, float cy, float radius, float scale, std::uint32_t width, std::uint32_t height) {
  PickRegion r;
  const std::int32_t W = static_cast<std::int32_t>(std::max<std::uint32_t>(width, 1));
  const std::int32_t H = static_cast<std::int32_t>(std::max<std::uint32_t>(height, 1));
  r.px = std::clamp(saturate(std::round(static_cast<double>(cx) * scale)), 0, W - 1);
  r.py = std::clamp(saturate(std::round(static_cast<double>(cy) * scale)), 0, H - 1);
  const std::int32_t rad = std::clamp(saturate(std::ceil(static_cast<double>(radius) * scale)), 0, 1 << 20);
  const std::int32_t side = std::max(2 * rad + 1, 3);
  const std::int32_t half = side / 2;
  // With px = 2 and half = 8 the rectangle starts at 0 but keeps its full side of 17; at the far
  // edge it is cut short instead.
  r.x0 = r.px < half ? 0 : r.px - half;
  r.y0 = r.py < half ? 0 : r.py - half;
  r.width = std::min(side, W - r.x0);
  r.height = std::min(side, H - r.y0);
  return r;
}

std::uint32_t nearest_texel(const PickRegion& r, const std::uint32_t* texels, std::size_t stride) {
  std::uint32_t best = 0;
  std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
  for (std::int32_t row = 0; row < r.height; ++row)
    for (std::int32_t col = 0; col < r.width; ++col) {
      const std::uint32_t t = texels[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col)];
      if (t == 0) continue;
      const std::int64_t dx = r.x0 + col - r.px, dy = r.y0 + row - r.py;
      const std::int64_t d = dx * dx + dy * dy;
      // Strictly less, so at equal distance the first texel in row order wins.
      if (d < best_d) {
        best_d = d;
        best = t;
      }
    }
  return best;
}

}  // namespace plot
