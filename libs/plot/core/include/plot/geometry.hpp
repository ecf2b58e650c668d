#pragma once
// Geometry for the plot's GPU passes, as plain bytes and counts: marker instances and the pick map,
// line segments in runs, reference lines, fills, highlights, mask boxes, the zoom box, crosshairs
// and the grid. Positions are world minus the render origin, narrowed to f32 after the subtraction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "plot/program.hpp"

namespace plot::geometry {

struct MarkerInstance {
  float x, y;
  float r, g, b, a;
  std::uint32_t type;
  float size;
  std::uint32_t flags;  ///< bit 0 world size, bit 1 pickable, bit 2 pick only (not drawn)
};
static_assert(sizeof(MarkerInstance) == 36);
inline constexpr std::uint32_t kMarkerWorldSize = 1, kMarkerPickable = 2, kMarkerPickOnly = 4;

struct LineSegmentInstance {
  float sx, sy, ex, ey;
  std::uint32_t color_start, color_end;  ///< RGBA bytes, R lowest
  std::uint32_t style;
  float distance_start;
  float length;
  float param;
  float width;
  std::uint32_t width_mode;
};
static_assert(sizeof(LineSegmentInstance) == 48);
/// Uninitialised on resize: a build sizes the list for the most segments it may write, writes
/// them in place and cuts it to what it wrote, without first filling megabytes with zeros.
using SegmentList = std::vector<LineSegmentInstance, UninitAllocator<LineSegmentInstance>>;

struct ColorVertex {
  float x, y;
  float r, g, b, a;
};
static_assert(sizeof(ColorVertex) == 24);

struct LineRun {
  std::uint32_t first = 0, count = 0;
  bool operator==(const LineRun&) const = default;
};

struct PickMapEntry {
  std::uint32_t series = 0;  ///< position in the frame's series list
  std::uint32_t pos = 0;     ///< position within the series' run
};

struct CameraUniform {
  std::array<float, 16> view_proj;  ///< column-major
  std::array<float, 4> pixel_to_clip;
  std::array<float, 4> pixel_to_world;
};
static_assert(sizeof(CameraUniform) == 96);

/// R, G, B, A clamped to 0..1, times 255, rounded half away from zero; R in the lowest byte.
std::uint32_t pack_color(const Color& c);

/// `view_proj`, `pixel_to_clip` and `pixel_to_world` for the frame's view and physical plot size.
CameraUniform camera_uniform(const PlotCamera& c, std::uint32_t phys_w, std::uint32_t phys_h);

struct Markers {
  std::vector<MarkerInstance> instances;
  std::vector<PickMapEntry> pick_map;
};
/// Every point of every series with markers, in series order.
Markers build_markers(const PlotState& st, double ox, double oy);
/// The pick pass's instances: markers as drawn plus, for pickable line-only series, each point
/// with the footprint the CPU search gives it (a size-1 marker), flagged pick-only.
Markers build_pick_instances(const PlotState& st, double ox, double oy);

struct Segments {
  SegmentList segments;
  std::vector<LineRun> runs;
  bool decimated = false;  ///< some run was reduced per pixel column
};
/// The reduced columns of the last line build, by series: while a series only scrolls (see
/// plot_series_scroll) at the same column width, a build reduces only the columns it changed,
/// merges again only the chords whose points changed, and a series nothing of which changed keeps
/// its segments.
struct ColumnCache {
  struct Column {
    double col;                        ///< floor(x / column width)
    std::uint64_t begin, end;          ///< its points, as run places
    std::array<std::uint32_t, 4> kept;  ///< the kept points, from begin
    std::uint8_t n;
    /// The kept points' coordinates: a build reads the columns in order instead of the render
    /// array at scattered places, a cache miss each on a large plot.
    std::array<RenderPoint, 4> at;
  };
  /// A point of the reduced trace before the chords are merged, relative to the origin.
  struct TracePoint {
    float x, y;
    std::uint32_t color;
    std::uint64_t place;  ///< its run place
  };
  using TraceList = std::vector<TracePoint, UninitAllocator<TracePoint>>;
  /// One chord of the merge: its first point and the last point its test read (kToEnd: the trace's end).
  struct Step {
    std::uint32_t anchor, read;
  };
  static constexpr std::uint32_t kToEnd = 0xFFFFFFFFu;
  /// What a series' segments were built from, besides its points' run.
  struct Key {
    std::uint64_t offset = 0, count = 0;
    double ox = 0, oy = 0, row = 0;
    std::uint32_t color = 0, style = 0, width_mode = 0;
    float param = 0, line_width = 0;
    bool operator==(const Key&) const = default;
  };
  struct Series {
    std::uint64_t run = 0;
    double width = 0;
    std::vector<Column> columns;  ///< in point order, from `front` on (a scroll drops from the front)
    std::size_t front = 0;
    TraceList trace;  ///< the last build's trace before the merge
    std::vector<Step> steps;        ///< and its merge's chords (none: not merged)
    double row = 0;                 ///< the row height they were merged at (0: not merged)
    std::optional<Key> built;       ///< the key of `segments`; none where per-point colours apply
    std::optional<Key> last;        ///< the key of the last build, its segments kept or not
    SegmentList segments;
  };
  std::vector<std::pair<std::uint64_t, Series>> series;  ///< by series id
  std::size_t reused = 0;       ///< columns the last build took from here
  std::size_t kept_chords = 0;  ///< merged chords it took from here
  /// A polyline's vertex with its distance along the line.
  struct Vertex {
    float x, y;
    float distance;
    std::uint32_t color;
  };
  /// Work space kept between builds, one a thread that builds series.
  struct Work {
    TraceList trace;
    std::vector<Step> steps;
    std::vector<Column> head;
    std::vector<Vertex> poly;
    std::size_t reused = 0, kept_chords = 0;
  };
  std::vector<Work> work{1};
  /// A build's segments handed back once drawn: the next build writes into their room, which is
  /// already the process's (a new vector of a few MB took a page fault every 4 KiB).
  SegmentList spare;
  void give_back(SegmentList&& segments) {
    segments.clear();
    spare = std::move(segments);
  }
};

/// Polylines of every series with a line, broken where point ids skip. A solid run of more than
/// four points per physical column is reduced to the first, lowest, highest and last point of each
/// column of `column_width` world units (no reduction when it is 0). With a cache, the columns a
/// scrolled series kept are taken from it, and so are the merged chords whose points are the same
/// and the segments of a series nothing of which changed; a width within a billionth of the cached
/// one counts as it. With the height of a pixel row, a reduced run also leaves out the points that
/// lie within a quarter pixel of the chord drawn past them. With a cache and many points to build
/// again, the cached series are built side by side on a few threads (joined before it returns).
Segments build_series_lines(const PlotState& st, double ox, double oy, double column_width, std::uint32_t phys_w,
                            ColumnCache* cache = nullptr, double row_height = 0);
/// The visible reference lines across the view.
Segments build_reference_lines(const PlotState& st, double ox, double oy, std::uint32_t phys_w,
                               std::uint32_t phys_h);
std::vector<ColorVertex> build_fills(const PlotState& st, double ox, double oy);

struct Highlights {
  std::vector<MarkerInstance> markers;
  std::vector<ColorVertex> mask_boxes;  ///< four per box
};
Highlights build_highlights(const PlotState& st, double ox, double oy, std::uint32_t phys_w, std::uint32_t phys_h);

/// The zoom box in clip space, or nothing while no box zoom runs.
std::vector<ColorVertex> build_selection_rect(const PlotState& st, float scale, std::uint32_t phys_w,
                                              std::uint32_t phys_h);
/// Two lines through the cursor, or nothing.
std::vector<ColorVertex> build_crosshairs(const PlotState& st, float scale, std::uint32_t phys_w,
                                          std::uint32_t phys_h);
/// Grid lines at the ticks, two vertices each, in the colour of their level.
std::vector<ColorVertex> build_grid(const PlotState& st, const std::array<Color, 3>& colors);

/// The capacity to keep or create for `bytes` under the vertex rule: keep `capacity` when it lies
/// within [bytes, 2·max(bytes, floor)]; otherwise max(bytes, floor). Zero bytes releases (0).
std::size_t sized_capacity(std::size_t capacity, std::size_t bytes, std::size_t floor = 2048);

}  // namespace plot::geometry
