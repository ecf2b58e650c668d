#include "plot/plot_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plot {

namespace {

// Minimum and maximum that ignore a NaN operand in favour of the other value.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

bool is_relative(const std::optional<ValueTransform>& t) { return t && t->view_relative; }

struct Axis {
  std::optional<std::pair<double, double>> range;  // min, max
  void widen(double v) {
    if (!range) range = std::pair{v, v};
    else range = std::pair{nan_min(range->first, v), nan_max(range->second, v)};
  }
};

}  // namespace

PlotState PlotState::create() {
  PlotState s;
  s.camera.cx = 0;
  s.camera.cy = 0;
  s.camera.hw = 5.0 / 3.0;
  s.camera.hh = 1.0;
  s.camera.ox = 0;
  s.camera.oy = 0;
  s.camera.bounds = {};
  return s;
}

void PlotState::autoscale(bool publish, bool keep_origin) {
  double x0 = -1, x1 = 1, y0 = -1, y1 = 1;
  if (data_bounds) {
    x0 = data_bounds->min_x;
    x1 = data_bounds->max_x;
    y0 = data_bounds->min_y;
    y1 = data_bounds->max_y;
  }
  if (y_range) {
    auto lo = to_world(y_scale, nullptr, 0, 0, y_range->first);
    auto hi = to_world(y_scale, nullptr, 0, 0, y_range->second);
    if (lo && hi) {
      y0 = *lo;
      y1 = *hi;
    }
  }
  if (x_range) {
    auto lo = to_world(x_scale, nullptr, 0, 0, x_range->first);
    auto hi = to_world(x_scale, nullptr, 0, 0, x_range->second);
    if (lo && hi) {
      x0 = *lo;
      x1 = *hi;
    }
  }
  auto fit = [](double lo, double hi, double& centre, double& half) {
    const double span = std::max(hi - lo, 1e-6);
    half = (span * 0.05 + span) * 0.5;
    centre = (lo + hi) * 0.5;
  };
  fit(x0, x1, camera.cx, camera.hw);
  fit(y0, y1, camera.cy, camera.hh);
  if (!keep_origin || std::abs(camera.cx - camera.ox) > camera.hw || std::abs(camera.cy - camera.oy) > camera.hh) {
    camera.ox = camera.cx;
    camera.oy = camera.cy;
  }
  if (publish) publish_links();
}

void PlotState::publish_links() {
  if (x_link) {
    x_link->set(camera.cx, camera.hw);
    x_link_version = x_link->version();
  }
  if (y_link) {
    y_link->set(camera.cy, camera.hh);
    y_link_version = y_link->version();
  }
}

bool PlotState::pull_links() {
  bool pulled = false;
  if (x_link && x_link->version() != x_link_version) {
    auto [c, h, v] = x_link->get();
    camera.cx = c;
    camera.hw = h;
    x_link_version = v;
    pulled = true;
  }
  if (y_link && y_link->version() != y_link_version) {
    auto [c, h, v] = y_link->get();
    camera.cy = c;
    camera.hh = h;
    y_link_version = v;
    pulled = true;
  }
  return pulled;
}

bool PlotState::apply_aspect(std::optional<double> ratio) {
  if (!ratio) return false;
  const double w = std::max<double>(camera.bounds.width, 1.0);
  const double h = std::max<double>(camera.bounds.height, 1.0);
  const double want = *ratio * camera.hw * (h / w);
  if (std::abs(want - camera.hh) > kEpsilon) {
    camera.hh = want;
    return true;
  }
  return false;
}

void PlotState::update_ticks(const TickGenerator& x_gen, const TickGenerator& y_gen) {
  const PlotCamera& c = camera;
  const float w = c.bounds.width, h = c.bounds.height;
  auto place = [&](const TickGenerator& gen, const AxisScale& scale, double centre, double half, bool is_x,
                   std::vector<PositionedTick>& out) {
    out.clear();
    if (!gen || !*gen) return;
    const double lo_w = centre - half, hi_w = centre + half;
    const double lo = to_data(scale, lo_w).value_or(lo_w);
    const double hi = to_data(scale, hi_w).value_or(hi_w);
    for (const Tick& t : (*gen)(lo, hi)) {
      auto world = to_world(scale, nullptr, 0, 0, t.value);
      if (!world) continue;
      const float rel = static_cast<float>((*world - centre) / half);
      if (is_x) {
        const float sx = (rel + 1.0f) * 0.5f * w;
        if (sx >= 0 && sx <= w) out.push_back({t, sx});
      } else {
        const float sy = (1.0f - rel) * 0.5f * h;
        if (sy >= 0 && sy <= h) out.push_back({t, sy});
      }
    }
  };
  place(x_gen, x_scale, c.cx, c.hw, true, x_ticks);
  place(y_gen, y_scale, c.cy, c.hh, false, y_ticks);
}

// ---- render data ----

std::vector<std::pair<double, double>> series_world_points(const PlotSeries& s, const PlotWidget& w,
                                                           const Window& v) {
  std::vector<std::pair<double, double>> out;
  out.reserve(s.points.size());
  for (const auto& p : s.points) {
    auto wx = to_world(w.x_scale, s.x_transform, v.x0, v.x1, p.x);
    if (!wx) continue;
    auto wy = to_world(w.y_scale, s.y_transform, v.y0, v.y1, p.y);
    if (!wy) continue;
    out.emplace_back(*wx, *wy);
  }
  return out;
}

std::vector<std::pair<double, double>> increasing_x(const std::vector<std::pair<double, double>>& pts) {
  std::vector<std::pair<double, double>> out;
  for (const auto& p : pts)
    if (out.empty() || p.first > out.back().first) out.push_back(p);
  return out;
}

std::optional<double> interpolate_at(const std::vector<std::pair<double, double>>& p, std::size_t k, double x) {
  if (k + 1 >= p.size()) return std::nullopt;
  const auto& a = p[k];
  const auto& b = p[k + 1];
  if (!(a.first - 1e-9 <= x && x <= b.first + 1e-9)) return std::nullopt;
  if (std::abs(b.first - a.first) <= kEpsilon) return (a.second + b.second) * 0.5;
  return (b.second - a.second) * ((x - a.first) / (b.first - a.first)) + a.second;
}

void push_quad(std::vector<std::pair<double, double>>& v, std::pair<double, double> a, std::pair<double, double> b,
               std::pair<double, double> c, std::pair<double, double> d) {
  v.insert(v.end(), {a, b, c, c, b, d});
}

namespace {

enum class CurveKind { S, H, V };
struct Curve {
  CurveKind kind;
  const PlotSeries* series = nullptr;
  const ReferenceLine* line = nullptr;
};

std::optional<Curve> resolve(const PlotWidget& w, std::uint64_t id) {
  if (const auto* s = w.series.find(id)) return Curve{CurveKind::S, s, nullptr};
  if (const auto* l = w.hlines.find(id)) return Curve{CurveKind::H, nullptr, l};
  if (const auto* l = w.vlines.find(id)) return Curve{CurveKind::V, nullptr, l};
  return std::nullopt;
}

std::optional<double> line_value(const PlotWidget& w, const ReferenceLine& l, bool horizontal, const Window& v) {
  return horizontal ? to_world(w.y_scale, l.transform, v.y0, v.y1, l.value)
                    : to_world(w.x_scale, l.transform, v.x0, v.x1, l.value);
}

// The first segment k of p with x_k - 1e-12 <= x <= x_(k+1) + 1e-12.
std::optional<std::size_t> find_segment(const std::vector<std::pair<double, double>>& p, double x) {
  for (std::size_t k = 0; k + 1 < p.size(); ++k)
    if (p[k].first - 1e-12 <= x && x <= p[k + 1].first + 1e-12) return k;
  return std::nullopt;
}

bool sweep_series(const std::vector<std::pair<double, double>>& a, const std::vector<std::pair<double, double>>& b,
                  std::vector<std::pair<double, double>>& out) {
  if (a.size() < 2 || b.size() < 2) return false;
  const double lo = nan_max(a.front().first, b.front().first);
  const double hi = nan_min(a.back().first, b.back().first);
  if (!(lo < hi)) return false;
  auto ka = find_segment(a, lo);
  auto kb = find_segment(b, lo);
  if (!ka || !kb) return false;
  std::size_t ia = *ka, ib = *kb;
  auto ya = interpolate_at(a, ia, lo);
  auto yb = interpolate_at(b, ib, lo);
  if (!ya || !yb) return false;
  const double inf = std::numeric_limits<double>::infinity();
  // The segment that holds [x, next]: the last one starting at or before x, never past the end.
  auto settle = [](const std::vector<std::pair<double, double>>& p, std::size_t k, double x) {
    while (k + 2 < p.size() && p[k + 1].first <= x + 1e-12) ++k;
    return k;
  };
  // The first vertex beyond x, so that a start on a shared vertex still moves on.
  auto next_vertex = [&](const std::vector<std::pair<double, double>>& p, std::size_t k, double x) {
    for (std::size_t j = k + 1; j < p.size(); ++j)
      if (p[j].first > x + 1e-12) return p[j].first;
    return inf;
  };
  double x = lo;
  for (;;) {
    ia = settle(a, ia, x);
    ib = settle(b, ib, x);
    const double nx = std::min({next_vertex(a, ia, x), next_vertex(b, ib, x), hi});
    if (!(nx > x + 1e-12)) break;
    auto ya1 = interpolate_at(a, ia, nx);
    auto yb1 = interpolate_at(b, ib, nx);
    if (!ya1 || !yb1) return false;
    push_quad(out, {x, *ya}, {x, *yb}, {nx, *ya1}, {nx, *yb1});
    if (nx >= hi - 1e-12) break;
    x = nx;
    ya = ya1;
    yb = yb1;
  }
  return true;
}

}  // namespace

std::optional<FillRenderItem> build_fill_mesh(const SeriesFill& f, const PlotWidget& w, const FillRange& fx,
                                              const FillRange& fy, const Window& v) {
  auto a = resolve(w, f.first);
  auto b = resolve(w, f.second);
  if (!a || !b) return std::nullopt;
  std::vector<std::pair<double, double>> verts;
  using K = CurveKind;
  if (a->kind == K::S && b->kind == K::S) {
    if (!sweep_series(increasing_x(series_world_points(*a->series, w, v)),
                      increasing_x(series_world_points(*b->series, w, v)), verts))
      return std::nullopt;
  } else if ((a->kind == K::S) != (b->kind == K::S)) {
    const Curve& s = a->kind == K::S ? *a : *b;
    const Curve& l = a->kind == K::S ? *b : *a;
    const bool horizontal = l.kind == K::H;
    auto L = line_value(w, *l.line, horizontal, v);
    if (!L) return std::nullopt;
    auto pts = series_world_points(*s.series, w, v);
    if (pts.size() < 2) return std::nullopt;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      auto [x0, y0] = pts[i];
      auto [x1, y1] = pts[i + 1];
      if (horizontal) push_quad(verts, {x0, y0}, {x0, *L}, {x1, y1}, {x1, *L});
      else push_quad(verts, {x0, y0}, {*L, y0}, {x1, y1}, {*L, y1});
    }
  } else if (a->kind == K::H && b->kind == K::H) {
    if (!fx) return std::nullopt;
    auto l1 = line_value(w, *a->line, true, v);
    auto l2 = line_value(w, *b->line, true, v);
    if (!l1 || !l2) return std::nullopt;
    push_quad(verts, {fx->first, *l1}, {fx->first, *l2}, {fx->second, *l1}, {fx->second, *l2});
  } else if (a->kind == K::V && b->kind == K::V) {
    if (!fy) return std::nullopt;
    auto l1 = line_value(w, *a->line, false, v);
    auto l2 = line_value(w, *b->line, false, v);
    if (!l1 || !l2) return std::nullopt;
    push_quad(verts, {*l1, fy->first}, {*l2, fy->first}, {*l1, fy->second}, {*l2, fy->second});
  } else {
    return std::nullopt;  // a horizontal and a vertical line
  }
  if (verts.empty()) return std::nullopt;
  return FillRenderItem{std::make_shared<const std::vector<std::pair<double, double>>>(std::move(verts)), f.color};
}

std::vector<ReferenceLine> collect_ref_lines(const OrderedMap<std::uint64_t, ReferenceLine>& lines,
                                             const PlotWidget& w) {
  std::vector<ReferenceLine> out;
  for (const auto& [id, l] : lines)
    if (!w.hidden.contains(id)) out.push_back(l);
  return out;
}

std::vector<HighlightRenderItem> collect_highlights(const PlotWidget& w) {
  std::vector<HighlightRenderItem> out;
  for (const auto* map : {&w.hovered, &w.picked})
    for (const auto& [key, h] : *map) {
      if (w.hidden.contains(key.series)) continue;
      HighlightRenderItem it;
      it.x_transform = h.x_transform;
      it.y_transform = h.y_transform;
      it.mask = h.mask;
      it.mask_padding = h.mask_padding;
      if (h.marker_style) {
        const bool world = h.marker_style->size.mode == MarkerSize::Mode::World;
        it.size_mode = world ? 1 : 0;
        it.pixel_size = world ? 0.0f : static_cast<float>(h.marker_style->size.value);
        it.world_size = world ? h.marker_style->size.value : 0.0;
        it.marker_type = h.marker_style->shape;
      }
      it.x = h.point.x;
      it.y = h.point.y;
      it.color = h.color;
      out.push_back(std::move(it));
    }
  return out;
}

namespace {

// The render arrays are rebuilt for every change of the data (each frame of a scrolling plot):
// when no frame holds the previous one any more, its storage is filled again instead of a new
// allocation of the size of all points. `reused` tells which it was.
template <class V>
std::shared_ptr<V> reuse_or_new(std::shared_ptr<const V>& old, bool clear = true, bool* reused = nullptr) {
  if (reused) *reused = false;
  if (old && old.use_count() == 1) {
    auto v = std::const_pointer_cast<V>(std::move(old));
    if (clear) v->clear();
    if (reused) *reused = true;
    return v;
  }
  return std::make_shared<V>();
}

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Extent {
  double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
  void add(const Extent& o) {
    x0 = std::min(x0, o.x0);
    x1 = std::max(x1, o.x1);
    y0 = std::min(y0, o.y0);
    y1 = std::max(y1, o.y1);
  }
};

struct CopiedRun {
  std::size_t kept;
  Extent e;
};

// Copies the finite points of in[0, n) to out, every point stored and the next store overwriting one
// that is not finite. The bounds stay in registers (the branch-free form keeps the compiler from
// spilling them to the stack in every iteration, which cost three times the copy).
CopiedRun copy_finite(const Point* in, std::size_t n, RenderPoint* out) {
  double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = in[i].x, y = in[i].y;
    out[k] = {x, y};
    // x - x is 0 for a finite x and NaN for an infinite or NaN one.
    const bool finite = (x - x) == 0 && (y - y) == 0;
    const double fx = finite ? x : x0, fy = finite ? y : y0;
    x0 = fx < x0 ? fx : x0;
    x1 = (finite && x > x1) ? x : x1;
    y0 = fy < y0 ? fy : y0;
    y1 = (finite && y > y1) ? y : y1;
    k += finite ? 1 : 0;
  }
  return {k, {x0, x1, y0, y1}};
}

// The bounds of a scrolling series are kept per block of this many run places: a scroll then
// looks again only at the one block it cut into, not at every point still in view.
constexpr std::uint64_t kBlock = 512;

}  // namespace

struct PlotState::Copies {
  struct Series {
    std::uint64_t id = 0;
    std::size_t part = 0, room = 0;  ///< the series' part of the render array: [part, part + room)
    /// The render array holds the series' points [0, n) one for one at [first, first + n), all
    /// finite, as they were when its run was `run` and points[0] had run place `offset`.
    bool valid = false;
    std::uint64_t run = 0, offset = 0;
    std::size_t first = 0, n = 0;
    std::uint64_t block0 = 0;    ///< the block of blocks[0]
    std::vector<Extent> blocks;  ///< the points' bounds per block of run places
  };
  std::vector<Series> series;  ///< the drawn series, in their order
  const RenderPoints* array = nullptr;
};

namespace {

using SeriesCopy = PlotState::Copies::Series;

// copy_finite over in[0, n), whose first point has run place `place`, one block at a time; with
// `c`, each block's bounds are merged into (or appended to) its blocks.
CopiedRun copy_blocks(const Point* in, std::size_t n, RenderPoint* out, std::uint64_t place, SeriesCopy* c) {
  CopiedRun all{0, {}};
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t p = place + i;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, kBlock - p % kBlock));
    const CopiedRun r = copy_finite(in + i, len, out + all.kept);
    if (c) {
      if (c->blocks.empty()) c->block0 = p / kBlock;
      if (p / kBlock < c->block0 + c->blocks.size())
        c->blocks.back().add(r.e);
      else
        c->blocks.push_back(r.e);
    }
    all.kept += r.kept;
    all.e.add(r.e);
    i += len;
  }
  return all;
}

// A scroll of the kept copy `c` to run place `offset`: the blocks cut away go, the one cut into is
// measured again over its points still kept (`kept` of them from `pts`, at the new first place).
void drop_front(SeriesCopy& c, std::uint64_t offset, const RenderPoint* pts, std::size_t kept) {
  const std::uint64_t b = offset / kBlock;
  if (kept == 0) {
    c.blocks.clear();
    c.block0 = b;
    return;
  }
  const auto gone = static_cast<std::size_t>(std::min<std::uint64_t>(b - c.block0, c.blocks.size()));
  c.blocks.erase(c.blocks.begin(), c.blocks.begin() + static_cast<std::ptrdiff_t>(gone));
  c.block0 += gone;
  if (offset % kBlock != 0 && !c.blocks.empty()) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kept, (b + 1) * kBlock - offset));
    Extent e;
    for (std::size_t i = 0; i < len; ++i) e.add({pts[i].x, pts[i].x, pts[i].y, pts[i].y});
    c.blocks.front() = e;
  }
}

}  // namespace

void PlotState::rebuild(const PlotWidget& w) {
  const Window view{camera.cx - camera.hw, camera.cx + camera.hw, camera.cy - camera.hh, camera.cy + camera.hh};
  // Point id arrays of the previous build, by series, free for reuse when nothing else holds them.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::vector<std::uint64_t>>>> old_ids;
  if (series && series.use_count() == 1)
    for (const auto& info : *series)
      if (info.point_ids && info.point_ids.use_count() == 1) old_ids.emplace_back(info.series_id, info.point_ids);
  series.reset();
  bool reused = false;
  auto pts = reuse_or_new(points, false, &reused);
  auto cols = reuse_or_new(colors);
  auto infos = std::make_shared<std::vector<SeriesRenderInfo>>();
  Axis bx, by;
  // Per-point colours only as far as the last series that has them: the renderer takes the
  // series colour past the end of the array.
  std::size_t total = 0, coloured = 0;
  for (const auto& [id, s] : w.series) {
    total += s.points.size();
    if (s.point_colors && !w.hidden.contains(id)) coloured = total;
  }
  // A scrolling plot's total wobbles by a few points a frame: growing to the exact size would move
  // (and page-fault) every point again whenever it rises past the last frame's.
  auto room_for = [](auto& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(n + n / 4);
  };
  auto drawn = [&](std::uint64_t id, const PlotSeries& s) {
    return !w.hidden.contains(id) && !s.points.empty() && (s.line_style || s.marker_style);
  };

  // Each drawn series has a part of the array with room behind its points, so that a scroll writes
  // only the points it appended (and, once it reaches the end of its part, the series again from
  // the part's start). The parts stay while the same series are drawn in the same order and fit;
  // otherwise they are laid out anew and every series copied. Per-point colours go by place in
  // the array: with them, the series lie back to back and are all copied.
  const bool parts = coloured == 0;
  if (!copies || copies.use_count() > 1) copies = std::make_shared<Copies>();
  auto& kept = copies->series;
  if (parts) {
    bool same = reused && copies->array == pts.get();
    std::size_t k = 0;
    for (const auto& [id, s] : w.series) {
      if (!drawn(id, s)) continue;
      same = same && k < kept.size() && kept[k].id == id && s.points.size() <= kept[k].room;
      ++k;
    }
    if (!same || k != kept.size()) {
      kept.assign(k, {});
      std::size_t at = 0;
      k = 0;
      for (const auto& [id, s] : w.series) {
        if (!drawn(id, s)) continue;
        const std::size_t n = s.points.size();
        auto& c = kept[k++];
        c.id = id;
        c.part = at;
        c.room = n + n / 2 + 64;
        at += c.room;
      }
    }
    const std::size_t extent = kept.empty() ? 0 : kept.back().part + kept.back().room;
    room_for(*pts, extent);
    pts->resize(extent);  // moves the end only: nothing is written before the copies
  } else {
    kept.clear();
    room_for(*pts, total);
  }
  room_for(*cols, coloured);
  // Where the parts lie back to back, each grows the array as it is written.
  auto room = [&](std::size_t at, std::size_t n) {
    if (pts->size() < at + n) pts->resize(at + n);
    return pts->data() + at;
  };
  std::size_t cursor = 0, slot = 0, copied = 0, drawn_total = 0;

  for (const auto& [id, s] : w.series) {
    if (!drawn(id, s)) continue;
    SeriesCopy* c = parts ? &kept[slot++] : nullptr;
    const bool rel_x = is_relative(s.x_transform), rel_y = is_relative(s.y_transform);
    float size = 1.0f;
    std::uint32_t flags = 0;
    if (s.marker_style) {
      size = static_cast<float>(s.marker_style->size.value);
      if (s.marker_style->size.mode == MarkerSize::Mode::World) flags = kPointWorldSize;
    }
    // The series' previous ids, kept as they are: mostly 0, 1, 2, ... which a scrolling series
    // needs again up to its new length.
    std::shared_ptr<std::vector<std::uint64_t>> ids;
    for (auto& [oid, o] : old_ids)
      if (oid == id && o) {
        ids = std::const_pointer_cast<std::vector<std::uint64_t>>(std::move(o));
        break;
      }
    if (!ids) ids = std::make_shared<std::vector<std::uint64_t>>();
    std::size_t first = c ? c->part : cursor;
    std::size_t k = 0;       // points written for the series
    bool whole = false;      // every point of the series drawn, in its order
    const std::size_t n = s.points.size();
    const Point* in = s.points.data();
    // Without a transform on a linear axis a value maps to itself when finite: the common case,
    // taken here without a call per value.
    const bool plain_x = !s.x_transform && !w.x_scale.is_log(), plain_y = !s.y_transform && !w.y_scale.is_log();
    if (plain_x && plain_y) {
      // The loop of a scope's channels: every point stored, the next store overwriting a point
      // that is not finite; bounds kept in registers. Colours, where wanted, in a second pass.
      Extent e;
      bool done = false;
      if (c && c->valid && c->run == s.points_run && s.points_run != 0 && s.run_offset >= c->offset &&
          s.run_offset - c->offset <= c->n) {
        // A scroll of what the part holds: the series' points are the copy's from `drop` on, then
        // the new ones.
        const auto drop = static_cast<std::size_t>(s.run_offset - c->offset);
        const std::size_t keep = c->n - drop, at = c->first + drop;
        if (keep <= n && at + n <= c->part + c->room) {
          drop_front(*c, s.run_offset, pts->data() + at, keep);
          const CopiedRun r = copy_blocks(in + keep, n - keep, pts->data() + at + keep, s.run_offset + keep, c);
          copied += n - keep;
          if (r.kept == n - keep) {
            first = at;
            k = n;
            for (const auto& b : c->blocks) e.add(b);
            done = true;
          }
        }
      }
      if (!done) {
        if (c) c->blocks.clear();
        const CopiedRun r = copy_blocks(in, n, room(first, n), s.run_offset, c);
        k = r.kept;
        e = r.e;
        copied += n;
        if (first < coloured)
          for (std::size_t i = 0, kept_pts = 0; i < n && first + kept_pts < coloured; ++i)
            if (std::isfinite(in[i].x) && std::isfinite(in[i].y)) {
              cols->push_back(s.point_colors && i < s.point_colors->size() ? (*s.point_colors)[i] : s.color);
              ++kept_pts;
            }
      }
      if (c) {
        c->valid = k == n;
        c->run = s.points_run;
        c->offset = s.run_offset;
        c->first = first;
        c->n = n;
      }
      whole = k == n;
      if (k == n) {
        // Every point drawn: the ids are 0 .. n - 1. Ids only grow, so ending in size - 1 means
        // the kept array already counts up from 0 and only its new tail is written.
        const std::size_t valid = !ids->empty() && ids->back() == ids->size() - 1 ? std::min(ids->size(), n) : 0;
        room_for(*ids, n);
        ids->resize(n);
        for (std::size_t i = valid; i < n; ++i) (*ids)[i] = i;
      } else {
        ids->clear();
        ids->reserve(k);
        for (std::size_t i = 0; i < n; ++i)
          if (std::isfinite(s.points[i].x) && std::isfinite(s.points[i].y)) ids->push_back(i);
      }
      if (k > 0) {
        if (!rel_x) {
          bx.widen(e.x0);
          bx.widen(e.x1);
        }
        if (!rel_y) {
          by.widen(e.y0);
          by.widen(e.y1);
        }
      }
    } else {
      if (c) c->valid = false;
      copied += n;
      ids->clear();
      ids->reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Point& p = s.points[i];
        auto wx = plain_x ? (std::isfinite(p.x) ? std::optional{p.x} : std::nullopt)
                          : to_world(w.x_scale, s.x_transform, view.x0, view.x1, p.x);
        if (!wx) continue;
        auto wy = plain_y ? (std::isfinite(p.y) ? std::optional{p.y} : std::nullopt)
                          : to_world(w.y_scale, s.y_transform, view.y0, view.y1, p.y);
        if (!wy) continue;
        if (!rel_x) bx.widen(*wx);
        if (!rel_y) by.widen(*wy);
        *room(first + k, 1) = {*wx, *wy};
        ++k;
        if (first + k <= coloured)
          cols->push_back(s.point_colors && i < s.point_colors->size() ? (*s.point_colors)[i] : s.color);
        ids->push_back(i);
      }
    }
    cursor = first + k;
    drawn_total += k;
    SeriesRenderInfo info;
    if (s.line_style) {
      info.width_mode = s.line_style->width.mode == LineWidth::Mode::World ? 1 : 0;
      info.pixel_width = static_cast<float>(info.width_mode == 0 ? s.line_style->width.value : 1.0);
      info.world_width = info.width_mode == 1 ? s.line_style->width.value : 0.0;
      info.line_style = static_cast<std::uint32_t>(s.line_style->pattern.kind);
      info.style_param = s.line_style->pattern.param;
    }
    info.point_ids = std::move(ids);
    info.series_id = id;
    if (whole) {
      info.points_run = s.points_run;
      info.run_offset = s.run_offset;
    }
    info.first = first;
    info.count = k;
    info.color = s.color;
    info.marker_type = s.marker_style ? s.marker_style->shape : kNoMarker;
    info.marker_size = size;
    info.point_flags = flags;
    info.pickable = s.pickable;
    infos->push_back(std::move(info));
    // A world-size marker extends up and to the right of its position.
    if (s.marker_style && s.marker_style->size.mode == MarkerSize::Mode::World) {
      const double ms = s.marker_style->size.value;
      if (!rel_x && !w.x_scale.is_log() && bx.range) bx.range->second += ms;
      if (!rel_y && !w.y_scale.is_log() && by.range) by.range->second += ms;
    }
  }

  // The array ends with the last series' points; the room behind them is the capacity's.
  pts->resize(infos->empty() ? 0 : infos->back().first + infos->back().count);
  copies->array = pts.get();
  drawn_points = drawn_total;
  copied_points = copied;

  std::optional<DataBounds> bounds;
  if (bx.range || by.range) {
    auto xr = bx.range.value_or(std::pair{-1.0, 1.0});
    auto yr = by.range.value_or(std::pair{-1.0, 1.0});
    bounds = DataBounds{xr.first, yr.first, xr.second, yr.second};
  }

  auto fill_range = [&](const std::optional<std::pair<double, double>>& r, const AxisScale& scale,
                        bool is_x) -> FillRange {
    if (r) {
      auto lo = to_world(scale, nullptr, 0, 0, r->first);
      auto hi = to_world(scale, nullptr, 0, 0, r->second);
      if (lo && hi) return *lo < *hi ? FillRange{{*lo, *hi}} : FillRange{};
    }
    if (bounds) {
      const double lo = is_x ? bounds->min_x : bounds->min_y, hi = is_x ? bounds->max_x : bounds->max_y;
      if (lo < hi) return FillRange{{lo, hi}};
    }
    return std::nullopt;
  };
  const FillRange fx = fill_range(w.x_range, w.x_scale, true);
  const FillRange fy = fill_range(w.y_range, w.y_scale, false);

  auto fill_items = std::make_shared<std::vector<FillRenderItem>>();
  for (const auto& [id, f] : w.fills) {
    if (w.hidden.contains(id) || w.hidden.contains(f.first) || w.hidden.contains(f.second)) continue;
    if (auto item = build_fill_mesh(f, w, fx, fy, view)) fill_items->push_back(std::move(*item));
  }

  points = std::move(pts);
  colors = std::move(cols);
  series = std::move(infos);
  fills = std::move(fill_items);
  vlines = std::make_shared<const std::vector<ReferenceLine>>(collect_ref_lines(w.vlines, w));
  hlines = std::make_shared<const std::vector<ReferenceLine>>(collect_ref_lines(w.hlines, w));
  data_bounds = bounds;
  x_range = w.x_range;
  y_range = w.y_range;
  x_scale = w.x_scale;
  y_scale = w.y_scale;
  x_link = w.x_link;
  y_link = w.y_link;
  sync_highlights(w);
  ++marker_version;
  ++line_version;
  ++fill_version;
}

bool PlotState::sync_highlights(const PlotWidget& w) {
  auto list = collect_highlights(w);
  if (list == *highlights) return false;
  highlights = std::make_shared<const std::vector<HighlightRenderItem>>(std::move(list));
  ++highlight_version;
  return true;
}

}  // namespace plot
