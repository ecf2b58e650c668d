#pragma once
// A grid of terminal cells that the terminal UI draws into; the terminal back end copies it to the
// screen, and tests read it back as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_maintain_cli::tui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Style {
  std::optional<Rgb> fg;  ///< none: the terminal's default
  std::optional<Rgb> bg;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

struct Cell {
  std::string text = " ";  ///< one character as UTF-8; "" for the second column of a wide one
  Style style;
  bool operator==(const Cell&) const = default;
};

/// Columns a code point takes: 0 for combining marks, 2 for East Asian wide ones, else 1.
int char_width(char32_t cp);
/// Columns of a UTF-8 text.
int text_width(std::string_view text);

class Canvas {
 public:
  Canvas(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }

  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  /// Writes `text` from (x, y), clipped to `clip` (and the canvas); a wide character that would
  /// straddle the right edge is left out. Returns the column after the last one written.
  int put(int x, int y, std::string_view text, const Style& style, const Rect& clip);
  int put(int x, int y, std::string_view text, const Style& style) { return put(x, y, text, style, area()); }
  /// Blanks every cell of `r` (default style).
  void clear(const Rect& r);
  /// Sets the style of every cell of `r`, keeping the characters.
  void paint(const Rect& r, const Style& style);

  /// Row `y` as text (wide characters once, trailing blanks kept).
  std::string row_text(int y) const;

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  void set(int x, int y, Cell c);
  int width_, height_;
  std::vector<Cell> cells_;
};

/// Splits a UTF-8 text into lines no wider than `width` columns, breaking between words where it
/// can; nothing is trimmed (a blank at a break may make a line one column wider than `width`).
std::vector<std::string> wrap(std::string_view text, int width);

}  // namespace orv_maintain_cli::tui
