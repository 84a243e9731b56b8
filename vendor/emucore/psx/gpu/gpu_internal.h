// Helpers shared by the GPU core's files and by the drawing families; not part of the core's interface.
#pragma once

#include "emucore/psx/gpu/gpu.h"

#include <cstdint>

namespace gpu_detail {

// The console's arithmetic wraps at 32 bits; signed overflow is undefined in C++, so it goes through these.
constexpr int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// The low `bits` bits of `value`, sign-extended (C++20 shifts of negative values are arithmetic).
constexpr int32_t sext(uint32_t value, unsigned bits) {
    return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits);
}

// The ordered-dither offsets by row (y & 3) and column (x & 3). GPU_Init builds the core's lookup `DitherLUT`
// from them (cell [i][j], entry v: clamp((v + dither_table[i][j]) >> 3, 0, 31)); the rasterizers read that
// lookup, and the gouraud group path, which adds the offsets lane by lane, reads them here.
inline constexpr int8_t dither_table[4][4] = {
    {-4, 0, -3, 1},
    {2, -2, 3, -1},
    {-3, 1, -4, 0},
    {3, -1, 2, -2},
};

// Draw-time units charged at the GP0 level.
inline constexpr int32_t kDispatchCost = 2;
inline constexpr int32_t kFillCost = 46;

// The pixel index of native VRAM column x (wrapped at 1024) and row y (wrapped at 512).
inline uint32_t vramIndex(uint32_t x, uint32_t y) {
    return (y & 0x1FF) * kGpuVramWidth + (x & 0x3FF);
}

inline bool interlaced480(const GpuCoreState& g) {
    return (g.DisplayMode & 0x24) == 0x24;
}

// Whether drawing leaves native row `row` alone: in an interlaced 480-line display with drawing to the shown
// field off, the rows of the field being read out are not drawn. Every drawing command tests its rows with
// this; what a left-out row still costs is each command's own affair.
inline bool rowSkipped(const GpuCoreState& g, uint32_t row) {
    return interlaced480(g) && g.dfe == 0 && ((row ^ (g.DisplayFB_YStart + g.field_ram_readout)) & 1) == 0;
}

// Whether the both-fields setting draws a row that rowSkipped leaves out: the setting is on and the row lies
// in the displayed window, 480 rows from DisplayFB_YStart, wrapping past row 511. Only the flat spans and
// the lines give way to it.
inline bool bothFieldsDraws(const GpuCoreState& g, uint32_t row) {
    if (psx_gpu_rasterize_both_fields == 0) return false;
    const uint32_t start = g.DisplayFB_YStart;
    const uint32_t end = (start + 480) & 0x1FF;
    return start <= end ? row >= start && row < end : row >= start || row < end;
}

// The columns of a triangle row's span left by the clip to the drawing area, at the core's upscale shift:
// `count` of them from `first` (none when count <= 0), whose values are taken at column `adj`, the start as
// passed plus the columns clipped off on the left. The start is read in 11 + s bits. The width and its left
// clip wrap in 32 bits; only the end's comparison with the right bound is taken in 64, since summed in 32 a
// width near 2^31 would wrap below the bound and run on through VRAM past the row.
struct SpanColumns {
    int32_t first;
    int32_t count;
    int32_t adj;
};

inline SpanColumns clipSpan(const GpuCoreState& g, int32_t xStart, int32_t xBound) {
    const uint32_t s = g.upscale_shift;
    const int32_t x = sext(static_cast<uint32_t>(xStart), 11 + s);
    const int32_t left = static_cast<int32_t>(static_cast<uint32_t>(g.ClipX0) << s);
    const int32_t d = left > x ? left - x : 0;
    const int32_t first = x + d;
    const int32_t adj = wrapAdd(xStart, d);
    int32_t w = wrapSub(xBound, adj);
    const int32_t right = static_cast<int32_t>(static_cast<uint32_t>(g.ClipX1) << s) + 1;
    if (int64_t{first} + w > right) w = right - first;
    return SpanColumns{first, w, adj};
}

// The table step of the dispatch: calls the cell of `row` that the blend row, the texture mode and the mask
// test pick, when both it and the same cell without the mask test hold a handler. Otherwise nothing runs, as
// for the commands whose rows are empty throughout, and a drawing command (0x20-0x7F) is counted. Every
// drawing cell of `Commands` holds its member; the row is an argument so that the rule holds for any table.
inline void dispatchCell(GpuCoreState& g, const CommandRow& row, uint8_t command, const uint32_t* words) {
    const uint32_t abr = g.abr & 3;
    const uint32_t mode = g.TexMode & 3;
    const CommandHandler handler = row.handlers[abr][mode + (g.MaskEvalAND != 0 ? 4 : 0)];
    if (handler != nullptr && row.handlers[abr][mode] != nullptr) [[likely]] {
        handler(&g, words);
        return;
    }
    if (command >= 0x20 && command <= 0x7F) ++zentrix_gpu_census[kCensusEmptyCell];
}

// Empties the FIFO, ends any multi-word state and lifts a negative budget to 0 (GP1 0x01).
void resetCommandBuffer(GpuCoreState& g);
// VRAM transfer setups of the dispatch (0xA0-0xBF and 0xC0-0xDF).
void beginVramWrite(GpuCoreState& g, const uint32_t* words);
void beginVramRead(GpuCoreState& g, const uint32_t* words);
// One GP0 word of a CPU-to-VRAM transfer: two pixels, low half first.
void vramWriteWord(GpuCoreState& g, uint32_t word);
// Two pixels of a VRAM-to-CPU transfer, first in the low half.
uint32_t vramReadWord(GpuCoreState& g);

} // namespace gpu_detail
