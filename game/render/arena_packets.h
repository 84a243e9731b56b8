#pragma once
// The game's five packet arenas as the render overrides see them: each arena's cursor is a scratchpad
// word that advances as the game appends packets. These helpers read cursors and packets and register
// moves and replacements of a packet for the current frame's ordering table in the machine's host
// packets; guest memory is never written. Game thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class Core;

namespace kr::arena {

// Cursors of arenas 0 to 4.
inline constexpr std::uint32_t kCursors = 0x1f800100;
inline constexpr int kArenas = 5;
// The current display buffer; its ordering table's key for host packets is the buffer + 156.
inline constexpr std::uint32_t kDisplayBuffer = 0x80142f80;
inline constexpr std::uint32_t kTableKeyOffset = 156;

// A guest packet: the address of its tag word (top byte: the words that follow).
using Packet = std::uint32_t;

std::array<std::uint32_t, kArenas> positions(Core& core);
// The frame's ordering-table key.
std::uint32_t frameTable(Core& core);
// The packet built right after this one in the same arena.
Packet nextPacket(Core& core, Packet p);
// The smallest vertex x of the packet's first command, for rectangles, sprites and polygons.
std::optional<std::int32_t> leftmostX(Core& core, Packet p);
// The walk draws every vertex of the packet dx pixels further right.
void moveX(Core& core, Packet p, std::int32_t dx);
// The words after the tag.
std::vector<std::uint32_t> words(Core& core, Packet p);
// The walk sends these words (exactly as many as the packet holds) in place of the packet's own.
void replace(Core& core, Packet p, std::span<const std::uint32_t> replacement);

} // namespace kr::arena
