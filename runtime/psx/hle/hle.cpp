// The BIOS call tables. Table A first offers the C-library leaves, then its own rows, then the memory card
// (0xAB and 0xAC); table B first offers the pad and event calls, then its own rows, then the memory card's
// calls; table C has rows only. A call none of them serves is declined, and the executor ends the guest
// run with a fault.
#include "psx/hle/hle.h"

#include "psx/game/game.h"
#include "psx/hle/bios_libc_leaf.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace psx::cpu;

const tallow::Channel kBiosChannel{"bios"};
// Must carry the same name as the channel logGuestLine writes to, since the enabled() tests below
// decide whether a guest line is built for it.
const tallow::Channel kGuestChannel{"guest"};

} // namespace

// Goes through game, so game must be set before any call is dispatched.
Core& Hle::core() const {
    return game->core;
}

// The handlers take their arguments from the guest registers and write v0 themselves; the result
// here tells only whether the call was served.
bool Hle::dispatchBios(char table, std::uint32_t number) {
    const Core& c = core();
    tallow::debug(kBiosChannel, "{}0:0x{:02X}(0x{:08X}, 0x{:08X}, 0x{:08X}, 0x{:08X}) from 0x{:08X}", table,
                  number, c.regs.r[kA0], c.regs.r[kA1], c.regs.r[kA2], c.regs.r[kA3], c.regs.r[kRa]);
    switch (table) {
    case 'A':
        return dispatchA(number);
    case 'B':
        return dispatchB(number);
    case 'C':
        return dispatchC(number);
    default:
        return false;
    }
}

// Uses the same lookup that dispatchA tries first, so the answer fits the route the call will
// take. The table is tested too, because a B or C call may share its number with a leaf: 0x17 is
// strcmp in A but ReturnFromException in B.
psx::cpu::HostState Hle::biosCallKeepsHostState(char table, std::uint32_t number) const {
    return table == 'A' && psx::hle::libcLeaf(number) != nullptr ? HostState::keeps : HostState::changes;
}

bool Hle::dispatchA(std::uint32_t number) {
    Core& c = core();
    std::uint32_t* r = c.regs.r;
    const std::uint32_t a0 = r[kA0];
    const std::uint32_t a1 = r[kA1];
    // Slots without a leaf are null, as for 0x13 and 0x33, and go on to the switch.
    if (psx::hle::LeafRoutine leaf = psx::hle::libcLeaf(number)) {
        leaf(c, a0, a1, r[kA2]);
        return true;
    }
    switch (number) {
    case 0x13: // setjmp
        psx::hle::saveJmpBuf(&c, a0);
        r[kV0] = 0;
        return true;
    case 0x14: // longjmp
        tallow::error("hle",
                      "A0:0x14 longjmp(buf=0x{:08X}, val={}) — zentrix has no guest unwind mechanism. Faking a "
                      "return here would resume the wrong continuation with the failed operation's state live. "
                      "Refusing.",
                      a0, a1);
        std::abort();
    case 0x33: // malloc
        r[kV0] = heapAlloc(a0);
        return true;
    case 0x34: // free
        heapFree(a0);
        r[kV0] = 0;
        return true;
    case 0x37: { // calloc
        // The 64-bit product keeps an oversized request from wrapping: 0x10000 items of 0x10000
        // bytes make 0x100000000, which gives a null result instead of a block of 0 bytes.
        const std::uint64_t bytes = std::uint64_t{a0} * a1;
        std::uint32_t p = 0;
        if (bytes <= 0xFFFFFFFFu) {
            p = heapAlloc(static_cast<std::uint32_t>(bytes));
            if (p != 0) psx::hle::guestFill(c, p, 0, static_cast<std::uint32_t>(bytes));
        }
        r[kV0] = p;
        return true;
    }
    case 0x38: { // realloc
        // A null pointer makes this a plain allocation, and a size of 0 a plain free with a null
        // result.
        if (a0 == 0) {
            r[kV0] = heapAlloc(a1);
        } else if (a1 == 0) {
            heapFree(a0);
            r[kV0] = 0;
        } else {
            const std::uint32_t p = heapAlloc(a1);
            // When no new block can be had, the old one is neither copied nor freed, so the guest
            // still owns it although v0 is 0.
            if (p != 0) {
                // The smaller size bounds the copy: a 0x40-byte block grown to 0x100 copies 0x40
                // bytes, and one shrunk to 0x10 copies 0x10. The old block's size and contents are
                // needed here, so it is freed afterwards.
                psx::hle::guestCopy(c, p, a0, std::min(heapBlockSize(a0), a1), psx::hle::CopyOrder::forward);
                heapFree(a0);
            }
            r[kV0] = p;
        }
        return true;
    }
    case 0x39: // InitHeap
        tallow::info("hle", "InitHeap(base=0x{:08X}, size=0x{:X} = {} bytes) from guest a0/a1", a0, a1, a1);
        heapInit({a0, a1});
        r[kV0] = 0;
        return true;
    case 0x3F: // printf
        // With the channel off, neither the format nor its arguments are read from guest memory.
        // The guest gets 0 either way, not a character count.
        if (kGuestChannel.enabled()) psx::hle::logGuestLine(psx::hle::formatGuestPrint(c));
        r[kV0] = 0;
        return true;
    case 0x44:
    case 0x49:
    case 0x70:
    case 0x71:
    case 0x72:
        r[kV0] = 0;
        return true;
    case 0x51:
        // v0 is set inside, for a load and a refusal alike.
        return psx::hle::dispatchLoadExec(c, loadExecReader);
    default:
        return game->memcard.dispatchBiosA0(number, &c) != 0;
    }
}

bool Hle::dispatchB(std::uint32_t number) {
    Core& c = core();
    std::uint32_t* r = c.regs.r;
    if (dispatchPadBios(number) || dispatchEventBios(number)) return true;
    switch (number) {
    case 0x17: // ReturnFromException: leaves the custom exit's guest run by a host exception
        psx::hle::returnFromException(customExitActive != 0);
    case 0x18:
        customExitBuffer = 0;
        r[kV0] = 0;
        return true;
    case 0x19:
        // Keeps the buffer address until call 0x18 or another 0x19 replaces it; 0x18 puts it back
        // to 0.
        customExitBuffer = r[kA0];
        psx::hle::traceInterruptCustomExit(&c, r[kA0]);
        r[kV0] = 0;
        return true;
    case 0x56:
        // Runs before the address is handed out, here and in 0x57, so the order in which the guest
        // asks for the two does not matter.
        workAreaInit();
        r[kV0] = 0x8000F800u;
        return true;
    case 0x57:
        workAreaInit();
        r[kV0] = 0x8000F000u;
        return true;
    case 0x0E: // OpenTh: no threads are made; a title that runs guest threads serves them itself
        r[kV0] = 0xFF000000u;
        return true;
    case 0x0F: // CloseTh
        r[kV0] = 1;
        return true;
    case 0x10: // ChangeTh
        // No switch takes place: the guest goes on where it was and gets its own argument back.
        r[kV0] = r[kA0];
        return true;
    case 0x15:
    case 0x16:
    case 0x4A: // card init
    case 0x5B: // pad clear mode
        r[kV0] = 0;
        return true;
    case 0x3F: // puts
        if (kGuestChannel.enabled()) psx::hle::logGuestLine(psx::hle::readGuestLine(c));
        r[kV0] = 0;
        return true;
    case 0x4B: // card start
        r[kV0] = 1;
        return true;
    default:
        return game->memcard.dispatchBiosB0(number, &c) != 0;
    }
}

bool Hle::dispatchC(std::uint32_t number) {
    Core& c = core();
    std::uint32_t* r = c.regs.r;
    if (number == 0x02 || number == 0x03) {
        const std::uint32_t element = r[kA1];
        // The test keeps the four guest reads below from being made when nothing would be logged.
        // They come before the queue call, so the line shows the element as the guest passed it.
        if (kBiosChannel.enabled())
            tallow::debug(kBiosChannel, "{} prio={} elem=0x{:08X} -> [+0]=0x{:08X} [+4]=0x{:08X} [+8]=0x{:08X} "
                                        "[+C]=0x{:08X}",
                          number == 0x02 ? "SysEnqIntRP" : "SysDeqIntRP", r[kA0], element, c.mem_r32(element),
                          c.mem_r32(element + 4), c.mem_r32(element + 8), c.mem_r32(element + 12));
        if (number == 0x02)
            irqEnq(r[kA0], element);
        else
            irqDeq(element);
        r[kV0] = element;
        return true;
    }
    switch (number) {
    // These calls are accepted with a result of 0 and do nothing else. Adding a number here makes
    // the call succeed silently instead of being declined.
    case 0x00:
    case 0x01:
    case 0x07:
    case 0x08:
    case 0x0A:
    case 0x0C:
    case 0x12:
    case 0x1C:
        core().regs.r[kV0] = 0;
        return true;
    default:
        return false;
    }
}
