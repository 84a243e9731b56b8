// The 70 gouraud triangle members: sort, reject, compute the 8.24 steps and the start values, and walk the
// rows of the two halves (the walk shared with the flat members), handing each visible row to the span of
// the same suffix. The triangle-level work has two forms (untextured: colour steps only; textured: the
// steps `CalcIDeltas_g1_t1` also gives, from the area already found, and the texture start values), each
// built once; the members only choose their span.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_triangle_walk.h"

#include <cstdint>

namespace gpu_detail {
namespace {

// The colour steps of both forms, in the order r, g, b.
inline void colourSteps(IDeltas& d, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c,
                        const Divisor32& area) {
    planeSteps(a, b, c, a.r, b.r, c.r, area, d.dr_dx, d.dr_dy);
    planeSteps(a, b, c, a.g, b.g, c.g, area, d.dg_dx, d.dg_dy);
    planeSteps(a, b, c, a.b, b.b, c.b, area, d.db_dx, d.db_dy);
}

// The colour and texture steps of a textured triangle whose doubled area the caller has already found.
inline void texturedSteps(IDeltas& d, const PolyVertex& a, const PolyVertex& b, const PolyVertex& c,
                          const Divisor32& area) {
    colourSteps(d, a, b, c, area);
    planeSteps(a, b, c, a.u, b.u, c.u, area, d.du_dx, d.du_dy);
    planeSteps(a, b, c, a.v, b.v, c.v, area, d.dv_dx, d.dv_dy);
}

template <bool Textured>
void gouraudTriangle(GpuCoreState& g, PolyVertex* vx, GouraudSpan spanFn) {
    const uint32_t c = sortTriangleByRow(vx);
    const PolyVertex& v0 = vx[0];
    const PolyVertex& v1 = vx[1];
    const PolyVertex& v2 = vx[2];
    if (v0.y == v2.y) return;

    const int32_t area = doubledArea(v0, v1, v2);
    if (area == 0) return;
    // Beside, above or below the drawing area, only the rows' charges remain, and no step is computed.
    if (outsideDrawingArea(g, vx)) {
        chargeTriangleRows(g, vx, c);
        return;
    }
    IDeltas deltas{};
    const Divisor32 divisor(area);
    if constexpr (Textured) {
        texturedSteps(deltas, v0, v1, v2, divisor);
    } else {
        colourSteps(deltas, v0, v1, v2, divisor);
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
    if constexpr (Textured) textureStart(g, cv, deltas, values);

    walkTriangleRows(g, vx, c, [&](int32_t row, int32_t xStart, int32_t xBound) {
        spanFn(&g, row, xStart, xBound, values, deltas);
    });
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
    gpu_detail::texturedSteps(deltas, a, b, c, gpu_detail::Divisor32(area));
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
