#pragma once
// Where a title builds its GPU packets: up to two windows of guest RAM, and the guest words the windows
// were read from. A title answers it through GameRuntime::packetPool; the developer tools use it to
// attribute guest stores to packet building and to notice when the pools move. GuestPacketPoolWindows is a
// constant description from which a title computes its extent at any moment, by one of three rules.
#include "psx/core/guest_memory.h"

#include <cstdint>

class Core;

namespace psx::gpu {

struct PacketPoolExtent {
    // First byte and one past the last byte of each window, KSEG0 addresses.
    std::uint32_t begin[2] = {};
    std::uint32_t end[2] = {};
    // Valid windows, 0 to 2, filled from index 0.
    std::uint32_t count = 0;
    // Begin and cursor word of pool 0, then of pool 1; 0 where none.
    std::uint32_t pointerWords[4] = {};

    // Whether the span (a KSEG0 address) overlaps one of the windows.
    bool overlaps(GuestSpan span) const;
    // Whether the span touches a byte of one of the pointer words, so that a store there may have moved
    // the windows.
    bool readFrom(GuestSpan span) const;
};

struct GuestPacketPoolWindows {
    enum Kind : std::uint8_t { twoHalves = 0, cursorPairs = 1, explicitRange = 2 };

    std::uint8_t kind = twoHalves;
    std::uint32_t base = 0; // start of the pool (two halves, explicit range)
    std::uint32_t size = 0; // bytes of each half (two halves)
    std::uint32_t end = 0;  // end of the pool (explicit range)
    // Cursor pairs: the guest words holding the start and the fill cursor of pool 0 and pool 1 (0: none).
    std::uint32_t beginWords[2] = {};
    std::uint32_t cursorWords[2] = {};

    // The windows as guest memory holds them now.
    PacketPoolExtent extent(Core& core) const;
};

} // namespace psx::gpu
