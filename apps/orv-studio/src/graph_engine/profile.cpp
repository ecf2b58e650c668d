/*
 * Plans trapezoidal moves in closed form and steps them by tick. plan() works out the signed rates
 * and the length of each phase once; sample() then picks the phase from the elapsed time and
 * evaluates its formula. StopPlan::advance() either samples such a profile or runs a linear ramp
 * to zero.
 */
#include "graph_engine/profile.hpp"

#include <algorithm>
#include <cmath>

namespace graph_engine {

TrapezoidProfile TrapezoidProfile::plan(double x, double s, double v, double vm, double am, double dm) {
  if (!std::isfinite(s)) s = 0;
  if (!std::isfinite(v)) v = 0;
  // Falls back to the start, so `s` has to be made finite first.
  if (!std::isfinite(x)) x = s;
  if (!std::isfinite(am) || !(am > 0)) am = 1.0;
  if (!std::isfinite(dm) || !(dm > 0)) dm = am;
  if (!std::isfinite(vm) || !(vm > 0)) vm = am;  // the acceleration's value doubles as the speed limit

  TrapezoidProfile p;
  const double dist = x - s;
  const double braking = v * v / (2 * dm);
  // The direction follows from where braking now would end, not from the target alone: at 10 with
  // dm 5 the stop lies 10 ahead, so a target 5 ahead gives -5 and a backward move.
  const double toward = dist - std::copysign(braking, v);
  const double sign = std::signbit(toward) ? -1.0 : 1.0;  // a negative zero counts as backwards

  p.accel = sign * am;
  p.decel = -sign * dm;
  p.cruise_velocity = sign * vm;
  // With v 20, vm 10 and am 5 the rate becomes -5 and t_acc is 2 s; the original sign would give a
  // negative time.
  if (v * sign > vm) p.accel = -sign * am;  // faster than the limit: slow down to it first

  p.t_acc = (p.cruise_velocity - v) / p.accel;
  p.t_dec = -p.cruise_velocity / p.decel;
  // Distance used by both ramps. From rest over 100 with vm 10 and rates of 5 it is 10 + 10 = 20,
  // which leaves 80 to cruise in 8 s.
  const double need = 0.5 * p.t_dec * p.cruise_velocity + (v + p.cruise_velocity) * p.t_acc * 0.5;
  if (need * sign > dist * sign) {
    // The cruise speed is out of reach: a triangle peaking where the two ramps meet.
    const double peak2 = (dist * 2 * p.accel * p.decel + v * v * p.decel) / (p.decel - p.accel);
    // The max() keeps a negative value out of the root. A distance of 10 from rest with rates of 5
    // gives peak2 = 50, a peak near 7.07 and two ramps of about 1.41 s.
    p.cruise_velocity = std::sqrt(std::max(peak2, 0.0)) * sign;
    p.t_acc = std::max((p.cruise_velocity - v) / p.accel, 0.0);
    p.t_dec = std::max(-p.cruise_velocity / p.decel, 0.0);
    p.t_cruise = 0;
  } else {
    p.t_cruise = (dist - need) / p.cruise_velocity;
  }
  p.t_total = p.t_acc + p.t_cruise + p.t_dec;
  p.start = s;
  p.start_velocity = v;
  p.target = x;
  p.acc_end_position = 0.5 * p.accel * p.t_acc * p.t_acc + v * p.t_acc + s;
  p.position = s;
  p.velocity = v;
  return p;
}

TrapezoidProfile TrapezoidProfile::at_rest() {
  TrapezoidProfile p;
  p.finished = true;
  return p;
}

void TrapezoidProfile::sample(double dt) {
  if (finished) return;
  ++steps;
  const double tau = static_cast<double>(steps) * dt;
  if (tau < t_acc) {
    position = 0.5 * accel * tau * tau + start_velocity * tau + start;
    velocity = accel * tau + start_velocity;
  } else if (tau < t_acc + t_cruise) {
    position = (tau - t_acc) * cruise_velocity + acc_end_position;
    velocity = cruise_velocity;
  } else if (tau < t_total) {
    // Time is counted back from the end, so u is negative and the curve meets the target at zero
    // velocity.
    const double u = tau - t_total;
    position = 0.5 * decel * u * u + target;
    velocity = decel * u;
  } else {
    position = target;
    velocity = 0;
    finished = true;
  }
}

StopPlan::Step StopPlan::advance(double dt) {
  if (auto* t = std::get_if<Trapezoid>(&v)) {
    t->profile.sample(dt);
    return {t->profile.position, t->profile.velocity, t->profile.finished};
  }
  auto& r = std::get<Ramp>(v);
  r.elapsed += dt;
  // A zero duration finishes on the first step with value 0. From 8 over 2 s, 0.5 s gives frac
  // 0.25, value 6 and derivative -4.
  const double frac = r.duration > 0 ? std::clamp(r.elapsed / r.duration, 0.0, 1.0) : 1.0;
  return {r.from_value * (1 - frac), r.duration > 0 ? -r.from_value / r.duration : 0.0, frac >= 1};
}

}  // namespace graph_engine
