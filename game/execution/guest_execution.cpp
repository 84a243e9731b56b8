/*
 * Carries calls from native code into guest routines, where a call either reaches its return or
 * ends the process. The call overloads prepare the link register and charge emulated time, then
 * hand over to a function such as callWithoutKnownReturn or callWithRegisterReturn. The first
 * accepts a return inside the current host turn; the second takes its return point from r31 and
 * may span several turns. dispatch stands apart: it passes the exit back and leaves the judgement
 * to its caller.
 */
#include "execution/guest_execution.h"

#include "cpu/image_identity.h"
#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>

namespace kr::guest {
namespace {

constexpr const char* kChannel = "kr-guest";
constexpr const char* kWithoutKnownReturn = "kr::guest::callWithoutKnownReturn";
constexpr const char* kWithRegisterReturn = "kr::guest::callWithRegisterReturn";
constexpr const char* kDispatch = "kr::guest::dispatch";
constexpr const char* kResumableName = "Kestrava guest call with a register return point";
constexpr std::uint32_t kNumGpr = 32;
constexpr std::uint32_t kMaxTurns = 8;

// Must run before the pointer is dereferenced, which is undefined for null.
void requireCore(const Core* core, unsigned entry) {
    if (core != nullptr) return;
    tallow::error(kChannel, "guest call 0x{:08X} received a null Core", entry);
    std::abort();
}

// Refused here, where the owner is known, rather than at the dispatcher.
void requireEntryInImage(const Core& core, unsigned entry, const char* owner) {
    if (core.imageCatalog().resolve(entry)) return;
    tallow::error(kChannel,
                  "{} is dispatching guest entry 0x{:08X}, which is in NO loaded code image. Refused here rather "
                  "than at the dispatcher, which could only have named the address.",
                  owner, entry);
    std::abort();
}

// Logs why the call could not be completed, then aborts on both paths. A spent budget has its own
// message because the routine was cut off while still running; any other exit gets a register
// search and a dump.
[[noreturn]] void refuseUnreturnedCall(const Core& core, unsigned entry, const psx::cpu::ExecutionResult& exit) {
    const std::uint32_t pc = exit.pc;
    if (exit.reason == psx::cpu::ExecutionExitReason::budgetExhausted) {
        tallow::error(kChannel,
                      "guest call 0x{:08X} outlived one host turn and this owner has NO return point for it, so "
                      "there is no boundary to resume against: {} cycles at 0x{:08X}. Supply one - the return "
                      "address is the `jal` that targets this entry, plus 8. Refusing rather than resuming "
                      "against `core->r[31]`, which is a stale return address left by whatever the guest called "
                      "last.",
                      entry, exit.cycles, pc);
        std::abort();
    }
    // Looks for the stopping address in the registers, as a hint to where it came from. With pc
    // 0x80100000 held in r2 and r31, matching is 2 and the loop below names both.
    const std::uint32_t* r = core.regs.r;
    std::uint32_t matching = 0;
    for (std::uint32_t i = 0; i < kNumGpr; ++i)
        if (r[i] == pc) ++matching;
    tallow::error(kChannel,
                  "guest call 0x{:08X} exited {} at 0x{:08X} after {} cycles, and this owner has no return point "
                  "for it: {}. {} of the {} general registers already hold that address{}",
                  entry, psx::cpu::executionExitName(exit.reason), pc, exit.cycles, exit.detail, matching, kNumGpr,
                  matching == 0 ? " - so it was NOT in a register at the fault, which puts its origin upstream "
                                  "of this Core entirely"
                                : "");
    for (std::uint32_t i = 0; i < kNumGpr; ++i)
        if (r[i] == pc)
            tallow::error(kChannel, "  guest call 0x{:08X}: r[{}] == 0x{:08X}, the faulting address itself", entry,
                          i, pc);
    // r12 to r27 are left out of this dump, but a match among them has already been named by the
    // loop above.
    tallow::error(kChannel,
                  "  guest call 0x{:08X} register file at the fault: r0=0x{:08X} r1=0x{:08X} r2=0x{:08X} "
                  "r3=0x{:08X} r4=0x{:08X} r5=0x{:08X} r6=0x{:08X} r7=0x{:08X} r8=0x{:08X} r9=0x{:08X} "
                  "r10=0x{:08X} r11=0x{:08X} r28=0x{:08X} r29=0x{:08X} r30=0x{:08X} r31=0x{:08X}",
                  entry, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[28], r[29],
                  r[30], r[31]);
    std::abort();
}

} // namespace

// The link register is set before the call because callWithRegisterReturn reads it as its return
// point. A `jal` at 0x80010000 has its delay slot at 0x80010004, so its site carries 0x80010008.
void call(Core& core, CallFunction function, const CallSite& site) {
    core.regs.r[psx::cpu::kRa] = site.returnAddress;
    psx::cpu::accountGuestInstructions(core, site.instructionCount);
    function(&core, site.callee);
}

// Chosen for functions that return unsigned, such as callWithRegisterReturn; the returned value
// itself is dropped here.
void call(Core& core, ValueCallFunction function, const CallSite& site) {
    core.regs.r[psx::cpu::kRa] = site.returnAddress;
    psx::cpu::accountGuestInstructions(core, site.instructionCount);
    function(&core, site.callee);
}

void callWithoutKnownReturn(Core* core, unsigned entry) {
    requireCore(core, entry);
    requireEntryInImage(*core, entry, kWithoutKnownReturn);
    const psx::cpu::ExecutionResult exit = psx::cpu::dispatchGuest(
        *core, entry, psx::cpu::ExecutionBudget::currentTurn(*core), kWithoutKnownReturn);
    if (exit.returned()) {
        core->guestCallCensus.recordCompleted(entry, exit.pc, 1, exit.cycles);
        return;
    }
    refuseUnreturnedCall(*core, entry, exit);
}

unsigned callWithRegisterReturn(Core* core, unsigned entry) {
    requireCore(core, entry);
    requireEntryInImage(*core, entry, kWithRegisterReturn);
    // Copied before the dispatch, since nested calls inside the guest routine overwrite r31.
    const std::uint32_t returnAddress = core->regs.r[psx::cpu::kRa];
    if (!core->imageCatalog().resolve(returnAddress)) {
        tallow::error(kChannel,
                      "guest call 0x{:08X} is dispatching through a link register of 0x{:08X}, which is not in "
                      "any code image. Either this owner did not set `r[31]` to the return address of the call "
                      "it stands in for, or the guest left a stale value there.",
                      entry, returnAddress);
        std::abort();
    }
    return psx::cpu::callGuestToReturnResuming(*core, kResumableName, entry, returnAddress, std::nullopt,
                                               kMaxTurns);
}

// Checks neither the entry's image nor the exit, so the caller must read the reason before relying
// on any result: budgetExhausted means the routine is unfinished.
psx::cpu::ExecutionResult dispatch(Core& core, unsigned entry) {
    return psx::cpu::dispatchGuest(core, entry, psx::cpu::ExecutionBudget::currentTurn(core), kDispatch);
}

} // namespace kr::guest
