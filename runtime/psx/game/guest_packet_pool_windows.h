#pragma once
// Where a title builds its GPU packets: up to two windows of guest RAM, and the guest words the windows
// were read from. A title answers it through GameRuntime::packetPool; the developer tools use it to
// attribute guest stores to packet building and to notice when the pools move.
#include <cstdint>

namespace psx::gpu {

struct PacketPoolExtent {
    // First byte and one past the last byte of each window, KSEG0 addresses.
    std::uint32_t begin[2] = {};
    std::uint32_t end[2] = {};
    // Valid windows, 0 to 2, filled from index 0.
    std::uint32_t count = 0;
    // Begin and cursor word of pool 0, then of pool 1; 0 where none.
    std::uint32_t pointerWords[4] = {};
};

} // namespace psx::gpu
