// The 10 untextured gouraud span members (DrawSpan_g1_t0_*).
#define GPU_GOURAUD_SPAN_PICK_000(member) member
#include "emucore/psx/gpu/gpu_gouraud_span.h"

extern "C" {
GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_)
}
