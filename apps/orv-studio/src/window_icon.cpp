// The icon is drawn by a constexpr function, so the pixel data is part of the binary and its size
// is checked by the compiler.

#include "window_icon.hpp"

#include <array>

namespace {

constexpr int kSide = static_cast<int>(kWindowIconSide);
constexpr int kSub = 4;  // samples per pixel and axis, for smooth edges

struct Rgb {
  int r, g, b;
};

// Inside the rounded square (corner radius 56, margin 8)?
constexpr bool in_tile(long x, long y, long scale) {
  const long m = 8 * scale, lo = m, hi = kSide * scale - m, rad = 56 * scale;
  if (x < lo || x >= hi || y < lo || y >= hi) return false;
  const long cx = x < lo + rad ? lo + rad : (x >= hi - rad ? hi - rad : x);
  const long cy = y < lo + rad ? lo + rad : (y >= hi - rad ? hi - rad : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad;
}

// The "O": a ring around the centre, and a bar through it like a drive's shaft.
constexpr bool in_mark(long x, long y, long scale) {
  const long c = kSide * scale / 2;
  const long dx = x - c, dy = y - c, d2 = dx * dx + dy * dy;
  const long outer = 78 * scale, inner = 54 * scale;
  const bool ring = d2 <= outer * outer && d2 >= inner * inner;
  const bool dot = d2 <= 20 * scale * 20 * scale;
  const bool shaft = dy >= -8 * scale && dy < 8 * scale && dx >= 20 * scale && dx < 104 * scale;
  return ring || dot || shaft;
}

constexpr std::array<std::uint8_t, kWindowIconBytes> draw_icon() {
  std::array<std::uint8_t, kWindowIconBytes> px{};
  constexpr Rgb top{199, 104, 46}, bottom{150, 62, 20}, mark{255, 254, 251};
  for (int y = 0; y < kSide; ++y) {
    const Rgb bg{top.r + (bottom.r - top.r) * y / kSide, top.g + (bottom.g - top.g) * y / kSide,
                 top.b + (bottom.b - top.b) * y / kSide};
    for (int x = 0; x < kSide; ++x) {
      // Corners first; only pixels on an edge are sampled finely (keeps the compile-time work small).
      int tile = 0, ink = 0, n = 4;
      for (int c = 0; c < 4; ++c) {
        const long X = (x + (c & 1)) * kSub - (c & 1), Y = (y + (c >> 1)) * kSub - (c >> 1);
        if (in_tile(X, Y, kSub)) {
          ++tile;
          if (in_mark(X, Y, kSub)) ++ink;
        }
      }
      if ((tile != 0 && tile != 4) || (ink != 0 && ink != tile)) {
        tile = ink = 0;
        n = kSub * kSub;
        for (int sy = 0; sy < kSub; ++sy)
          for (int sx = 0; sx < kSub; ++sx) {
            const long X = x * kSub + sx, Y = y * kSub + sy;
            if (in_tile(X, Y, kSub)) {
              ++tile;
              if (in_mark(X, Y, kSub)) ++ink;
            }
          }
      }
      const std::size_t at = (static_cast<std::size_t>(y) * kSide + x) * 4;
      if (tile == 0) continue;  // transparent outside the tile
      // Colour over the covered samples; alpha from the tile's coverage.
      px[at + 0] = static_cast<std::uint8_t>((bg.r * (tile - ink) + mark.r * ink) / tile);
      px[at + 1] = static_cast<std::uint8_t>((bg.g * (tile - ink) + mark.g * ink) / tile);
      px[at + 2] = static_cast<std::uint8_t>((bg.b * (tile - ink) + mark.b * ink) / tile);
      px[at + 3] = static_cast<std::uint8_t>(255 * tile / n);
    }
  }
  return px;
}

constexpr auto kIcon = draw_icon();
static_assert(kIcon.size() == 256 * 256 * 4, "内嵌窗口图标尺寸必须为 256x256 RGBA");

}  // namespace

std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba() { return kIcon; }
