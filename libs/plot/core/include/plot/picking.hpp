#pragma once
// GPU pick requests and results between a plot's hover handling and its renderer, keyed by the
// widget's instance id. The hover code sees only PickChannel; the renderer uses the registry.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace plot {

struct PickRequest {
  std::uint64_t seq = 0;
  float x = 0, y = 0;  ///< cursor relative to the plot, logical pixels
  float radius = 0;    ///< logical pixels
  bool operator==(const PickRequest&) const = default;
};

struct PickResult {
  bool hit = false;
  std::uint64_t series_id = 0;
  std::uint64_t index = 0;
  std::uint64_t seq = 0;  ///< of the request it answers
  bool operator==(const PickResult&) const = default;
};

/// What the hover handling needs of the GPU picker.
class PickChannel {
 public:
  virtual ~PickChannel() = default;
  /// Posts a request unless one with a sequence at least as large waits.
  virtual void request_pick(std::uint64_t instance, const PickRequest& r) = 0;
  /// Takes the instance's result out, if any.
  virtual std::optional<PickResult> take_pick_result(std::uint64_t instance) = 0;
};

/// The process-wide, mutex-guarded registry. Each call holds the lock for one lookup.
class PickRegistry final : public PickChannel {
 public:
  static PickRegistry& global();

  void request_pick(std::uint64_t instance, const PickRequest& r) override;
  std::optional<PickResult> take_pick_result(std::uint64_t instance) override;
  /// Stores a result unless a newer one waits.
  void post_pick_result(std::uint64_t instance, const PickResult& r);
  /// The renderer takes the waiting request, if any.
  std::optional<PickRequest> take_request(std::uint64_t instance);
  /// Drops the instance's entry (its renderer went).
  void remove(std::uint64_t instance);
  std::size_t size() const;

 private:
  struct Entry {
    std::optional<PickRequest> request;
    std::optional<PickResult> result;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

/// Increments the plot state's request counter and posts a request with the new value.
std::uint64_t request_pick(std::uint64_t& counter, PickChannel& channel, std::uint64_t instance, float x, float y,
                           float radius);

}  // namespace plot

namespace plot {

/// The square read back around the cursor, in texels of the pick image (top row 0).
struct PickRegion {
  std::int32_t x0 = 0, y0 = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t px = 0, py = 0;  ///< the cursor texel
  bool operator==(const PickRegion&) const = default;
};

/// A side of 2r + 1 (at least 3) around the cursor scaled to texels, cut at the image's edges.
PickRegion pick_region(float cursor_x, float cursor_y, float radius, float scale, std::uint32_t width,
                       std::uint32_t height);

/// The non-zero texel nearest the cursor texel, row-major order breaking ties; `texels` holds the
/// region's rows from the top, `stride` texels apart. Returns the texel's value, 0 for none.
std::uint32_t nearest_texel(const PickRegion& r, const std::uint32_t* texels, std::size_t stride);

}  // namespace plot
