// The three rules that give a title's packet-pool windows, and the two span tests on them.
#include "psx/game/guest_packet_pool_windows.h"

#include "psx/core/core.h"

namespace psx::gpu {

namespace {

constexpr std::uint32_t kRamTop = 0x80200000u;

std::uint32_t kseg0(std::uint32_t address) {
    return (address & 0x1FFFFFFFu) | 0x80000000u;
}

// Appends [begin, end) when it is a window of main RAM.
void addWindow(PacketPoolExtent& extent, std::uint32_t begin, std::uint32_t end) {
    if (begin >= end || end > kRamTop || extent.count >= 2) return;
    extent.begin[extent.count] = begin;
    extent.end[extent.count] = end;
    ++extent.count;
}

} // namespace

PacketPoolExtent GuestPacketPoolWindows::extent(Core& core) const {
    PacketPoolExtent out;
    switch (kind) {
    case twoHalves: {
        const std::uint32_t start = kseg0(base);
        // In 64 bits: a doubled size that wraps 32 bits would list a small window for a pool that ends far
        // past the top of RAM.
        const std::uint64_t stop = std::uint64_t{start} + 2 * std::uint64_t{size};
        if (stop <= kRamTop) addWindow(out, start, static_cast<std::uint32_t>(stop));
        break;
    }
    case explicitRange:
        addWindow(out, kseg0(base), kseg0(end));
        break;
    case cursorPairs:
        for (int pool = 0; pool < 2; ++pool) {
            if (beginWords[pool] == 0 || cursorWords[pool] == 0) continue;
            const std::uint32_t beginWord = kseg0(beginWords[pool]);
            const std::uint32_t cursorWord = kseg0(cursorWords[pool]);
            out.pointerWords[2 * pool] = beginWord;
            out.pointerWords[2 * pool + 1] = cursorWord;
            const std::uint32_t start = core.mem_r32(beginWord);
            const std::uint32_t cursor = core.mem_r32(cursorWord);
            if (start != 0 && cursor != 0) addWindow(out, kseg0(start), kseg0(cursor));
        }
        break;
    default:
        break;
    }
    return out;
}

bool PacketPoolExtent::overlaps(GuestSpan span) const {
    // In 64 bits: the end of a span that passes 2^32 would wrap below the windows the span covers.
    const std::uint64_t spanEnd = std::uint64_t{span.address} + span.length;
    for (std::uint32_t i = 0; i < count && i < 2; ++i)
        if (span.address < end[i] && begin[i] < spanEnd) return true;
    return false;
}

bool PacketPoolExtent::readFrom(GuestSpan span) const {
    const std::uint64_t start = kseg0(span.address);
    const std::uint64_t stop = start + span.length;
    for (const std::uint32_t word : pointerWords) {
        if (word == 0) continue;
        const std::uint64_t at = kseg0(word);
        if (start < at + 4 && at < stop) return true;
    }
    return false;
}

} // namespace psx::gpu
