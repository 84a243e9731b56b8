// The side-effect journal with guest routines run through the executor, once compiled and once interpreted
// (a routine of one block that stores into its own code is never compiled; a routine whose jal or syscall
// ends its first block is compiled on both paths): native reads in and out of step with the original's log,
// writes withheld, nested overrides at the same and at another log position, the reason text of a BIOS call,
// the discarded mode's syscalls and services and the deferred stop inside recompiled code; on the host side,
// the per-call bound and nested scopes.
#include "executor_fixture.h"

#include "cpu/side_effect_journal.h"
#include "psx/game/game.h"

#include <cstring>
#include <string>
#include <vector>

namespace zentrix::test {
namespace side_effect_journal_cases {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::SideEffect;
using psx::cpu::SideEffectJournal;
using psx::cpu::SideEffectMode;
using K = psx::cpu::SideEffectKind;

constexpr std::uint32_t kIMask = 0x1F801074;
constexpr std::uint32_t kIStat = 0x1F801070;
constexpr std::uint32_t kGpuStat = 0x1F801814;
constexpr std::uint32_t kRoutine = 0x80010000;
constexpr std::uint32_t kNested = 0x80010800;
constexpr std::uint32_t kSettle = 0x80011000;

enum class Path { compiled, interpreted };

std::string pathName(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::compiled ? "Compiled" : "Interpreted";
}

int gNestedCalls = 0;
void countNested(Core* core) {
    ++gNestedCalls;
    core->regs.r[v0] = 0x99;
}

class SideEffectJournalTest : public ExecutorTest, public testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        gNestedCalls = 0;
        machine.game().hle.workAreaInit();
        // Whatever work the fresh machine has pending is serviced before any journal is installed.
        code(kSettle, {jr(ra), nop()});
        core().regs.r[ra] = kParking;
        psx::cpu::dispatchGuest(core(), kSettle, budget(1000), "settle");
    }

    // Writes a routine at kRoutine: the body, then `jr ra; nop`. On the interpreted path the first block also
    // stores into the routine's own last word, which keeps a routine of one block from being compiled (a jal
    // or syscall in the body ends the first block short of that word, and every block is then compiled).
    void routine(std::vector<std::uint32_t> body) {
        std::vector<std::uint32_t> words;
        const auto end = static_cast<std::int32_t>(4 * (body.size() + 2 + (GetParam() == Path::interpreted ? 2 : 0)));
        if (GetParam() == Path::interpreted) {
            words.push_back(lui(k1, kRoutine >> 16));
            words.push_back(sw(zero, end - 4, k1));
        }
        words.insert(words.end(), body.begin(), body.end());
        words.push_back(jr(ra));
        words.push_back(nop());
        std::uint32_t address = kRoutine;
        for (std::uint32_t w : words) {
            std::memcpy(core().ram + mainRamOffset(address), &w, 4);
            address += 4;
        }
        psx::cpu::notifyExecutableWrite(core(), {kRoutine, address}, psx::cpu::ExecutableWriteSource::debugger);
    }

    // Runs the routine under the journal through guest dispatch. A test's own I_MASK writes ask for an
    // interrupt poll, which an original run would service and log: that request is dropped first.
    psx::cpu::ExecutionResult run(SideEffectJournal& journal) {
        core().clearPendingInterrupt();
        SideEffectJournal::Scope installed(core(), journal);
        core().regs.r[ra] = kParking;
        return psx::cpu::dispatchGuest(core(), kRoutine, budget(100000), "journal test");
    }

    CvarOverride fallbacks{"ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", "1000"};
};

TEST_P(SideEffectJournalTest, NativeReadsReplayTheOriginalInStepAndOutOfStep) {
    core().mem_w32(kIMask, 0x5, psx::cpu::ExecutableWriteSource::mapped_store);
    // The original reads I_MASK, then I_STAT.
    routine({lui(t0, 0x1F80), lw(v0, 0x1074, t0), lw(v1, 0x1070, t0), nop()});
    SideEffectJournal original(SideEffectMode::original);
    ASSERT_EQ(run(original).reason, ExecutionExitReason::guestReturn);
    const std::uint32_t stat = core().regs.r[v1];
    ASSERT_EQ(original.effects(), (std::vector<SideEffect>{{K::deviceRead, kIMask, 4, 5}, {K::deviceRead, kIStat, 4, stat}}));

    core().mem_w32(kIMask, 0x7, psx::cpu::ExecutableWriteSource::mapped_store);
    // In step: the original's values, not the device's.
    SideEffectJournal inStep(SideEffectMode::native, original.effects());
    ASSERT_EQ(run(inStep).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 5u);
    EXPECT_EQ(inStep.effects(), original.effects());
    EXPECT_FALSE(inStep.firstDivergence());

    // Out of step: I_STAT first takes the last value read there; GPUSTAT was never read and reads 0.
    routine({lui(t0, 0x1F80), lw(v1, 0x1070, t0), lw(v0, 0x1074, t0), lw(a1, 0x1814, t0), nop()});
    core().regs.r[a1] = 0xDEAD;
    SideEffectJournal outOfStep(SideEffectMode::native, original.effects());
    ASSERT_EQ(run(outOfStep).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v1], stat);
    EXPECT_EQ(core().regs.r[v0], 5u);
    EXPECT_EQ(core().regs.r[a1], 0u);
    EXPECT_EQ(outOfStep.firstDivergence(), std::optional<std::size_t>(0));
    EXPECT_EQ(outOfStep.effects().back(), (SideEffect{K::deviceRead, kGpuStat, 4, 0}));
}

TEST_P(SideEffectJournalTest, NativeWritesNeverReachADevice) {
    core().mem_w32(kIMask, 0x1, psx::cpu::ExecutableWriteSource::mapped_store);
    core().regs.r[a1] = 0x9;
    routine({lui(t0, 0x1F80), sw(a1, 0x1074, t0), nop()});
    SideEffectJournal native(SideEffectMode::native);
    ASSERT_EQ(run(native).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().mem_r32(kIMask), 0x1u);
    EXPECT_EQ(native.effects(), (std::vector<SideEffect>{{K::deviceWrite, kIMask, 4, 9}}));

    SideEffectJournal original(SideEffectMode::original);
    ASSERT_EQ(run(original).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().mem_r32(kIMask), 0x9u);
    EXPECT_EQ(original.effects(), native.effects());
    EXPECT_EQ(executor().counters().selfModifyingCode != 0, GetParam() == Path::interpreted);
}

TEST_P(SideEffectJournalTest, NestedOverridesRunOnlyWhereTheOriginalMadeThem) {
    code(kNested, {addiu(v0, zero, 1), jr(ra), nop()});
    psx::cpu::installNativeOverride(core(), kNested, "nested", countNested);
    // The original calls the nested override first thing.
    routine({addu(s0, ra, zero), jal(kNested), nop(), addu(ra, s0, zero)});
    SideEffectJournal original(SideEffectMode::original);
    ASSERT_EQ(run(original).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(gNestedCalls, 1);
    ASSERT_EQ(original.effects(), (std::vector<SideEffect>{{K::nestedOverride, kNested, 0, 0}}));
    EXPECT_FALSE(original.unreplayable());

    SideEffectJournal same(SideEffectMode::native, original.effects());
    ASSERT_EQ(run(same).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(gNestedCalls, 2);
    EXPECT_EQ(core().regs.r[v0], 0x99u);

    // After a device read the call sits at another log position: refused, and the run stays replayable.
    routine({lui(t0, 0x1F80), lw(t1, 0x1074, t0), addu(s0, ra, zero), addiu(v0, zero, 7), jal(kNested), nop(),
             addu(ra, s0, zero)});
    SideEffectJournal moved(SideEffectMode::native, original.effects());
    ASSERT_EQ(run(moved).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(gNestedCalls, 2);
    EXPECT_EQ(core().regs.r[v0], 7u);
    EXPECT_FALSE(moved.unreplayable());
    EXPECT_EQ(moved.effects().size(), 2u);

    // A call the original never made is refused too.
    SideEffectJournal never(SideEffectMode::native);
    ASSERT_EQ(run(never).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(gNestedCalls, 2);
    EXPECT_FALSE(never.unreplayable());
}

TEST_P(SideEffectJournalTest, BiosCallsInTheOriginalAreLoggedAndNamedAsTheUnreplayableReason) {
    const char text[] = "hello";
    std::memcpy(core().ram + 0x2000, text, sizeof text);
    core().regs.r[a0] = 0x80002000;
    // strlen twice through the A0 vector.
    routine({addu(s0, ra, zero), addiu(t1, zero, 0x1B), jal(0xA0), nop(), addiu(t1, zero, 0x1B), jal(0xA0),
             nop(), addu(ra, s0, zero)});
    SideEffectJournal original(SideEffectMode::original);
    ASSERT_EQ(run(original).reason, ExecutionExitReason::guestReturn);
    ASSERT_EQ(original.effects().size(), 2u);
    EXPECT_EQ(original.effects()[0].kind, K::biosCall);
    EXPECT_EQ(original.unreplayable().value_or(""),
              "original path performed " + psx::cpu::describeSideEffect(original.effects()[0]));
    EXPECT_NE(original.unreplayable()->find("bios-call @0x"), std::string::npos);
    EXPECT_NE(original.unreplayable()->find("function 0x1B"), std::string::npos);
}

// The syscalls let through are codes 0 to 2 (no function, enter and leave a critical section); 3 stands for
// any other.
TEST_P(SideEffectJournalTest, DiscardedRunsAllowTheCriticalSectionSyscallsAndStopAtAnyOther) {
    for (std::uint32_t code : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(code);
        routine({addiu(a0, zero, static_cast<std::int32_t>(code)), syscall_(), addiu(v0, zero, 0x55)});
        SideEffectJournal discarded(SideEffectMode::discarded);
        core().regs.r[v0] = 0;
        if (code < 3) {
            ASSERT_EQ(run(discarded).reason, ExecutionExitReason::guestReturn);
            EXPECT_EQ(core().regs.r[v0], 0x55u);
            EXPECT_TRUE(discarded.effects().empty());
        } else {
            EXPECT_THROW(run(discarded), psx::cpu::DiscardedRunTouchedDevice);
            ASSERT_TRUE(discarded.discardStop());
            EXPECT_EQ(discarded.discardStop()->kind, K::syscall);
            EXPECT_EQ(discarded.discardStop()->value, 3u);
            EXPECT_EQ(core().sideEffectJournal, nullptr);
        }
    }
}

TEST_P(SideEffectJournalTest, DiscardedRunsSkipWithheldServicesRunLeavesAndStopAtStateChanges) {
    int serviced = 0;
    const std::uint32_t service = machine.hostRoutine([&](Core&) { ++serviced; });
    const std::uint32_t other = machine.hostRoutine([&](Core&) { ++serviced; });
    routine({addu(s0, ra, zero), jal(service), nop(), jal(other), nop(), addu(ra, s0, zero)});
    SideEffectJournal discarded(SideEffectMode::discarded);
    const std::uint32_t withheld[] = {service};
    discarded.withhold(withheld);
    ASSERT_EQ(run(discarded).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(serviced, 1) << "the withheld service is skipped, the other (HostState 0) runs";
    EXPECT_FALSE(discarded.discardStop());

    // OpenTh (B0:0x0E) changes host state: the run stops there.
    routine({addu(s0, ra, zero), addiu(t1, zero, 0x0E), jal(0xB0), nop(), addu(ra, s0, zero)});
    SideEffectJournal stopping(SideEffectMode::discarded);
    EXPECT_THROW(run(stopping), psx::cpu::DiscardedRunTouchedDevice);
    ASSERT_TRUE(stopping.discardStop());
    EXPECT_EQ(stopping.discardStop()->kind, K::biosCall);
    ASSERT_FALSE(stopping.discardStopCallers().empty());
    EXPECT_EQ(stopping.discardStopCallers()[0], kRoutine);
}

TEST_P(SideEffectJournalTest, ADiscardedDeviceWriteInsideRecompiledCodeStopsAtTheNextBoundary) {
    core().mem_w32(kIMask, 0x1, psx::cpu::ExecutableWriteSource::mapped_store);
    core().regs.r[a1] = 0x9;
    // Two forbidden effects in one block, then a read: the first one is the stop that is kept.
    routine({lui(t0, 0x1F80), sw(a1, 0x1074, t0), sw(a1, 0x1070, t0), lw(v1, 0x1074, t0), addiu(v0, zero, 3)});
    SideEffectJournal discarded(SideEffectMode::discarded);
    core().regs.r[v0] = 0;
    EXPECT_THROW(run(discarded), psx::cpu::DiscardedRunTouchedDevice);
    EXPECT_EQ(discarded.discardStop(), (std::optional<SideEffect>{{K::deviceWrite, kIMask, 4, 9}}));
    EXPECT_EQ(core().mem_r32(kIMask), 0x1u) << "no write reached the device";
    EXPECT_EQ(discarded.translatedDepth(), 0u);
    ASSERT_FALSE(discarded.discardStopCallers().empty());
    EXPECT_EQ(discarded.discardStopCallers()[0], kRoutine);
}

INSTANTIATE_TEST_SUITE_P(Paths, SideEffectJournalTest, testing::Values(Path::compiled, Path::interpreted), pathName);

// --- Host-side cases ------------------------------------------------------------------------------------------

class SideEffectJournalHostTest : public ExecutorTest {};

TEST_F(SideEffectJournalHostTest, TheBoundRefusesTheNextEffectAndStopsOnlyANativeRunOutsideRecompiledCode) {
    struct Case {
        SideEffectMode mode;
        std::uint32_t translatedDepth;
        bool throws;
        const char* tail;
    };
    const Case cases[] = {
        {SideEffectMode::original, 0, false, "the call could not be stopped"},
        {SideEffectMode::native, 0, true, "the call was stopped"},
        {SideEffectMode::native, 1, false, "the call could not be stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(psx::cpu::sideEffectPathName(c.mode));
        SideEffectJournal journal(c.mode);
        SideEffectJournal::Scope installed(core(), journal);
        for (std::uint32_t d = 0; d < c.translatedDepth; ++d) journal.beginTranslatedExecution();
        for (std::uint64_t i = 0; i < psx::cpu::kMaxSideEffectsPerCall; ++i) core().mem_r32(kIMask);
        EXPECT_FALSE(journal.boundViolation());
        if (c.throws) {
            EXPECT_THROW(core().mem_r32(kIStat), psx::cpu::JournalBoundExceeded);
        } else {
            core().mem_r32(kIStat);
            core().mem_r32(kIStat);
        }
        ASSERT_TRUE(journal.boundViolation());
        const psx::cpu::JournalBoundViolation& v = *journal.boundViolation();
        EXPECT_EQ(journal.effects().size(), psx::cpu::kMaxSideEffectsPerCall);
        EXPECT_EQ(v.journaled, psx::cpu::kMaxSideEffectsPerCall);
        EXPECT_EQ(v.refused, c.throws ? 1u : 2u);
        EXPECT_EQ(v.offending.address, kIStat);
        const std::string expected =
            std::string(psx::cpu::sideEffectPathName(c.mode)) +
            " path reached the 1048576-effect per-call side-effect journal bound at " +
            psx::cpu::describeSideEffect(v.offending) + " after 1048576 journaled effect(s); " +
            (c.throws ? "1" : "2") + " further effect(s) were refused and are NOT in the log; " + c.tail +
            " and the run continues from the original. A call that reaches this bound is a gate failure, not a "
            "comparison";
        EXPECT_EQ(v.describe(), expected);
        for (std::uint32_t d = 0; d < c.translatedDepth; ++d) journal.endTranslatedExecution();
    }
}

TEST_F(SideEffectJournalHostTest, AnEndWithoutItsBeginLeavesTheDepthAtZero) {
    SideEffectJournal journal(SideEffectMode::discarded);
    journal.endTranslatedExecution();
    EXPECT_EQ(journal.translatedDepth(), 0u);
    SideEffectJournal::Scope installed(core(), journal);
    EXPECT_THROW(core().mem_r32(kIMask), psx::cpu::DiscardedRunTouchedDevice)
        << "a forbidden effect outside recompiled code still ends the run";
}

TEST_F(SideEffectJournalHostTest, NestedScopesPutTheOuterJournalBack) {
    SideEffectJournal outer(SideEffectMode::original);
    SideEffectJournal inner(SideEffectMode::native);
    {
        SideEffectJournal::Scope a(core(), outer);
        {
            SideEffectJournal::Scope b(core(), inner);
            EXPECT_EQ(core().sideEffectJournal, &inner);
            core().mem_r32(kIMask);
        }
        EXPECT_EQ(core().sideEffectJournal, &outer);
        core().mem_r32(kIMask);
    }
    EXPECT_EQ(core().sideEffectJournal, nullptr);
    EXPECT_EQ(outer.effects().size(), 1u);
    EXPECT_EQ(inner.effects().size(), 1u);
}

TEST_F(SideEffectJournalHostTest, PendingWorkIsLoggedOnTheOriginalAndWithheldElsewhere) {
    SideEffectJournal original(SideEffectMode::original);
    EXPECT_TRUE(original.admitPendingWork());
    EXPECT_EQ(original.unreplayable().value_or(""),
              "original path serviced asynchronous pending work (interrupt or host turn)");
    EXPECT_FALSE(original.withholdsGuestTime());
    for (SideEffectMode mode : {SideEffectMode::native, SideEffectMode::discarded}) {
        SideEffectJournal journal(mode);
        EXPECT_FALSE(journal.admitPendingWork());
        EXPECT_EQ(journal.withheldPendingWork(), 1u);
        EXPECT_TRUE(journal.effects().empty());
        EXPECT_TRUE(journal.withholdsGuestTime());
    }
}

TEST(SideEffectTexts, DescribeEveryKind) {
    struct Case {
        SideEffect effect;
        const char* text;
    };
    const Case cases[] = {
        {{K::deviceRead, 0x1F801070, 2, 0x12}, "device-read 16-bit @0x1F801070 = 0x00000012"},
        {{K::deviceWrite, 0x1F801074, 4, 9}, "device-write 32-bit @0x1F801074 = 0x00000009"},
        {{K::nestedOverride, 0x80010000, 0, 0}, "nested-override @0x80010000"},
        {{K::platformService, 0x8000D000, 0, 0}, "platform-service @0x8000D000"},
        {{K::biosCall, 0xA0, 0, 0x1B}, "bios-call @0x000000A0 function 0x1B"},
        {{K::padWorkArea, 0x8000E884, 0, 0}, "pad-work-area @0x8000E884"},
        {{K::syscall, 0x80010004, 0, 3}, "syscall @0x80010004 function 0x3"},
        {{K::pendingWork, 0, 0, 0}, "pending-work @0x00000000"},
        {{static_cast<K>(9), 0, 0, 0}, "unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(psx::cpu::describeSideEffect(c.effect), c.text);
    EXPECT_EQ(psx::cpu::sideEffectPathName(static_cast<SideEffectMode>(3)), "unknown");
}

TEST(SideEffectJournalDeathTest, WithholdingOnAJournalThatIsNotDiscardedAborts) {
    SideEffectJournal native(SideEffectMode::native);
    const std::uint32_t address[] = {0x80010000};
    EXPECT_DEATH(native.withhold(address), "withheld host services need a Discard journal");
}

} // namespace side_effect_journal_cases
} // namespace zentrix::test
