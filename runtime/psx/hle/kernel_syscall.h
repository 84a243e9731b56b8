#pragma once
// The guest's SYSCALL instruction, served natively by the kernel emulation. Until it is built the
// operation has no definition in the product, and tests link a double.
#include "psx/core/neighbour_op.h"

#include <cstdint>

class Core;

namespace psx::cpu {

// Performs the syscall at pc with the selector in a0 (0 nothing, 1 enter a critical section, 2 leave it).
// Answers 0 when handled, 1 for a selector above 2, 2 when no Game is bound.
ZENTRIX_NEIGHBOUR_OP std::uint8_t handleSyscall(Core& core, std::uint32_t pc);

} // namespace psx::cpu
