#pragma once
// Trapezoidal motion profiles and the plans that bring a source to rest. Logic file: no Qt, no clock:
// the engine steps them by its tick period.
//
//   auto p = TrapezoidProfile::plan(100, 0, 0, 10, 5, 5);   // 2 s up, 8 s at 10, 2 s down
//   while (!p.finished) p.sample(0.001);                    // p.position, p.velocity

#include <cstdint>
#include <variant>

namespace graph_engine {

struct TrapezoidProfile {
  double position = 0;
  double velocity = 0;
  double t_acc = 0;
  double t_cruise = 0;
  double t_dec = 0;
  double t_total = 0;
  double start = 0;
  double start_velocity = 0;
  double target = 0;
  double accel = 0;            ///< signed rate of the first phase
  double cruise_velocity = 0;
  double decel = 0;            ///< signed rate of the last phase
  double acc_end_position = 0;
  std::uint64_t steps = 0;
  bool finished = false;

  /// A move from `start` at `start_velocity` to `target`. Non-finite or non-positive limits are
  /// replaced (amax by 1, dmax by amax, vmax by amax); a non-finite target means no move.
  static TrapezoidProfile plan(double target, double start, double start_velocity, double vmax, double amax,
                               double dmax);
  /// A profile at rest at 0 that counts as finished.
  static TrapezoidProfile at_rest();
  /// Advances by one step of `dt` seconds; time is the step count × dt, so it does not drift.
  void sample(double dt);
  bool operator==(const TrapezoidProfile&) const = default;
};

/// One Profile node's move.
struct MotionState {
  TrapezoidProfile profile = TrapezoidProfile::at_rest();
  bool planned = false;
  bool reported = false;  ///< TrajectoryDone already emitted
  bool operator==(const MotionState&) const = default;
};

/// How one source is brought to rest.
struct StopPlan {
  /// A position set-point braking to the point where it can stop.
  struct Trapezoid {
    TrapezoidProfile profile;
    bool operator==(const Trapezoid&) const = default;
  };
  /// Any other set-point, linearly to zero.
  struct Ramp {
    double from_value = 0;
    double elapsed = 0;   ///< s
    double duration = 0;  ///< s, ≥ 0
    bool operator==(const Ramp&) const = default;
  };
  std::variant<Trapezoid, Ramp> v;

  struct Step {
    double value = 0;
    double derivative = 0;
    bool finished = false;
  };
  /// Advances by `dt`; the finishing step's values still count for that tick.
  Step advance(double dt);
  bool operator==(const StopPlan&) const = default;
};

}  // namespace graph_engine
