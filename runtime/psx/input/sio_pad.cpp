/*
 * Emulates the serial exchange by time stamps instead of a running clock: a data write stores the
 * reply along with the ticks at which it becomes readable and its acknowledge falls due. Nothing
 * happens by itself when those ticks pass. The due acknowledge takes effect when service is next
 * called, which dataRead and status do first. Control writes can drop the exchange midway.
 */
#include "psx/input/sio_pad.h"

#include "psx/game/game.h"
#include "tallow/log.h"

#include <algorithm>

std::uint64_t Sio0::now() const {
    return game->timing.emulatedCpuTicks();
}

// Eight bit times, each at least 32 ticks. A reload of 136 with factor 1 gives 8 * 136 = 1088
// ticks, while a reload of 1 with factor 16 is raised to 32 and gives 256.
std::uint64_t Sio0::byteTicks() const {
    const std::uint64_t reload = baudReload == 0 ? 1 : baudReload;
    const std::uint32_t factorBits = mode & 3;
    const std::uint64_t factor = factorBits == 2 ? 16 : factorBits == 3 ? 64 : 1;
    return 8 * std::max<std::uint64_t>(32, reload * factor);
}

// A full button read sends 01, 42 and three more bytes, and gets FF, 41, 5A, then the low and high
// halves of the mask. Even a byte that no pad answers queues an FF reply, so the receive status
// still comes up after the byte time.
void Sio0::dataWrite(std::uint32_t value) {
    const std::uint32_t b = value & 0xFF;
    std::uint32_t reply = 0xFF;
    bool acknowledge = false;
    // Transmit enabled, select asserted and port 1 (bit 13 clear).
    if ((control & 0x2003) == 3) {
        if (position >= 0) {
            const std::int32_t step = position;
            position = step + 1;
            const std::uint16_t buttons = game->pad.liveMask;
            switch (step) {
            case 0:
                reply = 0x41; // digital pad
                acknowledge = true;
                if (b != 0x42) { // only the button read goes on: another command ends on the id byte
                    position = -1;
                    acknowledge = false;
                }
                break;
            case 1:
                reply = 0x5A;
                acknowledge = true;
                break;
            case 2:
                reply = buttons & 0xFF;
                acknowledge = true;
                break;
            // The last byte gets no acknowledge, and the next exchange has to start with the
            // address again.
            case 3:
                reply = buttons >> 8;
                position = -1;
                break;
            default:
                reply = 0xFF;
                position = -1;
                break;
            }
        } else if (b == 0x01) { // the pad's address
            position = 0;
            acknowledge = true;
        }
    }
    const std::uint64_t ticks = byteTicks();
    rx = static_cast<std::int32_t>(reply);
    rxReadyTick = now() + ticks;
    ackTick = acknowledge ? rxReadyTick + 64 : 0;
    tallow::debug("sio", "tx {:02X} -> rx {:02X} {} (pos {}, ctrl {:04X}, +{} ticks)", b, reply,
                  acknowledge ? "ACK" : "no-ack", position, control, ticks);
}

void Sio0::service() {
    if (ackTick == 0 || ackTick > now()) return;
    const std::uint64_t fired = ackTick;
    // Cleared so that one acknowledge fires once. The pulse end counts from the due tick, not from
    // this call: due at 1000 and serviced at 1100, it ended at 1032, yet the interrupt is still
    // raised.
    ackTick = 0;
    ackLowUntilTick = fired + 32;
    const bool raise = (control & (1u << 12)) != 0;
    if (raise) {
        interruptFlag = 1;
        game->core.raiseInterrupt(kIrqPad);
    }
    tallow::debug("sio", "/ACK{}", raise ? " -> JOY_STAT#9 + I_STAT#7" : " (interrupt disabled)");
}

std::uint8_t Sio0::dataRead() {
    service();
    // A byte still on its way reads as FF and stays queued; a finished one is handed out once.
    if (rx >= 0 && now() >= rxReadyTick) {
        const auto value = static_cast<std::uint8_t>(rx);
        rx = -1;
        return value;
    }
    return 0xFF;
}

std::uint32_t Sio0::status() {
    const std::uint64_t t = now();
    service();
    std::uint32_t s = 0;
    // Bit 0 stays set after the byte time, while bit 1 also needs a reply that has not been read.
    if (t >= rxReadyTick) s |= 1u << 0;
    if (rx >= 0 && t >= rxReadyTick) s |= 1u << 1;
    if (ackLowUntilTick != 0 && t < ackLowUntilTick) s |= 1u << 7;
    if (interruptFlag != 0) s |= 1u << 9;
    return s;
}

void Sio0::ctrlWrite(std::uint16_t value) {
    const std::uint16_t old = control;
    control = value & 0x3F2F; // bits 4 and 6 are commands, not state
    // Leaves interruptFlag alone, so dropping an exchange does not lose an interrupt the guest has
    // yet to acknowledge.
    auto idle = [this] {
        rx = -1;
        position = -1;
        rxReadyTick = 0;
        ackTick = 0;
        ackLowUntilTick = 0;
    };
    if ((value & (1u << 6)) != 0) { // reset
        mode = 0;
        control = 0;
        baudReload = 0;
        idle();
        interruptFlag = 0;
    }
    if ((value & (1u << 4)) != 0) interruptFlag = 0; // acknowledge
    // A change of select or port ends the exchange, so the next one starts from the address byte.
    // This runs after the reset above, so it compares against the cleared control.
    if (((old ^ control) & ((1u << 1) | (1u << 13))) != 0) idle();
}
