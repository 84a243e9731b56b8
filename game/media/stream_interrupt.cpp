/*
 * Lets the guest's own sector-completion routine run and answers the CdReady call it makes from
 * results already in memory. run opens a thread-local scope from a0 and a1 and then runs the body;
 * during it, consumeCompletedCallback recognises the routine's call by core and return address and
 * fills in the answer. A scope gives one answer at most and is cleared when run leaves, so no
 * later completion sees its values.
 */
#include "media/stream_interrupt.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kr::stream_interrupt {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
constexpr char kChannel[] = "kr-stream-interrupt";
// A result the CD library parked for CdReady: its code (0 when none) and its 8 bytes.
constexpr std::uint32_t kParkedCode = 0x8011DFFA;
constexpr std::uint32_t kParkedResult = 0x8013BA88;
// Cleared instead when nothing was parked.
constexpr std::uint32_t kReadyFlag = 0x8011DFF9;
constexpr std::uint32_t kResultBytes = 8;

// Open while core is non-null. The code and address are taken on entry, before the body can
// overwrite a0 and a1.
struct Scope {
    Core* core = nullptr;
    std::uint32_t interruptCode = 0;
    std::uint32_t resultAddress = 0;
    bool consumed = false;
};
thread_local Scope g_scope;

// Closes the scope however the body is left.
struct ScopeGuard {
    ~ScopeGuard() { g_scope = Scope{}; }
};

[[noreturn]] void refuse(const Core& core, std::string_view reason) {
    tallow::error(kChannel, "StCdInterrupt completion refused: {} (pc=0x{:08X} ra=0x{:08X})", reason, core.regs.pc,
                  core.regs.r[kRa]);
    std::abort();
}

void originalBody(Core& core) {
    psx::cpu::callOriginalResumingToReturn(core, "stream_interrupt::completeSector original", kEntry,
                                           core.regs.r[kRa], 8);
}

} // namespace

void run(Core& core, GuestBody body) {
    // Checked before the scope is written: a nested entry would replace the outer code and
    // address, and its guard would close the outer scope.
    if (g_scope.core != nullptr) refuse(core, "nested callback completion scope");
    if (body == nullptr) refuse(core, "the original guest-body dispatcher is absent");
    g_scope = Scope{&core, core.regs.r[kA0], core.regs.r[kA1], false};
    const ScopeGuard guard;
    body(core);
}

void run(Core* core) {
    if (core == nullptr) {
        tallow::error(kChannel, "StCdInterrupt received a null Core");
        std::abort();
    }
    run(*core, originalBody);
}

void registerOverride(Core& core) {
    psx::cpu::installNativeOverride(core, kEntry, "stream_interrupt::completeSector", static_cast<void (*)(Core*)>(run));
}

bool consumeCompletedCallback(Core& core) {
    // The only test that declines. Past it the call is the routine's own, and a mismatch aborts
    // instead of going on to the drive.
    if (g_scope.core != &core || core.regs.r[kRa] != kCdReadyReturn) return false;
    if (g_scope.consumed) refuse(core, "the completed libcd callback was consumed twice");
    if (core.regs.r[kA0] != 1) refuse(core, "retail StCdInterrupt changed its nonblocking CdReady mode");
    const std::uint32_t destination = core.regs.r[kA1];
    if (destination == 0 || g_scope.resultAddress == 0) refuse(core, "the callback result buffer is absent");
    // Code, bytes and the cleared flag must belong to the same source. Parked 0 with interrupt
    // code 1 answers 1 from the scope's result and clears kReadyFlag; parked 4 answers 4 from
    // kParkedResult and clears kParkedCode.
    const std::uint8_t parked = core.mem_r8(kParkedCode);
    const std::uint32_t code = parked != 0 ? parked : g_scope.interruptCode;
    const std::uint32_t source = parked != 0 ? kParkedResult : g_scope.resultAddress;
    // Reached only with nothing parked and an interrupt code of 0.
    if (code == 0) refuse(core, "the completed callback has no published libcd result");
    for (std::uint32_t i = 0; i < kResultBytes; ++i) core.mem_w8(destination + i, core.mem_r8(source + i), kStore);
    core.mem_w8(parked != 0 ? kParkedCode : kReadyFlag, 0, kStore);
    core.regs.r[kV0] = code;
    g_scope.consumed = true;
    return true;
}

} // namespace kr::stream_interrupt
