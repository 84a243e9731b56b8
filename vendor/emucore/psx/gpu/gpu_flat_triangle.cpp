// The 70 flat triangle members: sort, reject, set up the start values, and walk the rows of the two halves
// (the walk shared with the gouraud members), handing each visible row to the span of the same suffix. The
// triangle-level work has exactly two forms (untextured and textured), and the members of one form differ
// only in the span they call, so the walk is built twice and each member passes its span to it.
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"
#include "emucore/psx/gpu/gpu_triangle_walk.h"

#include <cstdint>

namespace gpu_detail {
namespace {

// Sorts vx in place, so the caller's vertices come back reordered. Textured picks the signature
// spanFn is called with: the textured one also takes the steps and the perspective choice.
template <bool Textured, typename SpanFn>
void flatTriangle(GpuCoreState& g, PolyVertex* vx, bool perspective, SpanFn spanFn) {
    // c indexes the sorted array. The start values, the row walk and the off-area charge all take
    // this same vertex, so nothing may reorder vx after this point.
    const uint32_t c = sortTriangleByRow(vx);
    const PolyVertex& v0 = vx[0];
    const PolyVertex& v1 = vx[1];
    const PolyVertex& v2 = vx[2];
    // The vertices are in row order, so equal first and last rows mean all three share one row; it
    // returns before anything is charged.
    if (v0.y == v2.y) return;
    // Catches slanted lines that the row test lets through: (0,0), (2,2), (4,4) span several rows
    // but have area 0, which the divisor below could not take.
    const int32_t area = doubledArea(v0, v1, v2);
    if (area == 0) return;
    // Beside, above or below the drawing area, only the rows' charges remain, and no step is computed.
    if (outsideDrawingArea(g, vx)) {
        chargeTriangleRows(g, vx, c);
        return;
    }

    const PolyVertex& cv = vx[c];
    IValues values{};
    // The 8-bit colour sits in the top byte with half a unit beneath it. The span shifts right by
    // 24 and applies no colour step, so 0x80 becomes 0x80800000 and reads back as 0x80.
    values.r = static_cast<uint32_t>(cv.r) << 24 | 0x800000;
    values.g = static_cast<uint32_t>(cv.g) << 24 | 0x800000;
    values.b = static_cast<uint32_t>(cv.b) << 24 | 0x800000;
    IDeltas deltas{};
    // The caller's flag is only a request: this stays false, and the span interpolates affinely,
    // unless CalcIDeltas_Persp returns true.
    bool usePerspective = false;
    if constexpr (Textured) {
        const Divisor32 divisor(area);
        // A triangle's texture steps are constant over its plane, so one step per column and one
        // per row serve every span. Both pairs must be ready before textureStart reads them.
        planeSteps(v0, v1, v2, v0.u, v1.u, v2.u, divisor, deltas.du_dx, deltas.du_dy);
        planeSteps(v0, v1, v2, v0.v, v1.v, v2.v, divisor, deltas.dv_dx, deltas.dv_dy);
        if (perspective) usePerspective = CalcIDeltas_Persp(deltas, v0, v1, v2);
        textureStart(g, cv, deltas, values);
        if (usePerspective) {
            const float px = cv.precise[0];
            const float py = cv.precise[1];
            const float iw = 1.0f / cv.precise[2];
            // Moves the plane back to column 0, row 0, because the span adds its own column and
            // row times the steps. With iw 0.5 at px 10, py 0 and a column step of 0.01, the start
            // is 0.4, and column 10 gives 0.5 again.
            values.invw = iw - (px * deltas.dinvw_dx + py * deltas.dinvw_dy);
            // u/w is linear across the screen where u is not; the span divides it by the
            // interpolated 1/w. For u 40 and iw 0.5 it carries 20 at the vertex, and 20 / 0.5
            // returns 40.
            values.uw = static_cast<float>(cv.u) * iw - (px * deltas.duw_dx + py * deltas.duw_dy);
            values.vw = static_cast<float>(cv.v) * iw - (px * deltas.dvw_dx + py * deltas.dvw_dy);
        }
    }

    // Values and steps stay unchanged between rows: each span works out its start from its own row
    // number, so a row left out does not disturb the next.
    walkTriangleRows(g, vx, c, [&](int32_t row, int32_t xStart, int32_t xBound) {
        if constexpr (Textured)
            spanFn(&g, row, xStart, xBound, values, deltas, usePerspective);
        else
            spanFn(&g, row, xStart, xBound, values);
    });
}

} // namespace

// The two forms, built once each; the members only choose the span.
void flatTriangleUntextured(GpuCoreState& g, PolyVertex* vertices, FlatSpan0 span) {
    // The false is a filler, since the untextured form compiles out the branch that reads it.
    flatTriangle<false>(g, vertices, false, span);
}
void flatTriangleTextured(GpuCoreState& g, PolyVertex* vertices, bool perspective, FlatSpan1 span) {
    flatTriangle<true>(g, vertices, perspective, span);
}

} // namespace gpu_detail

// One set of arguments spells both the triangle's name and its span's, so a member cannot be
// paired with another member's span.
#define GPU_DEFINE_FLAT_TRIANGLE_0(BM, TM, MO, ME)                                                           \
    void GPU_FLAT_TRIANGLE_NAME(0, BM, TM, MO, ME)(GpuCoreState * gpu, PolyVertex * vertices) {              \
        gpu_detail::flatTriangleUntextured(*gpu, vertices, GPU_FLAT_SPAN_NAME(0, BM, TM, MO, ME));           \
    }
#define GPU_DEFINE_FLAT_TRIANGLE_1(BM, TM, MO, ME)                                                           \
    void GPU_FLAT_TRIANGLE_NAME(1, BM, TM, MO, ME)(GpuCoreState * gpu, PolyVertex * vertices,                \
                                                   bool perspective) {                                       \
        gpu_detail::flatTriangleTextured(*gpu, vertices, perspective,                                        \
                                         GPU_FLAT_SPAN_NAME(1, BM, TM, MO, ME));                             \
    }
// Pastes T to choose between the two signatures, so T must reach here as a literal 0 or 1.
#define GPU_DEFINE_FLAT_TRIANGLE_(T, BM, TM, MO, ME) GPU_DEFINE_FLAT_TRIANGLE_##T(BM, TM, MO, ME)

// Fields are positional and must follow FlatRasterMember's order. The textured pointers are null
// here, so a user of the table has to look at the textured field before calling. The opaque,
// unmasked row is named DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0.
#define GPU_FLAT_MEMBER_ROW_0_(BM, TM, MO, ME)                                                               \
    FlatRasterMember{"DrawTriangle_g0_t0_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                              \
                     "DrawSpan_g0_t0_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                                  \
                     0,                                                                                      \
                     static_cast<uint8_t>(gpu_detail::Blend::BM),                                            \
                     TM,                                                                                     \
                     MO,                                                                                     \
                     ME,                                                                                     \
                     GPU_FLAT_TRIANGLE_NAME(0, BM, TM, MO, ME),                                              \
                     nullptr,                                                                                \
                     GPU_FLAT_SPAN_NAME(0, BM, TM, MO, ME),                                                  \
                     nullptr},
#define GPU_FLAT_MEMBER_ROW_1_(BM, TM, MO, ME)                                                               \
    FlatRasterMember{"DrawTriangle_g0_t1_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                              \
                     "DrawSpan_g0_t1_BM" #BM "_TM" #TM "_MO" #MO "_ME" #ME,                                  \
                     1,                                                                                      \
                     static_cast<uint8_t>(gpu_detail::Blend::BM),                                            \
                     TM,                                                                                     \
                     MO,                                                                                     \
                     ME,                                                                                     \
                     nullptr,                                                                                \
                     GPU_FLAT_TRIANGLE_NAME(1, BM, TM, MO, ME),                                              \
                     nullptr,                                                                                \
                     GPU_FLAT_SPAN_NAME(1, BM, TM, MO, ME)},
#define GPU_FLAT_MEMBER_ROW_(T, BM, TM, MO, ME) GPU_FLAT_MEMBER_ROW_##T##_(BM, TM, MO, ME)

extern "C" {
GPU_FLAT_RASTER_MEMBERS(GPU_DEFINE_FLAT_TRIANGLE_)
}

// Too many rows would not compile, but too few would leave zeroed entries at the end; the
// static_assert below catches that.
const FlatRasterMember kFlatRasterMembers[kFlatRasterMemberCount] = {
    GPU_FLAT_RASTER_MEMBERS(GPU_FLAT_MEMBER_ROW_)};

// The list is in grid order, so a member's index is gpuGridIndex of its choices, as the command families'.
namespace {
struct FlatChoice {
    uint32_t t, bm, tm, mo, me;
};
#define GPU_FLAT_CHOICE_(T, BM, TM, MO, ME)                                                                  \
    FlatChoice{T, static_cast<uint32_t>(gpu_detail::Blend::BM), TM, MO, ME},
constexpr FlatChoice kFlatChoices[] = {GPU_FLAT_RASTER_MEMBERS(GPU_FLAT_CHOICE_)};
// Recomputes each row's index from its choices. Textured avg with TM 1, MO 2, ME 1 gives 10 + ((1
// * 2 + 1) * 3 + 2) * 2 + 1 = 33, so that row must be entry 33.
constexpr bool inGridOrder() {
    for (uint32_t i = 0; i < kFlatRasterMemberCount; ++i) {
        const FlatChoice& c = kFlatChoices[i];
        if (gpuGridIndex(c.t, c.bm, c.tm, c.mo, c.me) != i) return false;
    }
    return true;
}
// The count comes first so that a short list fails there, before inGridOrder would index past its
// end.
static_assert(sizeof kFlatChoices / sizeof kFlatChoices[0] == kFlatRasterMemberCount && inGridOrder());
} // namespace
