/*
 * Brings the GPU's buffers, pipelines and render targets in line with one frame of plot state
 * before it is drawn. prepare() settles the pixel sizes first, since later steps read them, then
 * creates pipelines at first need and passes vertex data to upload(), which sizes a slot's buffer
 * and writes it. Versioned data is rebuilt when its version or the camera origin changes, while
 * reference lines, the selection and crosshairs are built afresh on every call. The versions,
 * origin and capacities kept between calls describe what the backend holds, so a core has to stay
 * with the backend it has been filling.
 */
#include "plot/renderer_core.hpp"

#include <cctype>
#include <cmath>
#include <string>
#include <limits>
#include <utility>

namespace plot {

namespace {
// Casting a NaN or an out-of-range double to an integer is undefined, so those are settled first:
// NaN and negatives fail v > 0 and give 0, and large values stop at the maximum. The rest lose
// their fraction, 500.9 becoming 500.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}
template <class T>
std::uint32_t count_of(const std::vector<T>& v) {
  return static_cast<std::uint32_t>(v.size());
}
}  // namespace

// Matches on a lower-case copy, so "LLVMPIPE" counts as software and gets one sample whatever the
// limit. Other renderers get 4 or 1 and nothing between: a limit of 2 gives 1.
int target_samples(std::string_view renderer, int max_samples) {
  std::string lower(renderer);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view soft : {"llvmpipe", "softpipe", "swrast"})
    if (lower.find(soft) != std::string::npos) return 1;
  return max_samples >= 4 ? 4 : 1;
}

void RendererCore::ensure(RenderBackend& gpu, Pipeline p) {
  auto& have = pipelines_[static_cast<std::size_t>(p)];
  if (have) return;
  gpu.create_pipeline(p);
  have = true;
}

// A capacity of 0 stands for no buffer, so empty data releases the slot and the next non-empty
// upload creates it again. With grow_only, a buffer that is large enough is kept however small the
// data gets; otherwise sized_capacity may also shrink it. The floor keeps small buffers from being
// recreated at each little growth: 100 bytes with a floor of 4096 allocate 4096.
void RendererCore::upload(RenderBackend& gpu, Slot s, const void* data, std::size_t bytes, bool grow_only,
                          std::size_t floor) {
  auto& cap = capacity_[static_cast<std::size_t>(s)];
  if (bytes == 0) {
    if (cap) gpu.release_buffer(s);
    cap = 0;
    return;
  }
  std::size_t want = cap;
  if (grow_only) {
    if (cap < bytes) want = std::max(bytes, floor);
  } else {
    want = geometry::sized_capacity(cap, bytes, floor);
  }
  if (want != cap || cap == 0) {
    gpu.create_buffer(s, want);
    cap = want;
  }
  gpu.write_buffer(s, data, bytes);
}

void RendererCore::prepare(RenderBackend& gpu, const Primitive& frame, const Bounds& bounds, std::uint32_t vw,
                           std::uint32_t vh, float scale) {
  using namespace geometry;
  const PlotState& st = frame.state;
  // 1.
  bounds_ = bounds;
  scale_ = scale;
  phys_w_ = to_u32(static_cast<double>(bounds.width) * scale);
  phys_h_ = to_u32(static_cast<double>(bounds.height) * scale);
  // 2.
  const std::uint32_t tw = std::max<std::uint32_t>(vw, 1), th = std::max<std::uint32_t>(vh, 1);
  if (tw != target_w_ || th != target_h_) {
    gpu.create_targets(tw, th);
    target_w_ = tw;
    target_h_ = th;
  }
  // 4.
  ensure(gpu, Pipeline::Markers);
  // 5. Grid: rebuilt when the view or its colours change.
  ensure(gpu, Pipeline::Grid);
  {
    GridKey key{st.camera.cx, st.camera.cy, st.camera.hw, st.camera.hh, {}};
    for (std::size_t i = 0; i < 3; ++i) {
      const Color& c = frame.grid_colors[i];
      key.colors[i * 4] = c.r;
      key.colors[i * 4 + 1] = c.g;
      key.colors[i * 4 + 2] = c.b;
      key.colors[i * 4 + 3] = c.a;
    }
    // The key is unset on the first call, and a NaN in the camera equals nothing, so both cases
    // rebuild the grid.
    const bool same = grid_key_ && grid_key_->cx == key.cx && grid_key_->cy == key.cy && grid_key_->hw == key.hw &&
                      grid_key_->hh == key.hh && grid_key_->colors == key.colors;
    if (!same) {
      grid_key_ = key;
      auto v = build_grid(st, frame.grid_colors);
      draw_.grid_vertices = count_of(v);
      // No ticks: nothing is written and the buffer stays.
      if (!v.empty()) upload(gpu, Slot::Grid, v.data(), v.size() * sizeof(ColorVertex), false, 4096);
    }
  }
  // 6.-8.
  if (!st.fills->empty()) ensure(gpu, Pipeline::Fill);
  bool any_line = !st.vlines->empty() || !st.hlines->empty();
  for (const auto& s : *st.series) any_line = any_line || s.width_mode != 2;
  // The corners are constant, so they are written once, along with the pipeline. The test has to
  // come before ensure(), which sets the flag it reads.
  if (any_line && !has_pipeline(Pipeline::Line)) {
    ensure(gpu, Pipeline::Line);
    static const float corners[8] = {0, 1, 0, -1, 1, 1, 1, -1};
    gpu.create_buffer(Slot::LineCorner, sizeof(corners));
    // Recorded by hand because this buffer does not go through upload().
    capacity_[static_cast<std::size_t>(Slot::LineCorner)] = sizeof(corners);
    gpu.write_buffer(Slot::LineCorner, corners, sizeof(corners));
  }
  ensure(gpu, Pipeline::Overlay);
  ensure(gpu, Pipeline::LineOverlay);
  ensure(gpu, Pipeline::Composite);
  // 9.
  gpu.write_camera(camera_uniform(st.camera, phys_w_, phys_h_));
  // 10.
  const double ox = st.camera.ox, oy = st.camera.oy;
  // The builders take the origin, so a new one makes the old vertices stale even at an unchanged
  // version. Negating the equality makes a NaN origin count as moved.
  const bool moved = !(ox == origin_.first && oy == origin_.second);
  // 11.
  if (st.marker_version != marker_v_ || moved) {
    auto m = build_markers(st, ox, oy);
    draw_.marker_instances = count_of(m.instances);
    upload(gpu, Slot::Marker, m.instances.data(), m.instances.size() * sizeof(MarkerInstance), true);
    marker_v_ = st.marker_version;
  }
  // 12.
  if (st.fill_version != fill_v_ || moved) {
    auto f = build_fills(st, ox, oy);
    draw_.fill_vertices = count_of(f);
    upload(gpu, Slot::Fill, f.data(), f.size() * sizeof(ColorVertex), false);
    fill_v_ = st.fill_version;
  }
  // 13. Decimated runs follow the scale (columns in x, the chords merged within a fraction of a
  // pixel row in y): a pan keeps them, a zoom rebuilds them.
  const double column = phys_w_ > 0 ? 2 * st.camera.hw / phys_w_ : 0.0;
  const double row = phys_h_ > 0 ? 2 * st.camera.hh / phys_h_ : 0.0;
  if (st.line_version != line_v_ || moved || (lines_decimated_ && (column != line_column_ || row != line_row_))) {
    auto s = build_series_lines(st, ox, oy, column, phys_w_, &columns_, row);
    draw_.line_runs = s.segments.empty() ? std::vector<LineRun>{} : s.runs;
    upload(gpu, Slot::Line, s.segments.data(), s.segments.size() * sizeof(LineSegmentInstance), false);
    // The segments move into the cache only after upload() has read them; the other members of s
    // are still valid below.
    columns_.give_back(std::move(s.segments));
    line_v_ = st.line_version;
    line_column_ = column;
    line_row_ = row;
    lines_decimated_ = s.decimated;
  }
  {
    auto r = build_reference_lines(st, ox, oy, phys_w_, phys_h_);
    draw_.refline_runs = r.segments.empty() ? std::vector<LineRun>{} : r.runs;
    upload(gpu, Slot::Refline, r.segments.data(), r.segments.size() * sizeof(LineSegmentInstance), false);
  }
  // Moved data has been rebuilt up to here; the highlights below still rely on the flag computed
  // before this assignment.
  origin_ = {ox, oy};
  {
    auto sel = build_selection_rect(st, scale, phys_w_, phys_h_);
    draw_.selection_vertices = count_of(sel);
    upload(gpu, Slot::Selection, sel.data(), sel.size() * sizeof(ColorVertex), false);
  }
  // 14.
  if (st.highlight_version != highlight_v_ || moved) {
    auto h = build_highlights(st, ox, oy, phys_w_, phys_h_);
    draw_.highlight_instances = count_of(h.markers);
    draw_.mask_vertices = count_of(h.mask_boxes);
    upload(gpu, Slot::HighlightMarkers, h.markers.data(), h.markers.size() * sizeof(MarkerInstance), false);
    upload(gpu, Slot::MaskBoxes, h.mask_boxes.data(), h.mask_boxes.size() * sizeof(ColorVertex), false);
    highlight_v_ = st.highlight_version;
  }
  // 15.
  auto x = build_crosshairs(st, scale, phys_w_, phys_h_);
  draw_.crosshair_vertices = count_of(x);
  upload(gpu, Slot::Crosshairs, x.data(), x.size() * sizeof(ColorVertex), false);
}

}  // namespace plot
