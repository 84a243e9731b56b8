/*
 * Queues, holds back and delivers the data-ready completions of CD reads done natively, and paces
 * streamed sectors. On one path a landed read owes a completion through the controller, and
 * deliverReadyCompletion later acknowledges it and runs the guest's callback in an interrupt
 * context. On the other, StockLibcd::pumpStream compares the sectors due since the stream began
 * with those the head has passed and calls the callback to catch up. Both work on the controller's
 * current response and on the game's stock CD state.
 */
#include "psx/cd/read_completion.h"

#include "cpu/execution.h"
#include "cpu/guest_call.h"
#include "psx/core/core.h"
#include "psx/core/guest_code_module.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/hle/hle.h"
#include "tallow/log.h"

#include <algorithm>

namespace psx::cd {

namespace {
constexpr std::uint32_t kIMaskAddress = 0x1F801074u;
constexpr std::uint32_t kCdBit = 1u << kIrqCdrom;
} // namespace

void announceStockReadLanding(Core& core, const StockReadLanding& landing) {
    if (landing.byteCount == 0) return;
    core.runtime.stockCdReadLanded(core, landing);
    // Drops the segment bits, so a landing at 0x80010000 is published as physical 0x00010000.
    const std::uint32_t begin = landing.destination & 0x1FFFFFFFu;
    psx::code_module::publishLanding(core, {begin, begin + landing.byteCount});
}

std::uint8_t acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    Game& g = *core.game;
    CdController& cd = g.cdController;
    if (cd.queueEmpty()) return 0;
    // The acknowledge below selects register bank 1. The guest may have been interrupted between
    // choosing a bank and using it, so its choice is put back afterwards.
    const std::uint32_t savedIndex = cd.index;
    const std::uint8_t type = cd.currentIrqType();
    cd.takeCurrentResponse(out.data(), static_cast<int>(out.size()));
    cd.irqLatch = false;
    g.hle.I_STAT &= ~kCdBit;
    cd.write(0, 1);
    // With index 1, register 3 is the interrupt flag register, where written one bits clear the
    // matching flags; writing the type therefore acknowledges exactly this response.
    cd.write(3, type);
    cd.write(0, static_cast<std::uint8_t>(savedIndex));
    core.irqStatLatch();
    core.setPendingInterrupt();
    return type;
}

bool readyCompletionOwed(Core& core) {
    const Game& g = *core.game;
    return core.irqPendingEnabled(kIrqCdrom) && g.cdController.currentIrqType() == kCdcDataReady;
}

bool armCdInterrupt(Core& core) {
    const std::uint32_t mask = core.mem_r32(kIMaskAddress);
    if ((mask & kCdBit) != 0) return false;
    // Only the CD bit is added, so the other enabled sources stay on: 0x009 becomes 0x00D.
    core.mem_w32(kIMaskAddress, mask | kCdBit, psx::cpu::ExecutableWriteSource::mapped_store);
    tallow::debug("cdirq", "CD interrupt armed: I_MASK 0x{:03X} -> 0x{:03X}", mask, mask | kCdBit);
    return true;
}

OwedCompletionHold::OwedCompletionHold(Core& core) : core_(core) {
    CdController& cd = core.game->cdController;
    // A nested hold finds the flag already set, does not become the owner, and so leaves the flag
    // alone when it ends.
    owner_ = !cd.owedHold;
    cd.owedHold = true;
}

OwedCompletionHold::~OwedCompletionHold() {
    if (!owner_) return;
    // Cleared before the controller is serviced; with the hold still on, the completions that fell
    // due would stay unposted.
    core_.game->cdController.owedHold = false;
    core_.game->timing.serviceCdc();
}

bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode,
                              ReadTiming timing) {
    if (count == 0) return false;
    Game& g = *core.game;
    if (!g.cdController.postDataReadyAfterRead(lba, count, mode, timing)) {
        tallow::error("cd", "stock CdRead of {} sector(s) completed but its completion could NOT be queued: four "
                            "completions are already owed or the response queue is full, so the guest's ready "
                            "callback will not run for this read",
                      count);
        return false;
    }
    tallow::debug("cdirq",
                  "stock CdRead of {} sector(s) owes its data-ready completion{} (I_STAT=0x{:03X} I_MASK=0x{:03X}, "
                  "interrupts {})",
                  count, timing == ReadTiming::atOnce ? " at once" : " after the drive time", g.hle.I_STAT,
                  g.hle.I_MASK, g.hle.interruptsEnabled != 0 ? "enabled" : "disabled");
    return true;
}

std::uint8_t deliverReadyCompletion(Core& core, std::uint32_t slot, std::uint32_t code) {
    if (!readyCompletionOwed(core)) return 1;
    Game& g = *core.game;
    StockCdState& s = g.stockCd;
    // Neither early return below acknowledges the response, so it stays queued for a later
    // attempt. The counters therefore count attempts: a completion put off twice and then
    // delivered logs as 1 of 3.
    if (!g.hle.canDispatchInterrupt(core)) {
        ++s.completionsUndelivered;
        tallow::debug("cdirq", "CD data-ready owed, deferred (a guest interrupt handler is running); {} of {} delivered",
                      s.completionsDelivered, s.completionsDelivered + s.completionsUndelivered);
        return 1;
    }
    const std::uint32_t callback = slot != 0 ? core.mem_r32(slot) : 0;
    if (callback == 0) {
        ++s.completionsUndelivered;
        tallow::debug("cdirq", "CD data-ready owed, nothing installed: slot 0x{:08X} holds 0x{:08X} ({} of {} delivered)",
                      slot, callback, s.completionsDelivered, s.completionsDelivered + s.completionsUndelivered);
        return 1;
    }
    std::array<std::uint8_t, 1> status{};
    // Taken off the queue before the callback runs, so an interrupt check made inside the callback
    // does not find this same completion again.
    acknowledgeCurrentCdResponse(core, status);
    CdController& cd = g.cdController;
    const std::uint32_t savedIndex = cd.index;
    cd.write(0, 0);
    cd.write(3, 0); // data request off, the data FIFO discarded
    cd.write(0, static_cast<std::uint8_t>(savedIndex));
    ++s.completionsDelivered;
    tallow::debug("cdirq",
                  "CD data-ready -> callback 0x{:08X} (slot 0x{:08X}, controller status 0x{:02X}, a0={} a1={}); {} of "
                  "{} delivered",
                  callback, slot, status[0], code, 0, s.completionsDelivered,
                  s.completionsDelivered + s.completionsUndelivered);
    psx::cpu::ExecutionResult result;
    {
        // The inner block ends the interrupt scope before the result is passed on, so an exit
        // propagates outside it.
        Hle::InterruptScope scope(g.hle, core);
        psx::hle::enterInterruptHandlerContext(&core, g.hle.customExitBuffer);
        const std::array<std::uint32_t, 2> arguments{code, 0};
        result = psx::cpu::dispatchGuestWithArguments(core, callback, arguments,
                                                      psx::cpu::ExecutionBudget::currentTurn(core));
    }
    return psx::cpu::completeOrPropagate(core, std::move(result)) ? 2 : 3;
}

GuestInterruptLibcd::~GuestInterruptLibcd() = default;

std::uint8_t GuestInterruptLibcd::deliverOnInterrupt(Core& core) const {
    if (!deliversOnInterrupt()) return 0;
    return deliverReadyCompletion(core, readyCallbackSlot, readyCode);
}

void GuestInterruptLibcd::readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) const {
    if (oweOnLanding != 1 || !deliversOnInterrupt()) return;
    raiseStockReadCompletion(core, landing.firstLba, landing.sectorCount, mode, readTiming);
}

void GuestInterruptLibcd::pumpStream(Core& core, int fields) const {
    // Only advances the controller; the callback itself is reached through deliverOnInterrupt.
    if (fields > 0 && core.game->stockCd.streamActive != 0) core.game->timing.serviceCdc();
}

std::uint32_t streamSectorsDue(StreamProgress progress, int sectorsPerSecond, psx::frame::DisplayFieldRate rate) {
    // A rate of 0 or below owes nothing, as the signed product would; only a positive one is widened.
    if (rate.numerator == 0 || sectorsPerSecond <= 0) return 0;
    // The product is formed in 128 bits so that a long stream cannot overflow it. At 60/1 fields
    // and 150 sectors per second, 10 fields make 25 sectors due; with 23 passed 2 are owed, and
    // with 10 passed the 15 missing are cut to 3.
    const auto due = static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(progress.fieldsElapsed) * rate.denominator *
        static_cast<std::uint64_t>(sectorsPerSecond) / rate.numerator);
    if (due <= progress.sectorsPassed) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(due - progress.sectorsPassed, 3));
}

void StockLibcd::pumpStream(Core& core, int fields) const {
    Game& g = *core.game;
    StockCdState& s = g.stockCd;
    CdController& cd = g.cdController;
    if (fields <= 0 || s.streamActive == 0 || readyCallbackSlot == 0) return;
    const std::uint32_t callback = core.mem_r32(readyCallbackSlot);
    if (callback == 0) return;
    const std::uint64_t now = g.timing.displayField().field;
    // Starting a stream clears the origin, so pacing counts from the first pump that finds a
    // callback installed.
    if (!s.streamOrigin) s.streamOrigin = StreamOrigin{now, static_cast<std::uint32_t>(cd.headLba)};
    const std::uint64_t elapsed = now - s.streamOrigin->displayField;
    const std::uint32_t passed = static_cast<std::uint32_t>(cd.headLba) - s.streamOrigin->headLba;
    // Mode bit 7 selects double speed.
    const int rate = (cd.mode & 0x80) != 0 ? 150 : 75;
    const std::uint32_t ahead = streamSectorsDue({elapsed, passed}, rate, g.timing.displayFieldRate());
    // In the first field nothing is due yet; one sector is allowed anyway so that the stream gets
    // going.
    const std::uint32_t budget = ahead == 0 && passed == 0 ? 1 : ahead;
    if (budget == 0) {
        tallow::debug("cdpace", "holding: the head passed {} sector(s) in {} field(s) at {}/s; the drive is ahead",
                      passed, elapsed, rate);
        return;
    }
    // Also limited by the fields just elapsed: with 3 sectors owed and 1 field, one pass is made
    // and the rest wait for later pumps.
    std::uint32_t n = std::min(budget, static_cast<std::uint32_t>(fields));
    const GuestRegisters saved = core.regs;
    // The callback may itself issue Pause or Stop, which clears streamActive, so it is tested
    // before each sector.
    while (s.streamActive != 0 && n > 0) {
        g.timing.serviceCdc();
        if (cd.currentIrqType() != kCdcDataReady) {
            // The drive is not there yet: it reaches its next sector now.
            if (!cd.reachNextSector()) break;
            g.timing.serviceCdc();
        }
        if (cd.currentIrqType() == kCdcDataReady) {
            psx::cpu::ExecutionResult result = callReady(core, callback);
            if (!result.returned()) {
                // The callback ran on the interrupted code's registers; they are restored before
                // the exit is passed on, and the remaining sectors are dropped from this pump.
                core.regs = saved;
                psx::cpu::completeOrPropagate(core, std::move(result));
                return;
            }
        }
        --n;
    }
    core.regs = saved;
}

} // namespace psx::cd
