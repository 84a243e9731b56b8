#pragma once
// Player two's HUD. The game's HUD routines, run with player two swapped in, draw its HUD over player
// one's; the packets they appended are then moved 104 lines down, and of the sprites, those on player
// one's palette rows take player two's and those textured from the counterpart's UI texture are pointed
// at 16 x 16-texel tiles cut from it, each uploaded on first use (again after each spawn) into a slot of
// VRAM x 320-383, y 64-175. Every packet change reaches the GPU as a host packet replacement; the guest's
// packets stay as the game wrote them. Emulation thread only.
#include <cstdint>
#include <vector>

class Core;

namespace kr::coop {

class Counterpart;

// The cursors of the game's packet arenas 2 (16-byte sprites), 3 (8-byte draw modes) and 4 (24-byte
// polygons).
struct HudArenas {
    std::uint32_t sprites = 0;
    std::uint32_t modes = 0;
    std::uint32_t polygons = 0;
};
HudArenas hudArenas(Core& core);

class PlayerTwoHud {
public:
    // A UI tile's top-left halfword in VRAM (x in 16-bit units, y in lines).
    struct Tile {
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    static constexpr std::uint32_t kSlotCount = 112;
    static constexpr std::int32_t kSlotX = 320;
    static constexpr std::int32_t kSlotY = 64;
    static constexpr std::uint32_t kShiftLines = 104;

    // The tile's slot, uploaded on first use; a 113th tile aborts.
    std::uint32_t slot(Core& core, const Counterpart& counterpart, Tile tile);
    // Moves, remaps and re-points the packets appended since `before`.
    void place(Core& core, const Counterpart& counterpart, const HudArenas& before);
    // Forgets every slot: the next tiles are uploaded again.
    void forget() { tiles.clear(); }

    std::vector<Tile> tiles;
};

} // namespace kr::coop
