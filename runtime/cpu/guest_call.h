#pragma once
// Calling a guest function with arguments: up to four arguments go into a0 to a3 as the R3000 calling
// convention has them, and the function is dispatched with the machine's current ra as its return address
// (the caller sets ra, and the stack where the callee needs it, before the call).
#include "cpu/execution.h"

#include <cstdint>
#include <span>
#include <string_view>

class Core;

namespace psx::cpu {

// Refused with a fault (and an error line, no register changed) for more than four arguments.
ExecutionResult dispatchGuestWithArguments(Core& core, std::uint32_t entry,
                                           std::span<const std::uint32_t> arguments, ExecutionBudget budget);
// The same; aborts unless the call returned.
void dispatchGuestWithArgumentsToReturn(Core& core, std::uint32_t entry,
                                        std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                        std::string_view what);
// The machine's v0.
std::uint32_t guestReturnValue(const Core& core);

} // namespace psx::cpu
