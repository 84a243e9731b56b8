/*
 * Routes guest loads and stores in the serial port, interrupt controller and root counter
 * registers to the machine objects that hold their state. Both entry points reduce the address to
 * its physical form, try each register group in turn and return false when none matches, so the
 * caller can tell that the access was not handled here. Narrow accesses are shifted into or out of
 * byte lanes for the serial and interrupt registers.
 */
#include "psx/platform/io_peripherals.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

namespace psx::platform {

namespace {

constexpr std::uint32_t kSio0First = 0x1F801040;
constexpr std::uint32_t kSio0Last = 0x1F80104F;
constexpr std::uint32_t kIStat = 0x1F801070;
constexpr std::uint32_t kIMask = 0x1F801074;
constexpr std::uint32_t kRootCounter1Value = 0x1F801110;
constexpr std::uint32_t kRootCounter2Value = 0x1F801120;
constexpr std::uint32_t kRootCounter2Mode = 0x1F801124;
constexpr std::uint32_t kRootCounter2Target = 0x1F801128;

void logIrqRead(Core& core, const char* name, std::uint32_t value) {
    const Hle& hle = core.game->hle;
    tallow::debug("irq", "r {} = 0x{:03X} (stat=0x{:03X} mask=0x{:03X}) ra={:08X}", name, value, hle.I_STAT,
                  hle.I_MASK, core.regs.r[psx::cpu::kRa]);
}

} // namespace

bool readsGuestClock(std::uint32_t address) {
    const std::uint32_t physical = physicalAddress(address);
    // Only the two running count values qualify; the mode and target registers of counter 2 do
    // not.
    return physical == kRootCounter1Value || physical == kRootCounter2Value;
}

bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& out) {
    const std::uint32_t physical = physicalAddress(address);
    Game& game = *core.game;
    if (physical >= kSio0First && physical <= kSio0Last) {
        Sio0& sio = game.sio0;
        // Picks a register by halfword: 0x1F80104A gives 5, the control register, and either byte
        // of a halfword gives the same number.
        switch ((physical >> 1) & 7) {
        case 0:
            out = sio.dataRead();
            break;
        case 2:
            out = sio.status();
            break;
        case 4:
            out = sio.mode;
            break;
        case 5:
            out = sio.control;
            break;
        case 7:
            out = sio.baudReload;
            break;
        default:
            // Halfwords without a case, such as 0x1F801042, read as 0 and still count as handled.
            out = 0;
            break;
        }
        return true;
    }
    // A narrow read of the interrupt controller's words takes the addressed lanes.
    if ((physical & ~3u) == kIStat) {
        // The value comes from the latch call rather than straight from I_STAT, so a read must not
        // bypass it.
        const std::uint32_t value = core.irqStatLatch();
        logIrqRead(core, "I_STAT", value);
        // A byte read at 0x1F801071 shifts by 8, bringing bits 8 to 15 down to the bottom. Higher
        // bits are not cut off here.
        out = value >> (8 * (physical & 3));
        return true;
    }
    if ((physical & ~3u) == kIMask) {
        logIrqRead(core, "I_MASK", game.hle.I_MASK);
        out = game.hle.I_MASK >> (8 * (physical & 3));
        return true;
    }
    switch (physical) {
    case kRootCounter1Value:
        out = game.timing.hSyncCounter() & 0xFFFF;
        return true;
    case kRootCounter2Value:
        out = game.timing.rootCounter2() & 0xFFFF;
        return true;
    case kRootCounter2Mode:
        out = game.timing.rootCounter2Mode();
        return true;
    case kRootCounter2Target:
        out = game.timing.rootCounter2Target();
        return true;
    default:
        // `out` is left untouched, so it means nothing to the caller after false.
        return false;
    }
}

bool writeIoPeripheral(Core& core, GuestStore store) {
    const std::uint32_t physical = physicalAddress(store.address);
    std::uint32_t value = store.value;
    const std::uint32_t ra = core.regs.r[psx::cpu::kRa];
    Game& game = *core.game;
    if (physical >= kSio0First && physical <= kSio0Last) {
        Sio0& sio = game.sio0;
        // A byte store to the high byte of a 16-bit register arrives in that byte's lane.
        if (store.width < 4) value = busWord(store) >> (8 * (physical & 2));
        // The shift above puts a narrow store at the bottom of its halfword: a byte for 0x1F80104B
        // moves down by 16 and ends in bits 8 to 15 of the control value.
        switch ((physical >> 1) & 7) {
        case 0:
            sio.dataWrite(value);
            break;
        case 4:
            sio.mode = static_cast<std::uint16_t>(value & 0x13F);
            break;
        case 5:
            sio.ctrlWrite(static_cast<std::uint16_t>(value));
            tallow::debug("sio", "w CTRL {:04X} (raw {:04X}) ra={:08X}", sio.control, value, ra);
            break;
        case 7:
            sio.baudReload = static_cast<std::uint16_t>(value);
            break;
        default:
            break; // read-only or reserved
        }
        return true;
    }
    // The interrupt controller's words take a narrow store as the whole bus word.
    if ((physical & ~3u) == kIStat || (physical & ~3u) == kIMask) value = busWord(store);
    switch (physical & ~3u) {
    case kIStat: {
        // Comes before `old` is taken, so any change the latch makes to I_STAT is included in the
        // acknowledge.
        core.irqStatLatch();
        Hle& hle = game.hle;
        const std::uint32_t old = hle.I_STAT;
        // With I_STAT at 0x009, storing 0x7FE clears bit 0 and leaves 0x008. Bits written as 1
        // stay as they were, so a store cannot raise an interrupt.
        hle.I_STAT = old & (value & 0x7FF); // acknowledge by writing 0 bits
        tallow::debug("irq", "w I_STAT 0x{:03X}: 0x{:03X} -> 0x{:03X} ra={:08X}", value & 0x7FF, old,
                      hle.I_STAT, ra);
        return true;
    }
    case kIMask:
        game.hle.I_MASK = value & 0x7FF;
        // Must follow the mask store, so that the call finds the new I_MASK in place.
        core.setPendingInterrupt();
        tallow::debug("irq", "w I_MASK 0x{:03X} ra={:08X}", game.hle.I_MASK, ra);
        return true;
    default:
        break;
    }
    // These registers match on the exact address, unlike the interrupt words above: a store to
    // 0x1F801111 is not handled and returns false.
    switch (physical) {
    case kRootCounter1Value:
        game.timing.hSyncCounterWrite(static_cast<std::uint16_t>(value));
        return true;
    case kRootCounter2Value:
        game.timing.rootCounter2WriteValue(static_cast<std::uint16_t>(value));
        return true;
    case kRootCounter2Mode:
        // Mode and target receive the full value, whereas the count writes are cut to 16 bits
        // first.
        game.timing.rootCounter2WriteMode(value);
        return true;
    case kRootCounter2Target:
        game.timing.rootCounter2WriteTarget(value);
        return true;
    default:
        return false;
    }
}

} // namespace psx::platform
