// The 70 flat triangle command members (GP0 0x20-0x27), each calling the shared polygon body with its own
// rasterizer and codes.
#include "emucore/psx/gpu/gpu_polygon.h"

extern "C" {
GPU_FLAT_TRIANGLE_MEMBERS(GPU_DEFINE_POLYGON_MEMBER_)
}
