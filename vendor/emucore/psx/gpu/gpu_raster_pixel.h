// The per-pixel steps the rasterizer families share, each family taking those it needs: the texel fetch
// through the texture window and the texture cache, modulation with dithering, the four blends, the mask
// test and write, the one-colour row in lanes, and the pixel trace. Each step is small and inline (the
// trace's reading and writing apart); blend, mask and texture mode are template parameters and the dither
// cells are looked up once per row, so these steps put no test of the drawing mode into a member's pixel
// loop. Kept lean: hundreds of members instantiate these.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_internal.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace gpu_detail {

// The blend modes in member order.
enum class Blend : uint8_t { opaque, avg, add, sub, addq };

// The native VRAM halfword (x, y) at the core's upscale shift: the top-left sample of the upscaled texel.
// Wrapped to the console's 1024 x 512, so that no coordinate a caller passes reads outside VRAM.
inline uint16_t nativeVram(const GpuCoreState& g, uint32_t x, uint32_t y) {
    const uint32_t s = g.upscale_shift;
    return g.GPURAM[(((y & 0x1FF) << s) << (10 + s)) | ((x & 0x3FF) << s)];
}

// The row half of a texel fetch: the windowed row and the row parts of the cache index and tag, which a
// rasterizer that draws a whole row at one texel row computes once.
struct TexelRow {
    uint32_t tv;
    uint32_t indexRow;
    uint32_t tagRow;
};
template <int MO>
inline TexelRow texelRow(const GpuCoreState& g, uint32_t v) {
    const uint32_t tv = (v & g.texWindowMaskY) + g.texWindowAddY;
    return TexelRow{tv, MO == 0 ? (tv & 63) << 2 : (tv & 31) << 3, tv << 10};
}

// The texture-cache entry of windowed column tu in a texel row, for texture mode MO (0 4-bit CLUT, 1 8-bit
// CLUT, 2 direct), filled from VRAM when its tag differs; a miss charges 4 units.
template <int MO>
[[gnu::always_inline]] inline const TexCacheEntry& texCacheEntry(GpuCoreState& g, const TexelRow& row,
                                                                 uint32_t tu) {
    const uint32_t hx = MO == 0 ? tu >> 2 : MO == 1 ? tu >> 1 : tu;
    const uint32_t block = hx >> 2;
    const uint32_t index = (MO == 0 ? block & 3 : block & 7) | row.indexRow;
    const uint32_t column = hx & 0x3FC;
    const uint32_t tag = row.tagRow | column;
    TexCacheEntry& entry = g.TexCache[index];
    if (entry.Tag != tag) [[unlikely]] {
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 4);
        if (g.upscale_shift == 0) {
            // At native size the four halfwords lie side by side in one VRAM row (the column is a multiple of
            // 4 below 1024), so a miss reads them as one: small primitives miss on most of their rows. The
            // row is masked as nativeVram's is, so that the read stays inside VRAM whatever the texture page
            // and window registers hold.
            std::memcpy(entry.Data, g.GPURAM + ((row.tv & 0x1FF) << 10 | column), sizeof entry.Data);
        } else {
            for (uint32_t k = 0; k < 4; ++k)
                entry.Data[k] = nativeVram(g, column | k, row.tv);
        }
        entry.Tag = tag;
        GPU_NoteTexCacheFill(&g, index);
    }
    return entry;
}

// The texel of windowed column tu in the entry that holds it. 0 is transparent.
template <int MO>
[[gnu::always_inline]] inline uint16_t entryTexel(const GpuCoreState& g, const TexCacheEntry& entry,
                                                  uint32_t tu) {
    const uint32_t hx = MO == 0 ? tu >> 2 : MO == 1 ? tu >> 1 : tu;
    const uint32_t word = entry.Data[hx & 3];
    if constexpr (MO == 0) return g.CLUT_Cache[(word >> ((tu & 3) * 4)) & 0xF];
    if constexpr (MO == 1) return g.CLUT_Cache[(word >> ((tu & 1) * 8)) & 0xFF];
    return static_cast<uint16_t>(word);
}

// The texels one cache entry holds: 16 of 4 bits, 8 of 8 or 4 direct ones, from a column divisible by that.
template <int MO>
inline constexpr uint32_t kTexelsPerEntry = MO == 0   ? 16
                                            : MO == 1 ? 8
                                                      : 4;

// One texel at 8-bit column u of a texel row through the window and the texture cache.
template <int MO>
[[gnu::always_inline]] inline uint16_t fetchRowTexel(GpuCoreState& g, const TexelRow& row, uint32_t u) {
    const uint32_t tu = (u & g.texWindowMaskX) + g.texWindowAddX;
    return entryTexel<MO>(g, texCacheEntry<MO>(g, row, tu), tu);
}

// One texel at 8-bit coordinates (u, v). Inline in every pixel loop: a span of a few pixels that called it
// spent as much on the call as on the fetch.
template <int MO>
[[gnu::always_inline]] inline uint16_t fetchTexel(GpuCoreState& g, uint32_t u, uint32_t v) {
    return fetchRowTexel<MO>(g, texelRow<MO>(g, v), u);
}

// The dither table's slices of row y (upscaled units) and, within it, of the column class c = (x >>
// dither_upscale_shift) & 3; the neutral cell (row 2, column 3) when dithering is off.
inline const uint8_t* ditherRow(const GpuCoreState& g, int32_t y, bool dither) {
    return dither ? g.DitherLUT[(y >> g.dither_upscale_shift) & 3][0] : g.DitherLUT[2][0];
}
inline const uint8_t* ditherCell(const uint8_t* row, uint32_t columnClass, bool dither) {
    return row + 512 * (dither ? columnClass : 3);
}
inline bool ditherOn(const GpuCoreState& g) {
    return g.dtd != 0 && psx_gpu_dither_mode != 2;
}

// Texel times colour (cr, cg, cb 0..255) through a dither cell; bit 15 of the texel is kept.
inline uint32_t modulate(const uint8_t* cell, uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb) {
    return cell[((texel & 0x1F) * cr) >> 4] | uint32_t{cell[(((texel >> 5) & 0x1F) * cg) >> 4]} << 5 |
           uint32_t{cell[(((texel >> 10) & 0x1F) * cb) >> 4]} << 10 | (texel & 0x8000);
}

template <Blend BM>
constexpr uint32_t blendChannel(uint32_t b, uint32_t f) {
    if constexpr (BM == Blend::avg) return (b + f) >> 1;
    if constexpr (BM == Blend::add) return b + f > 31 ? 31 : b + f;
    if constexpr (BM == Blend::sub) return b > f ? b - f : 0;
    if constexpr (BM == Blend::addq) return b + (f >> 2) > 31 ? 31 : b + (f >> 2);
    return f;
}

// Background `back` blended with foreground `fore`, channel by channel; bit 15 of the result is clear.
template <Blend BM>
constexpr uint32_t blend(uint32_t back, uint32_t fore) {
    return blendChannel<BM>(back & 0x1F, fore & 0x1F) |
           blendChannel<BM>((back >> 5) & 0x1F, (fore >> 5) & 0x1F) << 5 |
           blendChannel<BM>((back >> 10) & 0x1F, (fore >> 10) & 0x1F) << 10;
}

// Blends (textured: only a foreground with bit 15 set, which the result keeps), tests the mask (ME) and
// writes one pixel at `index`. The destination is read at most once: always for the mask test, otherwise
// only when it is blended, so a textured member without the mask test reads it for semi-transparent
// texels alone.
template <bool Textured, Blend BM, bool ME>
constexpr void plot(GpuCoreState& g, uint32_t index, uint32_t fore) {
    uint16_t* pixel = g.GPURAM + index;
    uint32_t back = 0;
    if constexpr (ME) {
        back = *pixel;
        if ((back & 0x8000) != 0) return;
    }
    if constexpr (BM != Blend::opaque) {
        if constexpr (Textured) {
            if ((fore & 0x8000) != 0) fore = blend<BM>(ME ? back : *pixel, fore) | 0x8000;
        } else {
            fore = blend<BM>(ME ? back : *pixel, fore);
        }
    }
    *pixel = static_cast<uint16_t>(fore | g.MaskSetOR);
}

// Eight (four for sub) columns of one colour at once (untextured sprites and flat triangles), in 16-bit
// lanes: the same words as the pixel step. `colour` is the 15-bit colour in every lane; `red`, `green`,
// `blue` its channels (quartered for addq).
struct FillLanes {
    __m128i colour;
    __m128i red;
    __m128i green;
    __m128i blue;
    __m128i maskSet;
};

// The lanes of a 15-bit colour for blend BM, with the mask bit `maskSet` (0 or 0x8000).
template <Blend BM>
inline FillLanes fillLanes(uint32_t colour, uint32_t maskSet) {
    const uint32_t fore = BM == Blend::addq ? (colour >> 2) & 0x1CE7 : colour;
    return FillLanes{_mm_set1_epi16(static_cast<int16_t>(colour)),
                     _mm_set1_epi16(static_cast<int16_t>(fore & 0x1F)),
                     _mm_set1_epi16(static_cast<int16_t>((fore >> 5) & 0x1F)),
                     _mm_set1_epi16(static_cast<int16_t>((fore >> 10) & 0x1F)),
                     _mm_set1_epi16(static_cast<int16_t>(maskSet & 0xFFFF))};
}

template <Blend BM, bool ME>
inline __m128i fillGroup(__m128i old, const FillLanes& k) {
    __m128i value = k.colour;
    if constexpr (BM == Blend::avg) {
        // Per channel (b + c) / 2 rounded down: the common bits plus half the differing ones.
        const __m128i halves = _mm_and_si128(_mm_xor_si128(old, k.colour), _mm_set1_epi16(0x7BDE));
        value = _mm_add_epi16(_mm_and_si128(old, k.colour), _mm_srli_epi16(halves, 1));
    } else if constexpr (BM != Blend::opaque) {
        const __m128i five = _mm_set1_epi16(0x1F);
        __m128i r = _mm_and_si128(old, five);
        __m128i gr = _mm_and_si128(_mm_srli_epi16(old, 5), five);
        __m128i b = _mm_and_si128(_mm_srli_epi16(old, 10), five);
        if constexpr (BM == Blend::sub) {
            r = _mm_subs_epu16(r, k.red);
            gr = _mm_subs_epu16(gr, k.green);
            b = _mm_subs_epu16(b, k.blue);
        } else {
            r = _mm_min_epi16(_mm_add_epi16(r, k.red), five);
            gr = _mm_min_epi16(_mm_add_epi16(gr, k.green), five);
            b = _mm_min_epi16(_mm_add_epi16(b, k.blue), five);
        }
        value = _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(gr, 5), _mm_slli_epi16(b, 10)));
    }
    value = _mm_or_si128(value, k.maskSet);
    if constexpr (ME) {
        const __m128i kept = _mm_srai_epi16(old, 15);
        value = _mm_or_si128(_mm_and_si128(kept, old), _mm_andnot_si128(kept, value));
    }
    return value;
}

// Columns x0..x1-1 of one row: whole groups through the lanes (then one of 4 after groups of 8), the rest
// pixel by pixel.
template <Blend BM, bool ME>
inline void fillRow(GpuCoreState& g, uint32_t rowBase, int32_t x0, int32_t x1, uint32_t colour,
                    const FillLanes& lanes) {
    constexpr int32_t group = BM == Blend::sub ? 4 : 8;
    int32_t x = x0;
    uint16_t* line = g.GPURAM + rowBase;
    for (; x1 - x >= group; x += group) {
        auto* at = reinterpret_cast<__m128i*>(line + x);
        if constexpr (group == 8) {
            const __m128i old = (BM != Blend::opaque || ME) ? _mm_loadu_si128(at) : _mm_setzero_si128();
            _mm_storeu_si128(at, fillGroup<BM, ME>(old, lanes));
        } else {
            _mm_storel_epi64(at, fillGroup<BM, ME>(_mm_loadl_epi64(at), lanes));
        }
    }
    if (group == 8 && x1 - x >= 4) {
        auto* at = reinterpret_cast<__m128i*>(line + x);
        _mm_storel_epi64(at, fillGroup<BM, ME>(_mm_loadl_epi64(at), lanes));
        x += 4;
    }
    for (; x < x1; ++x)
        plot<false, BM, ME>(g, rowBase | static_cast<uint32_t>(x), colour);
}

// The pixel trace of the modulated textured span members of the flat and gouraud polygons (the sprites draw
// no trace). Each member owns one of these as a static of its own and reads "ZENTRIX_PIXTRACE" on its own,
// the first time one of its pixels reaches the trace point. `pt_tx` is -2 until then, and stays -2 while the
// value's first number does not parse (the member then looks again at its next pixel); -1 when the variable
// is absent (the trace is off for that member from then on); otherwise the traced column, and `pt_ty` the
// traced row (both upscaled units).
struct PixelTrace {
    int32_t pt_tx = -2;
    int32_t pt_ty = 0;
};
// Reads the variable into a member's statics: absent sets `pt_tx` to -1; otherwise the value is scanned as
// "%d,%d", scanning stopping at the first field that does not match and a field not scanned leaving its
// static unchanged. A number beyond int32 is a field that does not match.
void readPixelTrace(PixelTrace& trace);
// Writes the trace line of a modulated textured pixel to the standard error stream.
void writePixelTrace(int32_t x, int32_t y, uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb,
                     uint32_t fore);

// The trace within one span of row y: the column traced on this row (-1 none), worked out once per span
// from the member's statics, and whether the member has still to read the variable.
class SpanTrace {
public:
    SpanTrace(PixelTrace& statics, int32_t y) : statics_(statics), y_(y) { settle(); }
    // The trace point of a drawn pixel at column x: after modulation, before the blend and the mask test.
    [[gnu::always_inline]] void at(int32_t x, uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb,
                                   uint32_t fore) {
        if (x != column_ && !unread_) [[likely]]
            return;
        if (statics_.pt_tx == -2) readPixelTrace(statics_);
        if (statics_.pt_tx >= 0 && x == statics_.pt_tx && y_ == statics_.pt_ty)
            writePixelTrace(x, y_, texel, cr, cg, cb, fore);
        settle();
    }

private:
    void settle() {
        unread_ = statics_.pt_tx == -2;
        column_ = statics_.pt_tx >= 0 && statics_.pt_ty == y_ ? statics_.pt_tx : -1;
    }
    PixelTrace& statics_;
    int32_t y_;
    int32_t column_ = -1;
    bool unread_ = false;
};

} // namespace gpu_detail
