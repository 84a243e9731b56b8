// The 10 modulated textured gouraud span members of direct texels (DrawSpan_g1_t1_*_TM1_MO2_*).
#define GPU_GOURAUD_SPAN_PICK_112(member) member
#include "emucore/psx/gpu/gpu_gouraud_span.h"

extern "C" {
GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_)
}
