#include "canvas.hpp"

#include <algorithm>
#include <cwchar>

namespace orv_maintain_cli::tui {

namespace {

// Decodes one code point at `i`; stray bytes come out as themselves, one byte long.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

}  // namespace

int char_width(char32_t cp) {
  if (cp == 0) return 0;
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  // East Asian wide and full-width ranges.
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
      (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

int text_width(std::string_view text) {
  int w = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    w += char_width(decode(text, i, n));
    i += n;
  }
  return w;
}

Canvas::Canvas(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)),
      cells_(static_cast<std::size_t>(width_ * height_)) {}

int Canvas::put(int x, int y, std::string_view text, const Style& style, const Rect& clip) {
  const int left = std::max(0, clip.x), right = std::min(width_, clip.right());
  if (y < std::max(0, clip.y) || y >= std::min(height_, clip.bottom())) return x;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    const char32_t cp = decode(text, i, n);
    const int w = char_width(cp);
    if (cp == '\n' || cp == '\r' || cp == '\t') {  // control characters take one blank cell
      if (x >= left && x < right) cell(x, y) = Cell{" ", style};
      ++x;
    } else if (w == 0) {
      if (x - 1 >= left && x - 1 < right) cell(x - 1, y).text.append(text.substr(i, n));
    } else {
      if (x + w > right) return right;
      if (x >= left) {
        cell(x, y) = Cell{std::string(text.substr(i, n)), style};
        if (w == 2) cell(x + 1, y) = Cell{"", style};
      }
      x += w;
    }
    i += n;
  }
  return x;
}

void Canvas::clear(const Rect& r) {
  for (int y = std::max(0, r.y); y < std::min(height_, r.bottom()); ++y)
    for (int x = std::max(0, r.x); x < std::min(width_, r.right()); ++x) cell(x, y) = Cell{};
}

void Canvas::paint(const Rect& r, const Style& style) {
  for (int y = std::max(0, r.y); y < std::min(height_, r.bottom()); ++y)
    for (int x = std::max(0, r.x); x < std::min(width_, r.right()); ++x) cell(x, y).style = style;
}

std::string Canvas::row_text(int y) const {
  std::string s;
  for (int x = 0; x < width_; ++x) s += at(x, y).text;
  return s;
}

std::vector<std::string> wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::string line;
  int w = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    const char32_t cp = decode(text, i, n);
    const int cw = char_width(cp);
    if (width > 0 && w + cw > width && !line.empty()) {
      lines.push_back(std::move(line));
      line.clear();
      w = 0;
    }
    line.append(text.substr(i, n));
    w += cw;
    i += n;
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace orv_maintain_cli::tui
