// A fresh machine, the interrupt latch and the write-invalidation arithmetic.
#include "guest_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using Call = zentrix::test::RecordingInvalidation::Call;

TEST(Machine, FreshMachineIsCleared) {
    GuestMachine m;
    Core& core = m.core();
    EXPECT_TRUE(std::all_of(std::begin(core.regs.r), std::end(core.regs.r), [](auto v) { return v == 0; }));
    EXPECT_EQ(core.regs.hi, 0u);
    EXPECT_EQ(core.regs.lo, 0u);
    EXPECT_EQ(core.regs.pc, 0u);
    // RAM is clear but for the BIOS random seed word, which the Game's wiring sets to 1.
    EXPECT_EQ(m.ramWord(0x80009010), 1u);
    core.ram[0x9010] = 0;
    EXPECT_TRUE(std::all_of(std::begin(core.ram), std::end(core.ram), [](auto v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(core.scratch), std::end(core.scratch), [](auto v) { return v == 0; }));
    EXPECT_EQ(core.mem_r32(0x1F8010F0), 0x07654321u); // DPCR
    EXPECT_EQ(core.mem_r32(0x1F8010F4), 0u);          // DICR
    EXPECT_EQ(core.pendingWorkWord(), 0u);
    EXPECT_EQ(core.dispatchEpoch.value(), 2u) << "the Game's wiring makes earlier dispatch decisions stale";
    EXPECT_EQ(core.imageCatalog().revision(), 0u);
    EXPECT_EQ(core.game, &m.game());
    // The register file, RAM and scratchpad lie back to back.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&core.regs) + sizeof(GuestRegisters), core.ram);
    EXPECT_EQ(core.ram + kRamSize, core.scratch);
}

TEST(Machine, MaskedInterruptIsPendingButNotEnabled) {
    GuestMachine m;
    LogCapture log;
    tallow::enable_channel("irq", true);
    m.core().raiseInterrupt(kIrqPad);
    tallow::enable_channel("irq", false);
    EXPECT_EQ(m.game().hle.I_STAT, 1u << 7);
    EXPECT_EQ(m.core().pendingWorkWord() & 1, 1u);
    EXPECT_EQ(m.core().irqPendingEnabled(), 0u);
    EXPECT_FALSE(m.core().irqPendingEnabled(kIrqPad));
    EXPECT_TRUE(log.contains("IRQ7 raised -> I_STAT=0x080 (mask=0x000, masked by the guest)"));

    m.game().hle.I_MASK = 1u << 7;
    EXPECT_EQ(m.core().irqPendingEnabled(), 1u << 7);
    EXPECT_TRUE(m.core().irqPendingEnabled(kIrqPad));
}

TEST(Machine, CdInterruptIsLatchedOnce) {
    GuestMachine m;
    m.game().cdController.irqLatch = true;
    EXPECT_EQ(m.core().irqStatLatch(), 1u << 2);
    EXPECT_FALSE(m.game().cdController.irqLatch);
    m.game().hle.I_STAT = 0; // acknowledged by the guest
    EXPECT_EQ(m.core().irqStatLatch(), 0u) << "the flag was consumed by the first latch";
}

TEST(Machine, EmptyDifferentialSelectionAttachesNothingAndLogsNothing) {
    LogCapture log;
    GuestMachine m;
    EXPECT_FALSE(log.contains("override-diff"));
}

TEST(WriteInvalidation, RangesFoldToPhysicalWords) {
    struct Case {
        GuestAddressRange range;
        std::vector<Call> expected;
    };
    const auto dma = ExecutableWriteSource::dma;
    const Case cases[] = {
        {{0x80010002, 0x80010003}, {{0x10000, 0x10004, dma}}},
        {{0x9FFFFFFC, 0xA0000004}, {{0x1FFFFFFC, 0x20000000, dma}, {0, 4, dma}}},
        {{0x00000000, 0x20000000}, {{0, 0, dma, true}}},
        {{0x10000000, 0xF0000000}, {{0, 0, dma, true}}},
        {{0x80010000, 0x80010000}, {}},
        {{0x80010004, 0x80010000}, {}},
        {{0xA0001001, 0xA0001006}, {{0x1000, 0x1008, dma}}},
    };
    for (const Case& c : cases) {
        GuestMachine m;
        psx::cpu::notifyExecutableWrite(m.core(), c.range, dma);
        EXPECT_EQ(m.invalidations().calls, c.expected) << std::hex << c.range.begin << ".." << c.range.end;
    }
}

} // namespace
