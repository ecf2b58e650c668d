#pragma once
// The default tick generator and tick label formatter of every plot.

#include <cstdint>
#include <string>
#include <vector>

namespace plot {

struct Tick {
  double value = 0;        ///< position in data units
  double step = 0;         ///< spacing of its series
  std::uint8_t level = 0;  ///< 0 major (every tenth step), 1 medium (every fifth), 2 minor
  bool operator==(const Tick&) const = default;
};

/// A tick with the screen coordinate (widget pixels along its axis) of its label.
struct PositionedTick {
  Tick tick;
  float screen = 0;
  bool operator==(const PositionedTick&) const = default;
};

namespace ticks {

/// About twenty ticks across [min, max] at 1, 2 or 5 times a power of ten, ascending. Values
/// are accumulated (value += step), so long ranges carry rounding. Empty when the span is not a
/// finite number above 0.
std::vector<Tick> generate_ticks(double min, double max);

/// The value with as many decimals as the step needs (none for steps of 1 and more), from the
/// exact binary value: -0.0 keeps its sign. Empty for a step with no usable decimal count.
std::string format_tick(const Tick& tick);

}  // namespace ticks
}  // namespace plot
