/*
 * Passes host arguments to a guest function through registers and hands the run to dispatchGuest.
 * Execution changes the given Core in place, so the return value is read from it afterwards.
 */
#include "cpu/guest_call.h"

#include "cpu/native_dispatch.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::cpu {

ExecutionResult dispatchGuestWithArguments(Core& core, std::uint32_t entry,
                                           std::span<const std::uint32_t> arguments, ExecutionBudget budget) {
    // This check comes before any register write, since a fifth argument would land in the
    // register after a3.
    if (arguments.size() > 4) {
        tallow::error("guest-call", "refused {} guest arguments; R3000 call ABI supports at most four",
                      arguments.size());
        return ExecutionResult{ExecutionExitReason::fault, entry, 0, "too many guest arguments"};
    }
    // Unused argument registers keep their old values: two arguments set a0 and a1 and leave a2
    // and a3 alone.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        core.regs.r[kA0 + i] = arguments[i];
    return dispatchGuest(core, entry, budget, "dispatchGuestWithArguments");
}

void dispatchGuestWithArgumentsToReturn(Core& core, std::uint32_t entry,
                                        std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                        std::string_view what) {
    if (!requireGuestReturn(dispatchGuestWithArguments(core, entry, arguments, budget), what)) std::abort();
}

std::uint32_t guestReturnValue(const Core& core) {
    // Read this before more guest code runs, as that may overwrite v0.
    return core.regs.r[kV0];
}

} // namespace psx::cpu
