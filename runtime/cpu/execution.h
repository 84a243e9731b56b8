#pragma once
// Every stretch of guest execution ends in one ExecutionResult: why it stopped, where, and after how many
// guest instructions. An ExecutionBudget bounds a run; the machine's ExecutionControl lets host code ask a
// running guest to stop. Time is counted in guest instructions: one executed instruction is one CPU tick of
// the emulated clock, so "cycles" of a result and "ticks" of a budget are both instruction counts.
//
// Also here: the small services run between blocks (accounting instructions against the emulated clock,
// servicing pending work, logging a guest break). Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Core;

namespace psx::cpu {

enum class ExecutionExitReason : std::uint8_t {
    guestReturn = 0,          // the return address was reached, or a host service returned (to its caller, or
                              // to the entry of the program LoadExec loaded)
    budgetExhausted = 1,      // the instruction or host-dispatch budget ran out; resumable at pc
    hostService = 2,          // the guest executed a break; pc is where execution goes on after it (the
                              // branch's target for one in a delay slot)
    interruptOrException = 3, // a system call or exception handed to the caller instead of serviced
    frameBoundary = 4,        // requested by host code
    cooperativeYield = 5,     // requested by host code
    processExit = 6,          // requested by host code
    fault = 7,                // the run cannot continue; the detail says why
};

// "guest-return", "budget-exhausted", ...; "invalid" above 7.
const char* executionExitName(ExecutionExitReason reason);

struct ExecutionResult {
    ExecutionExitReason reason = ExecutionExitReason::guestReturn;
    std::uint32_t pc = 0;
    std::uint64_t cycles = 0; // guest instructions executed by the run that produced the result
    std::string detail;       // empty for a plain guest return

    bool returned() const { return reason == ExecutionExitReason::guestReturn; }
};

struct ExecutionBudget {
    std::uint64_t ticks = 0;             // guest instructions the run may execute
    std::uint64_t hostDispatchLimit = 0; // host services the run may perform inline at block boundaries

    // One host turn: both fields the CPU ticks of one display field at the current field rate (the NTSC
    // rate without a Game), or the override budget while an Unsuspendable scope lives.
    static ExecutionBudget currentTurn(const Core& core);
    // Up to the next display-field edge; as currentTurn without a Game or inside an Unsuspendable scope.
    static ExecutionBudget untilFieldEdge(const Core& core);
};

// One per machine. Holds at most one pending stop request; the first request wins until a run consumes it.
class ExecutionControl {
public:
    ExecutionControl() = default;
    ExecutionControl(const ExecutionControl&) = delete;
    ExecutionControl& operator=(const ExecutionControl&) = delete;

    // Stores the result as the pending stop and answers true, unless one is pending (then false).
    bool request(ExecutionResult result);
    // Takes the pending stop, adding `cycles` to its cycles and filling in `pc` when its pc is 0.
    std::optional<ExecutionResult> consume(std::uint32_t pc, std::uint64_t cycles);
    // The pending stop without consuming it; null when none.
    const ExecutionResult* pending() const { return hasPending_ ? &pendingResult_ : nullptr; }

    bool unsuspendable() const { return unsuspendable_; }
    const ExecutionBudget& overrideBudget() const { return overrideBudget_; }

    // While it lives, ExecutionBudget::currentTurn answers its budget; scopes nest and restore on exit.
    class Unsuspendable {
    public:
        Unsuspendable(ExecutionControl& control, ExecutionBudget budget);
        ~Unsuspendable();
        Unsuspendable(const Unsuspendable&) = delete;
        Unsuspendable& operator=(const Unsuspendable&) = delete;

    private:
        ExecutionControl& control_;
        ExecutionBudget previousBudget_;
        bool previousUnsuspendable_;
    };

private:
    ExecutionResult pendingResult_;
    bool hasPending_ = false;
    ExecutionBudget overrideBudget_;
    bool unsuspendable_ = false;
};

// True for a guest return; otherwise logs one error line on channel "executor" naming `what` and the exit,
// and answers false. Callers that cannot continue abort afterwards.
bool requireGuestReturn(const ExecutionResult& result, std::string_view what);

// Requests that the running guest stop: with the reason alone (pc 0, cycles 0, no detail) or a full
// result. Dropped when a stop is already pending; otherwise the running code leaves at its next check.
void requestExecutionExit(Core& core, ExecutionExitReason reason);
void requestExecutionExit(Core& core, ExecutionResult result);
// True for a guest return; otherwise hands the result up to the run that is executing (as an exit request)
// and answers false.
bool completeOrPropagate(Core& core, ExecutionResult result);

// Advances emulated time by `count` guest instructions: the clock, the host-turn-due bit once its deadline
// is reached, and the spin detector. Nothing while a side-effect journal withholds guest time.
void accountGuestInstructions(Core& core, std::uint32_t count);
// Services a due host turn, kernel events deferred out of translated code, then a pending interrupt.
void servicePendingWork(Core& core);
// Logs a guest break with the 20-bit code of the instruction.
void handleBreak(Core& core, std::uint32_t code);

} // namespace psx::cpu
