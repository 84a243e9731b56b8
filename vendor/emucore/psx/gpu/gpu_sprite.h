// The sprite rasterizers: 280 members that draw one axis-aligned rectangle in console pixels, clipped to the
// drawing area, with the interlaced field skip and a draw-time charge per drawn row. 40 untextured members
// fill the rectangle with one colour (the four flip members of a blend and mask kind are one function under
// four names); 240 textured members walk the texture forwards or backwards along x and y, fetch each texel
// through the window, the texture cache and (4- and 8-bit modes) the CLUT, modulate it through the neutral
// dither cell (never dithered) when they are TM1 members, and blend and mask it.
//
// Two template bodies (gpu_sprite_body.h): the untextured fill, instantiated once per blend and mask kind in
// one unit (gpu_sprite_untextured.cpp), the kind's other three flip names aliases of it; and the textured
// walk, instantiated once per textured row of the list below under the C name the row spells, spread over
// one unit per blend mode so that no unit is heavy. The sprite commands choose the member (blend from abr
// when the command is semi-transparent, opaque otherwise; texture mode and mask evaluation from the command
// table's column, flips from SpriteFlip, TM0 for a modulating command whose colour is 0x808080) and, for a
// CLUT mode, have loaded the CLUT cache; the members read the texture page and window as the state holds
// them.
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"

#include <cstdint>

// Member rows, X(T, BM, TM, MO, ME, FX, FY). Untextured: per blend (opaque, avg, add, sub, addq) the ME0 and
// ME1 kinds, each with its flips FX0_FY0, FX1_FY0, FX0_FY1, FX1_FY1. Textured, per blend: ME, then MO, then
// FY, then FX, with TM fastest.
#define GPU_SPRITE_T0_KIND_(X, BM, ME)                                                                       \
    X(0, BM, 0, 0, ME, 0, 0) X(0, BM, 0, 0, ME, 1, 0) X(0, BM, 0, 0, ME, 0, 1) X(0, BM, 0, 0, ME, 1, 1)
#define GPU_SPRITE_T0_BLEND_(BM, X) GPU_SPRITE_T0_KIND_(X, BM, 0) GPU_SPRITE_T0_KIND_(X, BM, 1)
#define GPU_SPRITE_T1_TM_(X, BM, ME, MO, FX, FY) X(1, BM, 0, MO, ME, FX, FY) X(1, BM, 1, MO, ME, FX, FY)
#define GPU_SPRITE_T1_FLIPS_(X, BM, ME, MO)                                                                  \
    GPU_SPRITE_T1_TM_(X, BM, ME, MO, 0, 0)                                                                   \
    GPU_SPRITE_T1_TM_(X, BM, ME, MO, 1, 0)                                                                   \
    GPU_SPRITE_T1_TM_(X, BM, ME, MO, 0, 1) GPU_SPRITE_T1_TM_(X, BM, ME, MO, 1, 1)
#define GPU_SPRITE_T1_ME_(X, BM, ME)                                                                         \
    GPU_SPRITE_T1_FLIPS_(X, BM, ME, 0) GPU_SPRITE_T1_FLIPS_(X, BM, ME, 1) GPU_SPRITE_T1_FLIPS_(X, BM, ME, 2)
#define GPU_SPRITE_T1_BLEND_(BM, X) GPU_SPRITE_T1_ME_(X, BM, 0) GPU_SPRITE_T1_ME_(X, BM, 1)

// The 40 untextured members, the 48 textured members of one blend, and the whole list in member order.
#define GPU_SPRITE_UNTEXTURED_MEMBERS(X) GPU_FOR_BLENDS(GPU_SPRITE_T0_BLEND_, X)
#define GPU_SPRITE_TEXTURED_MEMBERS_OF(BM, X) GPU_SPRITE_T1_BLEND_(BM, X)
#define GPU_SPRITE_RASTER_MEMBERS(X) GPU_SPRITE_UNTEXTURED_MEMBERS(X) GPU_FOR_BLENDS(GPU_SPRITE_T1_BLEND_, X)

#define GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, FX, FY)                                                    \
    DrawSprite_T##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME##_FX##FX##_FY##FY

// The three member shapes: untextured (colour), raw textured (u, v) and modulated textured (u, v, colour).
// x, y: the top-left corner with the drawing offset applied; w, h: signed (the commands pass 0..1023 and
// 0..511). A negative size draws nothing unless x + w or y + h wraps at 32 bits.
// Colours hold red in bits 0-7, green 8-15, blue 16-23; the members ignore bits 24-31.
using SpriteRaster0 = void (*)(GpuCoreState* gpu, int32_t x, int32_t y, int32_t w, int32_t h,
                               uint32_t colour);
using SpriteRasterRaw = void (*)(GpuCoreState* gpu, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t u,
                                 uint8_t v);
using SpriteRasterModulated = void (*)(GpuCoreState* gpu, int32_t x, int32_t y, int32_t w, int32_t h,
                                       uint8_t u, uint8_t v, uint32_t colour);

// The arguments after the size, by T and TM.
#define GPU_SPRITE_ARGS_0_0 , uint32_t colour
#define GPU_SPRITE_ARGS_1_0 , uint8_t u, uint8_t v
#define GPU_SPRITE_ARGS_1_1 , uint8_t u, uint8_t v, uint32_t colour
#define GPU_SPRITE_ARGS_(T, TM) GPU_SPRITE_ARGS_##T##_##TM
#define GPU_SPRITE_PARAMETERS(T, TM)                                                                         \
    (GpuCoreState * gpu, int32_t x, int32_t y, int32_t w, int32_t h GPU_SPRITE_ARGS_(T, TM))
#define GPU_DECLARE_SPRITE_RASTER_(T, BM, TM, MO, ME, FX, FY)                                                \
    void GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, FX, FY) GPU_SPRITE_PARAMETERS(T, TM);

extern "C" {
GPU_SPRITE_RASTER_MEMBERS(GPU_DECLARE_SPRITE_RASTER_)
}

inline constexpr uint32_t kSpriteRasterMemberCount = 280;

// Place of a member in the list: blend 0 opaque, 1 avg, 2 add, 3 sub, 4 addq; mode 0 4-bit, 1 8-bit,
// 2 direct. Untextured members take TM0 and MO0.
constexpr uint16_t spriteRasterIndex(uint32_t textured, uint32_t blend, uint32_t modulated, uint32_t mode,
                                     uint32_t mask, uint32_t flipX, uint32_t flipY) {
    if (textured == 0) return static_cast<uint16_t>((blend * 2 + mask) * 4 + flipY * 2 + flipX);
    return static_cast<uint16_t>(40 + ((((blend * 2 + mask) * 3 + mode) * 2 + flipY) * 2 + flipX) * 2 +
                                 modulated);
}

// One member with its choices, for the tests and benchmarks that walk the list (the sprite commands bind
// their members by name, gpu_sprite_commands.h). Exactly one of the three function pointers is set, by shape.
struct SpriteRasterMember {
    const char* name;
    uint8_t textured;
    uint8_t blend;
    uint8_t modulated;
    uint8_t mode;
    uint8_t maskEval;
    uint8_t flipX;
    uint8_t flipY;
    SpriteRaster0 untextured;
    SpriteRasterRaw raw;
    SpriteRasterModulated modulatedTexels;
};

// The 280 members in list order: entry spriteRasterIndex(t, blend, tm, mo, me, fx, fy).
extern const SpriteRasterMember kSpriteRasterMembers[kSpriteRasterMemberCount];
