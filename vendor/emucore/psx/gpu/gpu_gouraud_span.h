// The body of the 70 gouraud span members, included by the translation units that instantiate them. The
// members are spread over several units so that none of them grows too heavy to compile: a unit picks the
// groups it builds (untextured; raw or modulated textured of one texel mode) by defining the matching
// GPU_GOURAUD_SPAN_PICK_<T><TM><MO> as `member` before it includes this file, then expands
// GPU_GOURAUD_RASTER_MEMBERS(GPU_GOURAUD_SPAN_IF_) once.
//
// Not part of the core's interface.
#pragma once

#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <cstdint>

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
    // 64-bit so that no width, however wrapped its ends, can overflow the comparison with the right bound.
    int64_t x = sext(static_cast<uint32_t>(xStart), 11 + s);
    int64_t w = wrapSub(xBound, xStart);
    const int64_t left = int64_t{g.ClipX0} << s;
    int64_t d = 0;
    if (left > x) {
        d = left - x;
        x = left;
        w -= d;
    }
    const int64_t right = (int64_t{g.ClipX1} << s) + 1;
    if (x + w > right) w = right - x;
    if (w <= 0) return false;
    f.first = static_cast<uint32_t>(x);
    f.count = static_cast<uint32_t>(w);
    f.adj = static_cast<uint32_t>(xStart) + static_cast<uint32_t>(d);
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

// The group path of the untextured spans (`DrawSpanVec_NT`): `groups` groups of G pixels from `pixel` on,
// every lane computed exactly as the per-pixel loop computes its pixel. The lane offsets of the dither are
// fixed for the span, since every group starts on the same column phase (G is a multiple of 4); the group
// path adds the lookup's offsets (`dither_table`) itself instead of gathering from the lookup. Advances the
// accumulators past the groups.
//
// Only the group's start values are carried from group to group, in scalars; each lane's values are
// computed from them (start + k * step). An earlier form carried an array of per-lane values across the
// groups, and GCC 12's loop vectoriser at -O3 gave its lanes 4-7 the values of lanes 0-3. The offsets and
// steps are copied to locals first, so that no pixel store can be taken to change them.
template <Blend BM, bool ME, uint32_t G>
inline void drawSpanVecNT(uint16_t* pixel, uint32_t groups, uint32_t acc[3], const uint32_t step[3],
                          const int8_t* rowOffsets, uint32_t firstColumn, uint32_t maskSet) {
    int32_t offset[4];
    for (uint32_t k = 0; k < 4; ++k)
        offset[k] = rowOffsets[(firstColumn + k) & 3];
    const uint32_t stepR = step[0], stepG = step[1], stepB = step[2];
    uint32_t r = acc[0], gr = acc[1], b = acc[2];
    for (uint32_t n = 0; n < groups; ++n, pixel += G) {
        for (uint32_t k = 0; k < G; ++k) {
            const int32_t o = offset[k & 3];
            uint32_t fore = ditherChannel((r + k * stepR) >> 24, o) | ditherChannel((gr + k * stepG) >> 24, o) << 5 |
                            ditherChannel((b + k * stepB) >> 24, o) << 10;
            const uint32_t back = pixel[k];
            if constexpr (BM != Blend::opaque) fore = blend<BM>(back, fore);
            fore |= maskSet;
            if constexpr (ME) fore = (back & 0x8000) != 0 ? back : fore;
            pixel[k] = static_cast<uint16_t>(fore);
        }
        r += G * stepR;
        gr += G * stepG;
        b += G * stepB;
    }
    acc[0] = r;
    acc[1] = gr;
    acc[2] = b;
}

// The untextured span: r, g and b stepped per column, dithered down to 5 bits through the lookup when `dtd`
// is set, else truncated; runs of G pixels go through the group path at upscale shift 0.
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
    constexpr uint32_t G = BM == Blend::sub ? 4 : 8;
    // Only where one VRAM pixel is one console pixel and one dither column, so that every group starts on
    // the same dither phase.
    if (g.upscale_shift == 0 && q == 0 && f.count >= G) {
        static constexpr int8_t kNoOffsets[4] = {0, 0, 0, 0};
        const int8_t* offsets = dither ? dither_table[y & 3] : kNoOffsets;
        const uint32_t groups = f.count / G;
        drawSpanVecNT<BM, ME != 0, G>(g.GPURAM + (f.rowBase | f.first), groups, acc, step, offsets, f.first,
                                      g.MaskSetOR & 0xFFFF);
        j = groups * G;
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
    [[maybe_unused]] int32_t traceX = -1;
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
        // The trace's line test is made once per span.
        const PixelTraceTarget& trace = pixelTraceTarget();
        if (trace.x >= 0 && trace.y == y) traceX = trace.x;
    }
    const uint32_t last = f.first + f.count;
    for (uint32_t x = f.first; x < last; ++x) {
        const uint32_t texel = fetchTexel<MO>(g, u >> 24, v >> 24);
        if (texel != 0) {
            uint32_t fore = texel;
            if constexpr (TM != 0) {
                const uint32_t cr = r >> 24, cg = gr >> 24, cb = b >> 24;
                fore = modulate(cells[(x >> q) & 3], texel, cr, cg, cb);
                if (static_cast<int32_t>(x) == traceX) [[unlikely]]
                    writePixelTrace(static_cast<int32_t>(x), y, texel, cr, cg, cb, fore);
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
                                                  int32_t xBound, IValues values, const IDeltas& deltas) {   \
        gpu_detail::gouraudSpanUntextured<gpu_detail::Blend::BM, ME>(*gpu, y, xStart, xBound, values,        \
                                                                     deltas);                                \
    }
#define GPU_DEFINE_GOURAUD_SPAN_1(BM, TM, MO, ME)                                                            \
    void GPU_GOURAUD_SPAN_NAME(1, BM, TM, MO, ME)(GpuCoreState * gpu, int32_t y, int32_t xStart,             \
                                                  int32_t xBound, IValues values, const IDeltas& deltas) {   \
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
