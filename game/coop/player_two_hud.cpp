/*
 * Turns HUD packets the game has just written into player two's. The caller takes hudArenas before
 * the game's HUD code runs and hands it to place, which rewrites in place the packets between
 * those cursors and the current ones. Sprites showing UI texture tiles are pointed at copies of
 * the counterpart's tiles, which slot uploads to a spare VRAM area on first use and finds again
 * through tiles.
 */
#include "coop/player_two_hud.h"

#include "coop/counterpart.h"
#include "render/arena_packets.h"

#include "psx/core/core.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/log.h"

#include <array>
#include <cstdlib>

namespace kr::coop {
namespace {

constexpr const char* kChannel = "kr-coop";
constexpr std::uint32_t kSpriteCursor = 0x1F800108;
constexpr std::uint32_t kModeCursor = 0x1F80010C;
constexpr std::uint32_t kPolygonCursor = 0x1F800110;
constexpr std::uint32_t kSpriteBytes = 16;
constexpr std::uint32_t kModeBytes = 8;
constexpr std::uint32_t kPolygonBytes = 24;
constexpr std::uint32_t kSlotsPerRow = 16;
constexpr std::int32_t kTileWidth = 4; // 16 texels of 4 bits
constexpr std::int32_t kTileHeight = 16;
// Player one's CLUT rows 480-487 in a CLUT word, and the step to player two's eight rows below.
constexpr std::uint32_t kPlayerClutMask = 0xFE000000;
constexpr std::uint32_t kPlayerClut = 0x78000000;
constexpr std::uint32_t kClutStep = 0x200;
// The texture page of the slot area: x 320 (5 x 64), y 0.
constexpr std::uint32_t kSlotPage = 5;

// The sum wraps within the upper 16 bits and leaves the lower half alone. It serves both y
// coordinates and CLUT ids: CLUT 0x78C0, row 483, plus 0x200 gives 0x7AC0, row 491.
std::uint32_t addToUpperHalf(std::uint32_t word, std::uint32_t add) {
    return (word & 0xFFFF) | (((word >> 16) + add) & 0xFFFF) << 16;
}

[[noreturn]] void refuseShortPacket(const char* what, std::uint32_t packet, std::size_t words, std::size_t needed) {
    tallow::error(kChannel, "player 2's HUD {} at 0x{:08X} holds {} words after its tag; it needs {}", what, packet,
                  words, needed);
    std::abort();
}

} // namespace

HudArenas hudArenas(Core& core) {
    return {core.mem_r32(kSpriteCursor), core.mem_r32(kModeCursor), core.mem_r32(kPolygonCursor)};
}

std::uint32_t PlayerTwoHud::slot(Core& core, const Counterpart& counterpart, Tile tile) {
    for (std::uint32_t i = 0; i < tiles.size(); ++i)
        if (tiles[i] == tile) return i;
    // Tiles already held return above, so a full table still serves them; only a new tile past the
    // limit aborts.
    if (tiles.size() >= kSlotCount) {
        tallow::error(kChannel, "player 2's HUD needs more than {} tiles", kSlotCount);
        std::abort();
    }
    const auto n = static_cast<std::uint32_t>(tiles.size());
    tiles.push_back(tile);
    std::array<std::uint16_t, kTileWidth * kTileHeight> pixels{};
    // Halfwords outside the UI texture become 0. Slots fill rows of 16, so slot 18 lies at column
    // 2, row 1: 8 halfwords right and 16 lines down from the area's origin.
    for (std::int32_t r = 0; r < kTileHeight; ++r)
        for (std::int32_t j = 0; j < kTileWidth; ++j)
            pixels[r * kTileWidth + j] = counterpart.uiPixel(tile.x + j, tile.y + r).value_or(0);
    const psx::gpu::VramRect rect{kSlotX + kTileWidth * static_cast<std::int32_t>(n % kSlotsPerRow),
                                  kSlotY + kTileHeight * static_cast<std::int32_t>(n / kSlotsPerRow), kTileWidth,
                                  kTileHeight};
    core.gpuDevice().loadImage(rect, pixels, core.ownerLedger.port(psx::present::WriterKind::imageLoad));
    return n;
}

void PlayerTwoHud::place(Core& core, const Counterpart& counterpart, const HudArenas& before) {
    const HudArenas now = hudArenas(core);
    // Sprite and draw mode are paired by position, as a sprite packet carries no texture page of
    // its own; unequal counts would join sprites to the wrong pages.
    if ((now.sprites - before.sprites) / kSpriteBytes != (now.modes - before.modes) / kModeBytes) {
        tallow::error(kChannel, "player 2's HUD sprites and draw modes differ in count");
        std::abort();
    }
    for (std::uint32_t p = before.sprites, d = before.modes; p < now.sprites; p += kSpriteBytes, d += kModeBytes) {
        // The game's sprites hold three words after the tag and its draw modes one; a packet that holds
        // fewer was not written by the game, and its missing words would be read past the packet's end.
        std::vector<std::uint32_t> w = arena::words(core, p);
        if (w.size() < 3) refuseShortPacket("sprite", p, w.size(), 3);
        std::vector<std::uint32_t> m = arena::words(core, d);
        if (m.empty()) refuseShortPacket("draw mode", d, m.size(), 1);

        w[1] = addToUpperHalf(w[1], kShiftLines);
        if ((w[2] & kPlayerClutMask) == kPlayerClut) w[2] = addToUpperHalf(w[2], kClutStep);
        // Works out the VRAM position the sprite samples, four 4-bit texels to a halfword. Page 6
        // with u 0x40 and v 0xC0 gives x 6 * 64 + 16 = 400 and y 192; page bit 4 adds 256 lines.
        const Tile tile{static_cast<std::int32_t>((m[0] & 0xF) * 64 + ((w[2] & 0xFF) >> 2)),
                        static_cast<std::int32_t>(((w[2] >> 8) & 0xFF) + (m[0] & 0x10) * 16)};
        if (counterpart.uiPixel(tile.x, tile.y)) {
            const std::uint32_t n = slot(core, counterpart, tile);
            // Slots are 16 texels wide as well as high, so kTileHeight also steps u. The upper
            // half keeps the CLUT chosen above.
            w[2] = (w[2] & 0xFFFF0000) | (kSlotY + kTileHeight * (n / kSlotsPerRow)) << 8 |
                   kTileHeight * (n % kSlotsPerRow);
            // Only the five page-position bits change; the mode's other bits stay as the game set
            // them.
            m[0] = (m[0] & ~0x1Fu) | kSlotPage;
            arena::replace(core, d, m);
        }
        arena::replace(core, p, w);
    }
    for (std::uint32_t q = before.polygons; q < now.polygons; q += kPolygonBytes) {
        std::vector<std::uint32_t> w = arena::words(core, q);
        // Word 0 holds colour and command; the words after it are vertices with y in the upper
        // half.
        for (std::size_t i = 1; i < w.size(); ++i)
            w[i] = addToUpperHalf(w[i], kShiftLines);
        arena::replace(core, q, w);
    }
}

} // namespace kr::coop
