// Seeded random commands on random register contents, the core against the reference model.
#include "gte_reference.h"

#include "emucore/psx/gte/gte.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Runs the same GTE command on two copies of one register state, once through the core and once
// through the reference model, and demands equal cycle counts and registers. The first test draws
// both state and command from one seeded generator; the second walks a fixed grid of extreme
// operands. The core works in place on a bound register block, so the reference copy has to be
// taken after the block is filled and before the command runs.
constexpr uint32_t kOpcodes[] = {0x00, 0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1A, 0x1B, 0x1C,
                                 0x1E, 0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F, 0x02};

class Source {
public:
    explicit Source(uint64_t seed) : rng_(seed) {}

    // n must be nonzero, since it is the divisor; results run from 0 to n - 1.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // A 16-bit value leaning toward the edges where saturation and overflow happen.
    uint32_t half() {
        static constexpr uint32_t kEdges[] = {0,      1,      2,      0x7FFF, 0x8000, 0xFFFF, 0x7FFE, 0x8001,
                                              0x1000, 0xF000, 0x0FFF, 0x00FF, 0x0100, 0x3FF,  0xFC00, 0x0400};
        switch (below(4)) {
        case 0:
            return kEdges[below(std::size(kEdges))];
        case 1:
            // The subtraction wraps in unsigned arithmetic and the mask keeps the 16-bit two's
            // complement form: a draw of 0 gives 0xFF00, which is -256, and 511 gives 0x00FF.
            return (below(512) - 256) & 0xFFFF;
        default:
            return below(0x10000);
        }
    }
    // Half of the draws pack two independent halves, because many registers hold two 16-bit values
    // and edge cases have to reach both of them.
    uint32_t word() {
        static constexpr uint32_t kEdges[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0, 0x7FFF0000, 0x80008000};
        switch (below(8)) {
        case 0:
            return kEdges[below(std::size(kEdges))];
        case 1:
        case 2:
            return static_cast<uint32_t>(rng_());
        case 3: // a small signed word
            return static_cast<uint32_t>(static_cast<int32_t>(below(0x20000)) - 0x10000);
        default:
            return half() | half() << 16;
        }
    }
    // Elements of modest size, as a game's scenes hold them.
    uint32_t plausibleHalf() { return (below(0x2001) - 0x1000) & 0xFFFF; }

private:
    std::mt19937_64 rng_;
};

void randomBlock(Source& src, GteRegs& regs) {
    // Half of the blocks keep the raw words everywhere; the others have selected registers
    // overwritten below.
    const bool scene = src.below(2) == 0;
    for (uint32_t i = 0; i < 32; ++i) {
        regs.dr[i] = src.word();
        regs.cr[i] = src.word();
    }
    // The i % 8 < 5 test picks registers 0-4, 8-12 and 16-19, the packed matrix elements, and
    // leaves the vectors between them alone.
    if (scene) {
        // Rotations, vertices and depths in the ranges real geometry uses, so that divisions land in range.
        for (uint32_t i = 0; i < 20; ++i)
            if (i % 8 < 5) regs.cr[i] = src.plausibleHalf() | src.plausibleHalf() << 16;
        for (uint32_t i = 0; i < 6; ++i)
            regs.dr[i] = src.plausibleHalf() | src.plausibleHalf() << 16;
        // Wraps below zero on purpose, giving -0x800 to 0x7FF as a signed word.
        regs.cr[5] = src.below(0x1000) - 0x800;
        regs.cr[6] = src.below(0x1000) - 0x800;
        regs.cr[7] = src.below(0x4000);
        // Half the time the upper 16 bits are nonzero, so both sides must also agree on how they
        // treat them.
        regs.cr[26] = src.below(0x800) | (src.below(2) != 0 ? 0xABCD0000 : 0);
        for (uint32_t i = 8; i <= 11; ++i)
            regs.dr[i] = src.plausibleHalf();
    }
    // All fields start as small whole numbers, which floats hold exactly.
    for (PreciseScreenEntry& e : regs.precise_fifo)
        e = PreciseScreenEntry{static_cast<float>(src.below(2048)) - 1024.0f,
                               static_cast<float>(src.below(100)), static_cast<float>(src.below(7)), 1.0f,
                               src.below(9)};
    // Drawn separately from cr[31], so the later flag checks pass only if the command leaves both
    // holding the reference's value.
    regs.flags = src.word();
}

uint32_t randomInstruction(Source& src) {
    // One draw in eight takes any of the 64 opcodes, so values outside the table are run too.
    const uint32_t opcode = src.below(8) == 0 ? src.below(64) : kOpcodes[src.below(std::size(kOpcodes))];
    return (src.word() & ~0x3Fu) | opcode;
}

TEST(GteDifferential, RandomCommandsMatchTheReference) {
    // Fixed, so a reported iteration can be reached again by rerunning. Adding or removing a draw
    // shifts every later case.
    constexpr uint64_t kSeed = 0x6A09E667F3BCC908ull;
    constexpr int kIterations = 100000;
    Source src(kSeed);
    GteRegs regs{};
    GTE_BindState(&regs);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        randomBlock(src, regs);
        gte_ref::State ref{};
        std::memcpy(ref.dr, regs.dr, sizeof ref.dr);
        std::memcpy(ref.cr, regs.cr, sizeof ref.cr);
        std::memcpy(ref.fifo, regs.precise_fifo, sizeof ref.fifo);
        const uint32_t instruction = randomInstruction(src);
        // About one command in sixteen goes through the entry point that takes the registers as an
        // argument; the reference is told which path was used.
        const bool isolated = src.below(16) == 0;

        const int32_t cycles =
            isolated ? GTE_ExecuteIsolated(&regs, instruction) : GTE_Instruction(instruction);
        const int32_t expected = gte_ref::execute(ref, instruction, !isolated);

        SCOPED_TRACE(testing::Message() << "seed 0x" << std::hex << kSeed << std::dec << " iteration "
                                        << iteration << " instruction 0x" << std::hex << instruction);
        ASSERT_EQ(cycles, expected);
        // All 64 registers are compared, not just a command's outputs, so a stray write shows up
        // as well.
        for (uint32_t i = 0; i < 32; ++i) {
            ASSERT_EQ(regs.dr[i], ref.dr[i]) << "data register " << std::dec << i;
            ASSERT_EQ(regs.cr[i], ref.cr[i]) << "control register " << std::dec << i;
        }
        ASSERT_EQ(regs.flags, ref.cr[31]);
        for (int i = 0; i < 3; ++i) {
            const PreciseScreenEntry& a = regs.precise_fifo[i];
            const PreciseScreenEntry& b = ref.fifo[i];
            // Exact float comparison: both sides must compute the same values, with no tolerance.
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.tag == b.tag)
                << "precise entry " << i << ": " << a.x << "," << a.y << "," << a.z << " against " << b.x
                << "," << b.y << "," << b.z;
        }
    }
    // regs is a local, so the binding must not outlive this function.
    GTE_BindState(nullptr);
}

// The matrix products with an added vector (translation, background colour) at the edges where a step of
// the 44-bit accumulator starts to overflow: vectors around +-2^30 and +-2^31, every matrix element and
// vertex at +-2^15, so that each product reaches 2^30.
TEST(GteDifferential, AccumulatorEdgesMatchTheReference) {
    // With the vector scaled by 0x1000, 0x7FFFFFFF becomes 2^43 - 4096. Adding one product of
    // 0x8000 by 0x8000, which is 2^30, passes the signed 44-bit limit of 2^43 - 1.
    constexpr uint32_t kVectors[] = {0x3FFFFFFF, 0xC0000000, 0x40000000, 0xBFFFFFFF,
                                     0x7FFFFFFF, 0x80000000, 0};
    constexpr uint32_t kHalves[] = {0x8000, 0x7FFF};
    // RTPS and RTPT with and without sf; MVMVA of RT x V0 + TR (with and without sf), + BK, + FC, RT x V1
    // alone, LLM x V1 + BK, LCM x V2 + BK, the composite matrix x V0 + BK; NCS, CC (lm) and NCT.
    constexpr uint32_t kInstructions[] = {0x00080001, 0x00000001, 0x00080030, 0x00000030, 0x00080012,
                                          0x00000012, 0x00082012, 0x00084012, 0x0008E012, 0x000AA012,
                                          0x000D2012, 0x000E2012, 0x0008001E, 0x0008041C, 0x00080020};
    GteRegs regs{};
    GTE_BindState(&regs);
    for (uint32_t vector : kVectors)
        for (uint32_t half : kHalves)
            for (uint32_t other : kHalves)
                for (uint32_t instruction : kInstructions) {
                    // The previous command left its results in regs, so each combination starts
                    // again from zeros.
                    regs = GteRegs{};
                    GTE_BindState(&regs);
                    // Registers 5-7, 13-15 and 21-23 take the vector; the others take the packed
                    // matrix elements.
                    for (uint32_t i = 0; i < 24; ++i)
                        regs.cr[i] = i % 8 < 5 ? (half | half << 16) : vector;
                    regs.cr[GTE_H] = 0x100;
                    for (uint32_t i = 0; i < 6; ++i)
                        regs.dr[i] = other | other << 16;
                    for (uint32_t i = GTE_IR0; i <= GTE_IR3; ++i)
                        regs.dr[i] = other;
                    regs.dr[GTE_RGBC] = 0xFF808080;
                    gte_ref::State ref{};
                    std::memcpy(ref.dr, regs.dr, sizeof ref.dr);
                    std::memcpy(ref.cr, regs.cr, sizeof ref.cr);
                    std::memcpy(ref.fifo, regs.precise_fifo, sizeof ref.fifo);

                    const int32_t cycles = GTE_Instruction(instruction);
                    const int32_t expected = gte_ref::execute(ref, instruction, true);

                    SCOPED_TRACE(testing::Message()
                                 << std::hex << "vector 0x" << vector << " elements 0x" << half
                                 << " vertices 0x" << other << " instruction 0x" << instruction);
                    ASSERT_EQ(cycles, expected);
                    // Overflow flags are covered here too, through control register 31.
                    for (uint32_t i = 0; i < 32; ++i) {
                        ASSERT_EQ(regs.dr[i], ref.dr[i]) << "data register " << std::dec << i;
                        ASSERT_EQ(regs.cr[i], ref.cr[i]) << "control register " << std::dec << i;
                    }
                }
    GTE_BindState(nullptr);
}

} // namespace
