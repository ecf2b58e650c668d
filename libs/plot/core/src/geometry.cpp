#include "plot/geometry.hpp"

#include <algorithm>
#include <cmath>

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

struct PolyPoint {
  float x, y;
  float distance;
  std::uint32_t color;
};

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

void append_polyline_segments(const std::vector<PolyPoint>& pts, const LineParams& lp, Segments& out) {
  if (pts.size() < 2) return;
  const auto first = static_cast<std::uint32_t>(out.segments.size());
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const auto& a = pts[i];
    const auto& b = pts[i + 1];
    const float d = length_of(b.x - a.x, b.y - a.y);
    if (!(d > kMinDistance)) continue;
    out.segments.push_back(
        {a.x, a.y, b.x, b.y, a.color, b.color, lp.style, a.distance, d, lp.param, lp.width, lp.width_mode});
  }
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

// A point of a reduced trace: its coordinates, and its place in the render array for its colour.
struct Kept {
  RenderPoint p;
  std::size_t g;
};

// A column's first point lies next to the previous column's last one. When the trace runs
// through it in y on its way from that point to the column's next kept one, the chord between
// those two covers the same heights within the same column, so the first point is dropped: a
// dense, slowly moving trace then takes one segment per column instead of two (the short join
// between columns cost as much to draw as a long segment). Heights are compared in world units,
// so the result holds at every y scale; x stays within the column as the reduction already has it.
void drop_passed_firsts(double column, std::vector<Kept>& reduced) {
  if (reduced.size() < 3) return;
  const double per_column = 1.0 / column;
  auto column_of = [&](const Kept& k) { return std::floor(k.p.x * per_column); };
  std::size_t kept = 1;  // reduced[0, kept) are kept
  double prev_col = column_of(reduced[0]);
  bool prev_kept = true;
  for (std::size_t k = 1; k < reduced.size(); ++k) {
    const Kept g = reduced[k];
    const double col = column_of(g);
    bool drop = false;
    if (prev_kept && k + 1 < reduced.size() && col == prev_col + 1) {
      const Kept& next = reduced[k + 1];
      if (column_of(next) == col) {
        const double a = reduced[kept - 1].p.y, y = g.p.y, b = next.p.y;  // reduced[k - 1], kept
        drop = (a <= y && y <= b) || (a >= y && y >= b);
      }
    }
    if (!drop) reduced[kept++] = g;
    prev_kept = !drop;
    prev_col = col;
  }
  reduced.resize(kept);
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
void merge_near_chords(std::vector<PolyPoint>& poly, double px_per_x, double px_per_y, double tol) {
  const std::size_t n = poly.size();
  if (n < 3) return;
  auto to_px = [&](const PolyPoint& p) { return std::pair{p.x * px_per_x, p.y * px_per_y}; };
  std::size_t kept = 1, a = 0;  // poly[0, kept) are kept; poly[a] (the last kept) anchors the chord
  std::pair<double, double> anchor = to_px(poly[0]);
  double lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0, reach = 0;
  bool wedge = false;
  auto start_at = [&](std::size_t k) {
    poly[kept++] = poly[k];
    a = k;
    anchor = to_px(poly[k]);
    wedge = false;
    reach = 0;
  };
  for (std::size_t k = 1; k < n;) {
    const auto [x, y] = to_px(poly[k]);
    const double vx = x - anchor.first, vy = y - anchor.second, d = std::sqrt(vx * vx + vy * vy);
    bool fits = poly[k].color == poly[a].color && d >= reach - tol;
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
    } else if (k == a + 1) {
      start_at(k++);  // a change of colour right after the anchor: the segment stays
    } else {
      start_at(k - 1);  // the chord ends at the point before, which tries this one again
    }
  }
  if (a != n - 1) poly[kept++] = poly[n - 1];
  poly.resize(kept);
  for (std::size_t k = 1; k < poly.size(); ++k) {
    poly[k].distance = poly[k - 1].distance + length_of(poly[k].x - poly[k - 1].x, poly[k].y - poly[k - 1].y);
  }
}

// The columns of the series' points [begin, end) of one polyline, reusing those of `kept` the
// points still hold: a column whose points are all still there, and whose neighbours on both sides
// lie in other columns, reduces as before. `kept` is replaced by the new columns.
std::size_t reduce_scrolled(const RenderPoints& pts, std::size_t begin, std::size_t end, double width,
                            std::uint64_t place, std::vector<ColumnCache::Column>& kept,
                            std::vector<ColumnCache::Column>& out) {
  const std::uint64_t last = place + (end - begin);
  auto global = [&](std::uint64_t p) { return begin + static_cast<std::size_t>(p - place); };
  const double per_column = 1.0 / width;  // as reduce_columns computes a column
  auto column_of = [&](std::uint64_t p) { return std::floor(pts[global(p)].x * per_column); };
  std::size_t i0 = 0, i1 = kept.size();
  while (i0 < i1 && kept[i0].begin < place) ++i0;
  while (i1 > i0 && kept[i1 - 1].end > last) --i1;
  if (i0 < i1 && kept[i0].begin > place && column_of(kept[i0].begin - 1) == kept[i0].col) ++i0;
  if (i0 < i1 && kept[i1 - 1].end < last && column_of(kept[i1 - 1].end) == kept[i1 - 1].col) --i1;
  // The ends of what is reused must still lie in their columns; otherwise the points changed
  // under the scroll, and everything is reduced again.
  if (i0 < i1 && (column_of(kept[i0].begin) != kept[i0].col || column_of(kept[i1 - 1].end - 1) != kept[i1 - 1].col))
    i0 = i1 = 0;
  out.clear();
  if (i0 >= i1) {
    reduce_columns(pts, begin, end, width, place, out);
    return 0;
  }
  reduce_columns(pts, begin, global(kept[i0].begin), width, place, out);
  out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(i0), kept.begin() + static_cast<std::ptrdiff_t>(i1));
  const std::uint64_t tail = kept[i1 - 1].end;
  reduce_columns(pts, global(tail), end, width, tail, out);
  return i1 - i0;
}

}  // namespace

Segments build_series_lines(const PlotState& st, double ox, double oy, double column_width,
                            std::uint32_t phys_w, ColumnCache* cache, double row_height) {
  Segments out;
  const auto& pts = *st.points;
  std::vector<Kept> reduced;
  std::vector<ColumnCache::Column> columns;
  std::vector<PolyPoint> poly;
  std::vector<std::pair<std::uint64_t, ColumnCache::Series>> next_cache;
  if (cache) cache->reused = 0;
  for (const auto& s : *st.series) {
    if (s.width_mode == 2 || s.count < 2 || !run_fits(st, s)) continue;
    const LineParams lp = line_params(s.width_mode, s.pixel_width, s.world_width, s.line_style, s.style_param);
    const bool decimate =
        s.line_style == 0 && column_width > 0 && std::isfinite(column_width) && s.count > 4ull * phys_w;
    const auto* ids = s.point_ids.get();
    // Without per-point colours the series colour is packed once.
    const bool own_colors = s.first < st.colors->size();
    const std::uint32_t series_color = pack_color(s.color);
    float distance = 0;
    auto append = [&](const RenderPoint& at, std::size_t g) {
      const float x = static_cast<float>(at.x - ox), y = static_cast<float>(at.y - oy);
      const std::uint32_t col = own_colors ? pack_color(point_color(st, s, g)) : series_color;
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
        double width = column_width;
        columns.clear();
        std::optional<ColumnCache::Series> keep;  // the series' columns for the next build
        // A whole scrolling series keeps its columns from one build to the next.
        if (cache && s.points_run != 0 && begin == s.first && end == s.first + s.count) {
          ColumnCache::Series* old = nullptr;
          for (auto& [id, c] : cache->series)
            if (id == s.series_id) old = &c;
          if (old && old->run == s.points_run && std::abs(old->width - column_width) <= 1e-9 * column_width) {
            width = old->width;
            cache->reused += reduce_scrolled(pts, begin, end, width, s.run_offset, old->columns, columns);
          } else {
            reduce_columns(pts, begin, end, width, s.run_offset, columns);
          }
          keep.emplace(s.points_run, width);
        } else {
          reduce_columns(pts, begin, end, width, begin, columns);
        }
        reduced.clear();
        for (const auto& c : columns) {
          const std::size_t g = begin + static_cast<std::size_t>(c.begin - columns.front().begin);
          for (std::uint8_t k = 0; k < c.n; ++k) reduced.push_back({c.at[k], g + c.kept[k]});
        }
        if (keep) {
          keep->columns = std::move(columns);
          next_cache.emplace_back(s.series_id, std::move(*keep));
        }
        out.decimated = true;
        drop_passed_firsts(width, reduced);
        for (const Kept& k : reduced) append(k.p, k.g);
        if (row_height > 0 && std::isfinite(row_height)) merge_near_chords(poly, 1 / width, 1 / row_height, kChordTolerance);
      } else {
        for (std::size_t g = begin; g < end; ++g) append(pts[g], g);
      }
      append_polyline_segments(poly, lp, out);
    };
    std::size_t begin = s.first;
    // A point left out (not finite) breaks the line. Ids only grow, so a run of ids whose ends lie
    // count - 1 apart has no gap, and the per-point search is skipped.
    const std::size_t n_ids = ids ? std::min(ids->size(), s.count) : 0;
    const bool gapless = n_ids < 2 || (n_ids == s.count && ids->back() - ids->front() == n_ids - 1);
    if (!gapless) {
      const std::uint64_t* id = ids->data();
      for (std::size_t i = 1; i < n_ids; ++i)
        if (id[i] != id[i - 1] + 1) {
          polyline(begin, s.first + i);
          begin = s.first + i;
        }
    }
    polyline(begin, s.first + s.count);
  }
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
