/*
 * Measures a DMA linked list in guest RAM before anything is moved, by following headers and
 * adding up their word counts. The walk ends at the end marker, at a node that links to itself, at
 * the word ceiling or after kChainNodeLimit nodes.
 */
#include "psx/platform/dma_linked_list.h"

#include "psx/core/core.h"
#include "psx/platform/dma_irq.h"
#include "tallow/log.h"

namespace psx::dma {

std::uint32_t chainWords(Core& core, std::uint32_t address, std::uint32_t* end, bool* refused) {
    *refused = false;
    // Keeps a word-aligned offset within 2 MB, so 0x80012345 starts at 0x012344.
    const std::uint32_t start = address & 0x1FFFFC;
    std::uint32_t node = start;
    *end = start;
    std::uint64_t total = 0;
    for (std::uint32_t walked = 0; walked < kChainNodeLimit; ++walked) {
        const std::uint32_t header = core.mem_r32(node);
        const std::uint32_t count = header >> 24;
        if (total + count > kChainWordCap) {
            tallow::warn(
                "dma",
                "chain at 0x{:08X} declares {} words at node 0x{:08X} with {} already walked, over the "
                "{}-word ceiling; REFUSING the whole transfer rather than completing a partial one",
                start | 0x80000000u, count, node | 0x80000000u, total, kChainWordCap);
            *refused = true;
            *end = start;
            return 0;
        }
        const std::uint32_t next = header & 0x1FFFFC;
        const bool endMarker = (header & 0xFFFFFF) == 0xFFFFFF;
        if (!endMarker && next == node)
            tallow::warn("dma", "chain at 0x{:08X} links to itself at node 0x{:08X}; treating it as the end",
                         start | 0x80000000u, node | 0x80000000u);
        if (endMarker || next == node) {
            *end = (node + 4 * count + 4) & 0x1FFFFC;
            return static_cast<std::uint32_t>(total + count);
        }
        total += count;
        node = next;
    }
    // A longer loop of nodes lands here, with `end` still at the start and `refused` false.
    return static_cast<std::uint32_t>(total);
}

} // namespace psx::dma
