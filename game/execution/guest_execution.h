#pragma once
// How native title code calls the game's own routines. A native body that stands in for guest code makes
// a `jal` of that code through kr::guest::call, or sets ra and charges the instructions itself before the
// call: the link register holds the `jal`'s return address, the guest instructions the native code
// replaced are charged to emulated time, and the routine runs to its return, within one host turn or, in
// the resumable form, within at most 8. Any other way out of the call is refused by name and ends the
// process; nothing is retried against guessed state.
//
// Emulation thread only (a call may run on a guest-thread coroutine driven from that thread).
#include "cpu/execution.h"

#include <cstdint>

class Core;

namespace kr::guest {

// One call a native body makes in place of guest code.
struct CallSite {
    std::uint32_t callee = 0;
    // The address behind the delay slot of the `jal` this call stands in for.
    std::uint32_t returnAddress = 0;
    // The guest instructions up to and including the `jal` and its delay slot.
    std::uint32_t instructionCount = 0;

    constexpr CallSite() = default;
    // From the packed constant native code writes: return address in the high half, callee in the low.
    constexpr CallSite(std::uint64_t site, std::uint32_t count)
        : callee(static_cast<std::uint32_t>(site)), returnAddress(static_cast<std::uint32_t>(site >> 32)),
          instructionCount(count) {}
    constexpr CallSite(std::uint32_t callee, std::uint32_t returnAddress, std::uint32_t count)
        : callee(callee), returnAddress(returnAddress), instructionCount(count) {}
};

using CallFunction = void (*)(Core*, unsigned);

// Sets ra to the site's return address, charges its instruction count, then calls `function` with the
// site's callee. The caller has set the argument registers.
void call(Core& core, CallFunction function, const CallSite& site);
// The same through a call form that answers the routine's v0 (the resumable one); v0 keeps the answer.
using ValueCallFunction = unsigned (*)(Core*, unsigned);
void call(Core& core, ValueCallFunction function, const CallSite& site);

// Runs the routine at entry to its return within the current host turn; every other exit ends the
// process with a report of where the call stopped.
void callWithoutKnownReturn(Core* core, unsigned entry);

// Runs the routine at entry as a resumable call returning to the present ra, across at most 8 host turns;
// answers v0 at its return.
unsigned callWithRegisterReturn(Core* core, unsigned entry);

// Hands entry to the dispatcher under the current turn's budget and answers whatever exit it reached.
psx::cpu::ExecutionResult dispatch(Core& core, unsigned entry);

} // namespace kr::guest
