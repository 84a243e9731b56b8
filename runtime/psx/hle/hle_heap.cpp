// The kernel heap's bookkeeping. The region itself is only guest memory handed out by address; nothing is
// written into it here.
#include "psx/hle/hle.h"

#include "tallow/log.h"

#include <algorithm>
#include <bit>

// Serves allocations from an array of records held in host memory, kept in address order so that
// neighbours in the array are neighbours in guest memory. heapInit has to come first and leaves
// one free record over the span; heapAlloc cuts pieces off the front of the first record that
// fits, and heapFree hands over to heapCoalesce so that larger requests can fit again.
void Hle::heapInit(GuestSpan span) {
    heapBase = span.address;
    heapSize = span.length;
    heapBlockCount = 1;
    heapBlocks[0] = HeapBlock{span.address, span.length, 0};
    heapInitialised = 1;
}

std::uint32_t Hle::heapAlloc(std::uint32_t size) {
    if (size == 0 || heapInitialised == 0) return 0;
    // 0xFFFFFFF8 is the largest size that can take the added 7; 0xFFFFFFF9 would wrap and round to
    // 0.
    const bool roundable = size <= 0xFFFFFFF8u;
    const std::uint32_t rounded = roundable ? (size + 7u) & ~7u : size;
    if (roundable) {
        for (int i = 0; i < heapBlockCount; ++i) {
            HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
            if (block.inUse != 0 || block.size < rounded) continue;
            // With the record table full the block is handed out whole, and heapBlockSize then
            // reports more than was asked for.
            if (block.size != rounded && heapBlockCount < kHeapBlockCapacity) {
                const auto at = heapBlocks.begin() + i + 1;
                std::move_backward(at, heapBlocks.begin() + heapBlockCount, heapBlocks.begin() + heapBlockCount + 1);
                *at = HeapBlock{block.address + rounded, block.size - rounded, 0};
                block.size = rounded;
                ++heapBlockCount;
            }
            block.inUse = 1;
            return block.address;
        }
    }
    ++heapRefusals;
    // Warns at refusals 1, 2, 4, 8 and so on, so a failing loop cannot flood the log.
    if (std::has_single_bit(heapRefusals))
        tallow::warn("hle",
                     "malloc({}) REFUSED — heap base=0x{:08X} size=0x{:X} ({} block(s)); refusal #{}. A size of 0 "
                     "here means InitHeap was called with a wrong a1.",
                     rounded, heapBase, heapSize, heapBlockCount, heapRefusals);
    return 0;
}

void Hle::heapFree(std::uint32_t address) {
    if (address == 0 || heapBlockCount == 0) return;
    for (int i = 0; i < heapBlockCount; ++i) {
        HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
        // A second free of the same address, or an address inside a block, finds no match and
        // changes nothing.
        if (block.inUse == 0 || block.address != address) continue;
        block.inUse = 0;
        if (heapBlockCount > 1) heapCoalesce();
        return;
    }
}

std::uint32_t Hle::heapBlockSize(std::uint32_t address) const {
    for (int i = 0; i < heapBlockCount; ++i) {
        const HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
        if (block.inUse != 0 && block.address == address) return block.size;
    }
    return 0;
}

void Hle::heapCoalesce() {
    int i = 0;
    while (i + 1 < heapBlockCount) {
        HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
        const HeapBlock& next = heapBlocks[static_cast<std::size_t>(i + 1)];
        if (block.inUse == 0 && next.inUse == 0) {
            block.size += next.size;
            std::move(heapBlocks.begin() + i + 2, heapBlocks.begin() + heapBlockCount, heapBlocks.begin() + i + 1);
            --heapBlockCount;
            // The index stays put so the grown record meets its new neighbour: free runs of 16, 8
            // and 32 become one of 56.
            continue;
        }
        ++i;
    }
}
