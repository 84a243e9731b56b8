// Execution results, budgets, the execution control and the services run between blocks.
#include "executor_fixture.h"
#include "psx/gpu/gpu_device.h"

#include "cpu/side_effect_journal.h"
#include "psx/frame/emulated_time.h"
#include "psx/game/game.h"

#include <memory>

namespace zentrix::test {
namespace {

using psx::cpu::ExecutionBudget;
using psx::cpu::ExecutionControl;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

// The index into the table is the enum's value, so reordering the reasons breaks this test.
// Entries 8 and 9 and the value 255 cover what lies past "fault".
TEST(ExecutionResults, ExitNames) {
    const char* const names[] = {"guest-return",   "budget-exhausted",
                                 "host-service",   "interrupt-or-exception",
                                 "frame-boundary", "cooperative-yield",
                                 "process-exit",   "fault",
                                 "invalid",        "invalid"};
    for (std::uint32_t value = 0; value < std::size(names); ++value)
        EXPECT_STREQ(psx::cpu::executionExitName(static_cast<ExecutionExitReason>(value)), names[value])
            << value;
    EXPECT_STREQ(psx::cpu::executionExitName(static_cast<ExecutionExitReason>(255)), "invalid");
}

TEST(ExecutionResults, ControlKeepsTheFirstRequestAndFillsInPcAndCycles) {
    ExecutionControl control;
    // With no request pending, consume returns nothing, whatever pc and cycles it is given.
    EXPECT_FALSE(control.consume(0x100, 5));
    EXPECT_TRUE(control.request({ExecutionExitReason::frameBoundary, 0, 10, "first"}));
    // A later request is refused while one is pending; it neither replaces nor queues behind the
    // first.
    EXPECT_FALSE(control.request({ExecutionExitReason::processExit, 0x200, 0, "second"}));
    ASSERT_NE(control.pending(), nullptr);
    EXPECT_EQ(control.pending()->detail, "first");

    // The request left its pc at 0, so the caller's is filled in. The cycles add up, 10 from the
    // request and 32 from the caller making 42, and the request is gone afterwards.
    const std::optional<ExecutionResult> taken = control.consume(0x80010040, 32);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->reason, ExecutionExitReason::frameBoundary);
    EXPECT_EQ(taken->pc, 0x80010040u);
    EXPECT_EQ(taken->cycles, 42u);
    EXPECT_EQ(control.pending(), nullptr);

    // A request that names a pc of its own keeps it.
    control.request({ExecutionExitReason::cooperativeYield, 0x80020000, 0, {}});
    EXPECT_EQ(control.consume(0x80010040, 3)->pc, 0x80020000u);
}

// The dispatch limit takes the same number as the ticks, and the budget to the field edge is a
// whole field too.
TEST(ExecutionResults, CurrentTurnWithoutAGameIsOneNtscField) {
    TestRuntime runtime;
    auto core = std::make_unique<Core>(runtime);
    const std::uint64_t field = psx::frame::displayFieldCpuTicks(1, 1, 59817);
    const ExecutionBudget turn = ExecutionBudget::currentTurn(*core);
    EXPECT_EQ(turn.ticks, field);
    EXPECT_EQ(turn.hostDispatchLimit, field);
    EXPECT_EQ(ExecutionBudget::untilFieldEdge(*core).ticks, field);
}

TEST(ExecutionResults, UnsuspendableScopesNest) {
    GuestMachine machine;
    Core& core = machine.core();
    core.gpuDevice().gp1(0x08000008, 0); // a PAL display
    // Moves the clock into the field: the budget to the field edge shrinks by these 1000 ticks,
    // while the current turn stays a whole field.
    machine.advanceClock(1000);
    const std::uint64_t field = psx::frame::displayFieldCpuTicks(1, 1, 49746);
    EXPECT_EQ(ExecutionBudget::currentTurn(core).ticks, field);
    // A PAL field is 680,834.64 ticks: 679,834.64 are left, rounded up.
    EXPECT_EQ(ExecutionBudget::untilFieldEdge(core).ticks, 679835u);
    {
        // While the scope lives, its own budget replaces both field budgets.
        ExecutionControl::Unsuspendable outer(core.executionControl(), {100, 1});
        EXPECT_EQ(ExecutionBudget::currentTurn(core).ticks, 100u);
        EXPECT_EQ(ExecutionBudget::untilFieldEdge(core).ticks, 100u);
        {
            // The inner scope wins, with its dispatch limit as well as its ticks.
            ExecutionControl::Unsuspendable inner(core.executionControl(), {7, 2});
            EXPECT_EQ(ExecutionBudget::currentTurn(core).ticks, 7u);
            EXPECT_EQ(ExecutionBudget::currentTurn(core).hostDispatchLimit, 2u);
        }
        // Leaving the inner scope brings back the outer budget rather than the field; the field
        // returns once the outer scope has ended too.
        EXPECT_EQ(ExecutionBudget::currentTurn(core).ticks, 100u);
    }
    EXPECT_EQ(ExecutionBudget::currentTurn(core).ticks, field);
}

TEST(ExecutionResults, RequireGuestReturnNamesTheExit) {
    LogCapture log;
    // A completed call logs nothing, which the count of one line at the end depends on.
    EXPECT_TRUE(psx::cpu::requireGuestReturn({ExecutionExitReason::guestReturn, 0x80010000, 3, {}}, "x"));
    // Another exit returns false and logs the caller's label, the exit's name, pc, cycles and
    // detail in one line.
    EXPECT_FALSE(psx::cpu::requireGuestReturn(
        {ExecutionExitReason::cooperativeYield, 0x80010040, 12, "yield"}, "the menu"));
    EXPECT_TRUE(
        log.contains("the menu required a completed guest call, but execution exited as cooperative-yield at "
                     "0x80010040 after 12 cycles: yield"));
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(ExecutionResults, CompleteOrPropagateHandsUnfinishedResultsUp) {
    GuestMachine machine;
    Core& core = machine.core();
    // A completed call leaves nothing pending, so the code around it can simply go on.
    EXPECT_TRUE(psx::cpu::completeOrPropagate(core, {ExecutionExitReason::guestReturn, 0, 0, {}}));
    EXPECT_EQ(core.executionControl().pending(), nullptr);
    // An unfinished result becomes the control's pending request with its detail intact, for the
    // enclosing run to consume.
    EXPECT_FALSE(psx::cpu::completeOrPropagate(core, {ExecutionExitReason::fault, 0x80, 1, "inner"}));
    ASSERT_NE(core.executionControl().pending(), nullptr);
    EXPECT_EQ(core.executionControl().pending()->detail, "inner");
}

TEST(ExecutionResults, AccountingAdvancesTheClockAndTheHostTurnDeadline) {
    GuestMachine machine;
    Core& core = machine.core();
    core.hostTurnClock.arm(
        core, [](Core*) {}, 60000);
    // The distance to the deadline in ticks, taken from the clock so that the test holds no number
    // of its own.
    const std::uint64_t interval = core.hostTurnClock.interval();
    // One instruction counts as one tick. 100 of them fall short of the deadline, so no host turn
    // is owed yet.
    psx::cpu::accountGuestInstructions(core, 100);
    EXPECT_EQ(machine.ticks(), 100u);
    EXPECT_EQ(core.pendingWorkWord() & psx::cpu::kPendingHostTurn, 0u);
    // The clock now stands at 100 + interval, past the deadline, and the accounting itself raises
    // the host turn bit.
    psx::cpu::accountGuestInstructions(core, static_cast<std::uint32_t>(interval));
    EXPECT_NE(core.pendingWorkWord() & psx::cpu::kPendingHostTurn, 0u);
}

// A guest that keeps running in one 512 KiB block while a host turn is owed, window after window, ends the
// process as a spin, named by where the run of windows began, where the guest is now and the instructions the
// windows hold. A negative window switches the detector off.
TEST(ExecutionResults, AccountingEndsAGuestThatSpinsWhileAHostTurnIsDue) {
    GuestMachine machine;
    Core& core = machine.core();
    // Raised by hand, because the detector counts windows while a host turn is owed.
    core.atomicOrPendingWork(psx::cpu::kPendingHostTurn);
    // Eight steps of 1000 instructions, from 0x80012340 to 0x80012378, all within one block.
    const auto spin = [&core] {
        for (std::uint32_t pc = 0x80012340; pc < 0x80012380; pc += 8) {
            core.regs.pc = pc;
            psx::cpu::accountGuestInstructions(core, 1000);
        }
    };
    {
        // A window of 1000 ticks is filled by one step, so three runs end the process at the
        // third: pc 0x80012350, 3 * 1000 instructions.
        CvarOverride window("ZENTRIX_SPIN_TICKS", "1000");
        CvarOverride runs("ZENTRIX_SPIN_RUNS", "3");
        // The statement runs in a child process, so its ticks and windows don't reach this one.
        EXPECT_EXIT(
            spin(), ::testing::ExitedWithCode(137),
            "\\[spin:error\\] FATAL: guest burned instruction time without yielding to the host .*anchor "
            "pc=0x80012340, last pc=0x80012350, ~3000 instructions");
    }
    // Time still advances with the detector off: 8 * 1000 ticks, and no window is counted.
    CvarOverride window("ZENTRIX_SPIN_TICKS", "-1000");
    CvarOverride runs("ZENTRIX_SPIN_RUNS", "3");
    spin();
    EXPECT_EQ(machine.ticks(), 8000u);
    EXPECT_EQ(core.spinDetector.windows, 0);

    // A run limit beyond 32 bits holds at the largest one instead of wrapping: 2^32 + 1 is no limit of 1,
    // which would end the process at the first window.
    CvarOverride window2("ZENTRIX_SPIN_TICKS", "1000");
    CvarOverride runs2("ZENTRIX_SPIN_RUNS", "4294967297");
    spin();
    // All eight steps were counted as windows and the process is still running.
    EXPECT_EQ(core.spinDetector.windows, 8);
}

// An installed side-effect journal decides whether a shadow run's instructions reach the clock and whether
// its pending work is serviced: the original path does both, a native or discarded run neither, and the work
// waits for the run that may take it.
TEST(ExecutionResults, AJournalWithholdsTimeAndPendingWorkFromShadowRuns) {
    struct Case {
        psx::cpu::SideEffectMode mode;
        bool advances;
    };
    const Case cases[] = {{psx::cpu::SideEffectMode::original, true},
                          {psx::cpu::SideEffectMode::native, false},
                          {psx::cpu::SideEffectMode::discarded, false}};
    // Each mode gets a new machine, so ticks, polls and pending bits start from nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        GuestMachine machine;
        Core& core = machine.core();
        int polls = 0;
        // Counts the polls and clears I_STAT; otherwise the interrupt would still be asserted
        // after it was served.
        machine.interruptElement(0x80100000, machine.hostRoutine([&polls](Core& polled) {
            ++polls;
            polled.game->hle.I_STAT = 0;
        }));
        // The poll reaches the routine only with its element queued and the interrupt unmasked, so
        // both come before the interrupt is raised.
        machine.game().hle.irqEnq(0, 0x80100000);
        machine.game().hle.I_MASK = 1;
        core.raiseInterrupt(kIrqVblank);
        psx::cpu::SideEffectJournal journal(c.mode);
        {
            // The journal is installed for this block alone; the checks run after it has been
            // taken out.
            psx::cpu::SideEffectJournal::Scope installed(core, journal);
            psx::cpu::accountGuestInstructions(core, 100);
            psx::cpu::servicePendingWork(core);
        }
        EXPECT_EQ(machine.ticks(), c.advances ? 100u : 0u);
        EXPECT_EQ(polls, c.advances ? 1 : 0);
        // Withheld work keeps its bit in the core's pending word, and the journal reports it as
        // well.
        EXPECT_EQ(core.pendingWorkWord() & psx::cpu::kPendingInterrupt, c.advances ? 0u : 1u);
        EXPECT_EQ(journal.withheldPendingWork(), c.advances ? 0u : 1u);
    }
}

TEST(ExecutionResults, ServicingPendingWorkRunsTheTurnThenThePoll) {
    GuestMachine machine;
    Core& core = machine.core();
    // Static, because the turn callback captures nothing and could not reach a local. It outlives
    // the test, hence the clear.
    static std::vector<std::string> order;
    order.clear();
    core.hostTurnClock.arm(
        core, [](Core*) { order.emplace_back("turn"); }, 60000);
    machine.interruptElement(0x80100000, machine.hostRoutine([](Core& c) {
        order.emplace_back("poll");
        // Acknowledges the interrupt, so that the pending word can end at 0.
        c.game->hle.I_STAT = 0;
    }));
    machine.game().hle.irqEnq(0, 0x80100000);
    machine.game().hle.I_MASK = 1;
    // Both kinds of work are pending before the one service call, so the order seen is the
    // service's own, not the order of raising.
    core.atomicOrPendingWork(psx::cpu::kPendingHostTurn);
    core.raiseInterrupt(kIrqVblank);
    psx::cpu::servicePendingWork(core);
    EXPECT_EQ(order, (std::vector<std::string>{"turn", "poll"}));
    EXPECT_EQ(core.pendingWorkWord(), 0u);
}

TEST(ExecutionResults, PollRegsFindsTheRegistersAsTheyWereAfterAnInterruptHandler) {
    // The handler runs inside an interrupt scope, which puts the register file back; the watch stays quiet.
    GuestMachine machine;
    Core& core = machine.core();
    core.regs.pc = 0x80010040;
    machine.interruptElement(0x80100000, machine.hostRoutine([](Core& c) {
        // Overwrites a register the interrupted code relies on; without the restore, s2 would come
        // back as 0x22.
        c.regs.r[psx::cpu::kS2] = 0x22;
        c.game->hle.I_STAT = 0;
    }));
    machine.game().hle.irqEnq(0, 0x80100000);
    machine.game().hle.I_MASK = 1;
    // The watch reports through this channel, so a silent log means something only while it is on.
    tallow::enable_channel("pollregs", true);
    core.regs.r[psx::cpu::kS2] = 0x11;
    core.raiseInterrupt(kIrqVblank);
    LogCapture log;
    psx::cpu::servicePendingWork(core);
    // Switched off by hand, since nothing here restores the channel when the test ends.
    tallow::enable_channel("pollregs", false);
    EXPECT_EQ(core.regs.r[psx::cpu::kS2], 0x11u);
    EXPECT_EQ(log.count("pending-work service clobbered"), 0u);
    EXPECT_EQ(core.pendingWorkWord(), 0u);
}

TEST(ExecutionResults, BreakLogsItsCode) {
    GuestMachine machine;
    LogCapture log;
    psx::cpu::handleBreak(machine.core(), 0x12345);
    // Ends the test on a wrong count, because the next line reads the first entry.
    ASSERT_EQ(log.lines.size(), 1u);
    // The code is logged in decimal: 0x12345 is 74565.
    EXPECT_NE(log.lines[0].find("[break] code 74565"), std::string::npos) << log.lines[0];
}

} // namespace
} // namespace zentrix::test
