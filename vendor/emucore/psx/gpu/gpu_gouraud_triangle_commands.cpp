// The 70 gouraud triangle command members (GP0 0x30-0x37), each a call of the polygon body of its form with
// its own rasterizer and renderer codes.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_polygon.h"

extern "C" {
GPU_GOURAUD_TRIANGLE_MEMBERS(GPU_DEFINE_POLYGON_MEMBER_)
}
