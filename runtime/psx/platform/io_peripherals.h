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
// The word a store of `store.width` bytes puts on the data bus for the 32-bit register at `store.address AND
// NOT 3`. The CPU drives all 32 data lines whatever the width, its source register shifted to the addressed
// byte lane, so a 32-bit register latches the register's other bytes too: a byte or halfword store of
// 0x12345678 at a register's address writes 0x12345678. A store whose value holds only the stored bytes
// (host code's) brings zeros in the other lanes.
constexpr std::uint32_t busWord(GuestStore store) {
    if (store.width >= 4) return store.value;
    return store.value << (8 * (store.address & 3));
}

// Physical 0x1F801110 (horizontal-sync counter) or 0x1F801120 (root counter 2).
bool readsGuestClock(std::uint32_t address);

} // namespace psx::platform
