// The 70 flat span members: one row of a flat triangle, clipped to the drawing area, charged and written
// (an untextured row of 4 or more columns at upscale shift 0 through the fill's lanes, the rest pixel by
// pixel). One body, instantiated per row of GPU_FLAT_RASTER_MEMBERS.
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cstdint>
#include <type_traits>

namespace gpu_detail {
namespace {

// Float to texel coordinate with the fraction dropped; a value an int cannot hold (a NaN of a degenerate
// w among them) reads as 0 rather than being undefined.
inline uint32_t texelOf(float value) {
    if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
    return static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFF;
}

template <int T, Blend BM, int TM, int MO, int ME>
void flatSpan(GpuCoreState& g, int32_t y, int32_t xStart, int32_t xBound, const IValues& values,
              const IDeltas* deltas, bool perspective) {
    const uint32_t s = g.upscale_shift;
    const int32_t ys = y >> s;
    // A row of the shown field that the both-fields setting draws anyway is drawn but not charged. A row
    // that wraps into the drawing area may be negative: taken unsigned it lies within a window that wraps
    // past row 511 and outside one that does not, as it does taken signed.
    const bool skippedParity = rowSkipped(g, static_cast<uint32_t>(ys));
    if (skippedParity && !bothFieldsDraws(g, static_cast<uint32_t>(ys))) return;

    const SpanColumns span = clipSpan(g, xStart, xBound);
    if (span.count <= 0) return;

    if ((y & ((1 << s) - 1)) == 0 && !skippedParity) {
        const uint32_t uw = static_cast<uint32_t>(span.count);
        const uint32_t cost = T != 0                           ? (2 * uw) >> s
                              : BM == Blend::opaque && ME == 0 ? uw >> s
                                                               : (uw + ((uw + 1) >> 1)) >> s;
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, static_cast<int32_t>(cost));
    }

    const uint32_t cr = values.r >> 24;
    const uint32_t cg = values.g >> 24;
    const uint32_t cb = values.b >> 24;
    const uint32_t rowBase = (static_cast<uint32_t>(y) & ((512u << s) - 1)) << (10 + s);
    const uint32_t first = static_cast<uint32_t>(span.first);
    const uint32_t last = first + static_cast<uint32_t>(span.count);

    if constexpr (T == 0) {
        const uint32_t fore = (cr >> 3) | (cg >> 3) << 5 | (cb >> 3) << 10;
        if (s == 0 && last - first >= 4) {
            // One colour along the row: the fill's lanes, as an untextured sprite's row.
            fillRow<BM, ME != 0>(g, rowBase, static_cast<int32_t>(first), static_cast<int32_t>(last), fore,
                                 fillLanes<BM>(fore, g.MaskSetOR));
            return;
        }
        for (uint32_t px = first; px < last; ++px)
            plot<false, BM, ME != 0>(g, rowBase | px, fore);
    } else {
        const IDeltas& d = *deltas;
        const uint32_t uxi = static_cast<uint32_t>(span.adj);
        const uint32_t uy = static_cast<uint32_t>(y);
        uint32_t u = values.u + d.du_dx * uxi + d.du_dy * uy;
        uint32_t v = values.v + d.dv_dx * uxi + d.dv_dy * uy;
        float invw = 0.0f;
        float uwq = 0.0f;
        float vwq = 0.0f;
        if (perspective) {
            const float fx = static_cast<float>(span.adj);
            const float fy = static_cast<float>(y);
            invw = values.invw + (fx * d.dinvw_dx + fy * d.dinvw_dy);
            uwq = values.uw + (fx * d.duw_dx + fy * d.duw_dy);
            vwq = values.vw + (fx * d.dvw_dx + fy * d.dvw_dy);
        }
        // The dither cells of this row by column & 3: all four the neutral cell when dithering is off.
        const bool dither = ditherOn(g);
        const uint8_t* dRow = ditherRow(g, y, dither);
        const uint8_t* cells[4];
        for (uint32_t k = 0; k < 4; ++k)
            cells[k] = ditherCell(dRow, k, dither);
        // The modulated members' trace, each member with statics of its own.
        [[maybe_unused]] auto trace = [&] {
            if constexpr (TM != 0) {
                static PixelTrace statics;
                return SpanTrace(statics, y);
            } else {
                return 0;
            }
        }();
        const float half = 0.5f / static_cast<float>(1u << s);
        // The perspective path is its own loop, so the affine loop carries no test of it.
        auto pixels = [&](auto perspectiveLoop) {
            for (uint32_t px = first; px < last; ++px) {
                uint32_t uc = u >> 24;
                uint32_t vc = v >> 24;
                if constexpr (decltype(perspectiveLoop)::value) {
                    if (invw > 1e-6f) {
                        const float q = 1.0f / invw;
                        float uf = uwq * q + half;
                        float vf = vwq * q + half;
                        uf = uf < d.min_u ? d.min_u : uf > d.max_u ? d.max_u : uf;
                        vf = vf < d.min_v ? d.min_v : vf > d.max_v ? d.max_v : vf;
                        uc = texelOf(uf);
                        vc = texelOf(vf);
                    }
                    invw += d.dinvw_dx;
                    uwq += d.duw_dx;
                    vwq += d.dvw_dx;
                }
                const uint32_t texel = fetchTexel<MO>(g, uc, vc);
                if (texel != 0) {
                    uint32_t fore = texel;
                    if constexpr (TM != 0) {
                        fore = modulate(cells[(px >> g.dither_upscale_shift) & 3], texel, cr, cg, cb);
                        trace.at(static_cast<int32_t>(px), texel, cr, cg, cb, fore);
                    }
                    plot<true, BM, ME != 0>(g, rowBase | px, fore);
                }
                u += d.du_dx;
                v += d.dv_dx;
            }
        };
        if (perspective)
            pixels(std::true_type{});
        else
            pixels(std::false_type{});
    }
}

} // namespace
} // namespace gpu_detail

#define GPU_DEFINE_FLAT_SPAN_0(BM, TM, MO, ME)                                                               \
    void GPU_FLAT_SPAN_NAME(0, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,                \
                                               int32_t xBound, const IValues& values) {                      \
        gpu_detail::flatSpan<0, gpu_detail::Blend::BM, TM, MO, ME>(*gpu, y, xStart, xBound, values, nullptr, \
                                                                   false);                                   \
    }
#define GPU_DEFINE_FLAT_SPAN_1(BM, TM, MO, ME)                                                               \
    void GPU_FLAT_SPAN_NAME(1, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,                \
                                               int32_t xBound, const IValues& values, const IDeltas& deltas, \
                                               bool perspective) {                                           \
        gpu_detail::flatSpan<1, gpu_detail::Blend::BM, TM, MO, ME>(*gpu, y, xStart, xBound, values, &deltas, \
                                                                   perspective);                             \
    }
#define GPU_DEFINE_FLAT_SPAN_(T, BM, TM, MO, ME) GPU_DEFINE_FLAT_SPAN_##T(BM, TM, MO, ME)

extern "C" {
GPU_FLAT_RASTER_MEMBERS(GPU_DEFINE_FLAT_SPAN_)
}
