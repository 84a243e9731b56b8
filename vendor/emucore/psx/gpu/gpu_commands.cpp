// The GP0 commands that are not drawing families: VRAM fill, copy and the CPU transfers, the cache and
// interrupt commands, and the draw-mode registers (0xE1-0xE6) with the texture page they share with the
// textured polygons. Every coordinate wraps (columns at 1024, rows at 512) and every size is masked, so no
// command reaches outside VRAM.
#include "emucore/psx/gpu/gpu.h"

#include "emucore/psx/gpu/gpu_internal.h"

#include <emmintrin.h>

#include <algorithm>

using gpu_detail::rowSkipped;
using gpu_detail::vramIndex;

namespace {

constexpr uint32_t kCopyChunk = 128;

// Stores one transfer pixel at the cursor and advances it; false once the rectangle is complete.
bool storeTransferPixel(GpuCoreState& g, uint16_t pixel) {
    uint16_t& dest = g.GPURAM[vramIndex(g.FBRW_CurX, g.FBRW_CurY)];
    if (g.MaskEvalAND == 0 || (dest & 0x8000) == 0) dest = static_cast<uint16_t>(pixel | g.MaskSetOR);
    if (++g.FBRW_CurX == g.FBRW_X + g.FBRW_W) {
        g.FBRW_CurX = g.FBRW_X;
        if (++g.FBRW_CurY == g.FBRW_Y + g.FBRW_H) return false;
    }
    return true;
}

uint16_t loadTransferPixel(GpuCoreState& g, bool& done) {
    const uint16_t pixel = g.GPURAM[vramIndex(g.FBRW_CurX, g.FBRW_CurY)];
    if (++g.FBRW_CurX == g.FBRW_X + g.FBRW_W) {
        g.FBRW_CurX = g.FBRW_X;
        if (++g.FBRW_CurY == g.FBRW_Y + g.FBRW_H) done = true;
    }
    return pixel;
}

void transferRectangle(GpuCoreState& g, const uint32_t* words, uint32_t heightMask) {
    g.FBRW_X = words[1] & 0x3FF;
    g.FBRW_Y = (words[1] >> 16) & 0x3FF;
    g.FBRW_W = words[2] & 0x3FF;
    if (g.FBRW_W == 0) g.FBRW_W = 1024;
    g.FBRW_H = (words[2] >> 16) & heightMask;
    g.FBRW_CurX = g.FBRW_X;
    g.FBRW_CurY = g.FBRW_Y;
    InvalidateTexCache(&g);
}

} // namespace

namespace gpu_detail {

void beginVramWrite(GpuCoreState& g, const uint32_t* words) {
    transferRectangle(g, words, 0x1FF);
    if (g.FBRW_H == 0) g.FBRW_H = 512;
    g.InCmd = kInCmdVramWrite;
    g.InCmd_CC = static_cast<uint8_t>(words[0] >> 24);
}

void beginVramRead(GpuCoreState& g, const uint32_t* words) {
    transferRectangle(g, words, 0x3FF);
    if (g.FBRW_H > 512) g.FBRW_H &= 0x1FF;
    if (g.FBRW_H == 0) return;
    g.InCmd = kInCmdVramRead;
    g.InCmd_CC = static_cast<uint8_t>(words[0] >> 24);
}

void vramWriteWord(GpuCoreState& g, uint32_t word) {
    if (!storeTransferPixel(g, static_cast<uint16_t>(word)) ||
        !storeTransferPixel(g, static_cast<uint16_t>(word >> 16))) {
        g.InCmd = kInCmdNone;
    }
}

uint32_t vramReadWord(GpuCoreState& g) {
    // Every read takes two pixels from the cursor: a rectangle of an odd size ends in the low half, and the
    // high half holds the pixel at the cursor past its end.
    bool done = false;
    uint32_t word = loadTransferPixel(g, done);
    word |= uint32_t{loadTransferPixel(g, done)} << 16;
    if (done) g.InCmd = kInCmdNone;
    g.DataReadBufferEx = word;
    return word;
}

} // namespace gpu_detail

void Command_FBFill(GpuCoreState* gpu, const uint32_t* words) {
    GpuCoreState& g = *gpu;
    const uint32_t c = words[0];
    const auto colour = static_cast<uint16_t>(((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00));
    const uint32_t x = words[1] & 0x3F0;
    const uint32_t y = (words[1] >> 16) & 0xFFFF;
    const uint32_t width = ((words[2] & 0x3FF) + 15) & ~15u;
    const uint32_t height = (words[2] >> 16) & 0x1FF;
    g.DrawTimeAvail = gpu_detail::wrapSub(g.DrawTimeAvail, gpu_detail::kFillCost);
    // The field skip's terms and the row charge are the same for every row.
    const bool skips = rowSkipped(g, 0) || rowSkipped(g, 1);
    const uint32_t skippedParity = rowSkipped(g, 1) ? 1 : 0;
    const int32_t rowCharge = static_cast<int32_t>((width >> 3) + 9);
    // At most two runs: up to the right edge, then from column 0. Both start on a column divisible by 16 and
    // are whole blocks of 16, which two vector stores write.
    const uint32_t first = std::min(width, kGpuVramWidth - x);
    const __m128i lanes = _mm_set1_epi16(static_cast<int16_t>(colour));
    auto fill = [&lanes](uint16_t* at, uint32_t count) {
        for (uint32_t k = 0; k < count; k += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k), lanes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k + 8), lanes);
        }
    };
    int32_t budget = g.DrawTimeAvail;
    for (uint32_t i = 0; i < height; ++i) {
        const uint32_t row = (y + i) & 0x1FF;
        if (skips && (row & 1) == skippedParity) continue; // a left-out row costs nothing
        budget = gpu_detail::wrapSub(budget, rowCharge);
        uint16_t* line = g.GPURAM + row * kGpuVramWidth;
        fill(line + x, first);
        fill(line, width - first);
    }
    g.DrawTimeAvail = budget;
}

void Command_FBCopy(GpuCoreState* gpu, const uint32_t* words) {
    GpuCoreState& g = *gpu;
    const uint32_t srcX = words[1] & 0x3FF;
    const uint32_t srcY = (words[1] >> 16) & 0x1FF;
    const uint32_t dstX = words[2] & 0x3FF;
    const uint32_t dstY = (words[2] >> 16) & 0x1FF;
    uint32_t width = words[3] & 0x3FF;
    uint32_t height = (words[3] >> 16) & 0x1FF;
    if (width == 0) width = 1024;
    if (height == 0) height = 512;
    InvalidateTexCache(&g);
    g.DrawTimeAvail = gpu_detail::wrapSub(g.DrawTimeAvail, static_cast<int32_t>(width * height * 2));
    uint16_t chunk[kCopyChunk];
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* srcRow = g.GPURAM + ((srcY + y) & 0x1FF) * kGpuVramWidth;
        uint16_t* dstRow = g.GPURAM + ((dstY + y) & 0x1FF) * kGpuVramWidth;
        for (uint32_t x = 0; x < width; x += kCopyChunk) {
            const uint32_t n = std::min(kCopyChunk, width - x);
            // The whole chunk is read before any of it is written.
            for (uint32_t k = 0; k < n; ++k)
                chunk[k] = srcRow[(srcX + x + k) & 0x3FF];
            for (uint32_t k = 0; k < n; ++k) {
                uint16_t& dest = dstRow[(dstX + x + k) & 0x3FF];
                if (g.MaskEvalAND == 0 || (dest & 0x8000) == 0)
                    dest = static_cast<uint16_t>(chunk[k] | g.MaskSetOR);
            }
        }
    }
}

void Command_FBWrite(GpuCoreState* gpu, const uint32_t* words) {
    gpu_detail::beginVramWrite(*gpu, words);
}

void Command_FBRead(GpuCoreState* gpu, const uint32_t* words) {
    gpu_detail::beginVramRead(*gpu, words);
}

void Command_ClearCache(GpuCoreState* gpu, const uint32_t* /*words*/) {
    InvalidateCache(gpu);
}

void Command_IRQ(GpuCoreState* gpu, const uint32_t* /*words*/) {
    // The GPU's interrupt line is not wired to the machine here: GPUSTAT bit 24 is its only trace.
    gpu->IRQPending = 1;
}

void RecalcTexWindowStuff(GpuCoreState* gpu) {
    GpuCoreState& g = *gpu;
    const uint32_t mode = g.TexMode & 3;
    const uint32_t pageShift = mode == 3 ? 0 : 2 - mode;
    g.texWindowMaskX = ~(uint32_t{g.tww} << 3);
    g.texWindowAddX = (g.TexPageX << pageShift) + ((uint32_t{g.twx} & g.tww) << 3);
    g.texWindowMaskY = ~(uint32_t{g.twh} << 3);
    g.texWindowAddY = g.TexPageY + ((uint32_t{g.twy} & g.twh) << 3);
}

void SetTPage(GpuCoreState* gpu, uint32_t page) {
    GpuCoreState& g = *gpu;
    // Most textured polygons repeat the page in force, and only a change is counted.
    const uint32_t before = g.abr | g.TexMode << 2 | g.TexPageX << 4 | g.TexPageY << 14 | uint32_t{g.TexDisable} << 24;
    g.abr = (page >> 5) & 3;
    const uint32_t mode = (page >> 7) & 3;
    const uint32_t pageX = (page & 0xF) * 64;
    const uint32_t pageY = (page & 0x10) != 0 ? 256 : 0;
    if (((mode == 0) != (g.TexMode == 0)) || pageX != g.TexPageX || pageY != g.TexPageY)
        InvalidateTexCache(&g);
    if (g.TexDisableAllowChange != 0) {
        const uint8_t disable = (page >> 11) & 1;
        if (disable != g.TexDisable) InvalidateTexCache(&g);
        g.TexDisable = disable;
    }
    g.TexPageX = pageX;
    g.TexPageY = pageY;
    g.TexMode = mode;
    if ((g.abr | g.TexMode << 2 | g.TexPageX << 4 | g.TexPageY << 14 | uint32_t{g.TexDisable} << 24) != before)
        ++zentrix_gpu_register_changes;
    RecalcTexWindowStuff(&g);
}

void Command_DrawMode(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    GpuCoreState& g = *gpu;
    const uint32_t w = words[0];
    SetTPage(&g, w & 0xFFFF);
    // The console clears the texture-disable bit on a draw-mode write that may not change it; a
    // polygon's page attribute leaves it alone.
    if (g.TexDisableAllowChange == 0 && g.TexDisable != 0) {
        InvalidateTexCache(&g);
        g.TexDisable = 0;
    }
    g.SpriteFlip = w & 0x3000;
    g.dtd = (w >> 9) & 1;
    g.dfe = (w >> 10) & 1;
    if (g.dfe != 0) g.displayPossiblyDirty = 1;
}

void Command_TexWindow(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    GpuCoreState& g = *gpu;
    const uint32_t w = words[0];
    g.tww = w & 0x1F;
    g.twh = (w >> 5) & 0x1F;
    g.twx = (w >> 10) & 0x1F;
    g.twy = (w >> 15) & 0x1F;
    RecalcTexWindowStuff(&g);
}

void Command_Clip0(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    gpu->ClipX0 = static_cast<int32_t>(words[0] & 0x3FF);
    gpu->ClipY0 = static_cast<int32_t>((words[0] >> 10) & 0x3FF);
}

void Command_Clip1(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    gpu->ClipX1 = static_cast<int32_t>(words[0] & 0x3FF);
    gpu->ClipY1 = static_cast<int32_t>((words[0] >> 10) & 0x3FF);
}

void Command_DrawingOffset(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    gpu->OffsX = gpu_detail::sext(words[0], 11);
    gpu->OffsY = gpu_detail::sext(words[0] >> 11, 11);
}

void Command_MaskSetting(GpuCoreState* gpu, const uint32_t* words) {
    ++zentrix_gpu_register_changes;
    gpu->MaskSetOR = (words[0] & 1) << 15;
    gpu->MaskEvalAND = (words[0] & 2) << 14;
}
