// The title logo's white quad: the fields the native routine writes from the variant's corner row, the
// result registers, and the override reached through the game's address.
#include "ui/title_quad.h"

#include "guest_fixture.h"
#include "kr_machine.h"
#include "synthetic_title.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kr::test {
namespace {

// The object's guest address, handed to the routine in a0. The tests fill 0x48 bytes from here
// before a run, so a byte the routine leaves alone can be told from one it writes.
constexpr std::uint32_t kQuad = 0x80160000;
constexpr auto kDebugWrite = psx::cpu::ExecutableWriteSource::debugger;

class TitleQuadTest : public ::testing::Test {
protected:
    // The first test calls this again by hand before each variant. Without that refill, a store
    // skipped for the second variant would pass on what the first one left behind.
    void SetUp() override {
        // The corner table: halfword i of row r holds 0x100 * r + i, for rows -2 to 3.
        for (int row = -2; row < 4; ++row)
            for (std::uint32_t i = 0; i < 8; ++i)
                core().mem_w16(title_quad::kCornerTable + static_cast<std::uint32_t>(row * 16) + 2 * i,
                               static_cast<std::uint16_t>(0x100 * (row & 0xff) + i), kDebugWrite);
        // Bit 15 is set on purpose: a sign-extending load would leave 0xFFFFBEEF in v1 instead of
        // 0xBEEF.
        core().mem_w16(title_quad::kQuadTag, 0xBEEF, kDebugWrite);
        // Whatever the object held before.
        for (std::uint32_t i = 0; i < 0x48; ++i)
            core().mem_w8(kQuad + i, 0x5A, kDebugWrite);
    }

    Core& core() { return machine.core(); }

    // The variant is a signed byte at offset 2, so -2 is stored as 0xFE.
    void variant(std::int8_t v) { core().mem_w8(kQuad + 0x02, static_cast<std::uint8_t>(v), kDebugWrite); }

    zentrix::test::GuestMachine machine;
};

TEST_F(TitleQuadTest, WritesTheQuadFromItsVariantsRow) {
    // Row 0, the last row and a row before the table. The index has to be sign-extended: read as
    // unsigned, -2 would select row 254.
    for (std::int8_t v : {std::int8_t{0}, std::int8_t{3}, std::int8_t{-2}}) {
        SetUp();
        variant(v);
        core().regs.r[psx::cpu::kA0] = kQuad;
        // s0 belongs to the caller under the MIPS convention; the check after the call expects it
        // back unchanged.
        core().regs.r[psx::cpu::kS0] = 0x1234;
        // A direct call of the native function, without dispatch or override, so ra needs no value
        // here.
        title_quad::initializeWhiteLogoQuad(&core());

        EXPECT_EQ(core().mem_r8(kQuad + 0x37), 0xff);
        EXPECT_EQ(core().mem_r8(kQuad + 0x42), 1);
        EXPECT_EQ(core().mem_r16(kQuad + 0x0a), 0);
        EXPECT_EQ(core().mem_r16(kQuad + 0x0e), 0);
        EXPECT_EQ(core().mem_r8(kQuad + 0x00), 0xDA) << "bit 7 set, the other bits kept";
        // The eight halfwords of the row land 4 bytes apart, from 0x16 to 0x32. For variant -2 the
        // last one, i = 7, is 0xFE07 at 0x32.
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(core().mem_r16(kQuad + 0x16 + 4 * i), 0x100 * (v & 0xff) + i) << int(v) << " corner " << i;
        EXPECT_EQ(core().mem_r16(kQuad + 0x18), 0x5A5A) << "the halfwords between the corners stay";
        EXPECT_EQ(core().mem_r8(kQuad + 0x36), 0x10);
        EXPECT_EQ(core().mem_r8(kQuad + 0x04), 3);
        EXPECT_EQ(core().mem_r16(kQuad + 0x38), 20);
        EXPECT_EQ(core().mem_r8(kQuad + 0x43), 0);
        EXPECT_EQ(core().mem_r16(kQuad + 0x34), 0xBEEF);
        EXPECT_EQ(core().mem_r8(kQuad + 0x02), static_cast<std::uint8_t>(v));
        // The first byte past the last field checked, 0x43, still holds the fill.
        EXPECT_EQ(core().mem_r8(kQuad + 0x44), 0x5A);

        // These registers are part of the contract too: v0 keeps the 20 also stored at 0x38, v1
        // the tag, and a1 the table's base rather than the row's address, even for variant 3,
        // whose row starts 0x30 further on.
        EXPECT_EQ(core().regs.r[psx::cpu::kV0], 20u);
        EXPECT_EQ(core().regs.r[psx::cpu::kV1], 0xBEEFu) << "zero-extended";
        EXPECT_EQ(core().regs.r[psx::cpu::kA1], title_quad::kCornerTable);
        EXPECT_EQ(core().regs.r[psx::cpu::kA0], kQuad);
        EXPECT_EQ(core().regs.r[psx::cpu::kS0], 0x1234u);
    }
    // A flag byte with bit 7 already set keeps it.
    core().mem_w8(kQuad, 0x81, kDebugWrite);
    // a0 still holds kQuad from the last pass, as checked above, so the call needs no new setup.
    title_quad::initializeWhiteLogoQuad(&core());
    EXPECT_EQ(core().mem_r8(kQuad), 0x81);
}

TEST_F(TitleQuadTest, TheGamesCallReachesTheOverride) {
    // The image is active before the override is registered and the call dispatched. Its range
    // begins at 0x00010000, the return address 0x80010000 below without its segment bits.
    core().imageCatalog().activate("boot executable", {0x00010000, 0x0012f800}, 1);
    title_quad::registerOverride(core());
    variant(1);
    core().regs.r[psx::cpu::kA0] = kQuad;
    core().regs.r[psx::cpu::kRa] = 0x80010000;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core(), title_quad::kRoutine, psx::cpu::ExecutionBudget{100000, 64}, "test");
    EXPECT_EQ(result.reason, psx::cpu::ExecutionExitReason::guestReturn) << result.detail;
    // Variant 1 selects row 1, whose first halfword is 0x100 * 1 + 0.
    EXPECT_EQ(core().mem_r16(kQuad + 0x16), 0x100);
    EXPECT_EQ(core().regs.r[psx::cpu::kV0], 20u);
}

// The native routine against its guest twin (written from the routine's steps, in the synthetic title's
// text): the same registers and the same RAM and scratchpad afterwards. The routine touches no device.
struct TwinCase {
    // Becomes part of the generated test name, so it has to be unique and hold no spaces or
    // dashes.
    const char* name;
    std::int8_t variant;
    // The byte at offset 0 before the run.
    std::uint8_t flags;
};

class TitleQuadTwinTest : public ::testing::TestWithParam<TwinCase> {
protected:
    // Both machines go through this same setup, so a difference found afterwards comes from the
    // routine that ran.
    static void prepare(zentrix::test::KrMachine& m, const TwinCase& c) {
        zentrix::test::synthetic::loadText(m.core());
        Core& core = m.core();
        // The factor row + 5 runs from 1 to 8, so no row is zero and the largest value, 0x8888 +
        // 21, still fits a halfword.
        for (int row = -4; row < 4; ++row)
            for (std::uint32_t i = 0; i < 8; ++i)
                core.mem_w16(title_quad::kCornerTable + static_cast<std::uint32_t>(row * 16) + 2 * i,
                             static_cast<std::uint16_t>(0x1111 * static_cast<std::uint32_t>(row + 5) + 3 * i), kDebugWrite);
        core.mem_w16(title_quad::kQuadTag, 0x8001, kDebugWrite);
        // Each byte differs from its neighbours, 0x30 to 0x77, so a store at a wrong offset shows
        // in the RAM comparison. The flags and the variant go in after this fill, which would
        // overwrite them.
        for (std::uint32_t i = 0; i < 0x48; ++i)
            core.mem_w8(kQuad + i, static_cast<std::uint8_t>(0x30 + i), kDebugWrite);
        core.mem_w8(kQuad, c.flags, kDebugWrite);
        core.mem_w8(kQuad + 0x02, static_cast<std::uint8_t>(c.variant), kDebugWrite);
        // A distinct pattern per register, such as 0x05050505 in r5, exposes a register that one
        // side changes and the other keeps. r0 is skipped because it is fixed at zero; a0, sp and
        // ra get their real values afterwards.
        for (std::uint32_t r = 1; r < 32; ++r)
            core.regs.r[r] = 0x01010101u * r;
        core.regs.r[psx::cpu::kA0] = kQuad;
        core.regs.r[psx::cpu::kSp] = 0x801FFF00;
        core.regs.r[psx::cpu::kRa] = 0x80012000;
    }
    static void run(zentrix::test::KrMachine& m, std::uint32_t entry) {
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(m.core(), entry, psx::cpu::ExecutionBudget{100000, 64}, "logo quad twin test");
        EXPECT_EQ(result.reason, psx::cpu::ExecutionExitReason::guestReturn) << result.detail;
    }
};

TEST_P(TitleQuadTwinTest, NativeAndTwinLeaveTheSameMachine) {
    const TwinCase& c = GetParam();
    zentrix::test::KrMachine native;
    zentrix::test::KrMachine twin;
    prepare(native, c);
    prepare(twin, c);
    // Only the native machine gets the override; the twin runs as guest code at its own entry
    // address.
    title_quad::registerOverride(native.core());
    run(native, title_quad::kRoutine);
    run(twin, zentrix::test::synthetic::kLogoQuadTwin);

    // Temporaries count as well: the native routine has to leave in them what the guest
    // instructions leave.
    for (std::uint32_t r = 0; r < 32; ++r)
        EXPECT_EQ(native.reg(r), twin.reg(r)) << "r" << r;
    EXPECT_EQ(native.core().regs.hi, twin.core().regs.hi);
    EXPECT_EQ(native.core().regs.lo, twin.core().regs.lo);
    EXPECT_EQ(std::memcmp(native.core().ram, twin.core().ram, kRamSize), 0);
    for (std::uint32_t i = 0; i < kScratchSize; i += 4)
        EXPECT_EQ(native.core().mem_r32(kScratchBase + i), twin.core().mem_r32(kScratchBase + i)) << i;
    // And what the routine is for: the variant's row at the corners, bit 7 added to the flags.
    EXPECT_EQ(native.core().mem_r8(kQuad), c.flags | 0x80);
    // Checked against the table formula and not the twin, so an error shared by both would still
    // show. Variant -4 expects 0x1111 * 1.
    EXPECT_EQ(native.core().mem_r16(kQuad + 0x16), 0x1111 * (c.variant + 5));
}

// Variants -4 and 3 are the lowest and highest rows that prepare writes. Flags 0x7F must become
// 0xFF, and 0xA5, which has bit 7 already, must stay as it is.
INSTANTIATE_TEST_SUITE_P(Variants, TitleQuadTwinTest,
                         ::testing::Values(TwinCase{"variant0", 0, 0x00}, TwinCase{"variant3", 3, 0x01},
                                           TwinCase{"negativeVariant", -4, 0x00},
                                           TwinCase{"otherFlagBits", 1, 0x7F}, TwinCase{"flagAlreadySet", 2, 0xA5}),
                         [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kr::test
