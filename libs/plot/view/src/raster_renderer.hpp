#pragma once
// The plot area drawn with QPainter from the same frame preparation as the GL renderer: RendererCore
// builds the same reduced and merged geometry into this backend's buffers, and paint() draws them as
// the GL passes would (aliased grid and fills, antialiased lines with round ends and the same dash
// patterns, markers with their shapes, the zoom box, mask boxes and crosshairs), clipped to the plot
// area. Pick requests are answered from the same pick instances the GL pick pass draws, tested at
// the texel centres of the region around the cursor.

#include <QImage>
#include <QPainter>
#include <QRect>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "plot/overlay.hpp"
#include "plot/picking.hpp"
#include "plot/plot_state.hpp"
#include "plot/renderer_core.hpp"

namespace plot {

class RasterRenderer final : public RenderBackend {
 public:
  /// Draws one frame of the plot area `bounds` (logical pixels) with `p`, whose device has
  /// `viewport_w` × `viewport_h` physical pixels at `scale` per logical one, then serves the
  /// instance's pick request. Leaves the painter's state as it found it.
  void paint(QPainter& p, const Primitive& frame, const Rect& bounds, std::uint32_t viewport_w,
             std::uint32_t viewport_h, float scale, PickRegistry& picks);

  // RenderBackend
  void create_targets(std::uint32_t, std::uint32_t) override {}
  void create_pipeline(Pipeline) override {}
  void create_buffer(Slot s, std::size_t capacity) override;
  void release_buffer(Slot s) override;
  void write_buffer(Slot s, const void* data, std::size_t bytes) override;
  void write_camera(const geometry::CameraUniform& u) override { camera_ = u; }

  std::size_t drawn_line_segments() const {
    std::size_t n = 0;
    for (const auto& r : core_.draw_list().line_runs) n += r.count;
    return n;
  }
  std::size_t reused_columns() const { return core_.reused_columns(); }
  std::size_t banded_columns() const { return banded_columns_; }

 private:
  template <class T>
  const T* slot(Slot s) const {
    return reinterpret_cast<const T*>(buffers_[static_cast<std::size_t>(s)].data());
  }
  /// World minus the render origin to physical pixels of the target, top row 0.
  QPointF to_pixel(float x, float y) const;
  /// Clip space to physical pixels.
  QPointF clip_to_pixel(float x, float y) const;
  void draw_colored(QPainter& p, Slot s, std::uint32_t vertices, int per_primitive, bool clip_space);
  void draw_lines(QPainter& p, Slot s, const std::vector<geometry::LineRun>& runs);
  /// The solid polyline in `poly_`, of colour `c` and half width `hw` pixels. Where it is dense
  /// (two or more vertices in a column of the line build, as its reduction leaves them), neighbouring
  /// columns fill as one band over their spans, one pass for the width instead of a stroke down
  /// and up each column; the joins between them where their heights part, and the rest of the
  /// trace, are drawn as segments. Uses `poly_` as work space.
  void draw_solid(QPainter& p, QColor c, float hw);
  /// The image the painter draws into, where a band may be written to directly.
  struct Direct {
    QImage* image;
    int dx, dy;  ///< from the plot's pixels to the image's
    QRect clip;  ///< in the image's pixels
  };
  std::optional<Direct> direct_target(QPainter& p) const;
  static constexpr int kBandSamples = 2;  ///< a band's outline samples a pixel across
  /// Writes the band sampled in top_ and bottom_ (kBandSamples a pixel from `left`, the first
  /// part's centre of a pixel) into the direct target, antialiased by the samples of each pixel.
  /// `hidden`: for each pixel column of the band, rows to leave out (a later band covers them).
  void fill_band(double left, QColor c, const std::pair<int, int>* hidden) const;
  /// A piece of a thin line's band: at sample `k`, rows `t` to `b` covered at the strokes' edge
  /// cover there, held as -ln(1 - cover), so that the pieces over a row add up as blending them
  /// over each other multiplies what they leave.
  struct Piece {
    std::uint32_t k;
    float t, b, depth;
  };
  std::vector<Piece> pieces_, sorted_pieces_;
  /// Where each sample's pieces start in sorted_pieces_ (m + 1 a band).
  std::vector<std::uint32_t> piece_start_, piece_next_;
  std::vector<float> rows_;  ///< a pixel column's changes of depth by row
  std::vector<std::uint64_t> marks_;  ///< the rows where it changes, a bit each
  /// A stretch of rows [y0, y1) of a pixel column of the image at one alpha.
  struct Stretch {
    std::int32_t y0, y1;
    std::uint32_t a;
  };
  std::vector<Stretch> stretches_;
  std::vector<std::uint32_t> stretch_start_;  ///< where each column's stretches start (m + 1 a band)
  std::vector<std::pair<int, int>> opaque_;   ///< for each column of a stored thin band, the rows it writes opaque
  /// Cuts the thin line's band, m samples a pixel apart from `left` whose pieces start at `start`
  /// in `pieces`, into stretches of its pixel columns (appended to stretches_ and
  /// stretch_start_); with `opaque`, gives there per column the longest stretch it writes opaque.
  void cut_thin_band(double left, std::size_t m, const Piece* pieces, const std::uint32_t* start,
                     std::pair<int, int>* opaque);
  /// Writes the m columns of stretches from `start` into the direct target, from column
  /// `x_first` of the plot, leaving out the rows `hidden` gives per column.
  void write_thin_band(int x_first, std::size_t m, QColor c, const std::uint32_t* start,
                       const std::pair<int, int>* hidden) const;
  /// From the bands outlined in the first pass: for each, the rows later bands cover whole.
  void hide_covered_rows();
  struct StoredBand {
    double left;
    std::size_t from, m;     ///< its samples in stored_top_ and stored_bottom_
    int x_first;             ///< its first pixel column, in the plot's pixels
    std::size_t hidden_from;  ///< its columns in hidden_
    std::size_t columns;      ///< its pixel columns
    bool thin;                ///< its stretches from stretch_start_ at `from` (m + 1 of them), not outlined
  };
  std::size_t banded_columns_ = 0;
  bool collecting_ = false;  ///< the first of two passes: outline the bands, draw nothing
  std::vector<StoredBand> stored_;
  std::vector<double> stored_top_, stored_bottom_;
  std::vector<std::pair<int, int>> hidden_;
  std::size_t next_stored_ = 0;
  void draw_markers(QPainter& p, Slot s, std::uint32_t n);
  void serve_picks(const Primitive& frame, PickRegistry& picks);

  RendererCore core_;
  // Written whole on every upload: grown without the zero fill that the copy overwrites at once.
  std::array<std::vector<std::byte, UninitAllocator<std::byte>>, static_cast<std::size_t>(Slot::Count)> buffers_;
  geometry::CameraUniform camera_{};
  float area_x_ = 0, area_y_ = 0, area_w_ = 0, area_h_ = 0;  ///< the plot area, physical pixels
  double column_shift_ = 0;  ///< the line build's column boundaries lie at whole pixels minus this past area_x_
  std::vector<QPointF> poly_;                                ///< a polyline being drawn
  std::vector<QLineF> lines_;
  /// A run of vertices within a pixel in x: [begin, end) of `poly_`, their mean x and their heights.
  struct Group {
    std::size_t begin, end;
    double x, lo, hi;
  };
  std::vector<Group> groups_;
  std::vector<double> top_, bottom_;  ///< a band's outline, sampled across
  std::optional<Direct> direct_;      ///< during a paint onto an image that allows it
  std::vector<QPointF> band_points_;                       ///< the bands' outlines, one after the other
  std::vector<std::pair<std::size_t, std::size_t>> bands_;  ///< each band's [from, to) in band_points_
  // Pick instances, built on demand as the GL pick pass builds them.
  std::optional<std::pair<std::uint64_t, std::pair<double, double>>> pick_built_;
  std::vector<geometry::MarkerInstance> pick_instances_;
  std::vector<geometry::PickMapEntry> pick_map_;
};

}  // namespace plot
