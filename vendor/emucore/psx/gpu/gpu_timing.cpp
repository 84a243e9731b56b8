// Display timing of the GPU core: GPU clocks from CPU clocks, line phases, fields, vertical blanking, the
// end-of-field request and the scanout of visible lines into the attached frame descriptor.
#include "emucore/psx/gpu/gpu.h"

#include "emucore/psx/gpu/gpu_internal.h"

#include <algorithm>

using gpu_detail::interlaced480;

namespace {

void (*endOfFieldHook)() = nullptr;

// Whether the display mode's video standard is the hardware's.
bool standardMatches(const GpuCoreState& g) {
    return ((g.DisplayMode >> 3) & 1) == g.HardwarePAL;
}

uint32_t dotDivider(uint32_t displayMode) {
    static constexpr uint32_t kDividers[4] = {10, 8, 5, 4};
    return kDividers[displayMode & 3];
}

int32_t firstScanoutLine(const GpuCoreState& g) {
    return g.VisibleFirstLine + 16 + (g.HardwarePAL != 0 ? 4 : 0);
}

// The field's rows get their widths and a blanked start when line 0 prepares the frame.
void prepareFrame(GpuCoreState& g) {
    GpuFrameDescriptor* f = g.frame;
    if (f == nullptr) return;
    const int32_t rows = std::min<int32_t>(f->height, 240 << 1);
    if (standardMatches(g)) {
        f->interlaceOn = (g.DisplayMode >> 5) & 1;
        f->interlaceField = f->interlaceOn != 0 ? g.field : 0;
        f->rectX = 0;
        f->rectY = 0;
        f->rectWidth = 0;
        f->rectHeight = 240 << f->interlaceOn;
        const int32_t used = std::min<int32_t>(f->height, f->rectHeight);
        for (int32_t r = 0; r < used; ++r) {
            f->lineWidths[r] = 2;
            uint32_t* row = f->pixels + static_cast<int64_t>(r) * f->pitch;
            for (int32_t x = 0; x < std::min<int32_t>(2, f->width); ++x)
                row[x] = 0;
        }
    } else {
        f->rectX = 0;
        f->rectY = 0;
        f->rectWidth = 384;
        f->rectHeight = 240;
        for (int32_t r = 0; r < std::min<int32_t>(rows, 240); ++r) {
            f->lineWidths[r] = 384;
            uint32_t* row = f->pixels + static_cast<int64_t>(r) * f->pitch;
            std::fill_n(row, std::min<int32_t>(384, f->width), 0u);
        }
        GPU_InvalidateScanoutCache();
    }
}

void scanoutLine(GpuCoreState& g, int32_t line) {
    GpuFrameDescriptor* f = g.frame;
    if (f == nullptr) return;
    const int32_t interlaceOn = (g.DisplayMode >> 5) & 1;
    const int32_t field = interlaceOn != 0 ? g.field : 0;
    const int32_t r = ((line - firstScanoutLine(g)) << interlaceOn) + field;
    if (r < 0 || r >= f->height || r >= static_cast<int32_t>(kGpuScanoutRows)) return;

    const int32_t d = (g.DisplayMode & 0x40) != 0 ? 7 : static_cast<int32_t>(dotDivider(g.DisplayMode));
    const int32_t lineWidth = std::min<int32_t>(2800 / d, f->width);
    int32_t start = 0;
    int32_t end = 0;
    if (g.InVBlank == 0 && g.DisplayOff == 0) {
        const auto hs = static_cast<int32_t>(g.HorizStart);
        const auto he = static_cast<int32_t>(g.HorizEnd);
        start = hs / d - 488 / d;
        end = std::min(std::max(hs, he - (hs > 937 ? 1 : 0)) / d - 488 / d, lineWidth);
    }
    const bool depth24 = (g.DisplayMode & 0x10) != 0;
    const uint8_t* source =
        reinterpret_cast<const uint8_t*>(g.GPURAM + (g.DisplayFB_CurLineYReadout & 0x1FF) * kGpuVramWidth);
    uint32_t sourceByte = 2 * g.DisplayFB_XStart;
    if (start < 0) {
        sourceByte += static_cast<uint32_t>(-start) * (depth24 ? 3 : 2);
        start = 0;
    }
    sourceByte &= 2047;
    // A late horizontal start lies past the line; its blank margin is held to the width the descriptor lets
    // the scanout write, which a descriptor narrower than the start would otherwise overrun.
    start = std::min(start, lineWidth);
    end = std::max(end, start);

    f->lineWidths[r] = 2800 / d;
    uint32_t* row = f->pixels + static_cast<int64_t>(r) * f->pitch;
    GpuScanoutRow& cached = g.scanoutRows[r];
    if (cached.valid == 0 || cached.startX != start || cached.endX != end || cached.lineWidth != lineWidth) {
        std::fill(row, row + start, 0u);
        std::fill(row + end, row + lineWidth, 0u);
    }
    if (depth24) {
        for (int32_t x = start; x < end; ++x) {
            const uint32_t red = source[sourceByte];
            const uint32_t green = source[(sourceByte + 1) & 2047];
            const uint32_t blue = source[(sourceByte + 2) & 2047];
            row[x] = red << 16 | green << 8 | blue;
            sourceByte = (sourceByte + 3) & 2047;
        }
    } else {
        // A 15-bit line starts on a whole pixel and wraps at the end of its VRAM row: it is read as at most
        // two runs of whole pixels, each a plain loop the compiler turns into vector code (a field scans
        // out some 77,000 pixels).
        const uint16_t* pixels = g.GPURAM + (g.DisplayFB_CurLineYReadout & 0x1FF) * kGpuVramWidth;
        uint32_t from = sourceByte >> 1;
        for (int32_t x = start; x < end;) {
            const int32_t run = std::min<int32_t>(end - x, static_cast<int32_t>(kGpuVramWidth - from));
            const uint16_t* in = pixels + from;
            uint32_t* out = row + x;
            for (int32_t i = 0; i < run; ++i) {
                const uint32_t p = in[i];
                out[i] = ((p & 0x1F) << 19) | (((p >> 5) & 0x1F) << 11) | (((p >> 10) & 0x1F) << 3);
            }
            x += run;
            from = 0;
        }
    }
    cached = GpuScanoutRow{start, end, lineWidth, 1};
}

void requestFieldEnd(GpuCoreState& g) {
    if (g.frameStarted != 0) PSX_RequestMLExit();
}

// What happens as a new line begins.
void lineSteps(GpuCoreState& g) {
    const bool pal = g.HardwarePAL != 0;
    if (g.scanline == (pal ? 308u : 256u)) requestFieldEnd(g);
    if (g.scanline == g.LinesPerField - 1) {
        requestFieldEnd(g);
        g.field = (g.DisplayMode & 0x20) != 0 ? g.field ^ 1 : 0;
    }
    if (g.scanline == 0) {
        g.frameStarted = 1;
        const bool interlaced = (g.DisplayMode & 0x20) != 0;
        const bool displayPal = (g.DisplayMode & 0x08) != 0;
        if (interlaced) {
            g.LinesPerField = (displayPal ? 313u : 263u) ^ g.field;
        } else {
            g.LinesPerField = displayPal ? 314u : 263u;
            g.field = 0;
        }
        prepareFrame(g);
    }
    if (g.scanline == g.VertEnd && g.InVBlank == 0) {
        if (g.scanline >= (pal ? 260u : 232u)) requestFieldEnd(g);
        g.InVBlank = 1;
        g.DisplayFB_CurYOffset = 0;
        const auto readout = static_cast<uint8_t>(interlaced480(g) ? g.field ^ 1 : 0);
        if (readout != g.field_ram_readout) ++zentrix_gpu_register_changes;
        g.field_ram_readout = readout;
    }
    if (g.scanline == g.VertStart && g.InVBlank != 0) g.InVBlank = 0;

    const uint32_t offset = interlaced480(g)
                                ? (g.InVBlank != 0 ? 0u : g.field_ram_readout) + 2 * g.DisplayFB_CurYOffset
                                : g.DisplayFB_CurYOffset;
    g.DisplayFB_CurLineYReadout = (offset + g.DisplayFB_YStart) & 0x1FF;

    const int32_t first = firstScanoutLine(g);
    const int32_t count = g.VisibleLastLine - g.VisibleFirstLine + 1;
    const auto line = static_cast<int32_t>(g.scanline);
    if (standardMatches(g) && line >= first && line < first + count) scanoutLine(g, line);

    if (g.InVBlank == 0) g.DisplayFB_CurYOffset = (g.DisplayFB_CurYOffset + 1) & 0x1FF;
}

} // namespace

void PSX_RequestMLExit() {
    if (endOfFieldHook != nullptr) endOfFieldHook();
}

void GPU_SetEndOfFieldHook(void (*hook)()) {
    endOfFieldHook = hook;
}

void GPU_ResetTS() {
    GPU.lastTimestamp = 0;
}

void GPU_StartFrame(GpuFrameDescriptor* frame) {
    // The row cache describes the surface it was written on; another surface has margins of its own.
    if (frame != GPU.frame) GPU_InvalidateScanoutCache();
    GPU.frame = frame;
    GPU.frameStarted = 0;
}

void GPU_InvalidateScanoutCache() {
    for (GpuScanoutRow& row : GPU.scanoutRows)
        row = GpuScanoutRow{};
}

void GPU_Update(uint32_t timestamp) {
    GpuCoreState& g = GPU;
    const uint32_t dt = timestamp - g.lastTimestamp;
    if (dt == 0) return;

    // The budget grows by two units per CPU clock; the device grants a full budget after every advance, so
    // the bound only keeps the sum from overflowing.
    const int64_t budget = int64_t{g.DrawTimeAvail} + 2 * int64_t{dt};
    g.DrawTimeAvail = static_cast<int32_t>(std::min<int64_t>(budget, 0x7FFFFFFF));
    if (GPU_BlitterFIFO.in_count != 0 && g.InCmd != kInCmdVramRead) ProcessFIFO(GPU_BlitterFIFO.in_count);

    const uint64_t clocks = uint64_t{dt} * g.GPUClockRatio + g.GPUClockCounter;
    g.GPUClockCounter = clocks & 0xFFFF;
    uint64_t left = clocks >> 16;
    while (left > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, g.LineClockCounter));
        left -= piece;
        g.DotClockCounter = (g.DotClockCounter + piece) % dotDivider(g.DisplayMode);
        g.LineClockCounter -= piece;
        if (g.LineClockCounter != 0) continue;
        g.LinePhase ^= 1;
        if (g.LinePhase != 0) {
            g.LineClockCounter = 200;
        } else {
            g.LineClockCounter = (g.DisplayMode & 0x08) != 0 ? 3205 : 3212 | g.PhaseChange;
            g.scanline = (g.scanline + 1) % g.LinesPerField;
            g.PhaseChange ^= 1;
            lineSteps(g);
        }
    }
    g.lastTimestamp = timestamp;
}
