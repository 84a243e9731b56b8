// Soak: a compiled C program with GTE transforms, ordering-table clears and SPU transfers by DMA runs
// through the executor in small budgets, with host turns, interrupts, shortened segments, vertex-place
// tracking and a native override of one of its functions; it must end exactly as a reference run of the
// same program in one budget with none of these does. Then a recursive guest routine is called from the
// host across many turns.
#include "executor_fixture.h"

#include "cpu/resumable_guest_call.h"
#include "psx/game/game.h"

#include <vector>

namespace zentrix::test {
namespace {

using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

constexpr std::uint32_t kFrames = 24;
constexpr std::uint32_t kPoints = 8;
constexpr std::uint32_t kElement = 0x80100000; // an interrupt element, past the program's data

int gMixCalls = 0;
int gTurns = 0;

void nativeMix(Core* core) {
    ++gMixCalls;
    const std::uint32_t a = core->regs.r[mips::a0];
    const std::uint32_t b = core->regs.r[mips::a1];
    core->regs.r[mips::v0] = a * 31u + (b ^ (b >> 7));
}

void hostTurn(Core* core) {
    ++gTurns;
    core->regs.r[mips::s0] = 0xBADBAD; // the clock restores the register file around the handler
}

struct Outcome {
    std::uint32_t result = 0;
    std::uint32_t errors = 0xFFFFFFFF;
    std::uint32_t fib = 0;
    std::uint32_t fibTurns = 0;
    std::uint64_t budgetEnds = 0;
    std::uint64_t spuEvents = 0;
    int irqPolls = 0;
    std::vector<std::uint8_t> ram;
};

Outcome runSoak(bool stressed) {
    Outcome out;
    GuestMachine machine;
    Core& core = machine.core();
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(SOAK_EXE);
    EXPECT_TRUE(loaded.identity) << loaded.error;
    const std::uint32_t entry = core.regs.pc;
    gMixCalls = 0;
    gTurns = 0;
    // The interrupt element's bytes are the same in both runs; only the stressed run enters it into the
    // chain.
    const std::uint32_t cdHandler = machine.hostRoutine([&out](Core& polled) {
        ++out.irqPolls;
        psx::cd::CdController& drive = polled.game->cdController;
        if (!drive.queueEmpty()) {
            drive.write(0, 1);
            drive.write(3, 0x07);
        }
        polled.game->hle.I_STAT &= ~(1u << kIrqCdrom);
        drive.write(0, 0);
        drive.write(1, 0x01);
    });
    machine.interruptElement(kElement, cdHandler);
    // Each SPU DMA completion is a kernel event; an open callback event counts them.
    const std::uint32_t spuEventHandler = machine.hostRoutine([&out](Core&) { ++out.spuEvents; });
    machine.game().hle.events[0] = Hle::EventSlot{1, 1, 0, 0xF0000009u, 0xFFFFFFFFu, Hle::kEventModeCallback,
                                                  spuEventHandler};

    if (stressed) {
        // A host turn about every 4000 instructions; an interrupt handler that keeps asking the CD-ROM drive
        // for its status, so that command deadlines, 12315 and then 8500 ticks after each command, end
        // segments and the drive's answer raises an interrupt about every 20815.
        core.hostTurnClock.arm(core, hostTurn, 8467200);
        psx::cd::CdController& cd = machine.game().cdController;
        cd.write(0, 0);
        cd.write(1, 0x01);
        machine.game().hle.I_MASK = 1u << kIrqCdrom;
        machine.game().hle.irqEnq(0, kElement);
        core.vertexPlaces.track(true);
    }
    const psx::cpu::ExecutionBudget budget =
        stressed ? psx::cpu::ExecutionBudget{1500, 4} : psx::cpu::ExecutionBudget{1u << 30, 1u << 30};

    std::uint32_t pc = entry;
    std::uint32_t fibAddress = 0;
    for (int steps = 0; steps < 100000; ++steps) {
        const GuestStop stop = machine.runUntilExit(pc, budget);
        const ExecutionResult& r = stop.exit;
        if (r.reason == ExecutionExitReason::budgetExhausted) {
            ++out.budgetEnds;
            pc = r.pc;
            continue;
        }
        if (!stop.atBreak()) {
            ADD_FAILURE() << psx::cpu::executionExitName(r.reason) << " at " << std::hex << r.pc << ": "
                          << r.detail;
            return out;
        }
        const std::uint32_t code = stop.breakCode;
        const std::uint32_t a0 = core.regs.r[mips::a0];
        pc = r.pc;
        if (code == 1 && stressed) psx::cpu::installNativeOverride(core, a0, "mix", nativeMix);
        if (code == 2) fibAddress = a0;
        if (code == 3) out.errors = a0;
        if (code == 0) {
            out.result = core.regs.r[mips::v0];
            break;
        }
    }
    core.vertexPlaces.track(false);

    // fib(18) from the host, across as many turns as the budget needs.
    core.regs.r[mips::a0] = 18;
    {
        psx::cpu::ExecutionControl::Unsuspendable turn(core.executionControl(), budget);
        psx::cpu::ResumableGuestCall call;
        call.begin(core, "fib", {fibAddress, entry}, 0);
        out.fib = call.callToReturn(std::nullopt);
        out.fibTurns = call.turns();
    }

    out.ram.assign(core.ram, core.ram + kRamSize);
    return out;
}

TEST(ExecutorSoak, StressedRunEndsAsTheReferenceRun) {
    const Outcome reference = runSoak(false);
    ASSERT_EQ(reference.errors, 0u);
    EXPECT_EQ(reference.fib, 2584u);
    EXPECT_EQ(reference.fibTurns, 1u);
    EXPECT_EQ(reference.spuEvents, kFrames);
    EXPECT_EQ(gMixCalls, 0);

    const Outcome stressed = runSoak(true);
    EXPECT_EQ(stressed.errors, 0u);
    EXPECT_EQ(stressed.result, reference.result);
    EXPECT_EQ(stressed.fib, 2584u);
    EXPECT_GT(stressed.fibTurns, 10u);
    EXPECT_EQ(stressed.spuEvents, kFrames);
    EXPECT_EQ(gMixCalls, static_cast<int>(kFrames * (kPoints + 1)));
    EXPECT_GT(gTurns, 5);
    EXPECT_GE(stressed.irqPolls, 5) << "one drive answer about every 20815 of some 120000 ticks";
    EXPECT_GT(stressed.budgetEnds, 20u);
    EXPECT_TRUE(stressed.ram == reference.ram);
}

} // namespace
} // namespace zentrix::test
