/*
 * Chooses evenly spaced tick values for an axis range and prints them with just the decimals their
 * step needs.
 */
#include "plot/ticks.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace plot::ticks {

namespace {
std::int64_t saturating_index(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
}  // namespace

// The step is the first of 1, 2, 5 or 10 times a power of ten that reaches a twentieth of the
// span. For 0 to 30 that is 1.5, so the step is 2; value 10 has index 5 and level 1, value 20 has
// index 10 and level 0. An empty, reversed or non-finite range gives no ticks.
std::vector<Tick> generate_ticks(double min, double max) {
  std::vector<Tick> out;
  const double span = max - min;
  if (!std::isfinite(span) || !(span > 0)) return out;
  const double raw = span / 20.0;
  double step;
  if (raw == 0 || std::isinf(raw)) {
    step = 1.0;
  } else {
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    if (base >= raw) step = base;
    else if (2 * base >= raw) step = 2 * base;
    else if (5 * base >= raw) step = 5 * base;
    else step = 10 * base;
  }
  const double first = std::ceil(min / step) * step;
  for (double value = first; value <= max; value += step) {
    const std::int64_t index = saturating_index(std::round(value / step));
    const std::uint8_t level = index % 10 == 0 ? 0 : index % 5 == 0 ? 1 : 2;
    out.push_back({value, step, level});
    // A step too small to move the value would never end the loop.
    if (value + step == value) break;
  }
  return out;
}

std::string format_tick(const Tick& tick) {
  const double e = std::log10(tick.step);
  int decimals = 0;
  // A step of 0.5 has a log of about -0.3, hence one decimal. The negated tests also catch NaN,
  // which ends in an empty string.
  if (!(e >= 0)) {
    const double d = std::ceil(-e);
    if (!(d >= 0) || d > 65535) return {};
    decimals = static_cast<int>(d);
  }
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, tick.value);
  if (n < 0) return {};
  // The first snprintf only measures; the extra byte holds the terminator, dropped again below.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.*f", decimals, tick.value);
  s.pop_back();
  return s;
}

}  // namespace plot::ticks
