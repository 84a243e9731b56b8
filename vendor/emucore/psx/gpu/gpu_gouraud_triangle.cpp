// The 70 gouraud triangle members: sort, reject, compute the 8.24 steps and the start values, set up the
// 32.32 edges and walk the rows of the two halves, handing each visible row to the span of the same suffix.
// The triangle-level work has two forms (untextured: colour steps only; textured: the shared
// `CalcIDeltas_g1_t1` and the texture start values), each built once; the members only choose their span.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_internal.h"

#include <cstdint>
#include <utility>

namespace gpu_detail {

// Sorts the vertices by row in place (strict comparisons: equal rows keep their input order) and returns
// where the core vertex went: the leftmost input vertex, ties broken 1 before 0, 2 before 1, 0 before 2.
uint32_t sortTriangleByRow(PolyVertex* vx) {
    uint32_t code;
    if (vx[1].x <= vx[0].x)
        code = vx[2].x <= vx[1].x ? 4 : 2;
    else
        code = vx[2].x < vx[0].x ? 4 : 1;
    auto swapBits = [&code](uint32_t i, uint32_t j) {
        const uint32_t bi = (code >> i) & 1, bj = (code >> j) & 1;
        code = (code & ~((1u << i) | (1u << j))) | bi << j | bj << i;
    };
    if (vx[2].y < vx[1].y) {
        std::swap(vx[1], vx[2]);
        swapBits(1, 2);
    }
    if (vx[1].y < vx[0].y) {
        std::swap(vx[0], vx[1]);
        swapBits(0, 1);
    }
    if (vx[2].y < vx[1].y) {
        std::swap(vx[1], vx[2]);
        swapBits(1, 2);
    }
    return code >> 1;
}

namespace {

constexpr int64_t kOne = int64_t{1} << 32;

// Edge position at a vertex in column x: the column plus 1 - 2^-21, in 32.32.
inline int64_t edgeStart(int32_t x) {
    return int64_t{x} * kOne + kOne - (int64_t{1} << 11);
}
inline int64_t add64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t sub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t mul64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Signed 32-bit division truncating toward 0 that cannot trap: -2^31 / -1 wraps to -2^31. Only called with
// a divisor that is not 0.
inline int32_t divide(int32_t a, int32_t b) {
    if (b == -1) return wrapSub(0, a);
    return a / b;
}

// The 8.24 step ((N << 12) / D) << 12 of one gradient numerator N over the doubled area D (32-bit shifts).
inline uint32_t planeStep(int32_t numerator, int32_t area) {
    return static_cast<uint32_t>(divide(static_cast<int32_t>(static_cast<uint32_t>(numerator) << 12), area))
           << 12;
}

// The doubled signed area of three vertices in row order; 0 when they are collinear.
inline int32_t doubledArea(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c) {
    return wrapSub(wrapMul(wrapSub(b.x, a.x), wrapSub(c.y, b.y)), wrapMul(wrapSub(c.x, b.x), wrapSub(b.y, a.y)));
}

// x and y steps of the value q over the triangle.
inline void planeSteps(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c, int32_t q0, int32_t q1,
                       int32_t q2, int32_t area, uint32_t& dx, uint32_t& dy) {
    const int32_t dq01 = wrapSub(q1, q0);
    const int32_t dq12 = wrapSub(q2, q1);
    dx = planeStep(wrapSub(wrapMul(dq01, wrapSub(c.y, b.y)), wrapMul(dq12, wrapSub(b.y, a.y))), area);
    dy = planeStep(wrapSub(wrapMul(wrapSub(b.x, a.x), dq12), wrapMul(wrapSub(c.x, b.x), dq01)), area);
}

// The colour steps of both forms, in the order r, g, b.
inline void colourSteps(IDeltas& d, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c,
                        int32_t area) {
    planeSteps(a, b, c, a.r, b.r, c.r, area, d.dr_dx, d.dr_dy);
    planeSteps(a, b, c, a.g, b.g, c.g, area, d.dg_dx, d.dg_dy);
    planeSteps(a, b, c, a.b, b.b, c.b, area, d.db_dx, d.db_dy);
}

struct Half {
    int64_t left;
    int64_t right;
    int64_t leftStep;
    int64_t rightStep;
    int32_t first;
    int32_t bound;
    bool up;
};

// Walks one half away from the core vertex. Rows are tested in their low 11 + s bits read as signed; rows on
// the near side of the clip cost 2 each, the first row past the far side ends the half.
template <typename Span>
void walkHalf(GpuCoreState& g, Half h, int32_t top, int32_t bottom, uint32_t rowBits, const Span& span) {
    int32_t row = h.first;
    if (!h.up) {
        while (row < h.bound) {
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped > bottom) return;
            if (wrapped < top)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
            row = wrapAdd(row, 1);
            h.left = add64(h.left, h.leftStep);
            h.right = add64(h.right, h.rightStep);
        }
    } else {
        while (row > h.bound) {
            row = wrapSub(row, 1);
            h.left = sub64(h.left, h.leftStep);
            h.right = sub64(h.right, h.rightStep);
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped < top) return;
            if (wrapped > bottom)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
        }
    }
}

template <bool Textured>
void gouraudTriangle(GpuCoreState& g, PolyVertex* vx, GouraudSpan spanFn) {
    const uint32_t s = g.upscale_shift;
    const uint32_t c = sortTriangleByRow(vx);
    const PolyVertex& v0 = vx[0];
    const PolyVertex& v1 = vx[1];
    const PolyVertex& v2 = vx[2];
    if (v0.y == v2.y) return;

    IDeltas deltas{};
    if constexpr (Textured) {
        if (!CalcIDeltas_g1_t1(deltas, v0, v1, v2)) return;
    } else {
        const int32_t area = doubledArea(v0, v1, v2);
        if (area == 0) return;
        colourSteps(deltas, v0, v1, v2, area);
    }

    // Start values at the core vertex (the colour half a unit up, so its top byte rounds to nearest), then
    // extrapolated to column 0, row 0.
    const PolyVertex& cv = vx[c];
    const uint32_t cx = static_cast<uint32_t>(cv.x);
    const uint32_t cy = static_cast<uint32_t>(cv.y);
    IValues values{};
    values.r = (static_cast<uint32_t>(cv.r) << 24) + 0x800000 - cx * deltas.dr_dx - cy * deltas.dr_dy;
    values.g = (static_cast<uint32_t>(cv.g) << 24) + 0x800000 - cx * deltas.dg_dx - cy * deltas.dg_dy;
    values.b = (static_cast<uint32_t>(cv.b) << 24) + 0x800000 - cx * deltas.db_dx - cy * deltas.db_dy;
    if constexpr (Textured) {
        const uint32_t halfTexel = 1u << (23 - s);
        const uint32_t offset = s > 0 ? (1u << 24) - (1u << (24 - s)) : 0;
        values.u = (static_cast<uint32_t>(cv.u) << 24) + halfTexel + (g.texelOffsetU != 0 ? offset : 0) -
                   cx * deltas.du_dx - cy * deltas.du_dy;
        values.v = (static_cast<uint32_t>(cv.v) << 24) + halfTexel + (g.texelOffsetV != 0 ? offset : 0) -
                   cx * deltas.dv_dx - cy * deltas.dv_dy;
    }

    // Edges: long 0-2, upper short 0-1, lower short 1-2.
    const int64_t longStep = edgeStep(wrapSub(v2.x, v0.x), int64_t{v2.y} - v0.y);
    const int64_t upperStep = v1.y == v0.y ? 0 : edgeStep(wrapSub(v1.x, v0.x), int64_t{v1.y} - v0.y);
    const int64_t lowerStep = v2.y == v1.y ? 0 : edgeStep(wrapSub(v2.x, v1.x), int64_t{v2.y} - v1.y);
    const bool shortRight = v1.y == v0.y ? v1.x > v0.x : upperStep > longStep;
    const int64_t longAt1 = add64(edgeStart(v0.x), mul64(int64_t{v1.y} - v0.y, longStep));
    const int64_t longAt2 = add64(edgeStart(v0.x), mul64(int64_t{v2.y} - v0.y, longStep));
    auto half = [&](int64_t longPos, int64_t shortPos, int64_t shortStep, int32_t first, int32_t bound,
                    bool up) {
        return Half{shortRight ? longPos : shortPos,
                    shortRight ? shortPos : longPos,
                    shortRight ? longStep : shortStep,
                    shortRight ? shortStep : longStep,
                    first,
                    bound,
                    up};
    };

    const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY0) << s);
    const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY1) << s);
    const uint32_t rowBits = 11 + s;
    auto span = [&](int32_t row, int32_t xStart, int32_t xBound) {
        spanFn(&g, row, xStart, xBound, values, deltas);
    };
    if (c == 0) {
        walkHalf(g, half(edgeStart(v0.x), edgeStart(v0.x), upperStep, v0.y, v1.y, false), top, bottom, rowBits,
                 span);
        walkHalf(g, half(longAt1, edgeStart(v1.x), lowerStep, v1.y, v2.y, false), top, bottom, rowBits, span);
    } else if (c == 1) {
        walkHalf(g, half(longAt1, edgeStart(v1.x), lowerStep, v1.y, v2.y, false), top, bottom, rowBits, span);
        walkHalf(g, half(longAt1, edgeStart(v1.x), upperStep, v1.y, v0.y, true), top, bottom, rowBits, span);
    } else {
        walkHalf(g, half(longAt2, edgeStart(v2.x), lowerStep, v2.y, v1.y, true), top, bottom, rowBits, span);
        walkHalf(g, half(longAt1, edgeStart(v1.x), upperStep, v1.y, v0.y, true), top, bottom, rowBits, span);
    }
}

} // namespace

// The two forms, built once each.
void gouraudTriangleUntextured(GpuCoreState& g, PolyVertex* vertices, GouraudSpan span) {
    gouraudTriangle<false>(g, vertices, span);
}
void gouraudTriangleTextured(GpuCoreState& g, PolyVertex* vertices, GouraudSpan span) {
    gouraudTriangle<true>(g, vertices, span);
}

} // namespace gpu_detail

extern "C" bool CalcIDeltas_g1_t1(IDeltas& deltas, const PolyVertex& a, const PolyVertex& b,
                                  const PolyVertex& c) {
    const int32_t area = gpu_detail::doubledArea(a, b, c);
    if (area == 0) return false;
    gpu_detail::colourSteps(deltas, a, b, c, area);
    gpu_detail::planeSteps(a, b, c, a.u, b.u, c.u, area, deltas.du_dx, deltas.du_dy);
    gpu_detail::planeSteps(a, b, c, a.v, b.v, c.v, area, deltas.dv_dx, deltas.dv_dy);
    return true;
}

#define GPU_GOURAUD_FORM_0 gpu_detail::gouraudTriangleUntextured
#define GPU_GOURAUD_FORM_1 gpu_detail::gouraudTriangleTextured
#define GPU_DEFINE_GOURAUD_TRIANGLE_(T, BM, TM, MO, ME)                                                      \
    void GPU_GOURAUD_TRIANGLE_NAME(T, BM, TM, MO, ME)(GpuCoreState * gpu, PolyVertex * vertices) {           \
        GPU_GOURAUD_FORM_##T(*gpu, vertices, GPU_GOURAUD_SPAN_NAME(T, BM, TM, MO, ME));                      \
    }

extern "C" {
GPU_GOURAUD_RASTER_MEMBERS(GPU_DEFINE_GOURAUD_TRIANGLE_)
}

#define GPU_GOURAUD_BLEND_opaque 0
#define GPU_GOURAUD_BLEND_avg 1
#define GPU_GOURAUD_BLEND_add 2
#define GPU_GOURAUD_BLEND_sub 3
#define GPU_GOURAUD_BLEND_addq 4
#define GPU_GOURAUD_MEMBER_ROW_(T, BM, TM, MO, ME)                                                           \
    GouraudRasterMember{"DrawTriangle_g1_t" #T "_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                      \
                        "DrawSpan_g1_t" #T "_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                          \
                        T,                                                                                   \
                        GPU_GOURAUD_BLEND_##BM,                                                              \
                        TM,                                                                                  \
                        MO,                                                                                  \
                        ME,                                                                                  \
                        GPU_GOURAUD_TRIANGLE_NAME(T, BM, TM, MO, ME),                                        \
                        GPU_GOURAUD_SPAN_NAME(T, BM, TM, MO, ME)},

const GouraudRasterMember kGouraudRasterMembers[kGouraudRasterMemberCount] = {
    GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_MEMBER_ROW_)};

// The list is in grid order, so a member's index is gpuGridIndex of its choices, as the command families'.
namespace {
struct GouraudChoice {
    uint32_t t, bm, tm, mo, me;
};
#define GPU_GOURAUD_CHOICE_(T, BM, TM, MO, ME) GouraudChoice{T, GPU_GOURAUD_BLEND_##BM, TM, MO, ME},
constexpr GouraudChoice kGouraudChoices[] = {GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_CHOICE_)};
constexpr bool inGridOrder() {
    for (uint32_t i = 0; i < kGouraudRasterMemberCount; ++i) {
        const GouraudChoice& c = kGouraudChoices[i];
        if (gpuGridIndex(c.t, c.bm, c.tm, c.mo, c.me) != i) return false;
    }
    return true;
}
static_assert(sizeof kGouraudChoices / sizeof kGouraudChoices[0] == kGouraudRasterMemberCount && inGridOrder());
} // namespace
