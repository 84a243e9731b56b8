// A slow model of the polygon commands (GP0 0x20-0x3F), written
// from the command rules rather than from the core: the dispatch charge and the texture page of a textured
// command, the choice of member by command byte, blend row, texture mode and mask evaluation, the decoding of
// the words, the charges, the CLUT step, the one-row texture fix, the size limits, both passes of a quad with
// its held state, and the drawing through the rasterizer model. It keeps its own copy of everything it reads
// and writes.
#pragma once

#include "raster_reference.h"

#include <cstdint>

namespace gpu_test {

struct PolygonReference {
    RasterReference raster;

    // Draw-mode registers the commands read besides the rasterizer's, and GP1's texture-disable permission.
    uint32_t abr = 0;
    bool maskEval = false;
    int32_t offsX = 0, offsY = 0;
    bool texDisable = false, texDisableAllowChange = false;

    // The quad state.
    bool quadPending = false;
    uint8_t quadCommand = 0;
    PolyVertex held[3] = {};
    uint32_t heldClut = 0;
    uint8_t heldInvalidW = 0;
    uint32_t killQuadPart = 0;

    // Copies every field above from the live core, and the rasterizer model's as its captureFrom does.
    void captureFrom(const GpuCoreState& core);

    // A texture-page halfword as the dispatch and the draw-mode command apply it.
    void setPage(uint32_t page);

    // A complete polygon command (4, 6, 7 or 9 words, command byte 0x20-0x3F) as the dispatch starts it:
    // 2 units, the texture page of a textured command, then its member's first (or only) pass.
    void command(const uint32_t* words);
    // The words of a pending quad's fourth vertex: a colour when gouraud, a position, a texel word when
    // textured.
    void secondPass(const uint32_t* words);
    // How many words the pending quad's second pass takes.
    uint32_t continuationWords() const {
        return 1 + ((quadCommand & 4) != 0 ? 1 : 0) + ((quadCommand & 0x10) != 0 ? 1 : 0);
    }

    // A complete sprite command (3, 4, 2 or 3 words, command byte 0x60-0x7F) as the dispatch starts it: 2
    // units, then its member with the flip bits of the draw mode (sprite_command_reference.cpp).
    void sprite(const uint32_t* words, uint32_t spriteFlip);
    // The rasterizer the last sprite command chose: its choices and flips, whether it drew through the raw
    // rasterizer in place of a modulating one, and its rectangle.
    struct SpriteChoice {
        RasterMember member;
        bool flipX = false, flipY = false, neutral = false;
        int32_t x = 0, y = 0, w = 0, h = 0;
    } lastSprite;

    // What the last pass handed to the rasterizer (before it reordered them); `drew` false when the size
    // limits dropped the triangle.
    bool drew = false;
    PolyVertex lastTriangle[3] = {};
    RasterMember lastMember;

private:
    RasterMember member(uint8_t command) const;
    void decodePosition(uint32_t word, PolyVertex& v) const;
    void finish(const RasterMember& m, PolyVertex* v, bool quad, bool secondHalf, bool gouraud);
};

// The one-row texture fix, stated by its outcome: when the texels do not all lie on one line, v is constant
// along x and falls as y grows, and the triangle is one row high with two vertices on one row, every vertex
// on the lower row takes the upper row's v minus 1. Only v changes.
void referenceRowFix(PolyVertex* v);

} // namespace gpu_test
