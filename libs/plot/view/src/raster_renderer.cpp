#include "raster_renderer.hpp"

#include <QPaintEngine>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

namespace plot {

namespace {

using geometry::ColorVertex;
using geometry::LineSegmentInstance;
using geometry::MarkerInstance;

QColor unpack(std::uint32_t c) {
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF),
                static_cast<int>(c >> 24));
}

QColor rgba(float r, float g, float b, float a) {
  return QColor::fromRgbF(std::clamp(r, 0.f, 1.f), std::clamp(g, 0.f, 1.f), std::clamp(b, 0.f, 1.f),
                          std::clamp(a, 0.f, 1.f));
}

// The star's outline as the marker shader tests it (y up).
constexpr float kStar[10][2] = {{0.0f, 1.0f},         {0.264503f, 0.364057f},  {0.951057f, 0.309017f},
                                {0.427975f, -0.139058f}, {0.587785f, -0.809017f}, {0.0f, -0.45f},
                                {-0.587785f, -0.809017f}, {-0.427975f, -0.139058f}, {-0.951057f, 0.309017f},
                                {-0.264503f, 0.364057f}};

// A marker's centre and half extents in pixels. A world-sized marker is anchored at its corner
// and sized in world units, as the marker shader takes it.
struct MarkerExtent {
  float x, y, hx, hy;
};
MarkerExtent marker_extent(const MarkerInstance& k, float ptw_x, float ptw_y) {
  if (!(k.flags & geometry::kMarkerWorldSize)) return {k.x, k.y, k.size, k.size};
  const float h = k.size * 0.5f;
  return {k.x + h, k.y + h, h / ptw_x, h / ptw_y};
}

// Where the vertical line at x cuts the stroke of radius r round the segment a-e: its top and
// bottom, none when it misses.
std::optional<std::pair<double, double>> stroke_cut(double ax, double ay, double ex, double ey, double x, double r) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  auto disk = [&](double cx, double cy) {
    const double dx = x - cx;
    if (std::abs(dx) > r) return;
    const double h = std::sqrt(r * r - dx * dx);
    lo = std::min(lo, cy - h), hi = std::max(hi, cy + h);
  };
  disk(ax, ay);
  disk(ex, ey);
  const double L = std::sqrt((ex - ax) * (ex - ax) + (ey - ay) * (ey - ay));
  if (L > 1e-9) {
    const double ux = (ex - ax) / L, uy = (ey - ay) / L;
    // Along: 0 <= (x - ax)·ux + (y - ay)·uy <= L; across: |(x - ax)·(-uy) + (y - ay)·ux| <= r.
    double y0 = -std::numeric_limits<double>::infinity(), y1 = -y0;
    auto within = [&](double c, double k, double from, double to) {
      // from <= c + k·(y - ay) <= to
      if (std::abs(k) < 1e-12) {
        if (c < from || c > to) y0 = 1, y1 = 0;
        return;
      }
      double a = (from - c) / k, b = (to - c) / k;
      if (a > b) std::swap(a, b);
      y0 = std::max(y0, ay + a), y1 = std::min(y1, ay + b);
    };
    within((x - ax) * ux, uy, 0, L);
    within(-(x - ax) * uy, ux, -r, r);
    if (y0 <= y1) lo = std::min(lo, y0), hi = std::max(hi, y1);
  }
  if (!(lo <= hi)) return std::nullopt;
  return std::pair{lo, hi};
}

// A thin band's depth, -ln(1 - cover), in steps of 1/kDepthsPerUnit up to a cover of 0.999.
constexpr float kDepthsPerUnit = 32;
constexpr std::size_t kDepthSteps = 7 * 32;
// The alpha of each step of depth.
const std::array<std::uint8_t, kDepthSteps + 1>& depth_alphas() {
  static const auto table = [] {
    std::array<std::uint8_t, kDepthSteps + 1> t{};
    for (std::size_t i = 0; i <= kDepthSteps; ++i)
      t[i] = static_cast<std::uint8_t>(std::lround(255 * (1 - std::exp(-static_cast<double>(i) / kDepthsPerUnit))));
    return t;
  }();
  return table;
}
// The depth of each cover in 255ths, the last that of 0.999.
float depth_of_cover(double cover) {
  static const auto table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < 256; ++i)
      t[i] = static_cast<float>(-std::log1p(-std::min(static_cast<double>(i) / 255, 0.999)));
    return t;
  }();
  return table[static_cast<std::size_t>(std::clamp(cover, 0.0, 1.0) * 255 + 0.5)];
}

// src · a + dst · (255 − a), over 255, two channels at a time.
inline QRgb blend_over(QRgb src, QRgb dst, std::uint32_t a) {
  const std::uint32_t b = 255 - a;
  std::uint32_t t = (src & 0xFF00FFu) * a + (dst & 0xFF00FFu) * b;
  t = ((t + ((t >> 8) & 0xFF00FFu) + 0x800080u) >> 8) & 0xFF00FFu;
  std::uint32_t u = ((src >> 8) & 0xFF00FFu) * a + ((dst >> 8) & 0xFF00FFu) * b;
  u = (u + ((u >> 8) & 0xFF00FFu) + 0x800080u) & 0xFF00FF00u;
  return static_cast<QRgb>(u | t);
}

}  // namespace

void RasterRenderer::create_buffer(Slot s, std::size_t capacity) {
  auto& b = buffers_[static_cast<std::size_t>(s)];
  b.clear();
  b.reserve(capacity);
}

void RasterRenderer::release_buffer(Slot s) {
  auto& b = buffers_[static_cast<std::size_t>(s)];
  b.clear();
  b.shrink_to_fit();
}

void RasterRenderer::write_buffer(Slot s, const void* data, std::size_t bytes) {
  auto& b = buffers_[static_cast<std::size_t>(s)];
  // The capacity was set by create_buffer: no zero-fill, no reallocation.
  b.resize(bytes);
  if (bytes) std::memcpy(b.data(), data, bytes);
}

QPointF RasterRenderer::clip_to_pixel(float x, float y) const {
  return {area_x_ + (x + 1.0f) * 0.5f * area_w_, area_y_ + (1.0f - y) * 0.5f * area_h_};
}

QPointF RasterRenderer::to_pixel(float x, float y) const {
  const auto& m = camera_.view_proj;
  const float cx = m[0] * x + m[4] * y + m[12], cy = m[1] * x + m[5] * y + m[13];
  return clip_to_pixel(cx, cy);
}

void RasterRenderer::paint(QPainter& p, const Primitive& frame, const Rect& bounds, std::uint32_t vw,
                           std::uint32_t vh, float scale, PickRegistry& picks) {
  const Bounds b{bounds.x, bounds.y, bounds.w, bounds.h};
  core_.prepare(*this, frame, b, vw, vh, scale);
  serve_picks(frame, picks);
  banded_columns_ = 0;
  const float pw = static_cast<float>(core_.phys_width()), ph = static_cast<float>(core_.phys_height());
  if (pw <= 0 || ph <= 0) return;
  // The GL viewport's corner, in the same rounding.
  area_x_ = static_cast<float>(std::lround(bounds.x * scale));
  area_y_ = static_cast<float>(std::lround(bounds.y * scale));
  area_w_ = pw;
  area_h_ = ph;
  {
    // Where the line build's column grid falls in this frame's pixels.
    const auto& cam = frame.state.camera;
    const double column = 2 * cam.hw / pw;
    column_shift_ = column > 0 ? std::fmod((cam.cx - cam.hw) / column, 1.0) : 0.0;
  }
  const auto& d = core_.draw_list();

  p.save();
  p.resetTransform();
  p.scale(1.0 / scale, 1.0 / scale);
  p.setClipRect(QRectF(area_x_, area_y_, pw, ph));
  direct_ = direct_target(p);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // The grid and fills are aliased in GL's single-sample pass too.
  p.setRenderHint(QPainter::Antialiasing, false);
  draw_colored(p, Slot::Grid, d.grid_vertices, 2, false);
  draw_colored(p, Slot::Fill, d.fill_vertices, 3, false);
  p.setRenderHint(QPainter::Antialiasing, true);
  draw_lines(p, Slot::Line, d.line_runs);
  draw_lines(p, Slot::Refline, d.refline_runs);
  draw_markers(p, Slot::Marker, d.marker_instances);
  draw_markers(p, Slot::HighlightMarkers, d.highlight_instances);
  p.setRenderHint(QPainter::Antialiasing, false);
  draw_colored(p, Slot::Selection, d.selection_vertices, 4, true);
  draw_colored(p, Slot::MaskBoxes, d.mask_vertices, 4, true);
  draw_colored(p, Slot::Crosshairs, d.crosshair_vertices, 2, true);
  p.restore();
  direct_.reset();
}

std::optional<RasterRenderer::Direct> RasterRenderer::direct_target(QPainter& p) const {
  // Only an image of 32-bit pixels, mapped one to one with whole-pixel offsets, and a system clip of
  // one rectangle at most; anything else is filled through the painter.
  QPaintEngine* e = p.paintEngine();
  if (!e || e->type() != QPaintEngine::Raster || !e->paintDevice() || e->paintDevice()->devType() != QInternal::Image)
    return std::nullopt;
  auto* image = static_cast<QImage*>(e->paintDevice());
  if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied)
    return std::nullopt;
  const QTransform t = p.deviceTransform();
  if (t.type() > QTransform::TxTranslate || t.dx() != std::round(t.dx()) || t.dy() != std::round(t.dy()))
    return std::nullopt;
  const QRegion system = e->systemClip();
  if (system.rectCount() > 1) return std::nullopt;
  const int dx = static_cast<int>(t.dx()), dy = static_cast<int>(t.dy());
  // The plot area's pixels whose centres lie in it, as the painter's clip takes them.
  QRect clip(static_cast<int>(std::lround(area_x_)) + dx, static_cast<int>(std::lround(area_y_)) + dy,
             static_cast<int>(std::lround(area_w_)), static_cast<int>(std::lround(area_h_)));
  clip &= image->rect();
  if (!system.isEmpty()) clip &= system.boundingRect();
  if (clip.isEmpty()) return std::nullopt;
  return Direct{image, dx, dy, clip};
}

void RasterRenderer::draw_colored(QPainter& p, Slot s, std::uint32_t vertices, int per, bool clip_space) {
  const auto& buf = buffers_[static_cast<std::size_t>(s)];
  const std::size_t have = std::min<std::size_t>(vertices, buf.size() / sizeof(ColorVertex));
  if (!have) return;
  const ColorVertex* v = slot<ColorVertex>(s);
  auto at = [&](const ColorVertex& c) { return clip_space ? clip_to_pixel(c.x, c.y) : to_pixel(c.x, c.y); };
  if (per == 2) {
    // GL_LINES: one pixel wide, aliased. GL lights the pixel whose centre is nearest, a tie going
    // to the lower pixel in its bottom-up rows: a vertical line at x lights column ceil(x) - 1, a
    // horizontal one at y (top-down) row floor(y). An aliased QPainter line on whole pixels lights
    // the pixels right of and below it.
    // Lines of one colour in a row go to the painter as one list: a pen set for each grid line
    // cost more than drawing it.
    lines_.clear();
    std::size_t run = 0;
    auto flush = [&] {
      if (lines_.empty()) return;
      QPen pen(rgba(v[run].r, v[run].g, v[run].b, v[run].a), 1.0);
      pen.setCapStyle(Qt::FlatCap);
      p.setPen(pen);
      p.drawLines(lines_.data(), static_cast<int>(lines_.size()));
      lines_.clear();
    };
    for (std::size_t i = 0; i + 1 < have; i += 2) {
      if (!lines_.empty() && (v[i].r != v[run].r || v[i].g != v[run].g || v[i].b != v[run].b || v[i].a != v[run].a))
        flush();
      if (lines_.empty()) run = i;
      QPointF a = at(v[i]), b = at(v[i + 1]);
      if (std::abs(a.x() - b.x()) < 1e-3) {
        a.rx() = b.rx() = std::ceil(a.x()) - 1;
      } else if (std::abs(a.y() - b.y()) < 1e-3) {
        a.ry() = b.ry() = std::floor(a.y());
      }
      lines_.emplace_back(a, b);
    }
    flush();
    return;
  }
  p.setPen(Qt::NoPen);
  for (std::size_t i = 0; i + per <= have; i += per) {
    p.setBrush(rgba(v[i].r, v[i].g, v[i].b, v[i].a));
    if (per == 3) {
      const QPointF tri[3] = {at(v[i]), at(v[i + 1]), at(v[i + 2])};
      p.drawPolygon(tri, 3);
    } else {
      // A four-vertex strip: 0, 1, 3, 2 around.
      const QPointF quad[4] = {at(v[i]), at(v[i + 1]), at(v[i + 3]), at(v[i + 2])};
      p.drawPolygon(quad, 4);
    }
  }
  p.setBrush(Qt::NoBrush);
}

void RasterRenderer::draw_lines(QPainter& p, Slot s, const std::vector<geometry::LineRun>& runs) {
  const auto& buf = buffers_[static_cast<std::size_t>(s)];
  const std::size_t have = buf.size() / sizeof(LineSegmentInstance);
  if (runs.empty() || !have) return;
  const LineSegmentInstance* seg = slot<LineSegmentInstance>(s);
  const float ptw_x = std::max(camera_.pixel_to_world[0], 1e-12f), ptw_y = std::max(camera_.pixel_to_world[1], 1e-12f);

  // The shader's width: half of max(width, 0.5) pixels, world widths measured across the segment.
  auto half_width = [&](const LineSegmentInstance& g, QPointF a, QPointF e) {
    if (g.width_mode == 0) return std::max(g.width, 0.5f) * 0.5f;
    const double dx = e.x() - a.x(), dy = e.y() - a.y(), len = std::hypot(dx, dy);
    const double tx = len > 1e-6 ? dx / len : 1.0, ty = len > 1e-6 ? dy / len : 0.0;
    const double wpp = std::max(std::hypot(-ty * ptw_x, tx * ptw_y), 1e-12);
    return static_cast<float>(std::max(g.width / wpp, 0.5) * 0.5);
  };
  QPen pen;
  pen.setJoinStyle(Qt::RoundJoin);
  auto dot = [&](QPointF at, float hw, QColor c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(at, hw, hw);
    p.setBrush(Qt::NoBrush);
  };

  // Bands written into the image go in two passes: the first only outlines them (a thin line's it
  // cuts into the stretches it writes), so that the second leaves out the rows a later band covers
  // whole (opaque, it would write over them).
  const bool two_passes = s == Slot::Line && direct_;
  collecting_ = two_passes;
  stored_.clear();
  stored_top_.clear();
  stored_bottom_.clear();
  stretches_.clear();
  stretch_start_.clear();
  opaque_.clear();
  for (int pass = two_passes ? 0 : 1; pass < 2; ++pass) {
    if (pass == 1 && two_passes) {
      collecting_ = false;
      hide_covered_rows();
      next_stored_ = 0;
    }
    for (const auto& r : runs) {
      const std::size_t end = std::min<std::size_t>(std::size_t{r.first} + r.count, have);
      std::size_t i = r.first;
      while (i < end) {
        const LineSegmentInstance& g = seg[i];
        const QPointF a = to_pixel(g.sx, g.sy), e = to_pixel(g.ex, g.ey);
        const float hw = half_width(g, a, e);
        if (g.style == 0 && g.color_start == g.color_end && g.width_mode == 0) {
          // Solid pieces of one colour and width: one polyline while the segments join.
          poly_.clear();
          poly_.push_back(a);
          poly_.push_back(e);
          std::size_t j = i + 1;
          for (; j < end; ++j) {
            const LineSegmentInstance& n = seg[j];
            if (n.style != 0 || n.width_mode != 0 || n.width != g.width || n.color_start != g.color_start ||
                n.color_end != g.color_start || n.sx != seg[j - 1].ex || n.sy != seg[j - 1].ey)
              break;
            poly_.push_back(to_pixel(n.ex, n.ey));
          }
          if (poly_.size() == 2 && poly_[0] == poly_[1]) {
            if (!collecting_) dot(a, hw, unpack(g.color_start));
          } else {
            draw_solid(p, unpack(g.color_start), hw);
          }
          i = j;
          continue;
        }
        ++i;
        if (collecting_) continue;
        QColor c = unpack(g.color_start);
        const double dx = e.x() - a.x(), dy = e.y() - a.y(), len = std::hypot(dx, dy);
        if (g.color_start != g.color_end && len > 1) {
          QLinearGradient grad(a, e);
          grad.setColorAt(0, c);
          grad.setColorAt(1, unpack(g.color_end));
          pen.setBrush(QBrush(grad));
        } else {
          pen.setBrush(c);
        }
        if (g.style == 0) {
          if (len <= 1e-6) {
            dot(a, hw, c);
            continue;
          }
          pen.setWidthF(2.0 * hw);
          pen.setCapStyle(Qt::RoundCap);
          p.setPen(pen);
          p.drawLine(a, e);
          continue;
        }
        // Dotted: half of 2·param x-pixels on; dashed: param on, half of it off. The pattern runs
        // on the world distance along the series and is held past the segment's ends.
        const double unit = static_cast<double>(g.param) * ptw_x;
        const double period = g.style == 1 ? 2.0 * unit : 1.5 * unit;
        const double on = g.style == 1 ? 0.5 : 1.0 / 1.5;
        if (!(period > 0)) continue;
        auto lit = [&](double dist) { return dist / period - std::floor(dist / period) <= on; };
        const double d0 = g.distance_start, L = g.length;
        if (len <= 1e-6 || !(L > 0)) {
          if (lit(d0)) dot(a, hw, c);
          continue;
        }
        const double k = L / len;  // world distance per pixel along the segment
        auto point_at = [&](double t) { return QPointF(a.x() + dx * t / len, a.y() + dy * t / len); };
        for (double n = std::floor(d0 / period); n * period <= d0 + L; n += 1) {
          const double lo = std::max(n * period, d0), hi = std::min(n * period + on * period, d0 + L);
          if (hi <= lo) continue;
          const double t0 = (lo - d0) / k, t1 = (hi - d0) / k;
          pen.setWidthF(2.0 * hw);
          // A piece that reaches an end of the segment gets its round end there, as the shader's
          // clamped distance gives; inner ends are cut square.
          pen.setCapStyle(lo <= d0 || hi >= d0 + L ? Qt::RoundCap : Qt::FlatCap);
          p.setPen(pen);
          p.drawLine(point_at(t0), point_at(t1));
        }
      }
    }
  }
  collecting_ = false;
  stored_.clear();
  p.setPen(Qt::NoPen);
}

void RasterRenderer::hide_covered_rows() {
  const Direct& d = *direct_;
  constexpr std::size_t kN = kBandSamples;
  const int w = d.clip.width();
  // Per image column of the clip: the rows later bands cover whole, one stretch (the longer one
  // where two do not touch).
  std::vector<std::pair<int, int>> covered(static_cast<std::size_t>(std::max(w, 0)), {0, 0});
  hidden_.clear();
  for (const auto& b : stored_) hidden_.resize(std::max(hidden_.size(), b.hidden_from + b.columns), {0, 0});
  for (std::size_t bi = stored_.size(); bi-- > 0;) {
    const StoredBand& b = stored_[bi];
    for (std::size_t col = 0; col < b.columns; ++col) {
      const int x = b.x_first + static_cast<int>(col) + d.dx;
      if (x < d.clip.left() || x > d.clip.right()) continue;
      auto& cov = covered[static_cast<std::size_t>(x - d.clip.left())];
      hidden_[b.hidden_from + col] = cov;
      int s0 = 0, s1 = 0;
      if (b.thin) {
        std::tie(s0, s1) = opaque_[b.hidden_from + col];
      } else {
        const std::size_t k0 = col * kN, n = std::min<std::size_t>(kN, b.m - k0);
        if (n < kN) continue;
        double t_hi = -std::numeric_limits<double>::infinity(), b_lo = -t_hi;
        bool all = true;
        for (std::size_t i = 0; i < n && all; ++i) {
          const double t = stored_top_[b.from + k0 + i], e = stored_bottom_[b.from + k0 + i];
          all = t < e;
          t_hi = std::max(t_hi, t), b_lo = std::min(b_lo, e);
        }
        if (!all) continue;
        s0 = static_cast<int>(std::ceil(t_hi)) + d.dy, s1 = static_cast<int>(std::floor(b_lo)) + d.dy;
      }
      if (s1 <= s0) continue;
      if (cov.second > cov.first && s0 <= cov.second && s1 >= cov.first)
        cov = {std::min(cov.first, s0), std::max(cov.second, s1)};
      else if (s1 - s0 > cov.second - cov.first)
        cov = {s0, s1};
    }
  }
}

void RasterRenderer::draw_solid(QPainter& p, QColor c, float hw) {
  const bool thin = hw < 0.75f;
  const std::size_t n = poly_.size();
  // Groups: the vertices in one column of the line build's reduction, which leaves up to four a
  // column (its first, lowest, highest and last point); two or more make a span.
  groups_.clear();
  auto column_of = [&](const QPointF& v) { return std::floor(v.x() - area_x_ + column_shift_); };
  for (std::size_t i = 0; i < n;) {
    const double x0 = poly_[i].x(), c0 = column_of(poly_[i]);
    double lo = poly_[i].y(), hi = lo, sum = x0;
    std::size_t j = i + 1;
    for (; j < n && column_of(poly_[j]) == c0; ++j) {
      lo = std::min(lo, poly_[j].y());
      hi = std::max(hi, poly_[j].y());
      sum += poly_[j].x();
    }
    groups_.push_back({i, j, sum / static_cast<double>(j - i), lo, hi});
    i = j;
  }
  // Spans are filled as one band only for an opaque colour: a translucent zig-zag darkens where
  // its strokes overlap, which a fill does not show. A line under 1.5 pixels wide leaves columns
  // partly covered between its strokes, paler where only their antialiased edges reach: its band
  // adds up each stroke's cover row by row, which only a band written into the image can do.
  const bool banded = c.alpha() == 255 && (thin ? hw >= 0.5f && direct_ : true);
  auto is_span = [&](const Group& k) { return banded && k.end - k.begin >= 2; };
  lines_.clear();
  bands_.clear();
  band_points_.clear();
  // The band's vertices: [band_from, band_to] of poly_, none while band_to < band_from.
  std::size_t band_from = 1, band_to = 0;
  auto close_band = [&] {
    if (band_to < band_from) return;
    // The strokes' outline at kBandSamples points a pixel across: the trace runs forward in x, so
    // at each x its strokes cover one stretch, from the highest to the lowest point within a half
    // width, rounded by the pen's round ends. Written into the image where the painter allows it,
    // else filled as a polygon: the top edge left to right, then the bottom edge back.
    constexpr double kSlack = 0.25;
    // A thin line is sampled where the shader evaluates its edges, at each pixel's centre.
    const double kStep = thin ? 1.0 : 1.0 / kBandSamples;
    // Across, a thick line's outline reaches a quarter pixel further: where GL's strokes leave a
    // sliver between them, their antialiased edges overlap and cover it, more than its area alone.
    // A thin one's reaches as far as its edges do, each piece at their cover.
    const double wx = thin ? hw + 0.5 : hw + kSlack;
    const double x0 = poly_[band_from].x() - wx, x1 = poly_[band_to].x() + wx;
    // Samples at the centres of equal parts of whole pixels.
    const double left = std::floor(std::min(x0, x1) - kStep / 2) + kStep / 2;
    const std::size_t m = static_cast<std::size_t>(std::ceil((std::max(x0, x1) - left) / kStep)) + 1;
    if (!collecting_) banded_columns_ += thin ? m : (m + kBandSamples - 1) / kBandSamples;
    if (thin && !collecting_ && next_stored_ < stored_.size() && stored_[next_stored_].thin &&
        stored_[next_stored_].m == m && stored_[next_stored_].left == left) {
      // Cut into its stretches in the first pass.
      const StoredBand& b = stored_[next_stored_++];
      band_to = 0;
      band_from = 1;
      write_thin_band(b.x_first, m, c, stretch_start_.data() + b.from, hidden_.data() + b.hidden_from);
      return;
    }
    if (!thin && !collecting_ && direct_ && next_stored_ < stored_.size() && !stored_[next_stored_].thin &&
        stored_[next_stored_].m == m && stored_[next_stored_].left == left) {
      // Outlined in the first pass.
      const StoredBand& b = stored_[next_stored_++];
      top_.assign(stored_top_.begin() + static_cast<std::ptrdiff_t>(b.from),
                  stored_top_.begin() + static_cast<std::ptrdiff_t>(b.from + m));
      bottom_.assign(stored_bottom_.begin() + static_cast<std::ptrdiff_t>(b.from),
                     stored_bottom_.begin() + static_cast<std::ptrdiff_t>(b.from + m));
      band_to = 0;
      band_from = 1;
      fill_band(left, c, hidden_.data() + b.hidden_from);
      return;
    }
    top_.assign(m, std::numeric_limits<double>::infinity());
    bottom_.assign(m, -std::numeric_limits<double>::infinity());
    pieces_.clear();
    // The round end's reach above and below at a fraction u of wx across: hw·√(1 − u²), looked up.
    constexpr int kCap = 64;
    std::array<double, kCap + 2> cap;
    for (int i = 0; i <= kCap + 1; ++i) {
      const double u = std::min(1.0, static_cast<double>(i) / kCap);
      cap[static_cast<std::size_t>(i)] = hw * std::sqrt(1 - u * u);
    }
    const double per_wx = kCap / wx;
    auto reach = [&](QPointF a, QPointF e) {
      // The segment a-e (a alone when they are the same) into the samples within wx across.
      double ax = a.x(), ay = a.y(), ex = e.x(), ey = e.y();
      if (ex < ax) std::swap(ax, ex), std::swap(ay, ey);
      const double slope = ex - ax > 1e-9 ? (ey - ay) / (ex - ax) : 0.0;
      const auto s0 = static_cast<std::size_t>(std::max(0.0, std::ceil((ax - wx - left) / kStep)));
      const auto s1 = std::min(m - 1, static_cast<std::size_t>(std::max(0.0, std::floor((ex + wx - left) / kStep))));
      for (std::size_t k = s0; k <= s1; ++k) {
        const double xs = left + static_cast<double>(k) * kStep;
        // The part of the segment within wx of xs, as its two ends.
        double x0 = ax, y0 = ay, x1 = ex, y1 = ey;
        if (x0 < xs - wx) y0 += (xs - wx - x0) * slope, x0 = xs - wx;
        if (x1 > xs + wx) y1 -= (x1 - xs - wx) * slope, x1 = xs + wx;
        const bool first_higher = y0 < y1;  // screen y grows down
        const double hx = first_higher ? x0 : x1, hy = first_higher ? y0 : y1;
        const double lx = first_higher ? x1 : x0, ly = first_higher ? y1 : y0;
        const double t = hy - cap[static_cast<std::size_t>(std::abs(hx - xs) * per_wx)];
        const double b = ly + cap[static_cast<std::size_t>(std::abs(lx - xs) * per_wx)];
        if (thin) {
          // The shader's edge cover, clamp(hw + 0.5 - distance), as pieces of rows at one cover.
          auto add = [&](double top, double bottom, double dist) {
            const double edge = hw + 0.5 - dist;
            if (edge > 0 && bottom > top)
              pieces_.push_back({static_cast<std::uint32_t>(k), static_cast<float>(top), static_cast<float>(bottom),
                                 depth_of_cover(edge)});
          };
          const double d = xs < x0 ? x0 - xs : xs > x1 ? xs - x1 : 0.0;
          const double rise = std::abs(y1 - y0), run = x1 - x0;
          if (rise > run) {
            // A steep stroke's distance from the sample changes along it: cut it where that
            // changes by a quarter pixel, the round ends on its first and last cut.
            const int n = std::clamp(static_cast<int>(std::ceil(run * 4)), 1, 8);
            const double across = rise / std::sqrt(rise * rise + run * run);
            const double hy0 = hy - t, ly0 = b - ly;  // the round ends' reach
            // The cuts step along it; each piece's distance is taken at its middle.
            const double step_y = (y1 - y0) / n, step_x = run / n;
            double ya0 = y0;
            for (int i = 0; i < n; ++i) {
              const double yn = i + 1 == n ? y1 : ya0 + step_y;
              double ya = ya0, yb = yn;
              ya0 = yn;
              if (ya > yb) std::swap(ya, yb);
              if (ya <= hy) ya -= hy0;
              if (yb >= ly) yb += ly0;
              add(ya, yb, std::abs(x0 + step_x * (i + 0.5) - xs) * across);
            }
          } else if (d == 0) {
            // A flat one across the sample covers there a height of its width over the cosine.
            if (const auto cut = stroke_cut(ax, ay, ex, ey, xs, hw)) add(cut->first, cut->second, 0);
          } else {
            add(t, b, d);
          }
          continue;
        }
        if (t < top_[k]) top_[k] = t;
        if (b > bottom_[k]) bottom_[k] = b;
      }
    };
    if (band_from == band_to) reach(poly_[band_from], poly_[band_from]);
    for (std::size_t v = band_from; v < band_to; ++v) reach(poly_[v], poly_[v + 1]);
    band_to = 0;
    band_from = 1;
    const std::size_t hidden_from = stored_.empty() ? 0 : stored_.back().hidden_from + stored_.back().columns;
    if (thin) {
      // The pieces by sample.
      piece_start_.assign(m + 1, 0);
      for (const Piece& q : pieces_) ++piece_start_[q.k + 1];
      for (std::size_t k = 0; k < m; ++k) piece_start_[k + 1] += piece_start_[k];
      sorted_pieces_.resize(pieces_.size());
      piece_next_.assign(piece_start_.begin(), piece_start_.end() - 1);
      for (const Piece& q : pieces_) sorted_pieces_[piece_next_[q.k]++] = q;
      const std::size_t from = stretch_start_.size(), stretches_from = stretches_.size();
      if (!collecting_) {
        cut_thin_band(left, m, sorted_pieces_.data(), piece_start_.data(), nullptr);
        write_thin_band(static_cast<int>(std::floor(left)), m, c, stretch_start_.data() + from, nullptr);
        stretches_.resize(stretches_from);
        stretch_start_.resize(from);
        return;
      }
      // Its stretches and the rows it writes opaque, for the second pass: cut once, written once.
      stored_.push_back({left, from, m, static_cast<int>(std::floor(left)), hidden_from, m, true});
      opaque_.resize(hidden_from + m, {0, 0});
      cut_thin_band(left, m, sorted_pieces_.data(), piece_start_.data(), opaque_.data() + hidden_from);
      return;
    }
    if (collecting_) {
      stored_.push_back({left, stored_top_.size(), m, static_cast<int>(std::floor(left)), hidden_from,
                         (m + kBandSamples - 1) / kBandSamples, false});
      stored_top_.insert(stored_top_.end(), top_.begin(), top_.end());
      stored_bottom_.insert(stored_bottom_.end(), bottom_.begin(), bottom_.end());
      return;
    }
    if (direct_) {
      fill_band(left, c, nullptr);
      return;
    }
    const std::size_t at = band_points_.size();
    // The first sample may lie before the band's first stroke.
    double last = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < m && !(last < std::numeric_limits<double>::infinity()); ++k)
      if (top_[k] <= bottom_[k]) last = top_[k];
    if (!(last < std::numeric_limits<double>::infinity())) return;
    for (std::size_t k = 0; k < m; ++k) {
      // A sample no stroke reaches pinches the band shut there.
      if (!(top_[k] <= bottom_[k])) top_[k] = bottom_[k] = last;
      last = top_[k];
      // Eighths of a pixel: the outline's small ripples between its round ends would cost an
      // edge each to the rasteriser, and show as nothing.
      top_[k] = std::round(top_[k] * 8) / 8;
      bottom_[k] = std::round(bottom_[k] * 8) / 8;
    }
    // Level stretches of the outline keep their ends only.
    auto edge = [&](const std::vector<double>& e, std::size_t k, bool inner) {
      if (inner && e[k - 1] == e[k] && e[k + 1] == e[k]) return;
      band_points_.emplace_back(left + static_cast<double>(k) * kStep, e[k]);
    };
    for (std::size_t k = 0; k < m; ++k) edge(top_, k, k > 0 && k + 1 < m);
    for (std::size_t k = m; k-- > 0;) edge(bottom_, k, k > 0 && k + 1 < m);
    bands_.emplace_back(at, band_points_.size());
  };
  for (std::size_t k = 0; k < groups_.size(); ++k) {
    const Group& gr = groups_[k];
    const Group* prev = k ? &groups_[k - 1] : nullptr;
    // A span, or a lone vertex right after one, joins the band of the group before when their
    // columns touch, the join between them with it.
    const bool joined = prev && band_to >= band_from && std::abs(gr.x - prev->x) <= 1.5;
    if (is_span(gr) || (joined && banded && gr.end - gr.begin == 1)) {
      if (!joined) {
        close_band();
        if (prev) lines_.emplace_back(poly_[prev->end - 1], poly_[gr.begin]);
        band_from = gr.begin;
      }
      band_to = gr.end - 1;
      continue;
    }
    close_band();
    if (prev) lines_.emplace_back(poly_[prev->end - 1], poly_[gr.begin]);
    for (std::size_t v = gr.begin + 1; v < gr.end; ++v) lines_.emplace_back(poly_[v - 1], poly_[v]);
  }
  close_band();
  if (collecting_) return;

  if (!bands_.empty()) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (const auto& [from, to] : bands_)
      p.drawPolygon(band_points_.data() + from, static_cast<int>(to - from), Qt::WindingFill);
    p.setBrush(Qt::NoBrush);
  }
  if (lines_.empty()) return;
  QPen pen(c);
  if (hw <= 1.0f) {
    // Thin lines as separate segments of at most one pixel: Qt draws those with its cosmetic
    // stroker, straight into the pixels. A wider pen is outlined and filled segment by segment,
    // and a long polyline as one path with its overlaps: two and twenty times slower. A line up
    // to two pixels wide is two one-pixel lines, each moved across by half the width past one
    // pixel: together they cover it within a pixel. Square ends close the joins as the shader's
    // round ends do, within a pixel at this width.
    const float shift = hw - 0.5f;
    if (shift > 0) {
      const std::size_t m = lines_.size();
      for (std::size_t k = 0; k < m; ++k) {
        const QPointF a0 = lines_[k].p1(), e0 = lines_[k].p2();
        const double dx = e0.x() - a0.x(), dy = e0.y() - a0.y(), len = std::hypot(dx, dy);
        if (len <= 1e-6) continue;
        const QPointF nv(-dy / len * shift, dx / len * shift);
        lines_[k] = QLineF(a0 + nv, e0 + nv);
        lines_.emplace_back(a0 - nv, e0 - nv);
      }
    }
    pen.setWidthF(2.0 * std::min(hw, 0.5f));
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    p.drawLines(lines_.data(), static_cast<int>(lines_.size()));
  } else {
    pen.setWidthF(2.0 * hw);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // Segments that meet draw as a polyline, as they did before the bands were cut out.
    poly_.clear();
    auto flush = [&] {
      if (poly_.size() >= 2) p.drawPolyline(poly_.data(), static_cast<int>(poly_.size()));
      poly_.clear();
    };
    for (const auto& l : lines_) {
      if (poly_.empty() || poly_.back() != l.p1()) {
        flush();
        poly_.push_back(l.p1());
      }
      poly_.push_back(l.p2());
    }
    flush();
  }
  p.setPen(Qt::NoPen);
}

void RasterRenderer::cut_thin_band(double left, std::size_t m, const Piece* pieces, const std::uint32_t* start,
                                   std::pair<int, int>* opaque) {
  const Direct& d = *direct_;
  const int x_first = static_cast<int>(std::floor(left));
  const auto& alpha_of = depth_alphas();
  auto alpha = [&](float depth) {
    return depth > 0 ? alpha_of[std::min<std::size_t>(kDepthSteps, static_cast<std::size_t>(depth * kDepthsPerUnit + 0.5f))]
                     : std::uint8_t{0};
  };
  for (std::size_t k = 0; k < m; ++k) {
    stretch_start_.push_back(static_cast<std::uint32_t>(stretches_.size()));
    const int x = x_first + static_cast<int>(k) + d.dx;
    if (x < d.clip.left() || x > d.clip.right()) continue;
    const std::uint32_t p0 = start[k], p1 = start[k + 1];
    if (p0 == p1) continue;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (std::uint32_t i = p0; i < p1; ++i) lo = std::min(lo, pieces[i].t), hi = std::max(hi, pieces[i].b);
    const int r0 = static_cast<int>(std::floor(lo)), r1 = static_cast<int>(std::ceil(hi));  // rows [r0, r1)
    const int rows = r1 - r0;
    if (rows <= 0) continue;
    // The depth by row: a piece adds its depth times its overlap with the row, laid down as
    // differences (the partial rows at its ends), which change it only at the rows marked.
    rows_.assign(static_cast<std::size_t>(rows) + 2, 0.f);
    marks_.assign((static_cast<std::size_t>(rows) + 2 + 63) / 64, 0);
    float* dr = rows_.data();
    std::uint64_t* marks = marks_.data();
    for (std::uint32_t j = p0; j < p1; ++j) {
      const Piece& q = pieces[j];
      auto kink = [&](float y, float w) {
        const float r = std::floor(y), f = y - r;
        const auto at = static_cast<std::size_t>(static_cast<int>(r) - r0);
        dr[at] += w * (1 - f);
        dr[at + 1] += w * f;
        marks[at >> 6] |= std::uint64_t{3} << (at & 63);
        if ((at & 63) == 63) marks[(at + 1) >> 6] |= 1;
      };
      kink(q.t, q.depth);
      kink(q.b, -q.depth);
    }
    const int y0 = std::max(r0 + d.dy, d.clip.top()), y1 = std::min(r1 + d.dy, d.clip.bottom() + 1);
    std::pair<int, int> best{0, 0}, run{0, 0};
    // Rows [from, to) of the column at alpha a, in the image's rows; the stretches at 255 joined
    // for `opaque`.
    auto stretch = [&](int from, int to, std::uint32_t a) {
      const int ya = std::max(r0 + from + d.dy, y0), yb = std::min(r0 + to + d.dy, y1);
      if (ya >= yb || a == 0) return;
      stretches_.push_back({ya, yb, a});
      if (a < 255) return;
      run = run.second == ya ? std::pair{run.first, yb} : std::pair{ya, yb};
      if (run.second - run.first > best.second - best.first) best = run;
    };
    float sum = 0;
    std::uint32_t a = 0;
    int from = 0;
    for (std::size_t w = 0; w < marks_.size(); ++w)
      for (std::uint64_t left_in_word = marks[w]; left_in_word; left_in_word &= left_in_word - 1) {
        const int e = static_cast<int>(w * 64) + std::countr_zero(left_in_word);
        const std::uint32_t next = alpha(sum += dr[e]);
        if (next == a) continue;  // one stretch on, at the same alpha
        stretch(from, e, a);
        if (next < 255) run = {0, 0};
        a = next;
        from = e;
      }
    stretch(from, rows, a);
    if (opaque) opaque[k] = best;
  }
  stretch_start_.push_back(static_cast<std::uint32_t>(stretches_.size()));
}

void RasterRenderer::write_thin_band(int x_first, std::size_t m, QColor c, const std::uint32_t* start,
                                     const std::pair<int, int>* hidden) const {
  const Direct& d = *direct_;
  const QRgb src = 0xFF000000u | (c.rgb() & 0xFFFFFFu);
  auto* bits = const_cast<uchar*>(d.image->constBits());
  const qsizetype stride = d.image->bytesPerLine();
  for (std::size_t k = 0; k < m; ++k) {
    if (start[k] == start[k + 1]) continue;
    uchar* column = bits + static_cast<qsizetype>(x_first + static_cast<int>(k) + d.dx) * 4;
    const auto [h0, h1] = hidden ? hidden[k] : std::pair<int, int>{0, 0};
    for (std::uint32_t i = start[k]; i < start[k + 1]; ++i) {
      const Stretch& st = stretches_[i];
      auto write = [&](int from_y, int to_y) {
        uchar* px_row = column + static_cast<qsizetype>(from_y) * stride;
        if (st.a >= 255) {
          for (int y = from_y; y < to_y; ++y, px_row += stride) *reinterpret_cast<QRgb*>(px_row) = src;
        } else {
          for (int y = from_y; y < to_y; ++y, px_row += stride) {
            auto* px = reinterpret_cast<QRgb*>(px_row);
            *px = blend_over(src, *px, st.a);
          }
        }
      };
      // Less the rows a later band writes opaque.
      if (h1 <= st.y0 || h0 >= st.y1 || h1 <= h0) {
        write(st.y0, st.y1);
      } else {
        if (st.y0 < h0) write(st.y0, h0);
        if (h1 < st.y1) write(h1, st.y1);
      }
    }
  }
}

void RasterRenderer::fill_band(double left, QColor c, const std::pair<int, int>* hidden) const {
  const Direct& d = *direct_;
  const std::size_t m = top_.size();
  const QRgb src = 0xFF000000u | (c.rgb() & 0xFFFFFFu);
  auto* bits = const_cast<uchar*>(d.image->constBits());  // the memory the painter draws into
  const qsizetype stride = d.image->bytesPerLine();
  const int x_first = static_cast<int>(std::floor(left));
  auto blend = [src](QRgb dst, std::uint32_t a) { return blend_over(src, dst, a); };
  // kBandSamples samples a pixel column: a row's cover is the mean of their overlaps with it.
  constexpr std::size_t kN = kBandSamples;
  for (std::size_t k0 = 0; k0 < m; k0 += kN) {
    const int x = x_first + static_cast<int>(k0 / kN) + d.dx;
    if (x < d.clip.left() || x > d.clip.right()) continue;
    const std::size_t n = std::min<std::size_t>(kN, m - k0);
    double t_lo = std::numeric_limits<double>::infinity(), t_hi = -t_lo, b_lo = t_lo, b_hi = -t_lo;
    std::size_t full = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = top_[k0 + i], b = bottom_[k0 + i];
      if (!(t < b)) continue;
      ++full;
      t_lo = std::min(t_lo, t), t_hi = std::max(t_hi, t), b_lo = std::min(b_lo, b), b_hi = std::max(b_hi, b);
    }
    if (!full) continue;
    const int y0 = std::max(static_cast<int>(std::floor(t_lo)) + d.dy, d.clip.top());
    const int y1 = std::min(static_cast<int>(std::ceil(b_hi)) + d.dy, d.clip.bottom() + 1);
    // Rows every sample covers whole.
    const int s0 = full == kN ? static_cast<int>(std::ceil(t_hi)) + d.dy : y1;
    const int s1 = full == kN ? static_cast<int>(std::floor(b_lo)) + d.dy : y1;
    uchar* column = bits + static_cast<qsizetype>(x) * 4;
    // Rows a later band writes whole are left to it.
    const auto [h0, h1] = hidden ? hidden[k0 / kN] : std::pair<int, int>{0, 0};
    for (int y = y0; y < y1; ++y) {
      if (y >= h0 && y < h1) {
        y = h1 - 1;
        continue;
      }
      auto* px = reinterpret_cast<QRgb*>(column + y * stride);
      if (y >= s0 && y < s1) {
        *px = src;
        continue;
      }
      const double row = y - d.dy;
      double cover = 0;
      for (std::size_t i = 0; i < n; ++i)
        cover += std::clamp(std::min(bottom_[k0 + i], row + 1) - std::max(top_[k0 + i], row), 0.0, 1.0);
      const auto a = static_cast<std::uint32_t>(cover * (255.0 / kN) + 0.5);
      if (a >= 255)
        *px = src;
      else if (a > 0)
        *px = blend(*px, a);
    }
  }
}

void RasterRenderer::draw_markers(QPainter& p, Slot s, std::uint32_t n) {
  const auto& buf = buffers_[static_cast<std::size_t>(s)];
  const std::size_t have = std::min<std::size_t>(n, buf.size() / sizeof(MarkerInstance));
  if (!have) return;
  const MarkerInstance* m = slot<MarkerInstance>(s);
  const float ptw_x = std::max(camera_.pixel_to_world[0], 1e-12f), ptw_y = std::max(camera_.pixel_to_world[1], 1e-12f);
  p.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < have; ++i) {
    const MarkerInstance& k = m[i];
    if (k.flags & geometry::kMarkerPickOnly) continue;
    const auto [x, y, hx, hy] = marker_extent(k, ptw_x, ptw_y);
    const QPointF c = to_pixel(x, y);
    // The inside is opaque whatever the colour's alpha, as in the marker shader.
    p.setBrush(rgba(k.r, k.g, k.b, 1));
    switch (k.type) {
      case 0: p.drawEllipse(c, hx, hy); break;
      case 1: {
        QPainterPath ring;
        ring.addEllipse(c, hx, hy);
        ring.addEllipse(c, 0.7 * hx, 0.7 * hy);
        p.drawPath(ring);  // odd-even fill: the band between
        break;
      }
      case 2: p.drawRect(QRectF(c.x() - hx, c.y() - hy, 2 * hx, 2 * hy)); break;
      case 3: {
        QPointF star[10];
        for (int j = 0; j < 10; ++j) star[j] = QPointF(c.x() + kStar[j][0] * hx, c.y() - kStar[j][1] * hy);
        p.drawPolygon(star, 10, Qt::OddEvenFill);
        break;
      }
      case 4: {
        const QPointF tri[3] = {{c.x() - hx, c.y() + 0.866 * hy}, {c.x() + hx, c.y() + 0.866 * hy},
                                {c.x(), c.y() - 0.866 * hy}};
        p.drawPolygon(tri, 3);
        break;
      }
      default: {
        // Unknown shapes fill their quad, without edge softening.
        const bool aa = p.testRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.drawRect(QRectF(c.x() - hx, c.y() - hy, 2 * hx, 2 * hy));
        p.setRenderHint(QPainter::Antialiasing, aa);
      }
    }
  }
  p.setBrush(Qt::NoBrush);
}

void RasterRenderer::serve_picks(const Primitive& frame, PickRegistry& picks) {
  const std::uint64_t instance = frame.instance_id;
  auto req = picks.take_request(instance);
  if (!req) return;
  const PlotState& st = frame.state;
  const auto key = std::pair{st.marker_version, std::pair{st.camera.ox, st.camera.oy}};
  if (!pick_built_ || *pick_built_ != key) {
    auto m = geometry::build_pick_instances(st, st.camera.ox, st.camera.oy);
    pick_instances_ = std::move(m.instances);
    pick_map_ = std::move(m.pick_map);
    pick_built_ = key;
  }
  PickResult result{false, 0, 0, req->seq};
  const std::uint32_t W = core_.pick_width(), H = core_.pick_height();
  const PickRegion r = pick_region(req->x, req->y, req->radius, core_.scale(), W, H);
  if (!pick_instances_.empty() && r.width > 0 && r.height > 0) {
    // The pick pass's image over the region: each instance writes its number + 1 into the texels
    // whose centres lie in its unit circle, later instances over earlier ones.
    std::vector<std::uint32_t> texels(static_cast<std::size_t>(r.width) * r.height, 0);
    const auto& vp = camera_.view_proj;
    const float ptw_x = std::max(camera_.pixel_to_world[0], 1e-12f), ptw_y = std::max(camera_.pixel_to_world[1], 1e-12f);
    for (std::size_t i = 0; i < pick_instances_.size(); ++i) {
      const MarkerInstance& k = pick_instances_[i];
      if (!(k.flags & geometry::kMarkerPickable)) continue;
      const auto [x, y, hx, hy] = marker_extent(k, ptw_x, ptw_y);
      if (!(hx > 0) || !(hy > 0)) continue;
      const float cx = vp[0] * x + vp[4] * y + vp[12], cy = vp[1] * x + vp[5] * y + vp[13];
      const float mx = (cx + 1.0f) * 0.5f * static_cast<float>(W), my = (1.0f - cy) * 0.5f * static_cast<float>(H);
      const int c0 = std::max(r.x0, static_cast<int>(std::floor(mx - hx - 0.5f)));
      const int c1 = std::min(r.x0 + r.width - 1, static_cast<int>(std::ceil(mx + hx - 0.5f)));
      const int r0 = std::max(r.y0, static_cast<int>(std::floor(my - hy - 0.5f)));
      const int r1 = std::min(r.y0 + r.height - 1, static_cast<int>(std::ceil(my + hy - 0.5f)));
      for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
          const float lx = (static_cast<float>(col) + 0.5f - mx) / hx, ly = (static_cast<float>(row) + 0.5f - my) / hy;
          if (lx * lx + ly * ly <= 1.0f)
            texels[static_cast<std::size_t>(row - r.y0) * r.width + (col - r.x0)] = static_cast<std::uint32_t>(i + 1);
        }
    }
    const std::uint32_t texel = nearest_texel(r, texels.data(), static_cast<std::size_t>(r.width));
    if (texel != 0 && texel - 1 < pick_map_.size() && st.series) {
      const auto& e = pick_map_[texel - 1];
      if (e.series < st.series->size()) {
        const auto& s = (*st.series)[e.series];
        if (s.pickable && s.point_ids && e.pos < s.point_ids->size())
          result = PickResult{true, s.series_id, (*s.point_ids)[e.pos], req->seq};
      }
    }
  }
  picks.post_pick_result(instance, result);
}

}  // namespace plot
