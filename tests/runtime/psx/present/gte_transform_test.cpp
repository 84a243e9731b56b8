// GTE transforms between two draws: rotations blended as rotations, scaled rows keeping the newer scale,
// the view translation exact at both ends, the element-wise fallback, and the control-register block.
#include "psx/present/gte_transform.h"

#include "guest_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zentrix::test {
namespace gte_transform_cases {

using psx::present::Matrix3;
using psx::present::RotationWords;

// Encodes to 4096 on the diagonal and 0 elsewhere, since one unit of the packed form is 1/4096.
Matrix3 identity() {
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

// A turn about z by `degrees`, times a per-row scale.
Matrix3 turnZ(double degrees, double scale = 1.0) {
    // acos(-1) gives pi, so this turns degrees into radians.
    const double r = degrees * std::acos(-1.0) / 180.0;
    // The scale multiplies the z row too, so all three rows have length `scale`. The scale must
    // stay below 8 for the elements to fit 16 bits unclamped.
    return {{{std::cos(r) * scale, -std::sin(r) * scale, 0}, {std::sin(r) * scale, std::cos(r) * scale, 0},
             {0, 0, scale}}};
}

// Reads one signed element back out of the packed words. Elements run row by row, two to a word,
// with even indices in the low half and odd ones in the high half: (1,1) is index 4, the low half
// of word 2, and (1,2) is index 5, the high half of the same word. The 16-bit cast restores the
// sign.
std::int16_t element(const RotationWords& w, int row, int column) {
    const int e = row * 3 + column;
    const std::uint32_t word = w[e / 2];
    return static_cast<std::int16_t>(e % 2 != 0 ? word >> 16 : word & 0xFFFF);
}

TEST(GteTransform, EncodingPacksTheNineElementsAndRoundsHalvesAwayFromZero) {
    Matrix3 m{};
    // Element e encodes to e + 1, so each position has its own value and a misplaced one would
    // show. The lines below overwrite four of them.
    for (int e = 0; e < 9; ++e) m[e / 3][e % 3] = (e + 1) / 4096.0;
    m[2][2] = -1.0;
    m[0][0] = 2.5 / 4096.0; // 2.5 -> 3
    m[0][1] = -2.5 / 4096.0; // -2.5 -> -3
    // 9.0 * 4096 is 36864, past the signed 16-bit maximum of 32767.
    m[1][0] = 9.0;           // clamped
    const RotationWords w = psx::present::encodeRotation(m);
    EXPECT_EQ(element(w, 0, 0), 3);
    EXPECT_EQ(element(w, 0, 1), -3);
    EXPECT_EQ(element(w, 1, 0), 32767);
    EXPECT_EQ(w[4], 0xFFFFF000u) << "word 4 holds (2,2) sign-extended";
    const Matrix3 back = psx::present::decodeRotation(w);
    // Exact comparison is sound here because n / 4096 divides by a power of two and loses nothing
    // in a double.
    EXPECT_EQ(back[1][2], 6 / 4096.0);
    EXPECT_EQ(back[2][2], -1.0);
}

TEST(GteTransform, ARotationIsBlendedAsARotation) {
    const RotationWords a = psx::present::encodeRotation(identity());
    const RotationWords b = psx::present::encodeRotation(turnZ(90));
    const RotationWords half = psx::present::rotationBetween(a, b, 0.5f);
    // 45 degrees: cos and sin 0.7071 give 2896, not the element-wise 2048.
    EXPECT_EQ(element(half, 0, 0), 2896);
    EXPECT_EQ(element(half, 0, 1), -2896);
    EXPECT_EQ(element(half, 1, 0), 2896);
    EXPECT_EQ(element(half, 1, 1), 2896);
    EXPECT_EQ(element(half, 2, 2), 4096);
    const RotationWords flat = psx::present::elementsBetween(a, b, 0.5f);
    EXPECT_EQ(element(flat, 0, 0), 2048);
    EXPECT_EQ(psx::present::rotationBetween(a, b, 0.0f), a);
    EXPECT_EQ(psx::present::rotationBetween(a, b, 1.0f), b);
    // A t below 0 is held at the older rotation, unlike the translation in blendGteControl, which
    // extrapolates.
    EXPECT_EQ(psx::present::rotationBetween(a, b, -1.0f), a);
}

// The length does not move gradually from 2 to 3: at t = 0.1 it is already 3, not 2.1. Only t = 0
// still returns the older rows with length 2.
TEST(GteTransform, ScaledRowsTakeTheNewerLengthStrictlyBetween) {
    const RotationWords a = psx::present::encodeRotation(turnZ(0, 2.0));
    const RotationWords b = psx::present::encodeRotation(turnZ(60, 3.0));
    for (float t : {0.1f, 0.25f, 0.5f, 0.9f}) {
        SCOPED_TRACE(t);
        const Matrix3 m = psx::present::decodeRotation(psx::present::scaledRowsBetween(a, b, t));
        for (int i = 0; i < 3; ++i) {
            const double length = std::sqrt(m[i][0] * m[i][0] + m[i][1] * m[i][1] + m[i][2] * m[i][2]);
            // Rounding moves each element by up to half a unit, so a row's length can be off by
            // about 0.87 units of 1/4096; two units leave room for the rounding already in the
            // encoded input.
            EXPECT_NEAR(length, 3.0, 2.0 / 4096);
        }
    }
    EXPECT_EQ(psx::present::scaledRowsBetween(a, b, 0.0f), a);
    EXPECT_EQ(psx::present::scaledRowsBetween(a, b, 1.0f), b);
}

// A zero row has no direction to normalise, a singular matrix is not a rotation, and no continuous
// turn leads from a matrix to its mirror image. In each case the result must equal elementsBetween
// word for word.
TEST(GteTransform, DegenerateInputFallsBackElementWise) {
    struct Case {
        const char* name;
        Matrix3 before, after;
        // Chooses the function under test: scaledRowsBetween when true, rotationBetween when
        // false.
        bool scaled;
    };
    Matrix3 zeroRow = identity();
    zeroRow[1] = {0, 0, 0};
    Matrix3 mirrored = identity();
    mirrored[2][2] = -1;
    const Case cases[] = {
        {"a row of length 0", zeroRow, turnZ(30), true},
        {"a singular matrix", zeroRow, turnZ(30), false},
        {"handedness differs", identity(), mirrored, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RotationWords a = psx::present::encodeRotation(c.before);
        const RotationWords b = psx::present::encodeRotation(c.after);
        // t = 0.25 lies away from both ends, so the exact-end results cannot stand in for the
        // fallback. In the mirrored case (2,2) goes from 4096 to -4096 and becomes 2048.
        const RotationWords blended = c.scaled ? psx::present::scaledRowsBetween(a, b, 0.25f)
                                               : psx::present::rotationBetween(a, b, 0.25f);
        EXPECT_EQ(blended, psx::present::elementsBetween(a, b, 0.25f));
    }
}

TEST(GteTransform, TheViewTranslationIsExactAtBothEnds) {
    psx::present::ViewTransform before{psx::present::encodeRotation(turnZ(10)), {100, -200, 3000}};
    psx::present::ViewTransform after{psx::present::encodeRotation(turnZ(80)), {-150, 400, 2500}};
    // The ends are the two translations as given: neither goes through the blend's arithmetic.
    const RotationWords r0 = psx::present::rotationBetween(before.rotation, after.rotation, 0.0f);
    const RotationWords r1 = psx::present::rotationBetween(before.rotation, after.rotation, 1.0f);
    EXPECT_EQ(psx::present::viewTranslationBetween(before, after, r0, 0.0f), before.translation);
    EXPECT_EQ(psx::present::viewTranslationBetween(before, after, r1, 1.0f), after.translation);
    // A pure turn about the viewpoint: the viewpoint stays where it is in between.
    psx::present::ViewTransform still{psx::present::encodeRotation(identity()), {0, 0, 1000}};
    // A turn about z leaves the vector (0, 0, 1000) unchanged, so the same translation with either
    // rotation describes the same viewpoint.
    psx::present::ViewTransform turned{psx::present::encodeRotation(turnZ(90)), {0, 0, 1000}};
    const RotationWords half = psx::present::rotationBetween(still.rotation, turned.rotation, 0.5f);
    const auto mid = psx::present::viewTranslationBetween(still, turned, half, 0.5f);
    EXPECT_EQ(mid, (std::array<std::int32_t, 3>{0, 0, 1000}));
}

TEST(GteTransform, ControlBlocksBlendTheTransformAndKeepTheRest) {
    psx::present::GteControlBlock before{}, after{};
    const RotationWords a = psx::present::encodeRotation(identity());
    const RotationWords b = psx::present::encodeRotation(turnZ(90));
    std::copy(a.begin(), a.end(), before.begin());
    std::copy(b.begin(), b.end(), after.begin());
    // Registers hold signed values as unsigned words. Blended as unsigned, -10 and 10 would meet
    // near 2147483648 instead of at 0.
    before[5] = static_cast<std::uint32_t>(-10);
    after[5] = 10;
    before[6] = 1;
    after[6] = 2; // 1.5 -> 2 (ties to even)
    before[7] = 3;
    after[7] = 4; // 3.5 -> 4
    // A blend of 7 and 9 would give 8, so the 9 expected below shows the register was taken whole
    // from the newer block.
    before[24] = 7;
    after[24] = 9;
    const psx::present::GteControlBlock mid = psx::present::blendGteControl(before, after, 0.5f);
    // 2896 rather than 2048 shows that the block's first five words went through the rotation
    // blend, not the element-wise one.
    EXPECT_EQ(element(RotationWords{mid[0], mid[1], mid[2], mid[3], mid[4]}, 0, 0), 2896);
    EXPECT_EQ(mid[5], 0u);
    EXPECT_EQ(mid[6], 2u);
    EXPECT_EQ(mid[7], 4u);
    EXPECT_EQ(mid[24], 9u) << "registers past the transform come from the newer block";
}

TEST(GteTransform, ElementWiseBlendsRoundHalvesToEven) {
    struct Case {
        std::int32_t before, after, expected;
    };
    // At t = 0.5 every case is a tie; rounding halves away from zero would give the other neighbour in
    // each but 1 to 2, where both give 2.
    const Case cases[] = {{0, 1, 0}, {1, 2, 2}, {2, 3, 2}, {-3, -2, -2}, {-1, 0, 0}, {-32768, 32767, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " to " << c.after);
        psx::present::GteControlBlock before{}, after{};
        before[5] = static_cast<std::uint32_t>(c.before);
        after[5] = static_cast<std::uint32_t>(c.after);
        EXPECT_EQ(static_cast<std::int32_t>(psx::present::blendGteControl(before, after, 0.5f)[5]), c.expected);
        // Every 16-bit half of the rotation words, word 4's upper half included.
        const auto pair = [](std::int32_t v) {
            // Keeps the low 16 bits, so -2 becomes 0xFFFE and the word 0xFFFEFFFE, with no sign
            // bits spilling into the other half.
            const auto h = static_cast<std::uint16_t>(v);
            return std::uint32_t{h} << 16 | h;
        };
        const RotationWords a{pair(c.before), pair(c.before), pair(c.before), pair(c.before), pair(c.before)};
        const RotationWords b{pair(c.after), pair(c.after), pair(c.after), pair(c.after), pair(c.after)};
        const RotationWords mid = psx::present::elementsBetween(a, b, 0.5f);
        // Word 4's upper half is blended as a value of its own: 1 to 2 must give 0x00020002, where
        // sign-extending the low half would give 0x00000002.
        for (std::uint32_t word : mid) EXPECT_EQ(word, pair(c.expected));
    }
}

// A translation whose blend lies past the signed 32-bit range saturates at the range's end: converting the
// value as it is has no defined result (on x86 it turns a large positive translation into the most
// negative one). blendGteControl takes any t; the view translation takes any blended rotation.
TEST(GteTransform, ATranslationPastTheSigned32BitRangeSaturates) {
    constexpr std::int32_t kMax = 2147483647;
    // Written as a subtraction because 2147483648 does not fit a 32-bit int and the minus sign
    // applies only after the literal is read.
    constexpr std::int32_t kMin = -2147483647 - 1;
    struct Case {
        const char* name;
        std::int32_t before, after;
        float t;
        std::int32_t expected;
    };
    // The distance between the two ends is 4294967295, itself too large for 32 bits. From kMin at
    // t = 2 the blend reaches about 6.4 billion and stops at kMax. The last case extrapolates
    // without saturating: -100 + 1.5 * 200 = 200.
    const Case blends[] = {
        {"extrapolated past the top", kMin, kMax, 2.0f, kMax},
        {"extrapolated below the start", kMax, kMin, -1.0f, kMax},
        {"extrapolated past the bottom", kMax, kMin, 2.0f, kMin},
        {"inside the range", -100, 100, 1.5f, 200},
    };
    for (const Case& c : blends) {
        SCOPED_TRACE(c.name);
        psx::present::GteControlBlock before{}, after{};
        // Registers 5 to 7 are the translation, and each component has to saturate by itself.
        for (int i = 5; i < 8; ++i) {
            before[i] = static_cast<std::uint32_t>(c.before);
            after[i] = static_cast<std::uint32_t>(c.after);
        }
        const psx::present::GteControlBlock mid = psx::present::blendGteControl(before, after, c.t);
        for (int i = 5; i < 8; ++i) EXPECT_EQ(static_cast<std::int32_t>(mid[i]), c.expected) << i;
    }

    // Both views unturned at the same translation T; a blended rotation of the largest 4.12 scale
    // (32767 / 4096) gives T + 32767 / 4096 * T - T, nearly eight times T.
    const RotationWords unit = psx::present::encodeRotation(identity());
    // 8.0 * 4096 is 32768, one past the maximum, so the diagonal is clamped to 32767.
    const RotationWords eightfold = psx::present::encodeRotation(turnZ(0, 8.0));
    struct ViewCase {
        const char* name;
        std::int32_t translation;
        std::int32_t expected;
    };
    // The near case stays in range, 4096 * 32767 / 4096 = 32767, and so checks the scaling itself;
    // the far ones come to about eight times the 32-bit limit.
    const ViewCase views[] = {
        {"far positive", kMax, kMax},
        {"far negative", kMin, kMin},
        {"near", 4096, 32767},
    };
    for (const ViewCase& c : views) {
        SCOPED_TRACE(c.name);
        const psx::present::ViewTransform view{unit, {c.translation, c.translation, c.translation}};
        // The rotation is an argument of its own and need not lie between those of the two views.
        // t = 0.5 keeps the call off the ends, where the translation is returned as given.
        const auto mid = psx::present::viewTranslationBetween(view, view, eightfold, 0.5f);
        EXPECT_EQ(mid, (std::array<std::int32_t, 3>{c.expected, c.expected, c.expected}));
    }
}

TEST(GteTransform, TheRegisterBlockIsWrittenWithoutTheFlagRegister) {
    GuestMachine machine;
    psx::cpu::Gte& gte = machine.core().gte;
    psx::present::GteControlBlock block = psx::present::readGteControl(gte);
    const std::uint32_t flag = block[31];
    // A different value for each register, so one written to the wrong index would not read back
    // as expected.
    for (std::uint32_t i = 0; i < 31; ++i) block[i] = 0x100 + i;
    // Flipping the top bit guarantees that the block disagrees with the machine's flag register;
    // if the write included register 31, the unchanged value expected below would be at risk.
    block[31] = flag ^ 0x80000000u;
    psx::present::writeGteControl(gte, block);
    const psx::present::GteControlBlock back = psx::present::readGteControl(gte);
    EXPECT_EQ(back[31], flag);
    EXPECT_EQ(back[24], block[24]);
    EXPECT_EQ(back[0], block[0]);
}

} // namespace gte_transform_cases
} // namespace zentrix::test
