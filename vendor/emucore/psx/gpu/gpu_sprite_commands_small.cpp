// The sprite command members of the variable size and of 1x1 (GP0 0x60-0x6F). They share the sprite command
// body's instantiations of their size, one per texturing, modulation and texture mode, and differ only in
// the rasterizers they bind; the fixed 8x8 and 16x16 members are in gpu_sprite_commands_large.cpp.
#include "emucore/psx/gpu/gpu_sprite_commands.h"

extern "C" {
GPU_SPRITE_MEMBERS_OF_SIZE(0, GPU_DEFINE_SPRITE_MEMBER_)
GPU_SPRITE_MEMBERS_OF_SIZE(1, GPU_DEFINE_SPRITE_MEMBER_)
}
