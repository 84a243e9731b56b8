// The callbacks translated code calls, driven directly (and once through guest code): guest loads and stores
// with the device clock, vertex places through memory and registers, the GTE notifications, and the abort of
// a callback reached outside a run.
#include "executor_fixture.h"

#include "cpu/recomp_executor_impl.h"
#include "psx/game/game.h"

#include <cstring>
#include <optional>

namespace zentrix::test {
namespace {

using namespace mips;
namespace cb = psx::cpu::executor_callbacks;

class ExecutorCallbacksTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // A run with no budget creates the recompiler state without executing anything.
        executor().executeUntilExit(kImageBegin, budget(0));
        state = impl().state;
        ASSERT_NE(state, nullptr);
    }
    psx::cpu::RecompExecutor::Impl& impl() { return executor().implementation(); }
    recomp_execution_stats& stats() { return *recomp_get_execution_stats(state); }
    psx::cpu::VertexPlaces& places() { return core().vertexPlaces; }

    // Makes screen slot `slot` hold `word` in the GTE wrapper.
    void screenWord(std::uint32_t slot, std::uint32_t word) { core().gte.writeData(12 + slot, word); }

    recomp_state* state = nullptr;
};

TEST_F(ExecutorCallbacksTest, RamStoreCountsButCommitsNoDeviceTime) {
    impl().ledger.beginSegment(stats().compiled_instructions);
    stats().compiled_instructions += 7;
    machine.invalidations().calls.clear();
    cb::storeWord(state, sw(t0, 0, t1), nullptr, 0x00010040, 0xCAFEF00D);
    cb::storeHalf(state, sh(t0, 0, t1), nullptr, 0x1F800010, 0xBEEF);
    EXPECT_EQ(machine.ramWord(0x80010040), 0xCAFEF00Du);
    EXPECT_EQ(core().mem_r16(0x1F800010), 0xBEEFu);
    EXPECT_EQ(impl().counters.memoryCallbacks, 2u);
    EXPECT_EQ(impl().counters.deviceClockCommits, 0u);
    EXPECT_EQ(machine.ticks(), 0u);
    ASSERT_FALSE(machine.invalidations().calls.empty());
    EXPECT_EQ(machine.invalidations().calls[0].source, psx::cpu::ExecutableWriteSource::cpu);
}

TEST_F(ExecutorCallbacksTest, IoAccessCommitsTheSegmentUpToItsInstructionOnce) {
    impl().ledger.beginSegment(stats().compiled_instructions + stats().fallback_instructions);
    stats().compiled_instructions += 5;
    stats().fallback_instructions += 2;
    // GPUSTAT of an idle GPU: ready for commands and DMA.
    EXPECT_EQ(cb::loadWord(state, lw(t0, 0x1814, t1), nullptr, 0x1F801814) & 0x1C000000u, 0x14000000u);
    EXPECT_EQ(machine.ticks(), 7u);
    // A second access at the same instruction count commits nothing more.
    cb::loadWord(state, lw(t0, 0x1814, t1), nullptr, 0x1F801814);
    EXPECT_EQ(machine.ticks(), 7u);
    stats().compiled_instructions += 3;
    cb::storeWord(state, sw(t0, 0x1070, t1), nullptr, 0x1F801070, 0);
    EXPECT_EQ(machine.ticks(), 10u);
    EXPECT_EQ(impl().counters.deviceClockCommits, 2u);
    EXPECT_EQ(impl().counters.deviceClockCommitInstructions, 10u);
    EXPECT_EQ(impl().counters.memoryCallbacks, 3u);
    EXPECT_EQ(impl().ledger.uncommitted(12), 2u);
}

TEST_F(ExecutorCallbacksTest, ScreenWordsCarryTheirPlacesThroughRegistersAndMemory) {
    places().track(true);
    const std::uint32_t word = 0x00400020; // x 32, y 64
    screenWord(2, word);

    // SWC2 of SXY2 and of SXYP (which reads as SXY2) note the place; a mismatching value notes nothing.
    cb::storeWord(state, swc2(14, 0, t1), nullptr, 0x00010100, word);
    cb::storeWord(state, swc2(15, 0, t1), nullptr, 0x00010104, word);
    cb::storeWord(state, swc2(14, 0, t1), nullptr, 0x00010108, word + 1);
    ASSERT_TRUE(places().at(0x00010100, word));
    EXPECT_EQ(places().at(0x00010100, word)->x, 32.0f);
    EXPECT_EQ(places().at(0x00010100, word)->y, 64.0f);
    EXPECT_TRUE(places().at(0x00010104, word));
    EXPECT_FALSE(places().at(0x00010108, word + 1));

    // MFC2 carries the place in t0; a SW of t0 notes it again.
    cb::cop2Transfer(state, mfc2(t0, 14), word);
    EXPECT_TRUE(places().carries(t0));
    cb::storeWord(state, sw(t0, 0, t1), nullptr, 0x00010200, word);
    EXPECT_TRUE(places().at(0x00010200, word));
    // A SW of t0 once it holds another word notes nothing and leaves the carry: holding the carried word
    // again, t0 notes the place with its next store.
    cb::storeWord(state, sw(t0, 0, t1), nullptr, 0x00010204, word + 4);
    EXPECT_FALSE(places().at(0x00010204, word + 4));
    EXPECT_TRUE(places().carries(t0));
    cb::storeWord(state, sw(t0, 0, t1), nullptr, 0x00010208, word);
    EXPECT_TRUE(places().at(0x00010208, word));

    // An LW of a placed word carries the place; narrower loads, CFC2 and other MFC2s drop it.
    struct Case {
        std::uint32_t instruction;
        bool viaTransfer;
        bool carries;
    };
    const Case cases[] = {
        {lw(t2, 0, t1), false, true}, {lb(t2, 0, t1), false, false}, // LB
        {lw(t2, 0, t1), false, true}, {cfc2(t2, 7), true, false},
        {lw(t2, 0, t1), false, true}, {mfc2(t2, 9), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        if (c.viaTransfer)
            cb::cop2Transfer(state, c.instruction, word);
        else
            cb::loadWord(state, c.instruction, nullptr, 0x00010200);
        EXPECT_EQ(places().carries(t2), c.carries);
    }
    places().track(false);
}

// The unaligned-word slots of the operations table: the store writes the word and notes no place, the load
// (the recompiler's own opcode 0x1B) is the word load's callback and drops what its register carried.
TEST_F(ExecutorCallbacksTest, UnalignedWordSlotsTrackNoPlace) {
    const recomp_region_ops& ops = psx::cpu::RecompExecutor::Impl::kMemoryOps;
    places().track(true);
    const std::uint32_t word = 0x00200020;
    screenWord(2, word);
    ops.sw(state, swc2(14, 0, t1), nullptr, 0x00010300, word);
    ops.swu(state, swc2(14, 0, t1), nullptr, 0x00010304, word);
    EXPECT_EQ(machine.ramWord(0x80010304), word);
    EXPECT_TRUE(places().at(0x00010300, word));
    EXPECT_FALSE(places().at(0x00010304, word));

    const std::uint32_t unalignedLoad = (0x1Bu << 26) | (t1 << 21) | (t2 << 16);
    ops.lw(state, lw(t2, 0, t1), nullptr, 0x00010300);
    ASSERT_TRUE(places().carries(t2));
    EXPECT_EQ(ops.lwu(state, unalignedLoad, nullptr, 0x00010300), word);
    EXPECT_FALSE(places().carries(t2));
    EXPECT_EQ(impl().counters.memoryCallbacks, 4u);
    places().track(false);
}

// Through guest code: the block entries keep the writer latch, whose current function owns the places the
// stores note.
TEST_F(ExecutorCallbacksTest, AStoredScreenWordNamesTheGuestFunctionThatStoredIt) {
    places().track(true);
    const std::uint32_t word = 0x00300010;
    screenWord(2, word);
    // The callee stores SXY2 while it runs; the caller stores it again once the callee has returned.
    code(0x80010000, {addu(s0, ra, zero), lui(t1, 0x8002), jal(0x80010100), nop(), swc2(14, 4, t1), jr(s0), nop()});
    code(0x80010100, {swc2(14, 0, t1), jr(ra), nop()});
    ASSERT_TRUE(call(0x80010000).returned());
    const std::optional<psx::cpu::NotedPlace> inCallee = places().at(0x80020000, word);
    const std::optional<psx::cpu::NotedPlace> inCaller = places().at(0x80020004, word);
    ASSERT_TRUE(inCallee);
    ASSERT_TRUE(inCaller);
    EXPECT_EQ(inCallee->owner, 0x80010100u);
    EXPECT_EQ(inCaller->owner, 0u) << "the run's own entry was called by no guest instruction";
    EXPECT_EQ(core().guestWriterLatch.depth(), 0u);
    places().track(false);
}

TEST_F(ExecutorCallbacksTest, MoveIntoTrzSetsOrClearsTheAdjustment) {
    const ProjectionAdjustment adjustment{2.0f, 1.0f, 0.5f, 7, 1};
    core().gte.setAdjustment(adjustment);
    cb::cop2Transfer(state, ctc2(t0, 7), 0x1234); // not tracking: cleared all the same
    EXPECT_EQ(core().gte.adjustment().active, 0u);

    places().track(true);
    const std::uint32_t word = 0x00100010;
    screenWord(2, word);
    cb::cop2Transfer(state, mfc2(t0, 14), word);
    cb::cop2Transfer(state, ctc2(t0, 7), word); // carried place without adjustment
    EXPECT_EQ(core().gte.adjustment().active, 0u);
    places().track(false);
}

TEST_F(ExecutorCallbacksTest, GteCommandSeesTheRecompilerRegistersAndHandsItsResultBack) {
    recomp_registers* regs = recomp_get_registers(state);
    regs->cp2d[9] = 3;  // IR1
    regs->cp2d[10] = 4; // IR2
    regs->cp2d[11] = 5; // IR3
    regs->cp2d[14] = 0x00050006;
    regs->cp2d[15] = 0x11111111; // SXYP as the recompiler left it: the wrapper keeps it equal to SXY2
    cb::cop2Operation(state, cop2(0x28)); // SQR, no shift
    EXPECT_EQ(regs->cp2d[25], 9u);        // MAC1
    EXPECT_EQ(regs->cp2d[26], 16u);       // MAC2
    EXPECT_EQ(regs->cp2d[27], 25u);       // MAC3
    EXPECT_EQ(regs->cp2d[15], 0x00050006u);
    EXPECT_EQ(core().gte.projected(2).word, 0x00050006u);
}

TEST_F(ExecutorCallbacksTest, CallbackOutsideARunAborts) {
    std::uint32_t newPc = 0;
    EXPECT_DEATH(cb::blockBoundary(state, kImageBegin, &newPc, &impl()),
                 "Recomp callback reached outside recomp_execute");
}

} // namespace
} // namespace zentrix::test
