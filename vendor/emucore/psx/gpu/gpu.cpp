// The GPU core's life cycle, the GP0 FIFO and its dispatch, the GP1 control port, GPUSTAT and GPUREAD.
#include "emucore/psx/gpu/gpu.h"

#include "emucore/psx/gpu/gpu_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

constinit GpuCoreState GPU{};
constinit GpuBlitterFifo GPU_BlitterFIFO{};
constinit uint64_t zentrix_gpu_census[kCensusCount]{};
constinit uint64_t zentrix_gpu_register_changes = 0;
constinit uint8_t psx_gpu_rasterize_both_fields = 0;
constinit int32_t psx_gpu_dither_mode = 0;
constinit int32_t line_render_mode = 0;
constinit uint8_t psx_gpu_upscale_shift_hw = 0;

namespace {

constexpr uint32_t kClockRatioNtsc = 103896;
constexpr uint32_t kClockRatioPal = 102948;

uint32_t fifoPeek() {
    return GPU_BlitterFIFO.data[GPU_BlitterFIFO.read_pos & 31];
}

uint32_t fifoPop() {
    GpuBlitterFifo& f = GPU_BlitterFIFO;
    const uint32_t word = f.data[f.read_pos & 31];
    f.read_pos = (f.read_pos + 1) & 31;
    if (f.in_count != 0) --f.in_count;
    f.need = 0;
    return word;
}

void fifoEmpty() {
    GPU_BlitterFIFO.read_pos = 0;
    GPU_BlitterFIFO.write_pos = 0;
    GPU_BlitterFIFO.in_count = 0;
    GPU_BlitterFIFO.need = 0;
}

// The census class of each command byte when it starts (continuations count as quad halves or poly-line
// segments instead), looked up once per command rather than found by a chain of ranges.
struct CensusClasses {
    uint8_t first[256];
};
constexpr CensusClasses makeCensusClasses() {
    CensusClasses c{};
    for (uint32_t command = 0; command < 256; ++command) {
        GpuCensus k = kCensusOther;
        if (command >= 0x20 && command <= 0x3F) {
            k = kCensusPolygons;
        } else if (command >= 0x40 && command <= 0x5F) {
            k = kCensusLines;
        } else if (command >= 0x60 && command <= 0x7F) {
            k = kCensusRectangles;
        } else if (command >= 0x80 && command <= 0xDF) {
            k = kCensusTransfers;
        } else if (command == 0x02) {
            k = kCensusFills;
        } else if (command >= 0xE1 && command <= 0xE6) {
            k = kCensusDrawModes;
        } else if (command <= 0x01) {
            k = kCensusNops;
        }
        c.first[command] = static_cast<uint8_t>(k);
    }
    return c;
}
constexpr CensusClasses kCensusClasses = makeCensusClasses();

// The class counter of a command about to run (continuations count as quad halves or poly-line segments).
void countCommand(uint8_t command, bool continuation) {
    ++zentrix_gpu_census[kCensusExecuted];
    uint32_t k = kCensusClasses.first[command];
    if (continuation && k == kCensusPolygons) k = kCensusQuadHalves;
    if (continuation && k == kCensusLines) k = kCensusPolyLineSegments;
    ++zentrix_gpu_census[k];
    if (k == kCensusOther) zentrix_gpu_census[kCensusOtherLastByte] = command;
}

// The FIFO refuses a word when it already holds 16 and either a multi-word state is running or the words
// held beyond 16 have reached the allowance of the command at its head.
bool fifoRefuses() {
    const GpuBlitterFifo& f = GPU_BlitterFIFO;
    if (f.in_count < 16) return false;
    if (GPU.InCmd != kInCmdNone) return true;
    return f.in_count - 16 >= Commands[fifoPeek() >> 24].fifoAllowance;
}

[[gnu::always_inline]] inline void processFifo(uint32_t count);

// A GP0 word that does not only queue.
[[gnu::always_inline]] inline void writeGp0Unqueued(uint32_t value) {
    if (fifoRefuses()) {
        ++zentrix_gpu_census[kCensusDropped];
        return;
    }
    ++zentrix_gpu_census[kCensusAccepted];
    GpuBlitterFifo& f = GPU_BlitterFIFO;
    f.data[f.write_pos & 31] = value;
    f.write_pos = (f.write_pos + 1) & 31;
    ++f.in_count;
    if (GPU.InCmd != kInCmdVramRead) processFifo(f.in_count);
}

void writeGp0(uint32_t value) {
    if (GPU_QueueQuietWord(value)) return;
    writeGp0Unqueued(value);
}

void writeGp1(uint32_t value) {
    GpuCoreState& g = GPU;
    const uint32_t command = value >> 24;
    const uint32_t v = value & 0x00FFFFFF;
    // Counted for every GP1 write that sets a register (the port is rare, and several of its commands reach
    // the counted registers); the information request and the ignored commands change none.
    if (command <= 0x09) ++zentrix_gpu_register_changes;
    switch (command) {
    case 0x00:
        GPU_SoftReset();
        break;
    case 0x01:
        gpu_detail::resetCommandBuffer(g);
        break;
    case 0x02:
        g.IRQPending = 0;
        break;
    case 0x03:
        g.DisplayOff = v & 1;
        break;
    case 0x04:
        g.DMAControl = v & 3;
        break;
    case 0x05:
        g.DisplayFB_XStart = v & 0x3FE;
        g.DisplayFB_YStart = (v >> 10) & 0x1FF;
        ++g.displayChangeCount;
        break;
    case 0x06:
        g.HorizStart = v & 0xFFF;
        g.HorizEnd = (v >> 12) & 0xFFF;
        break;
    case 0x07:
        g.VertStart = v & 0x3FF;
        g.VertEnd = (v >> 10) & 0x3FF;
        break;
    case 0x08:
        g.DisplayMode = v & 0xFF;
        break;
    case 0x09:
        g.TexDisableAllowChange = v & 1;
        break;
    case 0x10: {
        // Information: the register answers (2-5) keep the top bits of the previous extended read buffer,
        // 7 and 8 answer a constant, and any other index leaves both buffers as they are.
        const uint32_t ex = g.DataReadBufferEx;
        uint32_t answer = 0;
        switch (v & 0xF) {
        case 2:
            answer = (ex & 0xFFF00000) | g.tww | uint32_t{g.twh} << 5 | uint32_t{g.twx} << 10 |
                     uint32_t{g.twy} << 15;
            break;
        case 3:
            answer =
                (ex & 0xFFF00000) | static_cast<uint32_t>(g.ClipX0) | static_cast<uint32_t>(g.ClipY0) << 10;
            break;
        case 4:
            answer =
                (ex & 0xFFF00000) | static_cast<uint32_t>(g.ClipX1) | static_cast<uint32_t>(g.ClipY1) << 10;
            break;
        case 5:
            answer = (ex & 0xFFC00000) | (static_cast<uint32_t>(g.OffsX) & 0x7FF) |
                     ((static_cast<uint32_t>(g.OffsY) << 11) & 0x3FF800);
            break;
        case 7:
            answer = 2;
            break;
        case 8:
            answer = 0;
            break;
        default:
            return;
        }
        g.DataReadBuffer = answer;
        g.DataReadBufferEx = answer;
        break;
    }
    default:
        break; // 0x0A-0x0F and everything above 0x10 are ignored
    }
}

uint32_t readStatus() {
    const GpuCoreState& g = GPU;
    const GpuBlitterFifo& f = GPU_BlitterFIFO;
    uint32_t s = 0;
    s |= (g.TexPageX / 64) & 0xF;
    s |= (g.TexPageY == 256 ? 1u : 0u) << 4;
    s |= (g.abr & 3) << 5;
    s |= (g.TexMode & 3) << 7;
    s |= uint32_t{g.dtd != 0} << 9;
    s |= uint32_t{g.dfe != 0} << 10;
    s |= uint32_t{g.MaskSetOR != 0} << 11;
    s |= uint32_t{g.MaskEvalAND != 0} << 12;
    s |= uint32_t{g.field == 0} << 13;
    s |= ((g.DisplayMode >> 7) & 1) << 14;
    s |= uint32_t{g.TexDisable != 0} << 15;
    s |= ((g.DisplayMode >> 6) & 1) << 16;
    s |= (g.DisplayMode & 0x3F) << 17;
    s |= uint32_t{g.DisplayOff != 0} << 23;
    s |= uint32_t{g.IRQPending != 0} << 24;
    const bool readyForWords = GPU_DMACanWrite();
    const bool readyToSend = g.InCmd == kInCmdVramRead;
    // The DMA request follows the direction: never when off, while the ring holds fewer than its 32 words
    // with direction 1, and as the ready bits 28 (to the GPU) and 27 (from it) with directions 2 and 3.
    static constexpr uint32_t kFifoWords = sizeof f.data / sizeof f.data[0];
    const uint32_t direction = g.DMAControl & 3;
    const bool request = direction == 1   ? f.in_count < kFifoWords
                         : direction == 2 ? readyForWords
                         : direction == 3 ? readyToSend
                                          : false;
    s |= uint32_t{request} << 25;
    s |= uint32_t{g.InCmd == kInCmdNone && g.DrawTimeAvail >= 0 && f.in_count == 0} << 26;
    s |= uint32_t{readyToSend} << 27;
    s |= uint32_t{readyForWords} << 28;
    s |= (g.DMAControl & 3) << 29;
    s |= (g.DisplayFB_CurLineYReadout & 1) << 31;
    return s;
}

uint32_t readData() {
    if (GPU.InCmd == kInCmdVramRead) return gpu_detail::vramReadWord(GPU);
    return GPU.DataReadBuffer;
}

} // namespace

namespace gpu_detail {

void resetCommandBuffer(GpuCoreState& g) {
    if (g.DrawTimeAvail < 0) g.DrawTimeAvail = 0;
    fifoEmpty();
    g.InCmd = kInCmdNone;
}

} // namespace gpu_detail

bool GPU_Init(bool pal, int32_t firstLine, int32_t lastLine, uint8_t upscaleShift) {
    GpuCoreState& g = GPU;
    if (upscaleShift != 0) return false;
    auto* vram = static_cast<uint16_t*>(std::calloc(kGpuVramWords, sizeof(uint16_t)));
    if (vram == nullptr) return false;
    std::free(g.GPURAM);
    g.GPURAM = vram;
    g.upscale_shift = 0;
    g.dither_upscale_shift = 0;
    g.HardwarePAL = pal ? 1 : 0;
    g.VisibleFirstLine = firstLine;
    g.VisibleLastLine = lastLine;
    g.killQuadPart = 0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int v = 0; v < 512; ++v) {
                const int value = (v + gpu_detail::dither_table[y][x]) >> 3;
                g.DitherLUT[y][x][v] = static_cast<uint8_t>(std::clamp(value, 0, 31));
            }
        }
    }
    for (int i = 0; i < 256; ++i) {
        g.SaturationTable[i] = 0;
        g.SaturationTable[256 + i] = static_cast<uint8_t>(i);
        g.SaturationTable[512 + i] = 0xFF;
    }
    GPU_RecalcClockRatio();
    return true;
}

void GPU_Destroy() {
    std::free(GPU.GPURAM);
    GPU.GPURAM = nullptr;
    GPU.frame = nullptr;
}

void GPU_RecalcClockRatio() {
    GPU.GPUClockRatio = GPU.HardwarePAL != 0 ? kClockRatioPal : kClockRatioNtsc;
}

void InvalidateTexCache(GpuCoreState* gpu) {
    // A textured polygon of another page empties the cache, so this runs for many of them: only the entries
    // filled since the last time are emptied, the rest are empty already.
    for (uint32_t w = 0; w < 4; ++w) {
        uint64_t filled = gpu->TexCacheFilled[w];
        gpu->TexCacheFilled[w] = 0;
        while (filled != 0) {
            gpu->TexCache[w * 64 + static_cast<uint32_t>(__builtin_ctzll(filled))].Tag = 0xFFFFFFFF;
            filled &= filled - 1;
        }
    }
}

void InvalidateCache(GpuCoreState* gpu) {
    gpu->CLUT_Cache_Tag = 0xFFFFFFFF;
    InvalidateTexCache(gpu);
}

void GPU_SoftReset() {
    GpuCoreState& g = GPU;
    ++zentrix_gpu_register_changes;
    g.IRQPending = 0;
    InvalidateCache(&g);
    g.DMAControl = 0;
    gpu_detail::resetCommandBuffer(g);
    g.DataReadBufferEx = 0;
    g.DisplayOff = 1;
    g.DisplayFB_XStart = 0;
    g.DisplayFB_YStart = 0;
    g.DisplayMode = 0;
    g.HorizStart = 0x200;
    g.HorizEnd = 0xC00;
    g.VertStart = 0x10;
    g.VertEnd = 0x100;
    g.dtd = 0;
    g.dfe = 0;
    g.tww = g.twh = g.twx = g.twy = 0;
    g.TexPageX = g.TexPageY = 0;
    g.SpriteFlip = 0;
    g.abr = 0;
    g.TexMode = 0;
    RecalcTexWindowStuff(&g);
    g.ClipX0 = g.ClipY0 = g.ClipX1 = g.ClipY1 = 0;
    g.OffsX = g.OffsY = 0;
    g.MaskSetOR = 0;
    g.MaskEvalAND = 0;
    g.TexDisable = 0;
    g.TexDisableAllowChange = 0;
}

void GPU_Power() {
    GpuCoreState& g = GPU;
    ++zentrix_gpu_register_changes;
    if (g.GPURAM != nullptr) std::memset(g.GPURAM, 0, kGpuVramWords * sizeof(uint16_t));
    std::memset(g.CLUT_Cache, 0, sizeof g.CLUT_Cache);
    std::memset(g.TexCache, 0xFF, sizeof g.TexCache);
    std::memset(g.TexCacheFilled, 0, sizeof g.TexCacheFilled);
    g.DataReadBuffer = 0;
    g.DataReadBufferEx = 0;
    g.InCmd = kInCmdNone;
    g.InCmd_CC = 0;
    std::memset(g.InQuad_F3Vertices, 0, sizeof g.InQuad_F3Vertices);
    g.InQuad_clut = 0;
    g.InQuad_invalidW = 0;
    g.killQuadPart = 0;
    g.InPLine_PrevPoint = LineVertex{};
    g.FBRW_X = g.FBRW_Y = g.FBRW_W = g.FBRW_H = g.FBRW_CurX = g.FBRW_CurY = 0;
    g.DisplayFB_CurYOffset = 0;
    g.DisplayFB_CurLineYReadout = 0;
    g.InVBlank = 1;
    g.LinesPerField = 263;
    g.scanline = 0;
    g.field = 0;
    g.field_ram_readout = 0;
    g.PhaseChange = 0;
    g.DotClockCounter = 0;
    g.GPUClockCounter = 0;
    g.LineClockCounter = 3212;
    g.LinePhase = 0;
    g.DrawTimeAvail = 0;
    g.frameStarted = 0;
    GPU_InvalidateScanoutCache();
    GPU_SoftReset();
}

void GPU_Write(int32_t /*timestamp*/, uint32_t address, uint32_t value) {
    value <<= (address & 3) * 8;
    if ((address & 4) != 0) {
        writeGp1(value);
    } else {
        writeGp0(value);
    }
}

uint32_t GPU_Read(int32_t /*timestamp*/, uint32_t address) {
    const uint32_t value = (address & 4) != 0 ? readStatus() : readData();
    return value >> ((address & 3) * 8);
}

void GPU_WriteDMA(uint32_t value) {
    writeGp0(value);
}

void GPU_WriteDMAUnqueued(uint32_t value) {
    writeGp0Unqueued(value);
}

uint32_t GPU_ReadDMA() {
    return readData();
}

bool GPU_DMACanWrite() {
    const GpuCoreState& g = GPU;
    const GpuBlitterFifo& f = GPU_BlitterFIFO;
    if (g.InCmd == kInCmdPolyLine || g.InCmd == kInCmdQuadHalf) return false;
    if (f.in_count == 0) return true;
    if (g.InCmd == kInCmdVramWrite || g.InCmd == kInCmdVramRead) return false;
    return f.in_count < Commands[fifoPeek() >> 24].fifoAllowance;
}

namespace {

void runCommand(uint8_t command, uint32_t needed, bool continuation);

// The FIFO step after each word the general path accepts (none during a VRAM read; a word that only queues
// skips it). It lives in this file's own namespace so that the word path takes it inline: the exported
// ProcessFIFO may be interposed in a position-independent build, which keeps the compiler from inlining it,
// and a call per word cost as much as the step itself.
[[gnu::always_inline]] inline void processFifo(uint32_t count) {
    GpuCoreState& g = GPU;
    if (count == 0 || GPU_BlitterFIFO.in_count == 0) return;
    uint8_t command = 0;
    uint32_t needed = 0;
    bool continuation = false;
    switch (g.InCmd) {
    case kInCmdPolyLine: {
        if (g.DrawTimeAvail < 0) {
            ++zentrix_gpu_census[kCensusStalled];
            return;
        }
        if ((fifoPeek() & 0xF000F000) == 0x50005000) {
            fifoPop();
            g.InCmd = kInCmdNone;
            return;
        }
        command = g.InCmd_CC;
        needed = (command & 0x10) != 0 ? 2 : 1;
        continuation = true;
        break;
    }
    case kInCmdQuadHalf:
        if (g.DrawTimeAvail < 0) {
            ++zentrix_gpu_census[kCensusStalled];
            return;
        }
        command = g.InCmd_CC;
        needed = 1 + ((command >> 2) & 1) + ((command >> 4) & 1);
        continuation = true;
        break;
    case kInCmdVramWrite:
        gpu_detail::vramWriteWord(g, fifoPop());
        return;
    case kInCmdVramRead:
        return;
    default:
        command = static_cast<uint8_t>(fifoPeek() >> 24);
        needed = Commands[command].wordCount;
        if (g.DrawTimeAvail < 0 && !Commands[command].runsWhileStalled) {
            ++zentrix_gpu_census[kCensusStalled];
            return;
        }
        break;
    }
    if (count < needed || GPU_BlitterFIFO.in_count < needed) {
        // The words up to the last one the command needs only queue: they take the quiet path. A poly-line
        // is left out, as each of its heads may be the terminator.
        if (g.InCmd != kInCmdPolyLine && needed <= 16 && count == GPU_BlitterFIFO.in_count)
            GPU_BlitterFIFO.need = needed;
        return;
    }
    runCommand(command, needed, continuation);
}

// Runs the command at the head of the FIFO once its words are in: the per-word check above stays small, and
// only a complete command pays for this frame.
[[gnu::noinline]] void runCommand(uint8_t command, uint32_t needed, bool continuation) {
    GpuCoreState& g = GPU;
    countCommand(command, continuation);
    // The command's words leave the ring in one move (the checks above hold at least `needed` of them). A
    // handler reads them where they lie unless they wrap past the ring's end: nothing writes the ring while
    // a command runs.
    GpuBlitterFifo& f = GPU_BlitterFIFO;
    const uint32_t start = f.read_pos & 31;
    const uint32_t* words = f.data + start;
    uint32_t copy[64];
    if (start + needed > 32) {
        // The ring twice over, side by side, holds the words together from `start` on: two copies of a fixed
        // size are a few vector moves, where a loop over the ring's index became a gather of every word.
        std::memcpy(copy, f.data, sizeof f.data);
        std::memcpy(copy + 32, f.data, sizeof f.data);
        words = copy + start;
    }
    f.read_pos = (start + needed) & 31;
    f.in_count -= needed;
    f.need = 0;

    const CommandRow& row = Commands[command];
    if (!continuation) {
        if (!row.runsWhileStalled)
            g.DrawTimeAvail = gpu_detail::wrapSub(g.DrawTimeAvail, gpu_detail::kDispatchCost);
        if ((command & 0xE4) == 0x24) {
            // A textured polygon applies its own texture page before its member is chosen.
            SetTPage(&g, words[(command & 0x10) != 0 ? 5 : 4] >> 16);
        } else {
            switch (command & 0xE0) {
            case 0xC0:
                gpu_detail::beginVramRead(g, words);
                return;
            case 0xA0:
                gpu_detail::beginVramWrite(g, words);
                return;
            case 0x80:
                Command_FBCopy(&g, words);
                return;
            default:
                break;
            }
        }
    }

    gpu_detail::dispatchCell(g, row, command, words);
}

} // namespace

void ProcessFIFO(uint32_t count) {
    processFifo(count);
}

uint32_t zentrix_gpu_fifo_depth() {
    return GPU_BlitterFIFO.in_count;
}

void zentrix_gpu_grant_drawtime() {
    GPU.DrawTimeAvail = kGpuDrawTimeGrant;
}

void GPU_ReplayBegin() {
    fifoEmpty();
    GPU.InCmd = kInCmdNone;
    GPU.DrawTimeAvail = 0x40000000;
}

uint16_t* GPU_get_vram() {
    return GPU.GPURAM;
}

uint32_t GPU_GetScanlineNum() {
    return GPU.scanline;
}

uint8_t GPU_get_upscale_shift() {
    return GPU.upscale_shift;
}

void GPU_set_visible_scanlines(int32_t first, int32_t last) {
    GPU.VisibleFirstLine = first;
    GPU.VisibleLastLine = last;
}

bool GPU_get_display_possibly_dirty() {
    return GPU.displayPossiblyDirty != 0;
}

void GPU_set_display_possibly_dirty(bool dirty) {
    GPU.displayPossiblyDirty = dirty ? 1 : 0;
}

uint32_t GPU_get_display_change_count() {
    return GPU.displayChangeCount;
}

void GPU_set_display_change_count(uint32_t count) {
    GPU.displayChangeCount = count;
}

void GPU_set_dither_upscale_shift(uint8_t shift) {
    GPU.dither_upscale_shift = shift;
}
