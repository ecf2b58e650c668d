#pragma once
// The plot renderer's frame preparation, apart from the GPU API: which pipelines and targets exist,
// which buffer groups are rebuilt in a frame (by version, render origin and, for decimated lines, x
// scale), the buffer sizing rules, and what the passes then draw. A backend does the GPU work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plot/geometry.hpp"

namespace plot {

enum class Pipeline : std::uint8_t { Markers, Fill, Line, Overlay, LineOverlay, Composite, Grid, Count };
enum class Slot : std::uint8_t {
  Marker, Line, Refline, Fill, HighlightMarkers, MaskBoxes, Selection, Crosshairs, Grid, LineCorner, Count
};

/// The GPU side of the renderer. Calls arrive from `RendererCore::prepare` only.
class RenderBackend {
 public:
  virtual ~RenderBackend() = default;
  /// (Re)creates the multisampled and resolved targets and the composite binding.
  virtual void create_targets(std::uint32_t width, std::uint32_t height) = 0;
  virtual void create_pipeline(Pipeline p) = 0;
  /// Replaces the slot's buffer with an empty one of `capacity` bytes.
  virtual void create_buffer(Slot s, std::size_t capacity) = 0;
  virtual void release_buffer(Slot s) = 0;
  virtual void write_buffer(Slot s, const void* data, std::size_t bytes) = 0;
  virtual void write_camera(const geometry::CameraUniform& u) = 0;
};

/// What the passes draw in this frame.
struct DrawList {
  std::uint32_t grid_vertices = 0;
  std::uint32_t fill_vertices = 0;
  std::vector<geometry::LineRun> line_runs, refline_runs;
  std::uint32_t marker_instances = 0;
  std::uint32_t highlight_instances = 0;
  std::uint32_t selection_vertices = 0;
  std::uint32_t mask_vertices = 0;
  std::uint32_t crosshair_vertices = 0;
};

/// Samples of the offscreen target for a driver: four where it offers them, one on a software
/// rasteriser (`renderer` is GL_RENDERER naming llvmpipe, softpipe or swrast), where the line
/// shader's own edge softening gives the same image at a fraction of the fill cost.
int target_samples(std::string_view renderer, int max_samples);

class RendererCore {
 public:
  /// One frame: `bounds` is the plot area in logical pixels, the viewport the physical target.
  void prepare(RenderBackend& gpu, const Primitive& frame, const Bounds& bounds, std::uint32_t viewport_w,
               std::uint32_t viewport_h, float scale);

  const DrawList& draw_list() const { return draw_; }
  bool has_targets() const { return target_w_ != 0; }
  bool has_pipeline(Pipeline p) const { return pipelines_[static_cast<std::size_t>(p)]; }
  std::uint32_t target_width() const { return target_w_; }
  std::uint32_t target_height() const { return target_h_; }
  std::uint32_t phys_width() const { return phys_w_; }
  std::uint32_t phys_height() const { return phys_h_; }
  /// The plot size for picking: each dimension at least 1.
  std::uint32_t pick_width() const { return std::max<std::uint32_t>(phys_w_, 1); }
  std::uint32_t pick_height() const { return std::max<std::uint32_t>(phys_h_, 1); }
  float scale() const { return scale_; }
  const Bounds& bounds() const { return bounds_; }
  /// The render origin of the last data build.
  std::pair<double, double> origin() const { return origin_; }
  /// Columns the last line build took from the previous one.
  std::size_t reused_columns() const { return columns_.reused; }

 private:
  void upload(RenderBackend& gpu, Slot s, const void* data, std::size_t bytes, bool grow_only,
              std::size_t floor = 2048);
  void ensure(RenderBackend& gpu, Pipeline p);

  std::array<bool, static_cast<std::size_t>(Pipeline::Count)> pipelines_{};
  std::array<std::size_t, static_cast<std::size_t>(Slot::Count)> capacity_{};
  std::uint32_t target_w_ = 0, target_h_ = 0;
  std::uint32_t phys_w_ = 0, phys_h_ = 0;
  float scale_ = 1.0f;
  Bounds bounds_;
  std::uint64_t marker_v_ = 0, line_v_ = 0, fill_v_ = 0, highlight_v_ = 0;
  std::pair<double, double> origin_{0, 0};
  double line_column_ = 0;     ///< world width of a pixel column at the last line build
  double line_row_ = 0;        ///< and world height of a pixel row
  bool lines_decimated_ = false;
  geometry::ColumnCache columns_;  ///< the reduced columns of scrolling series
  struct GridKey {
    double cx, cy, hw, hh;
    std::array<float, 12> colors;
  };
  std::optional<GridKey> grid_key_;
  DrawList draw_;
};

}  // namespace plot
