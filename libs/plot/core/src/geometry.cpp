#include "plot/geometry.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <span>
#include <thread>
#include <utility>

#include <sched.h>

namespace plot::geometry {

namespace {

constexpr float kMinDistance = 1.1920929e-7f;
// How far, in pixels, a reduced trace's left-out points may lie from the chord drawn past them.
constexpr double kChordTolerance = 0.25;

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Squares in double cannot overflow for float coordinates, and the root is cheaper than hypot's.
float length_of(float dx, float dy) {
  return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

Color point_color(const PlotState& st, const SeriesRenderInfo& s, std::size_t global) {
  return global < st.colors->size() ? (*st.colors)[global] : s.color;
}

bool run_fits(const PlotState& st, const SeriesRenderInfo& s) {
  return s.count > 0 && s.first <= st.points->size() && s.count <= st.points->size() - s.first;
}

using PolyPoint = ColumnCache::Vertex;

struct LineParams {
  std::uint32_t style;
  float param;
  float width;
  std::uint32_t width_mode;
};

LineParams line_params(std::uint32_t width_mode, float pixel_width, double world_width, std::uint32_t style,
                       float style_param) {
  LineParams p;
  p.style = style;
  p.param = (style == 1 || style == 2) ? style_param : 0.0f;
  if (width_mode == 1) {
    p.width = static_cast<float>(std::max(world_width, kEpsilon));
    p.width_mode = 1;
  } else {
    p.width = std::max(pixel_width, 0.5f);
    p.width_mode = 0;
  }
  return p;
}

void append_segments(const std::vector<PolyPoint>& pts, const LineParams& lp, SegmentList& out) {
  if (pts.size() < 2) return;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const auto& a = pts[i];
    const auto& b = pts[i + 1];
    const float d = length_of(b.x - a.x, b.y - a.y);
    if (!(d > kMinDistance)) continue;
    out.push_back({a.x, a.y, b.x, b.y, a.color, b.color, lp.style, a.distance, d, lp.param, lp.width, lp.width_mode});
  }
}

// The segments between consecutive points of a polyline without its distances, which are summed
// here from the same lengths the segments carry: one pass, and no copy of the points on the way.
// `P` has x, y and color.
template <class P>
void append_segments_of(std::span<const P> pts, const LineParams& lp, SegmentList& out) {
  if (pts.size() < 2) return;
  // Written in place and cut to what was written: a push a segment costs a call and a capacity
  // test, more than the segment's own work.
  const std::size_t at = out.size();
  out.resize(at + pts.size() - 1);
  LineSegmentInstance* o = out.data() + at;
  float distance = 0;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const auto& a = pts[i];
    const auto& b = pts[i + 1];
    const float d = length_of(b.x - a.x, b.y - a.y);
    if (d > kMinDistance)
      *o++ = {a.x, a.y, b.x, b.y, a.color, b.color, lp.style, distance, d, lp.param, lp.width, lp.width_mode};
    distance += d;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

void append_polyline_segments(const std::vector<PolyPoint>& pts, const LineParams& lp, Segments& out) {
  const auto first = static_cast<std::uint32_t>(out.segments.size());
  append_segments(pts, lp, out.segments);
  const auto n = static_cast<std::uint32_t>(out.segments.size()) - first;
  if (n > 0) out.runs.push_back({first, n});
}

// The first, lowest, highest and last point of each column, in their order. Each point's column
// is computed once; a point whose column is not a number forms a column of its own. A column is a
// stretch of consecutive points; `place` numbers the point at `begin` (the series' run place).
void reduce_columns(const RenderPoints& pts, std::size_t begin, std::size_t end, double column,
                    std::uint64_t place, std::vector<ColumnCache::Column>& out) {
  if (begin >= end) return;
  const double per_column = 1.0 / column;
  auto column_of = [&](std::size_t g) { return std::floor(pts[g].x * per_column); };
  std::size_t i = begin;
  double col = column_of(i);
  while (i < end) {
    std::size_t j = i + 1, lo = i, hi = i;
    double next = col;
    const double col_end = col + 1;
    double lo_y = pts[i].y, hi_y = lo_y;
    for (; j < end; ++j) {
      // Inside [col, col + 1) the floor is col: the call is needed at the column's end only.
      const double v = pts[j].x * per_column;
      if (!(v >= col && v < col_end)) {
        next = std::floor(v);
        if (next != col) break;
      }
      const double y = pts[j].y;
      if (y < lo_y) {
        lo = j;
        lo_y = y;
      }
      if (y > hi_y) {
        hi = j;
        hi_y = y;
      }
    }
    ColumnCache::Column c{col, place + (i - begin), place + (j - begin), {}, 0, {}};
    std::size_t last = static_cast<std::size_t>(-1);
    for (auto k : {i, std::min(lo, hi), std::max(lo, hi), j - 1})
      if (k != last) {
        c.at[c.n] = pts[k];
        c.kept[c.n++] = static_cast<std::uint32_t>(k - i);
        last = k;
      }
    out.push_back(c);
    i = j;
    col = next;
  }
}

using TracePoint = ColumnCache::TracePoint;
using TraceList = ColumnCache::TraceList;
using Step = ColumnCache::Step;

// length_of(dx, dy) > kMinDistance, with the root taken only near the bound.
bool apart(float dx, float dy) {
  const double q = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
  return q > 1e-12 || length_of(dx, dy) > kMinDistance;
}

// The trace through the kept points of `cols`, relative to the origin, a point within
// kMinDistance of the one before left out (it passes its colour on). `g0` is the render array's
// index of the first column's first point; `color_of` takes a render array index.
//
// A column's first point lies next to the previous column's last one. When the trace runs
// through it in y on its way from that point to the column's next kept one, the chord between
// those two covers the same heights within the same column, so the first point is dropped: a
// dense, slowly moving trace then takes one segment per column instead of two (the short join
// between columns cost as much to draw as a long segment). Heights are compared in world units,
// so the result holds at every y scale; x stays within the column as the reduction already has it.
template <class ColorOf>
void reduced_trace(std::span<const ColumnCache::Column> cols, std::size_t g0, double ox, double oy,
                   const ColorOf& color_of, TraceList& out) {
  if (cols.empty()) {
    out.clear();
    return;
  }
  // Written in place up to the most the columns keep, then cut to what was written: no capacity
  // test a point, and no zero fill where the vector already had the room from the build before.
  const std::size_t bound = 4 * cols.size();
  if (out.size() < bound) out.resize(bound);
  TracePoint* const first = out.data();
  TracePoint* end = first;
  const std::uint64_t base = cols.front().begin;
  struct Kept {
    RenderPoint p;
    double col;
    std::uint64_t place;
  };
  std::size_t ci = 0;
  std::uint8_t ki = 0;
  auto next = [&](Kept& k) {
    while (ci < cols.size() && ki >= cols[ci].n) ++ci, ki = 0;
    if (ci == cols.size()) return false;
    const auto& c = cols[ci];
    k = {c.at[ki], c.col, c.begin + c.kept[ki]};
    ++ki;
    return true;
  };
  auto emit = [&](const Kept& k) {
    const float x = static_cast<float>(k.p.x - ox), y = static_cast<float>(k.p.y - oy);
    const std::uint32_t col = color_of(g0 + static_cast<std::size_t>(k.place - base));
    if (end != first && !apart(x - end[-1].x, y - end[-1].y))
      end[-1].color = col;  // a duplicate carries the later colour
    else
      *end++ = {x, y, col, k.place};
  };
  Kept cur{}, nxt{};
  if (!next(cur)) {
    out.clear();
    return;
  }
  bool more = next(nxt);
  double last_y = 0, prev_col = 0;  // the last kept point's height, the column before
  bool prev_kept = false;           // so that the first point stays
  for (;;) {
    const double y = cur.p.y;
    const bool drop = prev_kept && more && cur.col == prev_col + 1 && nxt.col == cur.col &&
                      ((last_y <= y && y <= nxt.p.y) || (last_y >= y && y >= nxt.p.y));
    if (!drop) {
      emit(cur);
      last_y = y;
    }
    prev_kept = !drop;
    prev_col = cur.col;
    if (!more) break;
    cur = nxt;
    more = next(nxt);
  }
  out.resize(static_cast<std::size_t>(end - first));
}

std::pair<double, double> visible_x(const PlotCamera& c) { return {c.cx - c.hw, c.cx + c.hw}; }
std::pair<double, double> visible_y(const PlotCamera& c) { return {c.cy - c.hh, c.cy + c.hh}; }

float linear_channel(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace

std::uint32_t pack_color(const Color& c) {
  auto byte = [](float v) {
    const float s = std::round(clampf(v, 0.0f, 1.0f) * 255.0f);
    return static_cast<std::uint32_t>(clampf(s, 0.0f, 255.0f));
  };
  return byte(c.r) | (byte(c.g) << 8) | (byte(c.b) << 16) | (byte(c.a) << 24);
}

CameraUniform camera_uniform(const PlotCamera& c, std::uint32_t phys_w, std::uint32_t phys_h) {
  CameraUniform u{};
  const float hx = static_cast<float>(c.hw), hy = static_cast<float>(c.hh);
  const float dx = static_cast<float>(c.cx - c.ox), dy = static_cast<float>(c.cy - c.oy);
  u.view_proj = {1.0f / hx, 0, 0, 0, 0, 1.0f / hy, 0, 0, 0, 0, -0.5f, 0, -dx / hx, -dy / hy, 0.5f, 1};
  const float pw = static_cast<float>(phys_w), ph = static_cast<float>(phys_h);
  u.pixel_to_clip = {2.0f / pw, 2.0f / ph, 0, 0};
  u.pixel_to_world = {static_cast<float>(2.0 * c.hw / phys_w), static_cast<float>(2.0 * c.hh / phys_h), 0, 0};
  return u;
}

Markers build_markers(const PlotState& st, double ox, double oy) {
  Markers m;
  std::size_t n = 0;
  for (const auto& s : *st.series)
    if (s.marker_type != kNoMarker) n += s.count;
  m.instances.reserve(n);
  m.pick_map.reserve(n);
  for (std::size_t si = 0; si < st.series->size(); ++si) {
    const auto& s = (*st.series)[si];
    if (s.marker_type == kNoMarker || !run_fits(st, s)) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      const std::size_t g = s.first + i;
      const RenderPoint& p = (*st.points)[g];
      const Color c = point_color(st, s, g);
      m.instances.push_back({static_cast<float>(p.x - ox), static_cast<float>(p.y - oy), c.r, c.g, c.b, c.a,
                             s.marker_type, s.marker_size, (s.point_flags & 1u) + (s.pickable ? kMarkerPickable : 0u)});
      m.pick_map.push_back({static_cast<std::uint32_t>(si), static_cast<std::uint32_t>(i)});
    }
  }
  return m;
}

Markers build_pick_instances(const PlotState& st, double ox, double oy) {
  Markers m;
  for (std::size_t si = 0; si < st.series->size(); ++si) {
    const auto& s = (*st.series)[si];
    if (!run_fits(st, s)) continue;
    const bool line_only = s.marker_type == kNoMarker;
    if (line_only && !s.pickable) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      const std::size_t g = s.first + i;
      const RenderPoint& p = (*st.points)[g];
      if (line_only) {
        // The CPU search's size-1 marker: a radius of half a pixel.
        m.instances.push_back({static_cast<float>(p.x - ox), static_cast<float>(p.y - oy), 0, 0, 0, 0, 0, 0.5f,
                               kMarkerPickable | kMarkerPickOnly});
      } else {
        m.instances.push_back({static_cast<float>(p.x - ox), static_cast<float>(p.y - oy), 0, 0, 0, 0,
                               s.marker_type, s.marker_size, (s.point_flags & 1u) + (s.pickable ? kMarkerPickable : 0u)});
      }
      m.pick_map.push_back({static_cast<std::uint32_t>(si), static_cast<std::uint32_t>(i)});
    }
  }
  return m;
}

namespace {

// Leaves out the points of a reduced trace that lie within `tol` pixels of the chord from the last
// kept point to a later one, so that a slowly moving trace draws as a few long segments instead of
// one short one a column: a software rasteriser pays per triangle. The chord's directions that
// pass near every point so far form a wedge, narrowed by each point; a point outside it, one that
// turns back along the chord, or a change of colour ends the chord at the point before.
// The kept points go to `out` (their distances left at 0), the chords to `steps`. A chord depends on nothing but the points its
// test read: where `old` (a merge at the same scale) has a chord that starts at the same place and
// read the same points, it ends as it did there, without the test.
void merge_near_chords(const TraceList& t, double px_per_x, double px_per_y, double tol,
                       const ColumnCache::Series* old, std::vector<Step>& steps, std::vector<PolyPoint>& out,
                       std::size_t& taken) {
  const std::size_t n = t.size();
  steps.clear();
  out.clear();
  if (n < 3) {
    for (const auto& p : t) out.push_back({p.x, p.y, 0, p.color});
    return;
  }
  auto to_px = [&](const TracePoint& p) { return std::pair{p.x * px_per_x, p.y * px_per_y}; };
  auto same = [](const TracePoint& p, const TracePoint& q) {
    return std::bit_cast<std::uint32_t>(p.x) == std::bit_cast<std::uint32_t>(q.x) &&
           std::bit_cast<std::uint32_t>(p.y) == std::bit_cast<std::uint32_t>(q.y) && p.color == q.color &&
           p.place == q.place;
  };
  std::size_t oi = 0;  // the first of old's chords that may still start at or after this one
  std::size_t a = 0;   // t[a] anchors the chord
  std::pair<double, double> anchor;
  double lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0, reach = 0;
  bool wedge = false;
  // Starts a chord at t[at], takes the old chords that follow from there, and returns the next
  // point to test.
  auto start_at = [&](std::size_t at) {
    if (old) {
      const auto& os = old->steps;
      const auto& ot = old->trace;
      while (oi < os.size() && ot[os[oi].anchor].place < t[at].place) ++oi;
      while (oi + 1 < os.size() && ot[os[oi].anchor].place == t[at].place) {
        const std::size_t from = os[oi].anchor, len = os[oi].read - from;
        if (at + len >= n) break;
        bool read_same = true;
        for (std::size_t i = 0; i <= len && read_same; ++i) read_same = same(t[at + i], ot[from + i]);
        if (!read_same) break;
        steps.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + len)});
        at += os[oi + 1].anchor - from;
        ++oi;
        ++taken;
      }
    }
    steps.push_back({static_cast<std::uint32_t>(at), ColumnCache::kToEnd});
    a = at;
    anchor = to_px(t[at]);
    wedge = false;
    reach = 0;
    return at + 1;
  };
  for (std::size_t k = start_at(0); k < n;) {
    const auto [x, y] = to_px(t[k]);
    const double vx = x - anchor.first, vy = y - anchor.second, d = std::sqrt(vx * vx + vy * vy);
    bool fits = t[k].color == t[a].color && d >= reach - tol;
    if (fits && d > tol) {
      // The directions within tol of this point: its own, turned by up to asin(tol / d).
      const double s = tol / d, c = std::sqrt(1 - s * s), ux = vx / d, uy = vy / d;
      const double rx = ux * c + uy * s, ry = uy * c - ux * s;  // the clockwise bound
      const double lx = ux * c - uy * s, ly = uy * c + ux * s;  // the counter-clockwise one
      if (!wedge) {
        lo_x = rx, lo_y = ry, hi_x = lx, hi_y = ly;
        wedge = true;
      } else {
        // The chord to this point must lie in the wedge so far; the wedge narrows to its bounds.
        fits = ux * lo_x + uy * lo_y > 0 && lo_x * uy - lo_y * ux >= 0 && ux * hi_y - uy * hi_x >= 0;
        if (fits) {
          if (lo_x * ry - lo_y * rx > 0) lo_x = rx, lo_y = ry;
          if (hi_x * ly - hi_y * lx < 0) hi_x = lx, hi_y = ly;
        }
      }
    }
    if (fits) {
      reach = std::max(reach, d);
      ++k;
      continue;
    }
    steps.back().read = static_cast<std::uint32_t>(k);
    // A change of colour right after the anchor keeps the segment; otherwise the chord ends at the
    // point before, which tries this one again.
    k = start_at(k == a + 1 ? k : k - 1);
  }
  for (const auto& st : steps) out.push_back({t[st.anchor].x, t[st.anchor].y, 0, t[st.anchor].color});
  if (a != n - 1) out.push_back({t[n - 1].x, t[n - 1].y, 0, t[n - 1].color});
}

// The columns of the series' points [begin, end) of one polyline, reusing those of `kept` the
// points still hold: a column whose points are all still there, and whose neighbours on both sides
// lie in other columns, reduces as before. `kept`'s columns are replaced by the new ones in place:
// those a scroll dropped go from the front, the new ones are reduced in front and behind.
std::size_t reduce_scrolled(const RenderPoints& pts, std::size_t begin, std::size_t end, double width,
                            std::uint64_t place, ColumnCache::Series& kept, std::vector<ColumnCache::Column>& head) {
  auto& cols = kept.columns;
  const ColumnCache::Column* k = cols.data() + kept.front;
  const std::size_t n = cols.size() - kept.front;
  const std::uint64_t last = place + (end - begin);
  auto global = [&](std::uint64_t p) { return begin + static_cast<std::size_t>(p - place); };
  const double per_column = 1.0 / width;  // as reduce_columns computes a column
  auto column_of = [&](std::uint64_t p) { return std::floor(pts[global(p)].x * per_column); };
  std::size_t i0 = 0, i1 = n;
  while (i0 < i1 && k[i0].begin < place) ++i0;
  while (i1 > i0 && k[i1 - 1].end > last) --i1;
  if (i0 < i1 && k[i0].begin > place && column_of(k[i0].begin - 1) == k[i0].col) ++i0;
  if (i0 < i1 && k[i1 - 1].end < last && column_of(k[i1 - 1].end) == k[i1 - 1].col) --i1;
  // The ends of what is reused must still lie in their columns; otherwise the points changed
  // under the scroll, and everything is reduced again.
  if (i0 < i1 && (column_of(k[i0].begin) != k[i0].col || column_of(k[i1 - 1].end - 1) != k[i1 - 1].col))
    i0 = i1 = 0;
  if (i0 >= i1) {
    cols.clear();
    kept.front = 0;
    reduce_columns(pts, begin, end, width, place, cols);
    return 0;
  }
  head.clear();
  reduce_columns(pts, begin, global(k[i0].begin), width, place, head);
  const std::uint64_t tail = k[i1 - 1].end;
  std::size_t at = kept.front + i0;
  cols.resize(kept.front + i1);
  if (head.size() <= at) {
    at -= head.size();
    std::copy(head.begin(), head.end(), cols.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    cols.insert(cols.begin() + static_cast<std::ptrdiff_t>(at), head.begin(), head.end());
  }
  kept.front = at;
  // The dropped columns are let go once they outnumber the live ones: each moves once.
  if (kept.front > 64 && kept.front > cols.size() - kept.front) {
    cols.erase(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(kept.front));
    kept.front = 0;
  }
  reduce_columns(pts, global(tail), end, width, tail, cols);
  return i1 - i0;
}

// A series drawn as one polyline whose columns, chords and segments live in the cache, taken out
// of it before any is built, so that those that must be built again can be built side by side.
struct CachedSeries {
  const SeriesRenderInfo* s;
  ColumnCache::Series e;
  ColumnCache::Key key;
  LineParams lp;
  double width;
  std::uint32_t series_color;
  bool same_run, own_colors, keep;  ///< keep: nothing its segments were built from changed
  bool built = false;               ///< built beside the others, its segments in `e.segments`
};

// Builds `c.e`'s columns, trace and chords again, reusing what still holds, and appends its
// segments to `dst`.
void build_cached(const PlotState& st, CachedSeries& c, double ox, double oy, bool merge, double row_height,
                  ColumnCache::Work& w, SegmentList& dst) {
  const auto& pts = *st.points;
  const SeriesRenderInfo& s = *c.s;
  ColumnCache::Series& e = c.e;
  const std::size_t begin = s.first, end = s.first + s.count;
  auto color_of = [&](std::size_t g) { return c.own_colors ? pack_color(point_color(st, s, g)) : c.series_color; };
  if (c.same_run) {
    w.reused += reduce_scrolled(pts, begin, end, c.width, s.run_offset, e, w.head);
  } else {
    e.columns.clear();
    e.front = 0;
    reduce_columns(pts, begin, end, c.width, s.run_offset, e.columns);
  }
  reduced_trace(std::span(e.columns).subspan(e.front), begin, ox, oy, color_of, w.trace);
  if (merge) {
    // The old chords were tested at this scale; their points are compared as they are taken.
    const bool chords_hold = c.same_run && e.row == row_height;
    merge_near_chords(w.trace, 1 / c.width, 1 / row_height, kChordTolerance, chords_hold ? &e : nullptr, w.steps,
                      w.poly, w.kept_chords);
    append_segments_of(std::span<const PolyPoint>(w.poly), c.lp, dst);
  } else {
    w.steps.clear();
    append_segments_of(std::span<const TracePoint>(w.trace), c.lp, dst);
  }
  e.trace.swap(w.trace);
  e.steps.swap(w.steps);
  e.row = merge ? row_height : 0;
}

// Below this many trace points to build again a build takes no other thread: starting one
// costs more than it saves. One thread builds about 50,000 trace points a millisecond; on four
// shared processors, 16 noisy series (83,000) took longer on four threads than on one.
constexpr std::size_t kTracePointsPerThread = 200'000;
constexpr std::size_t kMaxThreads = 4;

// The processors this process may run on. Held to two or fewer, the helpers would only queue
// behind the window's own thread and whatever else runs there (beside two busy loops a build with
// them took several times as long), so the build stays on the caller's thread.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void build_all_cached(const PlotState& st, std::vector<CachedSeries>& cached, double ox, double oy, bool merge,
                      double row_height, ColumnCache& cache) {
  std::vector<std::size_t> stale;  // the series whose geometry is built again
  std::size_t work = 0;            // their trace points, as the last build had them
  for (std::size_t i = 0; i < cached.size(); ++i) {
    if (cached[i].keep) continue;
    stale.push_back(i);
    work += cached[i].e.trace.empty() ? cached[i].s->count : cached[i].e.trace.size();
  }
  if (stale.empty()) return;
  static const std::size_t cores = usable_processors();
  const std::size_t threads =
      cores < 4 ? 1 : std::min({kMaxThreads, cores, stale.size(), std::max<std::size_t>(1, work / kTracePointsPerThread)});
  // On one thread each series is built later, straight into the build's segments.
  if (threads < 2) return;
  if (cache.work.size() < threads) cache.work.resize(threads);
  std::atomic<std::size_t> next{0};
  auto run = [&](ColumnCache::Work& w) {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < stale.size();) {
      CachedSeries& c = cached[stale[k]];
      // Into the cache's own vector, which keeps its capacity from the build before.
      c.e.segments.clear();
      build_cached(st, c, ox, oy, merge, row_height, w, c.e.segments);
      c.built = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back([&, t] { run(cache.work[t]); });
    run(cache.work.front());
  }  // the helpers are joined here
}

}  // namespace

Segments build_series_lines(const PlotState& st, double ox, double oy, double column_width,
                            std::uint32_t phys_w, ColumnCache* cache, double row_height) {
  Segments out;
  if (cache) out.segments = std::exchange(cache->spare, {});
  const auto& pts = *st.points;
  ColumnCache scratch;  // the work space without a cache
  ColumnCache& work = cache ? *cache : scratch;
  if (work.work.empty()) work.work.resize(1);
  for (auto& w : work.work) w.reused = w.kept_chords = 0;
  std::vector<ColumnCache::Column> columns;
  std::vector<std::pair<std::uint64_t, ColumnCache::Series>> next_cache;
  if (cache) cache->reused = cache->kept_chords = 0;
  const bool merge = row_height > 0 && std::isfinite(row_height);
  auto drawn = [&](const SeriesRenderInfo& s) { return !(s.width_mode == 2 || s.count < 2 || !run_fits(st, s)); };
  auto decimated = [&](const SeriesRenderInfo& s) {
    return s.line_style == 0 && column_width > 0 && std::isfinite(column_width) && s.count > 4ull * phys_w;
  };
  // A point left out (not finite) breaks the line. Ids only grow, so a run of ids whose ends lie
  // count - 1 apart has no gap, and the per-point search is skipped.
  auto gapless = [&](const SeriesRenderInfo& s) {
    const auto* ids = s.point_ids.get();
    const std::size_t n_ids = ids ? std::min(ids->size(), s.count) : 0;
    return n_ids < 2 || (n_ids == s.count && ids->back() - ids->front() == n_ids - 1);
  };
  auto breaks_at = [&](const SeriesRenderInfo& s, std::size_t i) {
    const std::uint64_t* id = s.point_ids->data();
    return id[i] != id[i - 1] + 1;
  };
  auto whole = [&](const SeriesRenderInfo& s) {
    if (gapless(s)) return true;
    const std::size_t n_ids = std::min(s.point_ids->size(), s.count);
    for (std::size_t i = 1; i < n_ids; ++i)
      if (breaks_at(s, i)) return false;
    return true;
  };

  // A whole scrolling series keeps its columns, chords and segments from one build to the next.
  std::vector<CachedSeries> cached;
  if (cache) {
    for (const auto& s : *st.series) {
      if (!drawn(s) || !decimated(s) || s.count <= 2 || s.points_run == 0 || !whole(s)) continue;
      CachedSeries c{&s, {}, {}, {}, 0, pack_color(s.color), false, s.first < st.colors->size(), false};
      for (auto& [id, e] : cache->series)
        if (id == s.series_id) c.e = std::move(e);
      c.lp = line_params(s.width_mode, s.pixel_width, s.world_width, s.line_style, s.style_param);
      c.same_run = c.e.run == s.points_run && std::abs(c.e.width - column_width) <= 1e-9 * column_width;
      c.width = c.same_run ? c.e.width : column_width;
      c.key = {s.run_offset, s.count, ox, oy, merge ? row_height : 0, c.series_color,
               c.lp.style, c.lp.width_mode, c.lp.param, c.lp.width};
      c.keep = c.same_run && !c.own_colors && c.e.built == c.key;
      cached.push_back(std::move(c));
    }
    build_all_cached(st, cached, ox, oy, merge, row_height, *cache);
    // Those still to build take at most a segment a point of their last trace.
    std::size_t total = 0;
    for (const auto& c : cached) total += c.keep || c.built ? c.e.segments.size() : c.e.trace.size() + 4;
    out.segments.reserve(total);
  }
  std::size_t next_cached = 0;
  // Taken after the side-by-side builds, which may add work spaces.
  ColumnCache::Work& w0 = work.work.front();
  std::vector<PolyPoint>& poly = w0.poly;

  for (const auto& s : *st.series) {
    if (!drawn(s)) continue;
    if (next_cached < cached.size() && cached[next_cached].s == &s) {
      CachedSeries& c = cached[next_cached++];
      ColumnCache::Series& e = c.e;
      out.decimated = true;
      if (c.keep) {
        cache->reused += e.columns.size() - e.front;
        cache->kept_chords += e.steps.size();
      }
      const auto first = static_cast<std::uint32_t>(out.segments.size());
      if (c.keep || c.built) {
        out.segments.insert(out.segments.end(), e.segments.begin(), e.segments.end());
        e.built = c.own_colors ? std::nullopt : std::optional(c.key);
      } else {
        build_cached(st, c, ox, oy, merge, row_height, w0, out.segments);
        // Kept for the next build only once a series was built twice running from the same key:
        // one that scrolls changes on every build, and copying its segments would be wasted.
        const bool steady = !c.own_colors && e.last == c.key;
        if (steady)
          e.segments.assign(out.segments.begin() + first, out.segments.end());
        else
          e.segments.clear();
        e.built = steady ? std::optional(c.key) : std::nullopt;
      }
      e.last = c.own_colors ? std::nullopt : std::optional(c.key);
      const auto n = static_cast<std::uint32_t>(out.segments.size()) - first;
      if (n > 0) out.runs.push_back({first, n});
      e.run = s.points_run;
      e.width = c.width;
      next_cache.emplace_back(s.series_id, std::move(e));
      continue;
    }
    const LineParams lp = line_params(s.width_mode, s.pixel_width, s.world_width, s.line_style, s.style_param);
    const bool decimate = decimated(s);
    // Without per-point colours the series colour is packed once.
    const bool own_colors = s.first < st.colors->size();
    const std::uint32_t series_color = pack_color(s.color);
    auto color_of = [&](std::size_t g) { return own_colors ? pack_color(point_color(st, s, g)) : series_color; };
    float distance = 0;
    auto append = [&](const RenderPoint& at, std::size_t g) {
      const float x = static_cast<float>(at.x - ox), y = static_cast<float>(at.y - oy);
      const std::uint32_t col = color_of(g);
      if (poly.empty()) {
        poly.push_back({x, y, distance, col});
        return;
      }
      const float d = length_of(x - poly.back().x, y - poly.back().y);
      if (d > kMinDistance) {
        distance += d;
        poly.push_back({x, y, distance, col});
      } else {
        poly.back().color = col;  // a duplicate carries the later colour
      }
    };
    // One polyline over the global points [begin, end).
    auto polyline = [&](std::size_t begin, std::size_t end) {
      poly.clear();
      distance = 0;
      if (decimate && end - begin > 2) {
        out.decimated = true;
        columns.clear();
        reduce_columns(pts, begin, end, column_width, begin, columns);
        reduced_trace(std::span<const ColumnCache::Column>(columns), begin, ox, oy, color_of, w0.trace);
        const auto first = static_cast<std::uint32_t>(out.segments.size());
        if (merge) {
          merge_near_chords(w0.trace, 1 / column_width, 1 / row_height, kChordTolerance, nullptr, w0.steps, poly,
                            w0.kept_chords);
          append_segments_of(std::span<const PolyPoint>(poly), lp, out.segments);
        } else {
          w0.steps.clear();
          append_segments_of(std::span<const TracePoint>(w0.trace), lp, out.segments);
        }
        const auto n = static_cast<std::uint32_t>(out.segments.size()) - first;
        if (n > 0) out.runs.push_back({first, n});
        return;
      }
      for (std::size_t g = begin; g < end; ++g) append(pts[g], g);
      append_polyline_segments(poly, lp, out);
    };
    std::size_t begin = s.first;
    if (!gapless(s)) {
      const std::size_t n_ids = std::min(s.point_ids->size(), s.count);
      for (std::size_t i = 1; i < n_ids; ++i)
        if (breaks_at(s, i)) {
          polyline(begin, s.first + i);
          begin = s.first + i;
        }
    }
    polyline(begin, s.first + s.count);
  }
  for (const auto& w : work.work) work.reused += w.reused, work.kept_chords += w.kept_chords;
  // Series gone or no longer reduced leave the cache.
  if (cache) cache->series = std::move(next_cache);
  return out;
}

Segments build_reference_lines(const PlotState& st, double ox, double oy, std::uint32_t phys_w,
                               std::uint32_t phys_h) {
  Segments out;
  const PlotCamera& c = st.camera;
  auto one = [&](const ReferenceLine& l, bool vertical) {
    const auto [lo, hi] = vertical ? visible_x(c) : visible_y(c);
    auto v = to_world(vertical ? st.x_scale : st.y_scale, l.transform, lo, hi, l.value);
    if (!v) return;
    const double wpp = vertical ? 2 * c.hw / std::max<double>(phys_w, 1) : 2 * c.hh / std::max<double>(phys_h, 1);
    const bool world = l.style.width.mode == LineWidth::Mode::World;
    const double width =
        world ? std::max(l.style.width.value, kEpsilon) : std::max(static_cast<float>(l.style.width.value), 0.5f) * wpp;
    if (*v + width / 2 < lo || *v - width / 2 > hi) return;
    const LineParams lp =
        line_params(world ? 1 : 0, static_cast<float>(l.style.width.value), l.style.width.value,
                    static_cast<std::uint32_t>(l.style.pattern.kind), l.style.pattern.param);
    const std::uint32_t col = pack_color(l.color);
    std::vector<PolyPoint> poly;
    if (vertical) {
      const auto [y0, y1] = visible_y(c);
      poly = {{static_cast<float>(*v - ox), static_cast<float>(y0 - oy), 0, col},
              {static_cast<float>(*v - ox), static_cast<float>(y1 - oy), static_cast<float>(2 * c.hh), col}};
    } else {
      const auto [x0, x1] = visible_x(c);
      poly = {{static_cast<float>(x0 - ox), static_cast<float>(*v - oy), 0, col},
              {static_cast<float>(x1 - ox), static_cast<float>(*v - oy), static_cast<float>(2 * c.hw), col}};
    }
    append_polyline_segments(poly, lp, out);
  };
  for (const auto& l : *st.vlines) one(l, true);
  for (const auto& l : *st.hlines) one(l, false);
  return out;
}

std::vector<ColorVertex> build_fills(const PlotState& st, double ox, double oy) {
  std::vector<ColorVertex> out;
  for (const auto& f : *st.fills)
    if (f.vertices)
      for (const auto& [x, y] : *f.vertices)
        out.push_back({static_cast<float>(x - ox), static_cast<float>(y - oy), f.color.r, f.color.g, f.color.b,
                       f.color.a});
  return out;
}

Highlights build_highlights(const PlotState& st, double ox, double oy, std::uint32_t phys_w, std::uint32_t phys_h) {
  Highlights out;
  if (st.highlights->empty() || phys_w < 2 || phys_h < 2) return out;
  const PlotCamera& c = st.camera;
  const double wpx = std::max(2 * c.hw / std::max<double>(c.bounds.width, 1), 1e-12);
  const double wpy = std::max(2 * c.hh / std::max<double>(c.bounds.height, 1), 1e-12);
  const auto [x0, x1] = visible_x(c);
  const auto [y0, y1] = visible_y(c);
  for (const auto& h : *st.highlights) {
    const bool has_marker = h.size_mode != 2;
    const bool world = has_marker && (h.size_mode & 1u);
    if (h.mask && has_marker) {
      const double half = world ? h.world_size * 0.5 : 0.0;
      auto mx = to_world(st.x_scale, h.x_transform, x0, x1, h.x + half);
      auto my = to_world(st.y_scale, h.y_transform, y0, y1, h.y + half);
      if (mx && my) {
        const double px = world ? std::max(h.world_size / wpx, h.world_size / wpy) : h.pixel_size;
        const double s = std::max(static_cast<double>(h.mask_padding) + px, 1.0);
        const float bx = (static_cast<float>(*mx - ox) - static_cast<float>(c.cx - ox)) / static_cast<float>(c.hw);
        const float by = (static_cast<float>(*my - oy) - static_cast<float>(c.cy - oy)) / static_cast<float>(c.hh);
        const float ex = static_cast<float>(2 * s / std::max<double>(phys_w, 1));
        const float ey = static_cast<float>(2 * s / std::max<double>(phys_h, 1));
        const float lum = 0.2126f * linear_channel(h.color.r) + 0.7152f * linear_channel(h.color.g) +
                          0.0722f * linear_channel(h.color.b);
        const float g = lum > 0.9f ? 0.0f : 1.0f;
        out.mask_boxes.push_back({bx - ex, by + ey, g, g, g, 0.25f});
        out.mask_boxes.push_back({bx + ex, by + ey, g, g, g, 0.25f});
        out.mask_boxes.push_back({bx - ex, by - ey, g, g, g, 0.25f});
        out.mask_boxes.push_back({bx + ex, by - ey, g, g, g, 0.25f});
      }
    }
    if (has_marker) {
      auto mx = to_world(st.x_scale, h.x_transform, x0, x1, h.x);
      auto my = to_world(st.y_scale, h.y_transform, y0, y1, h.y);
      if (mx && my)
        out.markers.push_back({static_cast<float>(*mx - ox), static_cast<float>(*my - oy), h.color.r, h.color.g,
                               h.color.b, h.color.a, h.marker_type,
                               world ? static_cast<float>(h.world_size) : h.pixel_size,
                               (h.size_mode & 1u) | kMarkerPickable});
    }
  }
  return out;
}

std::vector<ColorVertex> build_selection_rect(const PlotState& st, float scale, std::uint32_t phys_w,
                                              std::uint32_t phys_h) {
  if (phys_w <= 1 || phys_h <= 1 || !(st.box_zoom.active || st.box_zoom.moved)) return {};
  const float w = static_cast<float>(phys_w), h = static_cast<float>(phys_h);
  auto cx = [&](float px) { return px * scale / w * 2 - 1; };
  auto cy = [&](float py) { return 1 - py * scale / h * 2; };
  const auto [ax, ay] = st.box_zoom.start;
  const auto [bx, by] = st.box_zoom.current;
  const float l = cx(std::min(ax, bx)), r = cx(std::max(ax, bx)), t = cy(std::min(ay, by)), b = cy(std::max(ay, by));
  return {{l, t, 0.2f, 0.6f, 1.0f, 0.2f}, {r, t, 0.2f, 0.6f, 1.0f, 0.2f}, {l, b, 0.2f, 0.6f, 1.0f, 0.2f},
          {r, b, 0.2f, 0.6f, 1.0f, 0.2f}};
}

std::vector<ColorVertex> build_crosshairs(const PlotState& st, float scale, std::uint32_t phys_w,
                                          std::uint32_t phys_h) {
  if (!st.crosshair || phys_w < 2 || phys_h < 2) return {};
  const float w = static_cast<float>(phys_w), h = static_cast<float>(phys_h);
  const float px = st.crosshair_pos.first * scale, py = st.crosshair_pos.second * scale;
  if (!(px >= 0 && px <= w && py >= 0 && py <= h)) return {};
  const float yc = 1 - 2 * py / h, xc = 2 * px / w - 1;
  return {{-1, yc, 0.5f, 0.5f, 0.5f, 0.5f}, {1, yc, 0.5f, 0.5f, 0.5f, 0.5f}, {xc, 1, 0.5f, 0.5f, 0.5f, 0.5f},
          {xc, -1, 0.5f, 0.5f, 0.5f, 0.5f}};
}

std::vector<ColorVertex> build_grid(const PlotState& st, const std::array<Color, 3>& colors) {
  std::vector<ColorVertex> out;
  const PlotCamera& c = st.camera;
  const double W = std::max<double>(c.bounds.width, 1), H = std::max<double>(c.bounds.height, 1);
  const double dx = c.cx - c.ox, dy = c.cy - c.oy;
  auto col = [&](std::uint8_t level) { return colors[level == 0 ? 0 : level == 1 ? 1 : 2]; };
  for (const auto& t : st.x_ticks) {
    const Color k = col(t.tick.level);
    const float x = static_cast<float>((2 * t.screen / W - 1) * c.hw + dx);
    out.push_back({x, static_cast<float>(dy - c.hh), k.r, k.g, k.b, k.a});
    out.push_back({x, static_cast<float>(dy + c.hh), k.r, k.g, k.b, k.a});
  }
  for (const auto& t : st.y_ticks) {
    const Color k = col(t.tick.level);
    const float y = static_cast<float>((1 - 2 * t.screen / H) * c.hh + dy);
    out.push_back({static_cast<float>(dx - c.hw), y, k.r, k.g, k.b, k.a});
    out.push_back({static_cast<float>(dx + c.hw), y, k.r, k.g, k.b, k.a});
  }
  return out;
}

std::size_t sized_capacity(std::size_t capacity, std::size_t bytes, std::size_t floor) {
  if (bytes == 0) return 0;
  if (capacity >= bytes && capacity <= 2 * std::max(bytes, floor)) return capacity;
  return std::max(bytes, floor);
}

}  // namespace plot::geometry
