// A slow, per-pixel model of the flat and gouraud rasterizers (the edge walk, the interpolation, the CLUT loads and the
// texel fetch with its cache, modulation with dithering, the four blends, the mask test and setting, the
// texture window and the field skip), written from the drawing rules rather than from the core, for the
// differential tests. It keeps its own copy of everything it reads and writes. Later families extend it.
#pragma once

#include "emucore/psx/gpu/gpu.h"

#include <cstdint>
#include <vector>

namespace gpu_test {

struct RasterMember {
    bool textured = false;
    int blend = 0; // 0 opaque, 1 avg, 2 add, 3 sub, 4 addq
    bool modulated = false;
    int mode = 0; // 0 4-bit, 1 8-bit, 2 direct
    bool maskEval = false;
};

struct RasterReference {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    uint16_t clut[256] = {};
    uint32_t clutTag = 0xFFFFFFFF;
    uint16_t texData[256][4] = {};
    uint32_t texTag[256] = {};
    int64_t drawTime = 0;  // units charged so far (the core subtracts them from its budget)
    int64_t rowCharge = 0; // of which for rows that a triangle walk stepped over

    // Registers as the draw-mode commands leave them; then the display state the field skip reads, and the
    // both-fields and dither settings.
    int32_t clipX0 = 0, clipY0 = 0, clipX1 = 1023, clipY1 = 511;
    uint32_t texPageX = 0, texPageY = 0, texMode = 0;
    uint32_t tww = 0, twh = 0, twx = 0, twy = 0;
    bool dtd = false, dfe = true;
    bool maskSet = false;
    uint32_t displayMode = 0, displayYStart = 0, fieldReadout = 0;
    bool bothFields = false;
    int ditherMode = 0;

    // Copies every field above but the two charge counts from the live core (its VRAM, caches, registers
    // and settings).
    void captureFrom(const GpuCoreState& core);

    void loadClut4(uint32_t clut);
    void loadClut8(uint32_t clut);
    // Draws a flat triangle as `member` draws it; reorders `vertices` as the member does.
    void drawFlatTriangle(const RasterMember& member, PolyVertex* vertices, bool perspective);
    // Draws a gouraud triangle as `member` draws it; reorders `vertices` as the member does.
    void drawGouraudTriangle(const RasterMember& member, PolyVertex* vertices);

    // The spans a triangle hands on, in walk order (filled by both draws).
    struct SpanCall {
        int32_t y, xStart, xBound;
    };
    std::vector<SpanCall> spans;

    // Draws a sprite as the sprite member of `member`'s choices and the flips draws it
    // (sprite_reference.cpp); `colour` is ignored by raw textured members.
    void drawSprite(const RasterMember& member, bool flipX, bool flipY, int32_t x, int32_t y, int32_t w,
                    int32_t h, uint32_t u, uint32_t v, uint32_t colour);

    // Draws one line segment from `a` to `b` (drawing offset applied) as the line rasterizer of the given
    // shading, blend (0 opaque .. 4 addq) and mask evaluation draws it (line_reference.cpp).
    void drawLine(bool gouraud, int blend, bool maskEval, LineVertex a, LineVertex b);

    uint16_t texel(int mode, uint32_t u, uint32_t v);

private:
    struct Values {
        uint32_t u, v, r, g, b;
        float invw, uw, vw;
        uint32_t dudx, dvdx, dudy, dvdy;
        uint32_t drdx, dgdx, dbdx, drdy, dgdy, dbdy; // gouraud only
        float dinvwdx, dinvwdy, duwdx, duwdy, dvwdx, dvwdy, minU, maxU, minV, maxV;
        bool perspective;
    };
    void drawTriangle(const RasterMember& m, PolyVertex* vertices, bool perspective, bool gouraud);
    void span(const RasterMember& m, int32_t y, int32_t xStart, int32_t xBound, const Values& values);
    void gouraudSpan(const RasterMember& m, int32_t y, int32_t xStart, int32_t xBound, const Values& values);
    uint16_t writePixel(const RasterMember& m, uint16_t back, uint32_t fore) const;
};

// The model's perspective set-up, written independently: false when the float area is degenerate.
bool referencePerspective(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c, float out[10]);

} // namespace gpu_test
