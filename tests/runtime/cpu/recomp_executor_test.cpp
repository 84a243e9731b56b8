// The recompiler executor: how runs end (return address, budgets, break, system calls, faults, exit
// requests), host services at block boundaries, pending work, the function-reach hook, the live-state limit,
// the fallback policy, and the guarantee that translated code never has guest code or a thrown exception
// started on top of it.
#include "executor_fixture.h"

#include "cpu/recomp_executor_impl.h"
#include "psx/game/game.h"
#include "psx/hle/hle.h"
#include "psx/platform/fs_util.h"
#include "temp_dir.h"

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

// A device that calls back into the host from inside translated code: the CD-ROM controller asks its tick
// source for the time when a command byte is written, and this source runs `onDeviceTime` there.
class DeviceTimeHook {
public:
    explicit DeviceTimeHook(GuestMachine& machine) : machine_(machine) {
        machine.game().cdController.bindTickSource(this, &ticks);
    }
    ~DeviceTimeHook() { machine_.game().timing.bindCdcClock(&machine_.game().cdController); }
    DeviceTimeHook(const DeviceTimeHook&) = delete;
    DeviceTimeHook& operator=(const DeviceTimeHook&) = delete;

    std::function<void()> onDeviceTime;

private:
    static std::uint64_t ticks(void* self) {
        auto* hook = static_cast<DeviceTimeHook*>(self);
        if (hook->onDeviceTime) hook->onDeviceTime();
        return hook->machine_.game().timing.emulatedCpuTicks();
    }
    GuestMachine& machine_;
};

int gOverrideCalls = 0;

void setV0To42(Core* core) {
    ++gOverrideCalls;
    core->regs.r[v0] = 42;
    core->regs.r[ra] = 0xDEADBEEF; // a host leaf returns to the ra it was entered with, whatever it does
}

void yieldWithoutPc(Core* core) {
    ++gOverrideCalls;
    psx::cpu::requestExecutionExit(*core, ExecutionExitReason::cooperativeYield);
}

TEST_F(ExecutorTest, RunsEndAtReturnBreakAndBudget) {
    // f: v0 = 7; return.   g: loop forever.   h: v0 = 9; break 5.
    code(0x80010000, {addiu(v0, zero, 7), jr(ra), nop()});
    code(0x80010100, {j(0x80010100), nop()});
    code(0x80010200, {addiu(v0, zero, 9), break_(5)});

    LogCapture log;
    const ExecutionResult returned = call(0x80010000);
    EXPECT_EQ(returned.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(returned.pc, kParking);
    EXPECT_EQ(returned.cycles, 3u);
    EXPECT_EQ(returned.detail, "");
    EXPECT_EQ(core().regs.r[v0], 7u);

    const ExecutionResult exhausted = call(0x80010100, budget(100));
    EXPECT_EQ(exhausted.reason, ExecutionExitReason::budgetExhausted);
    EXPECT_GE(exhausted.cycles, 100u);
    EXPECT_EQ(exhausted.detail, "cycle budget exhausted");
    EXPECT_EQ(executor().counters().budgetExitsInCodeImage, 1u);

    const ExecutionResult broke = call(0x80010200);
    EXPECT_EQ(broke.reason, ExecutionExitReason::hostService);
    EXPECT_EQ(broke.pc, 0x80010208u);
    EXPECT_EQ(broke.detail, "break");
    EXPECT_EQ(core().regs.pc, 0x80010208u);
    EXPECT_TRUE(log.contains("code 5"));
}

TEST_F(ExecutorTest, ZeroBudgetEndsBeforeAnyInstruction) {
    code(0x80010000, {addiu(v0, zero, 7), jr(ra), nop()});
    const ExecutionResult result = call(0x80010000, budget(0));
    EXPECT_EQ(result.reason, ExecutionExitReason::budgetExhausted);
    EXPECT_EQ(result.cycles, 0u);
    EXPECT_EQ(result.detail, "cycle budget exhausted");
    EXPECT_EQ(executor().counters().executedInstructions, 0u);
    EXPECT_EQ(core().regs.r[v0], 0u);
}

TEST_F(ExecutorTest, OverrideAtABlockBoundaryRunsInlineAndReturnsToItsCaller) {
    // main: jal f; v1 = v0 + 1; return (through s0, since the override clobbers ra).   f (overridden):
    // would set v0 = 1.
    code(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), addiu(v1, v0, 1), jr(s0), nop()});
    code(0x80010100, {addiu(v0, zero, 1), jr(ra), nop()});
    gOverrideCalls = 0;
    psx::cpu::installNativeOverride(core(), 0x80010100, "f", setV0To42);

    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
    EXPECT_EQ(gOverrideCalls, 1);
    EXPECT_EQ(core().regs.r[v1], 43u);
    EXPECT_EQ(core().activeHostEntry, 0u);
    EXPECT_EQ(executor().counters().hostDispatches, 1u);
}

TEST_F(ExecutorTest, HostDispatchBudgetStopsAtTheTargetAndALaterRunDispatchesIt) {
    code(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), addiu(v1, v0, 1), jr(s0), nop()});
    code(0x80010100, {addiu(v0, zero, 1), jr(ra), nop()});
    gOverrideCalls = 0;
    psx::cpu::installNativeOverride(core(), 0x80010100, "f", setV0To42);

    const ExecutionResult stopped = call(0x80010000, budget(1000, 0));
    EXPECT_EQ(stopped.reason, ExecutionExitReason::budgetExhausted);
    EXPECT_EQ(stopped.pc, 0x80010100u);
    EXPECT_EQ(stopped.detail, "host dispatch budget exhausted");
    EXPECT_EQ(gOverrideCalls, 0);

    const ExecutionResult resumed = executor().executeFunction(stopped.pc, kParking, budget(1000));
    EXPECT_EQ(resumed.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(gOverrideCalls, 1);
    EXPECT_EQ(core().regs.r[v1], 43u);
}

TEST_F(ExecutorTest, ExitRequestedByAHostServiceEndsTheRunWithItsCycles) {
    code(0x80010000, {addiu(t0, zero, 1), jal(0x80010100), nop(), addiu(v1, zero, 1), jr(ra), nop()});
    code(0x80010100, {jr(ra), nop()});
    gOverrideCalls = 0;
    psx::cpu::installNativeOverride(core(), 0x80010100, "yield", yieldWithoutPc);

    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::cooperativeYield);
    EXPECT_EQ(result.pc, 0x8001000Cu); // the return address of the jal
    EXPECT_EQ(result.cycles, 3u);
    EXPECT_EQ(core().regs.pc, 0x8001000Cu);
    EXPECT_EQ(core().regs.r[v1], 0u);
}

TEST_F(ExecutorTest, ExitRequestedInsideASegmentStopsTheTranslatedCodeAtItsNextCheck) {
    // A device written from inside a block asks for a stop while a long loop still lies ahead: the
    // translated code leaves at its next check, and the run answers the request with the machine's pc and the
    // instructions run so far.
    code(0x80010000, {lui(t0, 0x1F80), addiu(t1, zero, 1), sb(t1, 0x1801, t0), lui(t2, 1), addiu(t2, t2, -1),
                      bne(t2, zero, -2), nop(), addiu(v0, zero, 3), jr(ra), nop()});
    DeviceTimeHook hook(machine);
    hook.onDeviceTime = [&] {
        if (core().recompExecutor().inTranslatedCode())
            psx::cpu::requestExecutionExit(
                core(), ExecutionResult{ExecutionExitReason::frameBoundary, 0, 0, "vsync"});
    };
    const ExecutionResult result = call(0x80010000, budget(1000000));
    EXPECT_EQ(result.reason, ExecutionExitReason::frameBoundary);
    EXPECT_EQ(result.detail, "vsync");
    EXPECT_EQ(result.pc, core().regs.pc);
    EXPECT_LT(result.cycles, 100u) << "the loop of 65536 passes did not run on";
    EXPECT_EQ(core().regs.r[v0], 0u);
    EXPECT_EQ(core().executionControl().pending(), nullptr);

    // Resumed where it stopped, the routine runs to its end.
    hook.onDeviceTime = nullptr;
    const ExecutionResult resumed = executor().executeFunction(result.pc, kParking, budget(1000000));
    EXPECT_EQ(resumed.reason, ExecutionExitReason::guestReturn) << resumed.detail;
    EXPECT_EQ(core().regs.r[v0], 3u);
}

TEST_F(ExecutorTest, AnAttachedFunctionReachHearsEveryBlockEntryTheHookSees) {
    // main calls f; the hook sees main's entry, f's entry, the return into main and the return address at
    // which the run ends.
    code(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), jr(s0), nop()});
    code(0x80010100, {addiu(v0, zero, 1), jr(ra), nop()});
    TempDir dir("reach");
    const std::string first = dir / "first.json";
    executor().attachFunctionReach(std::make_unique<psx::cpu::FunctionReach>(core().imageCatalog(), first));
    ASSERT_TRUE(call(0x80010000).returned());
    const psx::cpu::FunctionReach& reach = *executor().implementation().reach;
    ASSERT_EQ(reach.images().size(), 1u);
    EXPECT_EQ(reach.images().begin()->second,
              (std::set<std::uint32_t>{0x80010000, 0x8001000C, 0x80010100, kParking}));

    // A second recorder replaces the first, which completes its report as it goes.
    executor().attachFunctionReach(
        std::make_unique<psx::cpu::FunctionReach>(core().imageCatalog(), dir / "second.json"));
    std::string error;
    const auto report = Fs::readFile(first, error);
    ASSERT_TRUE(report) << error;
    EXPECT_EQ(std::string(report->begin(), report->end()).rfind("{\"complete\": true", 0), 0u);
}

TEST_F(ExecutorTest, FirstOfTwoExitRequestsWins) {
    psx::cpu::requestExecutionExit(core(), ExecutionExitReason::frameBoundary);
    psx::cpu::requestExecutionExit(core(),
                                   ExecutionResult{ExecutionExitReason::processExit, 0x1234, 5, "second"});
    code(0x80010000, {addiu(v0, zero, 7), jr(ra), nop()});
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::frameBoundary);
    EXPECT_EQ(result.cycles, 3u);
    EXPECT_EQ(core().executionControl().pending(), nullptr);
}

TEST_F(ExecutorTest, AddressOutsideEveryImageFaultsNamingIt) {
    code(0x80010000, {lui(t0, 0x8010), jr(t0), nop()});
    LogCapture log;
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::fault);
    EXPECT_EQ(result.pc, 0x80100000u);
    EXPECT_EQ(result.detail, "ambiguous code-image identity");
    EXPECT_TRUE(
        log.contains("guest address 0x80100000 resolves to zero or multiple active code images; image "
                     "identity lookup: claimed by none"));
    EXPECT_TRUE(
        log.contains("host dispatch to 0x80100000 FAILED (ambiguous code-image identity); the block that "
                     "produced this target began at 0x80010000"));
    EXPECT_EQ(executor().counters().faults, 1u);
}

TEST_F(ExecutorTest, SystemCallsAreServedInlineOrFault) {
    struct Case {
        std::uint32_t selector;
        ExecutionExitReason reason;
        const char* detail;
    };
    const Case cases[] = {
        {1, ExecutionExitReason::guestReturn, ""},
        {3, ExecutionExitReason::fault, "unsupported syscall selector"},
    };
    code(0x80010000, {syscall_(), addiu(v0, zero, 5), jr(ra), nop()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        core().cop0[14] = 0;
        machine.game().hle.interruptsEnabled = 1;
        core().regs.r[v0] = 0;
        core().regs.r[a0] = c.selector;
        const ExecutionResult result = call(0x80010000);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.detail, c.detail);
        const bool served = c.reason == ExecutionExitReason::guestReturn;
        EXPECT_EQ(core().cop0[14], served ? 0x80010000u : 0u) << "EPC of the system-call exception";
        EXPECT_EQ(machine.game().hle.interruptsEnabled, served ? 0u : 1u) << "a0 = 1 enters a critical section";
        EXPECT_EQ(core().regs.r[v0], c.reason == ExecutionExitReason::guestReturn ? 5u : 0u);
    }
}

TEST_F(ExecutorTest, ASystemCallInADelaySlotIsServedAndGoesOnWhereItsBranchLeads) {
    // Each system call enters a critical section (a0 = 1) from the delay slot of a branch or jump; the run goes
    // on where that branch leads (v1 names the word reached), and the exception frame names the branch.
    struct Case {
        const char* name;
        std::uint32_t branch;
        std::uint32_t v1;
    };
    const Case cases[] = {
        {"taken branch", beq(zero, zero, 6), 0x20},
        {"branch not taken", bne(t1, zero, 6), 0x0c},
        {"jump", j(0x80010020), 0x20},
        {"jump and link", jal(0x80010020), 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        code(0x80010000, {addiu(a0, zero, 1), c.branch, syscall_(), addiu(v1, zero, 0x0c), jr(t7), nop(), nop(), nop(),
                          addiu(v1, zero, 0x20), jr(t7), nop()});
        core().cop0[14] = 0;
        machine.game().hle.interruptsEnabled = 1;
        core().regs.r[t1] = 0;
        core().regs.r[v1] = 0;
        core().regs.r[t7] = kParking;
        const ExecutionResult result = call(0x80010000);
        EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
        EXPECT_EQ(core().regs.r[v1], c.v1);
        EXPECT_EQ(core().regs.r[v0], 1u) << "interrupts were enabled before the critical section";
        EXPECT_EQ(machine.game().hle.interruptsEnabled, 0u);
        EXPECT_EQ(core().cop0[14], 0x80010004u) << "EPC names the branch";
        EXPECT_EQ(executor().counters().faults, 0u);
    }
}

TEST_F(ExecutorTest, PendingWorkIsServicedAtABoundaryUnlessAHostServiceRuns) {
    // A loop of 100 passes; the CD-ROM drive's next sector event lies 50 ticks ahead, so the first segment
    // ends there and the sector's data-ready response raises the CD-ROM interrupt.
    code(0x80010000, {addiu(t0, zero, 100), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), jr(ra), nop()});
    struct Case {
        std::uint32_t activeHostEntry;
        int polls;
        std::uint32_t pendingAfter;
    };
    // The CD-ROM interrupt is enabled and an interrupt element's handler takes it.
    int polls = 0;
    Hle& hle = machine.game().hle;
    machine.interruptElement(0x80100000, machine.hostRoutine([&](Core& c) {
        ++polls;
        c.game->hle.I_STAT = 0;
    }));
    hle.irqEnq(0, 0x80100000);
    hle.I_MASK = 1u << kIrqCdrom;
    for (const Case c : {Case{0, 1, 0}, Case{0x80020000, 0, psx::cpu::kPendingInterrupt}}) {
        SCOPED_TRACE(c.activeHostEntry);
        psx::cd::CdController& cd = machine.game().cdController;
        cd.reset();
        machine.game().timing.bindCdcClock(&cd);
        cd.continuousRead = 1;
        cd.sectorDeadline = machine.ticks() + 50;
        cd.sectorEventArmed = true;
        polls = 0;
        core().activeHostEntry = c.activeHostEntry;
        const ExecutionResult result = call(0x80010000, budget(100000));
        EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
        EXPECT_EQ(result.cycles, 303u);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(core().pendingWorkWord(), c.pendingAfter);
        core().clearPendingInterrupt();
        core().activeHostEntry = 0;
        hle.I_STAT = 0;
    }
}

TEST_F(ExecutorTest, NinthLiveMachineIsRefused) {
    code(0x80010000, {jr(ra), nop()});
    ASSERT_EQ(call(0x80010000).reason, ExecutionExitReason::guestReturn);
    std::vector<std::unique_ptr<GuestMachine>> others;
    for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<GuestMachine>());
        ASSERT_EQ(others.back()->core().recompExecutor().executeUntilExit(0x80010000, budget(0)).detail,
                  "cycle budget exhausted");
    }
    EXPECT_EQ(psx::cpu::RecompExecutor::liveStates(), 8);

    LogCapture log;
    GuestMachine ninth;
    const ExecutionResult refused = ninth.core().recompExecutor().executeUntilExit(0x80010000, budget(10));
    EXPECT_EQ(refused.reason, ExecutionExitReason::fault);
    EXPECT_EQ(refused.detail, "Recomp initialization failed");
    EXPECT_TRUE(log.contains("refusing to initialize a 9. Recomp machine in one process (8 already live)"));
    EXPECT_EQ(psx::cpu::RecompExecutor::liveStates(), 8);
    EXPECT_FALSE(ninth.core().recompExecutor().available());
    // Not retried: the next run fails at once, without another refusal line.
    EXPECT_EQ(ninth.core().recompExecutor().executeUntilExit(0x80010000, budget(10)).detail,
              "Recomp initialization failed");
    EXPECT_EQ(log.count("refusing to initialize"), 1u);
}

TEST_F(ExecutorTest, InvalidFallbackPolicyFaultsEveryRun) {
    CvarOverride limit("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", "-1");
    code(0x80010000, {jr(ra), nop()});
    LogCapture log;
    for (int run = 0; run < 2; ++run) {
        const ExecutionResult result = call(0x80010000);
        EXPECT_EQ(result.reason, ExecutionExitReason::fault);
        EXPECT_EQ(result.detail,
                  "ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT=-1 is invalid; expected a non-negative integer");
    }
    EXPECT_EQ(log.count("invalid-policy: guest: calls=2"), 1u);
    EXPECT_EQ(log.count("invalid-policy: fallback: max_blocks_per_execution=-1"), 2u);
    EXPECT_EQ(executor().counters().faults, 2u);
    // The fault is counted before the ledger is logged, so each run's ledger holds its own.
    for (const std::string& line : log.lines) {
        if (line.find("invalid-policy: guest: calls=") != std::string::npos) {
            EXPECT_EQ(line.substr(line.find("calls=") + 6, 1), line.substr(line.rfind("faults=") + 7))
                << line;
        }
    }
}

TEST_F(ExecutorTest, FallbackAdmissionCountsOnlyBlocksThatCouldNotBeBuiltOrFetched) {
    // Load-delay hazards, branches in delay slots and code that rewrites itself are ordinary guest code: let
    // through past the limit and never counted. A compile failure and an unfetchable pc count: with the limit
    // 1 the first is admitted and the second refused.
    struct Case {
        const char* name;
        std::uint32_t reason;
        bool counted;
    };
    const Case cases[] = {
        {"load-delay hazard", RECOMP_FALLBACK_LOAD_DELAY_HAZARD, false},
        {"branch in a delay slot", RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW, false},
        {"self-modifying code", RECOMP_FALLBACK_SELF_MODIFYING_CODE, false},
        {"compile failure", RECOMP_FALLBACK_JIT_COMPILE_FAILURE, true},
        {"unsafe fetch", RECOMP_FALLBACK_UNSAFE_FETCH, true},
    };
    auto& impl = executor().implementation();
    using psx::cpu::executor_callbacks::fallbackAdmission;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::cpu::RecompExecutor::Impl::BoundaryContext context;
        context.policy = {true, 1, 1};
        impl.active = &context;
        const recomp_fallback_event first{c.reason, 0x80010040, 0};
        const recomp_fallback_event second{c.reason, 0x80010080, 0};
        EXPECT_EQ(fallbackAdmission(nullptr, &first, &impl), 0);
        EXPECT_EQ(context.admittedFallbackBlocks, c.counted ? 1u : 0u);
        if (c.counted) {
            EXPECT_NE(fallbackAdmission(nullptr, &second, &impl), 0);
            EXPECT_EQ(context.refusedPc, 0x80010080u);
            EXPECT_EQ(context.refusedReason, c.reason);
        } else {
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(fallbackAdmission(nullptr, &second, &impl), 0) << "past the limit, still let through";
            EXPECT_EQ(context.admittedFallbackBlocks, 0u);
            EXPECT_EQ(context.refusedPc, 0u);
        }
        impl.active = nullptr;
    }
}

TEST_F(ExecutorTest, KernelEventRaisedByAGuestStoreWaitsForTheNextBoundary) {
    // The guest starts an SPU DMA by storing CHCR; its completion delivers a kernel event.
    code(0x80010000, {lui(t0, 0x1F80), ori(t0, t0, 0x10C0), lui(t1, 0x0001), ori(t1, t1, 0x0001),
                      sw(t1, 4, t0),                                       // BCR: one block of one word
                      lui(t1, 0x0100), ori(t1, t1, 0x0001), sw(t1, 8, t0), // CHCR: start, to device
                      j(0x80010028), nop(),                                // the next block boundary
                      addiu(v0, zero, 1), jr(ra), nop()});
    // An open callback event of the SPU DMA class records where each delivery ran its handler.
    std::vector<bool> insideTranslatedCode;
    machine.game().hle.events[0] =
        Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x8000u, Hle::kEventModeCallback, machine.hostRoutine([&](Core& c) {
                           insideTranslatedCode.push_back(c.recompExecutor().inTranslatedCode());
                       })};
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(insideTranslatedCode, std::vector<bool>{false});
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingDeferredEvents, 0u);
    EXPECT_EQ(core().regs.r[v0], 1u);

    // Host code that starts the same DMA outside translated code delivers at once.
    core().mem_w32(0x1F8010C8, 0x01000001, psx::cpu::ExecutableWriteSource::native);
    EXPECT_EQ(insideTranslatedCode, (std::vector<bool>{false, false}));
}

TEST_F(ExecutorTest, PendingWorkRaisedInsideALoopStopsTheNextBlockEntry) {
    // A loop of two blocks whose entries repeat without the hook; on the pass where t2 is 3 the guest starts
    // an SPU DMA, whose completion delivers a kernel event. The very next block entry must deliver it.
    code(0x80010000, {lui(t0, 0x1F80), ori(t0, t0, 0x10C0), lui(t1, 0x0001), ori(t1, t1, 0x0001),
                      sw(t1, 4, t0), addiu(t2, zero, 6),
                      addiu(t2, t2, -1), addiu(t3, zero, 3), bne(t2, t3, 4), nop(), // the loop's first block
                      lui(t1, 0x0100), ori(t1, t1, 0x0001), sw(t1, 8, t0),          // CHCR: start, to device
                      bne(t2, zero, -8), nop(), jr(ra), nop()});                    // the second block
    std::vector<std::uint32_t> passes;
    machine.game().hle.events[0] =
        Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x8000u, Hle::kEventModeCallback,
                       machine.hostRoutine([&](Core& c) { passes.push_back(c.regs.r[t2]); })};
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(passes, std::vector<std::uint32_t>{3});
    const recomp_execution_stats* stats = recomp_get_execution_stats(core().recompExecutor().implementation().state);
    EXPECT_GT(stats->boundary_repeats + stats->linked_entries, 0u);
}

TEST_F(ExecutorTest, GteWorkInALoopKeepsItsEntriesRepeatableAndPendingWorkStillStopsTheNextEntry) {
    // The loop above, 20 passes long, with a GTE square (a transfer in, the operation, a transfer out) in
    // every pass: the coprocessor callbacks leave the marked entries standing, and the DMA started on the
    // pass where t2 is 3 is still delivered at the very next block entry.
    code(0x80010000, {lui(t0, 0x1F80), ori(t0, t0, 0x10C0), lui(t1, 0x0001), ori(t1, t1, 0x0001),
                      sw(t1, 4, t0), addiu(t2, zero, 20), addiu(t5, zero, 0),
                      addiu(t2, t2, -1), mtc2(t2, 9), nop(), nop(), cop2(0x28), nop(), nop(), // IR1 = t2, SQR
                      mfc2(t4, 25), nop(), addu(t5, t5, t4),                                 // t5 += MAC1
                      addiu(t3, zero, 3), bne(t2, t3, 4), nop(),
                      lui(t1, 0x0100), ori(t1, t1, 0x0001), sw(t1, 8, t0), // CHCR: start, to device
                      bne(t2, zero, -17), nop(), jr(ra), nop()});
    std::vector<std::uint32_t> passes;
    machine.game().hle.events[0] =
        Hle::EventSlot{1, 1, 0, 0xF0000009u, 0x8000u, Hle::kEventModeCallback,
                       machine.hostRoutine([&](Core& c) { passes.push_back(c.regs.r[t2]); })};
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(passes, std::vector<std::uint32_t>{3});
    EXPECT_EQ(core().regs.r[t5], 19u * 20u * 39u / 6u); // the squares of 0 to 19
    const recomp_execution_stats* stats = recomp_get_execution_stats(core().recompExecutor().implementation().state);
    // Every pass makes one coprocessor callback (the operation; with places untracked the moves are
    // translated inline) and two block entries; were the marks forgotten at each callback, every entry would
    // reach the hook. The hook sees the first entries, those after the DMA's store and the event's delivery,
    // and no more.
    EXPECT_GT(stats->boundary_repeats + stats->linked_entries + stats->boundary_replays, 0u);
    EXPECT_LT(stats->boundary_calls, 20u);
}

TEST_F(ExecutorTest, APadWorkAreaEntryIsClassifiedAgainAtEveryEntry) {
    // Guest code of a kernel-area image at the pad work area's entry 0x8000E884, called eight times from
    // one site. The work area is installed but its marker word cleared, so the entry is plain guest code
    // until the guest itself stores the marker back, after the fourth call and with stores already going
    // inline. From then on every call meets the pad-work-area action instead of the guest body, however
    // often that entry was seen before.
    const psx::cpu::ImageIdentity kernel = core().imageCatalog().activate("kernel area", {0xE000, 0xF000}, 2);
    ASSERT_NE(kernel.image, 0u);
    machine.game().hle.workAreaInit();
    core().mem_w32(0x8000F16C, 0, psx::cpu::ExecutableWriteSource::cpu);
    code(0x8000E884, {addiu(s1, s1, 1), jr(ra), nop()});
    code(0x80010000, {addu(s0, ra, zero), addiu(t2, zero, 8), lui(t0, 0x8000), ori(t0, t0, 0xF16C),
                      lui(t1, 0x8000), ori(t1, t1, 0xE000), lui(t4, 0x8003),
                      jal(0x8000E884), nop(),                            // the loop: call the entry
                      sw(zero, 0, t4),                                   // a RAM store on every pass
                      addiu(t2, t2, -1), addiu(t3, zero, 4), bne(t2, t3, 2), nop(),
                      sw(t1, 0, t0),                                     // after the fourth call: the marker
                      bne(t2, zero, -9), nop(), jr(s0), nop()});
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[s1], 4u);
    EXPECT_EQ(core().mem_r32(0x80000000u | psx::hle::kPadFlagWord), 1u);
    EXPECT_EQ(executor().counters().hostDispatches, 4u);
}

TEST_F(ExecutorTest, TheCallWordOfAnOddRaIsTheRamWordBelowIt) {
    // ra - 8 is the last byte of RAM: four bytes from there would run past the end of RAM, so the hook reads
    // the word that holds that byte (such an ra follows no call, and that word makes none).
    code(0x801FFFFC, {0x12345678});
    code(0x80010000, {lui(ra, 0x8020), ori(ra, ra, 0x0007), j(0x80010100), nop()});
    code(0x80010100, {lui(t0, kParking >> 16), ori(t0, t0, kParking & 0xFFFF), jr(t0), nop()});
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().guestWriterLatch.lastReturnAddress(), 0x80200007u);
    EXPECT_EQ(core().guestWriterLatch.lastCallWord(), 0x12345678u);
    EXPECT_EQ(core().guestWriterLatch.depth(), 0u);
}

TEST_F(ExecutorTest, GuestCodeCannotStartInsideACallbackOfTranslatedCode) {
    // An I/O write reaches the device from inside the store callback; a device that answers by running guest
    // code there is refused, and the outer run goes on untouched.
    code(0x80010000,
         {lui(t0, 0x1F80), addiu(t1, zero, 1), sb(t1, 0x1801, t0), addiu(v0, zero, 3), jr(ra), nop()});
    code(0x80010100, {addiu(v0, zero, 99), jr(ra), nop()});
    std::vector<ExecutionResult> inner;
    DeviceTimeHook hook(machine);
    hook.onDeviceTime = [&] {
        if (core().recompExecutor().inTranslatedCode())
            inner.push_back(psx::cpu::dispatchGuest(core(), 0x80010100, budget(100), "a device"));
    };
    LogCapture log;
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 3u);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].reason, ExecutionExitReason::fault);
    EXPECT_EQ(inner[0].detail, "guest execution requested from inside translated code");
    EXPECT_TRUE(log.contains("was requested from inside translated code"));
}

TEST_F(ExecutorTest, ExceptionFromACallbackIsRethrownAfterTheSegment) {
    code(0x80010000,
         {lui(t0, 0x1F80), addiu(t1, zero, 1), sb(t1, 0x1801, t0), addiu(v0, zero, 3), jr(ra), nop()});
    DeviceTimeHook hook(machine);
    hook.onDeviceTime = [&] {
        if (core().recompExecutor().inTranslatedCode()) throw std::runtime_error("device gave up");
    };
    EXPECT_THROW(call(0x80010000), std::runtime_error);
    EXPECT_FALSE(executor().inTranslatedCode());

    hook.onDeviceTime = nullptr;
    const ExecutionResult again = call(0x80010000);
    EXPECT_EQ(again.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 3u);
}

TEST_F(ExecutorTest, IoAccessSeesTheTimeOfItsInstruction) {
    // Four instructions, then a write of an I/O register: the device acts at the time of the store, the
    // fifth instruction, and the segment accounts only the rest.
    code(0x80010000,
         {nop(), nop(), lui(t0, 0x1F80), addiu(t1, zero, 1), sb(t1, 0x1801, t0), nop(), nop(), jr(ra), nop()});
    std::vector<std::uint64_t> seen;
    DeviceTimeHook hook(machine);
    hook.onDeviceTime = [&] {
        if (core().recompExecutor().inTranslatedCode()) seen.push_back(machine.ticks());
    };
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(result.cycles, 9u);
    EXPECT_EQ(seen, std::vector<std::uint64_t>{5});
    EXPECT_EQ(machine.ticks(), 9u);
    EXPECT_EQ(executor().counters().deviceClockCommits, 1u);
    EXPECT_EQ(executor().counters().deviceClockCommitInstructions, 5u);
}

TEST_F(ExecutorTest, TheCacheControlWordBiosRomAndGpuStatusHalvesAsTheConsoleAnswers) {
    // The cache-control register reads what the BIOS left, then what was stored; the BIOS ROM keeps its
    // contents under a store; GPUSTAT's upper half read by halfword is the word's upper half.
    code(0x80010000, {lui(t0, 0xFFFE),       lw(s0, 0x130, t0),     lui(t1, 0x0001),        ori(t1, t1, 0x2345),
                      sw(t1, 0x130, t0),     lw(s1, 0x130, t0),     lui(t2, 0xBFC0),        sw(t1, 0, t2),
                      lw(s2, 0, t2),         lui(t3, 0x1F80),       lw(s3, 0x1814, t3),     lhu(s4, 0x1816, t3),
                      lbu(s5, 0x1817, t3),   jr(ra),                nop()});
    const ExecutionResult result = call(0x80010000);
    ASSERT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
    EXPECT_EQ(core().regs.r[s0], 0x0001E988u);
    EXPECT_EQ(core().regs.r[s1], 0x00012345u);
    EXPECT_EQ(core().regs.r[s2], 0u);
    EXPECT_EQ(core().regs.r[s4], core().regs.r[s3] >> 16);
    EXPECT_EQ(core().regs.r[s5], core().regs.r[s3] >> 24);
    EXPECT_NE(core().regs.r[s4], 0u) << "GPUSTAT's upper half holds its ready bits";
}

TEST_F(ExecutorTest, HostServiceThatThrowsLeavesBetweenBlocks) {
    // A host service run at a block boundary may leave by an exception (the kernel emulation's exception
    // exits do): it runs after the recompiler returned, so the exception crosses no generated frame, and
    // every scope it leaves is restored.
    code(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), jr(s0), nop()});
    code(0x80010100, {jr(ra), nop()});
    psx::cpu::installNativeOverride(core(), 0x80010100, "thrower", [](Core* c) {
        EXPECT_FALSE(c->recompExecutor().inTranslatedCode());
        EXPECT_EQ(c->activeHostEntry, 0x80010100u);
        throw std::runtime_error("exception exit");
    });
    const std::uint64_t latchDepth = core().guestWriterLatch.depth();
    core().regs.r[ra] = kParking;
    EXPECT_THROW(psx::cpu::dispatchGuest(core(), 0x80010000, budget(1000), "test"), std::runtime_error);
    EXPECT_EQ(core().activeHostEntry, 0u);
    EXPECT_EQ(core().guestCallAttribution.depth(), 0u);
    EXPECT_EQ(core().guestWriterLatch.depth(), latchDepth);
    EXPECT_FALSE(executor().inTranslatedCode());

    // The pending-work service may throw the same way.
    psx::cpu::removeNativeOverride(core(), 0x80010100);
    bool thrown = false;
    machine.interruptElement(0x80100000, machine.hostRoutine([&](Core& c) {
        c.game->hle.I_STAT = 0;
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("exception exit");
        }
    }));
    machine.game().hle.irqEnq(0, 0x80100000);
    machine.game().hle.I_MASK = 1;
    core().raiseInterrupt(kIrqVblank);
    EXPECT_THROW(call(0x80010000), std::runtime_error);
    EXPECT_EQ(machine.game().hle.inGuestCallback, 0u) << "the interrupt scope was left as the exception passed";
    EXPECT_TRUE(call(0x80010000).returned());
}

TEST_F(ExecutorTest, BranchesInDelaySlotsAndLoadDelaysRunAsOnTheConsole) {
    // A jal in the delay slot of a jump: one instruction at the jump's target, then the jal's target;
    // the jal links its own address + 8. A jr right after a load goes to the register's old value.
    code(0x80010000, {addu(s1, ra, zero), j(0x80010100), jal(0x80010200), nop()});
    code(0x80010100, {addu(v0, ra, zero), break_(1)});
    code(0x80010200, {lw(t0, 0, s0), jr(t0), nop()});
    code(0x80010300, {jr(s1), addiu(v1, zero, 7)});
    code(0x80010400, {break_(2)});
    const std::uint32_t slot = 0x801F0000;
    std::uint32_t loaded = 0x80010400;
    std::memcpy(core().ram + mainRamOffset(slot), &loaded, 4);
    core().regs.r[s0] = slot;
    core().regs.r[t0] = 0x80010300;
    const ExecutionResult result = call(0x80010000);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
    EXPECT_EQ(core().regs.r[v0], 0x80010010u);
    EXPECT_EQ(core().regs.r[v1], 7u);
    EXPECT_EQ(core().regs.r[t0], 0x80010400u);
}

// Above physical 0x1F000000, outside the scratchpad, the I/O window and the BIOS, the I/O decoder reads 0
// (all ones in expansion region 2, up to 0x1F803FFF) and ignores stores; translated code and the
// interpreter (a block that stores into its own code is never compiled) agree with it at every such
// address, through KSEG0 and KSEG1.
TEST_F(ExecutorTest, OpenBusReadsZeroAndIgnoresStoresInTranslatedCodeAndTheInterpreter) {
    const std::uint32_t addresses[] = {0x1F000000, 0x1F7FFFFC, 0x1F800400, 0x1F800FFC, 0x1F803000,
                                       0x1FA00000, 0x1FBFFFFC, 0x1FC80000, 0x1FFFFFFC};
    for (const bool interpreted : {false, true}) {
        for (const std::uint32_t physical : addresses) {
            for (const std::uint32_t segment : {0x80000000u, 0xA0000000u}) {
                const std::uint32_t address = physical | segment;
                SCOPED_TRACE(testing::Message() << (interpreted ? "interpreter " : "translated ") << std::hex
                                                << address);
                // The store into the block's own code (its delay slot at +0x34) keeps it from being compiled.
                code(0x80010000,
                     {lui(t0, address >> 16), ori(t0, t0, address & 0xFFFF), lui(t3, 0x8001),
                      interpreted ? sw(zero, 0x34, t3) : nop(), lw(v0, 0, t0), sw(t1, 0, t0), lw(v1, 0, t0),
                      sb(t1, 1, t0), lb(a0, 3, t0), sh(t1, 2, t0), lhu(a1, 2, t0), lw(a2, 0, t0), jr(ra), nop(),
                      nop(), nop()});
                for (std::uint32_t r : {v0, v1, a0, a1, a2})
                    core().regs.r[r] = 0xDEADBEEF;
                core().regs.r[t1] = 0x12345678;
                const std::uint64_t interpretedBefore = executor().counters().selfModifyingCode;
                const ExecutionResult result = call(0x80010000);
                ASSERT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
                EXPECT_EQ(executor().counters().selfModifyingCode > interpretedBefore, interpreted);
                const std::uint32_t decoded = core().mem_r32(address);
                EXPECT_EQ(decoded, physical >= 0x1F802000 && physical < 0x1F804000 ? 0xFFFFFFFFu : 0u);
                for (std::uint32_t r : {v0, v1, a2})
                    EXPECT_EQ(core().regs.r[r], decoded) << "register " << r;
                EXPECT_EQ(core().regs.r[a0], decoded) << "lb: the byte sign-extended";
                EXPECT_EQ(core().regs.r[a1], decoded & 0xFFFF) << "lhu";
            }
        }
    }
}

TEST_F(ExecutorTest, FallbackBlocksBeyondTheLimitAreRefused) {
    // A block that stores into its own code is never compiled: each entry runs it in the interpreter, as
    // ordinary guest code, whatever the limit. A block with more loop heads than the compiler's lists hold
    // fails to compile each time it is entered: called twice, its second fallback is refused under the
    // limit 1.
    const std::uint32_t kSelfModifying = 0x80010000, kCaller = 0x80011000, kUncompilable = 0x80012000;
    code(kSelfModifying, {lui(t0, 0x8001), sw(zero, 0x14, t0), addiu(t2, t2, -1), bne(t2, zero, -4), nop(), nop(),
                          jr(ra), nop()});
    code(kCaller, {or_(t7, ra, zero), jal(kUncompilable), nop(), jal(kUncompilable), nop(), jr(t7), nop()});
    std::vector<std::uint32_t> loops;
    for (int k = 0; k < 600; ++k)
        loops.insert(loops.end(), {addiu(v0, v0, 1), bne(a0, a1, -2), nop()});
    loops.insert(loops.end(), {jr(ra), nop()});
    std::memcpy(core().ram + mainRamOffset(kUncompilable), loops.data(), 4 * loops.size());
    psx::cpu::notifyExecutableWrite(core(), {kUncompilable, kUncompilable + 4 * static_cast<std::uint32_t>(loops.size())},
                                    psx::cpu::ExecutableWriteSource::debugger);
    struct Case {
        const char* name;
        std::uint32_t entry;
        const char* limit;
        ExecutionExitReason reason;
        const char* detail;
        std::uint32_t pc;
    };
    const Case cases[] = {
        {"self-modifying, limit 1", kSelfModifying, "1", ExecutionExitReason::guestReturn, "", kParking},
        {"self-modifying, limit 0", kSelfModifying, "0", ExecutionExitReason::guestReturn, "", kParking},
        {"compile failure, limit 1", kCaller, "1", ExecutionExitReason::fault,
         "Recomp fallback refused before interpreter execution: reason=jit_compile_failure, "
         "admitted_blocks=1, limit=1",
         kUncompilable},
        {"compile failure, limit 2", kCaller, "2", ExecutionExitReason::guestReturn, "", kParking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvarOverride limit("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", c.limit);
        core().regs.r[t2] = 2;
        core().regs.r[a0] = core().regs.r[a1] = 0;
        const std::uint64_t selfModifying = executor().counters().selfModifyingCode;
        LogCapture log;
        testing::internal::CaptureStderr();
        const ExecutionResult result = call(c.entry);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(result.pc, c.pc) << std::hex << result.pc;
        EXPECT_EQ(log.count("threshold-exceeded: "), c.reason == ExecutionExitReason::fault ? 5u : 0u);
        if (c.reason == ExecutionExitReason::fault) {
            EXPECT_EQ(log.count("threshold-exceeded: guest: "), 1u);
            EXPECT_EQ(log.count(" faults=1"), 1u) << "the refusal's fault is in the ledger it logs";
        }
        if (c.entry == kSelfModifying) {
            EXPECT_EQ(executor().counters().selfModifyingCode - selfModifying, 2u) << "one per pass";
        }
    }
    EXPECT_EQ(executor().counters().refusedSelfModifyingCode, 0u);
    EXPECT_EQ(executor().counters().refusedCompilationFailed, 1u);
}

} // namespace
} // namespace zentrix::test
