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
// Physical 0x1F801110 (horizontal-sync counter) or 0x1F801120 (root counter 2).
bool readsGuestClock(std::uint32_t address);

} // namespace psx::platform
