/*
 * Keeps a deadline in guest CPU ticks and calls the armed handler once emulated time has reached
 * it. requestWhenDue() merely raises a bit in the pending-work word; service() later clears that
 * bit, runs the handler and moves the deadline on. onDisplayField() and rearm() set the deadline
 * one interval past the present, so a field that has just gone by postpones the turn.
 */
#include "cpu/host_turn.h"

#include "psx/core/core.h"
#include "psx/frame/emulated_time.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <limits>

namespace psx::cpu {

namespace {

std::uint64_t now(const Core& core) {
    return core.game != nullptr ? core.game->timing.emulatedCpuTicks() : 0;
}

} // namespace

void HostTurnClock::arm(Core& core, Handler handler, std::uint32_t fieldRateMilliHz) {
    if (handler == nullptr || fieldRateMilliHz == 0) {
        tallow::error("hostturn", "refusing to arm: a null handler or a zero field rate ({} mHz)",
                      fieldRateMilliHz);
        return;
    }
    if (armed()) {
        tallow::warn("hostturn", "core={} already has a host clock; ignoring the second arm",
                     static_cast<const void*>(&core));
        return;
    }
    handler_ = handler;
    interval_ = psx::frame::displayFieldCpuTicks(1, 1, fieldRateMilliHz);
    deadline_ = now(core) + interval_;
    // 59940 mHz prints as 59.940 Hz: 59940 / 1000 is 59 and the remainder is 940.
    tallow::info("hostturn", "host turn armed at {}.{:03} Hz: one field per {} guest ticks",
                 fieldRateMilliHz / 1000, fieldRateMilliHz % 1000, interval_);
}

void HostTurnClock::rearm(const Core& core) {
    deadline_ = now(core) + interval_;
}

void HostTurnClock::reset() {
    *this = HostTurnClock{};
}

void HostTurnClock::requestWhenDue(Core& core) const {
    if (!armed()) return;
    const std::uint64_t t = now(core);
    if (t < deadline_) return;
    const std::uint32_t before = core.atomicOrPendingWork(kPendingHostTurn);
    if ((before & kPendingHostTurn) == 0)
        tallow::debug("hostturn", "field due: now={} deadline={} (overrun {} ticks)", t, deadline_,
                      t - deadline_);
}

std::uint64_t HostTurnClock::ticksUntilDue(const Core& core) const {
    if (!armed()) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t t = now(core);
    return deadline_ > t ? deadline_ - t : 0;
}

void HostTurnClock::onDisplayField(Core& core) {
    if (!armed()) return;
    deadline_ = now(core) + interval_;
    core.atomicAndPendingWork(~kPendingHostTurn);
}

void HostTurnClock::service(Core& core) {
    // This return and the nested one below leave the due bit set, so the turn stays pending for a
    // later call.
    if (core.game == nullptr || !core.game->hle.canDispatchInterrupt(core)) return;
    if (armed() && inHandler_) {
        tallow::debug("hostturn", "turn deferred: nested inside the handler at pc=0x{:08X}", core.regs.pc);
        return;
    }
    // The bit is cleared before the armed check, so one left behind by reset() does not stay
    // pending.
    core.atomicAndPendingWork(~kPendingHostTurn);
    if (!armed()) return;

    {
        // The register file comes back whole, also when the handler leaves by an exception.
        struct Restore {
            Core& core;
            bool& inHandler;
            GuestRegisters saved;
            ~Restore() {
                core.regs = saved;
                inHandler = false;
            }
        } restore{core, inHandler_, core.regs};
        inHandler_ = true;
        handler_(&core);
    }

    const std::uint64_t t = now(core);
    // Counts from the present, not from the old deadline: with interval 100, deadline 1000 and t
    // 1030 the next is 1130, so missed fields are not made up. A deadline the handler has already
    // moved ahead is kept.
    if (t >= deadline_) deadline_ = t + interval_;
    tallow::debug("hostturn", "turn served at pc=0x{:08X}: now={} next deadline={} pending=0x{:X}",
                  core.regs.pc, t, deadline_, core.pendingWorkWord());
}

} // namespace psx::cpu
