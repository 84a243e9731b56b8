// Shared fixture of the GTE tests: each test works on a block of its own, bound for the test's duration.
#pragma once

#include "emucore/psx/gte/gte.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace gte_test {

// A command word: opcode plus the sf, lm and MVMVA selection fields.
inline uint32_t command(uint32_t opcode, bool sf = true, bool lm = false, uint32_t mx = 0, uint32_t v = 0,
                        uint32_t cv = 0) {
    return opcode | (sf ? 1u << 19 : 0) | (lm ? 1u << 10 : 0) | mx << 17 | v << 15 | cv << 13;
}

inline uint32_t pack16(int32_t low, int32_t high) {
    return (static_cast<uint32_t>(low) & 0xFFFF) | static_cast<uint32_t>(high) << 16;
}

struct GteFixture : ::testing::Test {
    GteRegs regs{};

    void SetUp() override {
        GTE_BindState(&regs);
        GTE_Power();
    }
    void TearDown() override { GTE_BindState(nullptr); }

    // A 3x3 matrix of signed 16-bit elements into the five control words from `first`.
    static void setMatrix(uint32_t first, const int32_t (&m)[3][3]) {
        GTE_WriteCR(first + 0, pack16(m[0][0], m[0][1]));
        GTE_WriteCR(first + 1, pack16(m[0][2], m[1][0]));
        GTE_WriteCR(first + 2, pack16(m[1][1], m[1][2]));
        GTE_WriteCR(first + 3, pack16(m[2][0], m[2][1]));
        GTE_WriteCR(first + 4, static_cast<uint32_t>(m[2][2]));
    }
    static void setDiagonal(uint32_t first, int32_t a, int32_t b, int32_t c) {
        setMatrix(first, {{a, 0, 0}, {0, b, 0}, {0, 0, c}});
    }
    static void setVector(uint32_t first, int32_t x, int32_t y, int32_t z) {
        GTE_WriteCR(first, static_cast<uint32_t>(x));
        GTE_WriteCR(first + 1, static_cast<uint32_t>(y));
        GTE_WriteCR(first + 2, static_cast<uint32_t>(z));
    }
    static void setVertex(int k, int32_t x, int32_t y, int32_t z) {
        GTE_WriteDR(2 * k, pack16(x, y));
        GTE_WriteDR(2 * k + 1, static_cast<uint32_t>(z));
    }
    static void setIr(int32_t ir1, int32_t ir2, int32_t ir3) {
        GTE_WriteDR(GTE_IR1, static_cast<uint32_t>(ir1));
        GTE_WriteDR(GTE_IR2, static_cast<uint32_t>(ir2));
        GTE_WriteDR(GTE_IR3, static_cast<uint32_t>(ir3));
    }
    static int32_t dr(uint32_t index) { return static_cast<int32_t>(GTE_ReadDR(index)); }
    static uint32_t flag() { return GTE_ReadCR(GTE_FLAG); }
};

// Field-wise equality of two blocks (the padding between fields plays no part).
inline bool sameBlock(const GteRegs& a, const GteRegs& b) {
    return std::memcmp(a.dr, b.dr, sizeof a.dr) == 0 && std::memcmp(a.cr, b.cr, sizeof a.cr) == 0 &&
           a.flags == b.flags && a.cr_view == b.cr_view && a.dr_view == b.dr_view &&
           std::memcmp(a.precise_fifo, b.precise_fifo, sizeof a.precise_fifo) == 0 &&
           std::memcmp(&a.adjustment, &b.adjustment, sizeof a.adjustment) == 0;
}

inline constexpr uint32_t bit(int n) {
    return 1u << n;
}
inline constexpr uint32_t kError = 1u << 31;

} // namespace gte_test
