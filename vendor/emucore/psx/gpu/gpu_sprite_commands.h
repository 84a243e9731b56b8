// The one body of the GP0 sprite command handlers (0x60-0x7F). Every member of the sprite family in
// gpu_families.h runs `drawSpriteCommand`, instantiated for its size, texturing, modulation and texture mode,
// with the sprite rasterizers of its own blend and mask evaluation: those two act only in the rasterizer, so
// the body is compiled once per (size, texturing, modulation, mode) and each member only binds its targets.
//
// A member makes two choices at run time, both once per command: the flip member from the draw mode's
// SpriteFlip bits and, for a modulating command, the raw-texel member when its colour is the neutral
// 0x808080 (which would leave every texel as it is, so the per-texel modulation is skipped).
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_sprite.h"
#include "emucore/rhi/rhi_intf.h"

#include <cstdint>

namespace gpu_detail {

// The rasterizers a member may call, each by flip index SpriteFlip bit 12 + 2 x bit 13 (FX0_FY0, FX1_FY0,
// FX0_FY1, FX1_FY1): the untextured ones, the raw-texel ones, and for a modulating member also the
// modulating ones.
struct SpriteTargets {
    SpriteRaster0 untextured[4];
    SpriteRasterRaw raw[4];
    SpriteRasterModulated modulated[4];
};

inline constexpr int32_t kSpriteCommandCost = 16;
inline constexpr uint32_t kNeutralColour = 0x808080;

// Width and height of the fixed sizes S1 (1x1), S2 (8x8) and S3 (16x16).
template <int S>
inline constexpr int32_t kSpriteFixedSize = S == 1 ? 1 : S == 2 ? 8 : 16;

template <int S, int T, int TM, int MO>
[[gnu::noinline]] void drawSpriteCommand(GpuCoreState& g, const uint32_t* words, const SpriteTargets& to) {
    static_assert(S >= 0 && S <= 3 && (T != 0 || (TM == 0 && MO == 0)));
    g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, kSpriteCommandCost);

    // Raw-texel members leave the colour bits alone.
    const uint32_t colour = (T == 0 || TM != 0) ? words[0] & 0xFFFFFF : 0;
    const uint32_t position = words[1];
    const uint32_t texture = T != 0 ? words[2] : 0;
    if constexpr (T != 0) {
        if constexpr (MO == 0) Update_CLUT_Cache_TM0(&g, texture >> 16);
        if constexpr (MO == 1) Update_CLUT_Cache_TM1(&g, texture >> 16);
    }
    // The offset is added before the 11-bit wrap, unlike a vertex's: a sum past 1023 comes back from -1024.
    const int32_t sumX = wrapAdd(static_cast<int32_t>(position & 0xFFFF), g.OffsX);
    const int32_t sumY = wrapAdd(static_cast<int32_t>(position >> 16), g.OffsY);
    if (rhi_type != 0) return; // rhi_intf_has_software_renderer, read in place

    int32_t w;
    int32_t h;
    if constexpr (S == 0) {
        const uint32_t size = words[T != 0 ? 3 : 2];
        w = static_cast<int32_t>(size & 0x3FF);
        h = static_cast<int32_t>((size >> 16) & 0x1FF);
    } else {
        w = kSpriteFixedSize<S>;
        h = kSpriteFixedSize<S>;
    }
    const auto u = static_cast<uint8_t>(texture);
    const auto v = static_cast<uint8_t>(texture >> 8);
    const int32_t x = sext(static_cast<uint32_t>(sumX), 11);
    const int32_t y = sext(static_cast<uint32_t>(sumY), 11);

    const uint32_t flip = (g.SpriteFlip >> 12) & 3;
    if constexpr (T == 0) {
        to.untextured[flip](&g, x, y, w, h, colour);
    } else if constexpr (TM == 0) {
        to.raw[flip](&g, x, y, w, h, u, v);
    } else {
        if (colour == kNeutralColour) {
            to.raw[flip](&g, x, y, w, h, u, v);
        } else {
            to.modulated[flip](&g, x, y, w, h, u, v, colour);
        }
    }
}

} // namespace gpu_detail

// The four flip members of one rasterizer kind, in flip-index order.
#define GPU_SPRITE_FLIPS_(T, BM, TM, MO, ME)                                                                 \
    {&GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, 0, 0), &GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, 1, 0),     \
     &GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, 0, 1), &GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, 1, 1)}
// A member's targets by texturing and modulation: untextured; raw; modulated with the raw ones beside.
#define GPU_SPRITE_TARGETS_0_0(BM, MO, ME) {GPU_SPRITE_FLIPS_(0, BM, 0, 0, ME), {}, {}}
#define GPU_SPRITE_TARGETS_1_0(BM, MO, ME) {{}, GPU_SPRITE_FLIPS_(1, BM, 0, MO, ME), {}}
#define GPU_SPRITE_TARGETS_1_1(BM, MO, ME)                                                                   \
    {{}, GPU_SPRITE_FLIPS_(1, BM, 0, MO, ME), GPU_SPRITE_FLIPS_(1, BM, 1, MO, ME)}
#define GPU_SPRITE_TARGETS_(T, TM, BM, MO, ME) GPU_SPRITE_TARGETS_##T##_##TM(BM, MO, ME)

// Defines the member of one list row X(S, T, BM, TM, MO, ME).
#define GPU_DEFINE_SPRITE_MEMBER_(S, T, BM, TM, MO, ME)                                                      \
    void GPU_SPRITE_NAME(S, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words) {                  \
        static constexpr gpu_detail::SpriteTargets targets = GPU_SPRITE_TARGETS_(T, TM, BM, MO, ME);         \
        gpu_detail::drawSpriteCommand<S, T, TM, MO>(*gpu, words, targets);                                   \
    }

// The members of one size, for the units that split the family.
#define GPU_SPRITE_MEMBERS_OF_SIZE(S, X) GPU_GRID(GPU_SPRITE_ROW_S##S##_, X)
