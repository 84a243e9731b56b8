// The 70 flat triangle members: sort, reject, set up edges and start values, and walk the rows of the two
// halves, handing each visible row to the span of the same suffix. The triangle-level work has exactly two
// forms (untextured and textured) that differ only in the span they call, so the walk is built twice and
// each member passes its span to it.
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cstdint>
#include <utility>

namespace gpu_detail {
namespace {

constexpr int64_t kOne = int64_t{1} << 32;

// Edge position at a vertex in column x: the column plus 1 - 2^-21, in 32.32.
inline int64_t edgeStart(int32_t x) {
    return int64_t{x} * kOne + kOne - (int64_t{1} << 11);
}

inline int64_t wrapAdd64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Signed 32-bit division truncating toward 0 that cannot trap: -2^31 / -1 wraps to -2^31.
inline int32_t wrapDiv(int32_t a, int32_t b) {
    if (b == -1) return wrapSub(0, a);
    return a / b;
}

// The 8.24 texture step ((N * 4096) / D) * 4096 of one gradient numerator N over the doubled area D.
inline uint32_t textureStep(int32_t numerator, int32_t area) {
    return static_cast<uint32_t>(wrapDiv(wrapMul(numerator, 4096), area)) << 12;
}

struct Half {
    int64_t left;
    int64_t right;
    int64_t leftStep;
    int64_t rightStep;
    int32_t start;
    int32_t end;
    bool bottomUp;
};

template <bool Textured, typename Span>
void walkHalf(GpuCoreState& g, Half h, int32_t top, int32_t bottom, uint32_t rowBits, Span span) {
    int32_t row = h.start;
    if (!h.bottomUp) {
        while (row < h.end) {
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped > bottom) return;
            if (wrapped < top)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
            row = wrapAdd(row, 1);
            h.left = wrapAdd64(h.left, h.leftStep);
            h.right = wrapAdd64(h.right, h.rightStep);
        }
    } else {
        while (row > h.end) {
            row = wrapSub(row, 1);
            h.left = wrapSub64(h.left, h.leftStep);
            h.right = wrapSub64(h.right, h.rightStep);
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped < top) return;
            if (wrapped > bottom)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
        }
    }
}

template <bool Textured, typename SpanFn>
void flatTriangle(GpuCoreState& g, PolyVertex* vx, bool perspective, SpanFn spanFn) {
    const uint32_t s = g.upscale_shift;
    const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY0) << s);
    const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY1) << s);

    // The core vertex: the leftmost, ties broken 1 before 0, 2 before 1, 0 before 2.
    uint32_t core;
    if (vx[1].x <= vx[0].x)
        core = vx[2].x <= vx[1].x ? 2 : 1;
    else
        core = vx[2].x < vx[0].x ? 2 : 0;
    uint32_t mark[3] = {0, 0, 0};
    mark[core] = 1;
    auto sortPair = [&](int a, int b) {
        if (vx[b].y < vx[a].y) {
            std::swap(vx[a], vx[b]);
            std::swap(mark[a], mark[b]);
        }
    };
    sortPair(1, 2);
    sortPair(0, 1);
    sortPair(1, 2);
    const uint32_t c = mark[0] != 0 ? 0 : mark[1] != 0 ? 1 : 2;

    const PolyVertex& v0 = vx[0];
    const PolyVertex& v1 = vx[1];
    const PolyVertex& v2 = vx[2];
    if (v0.y == v2.y) return;
    const int32_t dx01 = wrapSub(v1.x, v0.x);
    const int32_t dx12 = wrapSub(v2.x, v1.x);
    const int32_t dy01 = wrapSub(v1.y, v0.y);
    const int32_t dy12 = wrapSub(v2.y, v1.y);
    const int32_t area = wrapSub(wrapMul(dx01, dy12), wrapMul(dx12, dy01));
    if (area == 0) return;

    const PolyVertex& cv = vx[c];
    IValues values{};
    values.r = static_cast<uint32_t>(cv.r) << 24 | 0x800000;
    values.g = static_cast<uint32_t>(cv.g) << 24 | 0x800000;
    values.b = static_cast<uint32_t>(cv.b) << 24 | 0x800000;
    IDeltas deltas{};
    bool usePerspective = false;
    if constexpr (Textured) {
        auto steps = [&](int32_t q0, int32_t q1, int32_t q2, uint32_t& dx, uint32_t& dy) {
            const int32_t dq01 = wrapSub(q1, q0);
            const int32_t dq12 = wrapSub(q2, q1);
            dx = textureStep(wrapSub(wrapMul(dq01, dy12), wrapMul(dq12, dy01)), area);
            dy = textureStep(wrapSub(wrapMul(dx01, dq12), wrapMul(dx12, dq01)), area);
        };
        steps(v0.u, v1.u, v2.u, deltas.du_dx, deltas.du_dy);
        steps(v0.v, v1.v, v2.v, deltas.dv_dx, deltas.dv_dy);
        if (perspective) usePerspective = CalcIDeltas_Persp(deltas, v0, v1, v2);

        const uint32_t halfTexel = 1u << (23 - s);
        const uint32_t offset = s > 0 ? (1u << 24) - (1u << (24 - s)) : 0;
        const uint32_t ux = static_cast<uint32_t>(cv.x);
        const uint32_t uy = static_cast<uint32_t>(cv.y);
        values.u = (static_cast<uint32_t>(cv.u) << 24) + halfTexel + (g.texelOffsetU != 0 ? offset : 0) -
                   ux * deltas.du_dx - uy * deltas.du_dy;
        values.v = (static_cast<uint32_t>(cv.v) << 24) + halfTexel + (g.texelOffsetV != 0 ? offset : 0) -
                   ux * deltas.dv_dx - uy * deltas.dv_dy;
        if (usePerspective) {
            const float px = cv.precise[0];
            const float py = cv.precise[1];
            const float iw = 1.0f / cv.precise[2];
            values.invw = iw - (px * deltas.dinvw_dx + py * deltas.dinvw_dy);
            values.uw = static_cast<float>(cv.u) * iw - (px * deltas.duw_dx + py * deltas.duw_dy);
            values.vw = static_cast<float>(cv.v) * iw - (px * deltas.dvw_dx + py * deltas.dvw_dy);
        }
    }

    // Edges: long 0-2, upper short 0-1, lower short 1-2.
    const int64_t longStep = edgeStep(wrapSub(v2.x, v0.x), int64_t{v2.y} - v0.y);
    const int64_t upperStep = v1.y == v0.y ? 0 : edgeStep(dx01, int64_t{v1.y} - v0.y);
    const int64_t lowerStep = v2.y == v1.y ? 0 : edgeStep(dx12, int64_t{v2.y} - v1.y);
    const bool shortRight = v1.y == v0.y ? v1.x > v0.x : upperStep > longStep;
    const int64_t longAt1 = wrapAdd64(edgeStart(v0.x), wrapMul64(int64_t{v1.y} - v0.y, longStep));
    const int64_t longAt2 = wrapAdd64(edgeStart(v0.x), wrapMul64(int64_t{v2.y} - v0.y, longStep));
    auto half = [&](int64_t longPos, int64_t shortPos, int64_t shortStep, int32_t start, int32_t end,
                    bool bottomUp) {
        Half h{};
        h.left = shortRight ? longPos : shortPos;
        h.right = shortRight ? shortPos : longPos;
        h.leftStep = shortRight ? longStep : shortStep;
        h.rightStep = shortRight ? shortStep : longStep;
        h.start = start;
        h.end = end;
        h.bottomUp = bottomUp;
        return h;
    };
    const Half upperDown = half(edgeStart(v0.x), edgeStart(v0.x), upperStep, v0.y, v1.y, false);
    const Half upperUp = half(longAt1, edgeStart(v1.x), upperStep, v1.y, v0.y, true);
    const Half lowerDown = half(longAt1, edgeStart(v1.x), lowerStep, v1.y, v2.y, false);
    const Half lowerUp = half(longAt2, edgeStart(v2.x), lowerStep, v2.y, v1.y, true);

    auto span = [&](int32_t row, int32_t xStart, int32_t xBound) {
        if constexpr (Textured)
            spanFn(&g, row, xStart, xBound, values, deltas, usePerspective);
        else
            spanFn(&g, row, xStart, xBound, values);
    };
    const uint32_t rowBits = 11 + s;
    if (c == 0) {
        walkHalf<Textured>(g, upperDown, top, bottom, rowBits, span);
        walkHalf<Textured>(g, lowerDown, top, bottom, rowBits, span);
    } else if (c == 1) {
        walkHalf<Textured>(g, lowerDown, top, bottom, rowBits, span);
        walkHalf<Textured>(g, upperUp, top, bottom, rowBits, span);
    } else {
        walkHalf<Textured>(g, lowerUp, top, bottom, rowBits, span);
        walkHalf<Textured>(g, upperUp, top, bottom, rowBits, span);
    }
}

} // namespace

// The two forms, built once each; the members only choose the span.
void flatTriangleUntextured(GpuCoreState& g, PolyVertex* vertices, FlatSpan0 span) {
    flatTriangle<false>(g, vertices, false, span);
}
void flatTriangleTextured(GpuCoreState& g, PolyVertex* vertices, bool perspective, FlatSpan1 span) {
    flatTriangle<true>(g, vertices, perspective, span);
}

} // namespace gpu_detail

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
#define GPU_DEFINE_FLAT_TRIANGLE_(T, BM, TM, MO, ME) GPU_DEFINE_FLAT_TRIANGLE_##T(BM, TM, MO, ME)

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
constexpr bool inGridOrder() {
    for (uint32_t i = 0; i < kFlatRasterMemberCount; ++i) {
        const FlatChoice& c = kFlatChoices[i];
        if (gpuGridIndex(c.t, c.bm, c.tm, c.mo, c.me) != i) return false;
    }
    return true;
}
static_assert(sizeof kFlatChoices / sizeof kFlatChoices[0] == kFlatRasterMemberCount && inGridOrder());
} // namespace
