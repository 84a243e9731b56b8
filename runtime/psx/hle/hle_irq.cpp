// Interrupt delivery: owed DMA completion callbacks, the priority chain of interrupt elements and the
// custom exception exit, each guest routine run as a nested guest call inside an InterruptScope. No kernel
// code runs; the poll does in host code what the console's exception handler does.
#include "psx/hle/hle.h"

#include "cpu/guest_call.h"
#include "cpu/image_identity.h"
#include "psx/cd/read_completion.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdlib>

namespace {

using namespace psx::cpu;

// Guest execution calls irqPoll between blocks, and the poll works in a fixed order: owed DMA
// callbacks, the element chain, the CD library, then the custom exit. The chain is kept by irqEnq
// and irqDeq, while interruptsEnabled, inGuestCallback and the core's host-entry state decide
// whether it may be walked. A poll that has to decline leaves the pending bit set so that a later
// one tries again; disarmIrqGateIfIdle clears it once nothing is left to deliver. The custom exit
// ends by an exception that returnFromException throws and dispatchInterruptCustomExit catches.
const tallow::Channel kIrqChannel{"irq"};
const tallow::Channel kDmaIrqChannel{"dmairq"};
const tallow::Channel kIrqBiosChannel{"bios"};

// With both limits, a line appears at 200000, 400000 and so on up to 1200000 declines, then no
// more.
constexpr std::uint32_t kDeclineLineEvery = 200000;
constexpr std::uint32_t kDeclineLinesMax = 6;

// A verifier or handler outside every loaded code image is reported and run all the same.
void reportUnloadedEntry(Core& core, const char* kind, std::uint32_t element, std::uint32_t entry,
                         std::uint32_t slot) {
    if (core.imageCatalog().resolve(entry)) return;
    tallow::error("irq", "interrupt element 0x{:08X} has {} 0x{:08X} at [0x{:08X}] in no loaded code image; "
                         "mask=0x{:08X}",
                  element, kind, entry, slot, core.mem_r32(element));
}

ExecutionResult callInScope(Core& core, std::uint32_t entry) {
    return dispatchGuestWithArguments(core, entry, {}, ExecutionBudget::currentTurn(core));
}

} // namespace

// The initialisers run first: the registers are saved before sp and ra change, and nested_ reads
// the flag before it is set to 1.
Hle::InterruptScope::InterruptScope(Hle& hle, Core& core)
    : hle_(hle), saved_(core), nested_(hle.inGuestCallback != 0) {
    hle_.inGuestCallback = 1;
    // A nested routine keeps the current stack; starting again at the top would overwrite the
    // frames of the routine it interrupts.
    if (!nested_) {
        core.regs.r[kSp] = psx::hle::kExceptionStack;
        core.regs.r[kRa] = psx::hle::kInterruptReturnAddress;
    }
}

Hle::InterruptScope::~InterruptScope() {
    // This body runs before saved_ is destroyed, so the flag changes first and the registers come
    // back after it. An inner scope leaves the flag at 1 for the outer one.
    hle_.inGuestCallback = nested_ ? 1 : 0;
}

// The registers are put back when the scope ends, so the routine's v0 does not reach the caller;
// only the execution result does.
ExecutionResult Hle::runAsInterrupt(Core& c, std::uint32_t entry) {
    InterruptScope scope(*this, c);
    return callInScope(c, entry);
}

bool Hle::canDispatchInterrupt(const Core& c) const {
    return interruptsEnabled != 0 && inGuestCallback == 0 && c.activeHostEntry == 0;
}

void Hle::irqEnq(std::uint32_t priority, std::uint32_t element) {
    if (element == 0) return;
    // Removing the element first keeps it in the chain once, lets a repeated call change its
    // priority, and makes room when the chain is full.
    irqDeq(element);
    if (irqChainCount >= kIrqChainMax) {
        tallow::warn("irq",
                     "interrupt chain full ({}) — dropping elem 0x{:08X}. Raise IRQ_CHAIN_MAX; a silently "
                     "dropped handler is an interrupt that never gets serviced.",
                     kIrqChainMax, element);
        return;
    }
    // Passes equal priorities as well, so a new 2 in 0, 2, 2, 5 lands at index 3, behind the older
    // ones.
    int at = 0;
    while (at < irqChainCount && irqChain[static_cast<std::size_t>(at)].priority <= priority) ++at;
    for (int i = irqChainCount; i > at; --i)
        irqChain[static_cast<std::size_t>(i)] = irqChain[static_cast<std::size_t>(i - 1)];
    irqChain[static_cast<std::size_t>(at)] = ChainEntry{element, priority};
    ++irqChainCount;
    tallow::info("irq", "registered interrupt element 0x{:08X} prio={} (chain now {})", element, priority,
                 irqChainCount);
}

void Hle::irqDeq(std::uint32_t element) {
    for (int i = 0; i < irqChainCount; ++i) {
        if (irqChain[static_cast<std::size_t>(i)].element != element) continue;
        for (int j = i + 1; j < irqChainCount; ++j)
            irqChain[static_cast<std::size_t>(j - 1)] = irqChain[static_cast<std::size_t>(j)];
        --irqChainCount;
        // The vacated last entry is zeroed, so entries at and past irqChainCount hold no stale
        // element.
        irqChain[static_cast<std::size_t>(irqChainCount)] = ChainEntry{};
        return;
    }
}

bool Hle::irqDeliverable(Core& c, bool cdWants) {
    // A pending interrupt that nothing can take does not count, so the gate is cleared even though
    // I_STAT AND I_MASK is still non-zero.
    return c.irqPendingEnabled() != 0 && (customExitBuffer != 0 || irqChainCount > 0 || cdWants);
}

void Hle::disarmIrqGateIfIdle(Core& c, bool cdWants) {
    if (c.dma.owed == 0 && !irqDeliverable(c, cdWants)) c.clearPendingInterrupt();
}

void Hle::countDecline(const Core& c) {
    if (!kIrqChannel.enabled()) return;
    // The first cause that holds wins: a decline in a critical section during a callback counts as
    // critical-section only. What remains is a host service running on the machine.
    if (interruptsEnabled == 0)
        ++declinedCriticalSection;
    else if (inGuestCallback != 0)
        ++declinedNested;
    else
        ++declinedTransient;
    static_cast<void>(c);
    const std::uint32_t sum = declinedCriticalSection + declinedNested + declinedTransient;
    if (sum % kDeclineLineEvery == 0 && declineLinesLogged < kDeclineLinesMax) {
        ++declineLinesLogged;
        tallow::info("irq", "delivery declined {} times: critical-section={} nested={} transient={} "
                            "(irq_enabled={} now)",
                     sum, declinedCriticalSection, declinedNested, declinedTransient, interruptsEnabled);
    }
}

void Hle::irqPoll(Core* corePtr) {
    Core& c = *corePtr;
    Game& g = *game;
    // Owed CD completions that fall due while the guest's handlers run are posted when the poll ends.
    const psx::cd::OwedCompletionHold hold(c);

    // 1. DMA completion callbacks, also inside a critical section.
    for (psx::dma::DmaChannel channel = 0; channel < psx::dma::kChannelCount; ++channel) {
        const std::uint32_t bit = 1u << channel;
        if ((c.dma.owed & bit) == 0) continue;
        const psx::hle::StockDmaCallbacks* stock = g.stockDmaCallbacks;
        const std::uint32_t callback =
            stock != nullptr ? stock->callback(c, channel) : g.dmaCallbacks.current(channel);
        tallow::debug(kDmaIrqChannel, "owed ch{} -> callback {:08X} ({}){}", channel, callback,
                      stock != nullptr ? "guest table" : "direct registry",
                      inGuestCallback != 0 ? "  DEFERRED: a guest callback is running" : "");
        // The owed bit is left set, so a later poll delivers the callback.
        if (inGuestCallback != 0) continue;
        if (stock != nullptr && !psx::hle::StockDmaCallbacks::handlerRuns(c)) continue;
        // Both bits are cleared before the callback runs, so a completion it causes on the same
        // channel is not wiped afterwards. Channel 2 clears owed bit 2 and DICR bit 26.
        c.dma.owed &= ~bit;
        c.dma.dicr &= ~(1u << (24 + channel));
        if (callback == 0) continue;
        // If the callback does not complete, the poll stops here and the channels after it stay
        // owed.
        if (!completeOrPropagate(c, runAsInterrupt(c, callback))) return;
    }

    // 2-5. Whether the chain may be walked now.
    if (inGuestCallback != 0 || interruptsEnabled == 0) {
        countDecline(c);
        return;
    }
    // A native CD library that owes read completions delivers them after the chain.
    const psx::cd::StockLibcd* libcd = g.stockCd.libcd;
    const bool cdWants = libcd != nullptr && libcd->deliversOnInterrupt();
    if (!irqDeliverable(c, cdWants)) {
        disarmIrqGateIfIdle(c, cdWants);
        return;
    }
    // The flag and the callback were checked above, so only a running host service can decline
    // here.
    if (!canDispatchInterrupt(c)) {
        countDecline(c);
        return;
    }

    // 6-8. The chain walk, inside one scope.
    const std::uint32_t pending = c.irqPendingEnabled();
    bool claimed = false;
    {
        // One scope spans the walk, because a verifier's v0 has to survive until its handler
        // starts. runAsInterrupt would restore the registers between the two.
        InterruptScope scope(*this, c);
        for (int k = 0; k < irqChainCount; ++k) {
            const std::uint32_t element = irqChain[static_cast<std::size_t>(k)].element;
            const std::uint32_t handler = c.mem_r32(element + 4);
            const std::uint32_t verifier = c.mem_r32(element + 8);
            if (verifier != 0) {
                reportUnloadedEntry(c, "verifier", element, verifier, element + 8);
                if (!completeOrPropagate(c, callInScope(c, verifier))) return;
                // A verifier that returns 0 does not claim the interrupt, and the walk moves on to
                // the next element.
                if (c.regs.r[kV0] == 0) continue;
            }
            if (handler == 0) continue;
            // The handler gets the verifier's result as its first argument.
            c.regs.r[kA0] = c.regs.r[kV0];
            reportUnloadedEntry(c, "handler", element, handler, element + 4);
            tallow::debug(kIrqChannel, "delivering: elem 0x{:08X} handler 0x{:08X} (I_STAT&I_MASK=0x{:03X})",
                          element, handler, pending);
            if (!completeOrPropagate(c, callInScope(c, handler))) return;
            claimed = true;
            // The first handler that runs ends the walk; elements behind it get a turn only in a
            // later poll.
            break;
        }
    }

    // 9. An interrupt nobody took is told when its mask differs from the last one told.
    if (!claimed && pending != lastUnclaimedMask) {
        lastUnclaimedMask = pending;
        tallow::info("irq", "pending I_STAT&I_MASK=0x{:03X}; no SysEnq element claimed it ({} in chain), custom "
                            "exception exit {}",
                     pending, irqChainCount, customExitBuffer != 0 ? "installed" : "not installed");
    }

    // 10. An owed CD read completion reaches the library's ready callback.
    if (cdWants && (!claimed || c.irqPendingEnabled(kIrqCdrom)))
        if (libcd->deliverOnInterrupt(c) == 3) return;

    // 11. The custom exit runs after every walk and must leave through B0:0x17.
    if (customExitBuffer != 0) {
        InterruptScope scope(*this, c);
        c.regs.r[kRa] = psx::hle::kInterruptReturnAddress;
        // Set only around the exit's code; left at 1 by an exception, it would let a later B0:0x17
        // throw with no catch in place.
        customExitActive = 1;
        int r = 0;
        try {
            r = psx::hle::dispatchInterruptCustomExit(&c, customExitBuffer, psx::hle::dispatchCustomExceptionExit);
        } catch (...) {
            customExitActive = 0;
            throw;
        }
        customExitActive = 0;
        // Both other results end the process: 0 for a buffer whose target is 0, and 2 for code
        // that simply returned.
        if (r != 1) {
            tallow::error("irq", "custom exception exit violated B0:0x17 contract (result={})", r);
            std::abort();
        }
    }

    // 12. Handlers may have acknowledged their interrupts.
    disarmIrqGateIfIdle(c, cdWants);
}

namespace psx::hle {

// The buffer is twelve words: ra at 0, sp at 4, fp at 8, s0 to s7 at 12 to 40, gp at 44. Word 0 is
// left to the caller, which uses it as the jump target.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer) {
    if (buffer == 0) return false;
    std::uint32_t* r = core->regs.r;
    r[kSp] = core->mem_r32(buffer + 4);
    r[kFp] = core->mem_r32(buffer + 8);
    for (std::uint32_t i = 0; i < 8; ++i)
        r[kS0 + i] = core->mem_r32(buffer + 12 + 4 * i);
    r[kGp] = core->mem_r32(buffer + 44);
    return true;
}

int dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, CustomExitContinuation continuation) {
    if (buffer == 0) return 0;
    const std::uint32_t target = core->mem_r32(buffer);
    if (target == 0) return 0;
    enterInterruptHandlerContext(core, buffer);
    // The guest code resumes as if its setjmp had returned a second time, with the value 1.
    core->regs.r[kV0] = 1;
    if (continuation == nullptr) return 0;
    try {
        // The throw unwinds the host frames of the nested guest run up to this point, so the guest
        // code after B0:0x17 is not resumed. Other exceptions pass through to irqPoll.
        continuation(core, target);
    } catch (const ReturnFromException&) {
        return 1;
    }
    return 2;
}

void dispatchCustomExceptionExit(Core* core, std::uint32_t target) {
    dispatchGuestWithArgumentsToReturn(*core, target, {}, ExecutionBudget::currentTurn(*core),
                                       "BIOS custom exception exit");
}

void traceInterruptCustomExit(Core* core, std::uint32_t buffer) {
    // Checked up front so that guest memory is not read while the channel is off.
    if (buffer == 0 || !kIrqBiosChannel.enabled()) return;
    tallow::debug(kIrqBiosChannel, "B0:0x19 custom-exit buf=0x{:08X}: ra=0x{:08X} sp=0x{:08X} fp=0x{:08X} gp=0x{:08X}",
                  buffer, core->mem_r32(buffer), core->mem_r32(buffer + 4), core->mem_r32(buffer + 8),
                  core->mem_r32(buffer + 44));
    for (std::uint32_t i = 0; i < 8; ++i)
        tallow::debug(kIrqBiosChannel, "  s{} = 0x{:08X}", i, core->mem_r32(buffer + 12 + 4 * i));
}

void returnFromException(bool active) {
    // The throw is allowed only while dispatchInterruptCustomExit is on the host stack to catch
    // it.
    if (active) throw ReturnFromException{};
    tallow::error("irq", "B0:0x17 ReturnFromException called without an active custom exit");
    std::abort();
}

} // namespace psx::hle
