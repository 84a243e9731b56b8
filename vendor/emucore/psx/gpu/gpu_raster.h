// The rasterizers' records and entry points: the start values and steps that a triangle hands to its spans,
// the CLUT loads, the perspective set-up, and the flat triangle and span families (70 members each).
//
// A family is one template body (gpu_flat_span.cpp, gpu_flat_triangle.cpp) instantiated once per row of
// its instantiation list below under the C name the row spells; the grid order is the polygon command
// families' (`GPU_GRID`, `gpuGridIndex`), so a command handler and its rasterizer share an index.
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"

#include <cstdint>

// Start values of one triangle, extrapolated to column 0, row 0. u, v, r, g, b are 8.24 fixed point (the
// integer texel or colour level in the top byte, wrapping modulo 256).
struct IValues {
    uint32_t u;
    uint32_t v;
    uint32_t r;
    uint32_t g;
    uint32_t b;
    float invw; // 1/w, u/w and v/w: set only on the perspective path
    float uw;
    float vw;
};

// Steps of one triangle: 8.24 per column (_dx) and per row (_dy), two's complement; the floats belong to
// the perspective path. Flat members leave the colour steps unset.
struct IDeltas {
    uint32_t du_dx;
    uint32_t dv_dx;
    uint32_t dr_dx;
    uint32_t dg_dx;
    uint32_t db_dx;
    uint32_t du_dy;
    uint32_t dv_dy;
    uint32_t dr_dy;
    uint32_t dg_dy;
    uint32_t db_dy;
    float dinvw_dx;
    float dinvw_dy;
    float duw_dx;
    float duw_dy;
    float dvw_dx;
    float dvw_dy;
    float min_u;
    float max_u;
    float min_v;
    float max_v;
};

// The member rows of the flat rasterizer grid, X(T, BM, TM, MO, ME), in `GPU_GRID` order.
#define GPU_FLAT_RASTER_ROW_(T, BM, TM, MO, ME, X) X(T, BM, TM, MO, ME)
#define GPU_FLAT_RASTER_MEMBERS(X) GPU_GRID(GPU_FLAT_RASTER_ROW_, X)
#define GPU_FLAT_TRIANGLE_NAME(T, BM, TM, MO, ME) DrawTriangle_g0_t##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME
#define GPU_FLAT_SPAN_NAME(T, BM, TM, MO, ME) DrawSpan_g0_t##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME

// The two member shapes of each family: untextured (t0) and textured (t1).
using FlatTriangle0 = void (*)(GpuCoreState* gpu, PolyVertex* vertices);
using FlatTriangle1 = void (*)(GpuCoreState* gpu, PolyVertex* vertices, bool perspective);
using FlatSpan0 = void (*)(GpuCoreState* gpu, int32_t y, int32_t xStart, int32_t xBound, IValues values);
using FlatSpan1 = void (*)(GpuCoreState* gpu, int32_t y, int32_t xStart, int32_t xBound, IValues values,
                           const IDeltas& deltas, bool perspective);

// The arguments that the textured shapes add, by T.
#define GPU_FLAT_TRIANGLE_EXTRA_0
#define GPU_FLAT_TRIANGLE_EXTRA_1 , bool perspective
#define GPU_FLAT_SPAN_EXTRA_0
#define GPU_FLAT_SPAN_EXTRA_1 , const IDeltas &deltas, bool perspective
#define GPU_DECLARE_FLAT_RASTER_(T, BM, TM, MO, ME)                                                          \
    void GPU_FLAT_TRIANGLE_NAME(T, BM, TM, MO, ME)(GpuCoreState * gpu,                                       \
                                                   PolyVertex * vertices GPU_FLAT_TRIANGLE_EXTRA_##T);       \
    void GPU_FLAT_SPAN_NAME(T, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,                \
                                               int32_t xBound, IValues values GPU_FLAT_SPAN_EXTRA_##T);

extern "C" {

GPU_FLAT_RASTER_MEMBERS(GPU_DECLARE_FLAT_RASTER_)

// Makes entries 0-15 of the CLUT cache hold the 4-bit CLUT named by `clut` (the command's CLUT halfword):
// key clut & 0x7FFF; a miss reads 16 halfwords of VRAM and charges 16 units.
void Update_CLUT_Cache_TM0(GpuCoreState* gpu, uint32_t clut);
// The same for 8-bit texels: key (clut & 0x7FFF) | 0x10000; a miss reads 256 halfwords (columns wrap at
// 1024 within the row) and charges 256 units.
void Update_CLUT_Cache_TM1(GpuCoreState* gpu, uint32_t clut);

// Steps of 1/w, u/w and v/w across the screen and the u, v bounds of a triangle (vertices in row order).
// False, with `deltas` untouched, when the float screen area is degenerate.
bool CalcIDeltas_Persp(IDeltas& deltas, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c);

} // extern "C"

// One member of the flat grid with its choices, for tests, benchmarks and the command families.
struct FlatRasterMember {
    const char* triangleName;
    const char* spanName;
    uint8_t textured;
    uint8_t blend; // 0 opaque, 1 avg, 2 add, 3 sub, 4 addq
    uint8_t modulated;
    uint8_t mode; // 0 4-bit, 1 8-bit, 2 direct
    uint8_t maskEval;
    FlatTriangle0 triangle0; // set for untextured members
    FlatTriangle1 triangle1; // set for textured members
    FlatSpan0 span0;
    FlatSpan1 span1;
};

inline constexpr uint32_t kFlatRasterMemberCount = 70;
// The 70 members in `GPU_GRID` order: entry gpuGridIndex(t, blend, tm, mo, me).
extern const FlatRasterMember kFlatRasterMembers[kFlatRasterMemberCount];

namespace gpu_detail {
// Step per row, in 32.32, of an edge moving dx columns over dy > 0 rows, its magnitude rounded up (so
// S(1, 3) is 2^32 / 3 rounded up); 64-bit arithmetic wrapping through unsigned.
inline int64_t edgeStep(int32_t dx, int64_t dy) {
    const int64_t sign = dx > 0 ? 1 : dx < 0 ? -1 : 0;
    const auto numerator = static_cast<int64_t>((static_cast<uint64_t>(int64_t{dx}) << 32) +
                                                static_cast<uint64_t>(sign * (dy - 1)));
    return numerator / dy;
}

// The two triangle-level forms that the flat members run with their own span; a gouraud or a test span
// can be walked the same way.
void flatTriangleUntextured(GpuCoreState& g, PolyVertex* vertices, FlatSpan0 span);
void flatTriangleTextured(GpuCoreState& g, PolyVertex* vertices, bool perspective, FlatSpan1 span);
} // namespace gpu_detail
