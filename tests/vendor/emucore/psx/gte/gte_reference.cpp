/*
 * Carries out one command on the 32 data and 32 control words of a State and returns a cycle
 * number. The command word is decoded into a shift, a lower clamp choice and an operation; a
 * Machine bound to the state then runs the operation as a chain of small steps. Steps hand values
 * on through the registers: sums go to dr[25..27], their clamped copies to dr[9..11], and colours
 * come from the sums, so the order of calls matters. Range errors gather in the Machine's own flag
 * word, which replaces cr[31] at the end.
 */
#include "gte_reference.h"

#include <algorithm>
#include <limits>

namespace gte_ref {
namespace {

using i128 = __int128;

// The largest and smallest values of a signed 44-bit accumulator, 2^43 - 1 and -2^43.
constexpr i128 kPos44 = (i128{1} << 43) - 1;
constexpr i128 kNeg44 = -(i128{1} << 43);

int64_t low16s(uint32_t w) {
    return static_cast<int16_t>(static_cast<uint16_t>(w));
}
int64_t high16s(uint32_t w) {
    return static_cast<int16_t>(static_cast<uint16_t>(w >> 16));
}
int64_t low16u(uint32_t w) {
    return w & 0xFFFF;
}
int64_t word(uint32_t w) {
    return static_cast<int32_t>(w);
}

// floor(v / 2^n), the meaning of an arithmetic right shift.
int64_t floorShift(i128 v, int n) {
    const i128 d = i128{1} << n;
    i128 q = v / d;
    // C++ division rounds toward zero, so a negative value with a remainder needs one step down:
    // -1 / 4096 gives 0 and becomes -1, while -4096 / 4096 is exact and stays -1.
    if (v % d != 0 && v < 0) q -= 1;
    return static_cast<int64_t>(q);
}

// The low 44 bits of v as a signed number.
int64_t to44(i128 v) {
    i128 m = v & ((i128{1} << 44) - 1);
    // Values from 2^43 up stand for negatives: 2^43 itself becomes -2^43.
    if (m >= (i128{1} << 43)) m -= i128{1} << 44;
    return static_cast<int64_t>(m);
}

// The low 32 bits of v as a signed number.
int64_t to32(i128 v) {
    i128 m = v & 0xFFFFFFFF;
    if (m >= 0x80000000) m -= i128{1} << 32;
    return static_cast<int64_t>(m);
}

// The conversion is modulo 2^32, so -1 becomes 0xFFFFFFFF and higher bits are dropped.
uint32_t bits(int64_t v) {
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// Lives for one command. It refers to the caller's state, so register writes take effect at once
// and later steps see them, while flag starts at 0 and carries nothing over from the previous
// command.
struct Machine {
    State& st;
    uint32_t flag = 0;
    int shift = 0;
    bool lm = false;
    bool push = true;

    void raise(int bit) { flag |= 1u << bit; }

    int64_t ir(int i) const { return low16s(st.dr[8 + i]); }
    int64_t mac(int i) const { return word(st.dr[24 + i]); }
    int64_t colour(uint32_t w, int k) const { return (w >> (8 * k)) & 0xFF; }
    // Nine 16-bit entries are packed row by row, two to a word, low half first. Row 1, column 1 is
    // entry 4, the low half of word first + 2; the ninth entry has word first + 4 to itself.
    int64_t element(int first, int row, int col) const {
        const int e = row * 3 + col;
        const uint32_t w = st.cr[first + e / 2];
        return e % 2 == 0 ? low16s(w) : high16s(w);
    }

    // Row k raises bit 30 - k when too large and 27 - k when too small. The wrapped value is
    // returned, so the next addition continues from what 44 bits can hold.
    int64_t accumulate(int k, i128 v) {
        if (v > kPos44) raise(30 - k);
        if (v < kNeg44) raise(27 - k);
        return to44(v);
    }
    int64_t accumulateLow(int k, i128 v) {
        // Unlike accumulate, a sum of exactly 2^43 - 1 already raises the flag here.
        if (v >= kPos44) raise(30 - k);
        if (v < kNeg44) raise(27 - k);
        return to44(v);
    }
    int64_t clampFlag(int64_t v, int64_t lo, int64_t hi, int bit) {
        if (v < lo || v > hi) raise(bit);
        return std::clamp(v, lo, hi);
    }
    int64_t irClamp(int k, int64_t v, bool lowerZero) {
        return clampFlag(v, lowerZero ? 0 : -32768, 32767, 24 - k);
    }
    // Flags a result outside 32 bits but returns it unwrapped. Callers store the low 32 bits and
    // go on computing with the wide value.
    int64_t mac0Check(i128 v) {
        if (v < -i128{0x80000000})
            raise(15);
        else if (v > i128{0x7FFFFFFF})
            raise(16);
        return static_cast<int64_t>(v);
    }

    // Must follow the writes of dr[25..27]: it clamps the stored 32-bit words, not the wider sums
    // they came from.
    void irFromMac() {
        for (int k = 0; k < 3; ++k)
            st.dr[9 + k] = bits(irClamp(k, mac(k + 1), lm));
    }
    // Divides the three sums by 16 and clamps them to bytes: 0x1000 gives 256, which is stored as
    // 255 and flagged. The top byte is copied from dr[6], and the oldest of the three queued
    // colours drops out.
    void pushColour() {
        uint32_t out = st.dr[6] & 0xFF000000;
        for (int k = 0; k < 3; ++k)
            out |= bits(clampFlag(floorShift(mac(k + 1), 4), 0, 255, 21 - k)) << (8 * k);
        st.dr[20] = st.dr[21];
        st.dr[21] = st.dr[22];
        st.dr[22] = out;
    }

    // Computes matrix * vector + translation. mx picks the matrix at cr[8 * mx], v a vertex or,
    // for 3, the current IR values, and cv the translation at cr[8 * cv + 5] or, for 3, none.
    void matrixVector(int mx, int v, int cv) {
        int64_t m[3][3];
        // Selector 3 has no matrix of its own; its rows are built from the red byte of dr[6], IR0
        // and two entries of matrix 0.
        if (mx == 3) {
            const int64_t r = colour(st.dr[6], 0) * 16;
            const int64_t rows[3][3] = {{-r, r, ir(0)},
                                        {element(0, 0, 2), element(0, 0, 2), element(0, 0, 2)},
                                        {element(0, 1, 1), element(0, 1, 1), element(0, 1, 1)}};
            std::copy(&rows[0][0], &rows[0][0] + 9, &m[0][0]);
        } else {
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    m[r][c] = element(8 * mx, r, c);
        }
        int64_t x[3];
        for (int c = 0; c < 3; ++c) {
            if (v == 3)
                x[c] = ir(c + 1);
            else if (c == 0)
                x[c] = low16s(st.dr[2 * v]);
            else if (c == 1)
                x[c] = high16s(st.dr[2 * v]);
            else
                x[c] = low16s(st.dr[2 * v + 1]);
        }
        for (int r = 0; r < 3; ++r) {
            // Matrix entries count 4096 as 1.0, so the translation is scaled to match the
            // products. A translation of 5 enters as 20480 and a shift by 12 brings back 5.
            i128 acc = cv == 3 ? 0 : i128{word(st.cr[8 * cv + 5 + r])} * 4096;
            acc = accumulate(r, acc + m[r][0] * x[0]);
            // With translation 2, the translation and first product serve just to test the IR
            // range, with the signed lower limit whatever lm says. The sum then restarts at 0, so
            // the stored result holds the last two products.
            if (cv == 2) {
                const int64_t t = to32(floorShift(acc, shift));
                if (t < -32768 || t > 32767) raise(24 - r);
                acc = 0;
            }
            acc = accumulate(r, acc + m[r][1] * x[1]);
            acc = accumulate(r, acc + m[r][2] * x[2]);
            st.dr[25 + r] = bits(floorShift(acc, shift));
        }
        irFromMac();
    }

    // Transforms vertex v by matrix 0 and its translation, queues the depth, divides, then queues
    // the screen point. The quotient is left in lastQuotient for depthCue.
    void perspective(int v) {
        const int64_t x[3] = {low16s(st.dr[2 * v]), high16s(st.dr[2 * v]), low16s(st.dr[2 * v + 1])};
        int64_t acc[3];
        for (int r = 0; r < 3; ++r) {
            i128 a = i128{word(st.cr[5 + r])} * 4096;
            for (int c = 0; c < 3; ++c)
                a = accumulate(r, a + element(0, r, c) * x[c]);
            acc[r] = static_cast<int64_t>(a);
            st.dr[25 + r] = bits(floorShift(a, shift));
        }
        st.dr[9] = bits(irClamp(0, mac(1), lm));
        st.dr[10] = bits(irClamp(1, mac(2), lm));
        // The depth is shifted by 12 whatever the command's shift is, and the IR3 flag follows it,
        // while IR3 itself is clamped from MAC3. With shift 0, a sum of 32768 stores 32767 yet
        // raises no flag, as its depth is 8.
        const int64_t depth = floorShift(acc[2], 12);
        if (depth < -32768 || depth > 32767) raise(22);
        st.dr[11] = bits(std::clamp<int64_t>(mac(3), lm ? 0 : -32768, 32767));
        // The depth queue has to move before the division, which takes the new entry in dr[19] as
        // divisor.
        st.dr[16] = st.dr[17];
        st.dr[17] = st.dr[18];
        st.dr[18] = st.dr[19];
        st.dr[19] = bits(clampFlag(depth, 0, 65535, 18));

        bool overflow = false;
        const uint32_t h = st.cr[26] & 0xFFFF, sz3 = st.dr[19] & 0xFFFF;
        const uint32_t q = divide(h, sz3, overflow);
        if (overflow) raise(17);

        // The quotient counts 0x10000 as 1.0, the same scale as the screen offsets. With IR1 =
        // 100, quotient 0x10000 and offset 160 << 16, the sum shifted by 16 is 260.
        const int64_t ax = mac0Check(i128{word(st.cr[24])} + i128{ir(1)} * q);
        const int64_t ay = mac0Check(i128{word(st.cr[25])} + i128{ir(2)} * q);
        const int64_t sx = clampFlag(to32(floorShift(ax, 16)), -1024, 1023, 14);
        const int64_t sy = clampFlag(to32(floorShift(ay, 16)), -1024, 1023, 13);
        st.dr[12] = st.dr[13];
        st.dr[13] = st.dr[14];
        // x is masked so that the sign bits of a negative value do not run into y. dr[15] repeats
        // the newest point.
        st.dr[14] = st.dr[15] = (bits(sx) & 0xFFFF) | bits(sy) << 16;

        if (push) {
            const float hf = static_cast<float>(h);
            // Holding the depth at half of h or more limits the ratio to 2. It is 0 only when h
            // and the depth are both 0, and the ratio is then NaN.
            const float pz = std::max(hf * 0.5f, static_cast<float>(sz3));
            const float ratio = pz == 0.0f ? std::numeric_limits<float>::quiet_NaN() : hf / pz;
            const float termX = static_cast<float>(ir(1)) * ratio;
            const float offX = static_cast<float>(word(st.cr[24])) / 65536.0f;
            float px = static_cast<float>(double{termX} + double{offX});
            float py = static_cast<float>(ir(2)) * ratio + static_cast<float>(word(st.cr[25])) / 65536.0f;
            auto edge = [](float c) {
                // The negated comparison is also true for NaN, which therefore ends at 1023.
                if (!(c < 1023.0f)) c = 1023.0f;
                if (!(c > -1024.0f)) c = -1024.0f;
                return c;
            };
            px = edge(px);
            py = edge(py);
            st.fifo[0] = st.fifo[1];
            st.fifo[1] = st.fifo[2];
            st.fifo[2] = PreciseScreenEntry{px, py, pz, 0.0f, 0};
        }
        lastQuotient = q;
    }
    uint32_t lastQuotient = 0;

    // Takes the quotient of the last projected vertex. IR0 is the wide sum divided by 4096 and
    // held to 0..4096, so it can serve as a blend factor where 4096 means 1.0.
    void depthCue(uint32_t q) {
        const int64_t d = mac0Check(i128{word(st.cr[28])} + i128{low16s(st.cr[27])} * q);
        st.dr[24] = bits(to32(d));
        st.dr[8] = bits(clampFlag(floorShift(d, 12), 0, 4096, 12));
    }

    // Multiplies the bytes of dr[6] with IR into the sums. IR is left alone, so irFromMac has to
    // follow before anything reads the product from it.
    void colourTimesIr() {
        for (int k = 0; k < 3; ++k)
            st.dr[25 + k] = bits(floorShift(colour(st.dr[6], k) * 16 * ir(k + 1), shift));
    }

    // Blends the lit colour, dr[6] times IR, toward the colour in cr[21..23] by IR0. The
    // difference is clamped with the signed lower limit, whatever lm says, because the target may
    // be darker.
    void dcpl() {
        const uint32_t rgbc = st.dr[6];
        int64_t out[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t p = colour(rgbc, k) * 16 * ir(k + 1);
            const int64_t t = floorShift(accumulateLow(k, i128{word(st.cr[21 + k])} * 4096 - p), shift);
            out[k] = floorShift(to32(p + ir(0) * irClamp(k, to32(t), false)), shift);
        }
        for (int k = 0; k < 3; ++k)
            st.dr[25 + k] = bits(out[k]);
        irFromMac();
        pushColour();
    }
    // Blends rgb itself toward cr[21..23]. With shift 12 and byte 0x80, IR0 = 0 gives 2048 and so
    // 0x80 again; IR0 = 4096 with target 4080 adds the difference 2032 and gives 4080, which is
    // byte 255.
    void dpc(uint32_t rgb) {
        int64_t out[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t c = colour(rgb, k) * 65536;
            const int64_t t = floorShift(accumulateLow(k, i128{word(st.cr[21 + k])} * 4096 - c), shift);
            out[k] = floorShift(c + ir(0) * irClamp(k, to32(t), false), shift);
        }
        for (int k = 0; k < 3; ++k)
            st.dr[25 + k] = bits(out[k]);
        irFromMac();
        pushColour();
    }
    // The same blend with IR as the starting point; with shift 12 and IR0 = 0 the values come out
    // as they were, apart from the lm clamp.
    void intpl() {
        int64_t out[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t i = ir(k + 1) * 4096;
            const int64_t t = floorShift(accumulateLow(k, i128{word(st.cr[21 + k])} * 4096 - i), shift);
            out[k] = floorShift(i + ir(0) * irClamp(k, to32(t), false), shift);
        }
        for (int k = 0; k < 3; ++k)
            st.dr[25 + k] = bits(out[k]);
        irFromMac();
        pushColour();
    }

    // Matrix 1 turns the vertex vector into IR, then matrix 2 and the translation in cr[13..15]
    // turn that IR into a colour. The second call depends on the first one's clamped output.
    void lights(int v) {
        matrixVector(1, v, 3);
        matrixVector(2, 3, 1);
    }
    void ncc(int v) {
        lights(v);
        colourTimesIr();
        irFromMac();
        pushColour();
    }

    void avsz(int64_t scale, int64_t sum) {
        const int64_t v = mac0Check(i128{scale} * sum);
        st.dr[24] = bits(to32(v));
        // mac0Check has just set these bits. The stored word has wrapped in that case, so clamping
        // it could pick the wrong end: 0x4000 * 0x20000 is 2^31, stored as -2^31, but must give
        // 0xFFFF.
        if (flag & (1u << 15)) {
            raise(18);
            st.dr[7] = 0;
        } else if (flag & (1u << 16)) {
            raise(18);
            st.dr[7] = 0xFFFF;
        } else {
            st.dr[7] = bits(clampFlag(floorShift(mac(0), 12), 0, 0xFFFF, 18));
        }
    }
};

} // namespace

uint32_t divSeed(uint32_t i) {
    // Entry 0 is (1024 + 1) / 2 - 257 = 255. Entry 256 would be 256 - 257 = -1, which the maximum
    // lifts to 0.
    const int64_t v = (0x40000 / (int64_t{i} + 0x100) + 1) / 2 - 0x101;
    return static_cast<uint32_t>(std::max<int64_t>(0, v));
}

uint32_t divide(uint32_t h, uint32_t sz3, bool& overflow) {
    overflow = false;
    // A quotient of 2 or more does not fit. The test also catches sz3 = 0, for which the loop
    // below would never end.
    if (uint64_t{sz3} * 2 <= h) {
        overflow = true;
        return 0x1FFFF;
    }
    int m = 0;
    // Shifts the divisor until bit 15 is set, and the dividend by the same amount, so the quotient
    // is unchanged. A divisor of 1000 needs m = 6 and becomes 64000.
    while (((sz3 << m) & 0x8000) == 0)
        ++m;
    const uint64_t n = uint64_t{h} << m;
    const int64_t d = int64_t{sz3} << m;
    // The bits below the top one, rounded, give an index of 0..256. For 64000 it is 244, whose
    // seed 5 makes u = 262.
    const int64_t u = divSeed(static_cast<uint32_t>(((d & 0x7FC0) + 0x40) / 128)) + 0x101;
    // One refinement step improves the coarse reciprocal. Continuing with 64000: t = -65500, recip
    // = 67109, and h = 1000 gives q = 65536, exactly 1.0.
    const int64_t t = floorShift(0x80 - u * d, 8);
    const uint64_t r = (static_cast<uint64_t>((0x20000 + t) * u) & 0xFFFFFFFF) + 0x80;
    const uint64_t recip = (r & 0xFFFFFFFF) / 256;
    const uint64_t q = (recip * n + 0x8000) / 65536;
    return static_cast<uint32_t>(std::min<uint64_t>(q, 0x1FFFF));
}

int32_t execute(State& state, uint32_t instruction, bool pushPrecise) {
    Machine m{state};
    m.shift = (instruction >> 19) & 1 ? 12 : 0;
    m.lm = (instruction >> 10) & 1;
    m.push = pushPrecise;
    uint32_t* dr = state.dr;
    uint32_t* cr = state.cr;
    int32_t cycles = 0;
    switch (instruction & 63) {
    case 0x00:
    case 0x01:
        m.perspective(0);
        m.depthCue(m.lastQuotient);
        cycles = 14;
        break;
    // Twice the signed area of the triangle of queued screen points: (0,0), (1,0), (0,1) gives 1,
    // and swapping two points flips the sign.
    case 0x06: {
        int64_t x[3], y[3];
        for (int i = 0; i < 3; ++i) {
            x[i] = low16s(dr[12 + i]);
            y[i] = high16s(dr[12 + i]);
        }
        const i128 sum = i128{x[0] * (y[1] - y[2])} + x[1] * (y[2] - y[0]) + x[2] * (y[0] - y[1]);
        dr[24] = bits(to32(m.mac0Check(sum)));
        cycles = 7;
        break;
    }
    case 0x0C: {
        // The low halves of words 0, 2 and 4 are the diagonal of matrix 0, used here as a vector
        // in a cross product with IR.
        const int64_t d1 = low16s(cr[0]), d2 = low16s(cr[2]), d3 = low16s(cr[4]);
        const int64_t i1 = m.ir(1), i2 = m.ir(2), i3 = m.ir(3);
        dr[25] = bits(floorShift(to32(d2 * i3 - d3 * i2), m.shift));
        dr[26] = bits(floorShift(to32(d3 * i1 - d1 * i3), m.shift));
        dr[27] = bits(floorShift(to32(d1 * i2 - d2 * i1), m.shift));
        m.irFromMac();
        cycles = 5;
        break;
    }
    case 0x10:
        m.dpc(dr[6]);
        cycles = 7;
        break;
    case 0x11:
        m.intpl();
        cycles = 7;
        break;
    case 0x12:
        m.matrixVector((instruction >> 17) & 3, (instruction >> 15) & 3, (instruction >> 13) & 3);
        cycles = 7;
        break;
    case 0x13:
        m.lights(0);
        m.dcpl();
        cycles = 18;
        break;
    case 0x14:
        // Starts from the IR values already in the registers, so no vertex is read.
        m.matrixVector(2, 3, 1);
        m.dcpl();
        cycles = 12;
        break;
    case 0x16:
        // Each pass queues one colour, so the queue ends up holding the three vertices in order,
        // and flags from the passes add up.
        for (int v = 0; v < 3; ++v) {
            m.lights(v);
            m.dcpl();
        }
        cycles = 43;
        break;
    case 0x1A:
    case 0x29:
        m.dcpl();
        cycles = 7;
        break;
    case 0x1B:
        m.ncc(0);
        cycles = 16;
        break;
    case 0x1C:
        m.matrixVector(2, 3, 1);
        m.colourTimesIr();
        m.irFromMac();
        m.pushColour();
        cycles = 10;
        break;
    case 0x1E:
        m.lights(0);
        m.pushColour();
        cycles = 13;
        break;
    case 0x20:
        for (int v = 0; v < 3; ++v) {
            m.lights(v);
            m.pushColour();
        }
        cycles = 29;
        break;
    case 0x28:
        for (int k = 1; k <= 3; ++k)
            dr[24 + k] = bits(floorShift(m.ir(k) * m.ir(k), m.shift));
        m.irFromMac();
        cycles = 4;
        break;
    case 0x2A:
        // dr[20] is read anew on each pass. Since dpc moves the queue on, the three passes take
        // the three original colours in turn.
        for (int i = 0; i < 3; ++i)
            m.dpc(dr[20]);
        cycles = 16;
        break;
    case 0x2D:
        m.avsz(low16s(cr[29]), low16u(dr[17]) + low16u(dr[18]) + low16u(dr[19]));
        cycles = 4;
        break;
    case 0x2E:
        m.avsz(low16s(cr[30]), low16u(dr[16]) + low16u(dr[17]) + low16u(dr[18]) + low16u(dr[19]));
        cycles = 4;
        break;
    case 0x30:
        for (int v = 0; v < 3; ++v)
            m.perspective(v);
        // Runs once, with the third vertex's quotient.
        m.depthCue(m.lastQuotient);
        cycles = 22;
        break;
    case 0x3D:
        for (int k = 1; k <= 3; ++k)
            dr[24 + k] = bits(to32(floorShift(m.ir(0) * m.ir(k), m.shift)));
        m.irFromMac();
        m.pushColour();
        cycles = 4;
        break;
    case 0x3E:
        for (int k = 1; k <= 3; ++k) {
            // The old sum is scaled back up by the shift before the product is added, so both have
            // the same scale when the total is shifted down.
            const i128 v = i128{m.mac(k)} * (i128{1} << m.shift) + m.ir(0) * m.ir(k);
            dr[24 + k] = bits(floorShift(m.accumulateLow(k - 1, v), m.shift));
        }
        m.irFromMac();
        m.pushColour();
        cycles = 4;
        break;
    case 0x3F:
        for (int v = 0; v < 3; ++v)
            m.ncc(v);
        cycles = 38;
        break;
    default:
        break;
    }
    // Bit 31 sums up bits 30..23 and 18..13. Bits 22..19 and 12, the IR3, colour and IR0 clamps,
    // do not set it.
    if (m.flag & 0x7F87E000) m.flag |= 0x80000000;
    cr[31] = m.flag;
    return cycles;
}

} // namespace gte_ref
