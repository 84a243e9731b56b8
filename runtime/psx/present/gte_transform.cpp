/*
 * Unpacks GTE rotation words into matrices of doubles, blends two such states at a fraction t and
 * packs the result again. rotationBetween and scaledRowsBetween interpolate as rotations and fall
 * back to elementsBetween, a plain blend of each element, when no rotation can be found.
 * viewTranslationBetween needs the rotation already blended for the same t, so the rotation comes
 * first. blendGteControl does this for a whole control block, with its translation blended
 * linearly. At t of 0 or 1 the rotation functions other than elementsBetween return the end
 * itself, bit for bit.
 */
#include "psx/present/gte_transform.h"

#include "tallow/rotation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace psx::present {

namespace {

constexpr double kOne = 4096.0;

// The 16-bit cast restores the sign, so 0xF000 is -4096, which is -1.0 once divided by kOne.
std::int16_t half(std::uint32_t word, bool high) {
    return static_cast<std::int16_t>(high ? word >> 16 : word & 0xFFFF);
}

// The word and the 16-bit half (0 low, 1 high) of each element, row by row.
constexpr int kSlots[9][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}};

std::int16_t quantise(double value) {
    const double scaled = std::round(value * kOne); // halves away from zero
    // Clamped because 16 bits hold only -8 to just under 8: 8.0 scales to 32768 and is stored as
    // 32767 instead of wrapping to -8.
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Rounded to nearest with ties to even, as the default floating-point rounding does.
double blendEven(double a, double b, float t) {
    // A tie such as 0.5 gives 0 and 1.5 gives 2, whereas quantise would round 0.5 up to 1.
    return std::nearbyint(a + (b - a) * static_cast<double>(t));
}

bool identical(const RotationWords& a, const RotationWords& b) {
    return std::memcmp(a.data(), b.data(), sizeof(std::uint32_t) * a.size()) == 0;
}

tallow::rotation::Matrix3 toTallow(const Matrix3& m) {
    tallow::rotation::Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
    return r;
}

// The Euclidean length of a row, scaled first so that squaring neither overflows nor underflows.
double rowLength(const std::array<double, 3>& row) {
    // The scale is a power of two, so it adds no rounding to ordinary values. A largest element of
    // 2^600 becomes 2^68, whose square fits, while 2^1200 would overflow. A zero row gives 0,
    // which scaledRowsBetween tests for.
    double largest = 0;
    for (double v : row) largest = std::max(largest, std::fabs(v));
    double scale = 1.0;
    if (largest > std::ldexp(1.0, 512))
        scale = std::ldexp(1.0, -532);
    else if (largest > 0 && largest < std::ldexp(1.0, -512))
        scale = std::ldexp(1.0, 532);
    double sum = 0;
    for (double v : row) sum += (v * scale) * (v * scale);
    return std::sqrt(sum) / scale;
}

std::array<double, 3> multiply(const Matrix3& m, const std::array<double, 3>& v) {
    std::array<double, 3> r{};
    for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

// For a pure rotation the transpose is the inverse, so this undoes multiply.
std::array<double, 3> multiplyTransposed(const Matrix3& m, const std::array<double, 3>& v) {
    std::array<double, 3> r{};
    for (int i = 0; i < 3; ++i) r[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
    return r;
}

} // namespace

GteControlBlock readGteControl(const psx::cpu::Gte& gte) {
    const psx::cpu::GteRawState raw = gte.saveRaw();
    GteControlBlock block{};
    // The raw state holds the control registers after the 32 data registers.
    std::copy(raw.registers + 32, raw.registers + 64, block.begin());
    return block;
}

void writeGteControl(psx::cpu::Gte& gte, const GteControlBlock& block) {
    // Stops before control register 31, the GTE's flag register, so writing back a block that was
    // read does not restore the flags.
    for (std::uint32_t i = 0; i < 31; ++i) gte.writeControl(i, block[i]);
}

Matrix3 decodeRotation(const RotationWords& words) {
    Matrix3 m{};
    for (int e = 0; e < 9; ++e)
        m[e / 3][e % 3] = half(words[kSlots[e][0]], kSlots[e][1] != 0) / kOne;
    return m;
}

RotationWords encodeRotation(const Matrix3& m) {
    RotationWords words{};
    for (int e = 0; e < 9; ++e) {
        const auto value = static_cast<std::uint16_t>(quantise(m[e / 3][e % 3]));
        // The halves are ORed into words that start at zero, and the unsigned 16-bit value keeps a
        // negative low element from spilling into the high half.
        words[kSlots[e][0]] |= kSlots[e][1] != 0 ? std::uint32_t{value} << 16 : value;
    }
    // The ninth element has a word to itself and is sign-extended over it: -1.0 is packed as
    // 0xF000 and becomes 0xFFFFF000.
    words[4] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(words[4] & 0xFFFF)));
    return words;
}

// Blends each 16-bit half on its own: 4096 and 0 at t = 0.25 give 3072. With t in 0..1 the value
// stays between its two ends, so it fits the half again. The result need not be a rotation, since
// rows may shrink on the way.
RotationWords elementsBetween(const RotationWords& before, const RotationWords& after, float t) {
    RotationWords words{};
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::uint32_t word = 0;
        for (bool high : {false, true}) {
            const double value = blendEven(half(before[w], high), half(after[w], high), t);
            const auto bits = static_cast<std::uint16_t>(static_cast<std::int32_t>(value));
            word |= high ? std::uint32_t{bits} << 16 : bits;
        }
        words[w] = word;
    }
    return words;
}

RotationWords rotationBetween(const RotationWords& before, const RotationWords& after, float t) {
    if (t <= 0) return before;
    // Equal ends are returned as they are, which spares them the rounding of a decode and encode.
    if (t >= 1 || identical(before, after)) return after;
    const std::optional<tallow::rotation::Matrix3> r =
        tallow::rotation::between(toTallow(decodeRotation(before)), toTallow(decodeRotation(after)), t);
    if (!r) return elementsBetween(before, after, t);
    Matrix3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = (*r)[i][j];
    return encodeRotation(m);
}

// Blends matrices whose rows carry a scale. Each row is divided by its length, the unit rows are
// interpolated as a rotation, and the lengths are multiplied back in.
RotationWords scaledRowsBetween(const RotationWords& before, const RotationWords& after, float t) {
    if (t <= 0) return before;
    if (t >= 1 || identical(before, after)) return after;
    Matrix3 a = decodeRotation(before);
    Matrix3 b = decodeRotation(after);
    std::array<double, 3> scales{};
    for (int i = 0; i < 3; ++i) {
        const double la = rowLength(a[i]);
        const double lb = rowLength(b[i]);
        // A zero row has no direction and could not be divided by its length, so the whole matrix
        // is blended by element.
        if (la == 0 || lb == 0) return elementsBetween(before, after, t);
        for (int j = 0; j < 3; ++j) {
            a[i][j] /= la;
            b[i][j] /= lb;
        }
        // The scale is taken from `after` and not blended: with row lengths 1 and 2, the
        // interpolated unit row is multiplied by 2 at any t between the ends.
        scales[i] = lb;
    }
    const std::optional<tallow::rotation::Matrix3> r = tallow::rotation::between(toTallow(a), toTallow(b), t);
    if (!r) return elementsBetween(before, after, t);
    Matrix3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = (*r)[i][j] * scales[i];
    return encodeRotation(m);
}

// Blends the translation so that the viewpoint, not the translation itself, moves in a straight
// line. With z = 100 at both ends and a half turn about y between them, the viewpoints lie on
// opposite sides of the origin, so t = 0.5 gives z = 0 where a linear blend would stay at 100.
std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& before, const ViewTransform& after,
                                                   const RotationWords& blended, float t) {
    if (t <= 0) return before.translation;
    if (t >= 1) return after.translation;
    const double tt = t;
    const Matrix3 r0 = decodeRotation(before.rotation);
    const Matrix3 r1 = decodeRotation(after.rotation);
    const Matrix3 rt = decodeRotation(blended);
    const std::array<double, 3> t0 = {double(before.translation[0]), double(before.translation[1]),
                                      double(before.translation[2])};
    const std::array<double, 3> t1 = {double(after.translation[0]), double(after.translation[1]),
                                      double(after.translation[2])};
    // Turning a translation back through its rotation gives the viewpoint, negated, in world axes.
    const std::array<double, 3> c0 = multiplyTransposed(r0, t0);
    const std::array<double, 3> c1 = multiplyTransposed(r1, t1);
    std::array<double, 3> ct{};
    for (int i = 0; i < 3; ++i) ct[i] = c0[i] + (c1[i] - c0[i]) * tt;
    const std::array<double, 3> rtct = multiply(rt, ct);
    const std::array<double, 3> r0c0 = multiply(r0, c0);
    const std::array<double, 3> r1c1 = multiply(r1, c1);
    std::array<std::int32_t, 3> result{};
    for (int i = 0; i < 3; ++i) {
        // For exact rotations the first and last parts cancel and leave rt * ct. Decoded rotations
        // are rounded, so r0 * c0 is not quite t0; subtracting that blended error makes the result
        // run smoothly into t0 and t1 as t nears the ends.
        const double value = t0[i] + (t1[i] - t0[i]) * tt + rtct[i] - (r0c0[i] + (r1c1[i] - r0c0[i]) * tt);
        // A blended rotation of larger scale than either end can carry the value past 32 bits, where the
        // conversion has no defined result (x86 gives the most negative value for every overflow).
        result[i] = static_cast<std::int32_t>(std::clamp(std::nearbyint(value), -2147483648.0, 2147483647.0));
    }
    return result;
}

GteControlBlock blendGteControl(const GteControlBlock& before, const GteControlBlock& after, float t) {
    // Starting from `after` means that whatever is not blended below, from register 8 on, comes
    // from it whole.
    GteControlBlock block = after;
    RotationWords a{}, b{};
    std::copy(before.begin(), before.begin() + 5, a.begin());
    std::copy(after.begin(), after.begin() + 5, b.begin());
    const RotationWords r = rotationBetween(a, b, t);
    std::copy(r.begin(), r.end(), block.begin());
    for (int i = 5; i < 8; ++i) {
        // Read as signed so that a blend may cross zero: 0xFFFFFFFE (-2) and 2 at t = 0.5 give 0.
        // Unlike these three translation words, the rotation stops at its ends when t leaves 0..1.
        const double x = static_cast<std::int32_t>(before[i]);
        const double y = static_cast<std::int32_t>(after[i]);
        // A t outside 0..1 extrapolates, possibly past 32 bits, where the conversion has no defined result.
        block[i] = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(std::clamp(blendEven(x, y, t), -2147483648.0, 2147483647.0)));
    }
    return block;
}

} // namespace psx::present
