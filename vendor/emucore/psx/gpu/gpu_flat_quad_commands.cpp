// The 70 flat quad command members (GP0 0x28-0x2F), each calling the shared polygon body with its own
// rasterizer and codes; each member runs both passes of its quads.
#include "emucore/psx/gpu/gpu_polygon.h"

extern "C" {
GPU_FLAT_QUAD_MEMBERS(GPU_DEFINE_POLYGON_MEMBER_)
}
