// The 48 textured sprite members with the opaque blend (the instantiations are spread over one unit per
// blend).
#include "emucore/psx/gpu/gpu_sprite_body.h"

extern "C" {
GPU_SPRITE_TEXTURED_MEMBERS_OF(opaque, GPU_DEFINE_SPRITE_TEXTURED_)
}
