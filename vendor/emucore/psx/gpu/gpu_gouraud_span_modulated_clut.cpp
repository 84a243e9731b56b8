// The 20 modulated textured gouraud span members of the CLUT modes (DrawSpan_g1_t1_*_TM1_MO0_*, _MO1_*).
#define GPU_GOURAUD_SPAN_PICK_110(member) member
#define GPU_GOURAUD_SPAN_PICK_111(member) member
#include "emucore/psx/gpu/gpu_gouraud_span.h"

extern "C" {
GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_)
}
