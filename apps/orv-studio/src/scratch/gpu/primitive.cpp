/*
 * Reduces environment text, driver strings and float geometry to the plain values the canvas draws
 * with. sdf_untiled runs the mode decision once: sdf_tiles_setting parses the variable, and when
 * that yields nothing decide_sdf_untiled ranks the adapters by adapter_score. The rectangle
 * functions scale before they round and keep at least one pixel, and clip_scissor takes the result
 * of scissor_full as its outer bound.
 */
#include "scratch/gpu/primitive.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace scratch::gpu {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

bool contains(std::string_view hay, std::string_view needle) {
  std::string h(hay), n(needle);
  for (auto* s : {&h, &n})
    std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
  return h.find(n) != std::string::npos;
}

/// Round half away from zero, saturating into 0 … 2^32 − 1.
std::uint32_t round_u32(double v) {
  // Written as a negated test so that NaN also ends here; casting NaN or an out-of-range double to
  // an integer is undefined.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

}  // namespace

// decide_sdf_untiled reads score 0 as a software renderer, so a new hardware kind needs a score
// above 0. Values outside the enum rank like Other.
int adapter_score(AdapterType t) {
  switch (t) {
    case AdapterType::DiscreteGpu: return 4;
    case AdapterType::IntegratedGpu: return 3;
    case AdapterType::VirtualGpu: return 2;
    case AdapterType::Other: return 1;
    case AdapterType::Cpu: return 0;
  }
  return 1;
}

// The order of the tests decides: a renderer named llvmpipe with a vendor string holding "vmware"
// must count as CPU, so the software names are tried before the virtual ones.
AdapterType adapter_type_from_gl(std::string_view renderer, std::string_view vendor) {
  for (const auto* s : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (contains(renderer, s)) return AdapterType::Cpu;
  for (const auto* s : {"virgl", "svga3d", "vmware", "virtio", "paravirtual"})
    if (contains(renderer, s) || contains(vendor, s)) return AdapterType::VirtualGpu;
  if (contains(vendor, "intel") || contains(renderer, "intel")) return AdapterType::IntegratedGpu;
  if (contains(renderer, "apu") || contains(renderer, "radeon graphics") || contains(renderer, "renoir"))
    return AdapterType::IntegratedGpu;
  // The space in "ati " keeps the word "corporation" from matching.
  if (contains(vendor, "nvidia") || contains(vendor, "amd") || contains(vendor, "ati ")) return AdapterType::DiscreteGpu;
  return AdapterType::Other;
}

// Case and surrounding whitespace do not matter: " Off\n" reads as false. Blank or unknown text
// yields none, just as an unset variable does.
std::optional<bool> sdf_tiles_setting(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string v(*value);
  const auto b = v.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  v = v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "1" || v == "on" || v == "true") return true;
  if (v == "0" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// The setting says tiled and the result says untiled, hence the negation. With a CPU and an
// integrated adapter the scores are 0 and 3, so the best is 3 and the mode stays tiled.
bool decide_sdf_untiled(std::span<const GpuAdapter> adapters, std::optional<std::string_view> value) {
  if (const auto tiled = sdf_tiles_setting(value)) return !*tiled;
  if (adapters.empty()) return false;
  const GpuAdapter* best = nullptr;
  for (const auto& a : adapters)
    if (!best || adapter_score(a.type) >= adapter_score(best->type)) best = &a;
  return adapter_score(best->type) == 0;
}

bool sdf_untiled(std::vector<GpuAdapter> (*adapters)()) {
  static std::once_flag once;
  static bool untiled = false;
  // Concurrent first callers wait here until the mode is settled; a later call's `adapters` is
  // ignored. A null pointer counts as an empty list.
  std::call_once(once, [&] {
    const auto v = env("ORV_SCRATCH_SDF_TILES");
    if (sdf_tiles_setting(v)) {
      untiled = decide_sdf_untiled({}, v);
    } else {
      const auto list = adapters ? adapters() : std::vector<GpuAdapter>{};
      untiled = decide_sdf_untiled(list, v);
    }
  });
  return untiled;
}

bool layer_debug() {
  static const bool on = env("SCRATCH_LAYER_DEBUG").has_value();
  return on;
}
bool frame_debug() {
  static const bool on = env("SCRATCH_FRAME_DEBUG").has_value();
  return on;
}
bool sdf_debug() {
  static const bool on = env("SCRATCH_SDF_DEBUG").has_value();
  return on;
}

scene::PixelRect scissor_full(layout::Rect bounds, float s, std::uint32_t wp, std::uint32_t hp) {
  const auto axis = [s](float pos, float len, std::uint32_t target) -> std::pair<std::uint32_t, std::uint32_t> {
    // The start is held to the last pixel so that one pixel remains: position 290 and length 100
    // at scale 1 in a target of 300 give {290, 10}. A target of 0 gives {0, 1}.
    const std::uint32_t p0 = target == 0 ? 0 : std::min(round_u32(static_cast<double>(pos) * s), target - 1);
    std::uint32_t l0 = std::max(round_u32(static_cast<double>(len) * s), 1u);
    l0 = std::max(std::min(l0, target - p0), 1u);
    return {p0, l0};
  };
  const auto [x0, w0] = axis(bounds.x, bounds.w, wp);
  const auto [y0, h0] = axis(bounds.y, bounds.h, hp);
  return {x0, y0, w0, h0};
}

scene::PixelRect clip_scissor(layout::Rect clip, layout::Point origin, float s, const scene::PixelRect& full) {
  // Both operands can saturate near 2^32, so the edges are summed in 64 bits.
  const std::uint64_t x0 = round_u32((static_cast<double>(clip.x) + origin.x) * s);
  const std::uint64_t y0 = round_u32((static_cast<double>(clip.y) + origin.y) * s);
  const std::uint64_t w0 = std::max(round_u32(static_cast<double>(clip.w) * s), 1u);
  const std::uint64_t h0 = std::max(round_u32(static_cast<double>(clip.h) * s), 1u);
  const std::uint64_t right = std::min<std::uint64_t>(x0 + w0, std::uint64_t{full.x} + full.w);
  const std::uint64_t bottom = std::min<std::uint64_t>(y0 + h0, std::uint64_t{full.y} + full.h);
  // A clip past the far edge collapses to the last pixel: with x0 = 500 and `full` ending at 300,
  // left becomes 299 and the width 1.
  const std::uint64_t left = std::min(x0, right > 0 ? right - 1 : 0);
  const std::uint64_t top = std::min(y0, bottom > 0 ? bottom - 1 : 0);
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
          static_cast<std::uint32_t>(std::max<std::uint64_t>(right > left ? right - left : 0, 1)),
          static_cast<std::uint32_t>(std::max<std::uint64_t>(bottom > top ? bottom - top : 0, 1))};
}

namespace primitive {

std::optional<TextArea> text_area(const scene::TextSpec& spec, float bw, float bh, float s, float w, float h) {
  const float cx0 = std::max(spec.clip.x * s, 0.0f), cy0 = std::max(spec.clip.y * s, 0.0f);
  const float cx1 = std::min((spec.clip.x + spec.clip.w) * s, w * s);
  const float cy1 = std::min((spec.clip.y + spec.clip.h) * s, h * s);
  if (!(cx1 > cx0) || !(cy1 > cy0)) return std::nullopt;
  // The size is measured before zoom, so the shift is zoomed and then scaled: anchor 100, width
  // 40, align_x 2, zoom 2 and scale 1.5 give (100 − 20 · 2) · 1.5 = 90.
  const float offset = spec.align_x == 2 ? bw / 2 : spec.align_x == 3 ? bw : 0;
  const auto byte = [](float c) { return static_cast<std::uint8_t>(std::clamp(std::round(c * 255.0f), 0.0f, 255.0f)); };
  TextArea a;
  a.left = (spec.anchor.x - offset * spec.zoom) * s;
  a.top = (spec.anchor.y - bh / 2 * spec.zoom) * s;
  a.scale = s * spec.zoom;
  a.r = byte(spec.color.r);
  a.g = byte(spec.color.g);
  a.b = byte(spec.color.b);
  a.a = byte(spec.color.a);
  a.clip_left = static_cast<std::int32_t>(std::lround(cx0));
  a.clip_top = static_cast<std::int32_t>(std::lround(cy0));
  a.clip_right = static_cast<std::int32_t>(std::lround(cx1));
  a.clip_bottom = static_cast<std::int32_t>(std::lround(cy1));
  return a;
}

}  // namespace primitive

}  // namespace scratch::gpu
