#pragma once
// A series' points: contiguous and in order, as a vector holds them, but a cut from the front
// moves none of the points behind it. A scrolling series (a scope's channel) cuts a few points off
// the front and appends a few every frame: with a plain vector each cut moved every point still in
// view. Here the cut only moves the start; an append that finds no room behind the points moves
// them back to the start of the storage once the room the cuts left is as large as they are, so
// that each point is moved about once for every point appended.
//
//   plot::Points p{{0, 1}, {1, 2}, {2, 3}};
//   p.erase_front(1);              // {1, 2}, {2, 3}: nothing moved
//   p.append(more);                // copies `more` only
//   const plot::Point* d = p.data();

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace plot {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class Points {
 public:
  using value_type = Point;
  using size_type = std::size_t;
  using iterator = Point*;
  using const_iterator = const Point*;
  using reference = Point&;
  using const_reference = const Point&;

  Points() = default;
  Points(std::initializer_list<Point> l) : buf_(l) {}
  /// Takes the vector's storage.
  Points(std::vector<Point> v) : buf_(std::move(v)) {}  // NOLINT: a vector is a list of points
  template <std::input_iterator It>
  Points(It first, It last) : buf_(first, last) {}
  Points(const Points& o) : buf_(o.begin(), o.end()) {}
  Points(Points&& o) noexcept : buf_(std::move(o.buf_)), head_(std::exchange(o.head_, 0)) { o.buf_.clear(); }
  Points& operator=(const Points& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Points& operator=(Points&& o) noexcept {
    buf_ = std::move(o.buf_);
    head_ = std::exchange(o.head_, 0);
    o.buf_.clear();
    return *this;
  }

  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return buf_.size() == head_; }
  /// Points the storage holds without another allocation, counted from the first point.
  std::size_t capacity() const { return buf_.capacity() - head_; }
  Point* data() { return buf_.data() + head_; }
  const Point* data() const { return buf_.data() + head_; }
  Point* begin() { return data(); }
  Point* end() { return buf_.data() + buf_.size(); }
  const Point* begin() const { return data(); }
  const Point* end() const { return buf_.data() + buf_.size(); }
  Point& operator[](std::size_t i) { return buf_[head_ + i]; }
  const Point& operator[](std::size_t i) const { return buf_[head_ + i]; }
  Point& front() { return buf_[head_]; }
  const Point& front() const { return buf_[head_]; }
  Point& back() { return buf_.back(); }
  const Point& back() const { return buf_.back(); }

  void push_back(const Point& p) {
    room_for(1);
    buf_.push_back(p);
  }
  /// Appends copies of `more` (which must not lie in these points' storage).
  void append(std::span<const Point> more) {
    room_for(more.size());
    buf_.insert(buf_.end(), more.begin(), more.end());
  }
  /// Cuts the first `n` points (all of them when there are fewer); the rest stay where they are.
  void erase_front(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == buf_.size()) clear();
  }
  /// Removes [first, last): a cut from the front moves nothing, anything else moves what follows.
  Point* erase(const Point* first, const Point* last) {
    const auto at = static_cast<std::size_t>(first - begin()), n = static_cast<std::size_t>(last - first);
    if (at == 0) {
      erase_front(n);
      return begin();
    }
    const auto b = buf_.begin() + static_cast<std::ptrdiff_t>(head_ + at);
    buf_.erase(b, b + static_cast<std::ptrdiff_t>(n));
    return begin() + at;
  }
  /// Keeps the storage.
  void clear() {
    buf_.clear();
    head_ = 0;
  }
  void reserve(std::size_t n) {
    if (capacity() < n) regrow(n);
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    buf_.insert(buf_.end(), first, last);
  }
  void swap(Points& o) noexcept {
    buf_.swap(o.buf_);
    std::swap(head_, o.head_);
  }
  /// Swaps with a plain vector: the points move to the start of the storage first.
  void swap(std::vector<Point>& v) {
    if (head_ > 0) compact();
    buf_.swap(v);
  }

  friend bool operator==(const Points& a, const Points& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(const Points& a, const std::vector<Point>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void room_for(std::size_t n) {
    if (buf_.size() + n <= buf_.capacity()) return;
    // No room behind: move the points back to the start when the cut room ahead is at least as
    // large as they are (each such move follows as many points appended as it moves), else grow.
    if (head_ >= size() && size() + n <= buf_.capacity())
      compact();
    else
      regrow(2 * (size() + n));
  }
  void compact() {
    std::copy(begin(), end(), buf_.begin());  // forward over an overlap: safe
    buf_.resize(size());                       // shrinks only: nothing is written
    head_ = 0;
  }
  void regrow(std::size_t n) {
    std::vector<Point> next;
    next.reserve(n);
    next.insert(next.end(), begin(), end());
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<Point> buf_;
  std::size_t head_ = 0;  ///< the first point's place in buf_
};

}  // namespace plot
