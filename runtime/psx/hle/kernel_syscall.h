#pragma once
// The guest's SYSCALL instruction, served natively by the kernel emulation inside a system-call exception
// frame on the machine's COP0 registers.
#include <cstdint>

class Core;

namespace psx::cpu {

// Performs the syscall at pc with the selector in a0 (0 nothing, 1 enter a critical section, 2 leave it).
// For a SYSCALL in a branch's delay slot, pc is the branch's and inDelaySlot is set, as the console's EPC and
// Cause.BD have them. Answers 0 when handled (or withheld by the side-effect journal), 1 for a selector above
// 2, 2 when no Game is bound.
std::uint8_t handleSyscall(Core& core, std::uint32_t pc, bool inDelaySlot = false);

} // namespace psx::cpu

namespace psx::syscall_exception {

// COP0 register numbers of the frame.
inline constexpr int kSr = 12;
inline constexpr int kCause = 13;
inline constexpr int kEpc = 14;

// Cause.BD: the exception was taken in a branch's delay slot (EPC then names the branch).
inline constexpr std::uint32_t kCauseBranchDelay = 0x80000000u;

// Takes the exception: EPC := epc, the kernel/user and interrupt-enable pairs of SR pushed one step (the
// current pair 0), CAUSE's exception code 8 with its pending-interrupt bits kept and BD set when the SYSCALL
// ran in a delay slot (cleared otherwise, as every exception the CPU takes sets or clears it).
void enter(std::uint32_t (&cop0)[16], std::uint32_t epc, bool inDelaySlot = false);
// Sets the previous interrupt-enable bit (SR bit 2), which leave() makes the current one.
void setReturnInterruptEnabled(std::uint32_t (&cop0)[16], bool on);
// Pops the SR pairs back.
void leave(std::uint32_t (&cop0)[16]);

} // namespace psx::syscall_exception
