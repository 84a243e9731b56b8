// The template bodies of the sprite rasterizers (gpu_sprite.h): the frame every member shares (clip, row
// walk, field skip, row charge), the untextured fill with its vector row path, and the textured walk. Only
// the units that instantiate the members include this. The untextured fill's row is the shared fillRow.
//
// Sprites draw at the native resolution only (the core refuses an upscale shift, see GPU_Init), so one
// console pixel is one VRAM halfword: ((y & 511) << 10) | x.
#pragma once

#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"
#include "emucore/psx/gpu/gpu_sprite.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

namespace gpu_detail {

// The clipped rectangle: columns x0..x1-1 and rows y0..y1-1 are drawn. The right and bottom edges are 32-bit
// sums that wrap, like the rest of the core's arithmetic; whatever they give, the drawn columns and rows lie
// within the drawing area, so no argument values can take a sprite outside VRAM.
struct SpriteBounds {
    int32_t x0;
    int32_t x1;
    int32_t y0;
    int32_t y1;
};

inline SpriteBounds spriteBounds(const GpuCoreState& g, int32_t x, int32_t y, int32_t w, int32_t h) {
    return SpriteBounds{std::max(x, g.ClipX0), std::min(wrapAdd(x, w), wrapAdd(g.ClipX1, 1)),
                        std::max(y, g.ClipY0), std::min(wrapAdd(y, h), wrapAdd(g.ClipY1, 1))};
}

// Draw time of one drawn row: its width, and for members that read what they write over also the number of
// aligned column pairs it touches.
template <bool ReadsBack>
inline int32_t spriteRowCharge(int32_t x0, int32_t x1) {
    const int32_t width = x1 - x0;
    if constexpr (!ReadsBack) return width;
    return width + ((x1 - (x0 & ~1) + 1) >> 1);
}

template <Blend BM, bool ME>
inline constexpr bool kSpriteReadsBack = BM != Blend::opaque || ME;

// ---------------------------------------------------------------------------------------------------------
// Untextured

// The body of an untextured kind, inlined into its member like the textured bodies below.
template <Blend BM, bool ME>
[[gnu::always_inline]] inline void untexturedSprite(GpuCoreState& g, int32_t x, int32_t y, int32_t w,
                                                    int32_t h, uint32_t colour) {
    const SpriteBounds b = spriteBounds(g, x, y, w, h);
    if (b.y0 >= b.y1 || b.x0 >= b.x1) return;
    // The top five bits of each 8-bit channel.
    const uint32_t c = ((colour >> 3) & 0x1F) | ((colour >> 6) & 0x3E0) | ((colour >> 9) & 0x7C00);
    const FillLanes lanes = fillLanes<BM>(c, g.MaskSetOR);
    const int32_t charge = spriteRowCharge<kSpriteReadsBack<BM, ME>>(b.x0, b.x1);
    for (int32_t row = b.y0; row < b.y1; ++row) {
        if (rowSkipped(g, static_cast<uint32_t>(row))) continue;
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, charge);
        fillRow<BM, ME>(g, static_cast<uint32_t>(row & 511) << 10, b.x0, b.x1, c, lanes);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Textured

// The body of every textured member. Blend, modulation, texture mode, mask and both flips are template
// arguments and the body is inlined into its member, so each of the 240 members is a leaf function of its
// own whose loops test none of these choices.
template <Blend BM, int TM, int MO, bool ME, bool FX, bool FY>
[[gnu::always_inline]] inline void texturedSprite(GpuCoreState& g, int32_t x, int32_t y, int32_t w, int32_t h,
                                                  uint32_t u, uint32_t v, uint32_t colour) {
    const SpriteBounds b = spriteBounds(g, x, y, w, h);
    if (b.y0 >= b.y1) return;
    // Columns and rows clipped away before the first drawn one; only their value modulo 256 matters.
    const uint32_t du = x < g.ClipX0 ? static_cast<uint32_t>(int64_t{g.ClipX0} - x) : 0;
    const uint32_t dv = y < g.ClipY0 ? static_cast<uint32_t>(int64_t{g.ClipY0} - y) : 0;
    // Flipped along x, the walk starts at u with bit 0 set and goes backwards; flipped along y it goes
    // backwards from v itself.
    const uint32_t u0 = (FX ? (u | 1) - du : u + du) & 0xFF;
    uint32_t vr = (FY ? v - dv : v + dv) & 0xFF;
    constexpr uint32_t uStep = FX ? 0xFF : 1;
    constexpr uint32_t vStep = FY ? 0xFF : 1;
    // Modulation always goes through the neutral dither cell. The channels are masked to 8 bits here, so
    // the cell is never indexed past 494 whatever the caller passes in bits 24-31.
    const uint8_t* cell = g.DitherLUT[2][3];
    const uint32_t cr = colour & 0xFF;
    const uint32_t cg = (colour >> 8) & 0xFF;
    const uint32_t cb = (colour >> 16) & 0xFF;
    const int32_t charge = spriteRowCharge<kSpriteReadsBack<BM, ME>>(b.x0, b.x1);
    // Without a window and stepping forwards, a row's texels come a cache entry at a time (below).
    const bool wholeEntries = !FX && g.texWindowMaskX == 0xFFFFFFFFu;
    // A left-out or empty row costs nothing but still steps the texel row.
    for (int32_t row = b.y0; row < b.y1; ++row, vr = (vr + vStep) & 0xFF) {
        if (b.x0 >= b.x1 || rowSkipped(g, static_cast<uint32_t>(row))) continue;
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, charge);
        const TexelRow texels = texelRow<MO>(g, vr);
        const uint32_t rowBase = static_cast<uint32_t>(row & 511) << 10;
        auto draw = [&](int32_t px, uint32_t texel) {
            if (texel == 0) return;
            uint32_t fore = texel;
            if constexpr (TM != 0) fore = modulate(cell, texel, cr, cg, cb);
            plot<true, BM, ME>(g, rowBase | static_cast<uint32_t>(px), fore);
        };
        if (wholeEntries) {
            // The entry's tag is tested at its first texel, and the texels after it in the same entry are
            // hits. A run ends with the entry, the row, or the wrap of u at 256.
            constexpr uint32_t kPer = kTexelsPerEntry<MO>;
            uint32_t ur = u0;
            for (int32_t px = b.x0; px < b.x1;) {
                const uint32_t tu = ur + g.texWindowAddX;
                const uint32_t n =
                    std::min({kPer - (tu & (kPer - 1)), 256 - ur, static_cast<uint32_t>(b.x1 - px)});
                const TexCacheEntry& entry = texCacheEntry<MO>(g, texels, tu);
                for (uint32_t k = 0; k < n; ++k, ++px)
                    draw(px, entryTexel<MO>(g, entry, tu + k));
                ur = (ur + n) & 0xFF;
            }
            continue;
        }
        uint32_t ur = u0;
        for (int32_t px = b.x0; px < b.x1; ++px, ur = (ur + uStep) & 0xFF)
            draw(px, fetchRowTexel<MO>(g, texels, ur));
    }
}

} // namespace gpu_detail

// The C-linkage definitions of one textured list row.
#define GPU_DEFINE_SPRITE_TEXTURED_0(BM, MO, ME, FX, FY)                                                     \
    void GPU_SPRITE_RASTER_NAME(1, BM, 0, MO, ME, FX, FY) GPU_SPRITE_PARAMETERS(1, 0) {                      \
        gpu_detail::texturedSprite<gpu_detail::Blend::BM, 0, MO, ME != 0, FX != 0, FY != 0>(*gpu, x, y, w,   \
                                                                                            h, u, v, 0);     \
    }
#define GPU_DEFINE_SPRITE_TEXTURED_1(BM, MO, ME, FX, FY)                                                     \
    void GPU_SPRITE_RASTER_NAME(1, BM, 1, MO, ME, FX, FY) GPU_SPRITE_PARAMETERS(1, 1) {                      \
        gpu_detail::texturedSprite<gpu_detail::Blend::BM, 1, MO, ME != 0, FX != 0, FY != 0>(                 \
            *gpu, x, y, w, h, u, v, colour);                                                                 \
    }
#define GPU_DEFINE_SPRITE_TEXTURED_(T, BM, TM, MO, ME, FX, FY)                                               \
    GPU_DEFINE_SPRITE_TEXTURED_##TM(BM, MO, ME, FX, FY)
