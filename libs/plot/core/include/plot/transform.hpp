#pragma once
// Axis scales and value transforms: how data values become world coordinates.

#include <memory>
#include <optional>

namespace plot {

/// f64 machine epsilon, the tolerance of the transforms and the aspect lock.
inline constexpr double kEpsilon = 2.220446049250313e-16;

/// `Linear`, or `Log` with a base (finite and > 1 for a valid scale).
struct AxisScale {
  enum class Kind { Linear, Log };
  Kind kind = Kind::Linear;
  double base = 10.0;  ///< Log only

  static AxisScale linear() { return {}; }
  static AxisScale log(double base) { return {Kind::Log, base}; }
  bool is_log() const { return kind == Kind::Log; }
  bool operator==(const AxisScale& o) const {
    return kind == o.kind && (kind == Kind::Linear || base == o.base);
  }
};

/// The transform of one axis of a series, reference line or highlighted point. Failure to map a
/// value is a normal outcome (no value), never an error.
struct ValueTransform {
  enum class Kind { Identity = 0, Linear = 1, Log = 2, Exp = 3, Compose = 4 };
  Kind kind = Kind::Identity;
  double a = 1.0;     ///< Linear: scale
  double b = 0.0;     ///< Linear: offset
  double base = 10.0; ///< Log, Exp
  std::shared_ptr<const ValueTransform> first, second;  ///< Compose: second(first(v))
  /// The result is a fraction of the visible range of the axis; the axis scale is not applied.
  bool view_relative = false;

  static ValueTransform identity() { return {}; }
  static ValueTransform linear(double a, double b) {
    ValueTransform t;
    t.kind = Kind::Linear;
    t.a = a;
    t.b = b;
    return t;
  }
  static ValueTransform log(double base) {
    ValueTransform t;
    t.kind = Kind::Log;
    t.base = base;
    return t;
  }
  static ValueTransform exp(double base) {
    ValueTransform t;
    t.kind = Kind::Exp;
    t.base = base;
    return t;
  }
  static ValueTransform compose(ValueTransform first, ValueTransform second) {
    ValueTransform t;
    t.kind = Kind::Compose;
    t.first = std::make_shared<const ValueTransform>(std::move(first));
    t.second = std::make_shared<const ValueTransform>(std::move(second));
    return t;
  }
  ValueTransform relative() const {
    ValueTransform t = *this;
    t.view_relative = true;
    return t;
  }

  std::optional<double> apply(double v) const;
  /// The inverse mapping; none for a Linear scale that is 0 (or not finite) and for a Compose
  /// with a part that has none. Bases are checked by `apply`.
  std::optional<ValueTransform> inverse() const;

  bool operator==(const ValueTransform& o) const;
};

/// Data value to world coordinate: the transform (or, view-relative, a fraction of [lo, hi]),
/// then the axis scale.
std::optional<double> to_world(const AxisScale& scale, const ValueTransform* transform, double lo, double hi,
                               double v);
inline std::optional<double> to_world(const AxisScale& scale, const std::optional<ValueTransform>& transform,
                                      double lo, double hi, double v) {
  return to_world(scale, transform ? &*transform : nullptr, lo, hi, v);
}
/// World coordinate to data value through the inverse of the axis scale alone.
std::optional<double> to_data(const AxisScale& scale, double w);

}  // namespace plot
