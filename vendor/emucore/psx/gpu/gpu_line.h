// The line rasterizers: 20 members that draw one segment of a GP0 line or poly-line into VRAM, one per
// combination of shading (flat or gouraud), blend and mask evaluation. A member walks the segment's longer
// axis in 32.32 fixed point, one point per step, both ends included, and puts every point through the
// interlaced field skip, the position dither, the clip area, the mask test and the blend. It charges two
// units per step before it draws anything.
//
// One template body (gpu_line_raster.cpp), instantiated once per row of the list below under the C name the
// row spells. The 40 line command members (gpu_line_commands.cpp) decode their words, keep the poly-line
// state and hand each segment to the member of their own shading, blend and mask letters.
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"

#include <cstdint>

// Member rows, X(G, BM, ME): flat first, then gouraud; per shading the blends in member order, ME0 then ME1.
#define GPU_LINE_RASTER_ROW_(BM, X, G) X(G, BM, 0) X(G, BM, 1)
#define GPU_LINE_RASTER_MEMBERS(X)                                                                           \
    GPU_FOR_BLENDS(GPU_LINE_RASTER_ROW_, X, 0) GPU_FOR_BLENDS(GPU_LINE_RASTER_ROW_, X, 1)
#define GPU_LINE_RASTER_NAME(G, BM, ME) DrawLine_g##G##_BM##BM##_ME##ME

// A member: the core and the segment's two ends, drawing offset applied, which it may exchange in place.
// The caller keeps |x1 - x0| <= 1023 and |y1 - y0| <= 511.
using LineRaster = void (*)(GpuCoreState* gpu, LineVertex* vertices);

#define GPU_DECLARE_LINE_RASTER_(G, BM, ME)                                                                  \
    void GPU_LINE_RASTER_NAME(G, BM, ME)(GpuCoreState * gpu, LineVertex * vertices);
extern "C" {
GPU_LINE_RASTER_MEMBERS(GPU_DECLARE_LINE_RASTER_)
}

inline constexpr uint32_t kGpuLineRasterSize = 20;
#define GPU_LINE_RASTER_COUNT_(G, BM, ME) +1
static_assert(0 GPU_LINE_RASTER_MEMBERS(GPU_LINE_RASTER_COUNT_) == kGpuLineRasterSize);

// One rasterizer member, for the tests that walk the list: shading 0 flat or 1 gouraud, blend in member
// order (0 opaque, 1 avg, 2 add, 3 sub, 4 addq), mask evaluation 0 or 1.
struct LineRasterMember {
    uint8_t gouraud;
    uint8_t blend;
    uint8_t mask;
    const char* name;
    LineRaster raster;
};
extern const LineRasterMember kLineRasterMembers[kGpuLineRasterSize];
