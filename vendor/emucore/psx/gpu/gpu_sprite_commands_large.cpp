// The sprite command members of 8x8 and 16x16 (GP0 0x70-0x7F). They share the sprite command body's
// instantiations of their size, one per texturing, modulation and texture mode, and differ only in the
// rasterizers they bind.
#include "emucore/psx/gpu/gpu_sprite_commands.h"

extern "C" {
GPU_SPRITE_MEMBERS_OF_SIZE(2, GPU_DEFINE_SPRITE_MEMBER_)
GPU_SPRITE_MEMBERS_OF_SIZE(3, GPU_DEFINE_SPRITE_MEMBER_)
}
