// The Game's table of stock hardware services: insertion, the lookup window, the dispatch-epoch bump, the
// frame-boundary rules, the stock VSync's answers and the stock DMA callback table.
#include "psx/hle/platform_hle.h"

#include "guest_fixture.h"
#include "psx/gpu/gpu_device.h"
#include "psx/hle/stock_dma_callbacks.h"
#include "psx/hle/stock_vsync.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

namespace {

using psx::cpu::ExecutionExitReason;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// The tests tell the two services apart by the function address that lookup returns, and the
// differing bodies keep them two distinct functions.
void serviceA(Core* core) {
    core->regs.r[2] = 0xA;
}
void serviceB(Core* core) {
    core->regs.r[2] = 0xB;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own machine and an
// empty table. That is why the tests can check absolute counts and window bounds.
class PlatformHleTest : public ::testing::Test {
protected:
    GuestMachine m;
    PlatformHle& table() { return m.game().platformHle; }
    Core& core() { return m.core(); }
    // The tests compare this with a value read earlier in the same test, so they don't depend on
    // where a new machine's epoch starts.
    std::uint64_t epoch() { return m.core().dispatchEpoch.value(); }
    // Takes the pending exit request, if any.
    std::optional<ExecutionExitReason> takeExit() {
        auto result = core().executionControl().consume(0, 0);
        if (!result) return std::nullopt;
        return result->reason;
    }
};

TEST_F(PlatformHleTest, EmptyTableAnswersNothing) {
    const PlatformHle empty;
    for (std::uint32_t pc : {0u, 0x80010000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(empty.lookup(pc), nullptr) << pc;
    // The empty window is inverted, with its low end at the top of the address space and its high
    // end at 0, so no pc lies inside it. Even 0xFFFFFFFF, which reaches the low end, is above the
    // high end.
    EXPECT_EQ(empty.minAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(empty.maxAddress(), 0u);
    EXPECT_EQ(empty.vsyncAddress(), 0u);
}

TEST_F(PlatformHleTest, LookupIsExactInsideTheWindow) {
    // The higher address goes in first, so the second insertion has to move the low end of the
    // window down while the high end stays.
    ASSERT_TRUE(table().insert(0x80020000, serviceA));
    ASSERT_TRUE(table().insert(0x80010000, serviceB));
    EXPECT_EQ(table().minAddress(), 0x80010000u);
    EXPECT_EQ(table().maxAddress(), 0x80020000u);
    EXPECT_EQ(table().lookup(0x80010000), serviceB);
    EXPECT_EQ(table().lookup(0x80020000), serviceA);
    EXPECT_EQ(table().lookup(0x80018000), nullptr) << "inside the window, bound nowhere";
    EXPECT_EQ(table().lookup(0x00010000), nullptr) << "another segment's alias is another address";
    EXPECT_EQ(table().lookup(0xA0010000), nullptr);
    // This and the next address lie one instruction word outside the window, at either end.
    EXPECT_EQ(table().lookup(0x8000FFFC), nullptr);
    EXPECT_EQ(table().lookup(0x80020004), nullptr);
}

TEST_F(PlatformHleTest, EverySuccessBumpsTheDispatchEpochAndRefusalsDoNot) {
    const std::uint64_t start = epoch();
    ASSERT_TRUE(table().insert(0x80010000, serviceA));
    EXPECT_EQ(epoch(), start + 1);
    // Inserting an identical binding still counts as a success and moves the epoch, although the
    // table's contents stay the same.
    ASSERT_TRUE(table().insert(0x80010000, serviceA)) << "the same service again";
    EXPECT_EQ(epoch(), start + 2);
    ASSERT_TRUE(table().insert(0x80010000, serviceB)) << "replacement";
    EXPECT_EQ(table().lookup(0x80010000), serviceB);
    EXPECT_EQ(table().count(), 1);
    EXPECT_EQ(epoch(), start + 3);
    // The loop starts at 1 because 0x80010000 already has its entry. The 31 new addresses, up to
    // 0x8001007C, bring the table to its limit of 32.
    for (std::uint32_t i = 1; i < 32; ++i)
        ASSERT_TRUE(table().insert(0x80010000 + 4 * i, serviceA));
    const std::uint64_t full = epoch();
    LogCapture log;
    EXPECT_FALSE(table().insert(0x80030000, serviceA));
    EXPECT_EQ(epoch(), full);
    EXPECT_TRUE(log.contains("hardware-service table is full while registering 0x80030000"));
}

TEST_F(PlatformHleTest, TheThirtyThirdAddressIsRefusedButReplacementsInAFullTableSucceed) {
    // In the threadsafe style the death test's child process runs this test again from its start,
    // so the table is filled there too before the statement that must abort.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_TRUE(table().insert(0x80040000 + 8 * i, serviceA)) << i;
    EXPECT_EQ(table().count(), 32);
    {
        LogCapture log;
        // The address lies below every bound one, so a refusal that still touched the window would
        // show in minAddress.
        EXPECT_FALSE(table().insert(0x80000000, serviceB));
        EXPECT_TRUE(log.contains("hardware-service table is full while registering 0x80000000"));
    }
    EXPECT_EQ(table().lookup(0x80000000), nullptr);
    EXPECT_EQ(table().minAddress(), 0x80040000u) << "a refusal leaves the window";
    EXPECT_TRUE(table().insert(0x80040008, serviceB));
    EXPECT_EQ(table().lookup(0x80040008), serviceB);
    // The same refusal that insert reports by returning false ends the process when it comes
    // through bindStock.
    EXPECT_DEATH(table().bindStock(0x80000000, serviceB), "hardware-service table is full");
}

TEST_F(PlatformHleTest, BindStockIgnoresAddressZero) {
    const std::uint64_t start = epoch();
    // Address 0 stands for a service without an address: nothing is entered, the epoch stays, and
    // the call returns without aborting.
    table().bindStock(0, serviceA);
    EXPECT_EQ(table().count(), 0);
    EXPECT_EQ(epoch(), start);
    table().bindStock(0x80010040, serviceA);
    EXPECT_EQ(table().lookup(0x80010040), serviceA);
}

TEST_F(PlatformHleTest, TheVSyncAddressKeepsItsOwnService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const psx::hle::StockVSync vsync{0x80010100, 0x80090000};
    vsync.bind(m.game());
    EXPECT_EQ(table().vsyncAddress(), 0x80010100u);
    // The entry is a plain function pointer that bind put in the table. Looking it up gives the
    // test the one value that insert accepts at this address.
    const PlatformHle::Service entry = table().lookup(0x80010100);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(table().insert(0x80010100, entry)) << "the VSync entry itself";
    {
        LogCapture log;
        EXPECT_FALSE(table().insert(0x80010100, serviceA));
        EXPECT_TRUE(log.contains("refused replacement of the VSync frame boundary at 0x80010100"));
    }
    EXPECT_EQ(table().lookup(0x80010100), entry);
    EXPECT_DEATH(table().bindStock(0x80010100, serviceA), "refused replacement of the VSync frame boundary");
    // Binding is repeatable: an equal record neither conflicts nor takes a second slot.
    vsync.bind(m.game()); // the same record again
    EXPECT_EQ(table().count(), 1);
}

TEST_F(PlatformHleTest, VSyncRecordsConflictUnlessTheyDifferOnlyInTheSegment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const psx::hle::StockVSync first{0x80010100, 0x80090000};
    static const psx::hle::StockVSync alias{0x00010100, 0x80090000};
    static const psx::hle::StockVSync elsewhere{0x80010200, 0x80090000};
    static const psx::hle::StockVSync otherCounter{0x80010100, 0x80090004};
    static const psx::hle::StockVSync none{0, 0};
    // A record whose address is 0 binds nothing and leaves no VSync address for the later records
    // to conflict with.
    none.bind(m.game());
    EXPECT_EQ(table().vsyncAddress(), 0u);
    first.bind(m.game());
    // The conflicting bind runs in the child process, so this process's table still holds the
    // first record alone when the alias is bound below.
    EXPECT_DEATH(elsewhere.bind(m.game()), "conflicting VSync addresses 0x80010100 and 0x80010200");
    EXPECT_DEATH(otherCounter.bind(m.game()), "conflicting VSync query counters 0x80090000 and 0x80090004");
    // 0x00010100 and 0x80010100 differ only in their segment bits. The alias gets a slot of its
    // own with the same function, and vsyncAddress follows the record bound last.
    alias.bind(m.game());
    EXPECT_EQ(table().count(), 2);
    EXPECT_EQ(table().vsyncAddress(), 0x00010100u);
    EXPECT_NE(table().lookup(0x00010100), nullptr);
    EXPECT_EQ(table().lookup(0x00010100), table().lookup(0x80010100));
}

TEST_F(PlatformHleTest, AFullTableRefusingTheVSyncAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_TRUE(table().insert(0x80040000 + 8 * i, serviceA));
    static const psx::hle::StockVSync vsync{0x80010100, 0};
    EXPECT_DEATH(vsync.bind(m.game()), "hardware-service table is full while registering 0x80010100");
}

TEST_F(PlatformHleTest, TheFrameLoopContractNeedsABoundVSync) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(table().requireNativeFrameLoopContract(),
                 "no measured VSync address; refusing guest execution");
    static const psx::hle::StockVSync vsync{0x80010100, 0};
    vsync.bind(m.game());
    // There is nothing to assert here: with a VSync bound the call returns, and without one it
    // would end the test process.
    table().requireNativeFrameLoopContract();
}

TEST_F(PlatformHleTest, CompleteImmediatelyClearsV0Only) {
    core().regs.r[2] = 7;
    core().regs.r[3] = 9;
    PlatformHle::completeImmediately(&core());
    EXPECT_EQ(core().regs.r[2], 0u);
    EXPECT_EQ(core().regs.r[3], 9u);
}

struct VSyncCase {
    std::int32_t mode;
    bool pal;
    // The expected return value. A negative mode gives the guest's counter, mode 1 the lines
    // elapsed, and the waiting modes the line count of one whole field.
    std::uint32_t v0;
    bool endsStep;
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in its
// output.
void PrintTo(const VSyncCase& c, std::ostream* os) {
    *os << "VSync(" << c.mode << ")" << (c.pal ? " PAL" : " NTSC");
}

class StockVSyncServe : public PlatformHleTest, public ::testing::WithParamInterface<VSyncCase> {};

TEST_P(StockVSyncServe, Answers) {
    const VSyncCase c = GetParam();
    static const psx::hle::StockVSync vsync{0x80010100, 0x80090000};
    vsync.bind(m.game());
    core().mem_w32(0x80090000, 0x1234, psx::cpu::ExecutableWriteSource::mapped_store);
    // The switch comes before the clock moves, so the ticks that follow are counted under PAL
    // timing.
    if (c.pal) core().gpuDevice().gp1(0x08000008, 0); // the guest switches the display to PAL
    // 100 lines into the field.
    const std::uint64_t lineTicks = c.pal ? 680834 / 314 : 566206 / 263;
    m.advanceClock(lineTicks * 100 + lineTicks / 2);
    // The mode travels in a0 as a bit pattern, so -1 arrives as 0xFFFFFFFF.
    core().regs.r[4] = static_cast<std::uint32_t>(c.mode);
    table().lookup(0x80010100)(&core());
    EXPECT_EQ(core().regs.r[2], c.v0);
    const auto exit = takeExit();
    if (c.endsStep) {
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, ExecutionExitReason::frameBoundary);
        // This bound covers all the waiting modes. The exact number of fields for mode 2 is
        // checked in VSyncWaitOfTwoFieldsIsNotedForTheStep.
        EXPECT_GE(m.game().timing.pendingVSyncFields(), 1u) << "the wait was noted";
    } else {
        EXPECT_FALSE(exit.has_value());
        EXPECT_EQ(m.game().timing.pendingVSyncFields(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StockVSyncServe,
                         ::testing::Values(VSyncCase{-1, false, 0x1234, false},
                                           VSyncCase{-7, false, 0x1234, false},
                                           VSyncCase{1, false, 100, false}, VSyncCase{1, true, 100, false},
                                           VSyncCase{0, false, 263, true}, VSyncCase{2, false, 263, true},
                                           VSyncCase{0, true, 314, true}, VSyncCase{5, true, 314, true}));

TEST_F(PlatformHleTest, VSyncWaitOfTwoFieldsIsNotedForTheStep) {
    static const psx::hle::StockVSync vsync{0x80010100, 0};
    vsync.bind(m.game());
    core().regs.r[4] = 2;
    table().lookup(0x80010100)(&core());
    EXPECT_EQ(m.game().timing.pendingVSyncFields(), 2u);
}

TEST_F(PlatformHleTest, NegativeVSyncQueryWithoutACounterAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const psx::hle::StockVSync vsync{0x80010100, 0};
    vsync.bind(m.game());
    // This is -1 as the guest passes it. The record's counter address is 0, so there is no value
    // to answer with and serve aborts.
    core().regs.r[4] = 0xFFFFFFFF;
    EXPECT_DEATH(vsync.serve(core()),
                 "VSync negative query at 0x80010100 has no measured libetc field counter");
}

TEST_F(PlatformHleTest, GuestCallOfTheStockVSyncEndsTheRunAtTheFrameBoundary) {
    static const psx::hle::StockVSync vsync{0x80010100, 0};
    vsync.bind(m.game());
    core().regs.r[4] = 0;
    core().regs.r[31] = 0x80010200;
    const psx::cpu::ExecutionResult result = psx::cpu::dispatchGuestHostService(core(), 0x80010100);
    // The display was never switched to PAL, so the wait returns the NTSC field's 263 lines.
    EXPECT_EQ(core().regs.r[2], 263u);
    // The stop reaches the run either as the service's result or as the request it leaves pending.
    const auto pending = takeExit();
    EXPECT_TRUE(result.reason == ExecutionExitReason::frameBoundary ||
                pending == std::optional{ExecutionExitReason::frameBoundary})
        << psx::cpu::executionExitName(result.reason);
}

TEST_F(PlatformHleTest, StockDmaCallbacksReadTheGuestTable) {
    static const psx::hle::StockDmaCallbacks none{0};
    // The game keeps a pointer to this record, as the check after bind shows, so the record has to
    // outlive the machine. Static storage ensures that.
    static const psx::hle::StockDmaCallbacks table{0x80080000};
    for (psx::dma::DmaChannel ch = 0; ch < psx::dma::kChannelCount; ++ch) {
        // Entries are one word apart, and each holds a different value, so a wrong index would
        // show: channel 2 reads 0x80080008 and must give 0x80011002.
        core().mem_w32(0x80080000 + 4 * ch, 0x80011000 + ch, psx::cpu::ExecutableWriteSource::mapped_store);
        EXPECT_EQ(none.callback(core(), ch), 0u) << ch;
        EXPECT_EQ(table.callback(core(), ch), 0x80011000 + ch) << ch;
    }
    EXPECT_EQ(m.game().stockDmaCallbacks, nullptr);
    table.bind(m.game());
    EXPECT_EQ(m.game().stockDmaCallbacks, &table);

    m.game().hle.I_MASK = 0;
    EXPECT_FALSE(psx::hle::StockDmaCallbacks::handlerRuns(core()));
    m.game().hle.I_MASK = 1u << 3;
    EXPECT_TRUE(psx::hle::StockDmaCallbacks::handlerRuns(core()));
    // Every interrupt except DMA, bit 3, is enabled here, which shows that the answer rests on
    // that bit and not on the mask being nonzero.
    m.game().hle.I_MASK = ~(1u << 3);
    EXPECT_FALSE(psx::hle::StockDmaCallbacks::handlerRuns(core()));
}

} // namespace
