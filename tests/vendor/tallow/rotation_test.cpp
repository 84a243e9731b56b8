#include "tallow/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace {

using tallow::rotation::between;
using tallow::rotation::Matrix3;

constexpr double kPi = std::numbers::pi;

Matrix3 rot_z(double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

Matrix3 rot_x(double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}

Matrix3 diag(double x, double y, double z) {
    return {{{x, 0, 0}, {0, y, 0}, {0, 0, z}}};
}

Matrix3 mul(const Matrix3& a, const Matrix3& b) {
    Matrix3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                out[i][j] += a[i][k] * b[k][j];
    return out;
}

double max_difference(const Matrix3& a, const Matrix3& b) {
    double d = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            d = std::max(d, std::fabs(a[i][j] - b[i][j]));
    return d;
}

// A shear for the transforms below: rotations, alone or mixed with scalings and this shear, all of
// positive determinant (mirrors are blended in their own test).
const Matrix3 kShear = {{{1, 0.4, 0}, {0, 1, 0.2}, {0, 0, 1}}};

TEST(Rotation, EndpointsAndEqualInputsReproduceTheInput) {
    const Matrix3 proper[] = {
        rot_z(0.3),
        mul(rot_x(1.1), diag(2, 0.5, 1.5)),
        mul(rot_z(-2.5), kShear),
        mul(mul(rot_x(0.7), rot_z(2.9)), diag(1, 1, 3)),
        rot_z(kPi), // half turn: the quaternion's w is 0
    };
    for (const auto& a : proper) {
        for (double t : {-0.5, 0.0, 0.25, 0.5, 1.0, 1.5}) {
            auto r = between(a, a, t);
            ASSERT_TRUE(r.has_value()) << t;
            EXPECT_LT(max_difference(*r, a), 1e-9) << t;
        }
        for (const auto& b : proper) {
            auto r0 = between(a, b, 0.0);
            auto r1 = between(a, b, 1.0);
            ASSERT_TRUE(r0 && r1);
            EXPECT_LT(max_difference(*r0, a), 1e-9);
            EXPECT_LT(max_difference(*r1, b), 1e-9);
        }
    }
}

TEST(Rotation, RotationsTurnAlongTheShortArcAndScalesBlendLinearly) {
    auto half = between(rot_z(0), rot_z(kPi / 2), 0.5);
    ASSERT_TRUE(half.has_value());
    EXPECT_LT(max_difference(*half, rot_z(kPi / 4)), 1e-12);

    auto quarter = between(rot_z(0), rot_z(kPi / 2), 0.25);
    ASSERT_TRUE(quarter.has_value());
    EXPECT_LT(max_difference(*quarter, rot_z(kPi / 8)), 1e-12); // slerp: even angular steps

    // 170° and -170° are 20° apart the short way round.
    auto across = between(rot_z(170 * kPi / 180), rot_z(-170 * kPi / 180), 0.5);
    ASSERT_TRUE(across.has_value());
    EXPECT_LT(max_difference(*across, rot_z(kPi)), 1e-12);

    auto scale = between(diag(1, 1, 1), diag(3, 3, 3), 0.5);
    ASSERT_TRUE(scale.has_value());
    EXPECT_LT(max_difference(*scale, diag(2, 2, 2)), 1e-12);

    // Rotation and scale at once: each part follows its own rule.
    auto both = between(rot_z(0), mul(rot_z(kPi / 2), diag(3, 1, 1)), 0.5);
    ASSERT_TRUE(both.has_value());
    EXPECT_LT(max_difference(*both, mul(rot_z(kPi / 4), diag(2, 1, 1))), 1e-9);
}

TEST(Rotation, NearlyEqualRotationsBlendLinearlyAndStayRotations) {
    // A 1° apart pair: the quaternions' dot product is above 0.9995.
    const Matrix3 a = rot_z(0.0), b = rot_z(kPi / 180);
    for (double t : {0.1, 0.5, 0.9}) {
        auto r = between(a, b, t);
        ASSERT_TRUE(r.has_value());
        // Renormalised: rows of unit length, and the angle within 1e-7 radians of the even step (a linear
        // blend strays from it by under 2e-8 here).
        const Matrix3& m = *r;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(m[i][0] * m[i][0] + m[i][1] * m[i][1] + m[i][2] * m[i][2], 1.0, 1e-12);
        EXPECT_NEAR(std::atan2(m[1][0], m[0][0]), t * kPi / 180, 1e-7);
    }
}

TEST(Rotation, TheQuaternionsDotProductChoosesSlerpOrALinearBlend) {
    // From the identity to a turn φ about z the quaternions' dot product is cos(φ/2). On either side
    // of 0.9995 the two blends part by about 1e-6 radians at t = 0.25, far above rounding.
    struct Case {
        double dot;
        bool linear;
    };
    const Case cases[] = {{0.9994, false}, {0.9996, true}, {0.99999, true}};
    const double t = 0.25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dot);
        const double half = std::acos(c.dot);
        const double slerp = t * 2 * half;
        const double linear = 2 * std::atan2(t * std::sin(half), (1 - t) + t * std::cos(half));
        auto r = between(rot_z(0), rot_z(2 * half), t);
        ASSERT_TRUE(r.has_value());
        const double angle = std::atan2((*r)[1][0], (*r)[0][0]);
        EXPECT_NEAR(angle, c.linear ? linear : slerp, 1e-12);
        EXPECT_LT(max_difference(*r, rot_z(angle)), 1e-12); // renormalised: still a rotation
    }
}

TEST(Rotation, SingularNonFiniteAndMixedHandednessGiveNothing) {
    const Matrix3 singular = {{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}};
    const Matrix3 tiny = diag(1e-4, 1e-4, 1e-4); // determinant 1e-12
    const Matrix3 nan_cell = {{{1, 0, 0}, {0, std::nan(""), 0}, {0, 0, 1}}};
    const Matrix3 infinite_cell = {{{1, 0, 0}, {0, 1, 0}, {0, 0, HUGE_VAL}}};
    const Matrix3 mirror = diag(-1, 1, 1);
    const Matrix3 identity = diag(1, 1, 1);
    struct Case {
        Matrix3 a, b;
        double t;
    };
    const Case none[] = {
        {singular, identity, 0.5},
        {identity, singular, 0.5},
        {tiny, identity, 0.5},
        {identity, mirror, 0.5},
        {mul(mirror, rot_z(0.5)), rot_z(0.5), 0.5},
        // No blend is finite here; a matrix of NaN or infinite cells handed out as one would be a failure
        // reported as success.
        {nan_cell, identity, 0.5},
        {identity, infinite_cell, 0.5},
        {identity, rot_z(0.5), std::nan("")},
        {identity, diag(3, 3, 3), 1e308}, // the stretch overflows
    };
    for (const auto& c : none)
        EXPECT_FALSE(between(c.a, c.b, c.t).has_value()) << c.t;

    // Mirrors on both sides interpolate: a mirrored 0° and a mirrored 90° meet at a mirrored 45°.
    auto mirrored = between(mul(mirror, rot_z(0)), mul(mirror, rot_z(kPi / 2)), 0.5);
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_LT(max_difference(*mirrored, mul(mirror, rot_z(kPi / 4))), 1e-9);
}

// The factorisation stops after 24 iterations with whatever R it has then, also where a determinant on
// the way is too large for a double: the blend is still given, from that R.
TEST(Rotation, AnUnconvergedFactorisationKeepsItsLastIteration) {
    const Matrix3 huge = diag(1e150, 1e150, 1e10); // the first iteration's determinant overflows
    auto r = between(huge, huge, 0.5);
    ASSERT_TRUE(r.has_value());
    // Diagonal and positive throughout, so the rotation is the identity and the result the stretch Rᵀ × M:
    // each diagonal cell grows by that cell of R, a factor well above 1 after only 24 halvings.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_TRUE(std::isfinite((*r)[i][j]));
            if (i != j) {
                EXPECT_EQ((*r)[i][j], 0.0) << i << "," << j;
            }
        }
        EXPECT_GT((*r)[i][i], huge[i][i]) << i;
    }
}

} // namespace
