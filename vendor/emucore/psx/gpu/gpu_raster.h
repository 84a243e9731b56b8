// The rasterizers' records and entry points: the start values and steps that a triangle hands to its spans,
// the CLUT loads, the perspective set-up, and the flat triangle and span families (70 members each).
//
// Each family has a member per row of its instantiation list below, under the C name the row spells: a
// span is one template body (gpu_flat_span.cpp) instantiated per row, and a triangle (gpu_flat_triangle.cpp)
// passes its span to one of two triangle forms built once each. The grid order is the polygon command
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
// A span takes the triangle's start values by reference: it is called once per row.
using FlatSpan0 = void (*)(GpuCoreState* gpu, int32_t y, int32_t xStart, int32_t xBound,
                           const IValues& values);
using FlatSpan1 = void (*)(GpuCoreState* gpu, int32_t y, int32_t xStart, int32_t xBound,
                           const IValues& values,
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
                                               int32_t xBound, const IValues& values GPU_FLAT_SPAN_EXTRA_##T);

extern "C" {

GPU_FLAT_RASTER_MEMBERS(GPU_DECLARE_FLAT_RASTER_)

// Makes entries 0-15 of the CLUT cache hold the 4-bit CLUT named by `clut` (the command's CLUT halfword):
// key clut & 0x7FFF; a miss reads 16 halfwords of VRAM and charges 16 units. After an 8-bit load of the
// same position the cached entries serve, as on the console: no read, no charge, the tag takes the key.
void Update_CLUT_Cache_TM0(GpuCoreState* gpu, uint32_t clut);
// The same for 8-bit texels: key (clut & 0x7FFF) | 0x10000; a miss reads 256 halfwords (columns wrap at
// 1024 within the row) and charges 256 units.
void Update_CLUT_Cache_TM1(GpuCoreState* gpu, uint32_t clut);

// Steps of 1/w, u/w and v/w across the screen and the u, v bounds of a triangle (vertices in row order).
// False, with `deltas` untouched, when the float screen area is degenerate.
bool CalcIDeltas_Persp(IDeltas& deltas, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c);

} // extern "C"

// One member of the flat grid with its choices, for tests and benchmarks.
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
// The high half of a 64 x 64-bit product.
inline uint64_t mulHigh(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<uint64_t>((Wide{a} * b) >> 64);
}

// Division by a divisor known ahead, by one multiply. With m = floor((2^64 - 1) / d) + 1 for d >= 2, m d lies
// in [2^64, 2^64 + d), so the high half of n m is floor(n / d) exactly whenever n (m d - 2^64) < 2^64; every
// use below keeps n within that.
inline constexpr uint64_t roundUpReciprocal(uint64_t d) {
    return ~uint64_t{0} / d + 1;
}

// The reciprocals of the row counts an edge of a triangle within the size limits spans (under 512); such an
// edge of two rows or more then divides without a division instruction.
struct EdgeReciprocals {
    uint64_t m[512];
};
inline constexpr EdgeReciprocals kEdgeReciprocals = [] {
    EdgeReciprocals r{};
    for (uint64_t d = 2; d < 512; ++d)
        r.m[d] = roundUpReciprocal(d);
    return r;
}();

// Step per row, in 32.32, of an edge moving dx columns over dy > 0 rows, its magnitude rounded up (so
// S(1, 3) is 2^32 / 3 rounded up); 64-bit arithmetic wrapping through unsigned.
inline int64_t edgeStep(int32_t dx, int64_t dy) {
    const int64_t sign = dx > 0 ? 1 : dx < 0 ? -1 : 0;
    const uint64_t columns = dx < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{dx}) : static_cast<uint64_t>(dx);
    // The quotient's magnitude from the reciprocal: the numerator is under 2^55 and the error term under 2^9.
    if (dy >= 2 && dy < 512 && columns < (uint64_t{1} << 22)) {
        const uint64_t q = mulHigh((columns << 32) + static_cast<uint64_t>(dy - 1), kEdgeReciprocals.m[dy]);
        return sign * static_cast<int64_t>(q);
    }
    const auto numerator = static_cast<int64_t>((static_cast<uint64_t>(int64_t{dx}) << 32) +
                                                static_cast<uint64_t>(sign * (dy - 1)));
    return numerator / dy;
}

// Signed 32-bit division truncating toward 0 by one divisor that is not 0, for the several gradients of a
// triangle over its one area: a single 64-bit division sets it up. -2^31 / -1 wraps to -2^31.
class Divisor32 {
public:
    explicit Divisor32(int32_t d)
        : magnitude_(d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d)), negative_(d < 0),
          m_(magnitude_ > 1 ? roundUpReciprocal(magnitude_) : 0) {}
    // Both magnitudes are at most 2^31, so n (m d - 2^64) stays under 2^63.
    int32_t divide(int32_t n) const {
        const uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
        const uint32_t q = m_ != 0 ? static_cast<uint32_t>(mulHigh(magnitude, m_)) : magnitude;
        return static_cast<int32_t>((n < 0) != negative_ ? 0u - q : q);
    }

private:
    uint32_t magnitude_;
    bool negative_;
    uint64_t m_;
};

// The two triangle-level forms that the flat members run with their own span; a test walks a span of its
// own the same way.
void flatTriangleUntextured(GpuCoreState& g, PolyVertex* vertices, FlatSpan0 span);
void flatTriangleTextured(GpuCoreState& g, PolyVertex* vertices, bool perspective, FlatSpan1 span);
} // namespace gpu_detail
