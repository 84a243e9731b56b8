// System calls (critical sections) and the BIOS pad work area with the pad calls that gate the host's pad
// delivery.
#include "psx/hle/kernel_syscall.h"

#include "psx/game/game.h"
#include "psx/hle/hle.h"

namespace {

using namespace psx::cpu;

// Serves the guest's SYSCALL inside an emulated exception frame and keeps the guest words behind
// pad delivery. A syscall pushes the SR pairs, chooses the interrupt-enable bit to return with,
// then pops them, so the order enter, set, leave matters. The pad calls and the work-area actions
// meet in one guest word, kPadFlagWord, which the service test reads back.
constexpr auto kSyscallStore = ExecutableWriteSource::mapped_store;

// The kernel work area: the B table's entry for B0:0x5B (also the installed marker) and the three words of
// the C table the console's libraries look at.
constexpr std::uint32_t kBTable = 0x8000F000u;
constexpr std::uint32_t kCTable = 0x8000F800u;
constexpr std::uint32_t kWorkAreaMarker = kBTable + 4 * 0x5B;
constexpr std::uint32_t kJrRa = 0x03E00008u;

enum : std::uint32_t { kSyscallNothing = 0, kSyscallEnterCritical = 1, kSyscallLeaveCritical = 2 };

} // namespace

namespace psx::syscall_exception {

void enter(std::uint32_t (&cop0)[16], std::uint32_t epc, bool inDelaySlot) {
    cop0[kEpc] = epc;
    // Low bits 0x05 become 0x14: each pair moves up by two bits, and the oldest pair falls off the
    // top.
    cop0[kSr] = (cop0[kSr] & 0xFFFFFFC0u) | ((cop0[kSr] << 2) & 0x3Cu);
    cop0[kCause] = (cop0[kCause] & 0x0000FF00u) | 0x20u | (inDelaySlot ? kCauseBranchDelay : 0u);
}

void setReturnInterruptEnabled(std::uint32_t (&cop0)[16], bool on) {
    cop0[kSr] = on ? cop0[kSr] | 0x4u : cop0[kSr] & ~0x4u;
}

void leave(std::uint32_t (&cop0)[16]) {
    // Bits 4 and 5 keep their value, so 0x14 pops to 0x15, with the current pair back at 1.
    cop0[kSr] = (cop0[kSr] & 0xFFFFFFF0u) | ((cop0[kSr] >> 2) & 0x0Fu);
}

} // namespace psx::syscall_exception

namespace psx::cpu {

std::uint8_t handleSyscall(Core& core, std::uint32_t pc, bool inDelaySlot) {
    if (core.game == nullptr) return 2;
    const std::uint32_t code = core.regs.r[kA0];
    // A withheld call returns before any register or COP0 word changes. The journal is asked
    // before the range test, so it also sees selectors above 2.
    if (core.sideEffectJournal != nullptr && !core.sideEffectJournal->admitSyscall(code, pc)) return 0;
    if (code > kSyscallLeaveCritical) return 1;

    Hle& hle = core.game->hle;
    namespace frame = psx::syscall_exception;
    frame::enter(core.cop0, pc, inDelaySlot);
    switch (code) {
    case kSyscallEnterCritical:
        // The earlier state must be read before it is cleared; a nested enter therefore answers 0.
        core.regs.r[kV0] = hle.interruptsEnabled != 0 ? 1 : 0;
        hle.interruptsEnabled = 0;
        frame::setReturnInterruptEnabled(core.cop0, false);
        break;
    case kSyscallLeaveCritical:
        hle.interruptsEnabled = 1;
        frame::setReturnInterruptEnabled(core.cop0, true);
        core.regs.r[kV0] = 0;
        break;
    default:
        core.regs.r[kV0] = 0;
        break;
    }
    frame::leave(core.cop0);
    return 0;
}

} // namespace psx::cpu

void Hle::workAreaInit() {
    if (workAreaInstalled != 0) return;
    workAreaInstalled = 1;
    Core& c = core();
    c.mem_w32(kWorkAreaMarker, psx::hle::kExceptionStack, kSyscallStore);
    c.mem_w32(kCTable, kJrRa, kSyscallStore);
    c.mem_w32(kCTable + 4, 0, kSyscallStore);
    c.mem_w32(kCTable + 0x18, 0x00000C80u, kSyscallStore);
}

bool Hle::dispatchPadBios(std::uint32_t number) {
    std::uint32_t* r = core().regs.r;
    switch (number) {
    case 0x12: // pad init; the guest's buffers are not recorded
        padInitialised = 1;
        padStarted = 0;
        core().mem_w32(psx::hle::kPadFlagWord, 1, kSyscallStore);
        break;
    case 0x13:
        padStarted = 1;
        break;
    case 0x14:
        padStarted = 0;
        break;
    default:
        return false;
    }
    r[kV0] = 0;
    return true;
}

std::optional<Hle::PadWorkAreaAction> Hle::padWorkAreaAction(std::uint32_t pc) const {
    if (!isPadWorkAreaEntry(pc) || workAreaInstalled == 0) return std::nullopt;
    // Once the marker word has been overwritten, the entry no longer stands for a pad action.
    if (core().mem_r32(kWorkAreaMarker) != psx::hle::kExceptionStack) return std::nullopt;
    return (pc & 0x10u) != 0 ? PadWorkAreaAction::clear : PadWorkAreaAction::set;
}

void Hle::applyPadWorkAreaAction(PadWorkAreaAction action) {
    core().mem_w32(psx::hle::kPadFlagWord, action == PadWorkAreaAction::set ? 1 : 0, kSyscallStore);
}

bool Hle::biosPadShouldService() const {
    // Before pad init the service is not gated. Init writes 1 to the flag word, so a start is then
    // enough until that word becomes 0.
    if (padInitialised != 1) return true;
    if (padStarted != 1) return false;
    return core().mem_r32(psx::hle::kPadFlagWord) != 0;
}
