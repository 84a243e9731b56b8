// The gouraud rasterizer families: 70 triangles and 70 spans, one member of each per row of
// GPU_GOURAUD_RASTER_MEMBERS under the C name the row spells. A span member is an instantiation of its own of
// the untextured or the textured span body; a triangle member calls one of the two triangle forms
// (untextured, textured) with its span. The grid order is the polygon command families' (`GPU_GRID`,
// `gpuGridIndex`), so a gouraud command handler and its rasterizer share an index.
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu_raster.h"

#include <cstdint>

// The member rows of the gouraud rasterizer grid, X(T, BM, TM, MO, ME), in `GPU_GRID` order.
#define GPU_GOURAUD_RASTER_ROW_(T, BM, TM, MO, ME, X) X(T, BM, TM, MO, ME)
#define GPU_GOURAUD_RASTER_MEMBERS(X) GPU_GRID(GPU_GOURAUD_RASTER_ROW_, X)
#define GPU_GOURAUD_TRIANGLE_NAME(T, BM, TM, MO, ME) DrawTriangle_g1_t##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME
#define GPU_GOURAUD_SPAN_NAME(T, BM, TM, MO, ME) DrawSpan_g1_t##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME

// Every gouraud member of a family has one shape, textured or not: a span receives the triangle's start
// values (extrapolated to column 0, row 0) and its steps by reference: a span is called once per row, and a
// copy of the values on every call cost more than the reads it saved.
using GouraudTriangle = void (*)(GpuCoreState* gpu, PolyVertex* vertices);
using GouraudSpan = void (*)(GpuCoreState* gpu, int32_t y, int32_t xStart, int32_t xBound,
                             const IValues& values, const IDeltas& deltas);

#define GPU_DECLARE_GOURAUD_RASTER_(T, BM, TM, MO, ME)                                                       \
    void GPU_GOURAUD_TRIANGLE_NAME(T, BM, TM, MO, ME)(GpuCoreState * gpu, PolyVertex * vertices);            \
    void GPU_GOURAUD_SPAN_NAME(T, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,             \
                                                  int32_t xBound, const IValues& values,                     \
                                                  const IDeltas& deltas);

extern "C" {

GPU_GOURAUD_RASTER_MEMBERS(GPU_DECLARE_GOURAUD_RASTER_)

// The ten 8.24 steps (u, v, r, g, b along x and along y) of a textured gouraud triangle whose vertices are
// in row order; false, with `deltas` untouched, when the triangle has no area.
bool CalcIDeltas_g1_t1(IDeltas& deltas, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c);

} // extern "C"

// One member of the gouraud grid with its choices, for tests and benchmarks.
struct GouraudRasterMember {
    const char* triangleName;
    const char* spanName;
    uint8_t textured;
    uint8_t blend; // 0 opaque, 1 avg, 2 add, 3 sub, 4 addq
    uint8_t modulated;
    uint8_t mode; // 0 4-bit, 1 8-bit, 2 direct
    uint8_t maskEval;
    GouraudTriangle triangle;
    GouraudSpan span;
};

inline constexpr uint32_t kGouraudRasterMemberCount = 70;
// The 70 members in `GPU_GRID` order: entry gpuGridIndex(t, blend, tm, mo, me).
extern const GouraudRasterMember kGouraudRasterMembers[kGouraudRasterMemberCount];

