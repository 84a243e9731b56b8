/*
 * Reads arena cursors and packets straight from guest memory and passes moves and replacements on
 * to the host packets. Both kinds of change look up the table key at the moment of the call, so
 * they belong to the display buffer that is current then.
 */
#include "render/arena_packets.h"

#include "psx/core/core.h"
#include "psx/gpu/host_packets.h"

#include <algorithm>

namespace kr::arena {

std::array<std::uint32_t, kArenas> positions(Core& core) {
    std::array<std::uint32_t, kArenas> out{};
    for (std::uint32_t i = 0; i < kArenas; ++i)
        out[i] = core.mem_r32(kCursors + 4 * i);
    return out;
}

std::uint32_t frameTable(Core& core) {
    return core.mem_r32(kDisplayBuffer) + kTableKeyOffset;
}

// The tag's top byte counts the words after it: a count of 3 puts the next packet at p + 16.
Packet nextPacket(Core& core, Packet p) {
    return p + 4 + 4 * std::uint32_t{core.mem_r8(p + 3)};
}

std::optional<std::int32_t> leftmostX(Core& core, Packet p) {
    const std::uint8_t c = core.mem_r8(p + 7);
    const auto xAt = [&](std::uint32_t at) { return std::int32_t{static_cast<std::int16_t>(core.mem_r16(at))}; };
    if ((c & 0xE0) == 0x60) return xAt(p + 8);
    if ((c & 0xE0) != 0x20) return std::nullopt;
    const std::uint32_t vertices = (c & 0x08) != 0 ? 4 : 3;
    // The vertex word, then a texture word when textured and a colour word when shaded.
    const std::uint32_t stride = (c & 0x04) + ((c >> 2) & 0x04) + 4;
    // Command 0x3C is textured, shaded and four-cornered: the stride is 12, so the x values are at
    // p + 8, p + 20, p + 32 and p + 44.
    std::int32_t x = xAt(p + 8);
    for (std::uint32_t i = 1; i < vertices; ++i)
        x = std::min(x, xAt(p + 8 + stride * i));
    return x;
}

void moveX(Core& core, Packet p, std::int32_t dx) {
    core.hostPackets().moveX(core, frameTable(core), p, dx);
}

std::vector<std::uint32_t> words(Core& core, Packet p) {
    const std::uint32_t n = core.mem_r8(p + 3);
    std::vector<std::uint32_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = core.mem_r32(p + 4 + 4 * i);
    return out;
}

void replace(Core& core, Packet p, std::span<const std::uint32_t> replacement) {
    core.hostPackets().replace(core, frameTable(core), p, replacement);
}

} // namespace kr::arena
