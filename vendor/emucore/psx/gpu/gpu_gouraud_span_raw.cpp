// The 30 raw textured gouraud span members (DrawSpan_g1_t1_*_TM0_*).
#define GPU_GOURAUD_SPAN_PICK_100(member) member
#define GPU_GOURAUD_SPAN_PICK_101(member) member
#define GPU_GOURAUD_SPAN_PICK_102(member) member
#include "emucore/psx/gpu/gpu_gouraud_span.h"

extern "C" {
GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_)
}
