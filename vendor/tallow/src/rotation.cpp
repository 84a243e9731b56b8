#include "tallow/rotation.h"

#include <algorithm>
#include <cmath>

namespace tallow::rotation {
namespace {

constexpr double kSingular = 1e-9;
constexpr double kConverged = 1e-12;
constexpr int kMaxIterations = 24;
constexpr double kNearlyParallel = 0.9995;

struct Polar {
    Matrix3 rotation;
    Matrix3 stretch;
};

struct Quaternion {
    double w, x, y, z;
};

double det(const Matrix3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Matrix3 cofactors(const Matrix3& m) {
    Matrix3 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int r0 = (i + 1) % 3, r1 = (i + 2) % 3;
            int c0 = (j + 1) % 3, c1 = (j + 2) % 3;
            // The cyclic choice of rows and columns carries the cofactor's sign.
            c[i][j] = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
        }
    }
    return c;
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return out;
}

Matrix3 transpose(const Matrix3& m) {
    Matrix3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = m[j][i];
    return out;
}

bool finite(const Matrix3& m) {
    for (const auto& row : m)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// M = R × S with R orthogonal, by the averaging iteration R' = (R + R^-T) / 2. A matrix that has not
// converged after the last iteration keeps that iteration's R.
std::optional<Polar> factorise(const Matrix3& m) {
    if (std::fabs(det(m)) < kSingular) return std::nullopt;
    Matrix3 r = m;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        const double d = det(r);
        const Matrix3 c = cofactors(r);
        Matrix3 next{};
        double change = 0.0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                next[i][j] = (r[i][j] + c[i][j] / d) / 2.0;
                change = std::max(change, std::fabs(next[i][j] - r[i][j]));
            }
        }
        r = next;
        if (change < kConverged) break;
    }
    return Polar{r, multiply(transpose(r), m)};
}

Quaternion quaternion_of(const Matrix3& r) {
    const double trace = r[0][0] + r[1][1] + r[2][2];
    if (trace > 0.0) {
        double s = 2.0 * std::sqrt(trace + 1.0);
        return {s / 4.0, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
    }
    if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
        return {(r[2][1] - r[1][2]) / s, s / 4.0, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
    }
    if (r[1][1] > r[2][2]) {
        double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
        return {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4.0, (r[1][2] + r[2][1]) / s};
    }
    double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
    return {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4.0};
}

Matrix3 matrix_of(const Quaternion& q) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

void negate(Matrix3& m) {
    for (auto& row : m)
        for (double& v : row)
            v = -v;
}

} // namespace

std::optional<Matrix3> between(const Matrix3& a, const Matrix3& b, double t) {
    auto pa = factorise(a);
    auto pb = factorise(b);
    if (!pa || !pb) return std::nullopt;

    const bool mirror_a = det(pa->rotation) < 0.0;
    const bool mirror_b = det(pb->rotation) < 0.0;
    if (mirror_a != mirror_b) return std::nullopt;
    // -R is a proper rotation when R is a reflection, and (-R)(-S) is still M.
    if (mirror_a) {
        negate(pa->rotation);
        negate(pa->stretch);
        negate(pb->rotation);
        negate(pb->stretch);
    }

    Matrix3 stretch{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            stretch[i][j] = pa->stretch[i][j] + (pb->stretch[i][j] - pa->stretch[i][j]) * t;

    Quaternion qa = quaternion_of(pa->rotation);
    Quaternion qb = quaternion_of(pb->rotation);
    double d = qa.w * qb.w + qa.x * qb.x + qa.y * qb.y + qa.z * qb.z;
    if (d < 0.0) {
        qb = {-qb.w, -qb.x, -qb.y, -qb.z};
        d = -d;
    }
    double wa, wb;
    if (d < kNearlyParallel) {
        const double theta = std::acos(std::min(d, 1.0));
        const double sin_theta = std::sin(theta);
        wa = std::sin((1.0 - t) * theta) / sin_theta;
        wb = std::sin(t * theta) / sin_theta;
    } else {
        wa = 1.0 - t;
        wb = t;
    }
    Quaternion q{wa * qa.w + wb * qb.w, wa * qa.x + wb * qb.x, wa * qa.y + wb * qb.y, wa * qa.z + wb * qb.z};
    const double length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    q = {q.w / length, q.x / length, q.y / length, q.z / length};

    Matrix3 out = multiply(matrix_of(q), stretch);
    // A NaN or infinite cell (from such an input, or a product too large for a double) is no transform:
    // handed out as one it would be a failure passed off as a blend (an infinity clamped to a 16-bit
    // limit), and the callers' conversion to fixed point is undefined for a NaN. Nothing sends them to
    // their element-wise blend instead.
    if (!finite(out)) return std::nullopt;
    return out;
}

} // namespace tallow::rotation
