#include "solve.h"

#include <cmath>

namespace fieldgen {

int solveQuadratic(double roots[2], double a, double b, double c) {
    // Relative to the linear coefficient a tiny leading one is noise: solve the linear equation.
    if (a == 0 || std::fabs(b) > 1e12 * std::fabs(a)) {
        if (b == 0) return c == 0 ? -1 : 0;
        roots[0] = -c / b;
        return 1;
    }
    double disc = b * b - 4 * a * c;
    if (disc > 0) {
        double s = std::sqrt(disc);
        // The numerically stable pair.
        double q = -0.5 * (b + (b < 0 ? -s : s));
        roots[0] = q / a;
        roots[1] = q != 0 ? c / q : -roots[0];
        return 2;
    }
    if (disc == 0) {
        roots[0] = -b / (2 * a);
        return 1;
    }
    return 0;
}

int solveCubic(double roots[3], double a, double b, double c, double d) {
    if (a == 0 || std::fabs(b) > 1e8 * std::fabs(a)) return solveQuadratic(roots, b, c, d);
    // Monic form t^3 + B t^2 + C t + D, then depressed by t = u - B/3.
    double B = b / a, C = c / a, D = d / a;
    double B2 = B * B;
    double q = (B2 - 3 * C) / 9;
    double r = (B * (2 * B2 - 9 * C) + 27 * D) / 54;
    double r2 = r * r, q3 = q * q * q;
    double shift = B / 3;
    if (r2 < q3) {
        // Three real roots: the trigonometric form.
        double ratio = r / std::sqrt(q3);
        ratio = ratio < -1 ? -1 : ratio > 1 ? 1 : ratio;
        double theta = std::acos(ratio);
        double m = -2 * std::sqrt(q);
        constexpr double kTwoPi = 6.283185307179586;
        roots[0] = m * std::cos(theta / 3) - shift;
        roots[1] = m * std::cos((theta + kTwoPi) / 3) - shift;
        roots[2] = m * std::cos((theta - kTwoPi) / 3) - shift;
        return 3;
    }
    double s = -std::cbrt(std::fabs(r) + std::sqrt(r2 - q3));
    if (r < 0) s = -s;
    double t = s == 0 ? 0 : q / s;
    roots[0] = (s + t) - shift;
    if (std::fabs(s - t) < 1e-14 * std::fabs(s + t) || s == t) {
        // A double root as well.
        roots[1] = -0.5 * (s + t) - shift;
        return 2;
    }
    return 1;
}

} // namespace fieldgen
