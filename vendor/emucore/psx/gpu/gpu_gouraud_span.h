// The body of the 70 gouraud span members, included by the translation units that instantiate them. The
// members are spread over several units so that none of them grows too heavy to compile: a unit picks the
// groups it builds (untextured; raw or modulated textured of one texel mode) by defining the matching
// GPU_GOURAUD_SPAN_PICK_<T><TM><MO> as `member` before it includes this file, then expands
// GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_) once.
//
// Not part of the core's interface.
#pragma once

#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cstdint>

#include <emmintrin.h>

namespace gpu_detail {

// What survives of one span after the field skip and the horizontal clip.
struct GouraudSpanFrame {
    uint32_t first; // first VRAM column drawn
    uint32_t count; // columns drawn, at least 1
    uint32_t adj;   // the column the values are taken at: the start as passed plus the columns clipped off
    uint32_t rowBase;
};

// The frame every gouraud span shares: the interlaced field skip on the native line, the clip to the drawing
// area (the start read in 11 + s bits, the values following the unwrapped start), and the line's charge,
// (2 w) >> s on the first VRAM row of a native line. False when nothing is drawn; nothing is charged then.
inline bool gouraudSpanFrame(GpuCoreState& g, int32_t y, int32_t xStart, int32_t xBound, GouraudSpanFrame& f) {
    const uint32_t s = g.upscale_shift;
    const int32_t line = y >> s;
    if (rowSkipped(g, static_cast<uint32_t>(line))) return false;
    const SpanColumns span = clipSpan(g, xStart, xBound);
    if (span.count <= 0) return false;
    f.first = static_cast<uint32_t>(span.first);
    f.count = static_cast<uint32_t>(span.count);
    f.adj = static_cast<uint32_t>(span.adj);
    f.rowBase = (static_cast<uint32_t>(y) & ((512u << s) - 1)) << (10 + s);
    if ((static_cast<uint32_t>(y) & ((1u << s) - 1)) == 0)
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, static_cast<int32_t>((2 * f.count) >> s));
    return true;
}

// A 5-bit channel from an 8-bit one and a dither offset, clamped: the lookup's entry, computed.
constexpr uint32_t ditherChannel(uint32_t c8, int32_t offset) {
    const int32_t v = (static_cast<int32_t>(c8) + offset) >> 3;
    return static_cast<uint32_t>(v < 0 ? 0 : v > 31 ? 31 : v);
}

// The group path of the untextured spans (`gouraudGroup`): eight pixels at a time in the 16-bit lanes of
// SSE2, every lane computed exactly as the per-pixel loop computes its pixel. Written with the intrinsics
// rather than left to the loop vectoriser: GCC 12 at -O3 once gave lanes 4-7 of such a loop the values of
// lanes 0-3, and without SSE4.1 it widened the clamps to 32-bit lanes of emulated minima and maxima. Each
// lane's channel is taken from the group's start value (start + k * step), so no lane depends on another;
// the lane offsets of the dither are fixed for the span, since every group starts on the same column phase.
struct GouraudGroupSteps {
    __m128i low[3];  // k * step of r, g and b for lanes k = 0..3
    __m128i high[3]; // and for lanes 4..7
    __m128i offsets; // the dither offset of each lane's column (0 without dithering)
    __m128i maskSet;
};

inline GouraudGroupSteps gouraudGroupSteps(const uint32_t step[3], const int8_t* rowOffsets, uint32_t firstColumn,
                                           uint32_t maskSet) {
    GouraudGroupSteps s;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t d = step[c];
        s.low[c] = _mm_setr_epi32(0, static_cast<int32_t>(d), static_cast<int32_t>(2 * d),
                                  static_cast<int32_t>(3 * d));
        s.high[c] = _mm_add_epi32(s.low[c], _mm_set1_epi32(static_cast<int32_t>(4 * d)));
    }
    int16_t o[4];
    for (uint32_t k = 0; k < 4; ++k)
        o[k] = rowOffsets[(firstColumn + k) & 3];
    s.offsets = _mm_setr_epi16(o[0], o[1], o[2], o[3], o[0], o[1], o[2], o[3]);
    s.maskSet = _mm_set1_epi16(static_cast<int16_t>(maskSet));
    return s;
}

// One channel of eight lanes: the 8-bit value (acc + k * step) >> 24, dithered down to 5 bits and clamped.
inline __m128i gouraudChannelLanes(uint32_t acc, __m128i low, __m128i high, __m128i offsets) {
    const __m128i a = _mm_set1_epi32(static_cast<int32_t>(acc));
    const __m128i c8 =
        _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(a, low), 24), _mm_srli_epi32(_mm_add_epi32(a, high), 24));
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(c8, offsets), 3);
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(31));
}

// blendChannel over eight lanes of 5-bit channels.
template <Blend BM>
inline __m128i blendLanes(__m128i back, __m128i fore) {
    if constexpr (BM == Blend::avg) return _mm_srli_epi16(_mm_add_epi16(back, fore), 1);
    if constexpr (BM == Blend::add) return _mm_min_epi16(_mm_add_epi16(back, fore), _mm_set1_epi16(31));
    if constexpr (BM == Blend::sub) return _mm_max_epi16(_mm_sub_epi16(back, fore), _mm_setzero_si128());
    if constexpr (BM == Blend::addq)
        return _mm_min_epi16(_mm_add_epi16(back, _mm_srli_epi16(fore, 2)), _mm_set1_epi16(31));
    return fore;
}

// Eight pixels over `back`, the pixels they replace, from the channels' start values r, gr and b.
template <Blend BM, bool ME>
[[gnu::always_inline]] inline __m128i gouraudGroup(__m128i back, uint32_t r, uint32_t gr, uint32_t b,
                                                   const GouraudGroupSteps& s) {
    __m128i cr = gouraudChannelLanes(r, s.low[0], s.high[0], s.offsets);
    __m128i cg = gouraudChannelLanes(gr, s.low[1], s.high[1], s.offsets);
    __m128i cb = gouraudChannelLanes(b, s.low[2], s.high[2], s.offsets);
    if constexpr (BM != Blend::opaque) {
        const __m128i five = _mm_set1_epi16(31);
        cr = blendLanes<BM>(_mm_and_si128(back, five), cr);
        cg = blendLanes<BM>(_mm_and_si128(_mm_srli_epi16(back, 5), five), cg);
        cb = blendLanes<BM>(_mm_and_si128(_mm_srli_epi16(back, 10), five), cb);
    }
    __m128i fore = _mm_or_si128(_mm_or_si128(cr, _mm_slli_epi16(cg, 5)), _mm_slli_epi16(cb, 10));
    fore = _mm_or_si128(fore, s.maskSet);
    if constexpr (ME) {
        const __m128i kept = _mm_srai_epi16(back, 15);
        fore = _mm_or_si128(_mm_and_si128(kept, back), _mm_andnot_si128(kept, fore));
    }
    return fore;
}

// The untextured span: r, g and b stepped per column, dithered down to 5 bits through the lookup when `dtd`
// is set, else truncated; groups of 8 pixels, then one of 4, go through the group path when neither the
// upscale shift nor the dither upscale shift is set.
template <Blend BM, int ME>
void gouraudSpanUntextured(GpuCoreState& g, int32_t y, int32_t xStart, int32_t xBound, const IValues& values,
                           const IDeltas& d) {
    GouraudSpanFrame f;
    if (!gouraudSpanFrame(g, y, xStart, xBound, f)) return;
    const uint32_t uy = static_cast<uint32_t>(y);
    uint32_t acc[3] = {values.r + f.adj * d.dr_dx + uy * d.dr_dy, values.g + f.adj * d.dg_dx + uy * d.dg_dy,
                       values.b + f.adj * d.db_dx + uy * d.db_dy};
    const uint32_t step[3] = {d.dr_dx, d.dg_dx, d.db_dx};
    const bool dither = g.dtd != 0;
    const uint32_t q = g.dither_upscale_shift;

    uint32_t j = 0;
    // Only where one VRAM pixel is one console pixel and one dither column, so that every group starts on
    // the same dither phase. Groups of 8, then one of 4 for the next 4 to 7 pixels: most of a small
    // primitive's rows are short.
    if (g.upscale_shift == 0 && q == 0 && f.count >= 4) {
        static constexpr int8_t kNoOffsets[4] = {0, 0, 0, 0};
        const GouraudGroupSteps steps =
            gouraudGroupSteps(step, dither ? dither_table[y & 3] : kNoOffsets, f.first, g.MaskSetOR & 0xFFFF);
        constexpr bool reads = BM != Blend::opaque || ME != 0;
        uint16_t* const pixels = g.GPURAM + (f.rowBase | f.first);
        for (; j + 8 <= f.count; j += 8) {
            auto* at = reinterpret_cast<__m128i*>(pixels + j);
            const __m128i back = reads ? _mm_loadu_si128(at) : _mm_setzero_si128();
            _mm_storeu_si128(at, gouraudGroup<BM, ME != 0>(back, acc[0], acc[1], acc[2], steps));
            for (uint32_t c = 0; c < 3; ++c)
                acc[c] += 8 * step[c];
        }
        if (f.count - j >= 4) {
            auto* at = reinterpret_cast<__m128i*>(pixels + j);
            const __m128i back = reads ? _mm_loadl_epi64(at) : _mm_setzero_si128();
            _mm_storel_epi64(at, gouraudGroup<BM, ME != 0>(back, acc[0], acc[1], acc[2], steps));
            for (uint32_t c = 0; c < 3; ++c)
                acc[c] += 4 * step[c];
            j += 4;
        }
    }
    const uint8_t* cells = g.DitherLUT[(y >> q) & 3][0];
    for (; j < f.count; ++j) {
        const uint32_t x = f.first + j;
        uint32_t fore;
        if (dither) {
            const uint8_t* cell = cells + 512 * ((x >> q) & 3);
            fore = cell[acc[0] >> 24] | uint32_t{cell[acc[1] >> 24]} << 5 | uint32_t{cell[acc[2] >> 24]} << 10;
        } else {
            fore = (acc[0] >> 27) | (acc[1] >> 27) << 5 | (acc[2] >> 27) << 10;
        }
        plot<false, BM, ME != 0>(g, f.rowBase | x, fore);
        for (uint32_t c = 0; c < 3; ++c)
            acc[c] += step[c];
    }
}

// The textured span: u and v (and, modulated, r, g and b) stepped per column; each pixel's texel fetched
// through the window and the cache, transparent at 0, modulated and dithered (TM 1) and traced, then
// blended, mask-tested and written.
template <Blend BM, int TM, int MO, int ME>
void gouraudSpanTextured(GpuCoreState& g, int32_t y, int32_t xStart, int32_t xBound, const IValues& values,
                         const IDeltas& d) {
    GouraudSpanFrame f;
    if (!gouraudSpanFrame(g, y, xStart, xBound, f)) return;
    const uint32_t uy = static_cast<uint32_t>(y);
    uint32_t u = values.u + f.adj * d.du_dx + uy * d.du_dy;
    uint32_t v = values.v + f.adj * d.dv_dx + uy * d.dv_dy;
    [[maybe_unused]] uint32_t r = 0, gr = 0, b = 0;
    [[maybe_unused]] const uint8_t* cells[4] = {};
    [[maybe_unused]] uint32_t q = 0;
    if constexpr (TM != 0) {
        r = values.r + f.adj * d.dr_dx + uy * d.dr_dy;
        gr = values.g + f.adj * d.dg_dx + uy * d.dg_dy;
        b = values.b + f.adj * d.db_dx + uy * d.db_dy;
        // The dither cells of this line by column & 3: all four the neutral cell when dithering is off.
        const bool dither = g.dtd != 0;
        const uint8_t* row = ditherRow(g, y, dither);
        for (uint32_t k = 0; k < 4; ++k)
            cells[k] = ditherCell(row, k, dither);
        q = g.dither_upscale_shift;
    }
    // The modulated members' trace, each member with statics of its own.
    [[maybe_unused]] auto trace = [&] {
        if constexpr (TM != 0) {
            static PixelTrace statics;
            return SpanTrace(statics, y);
        } else {
            return 0;
        }
    }();
    const uint32_t last = f.first + f.count;
    for (uint32_t x = f.first; x < last; ++x) {
        const uint32_t texel = fetchTexel<MO>(g, u >> 24, v >> 24);
        if (texel != 0) {
            uint32_t fore = texel;
            if constexpr (TM != 0) {
                const uint32_t cr = r >> 24, cg = gr >> 24, cb = b >> 24;
                fore = modulate(cells[(x >> q) & 3], texel, cr, cg, cb);
                trace.at(static_cast<int32_t>(x), texel, cr, cg, cb, fore);
            }
            plot<true, BM, ME != 0>(g, f.rowBase | x, fore);
        }
        u += d.du_dx;
        v += d.dv_dx;
        if constexpr (TM != 0) {
            r += d.dr_dx;
            gr += d.dg_dx;
            b += d.db_dx;
        }
    }
}

} // namespace gpu_detail

#define GPU_DEFINE_GOURAUD_SPAN_0(BM, TM, MO, ME)                                                            \
    void GPU_GOURAUD_SPAN_NAME(0, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,             \
                                                  int32_t xBound, const IValues& values,                     \
                                                  const IDeltas& deltas) {                                   \
        gpu_detail::gouraudSpanUntextured<gpu_detail::Blend::BM, ME>(*gpu, y, xStart, xBound, values,        \
                                                                     deltas);                                \
    }
#define GPU_DEFINE_GOURAUD_SPAN_1(BM, TM, MO, ME)                                                            \
    void GPU_GOURAUD_SPAN_NAME(1, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,             \
                                                  int32_t xBound, const IValues& values,                     \
                                                  const IDeltas& deltas) {                                   \
        gpu_detail::gouraudSpanTextured<gpu_detail::Blend::BM, TM, MO, ME>(*gpu, y, xStart, xBound, values,  \
                                                                           deltas);                          \
    }

// The groups a unit does not pick expand to nothing.
#ifndef GPU_GOURAUD_SPAN_PICK_000
#define GPU_GOURAUD_SPAN_PICK_000(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_100
#define GPU_GOURAUD_SPAN_PICK_100(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_101
#define GPU_GOURAUD_SPAN_PICK_101(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_102
#define GPU_GOURAUD_SPAN_PICK_102(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_110
#define GPU_GOURAUD_SPAN_PICK_110(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_111
#define GPU_GOURAUD_SPAN_PICK_111(member)
#endif
#ifndef GPU_GOURAUD_SPAN_PICK_112
#define GPU_GOURAUD_SPAN_PICK_112(member)
#endif
#define GPU_GOURAUD_SPAN_PICK_(T, TM, MO) GPU_GOURAUD_SPAN_PICK_##T##TM##MO
#define GPU_GOURAUD_SPAN_IF_(T, BM, TM, MO, ME)                                                              \
    GPU_GOURAUD_SPAN_PICK_(T, TM, MO)(GPU_DEFINE_GOURAUD_SPAN_##T(BM, TM, MO, ME))
