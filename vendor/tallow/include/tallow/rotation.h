#pragma once
// Interpolation between two 3×3 linear transforms: the rotation parts turn along the shortest arc while
// the scale and shear parts change linearly.
#include <array>
#include <optional>

namespace tallow::rotation {

using Matrix3 = std::array<std::array<double, 3>, 3>; // row-major

// `a` at t = 0, `b` at t = 1; t is not clamped (values outside extrapolate). Nothing for a (nearly)
// singular input, for a pair whose rotations differ in handedness, and where the blend is not finite
// (a NaN or infinite input or t, or an overflow).
std::optional<Matrix3> between(const Matrix3& a, const Matrix3& b, double t);

} // namespace tallow::rotation
