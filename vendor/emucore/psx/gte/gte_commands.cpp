// The commands of the geometry coprocessor: fixed point with 44-bit accumulators, saturation and the flag
// register, bit-exact. The console's arithmetic wraps, which C++ leaves undefined for signed types, so
// products are formed where they cannot overflow, sums in 64 bits, and left shifts of signed values that may
// pass the top bit go through unsigned helpers.
#include "emucore/psx/gte/gte.h"

#include "emucore/psx/gte/gte_internal.h"

#include <bit>
#include <cstdint>
#include <limits>

using gte_detail::current;
using gte_detail::sext16;

uint8_t DivTable[257];

namespace {

// FLAG bits.
constexpr uint32_t kFlagError = 0x80000000u;
constexpr uint32_t kFlagErrorMask = 0x7F87E000u;
constexpr uint32_t kFlagSzOtz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagMac0Positive = 1u << 16;
constexpr uint32_t kFlagMac0Negative = 1u << 15;
constexpr uint32_t kFlagIr0 = 1u << 12;

constexpr int32_t kCyclesRTPS = 14, kCyclesNCLIP = 7, kCyclesOP = 5, kCyclesDPCS = 7, kCyclesINTPL = 7;
constexpr int32_t kCyclesMVMVA = 7, kCyclesNCDS = 18, kCyclesCDP = 12, kCyclesNCDT = 43, kCyclesDCPL = 7;
constexpr int32_t kCyclesNCCS = 16, kCyclesCC = 10, kCyclesNCS = 13, kCyclesNCT = 29, kCyclesSQR = 4;
constexpr int32_t kCyclesDPCT = 16, kCyclesAVSZ = 4, kCyclesRTPT = 22, kCyclesGP = 4, kCyclesNCCT = 38;

constexpr int64_t kMacMax = 0x7FFFFFFFFFFLL;  // 2^43 - 1
constexpr int64_t kMacMin = -0x80000000000LL; // -2^43

inline int64_t shl(int64_t v, int n) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(v);
}
inline int64_t sext44(int64_t v) {
    return shl(v, 20) >> 20;
}

constexpr uint8_t buildDivEntry(uint32_t d) {
    uint32_t x = 512;
    for (int i = 0; i < 4; ++i)
        x = (x * (0x80000u - (d >> 7) * x)) >> 18;
    return static_cast<uint8_t>(((x + 1) >> 1) - 0x101);
}

// Everything one command needs, kept in locals; the flags go to the block when the command ends.
struct Cmd {
    GteRegs* g;
    uint32_t* dr;
    uint32_t* cr;
    uint32_t flags;
    int s;   // result shift: 12 with sf, else 0
    bool lm; // IR lower bound 0 instead of -0x8000

    int32_t ir(int k) const { return sext16(dr[GTE_IR0 + k]); } // k = 0 for IR0
    int32_t mac(int k) const { return static_cast<int32_t>(dr[GTE_MAC0 + k]); }
    void setMac(int k, int64_t v) { dr[GTE_MAC0 + k] = static_cast<uint32_t>(v); }
    int32_t colour(uint32_t word, int k) const { return static_cast<int32_t>((word >> (8 * k)) & 0xFF); }
    int32_t farColour(int k) const { return static_cast<int32_t>(cr[GTE_RFC + k]); }

    // Each limit is one unsigned range test on the common path; flagging and clamping sit on the rare one.
    static bool outside(int64_t v, int64_t lo, int64_t hi) {
        return static_cast<uint64_t>(v - lo) > static_cast<uint64_t>(hi - lo);
    }
    int64_t accumulate44(int k, int64_t v, int64_t max) {
        if (outside(v, kMacMin, max)) [[unlikely]] {
            flags |= v > 0 ? 1u << (30 - k) : 1u << (27 - k);
            return sext44(v);
        }
        return v;
    }
    // 44-bit accumulator step of the matrix products.
    int64_t A_MV(int k, int64_t v) { return accumulate44(k, v, kMacMax); }
    // The same with the positive bound one lower, as the interpolations flag it.
    int64_t i64_to_i44(int k, int64_t v) { return accumulate44(k, v, kMacMax - 1); }
    int64_t F(int64_t v) {
        if (outside(v, -0x80000000LL, 0x7FFFFFFFLL)) [[unlikely]]
            flags |= v < 0 ? kFlagMac0Negative : kFlagMac0Positive;
        return v;
    }
    int32_t clampFlag(int64_t v, int32_t lo, int32_t hi, uint32_t flag) {
        if (outside(v, lo, hi)) [[unlikely]] {
            flags |= flag;
            return v < lo ? lo : hi;
        }
        return static_cast<int32_t>(v);
    }
    int32_t saturate16(int k, int64_t v, bool lowerZero) {
        return clampFlag(v, lowerZero ? 0 : -0x8000, 0x7FFF, 1u << (24 - k));
    }
    int32_t sat(int k, int64_t v) { return saturate16(k, v, false); }
    void MAC_to_IR() {
        for (int k = 0; k < 3; ++k)
            dr[GTE_IR1 + k] = static_cast<uint32_t>(saturate16(k, mac(k + 1), lm));
    }
    uint32_t Lm_C(int k, int32_t v) { return static_cast<uint32_t>(clampFlag(v, 0, 255, 1u << (21 - k))); }
    void MAC_to_RGB_FIFO() {
        const uint32_t r = Lm_C(0, mac(1) >> 4), g = Lm_C(1, mac(2) >> 4), b = Lm_C(2, mac(3) >> 4);
        dr[GTE_RGB0] = dr[GTE_RGB1];
        dr[GTE_RGB1] = dr[GTE_RGB2];
        dr[GTE_RGB2] = r | g << 8 | b << 16 | (dr[GTE_RGBC] & 0xFF000000u);
    }
    uint32_t Lm_D(int64_t v) { return static_cast<uint32_t>(clampFlag(v, 0, 0xFFFF, kFlagSzOtz)); }
    int32_t Lm_G(int k, int32_t v) { return clampFlag(v, -0x400, 0x3FF, 1u << (14 - k)); }
    int32_t Lm_H(int64_t v) { return clampFlag(v, 0, 0x1000, kFlagIr0); }
    uint32_t i64_to_otz() {
        if (flags & kFlagMac0Negative) {
            flags |= kFlagSzOtz;
            return 0;
        }
        if (flags & kFlagMac0Positive) {
            flags |= kFlagSzOtz;
            return 0xFFFF;
        }
        return Lm_D(mac(0) >> 12);
    }

    // Matrix selection: 0 RT, 1 LLM, 2 LCM, 3 the composite matrix.
    void matrix(int mx, int32_t m[3][3]) const {
        if (mx == 3) {
            const int32_t r = colour(dr[GTE_RGBC], 0) << 4;
            const int32_t rt13 = sext16(cr[GTE_RT + 1]), rt22 = sext16(cr[GTE_RT + 2]);
            m[0][0] = -r, m[0][1] = r, m[0][2] = ir(0);
            m[1][0] = m[1][1] = m[1][2] = rt13;
            m[2][0] = m[2][1] = m[2][2] = rt22;
            return;
        }
        const uint32_t* w = cr + 8 * mx;
        for (int e = 0; e < 9; ++e)
            m[e / 3][e % 3] = sext16(w[e >> 1] >> (16 * (e & 1)));
    }
    // Vector selection: V0, V1, V2 or (IR1, IR2, IR3).
    void vector(int v, int32_t out[3]) const {
        if (v == 3) {
            for (int k = 0; k < 3; ++k)
                out[k] = ir(k + 1);
            return;
        }
        out[0] = sext16(dr[2 * v]);
        out[1] = sext16(dr[2 * v] >> 16);
        out[2] = sext16(dr[2 * v + 1]);
    }

    // Whether a vector added to the products, shifted left by 12, keeps every step of the accumulator inside
    // 44 bits: each product of two 16-bit values is at most 2^30 in magnitude, so with -2^30 <= v < 2^30 the
    // sum stays under 2^42 + 3 * 2^30 and no step can flag or wrap.
    bool quietVector(int cv) const {
        if (cv == 3) return true;
        const uint32_t* w = cr + 8 * cv + 5;
        return ((w[0] + 0x40000000u) | (w[1] + 0x40000000u) | (w[2] + 0x40000000u)) < 0x80000000u;
    }
    static int64_t products(const int32_t (&row)[3], const int32_t (&x)[3]) {
        return int64_t{row[0] * x[0]} + int64_t{row[1] * x[1]} + int64_t{row[2] * x[2]};
    }

    // cv: 0 TR, 1 BK, 2 FC, 3 none.
    void MultiplyMatrixByVector(int mx, int v, int cv) {
        int32_t m[3][3], x[3];
        matrix(mx, m);
        vector(v, x);
        if (cv != 2 && quietVector(cv)) {
            for (int k = 0; k < 3; ++k) {
                const int64_t acc = cv == 3 ? 0 : shl(static_cast<int32_t>(cr[8 * cv + 5 + k]), 12);
                setMac(k + 1, (acc + products(m[k], x)) >> s);
            }
            MAC_to_IR();
            return;
        }
        for (int k = 0; k < 3; ++k) {
            int64_t acc = cv == 3 ? 0 : shl(static_cast<int32_t>(cr[8 * cv + 5 + k]), 12);
            acc = A_MV(k, acc + m[k][0] * x[0]);
            if (cv == 2) {
                // The far colour and the first product only reach the flags, never the result.
                const int32_t t = wrap32(acc >> s);
                if (t < -0x8000 || t > 0x7FFF) flags |= 1u << (24 - k);
                acc = 0;
            }
            acc = A_MV(k, acc + m[k][1] * x[1]);
            acc = A_MV(k, acc + m[k][2] * x[2]);
            setMac(k + 1, acc >> s);
        }
        MAC_to_IR();
    }

    // The projection's transform: RT x Vv + TR. Depth and the IR3 flag always use the shift 12.
    void MultiplyMatrixByVector_PT(int v) {
        int32_t m[3][3], x[3];
        matrix(0, m);
        vector(v, x);
        int64_t acc[3];
        const bool quiet = quietVector(0);
        for (int k = 0; k < 3; ++k) {
            int64_t a = shl(static_cast<int32_t>(cr[GTE_TRX + k]), 12);
            if (quiet) {
                a += products(m[k], x);
            } else {
                a = A_MV(k, a + m[k][0] * x[0]);
                a = A_MV(k, a + m[k][1] * x[1]);
                a = A_MV(k, a + m[k][2] * x[2]);
            }
            acc[k] = a;
            setMac(k + 1, a >> s);
        }
        dr[GTE_IR1] = static_cast<uint32_t>(saturate16(0, mac(1), lm));
        dr[GTE_IR2] = static_cast<uint32_t>(saturate16(1, mac(2), lm));
        const int64_t z = acc[2] >> 12;
        if (z < -0x8000 || z > 0x7FFF) flags |= 1u << 22;
        const int32_t lower = lm ? 0 : -0x8000;
        const int32_t mac3 = mac(3);
        dr[GTE_IR3] = static_cast<uint32_t>(mac3 < lower ? lower : (mac3 > 0x7FFF ? 0x7FFF : mac3));
        dr[GTE_SZ0] = dr[GTE_SZ1];
        dr[GTE_SZ1] = dr[GTE_SZ2];
        dr[GTE_SZ2] = dr[GTE_SZ3];
        dr[GTE_SZ3] = Lm_D(z);
    }

    uint32_t Divide() {
        uint32_t n = cr[GTE_H] & 0xFFFF;
        uint32_t d = dr[GTE_SZ3] & 0xFFFF;
        if (2 * d <= n) {
            flags |= kFlagDivide;
            return 0x1FFFF;
        }
        const int m = std::countl_zero(static_cast<uint16_t>(d));
        n <<= m;
        d <<= m;
        // Reciprocal of d (bit 15 set) from the seed table and one refinement step.
        const uint32_t u = DivTable[((d & 0x7FC0) + 0x40) >> 7] + 0x101u;
        const int32_t t = (0x80 - static_cast<int32_t>(u * d)) >> 8;
        const uint32_t r = (static_cast<uint32_t>(0x20000 + t) * u + 0x80) >> 8;
        const uint64_t q = (uint64_t{r} * n + 0x8000) >> 16;
        return q < 0x1FFFF ? static_cast<uint32_t>(q) : 0x1FFFFu;
    }

    void TransformXY(uint32_t q, float ratio, float pz) {
        const int32_t ir1 = ir(1), ir2 = ir(2);
        const auto ofx = static_cast<int32_t>(cr[GTE_OFX]), ofy = static_cast<int32_t>(cr[GTE_OFY]);
        const int64_t ax = F(int64_t{ofx} + int64_t{ir1} * q);
        const int64_t ay = F(int64_t{ofy} + int64_t{ir2} * q);
        const int32_t sx = Lm_G(0, wrap32(ax >> 16));
        const int32_t sy = Lm_G(1, wrap32(ay >> 16));
        dr[GTE_SXY0] = dr[GTE_SXY1];
        dr[GTE_SXY1] = dr[GTE_SXY2];
        dr[GTE_SXY2] = dr[GTE_SXYP] = static_cast<uint32_t>(sy) << 16 | (static_cast<uint32_t>(sx) & 0xFFFF);
        if (gte_isolated_depth > 0) return;
        constexpr float kOffsetScale = 1.0f / 65536.0f;
        const float px = static_cast<float>(static_cast<double>(static_cast<float>(ir1) * ratio) +
                                            static_cast<double>(static_cast<float>(ofx) * kOffsetScale));
        const float py = static_cast<float>(ir2) * ratio + static_cast<float>(ofy) * kOffsetScale;
        // The precise-point hook, inlined: the command's block is the current block.
        gte_detail::pushPrecise(g, clampScreen(px), clampScreen(py), pz);
    }
    // max(-1024, min(v, 1023)) where a comparison with NaN yields its bound, so NaN becomes 1023.
    static float clampScreen(float v) {
        v = v < 1023.0f ? v : 1023.0f;
        return v > -1024.0f ? v : -1024.0f;
    }

    void TransformDQ(uint32_t q) {
        const int64_t d = F(int64_t{static_cast<int32_t>(cr[GTE_DQB])} + int64_t{sext16(cr[GTE_DQA])} * q);
        setMac(0, d);
        dr[GTE_IR0] = static_cast<uint32_t>(Lm_H(d >> 12));
    }

    // One perspective transform with its division and screen push; returns the quotient.
    uint32_t project(int v) {
        MultiplyMatrixByVector_PT(v);
        const uint32_t q = Divide();
        const float h = static_cast<float>(cr[GTE_H] & 0xFFFF);
        const float sz3 = static_cast<float>(dr[GTE_SZ3] & 0xFFFF);
        const float half = 0.5f * h;
        const float pz = half > sz3 ? half : sz3;
        // H = 0 with SZ3 = 0 is 0 / 0: the point is not a number and clamps to the screen's edge.
        const float ratio = pz > 0.0f ? h / pz : std::numeric_limits<float>::quiet_NaN();
        TransformXY(q, ratio, pz);
        return q;
    }

    // MAC(k+1) <- ((c_k << 4) x IR(k+1)) >> s, the colour of RGBC modulating the IR vector.
    void colourTimesIr() {
        const uint32_t rgbc = dr[GTE_RGBC];
        for (int k = 0; k < 3; ++k)
            setMac(k + 1, ((colour(rgbc, k) << 4) * ir(k + 1)) >> s);
    }

    void lightTransforms(int v) {
        MultiplyMatrixByVector(1, v, 3); // LLM x Vv
        MultiplyMatrixByVector(2, 3, 1); // LCM x IR + BK
    }

    void NormColor(int v) {
        lightTransforms(v);
        MAC_to_RGB_FIFO();
    }
    void NormColorDepthCue(int v) {
        lightTransforms(v);
        DCPL();
    }
    void NCC(int v) {
        lightTransforms(v);
        colourTimesIr();
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }
    void CC() {
        MultiplyMatrixByVector(2, 3, 1);
        colourTimesIr();
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }

    // The interpolations hold (FC << 12) - x, shifted by sf, in a 32-bit register before saturating it to
    // IR: without sf a step past 2^31 wraps there, and saturates with the sign it wrapped to.
    void DCPL() {
        const uint32_t rgbc = dr[GTE_RGBC];
        const int32_t ir0 = ir(0);
        for (int k = 0; k < 3; ++k) {
            const int32_t p = (colour(rgbc, k) << 4) * ir(k + 1);
            const int64_t t = i64_to_i44(k, shl(farColour(k), 12) - p) >> s;
            setMac(k + 1, wrap32(int64_t{p} + ir0 * sat(k, wrap32(t))) >> s);
        }
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }
    // Depth cue of one colour word toward the far colour.
    void DPC(uint32_t rgb) {
        const int32_t ir0 = ir(0);
        for (int k = 0; k < 3; ++k) {
            const int64_t c = shl(colour(rgb, k), 16);
            const int64_t t = i64_to_i44(k, shl(farColour(k), 12) - c) >> s;
            setMac(k + 1, (c + ir0 * sat(k, wrap32(t))) >> s);
        }
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }
    void INTPL() {
        const int32_t ir0 = ir(0);
        for (int k = 0; k < 3; ++k) {
            const int64_t i = shl(ir(k + 1), 12);
            const int64_t t = i64_to_i44(k, shl(farColour(k), 12) - i) >> s;
            setMac(k + 1, (i + ir0 * sat(k, wrap32(t))) >> s);
        }
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }

    void NCLIP() {
        const uint32_t p0 = dr[GTE_SXY0], p1 = dr[GTE_SXY1], p2 = dr[GTE_SXY2];
        const int32_t x0 = sext16(p0), y0 = sext16(p0 >> 16);
        const int32_t x1 = sext16(p1), y1 = sext16(p1 >> 16);
        const int32_t x2 = sext16(p2), y2 = sext16(p2 >> 16);
        // Each product fits 32 bits (|x| <= 2^15, |dy| < 2^16); the sum needs 64.
        const int64_t sum = int64_t{x0 * (y1 - y2)} + int64_t{x1 * (y2 - y0)} + int64_t{x2 * (y0 - y1)};
        setMac(0, F(sum));
    }
    void OP() {
        const int32_t d1 = sext16(cr[0]), d2 = sext16(cr[2]), d3 = sext16(cr[4]);
        const int32_t i1 = ir(1), i2 = ir(2), i3 = ir(3);
        setMac(1, wrap32(int64_t{d2 * i3} - d3 * i2) >> s);
        setMac(2, wrap32(int64_t{d3 * i1} - d1 * i3) >> s);
        setMac(3, wrap32(int64_t{d1 * i2} - d2 * i1) >> s);
        MAC_to_IR();
    }
    void SQR() {
        for (int k = 1; k <= 3; ++k)
            setMac(k, (ir(k) * ir(k)) >> s);
        MAC_to_IR();
    }
    void AVSZ(int32_t scale, uint32_t sum) {
        setMac(0, F(int64_t{scale} * sum));
        dr[GTE_OTZ] = i64_to_otz();
    }
    void GPF() {
        const int32_t ir0 = ir(0);
        for (int k = 1; k <= 3; ++k)
            setMac(k, (ir0 * ir(k)) >> s);
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }
    void GPL() {
        const int32_t ir0 = ir(0);
        for (int k = 1; k <= 3; ++k)
            setMac(k, i64_to_i44(k - 1, shl(mac(k), s) + ir0 * ir(k)) >> s);
        MAC_to_IR();
        MAC_to_RGB_FIFO();
    }
    uint32_t sz(int k) const { return dr[GTE_SZ0 + k] & 0xFFFF; }
};

// Builds the table during this file's static initialisation, so that a core used before GTE_Init (but not
// from another file's static initialisation, whose order is not fixed) still divides correctly.
[[maybe_unused]] const bool kDivTableReady = (GTE_Init(), true);

} // namespace

void GTE_Init() {
    for (uint32_t d = 0x8000; d <= 0xFF80; d += 0x80)
        DivTable[(d >> 7) & 0xFF] = buildDivEntry(d);
    DivTable[256] = DivTable[255];
}

// Every step is inlined into the dispatch, so the command's working state (flags, shift, lm) stays in
// registers instead of being reloaded around each store to the register words it might alias.
[[gnu::flatten]] int32_t GTE_Instruction(uint32_t instruction) {
    GteRegs* g = current();
    Cmd c{g,
          g->dr_view,
          g->cr_view,
          0,
          (instruction & (1u << 19)) != 0 ? 12 : 0,
          (instruction & (1u << 10)) != 0};
    int32_t cycles = 0;
    switch (instruction & 0x3F) {
    case 0x00:
    case 0x01: {
        const uint32_t q = c.project(0);
        c.TransformDQ(q);
        cycles = kCyclesRTPS;
        break;
    }
    case 0x06:
        c.NCLIP();
        cycles = kCyclesNCLIP;
        break;
    case 0x0C:
        c.OP();
        cycles = kCyclesOP;
        break;
    case 0x10:
        c.DPC(c.dr[GTE_RGBC]);
        cycles = kCyclesDPCS;
        break;
    case 0x11:
        c.INTPL();
        cycles = kCyclesINTPL;
        break;
    case 0x12:
        c.MultiplyMatrixByVector(static_cast<int>((instruction >> 17) & 3),
                                 static_cast<int>((instruction >> 15) & 3),
                                 static_cast<int>((instruction >> 13) & 3));
        cycles = kCyclesMVMVA;
        break;
    case 0x13:
        c.NormColorDepthCue(0);
        cycles = kCyclesNCDS;
        break;
    case 0x14:
        c.MultiplyMatrixByVector(2, 3, 1);
        c.DCPL();
        cycles = kCyclesCDP;
        break;
    case 0x16:
        for (int v = 0; v < 3; ++v)
            c.NormColorDepthCue(v);
        cycles = kCyclesNCDT;
        break;
    case 0x1A:
    case 0x29:
        c.DCPL();
        cycles = kCyclesDCPL;
        break;
    case 0x1B:
        c.NCC(0);
        cycles = kCyclesNCCS;
        break;
    case 0x1C:
        c.CC();
        cycles = kCyclesCC;
        break;
    case 0x1E:
        c.NormColor(0);
        cycles = kCyclesNCS;
        break;
    case 0x20:
        for (int v = 0; v < 3; ++v)
            c.NormColor(v);
        cycles = kCyclesNCT;
        break;
    case 0x28:
        c.SQR();
        cycles = kCyclesSQR;
        break;
    case 0x2A:
        // Each push moves RGB1 into RGB0, so the three passes depth-cue RGB0, RGB1 and RGB2 in turn.
        for (int i = 0; i < 3; ++i)
            c.DPC(c.dr[GTE_RGB0]);
        cycles = kCyclesDPCT;
        break;
    case 0x2D:
        c.AVSZ(sext16(c.cr[GTE_ZSF3]), c.sz(1) + c.sz(2) + c.sz(3));
        cycles = kCyclesAVSZ;
        break;
    case 0x2E:
        c.AVSZ(sext16(c.cr[GTE_ZSF4]), c.sz(0) + c.sz(1) + c.sz(2) + c.sz(3));
        cycles = kCyclesAVSZ;
        break;
    case 0x30: {
        uint32_t q = 0;
        for (int v = 0; v < 3; ++v)
            q = c.project(v);
        c.TransformDQ(q);
        cycles = kCyclesRTPT;
        break;
    }
    case 0x3D:
        c.GPF();
        cycles = kCyclesGP;
        break;
    case 0x3E:
        c.GPL();
        cycles = kCyclesGP;
        break;
    case 0x3F:
        for (int v = 0; v < 3; ++v)
            c.NCC(v);
        cycles = kCyclesNCCT;
        break;
    default:
        break;
    }
    if (c.flags & kFlagErrorMask) c.flags |= kFlagError;
    g->flags = c.flags;
    c.cr[GTE_FLAG] = c.flags;
    return cycles;
}
