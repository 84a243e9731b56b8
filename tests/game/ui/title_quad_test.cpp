// The title logo's white quad: the fields the native routine writes from the variant's corner row, the
// result registers, and the override reached through the game's address.
#include "ui/title_quad.h"

#include "guest_fixture.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

constexpr std::uint32_t kQuad = 0x80160000;
constexpr auto kDebugWrite = psx::cpu::ExecutableWriteSource::debugger;

class TitleQuadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The corner table: halfword i of row r holds 0x100 * r + i, for rows -2 to 3.
        for (int row = -2; row < 4; ++row)
            for (std::uint32_t i = 0; i < 8; ++i)
                core().mem_w16(title_quad::kCornerTable + static_cast<std::uint32_t>(row * 16) + 2 * i,
                               static_cast<std::uint16_t>(0x100 * (row & 0xff) + i), kDebugWrite);
        core().mem_w16(title_quad::kQuadTag, 0xBEEF, kDebugWrite);
        // Whatever the object held before.
        for (std::uint32_t i = 0; i < 0x48; ++i)
            core().mem_w8(kQuad + i, 0x5A, kDebugWrite);
    }

    Core& core() { return machine.core(); }

    void variant(std::int8_t v) { core().mem_w8(kQuad + 0x02, static_cast<std::uint8_t>(v), kDebugWrite); }

    zentrix::test::GuestMachine machine;
};

TEST_F(TitleQuadTest, WritesTheQuadFromItsVariantsRow) {
    for (std::int8_t v : {std::int8_t{0}, std::int8_t{3}, std::int8_t{-2}}) {
        SetUp();
        variant(v);
        core().regs.r[psx::cpu::kA0] = kQuad;
        core().regs.r[psx::cpu::kS0] = 0x1234;
        title_quad::initializeWhiteLogoQuad(&core());

        EXPECT_EQ(core().mem_r8(kQuad + 0x37), 0xff);
        EXPECT_EQ(core().mem_r8(kQuad + 0x42), 1);
        EXPECT_EQ(core().mem_r16(kQuad + 0x0a), 0);
        EXPECT_EQ(core().mem_r16(kQuad + 0x0e), 0);
        EXPECT_EQ(core().mem_r8(kQuad + 0x00), 0xDA) << "bit 7 set, the other bits kept";
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(core().mem_r16(kQuad + 0x16 + 4 * i), 0x100 * (v & 0xff) + i) << int(v) << " corner " << i;
        EXPECT_EQ(core().mem_r16(kQuad + 0x18), 0x5A5A) << "the halfwords between the corners stay";
        EXPECT_EQ(core().mem_r8(kQuad + 0x36), 0x10);
        EXPECT_EQ(core().mem_r8(kQuad + 0x04), 3);
        EXPECT_EQ(core().mem_r16(kQuad + 0x38), 20);
        EXPECT_EQ(core().mem_r8(kQuad + 0x43), 0);
        EXPECT_EQ(core().mem_r16(kQuad + 0x34), 0xBEEF);
        EXPECT_EQ(core().mem_r8(kQuad + 0x02), static_cast<std::uint8_t>(v));
        EXPECT_EQ(core().mem_r8(kQuad + 0x44), 0x5A);

        EXPECT_EQ(core().regs.r[psx::cpu::kV0], 20u);
        EXPECT_EQ(core().regs.r[psx::cpu::kV1], 0xBEEFu) << "zero-extended";
        EXPECT_EQ(core().regs.r[psx::cpu::kA1], title_quad::kCornerTable);
        EXPECT_EQ(core().regs.r[psx::cpu::kA0], kQuad);
        EXPECT_EQ(core().regs.r[psx::cpu::kS0], 0x1234u);
    }
    // A flag byte with bit 7 already set keeps it.
    core().mem_w8(kQuad, 0x81, kDebugWrite);
    title_quad::initializeWhiteLogoQuad(&core());
    EXPECT_EQ(core().mem_r8(kQuad), 0x81);
}

TEST_F(TitleQuadTest, TheGamesCallReachesTheOverride) {
    core().imageCatalog().activate("boot executable", {0x00010000, 0x0012f800}, 1);
    title_quad::registerOverride(core());
    variant(1);
    core().regs.r[psx::cpu::kA0] = kQuad;
    core().regs.r[psx::cpu::kRa] = 0x80010000;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core(), title_quad::kRoutine, psx::cpu::ExecutionBudget{100000, 64}, "test");
    EXPECT_EQ(result.reason, psx::cpu::ExecutionExitReason::guestReturn) << result.detail;
    EXPECT_EQ(core().mem_r16(kQuad + 0x16), 0x100);
    EXPECT_EQ(core().regs.r[psx::cpu::kV0], 20u);
}

} // namespace
} // namespace kr::test
