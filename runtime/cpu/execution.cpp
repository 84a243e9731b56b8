/*
 * Stop requests and guest-time bookkeeping for a running guest. A budget says how far a run may
 * go, and ExecutionControl keeps one pending stop that host code files through
 * requestExecutionExit and a run later takes with consume. Between blocks,
 * accountGuestInstructions moves the emulated clock and may raise pending-work bits, which
 * servicePendingWork then acts on. Both consult the side-effect journal first, so a journal can
 * hold back time and services.
 */
#include "cpu/execution.h"

#include "cpu/deferred_events.h"
#include "cpu/recomp_executor.h"
#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/frame/emulated_time.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <limits>

namespace psx::cpu {

namespace {

// Indexed by the numeric value of ExecutionExitReason, so the order here must follow the
// enumerators.
constexpr std::array<const char*, 8> kExitNames = {
    "guest-return",   "budget-exhausted",  "host-service", "interrupt-or-exception",
    "frame-boundary", "cooperative-yield", "process-exit", "fault",
};

// The NTSC field rate, used when no Game (and so no GPU display mode) is bound.
constexpr std::uint64_t kNtscFieldRateNumerator = 53693175;
constexpr std::uint64_t kNtscFieldRateDenominator = 897619;

// The registers a pending-work service must leave as it found them.
constexpr std::array<std::uint32_t, 11> kPreservedRegisters = {
    kSp, kFp, kGp, kS0, kS1, kS0 + 2, kS0 + 3, kS0 + 4, kS0 + 5, kS0 + 6, kS0 + 7};

// While enabled, servicePendingWork snapshots and compares the preserved registers; otherwise it
// skips that cost.
tallow::Channel gPollRegs{"pollregs"};

} // namespace

const char* executionExitName(ExecutionExitReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    // A value cast from outside the enum, such as 8, gets "invalid" instead of reading past the
    // table.
    return index < kExitNames.size() ? kExitNames[index] : "invalid";
}

ExecutionBudget ExecutionBudget::currentTurn(const Core& core) {
    const ExecutionControl& control = core.executionControl();
    // The override comes before any look at the game, so the display rate has no influence inside
    // an Unsuspendable scope.
    if (control.unsuspendable()) return control.overrideBudget();
    std::uint64_t numerator = kNtscFieldRateNumerator;
    std::uint64_t denominator = kNtscFieldRateDenominator;
    if (core.game != nullptr) {
        const psx::frame::DisplayFieldRate rate = core.game->timing.displayFieldRate();
        numerator = rate.numerator;
        denominator = rate.denominator;
    }
    // The rate is the NTSC or the PAL one: its denominator is never 0 and its millihertz fit 32 bits.
    const auto milliHz = static_cast<std::uint32_t>(numerator * 1000 / denominator);
    // Multiplying before dividing keeps three decimals: the NTSC pair gives 53693175000 / 897619 =
    // 59817, where dividing first would leave 59000.
    const std::uint64_t ticks = psx::frame::displayFieldCpuTicks(1, 1, milliHz);
    return ExecutionBudget{ticks, ticks};
}

ExecutionBudget ExecutionBudget::untilFieldEdge(const Core& core) {
    if (!core.executionControl().unsuspendable() && core.game != nullptr) {
        const std::uint64_t n = core.game->timing.ticksToNextField();
        return ExecutionBudget{n, n};
    }
    return currentTurn(core);
}

bool ExecutionControl::request(ExecutionResult result) {
    // The later result is discarded, so the reason and detail of the first stop survive until
    // consume.
    if (hasPending_) return false;
    pendingResult_ = std::move(result);
    hasPending_ = true;
    return true;
}

std::optional<ExecutionResult> ExecutionControl::consume(std::uint32_t pc, std::uint64_t cycles) {
    if (!hasPending_) return std::nullopt;
    hasPending_ = false;
    ExecutionResult result = std::move(pendingResult_);
    // A moved-from string has an unspecified value, so the slot is reset to a plain default
    // result.
    pendingResult_ = ExecutionResult{};
    result.cycles += cycles;
    // A pc of 0 means "not given". A request made with the reason alone and consumed at 0x80010000
    // after 500 cycles becomes pc 0x80010000, cycles 500.
    if (result.pc == 0) result.pc = pc;
    return result;
}

// The initialisers save the old budget and flag before the body overwrites them. An inner scope
// therefore saves the outer one's budget, and nested scopes must end in reverse order to restore
// correctly.
ExecutionControl::Unsuspendable::Unsuspendable(ExecutionControl& control, ExecutionBudget budget)
    : control_(control), previousBudget_(control.overrideBudget_),
      previousUnsuspendable_(control.unsuspendable_) {
    control_.overrideBudget_ = budget;
    control_.unsuspendable_ = true;
}

ExecutionControl::Unsuspendable::~Unsuspendable() {
    control_.overrideBudget_ = previousBudget_;
    control_.unsuspendable_ = previousUnsuspendable_;
}

bool requireGuestReturn(const ExecutionResult& result, std::string_view what) {
    if (result.returned()) return true;
    tallow::error("executor",
                  "{} required a completed guest call, but execution exited as {} at 0x{:08X} after {} "
                  "cycles: {}",
                  what, executionExitName(result.reason), result.pc, result.cycles, result.detail);
    return false;
}

void requestExecutionExit(Core& core, ExecutionExitReason reason) {
    requestExecutionExit(core, ExecutionResult{reason, 0, 0, {}});
}

void requestExecutionExit(Core& core, ExecutionResult result) {
    // The executor is told to stop only when this result was stored; a dropped request changes
    // nothing.
    if (core.executionControl().request(std::move(result))) core.recompExecutor().requestStop();
}

bool completeOrPropagate(Core& core, ExecutionResult result) {
    if (result.returned()) return true;
    // The cycles travel with the result and consume adds to them: a nested run that stopped after
    // 300, consumed by an outer run at 1000, reports 1300.
    requestExecutionExit(core, std::move(result));
    return false;
}

void accountGuestInstructions(Core& core, std::uint32_t count) {
    if (core.sideEffectJournal != nullptr && core.sideEffectJournal->withholdsGuestTime()) return;
    if (core.game != nullptr) core.game->timing.advanceGuestInstructionTicks(count);
    // Runs after the clock has advanced, and before the spin sample below reads the host-turn bit,
    // so the sample sees a turn that has just become due.
    core.hostTurnClock.requestWhenDue(core);

    const long ticks = psx::config::spin_ticks();
    const long runs = psx::config::spin_runs();
    // The detector takes a 32-bit run limit: a setting beyond that range holds at its end instead of
    // wrapping (2^32 + 1 would become 1 and end the process at the first window with a host turn due).
    const psx::platform::SpinLimits limits{
        ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0,
        static_cast<std::int32_t>(std::clamp<long>(runs, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()))};
    const psx::platform::SpinSample sample{core.regs.pc, (core.pendingWorkWord() & kPendingHostTurn) != 0,
                                           count};
    // A spin is reported only under a positive run limit.
    if (psx::platform::sampleSpinDetector(core.spinDetector, sample, limits))
        psx::platform::spinFault(core.spinDetector.anchor, core.regs.pc,
                                 limits.window * static_cast<std::uint64_t>(limits.runs));
}

void servicePendingWork(Core& core) {
    // A refusal leaves the pending bits untouched by this function.
    if (core.sideEffectJournal != nullptr && !core.sideEffectJournal->admitPendingWork()) return;

    const bool watchRegisters = gPollRegs.enabled();
    std::array<std::uint32_t, kPreservedRegisters.size()> before{};
    if (watchRegisters)
        for (std::size_t i = 0; i < kPreservedRegisters.size(); ++i)
            before[i] = core.regs.r[kPreservedRegisters[i]];

    // The pending word is read afresh before each service, because an earlier one may raise or
    // clear bits that a saved copy would miss.
    if ((core.pendingWorkWord() & kPendingHostTurn) != 0) core.hostTurnClock.service(core);
    if ((core.pendingWorkWord() & kPendingDeferredEvents) != 0) core.deliverDeferredKernelEvents();
    if ((core.pendingWorkWord() & kPendingInterrupt) != 0 && core.game != nullptr)
        core.game->hle.irqPoll(&core);

    if (watchRegisters)
        for (std::size_t i = 0; i < kPreservedRegisters.size(); ++i) {
            // A changed register is only reported; its new value stays in place.
            const std::uint32_t now = core.regs.r[kPreservedRegisters[i]];
            if (now != before[i])
                tallow::error("pollregs",
                              "pending-work service clobbered {} at pc=0x{:08X}: 0x{:08X} -> 0x{:08X}",
                              kGprNames[kPreservedRegisters[i]], core.regs.pc, before[i], now);
        }
}

void handleBreak(Core&, std::uint32_t code) {
    // The mask keeps the low 20 bits, so 0x100007 is logged as 7.
    tallow::info("break", "code {}", code & 0xFFFFF);
}

} // namespace psx::cpu
