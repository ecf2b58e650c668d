/*
 * Measures, places and wraps UTF-8 text on a grid of terminal columns. Text is read one code point
 * at a time by decode() and sized by char_width(), so drawing, measuring and wrapping share the
 * same idea of how many columns a character takes. A wide character fills two cells, the second
 * holding an empty text, and set() keeps such pairs whole when one half is overwritten. Put and
 * clear go through set() for that reason, while paint touches styles alone.
 */
#include "canvas.hpp"

#include <algorithm>
#include <cwchar>

namespace orv_maintain_cli::tui {

namespace {

// Decodes one code point at `i`; stray bytes come out as themselves, one byte long.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 0xE, so three bytes. A sequence that
  // would run past the end of the text is reduced to one byte below, which keeps the loops from
  // reading out of bounds.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  // The mask keeps the lead byte's payload bits (0x0F for three bytes), and each further byte adds
  // six: E4 B8 AD gives 0x4, 0x138, then 0x4E2D.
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
  // A row outside the clip returns x unchanged, as nothing was written.
  if (y < std::max(0, clip.y) || y >= std::min(height_, clip.bottom())) return x;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    const char32_t cp = decode(text, i, n);
    const int w = char_width(cp);
    if (cp < 0x20 || cp == 0x7F) {  // control characters take one blank cell
      if (x >= left && x < right) set(x, y, Cell{" ", style});
      ++x;
    } else if (w == 0) {
      // A combining mark joins the character to its left. An empty cell there is the second column
      // of a wide character and has to stay empty, since that is how set() recognises the pair.
      if (x - 1 >= left && x - 1 < right && !cell(x - 1, y).text.empty()) cell(x - 1, y).text.append(text.substr(i, n));
    } else {
      // Returning the edge, not x, stops chained calls from squeezing a narrow character into the
      // column a wide one could not use.
      if (x + w > right) return right;
      if (x >= left) {
        set(x, y, Cell{std::string(text.substr(i, n)), style});
        if (w == 2) set(x + 1, y, Cell{"", style});
      }
      x += w;
    }
    i += n;
  }
  return x;
}

void Canvas::set(int x, int y, Cell c) {
  // Overwriting either half of a wide character blanks its other half, so no half is left behind.
  Cell& here = cell(x, y);
  if (here.text.empty() && x > 0) cell(x - 1, y).text = " ";
  if (!here.text.empty() && x + 1 < width_ && cell(x + 1, y).text.empty()) cell(x + 1, y).text = " ";
  here = std::move(c);
}

// Clearing through set() also blanks the outer half of a wide character that straddles the edge of
// `r`.
void Canvas::clear(const Rect& r) {
  for (int y = std::max(0, r.y); y < std::min(height_, r.bottom()); ++y)
    for (int x = std::max(0, r.x); x < std::min(width_, r.right()); ++x) set(x, y, Cell{});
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
  // Breaks after a blank or around a wide character; a word longer than the width is cut.
  std::vector<std::string> lines;
  std::string line;
  int w = 0;
  auto flush = [&] {
    lines.push_back(std::move(line));
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    line.clear();
    w = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    const char32_t first = decode(text, i, n);
    // One word: a blank, one wide character, or a run of other characters.
    std::size_t end = i + n;
    int ww = char_width(first);
    if (first != ' ' && ww != 2) {
      while (end < text.size()) {
        std::size_t m;
        const char32_t cp = decode(text, end, m);
        if (cp == ' ' || char_width(cp) == 2) break;
        ww += char_width(cp);
        end += m;
      }
    }
    const std::string_view word = text.substr(i, end - i);
    i = end;
    if (width <= 0 || w + ww <= width) {
      line.append(word);
      w += ww;
      continue;
    }
    // At width 2, "ab cd" becomes "ab " and "cd".
    if (first == ' ') {  // a blank at the break stays at the end of the line
      line.append(word);
      flush();
      continue;
    }
    if (w > 0) flush();
    for (std::size_t k = 0; k < word.size();) {
      std::size_t m;
      const int cw = char_width(decode(word, k, m));
      // The w > 0 test keeps a character wider than the whole width from producing an empty line
      // before it.
      if (w + cw > width && w > 0) flush();
      line.append(word.substr(k, m));
      w += cw;
      k += m;
    }
  }
  // The last line is added even when empty, so an empty text still yields one line.
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace orv_maintain_cli::tui
