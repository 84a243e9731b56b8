#pragma once
// The peripheral part of the I/O decoder: the SIO0 registers, the interrupt controller (I_STAT, I_MASK),
// the horizontal-sync counter and root counter 2. Both machine decoders consult it first.
#include "psx/core/guest_memory.h"

#include <cstdint>

class Core;

namespace psx::platform {

// True when the address belongs to the peripheral part; `out` then holds the value read.
bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& out);
// True when the peripheral part handled the store (stores it ignores included).
bool writeIoPeripheral(Core& core, GuestStore store);
// The word a CPU store of `store.width` bytes puts on the bus for the 32-bit register at `store.address AND
// NOT 3`: the value shifted to its byte lane. A 32-bit register takes the whole word, so a byte or halfword
// store writes the other lanes too. Only the stored bytes of the guest's register reach the decoder: the
// lanes beside them are written as zeros.
constexpr std::uint32_t busWord(GuestStore store) {
    if (store.width >= 4) return store.value;
    const std::uint32_t widthMask = store.width == 1 ? 0xFFu : 0xFFFFu;
    return (store.value & widthMask) << (8 * (store.address & 3));
}

// Physical 0x1F801110 (horizontal-sync counter) or 0x1F801120 (root counter 2).
bool readsGuestClock(std::uint32_t address);

} // namespace psx::platform
