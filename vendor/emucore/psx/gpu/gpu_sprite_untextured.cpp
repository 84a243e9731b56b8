// The 40 untextured sprite members: one body per blend and mask kind, whose flip members are the same
// function under three more names (flips only steer a texture walk).
#include "emucore/psx/gpu/gpu_sprite_body.h"

#define GPU_SPRITE_KIND_NAME_(BM, ME) "DrawSprite_T0_BM" #BM "_TM0_MO0_ME" #ME "_FX0_FY0"
#define GPU_DEFINE_SPRITE_UNTEXTURED_00(BM, ME)                                                              \
    void GPU_SPRITE_RASTER_NAME(0, BM, 0, 0, ME, 0, 0) GPU_SPRITE_PARAMETERS(0, 0) {                         \
        gpu_detail::untexturedSprite<gpu_detail::Blend::BM, ME != 0>(*gpu, x, y, w, h, colour);              \
    }
#define GPU_DEFINE_SPRITE_UNTEXTURED_FLIP_(BM, ME, FX, FY)                                                   \
    [[gnu::alias(GPU_SPRITE_KIND_NAME_(BM, ME))]] void GPU_SPRITE_RASTER_NAME(0, BM, 0, 0, ME, FX, FY)       \
        GPU_SPRITE_PARAMETERS(0, 0);
#define GPU_DEFINE_SPRITE_UNTEXTURED_10(BM, ME) GPU_DEFINE_SPRITE_UNTEXTURED_FLIP_(BM, ME, 1, 0)
#define GPU_DEFINE_SPRITE_UNTEXTURED_01(BM, ME) GPU_DEFINE_SPRITE_UNTEXTURED_FLIP_(BM, ME, 0, 1)
#define GPU_DEFINE_SPRITE_UNTEXTURED_11(BM, ME) GPU_DEFINE_SPRITE_UNTEXTURED_FLIP_(BM, ME, 1, 1)
#define GPU_DEFINE_SPRITE_UNTEXTURED_(T, BM, TM, MO, ME, FX, FY) GPU_DEFINE_SPRITE_UNTEXTURED_##FX##FY(BM, ME)

extern "C" {
GPU_SPRITE_UNTEXTURED_MEMBERS(GPU_DEFINE_SPRITE_UNTEXTURED_)
}
