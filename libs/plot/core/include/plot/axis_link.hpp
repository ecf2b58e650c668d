#pragma once
// One axis's view shared by several plots.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace plot {

/// Held through `AxisLinkHandle` by every plot that shares the axis and by the application. Each
/// call holds the lock only for the copy in or out; any thread.
class AxisLink {
 public:
  AxisLink(double center = 0, double half_extent = 1) : center_(center), half_extent_(half_extent) {}
  /// (center, half extent, version)
  std::tuple<double, double, std::uint64_t> get() const {
    std::shared_lock lock(mutex_);
    return {center_, half_extent_, version_};
  }
  /// Replaces the view and increments the version by exactly 1.
  void set(double center, double half_extent) {
    std::unique_lock lock(mutex_);
    center_ = center;
    half_extent_ = half_extent;
    ++version_;
  }
  std::uint64_t version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }

 private:
  mutable std::shared_mutex mutex_;
  double center_;
  double half_extent_;
  std::uint64_t version_ = 0;
};

using AxisLinkHandle = std::shared_ptr<AxisLink>;

}  // namespace plot
