// The 70 gouraud quad command members (GP0 0x38-0x3F), each a call of the polygon body of its form with its
// own rasterizer and renderer codes; each member runs both passes of its quads.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_polygon.h"

extern "C" {
GPU_GOURAUD_QUAD_MEMBERS(GPU_DEFINE_POLYGON_MEMBER_)
}
