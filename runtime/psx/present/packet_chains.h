#pragma once
// Packets captured from a guest packet chain: each names its ordering-table node and a run of a shared word
// list (with the GTE places of the same words). The chain walker fills them; the packet decoder of the
// draw-state mirror turns them into record entries.
#include <cstdint>

namespace psx::gpu {

struct CapturedPacket {
    std::uint32_t address = 0;   // the packet's ordering-table node, bit 31 set
    std::uint32_t firstWord = 0; // index into the shared word list
    std::uint32_t wordCount = 0;
    std::uint32_t placingSite = 0; // the site shared by the packet's placed words
};

} // namespace psx::gpu
