/*
 * Maps data values to world coordinates and back through optional transforms and a linear or
 * logarithmic axis scale. A value with no finite result becomes nullopt, which each step hands on
 * instead of passing NaN or infinity to the next. Transforms can be nested by composition, and
 * apply, inverse and comparison then recurse into both parts.
 */
#include "plot/transform.hpp"

#include <cmath>

namespace plot {

namespace {
// Base 1 has a logarithm of 0, which log_in would divide by; NaN fails the first test.
bool base_ok(double base) { return base > 0 && std::isfinite(base) && std::abs(base - 1.0) > kEpsilon; }
std::optional<double> log_in(double base, double v) {
  if (!(v > 0) || !base_ok(base)) return std::nullopt;
  const double r = std::log(v) / std::log(base);
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}
}  // namespace

std::optional<double> ValueTransform::apply(double v) const {
  switch (kind) {
    case Kind::Identity:
      if (!std::isfinite(v)) return std::nullopt;
      return v;
    case Kind::Linear: {
      if (!std::isfinite(v) || !std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
      const double r = std::fma(a, v, b);
      if (!std::isfinite(r)) return std::nullopt;
      return r;
    }
    case Kind::Log:
      return log_in(base, v);
    case Kind::Exp: {
      if (!std::isfinite(v) || !base_ok(base)) return std::nullopt;
      const double r = std::pow(base, v);
      // A power that underflows to 0 is refused too, as no logarithm could take it back.
      if (!(r > 0) || !std::isfinite(r)) return std::nullopt;
      return r;
    }
    case Kind::Compose: {
      if (!first || !second) return std::nullopt;
      auto t = first->apply(v);
      if (!t) return std::nullopt;
      return second->apply(*t);
    }
  }
  return std::nullopt;
}

// Swaps Log with Exp and solves a line for its input: 2x + 4 becomes 0.5y - 2, so 10 goes back to
// 3. A slope within kEpsilon of zero has no inverse.
std::optional<ValueTransform> ValueTransform::inverse() const {
  ValueTransform r;
  r.view_relative = view_relative;
  switch (kind) {
    case Kind::Identity:
      return r;
    case Kind::Linear:
      if (!std::isfinite(a) || std::abs(a) <= kEpsilon || !std::isfinite(b)) return std::nullopt;
      r.kind = Kind::Linear;
      r.a = 1.0 / a;
      r.b = -b / a;
      return r;
    case Kind::Log:
      r.kind = Kind::Exp;
      r.base = base;
      return r;
    case Kind::Exp:
      r.kind = Kind::Log;
      r.base = base;
      return r;
    case Kind::Compose: {
      if (!first || !second) return std::nullopt;
      auto f = first->inverse();
      auto g = second->inverse();
      if (!f || !g) return std::nullopt;
      // The last step is undone first, hence the swapped order. The assignment replaces all of r,
      // so view_relative has to be set again.
      r = compose(std::move(*g), std::move(*f));
      r.view_relative = view_relative;
      return r;
    }
  }
  return std::nullopt;
}

bool ValueTransform::operator==(const ValueTransform& o) const {
  if (kind != o.kind || view_relative != o.view_relative) return false;
  switch (kind) {
    case Kind::Identity:
      return true;
    case Kind::Linear:
      return a == o.a && b == o.b;
    case Kind::Log:
    case Kind::Exp:
      return base == o.base;
    case Kind::Compose: {
      // Compares the transforms pointed to, not the pointers, so separately built but equal chains
      // match; two null parts are equal.
      auto eq = [](const std::shared_ptr<const ValueTransform>& x, const std::shared_ptr<const ValueTransform>& y) {
        if (!x || !y) return !x && !y;
        return *x == *y;
      };
      return eq(first, o.first) && eq(second, o.second);
    }
  }
  return false;
}

namespace {
// The same results as applying the scale's transform, without building one per value: the
// rebuild maps every point through here.
std::optional<double> apply_scale(const AxisScale& scale, double v) {
  if (scale.kind == AxisScale::Kind::Log) return log_in(scale.base, v);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

// The transform runs before the scale. A view-relative one skips the scale and treats its result
// as a fraction of the view: 0.25 between 10 and 30 gives 15. The limits lo and hi matter in that
// case alone.
std::optional<double> to_world(const AxisScale& scale, const ValueTransform* transform, double lo, double hi,
                               double v) {
  if (transform) {
    auto t = transform->apply(v);
    if (!t) return std::nullopt;
    if (transform->view_relative) {
      if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
      return (hi - lo) * *t + lo;
    }
    return apply_scale(scale, *t);
  }
  return apply_scale(scale, v);
}

// Undoes the scale but no transform: with a log scale of base 10, a world value of 3 gives 1000.
std::optional<double> to_data(const AxisScale& scale, double w) {
  if (scale.kind == AxisScale::Kind::Log) return ValueTransform::exp(scale.base).apply(w);
  if (!std::isfinite(w)) return std::nullopt;
  return w;
}

}  // namespace plot
