// The sprite member table, in list order, with the check that the order is spriteRasterIndex's.
#include "emucore/psx/gpu/gpu_raster_pixel.h"
#include "emucore/psx/gpu/gpu_sprite.h"

// Expands the member list twice: once into the run-time table that pairs each sprite rasterizer
// with its choices, and once into a compile-time list of the choices alone. A static_assert runs
// the second list through spriteRasterIndex, so a reordered list stops the build instead of making
// table lookups return the wrong member.
#define GPU_SPRITE_POINTERS_0_0(NAME) NAME, nullptr, nullptr
#define GPU_SPRITE_POINTERS_1_0(NAME) nullptr, NAME, nullptr
#define GPU_SPRITE_POINTERS_1_1(NAME) nullptr, nullptr, NAME
// T and TM pick which of the last three SpriteRasterMember fields gets the function; the order
// here must follow the struct's.
#define GPU_SPRITE_POINTERS_(T, TM, NAME) GPU_SPRITE_POINTERS_##T##_##TM(NAME)
#define GPU_SPRITE_MEMBER_ROW_(T, BM, TM, MO, ME, FX, FY)                                                    \
    SpriteRasterMember{"DrawSprite_T" #T "_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME "_FX" #FX "_FY" #FY,        \
                       T,                                                                                    \
                       static_cast<uint8_t>(gpu_detail::Blend::BM),                                          \
                       TM,                                                                                   \
                       MO,                                                                                   \
                       ME,                                                                                   \
                       FX,                                                                                   \
                       FY,                                                                                   \
                       GPU_SPRITE_POINTERS_(T, TM, GPU_SPRITE_RASTER_NAME(T, BM, TM, MO, ME, FX, FY))},

// A const array has internal linkage by default; the header's extern declaration makes this one
// visible to other units.
const SpriteRasterMember kSpriteRasterMembers[kSpriteRasterMemberCount] = {
    GPU_SPRITE_RASTER_MEMBERS(GPU_SPRITE_MEMBER_ROW_)};

namespace {
struct SpriteChoice {
    uint32_t t, bm, tm, mo, me, fx, fy;
};
#define GPU_SPRITE_CHOICE_(T, BM, TM, MO, ME, FX, FY)                                                        \
    SpriteChoice{T, static_cast<uint32_t>(gpu_detail::Blend::BM), TM, MO, ME, FX, FY},
constexpr SpriteChoice kSpriteChoices[] = {GPU_SPRITE_RASTER_MEMBERS(GPU_SPRITE_CHOICE_)};
constexpr bool inListOrder() {
    for (uint32_t i = 0; i < kSpriteRasterMemberCount; ++i) {
        const SpriteChoice& c = kSpriteChoices[i];
        // For example, the row (1, avg, 1, 2, 0, 1, 0) must stand at 40 + 33 * 2 + 1 = 107.
        if (spriteRasterIndex(c.t, c.bm, c.tm, c.mo, c.me, c.fx, c.fy) != i) return false;
    }
    return true;
}
// The count is tested first because a short list would leave zeroed entries at the table's end and
// send inListOrder past kSpriteChoices.
static_assert(sizeof kSpriteChoices / sizeof kSpriteChoices[0] == kSpriteRasterMemberCount && inListOrder());
} // namespace
