// The GPU core's "GPU" state-stream section: VRAM, the draw-mode and display registers, the FIFO, the
// multi-word command state and the display timing. A load is parsed into a staged copy of the core, checked
// and repaired there, and only then applied, so a stream that is refused changes nothing and a corrupt one
// can never leave a value that makes a later command or scanout reach outside VRAM.
#include "emucore/psx/gpu/gpu.h"

#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/state/emuss.h"

#include <cstring>
#include <memory>
#include <vector>

using gpu_detail::sext;

namespace {

constexpr uint32_t S = kStateFlagScalar;
constexpr uint32_t B = kStateFlagBool;
constexpr uint32_t W16 = kStateFlag16;
constexpr uint32_t W32 = kStateFlag32;

// The names of the three held quad vertices' fields, in stream order.
struct VertexNames {
    const char* names[10];
};

constexpr VertexNames kQuadVertexNames[3] = {
    {{"InQuad_F3Vertices[0].x", "InQuad_F3Vertices[0].y", "InQuad_F3Vertices[0].u", "InQuad_F3Vertices[0].v",
      "InQuad_F3Vertices[0].r", "InQuad_F3Vertices[0].g", "InQuad_F3Vertices[0].b",
      "InQuad_F3Vertices[0].precise[0]", "InQuad_F3Vertices[0].precise[1]",
      "InQuad_F3Vertices[0].precise[2]"}},
    {{"InQuad_F3Vertices[1].x", "InQuad_F3Vertices[1].y", "InQuad_F3Vertices[1].u", "InQuad_F3Vertices[1].v",
      "InQuad_F3Vertices[1].r", "InQuad_F3Vertices[1].g", "InQuad_F3Vertices[1].b",
      "InQuad_F3Vertices[1].precise[0]", "InQuad_F3Vertices[1].precise[1]",
      "InQuad_F3Vertices[1].precise[2]"}},
    {{"InQuad_F3Vertices[2].x", "InQuad_F3Vertices[2].y", "InQuad_F3Vertices[2].u", "InQuad_F3Vertices[2].v",
      "InQuad_F3Vertices[2].r", "InQuad_F3Vertices[2].g", "InQuad_F3Vertices[2].b",
      "InQuad_F3Vertices[2].precise[0]", "InQuad_F3Vertices[2].precise[1]",
      "InQuad_F3Vertices[2].precise[2]"}},
};

// The section's entries over a core `g`, its FIFO `f` and a native-resolution VRAM image `vram`.
std::vector<StateEntry> sectionTable(GpuCoreState& g, GpuBlitterFifo& f, uint16_t* vram) {
    std::vector<StateEntry> t = {
        {vram, kGpuVramWords * 2, W16, "&GPURAM[0][0]"},
        {&g.DMAControl, 4, S, "DMAControl"},
        {&g.ClipX0, 4, S, "ClipX0"},
        {&g.ClipY0, 4, S, "ClipY0"},
        {&g.ClipX1, 4, S, "ClipX1"},
        {&g.ClipY1, 4, S, "ClipY1"},
        {&g.OffsX, 4, S, "OffsX"},
        {&g.OffsY, 4, S, "OffsY"},
        {&g.dtd, 1, B, "dtd"},
        {&g.dfe, 1, B, "dfe"},
        {&g.MaskSetOR, 4, S, "MaskSetOR"},
        {&g.MaskEvalAND, 4, S, "MaskEvalAND"},
        {&g.TexDisable, 1, B, "TexDisable"},
        {&g.TexDisableAllowChange, 1, B, "TexDisableAllowChange"},
        {&g.tww, 1, S, "tww"},
        {&g.twh, 1, S, "twh"},
        {&g.twx, 1, S, "twx"},
        {&g.twy, 1, S, "twy"},
        {&g.TexPageX, 4, S, "TexPageX"},
        {&g.TexPageY, 4, S, "TexPageY"},
        {&g.SpriteFlip, 4, S, "SpriteFlip"},
        {&g.abr, 4, S, "abr"},
        {&g.TexMode, 4, S, "TexMode"},
        {f.data, 128, W32, "&BlitterFIFO.data[0]"},
        {&f.read_pos, 4, S, "BlitterFIFO.read_pos"},
        {&f.write_pos, 4, S, "BlitterFIFO.write_pos"},
        {&f.in_count, 4, S, "BlitterFIFO.in_count"},
        {&g.DataReadBuffer, 4, S, "DataReadBuffer"},
        {&g.DataReadBufferEx, 4, S, "DataReadBufferEx"},
        {&g.IRQPending, 1, B, "IRQPending"},
        {&g.InCmd, 1, S, "InCmd"},
        {&g.InCmd_CC, 1, S, "InCmd_CC"},
        {&g.InQuad_clut, 4, S, "InQuad_clut"},
        {&g.InQuad_invalidW, 1, B, "InQuad_invalidW"},
        {&g.killQuadPart, 4, S, "killQuadPart"},
    };
    for (int i = 0; i < 3; ++i) {
        PolyVertex& v = g.InQuad_F3Vertices[i];
        void* fields[10] = {&v.x, &v.y, &v.u,          &v.v,          &v.r,
                            &v.g, &v.b, &v.precise[0], &v.precise[1], &v.precise[2]};
        for (int k = 0; k < 10; ++k)
            t.push_back({fields[k], 4, S, kQuadVertexNames[i].names[k]});
    }
    const StateEntry rest[] = {
        {&g.InPLine_PrevPoint.x, 4, S, "InPLine_PrevPoint.x"},
        {&g.InPLine_PrevPoint.y, 4, S, "InPLine_PrevPoint.y"},
        {&g.InPLine_PrevPoint.r, 1, S, "InPLine_PrevPoint.r"},
        {&g.InPLine_PrevPoint.g, 1, S, "InPLine_PrevPoint.g"},
        {&g.InPLine_PrevPoint.b, 1, S, "InPLine_PrevPoint.b"},
        {&g.FBRW_X, 4, S, "FBRW_X"},
        {&g.FBRW_Y, 4, S, "FBRW_Y"},
        {&g.FBRW_W, 4, S, "FBRW_W"},
        {&g.FBRW_H, 4, S, "FBRW_H"},
        {&g.FBRW_CurY, 4, S, "FBRW_CurY"},
        {&g.FBRW_CurX, 4, S, "FBRW_CurX"},
        {&g.DisplayMode, 4, S, "DisplayMode"},
        {&g.DisplayOff, 1, B, "DisplayOff"},
        {&g.DisplayFB_XStart, 4, S, "DisplayFB_XStart"},
        {&g.DisplayFB_YStart, 4, S, "DisplayFB_YStart"},
        {&g.HorizStart, 4, S, "HorizStart"},
        {&g.HorizEnd, 4, S, "HorizEnd"},
        {&g.VertStart, 4, S, "VertStart"},
        {&g.VertEnd, 4, S, "VertEnd"},
        {&g.DisplayFB_CurYOffset, 4, S, "DisplayFB_CurYOffset"},
        {&g.DisplayFB_CurLineYReadout, 4, S, "DisplayFB_CurLineYReadout"},
        {&g.InVBlank, 1, B, "InVBlank"},
        {&g.LinesPerField, 4, S, "LinesPerField"},
        {&g.scanline, 4, S, "scanline"},
        {&g.field, 1, B, "field"},
        {&g.field_ram_readout, 1, B, "field_ram_readout"},
        {&g.PhaseChange, 1, B, "PhaseChange"},
        {&g.DotClockCounter, 4, S, "DotClockCounter"},
        {&g.GPUClockCounter, 8, S, "GPUClockCounter"},
        {&g.LineClockCounter, 4, S, "LineClockCounter"},
        {&g.LinePhase, 4, S, "LinePhase"},
        {&g.DrawTimeAvail, 4, S, "DrawTimeAvail"},
        {nullptr, 0, 0, nullptr},
    };
    t.insert(t.end(), std::begin(rest), std::end(rest));
    return t;
}

// Whether a multi-word state agrees with the command that set it: a poly-line's next vertex or a quad's
// second half runs the handler of its command byte with the words that continuation pops, and a handler of
// another kind would read more words than were popped.
bool continuationMatchesCommand(uint8_t inCmd, uint8_t command) {
    switch (inCmd) {
    case kInCmdPolyLine:
        return (command & 0xE8) == 0x48;
    case kInCmdQuadHalf:
        return (command & 0xE8) == 0x28;
    default:
        return true;
    }
}

bool transferCursorInside(const GpuCoreState& g) {
    return g.FBRW_H != 0 && g.FBRW_CurX >= g.FBRW_X && g.FBRW_CurX < g.FBRW_X + g.FBRW_W &&
           g.FBRW_CurY >= g.FBRW_Y && g.FBRW_CurY < g.FBRW_Y + g.FBRW_H;
}

// The load's fix-ups, then the few mends that keep a corrupt stream from crashing or stalling the core.
// Every other loaded value is used as it was stored: the commands and the scanout mask what they index by.
void mendLoadedState(GpuCoreState& g, GpuBlitterFifo& f) {
    f.read_pos &= 31;
    f.write_pos &= 31;
    f.in_count %= 33;
    // Not in the stream: the dispatch finds it again.
    f.need = 0;
    g.HorizStart &= 0xFFF;
    g.HorizEnd &= 0xFFF;
    g.DisplayFB_CurYOffset &= 0x1FF;
    g.DisplayFB_CurLineYReadout &= 0x1FF;
    g.TexPageX &= 0x3C0;
    g.TexPageY &= 0x100;
    g.abr &= 3;
    g.TexMode &= 3;
    g.ClipX0 &= 0x3FF;
    g.ClipY0 &= 0x3FF;
    g.ClipX1 &= 0x3FF;
    g.ClipY1 &= 0x3FF;
    g.OffsX = sext(static_cast<uint32_t>(g.OffsX), 11);
    g.OffsY = sext(static_cast<uint32_t>(g.OffsY), 11);
    // The window registers hold 5 bits each, as GP0 0xE2 sets them. A wider value would reach the frame
    // records' draw states, whose check then refuses the records the program sealed itself, and with them
    // every later save of this machine.
    g.tww &= 0x1F;
    g.twh &= 0x1F;
    g.twx &= 0x1F;
    g.twy &= 0x1F;

    // A quad's held vertices and a poly-line's far vertex load as stored: the quad's second pass differences
    // its vertices in wrapping arithmetic or in 64 bits, its rasterizer reads only the top byte of each colour
    // and texel value it steps, and a poly-line's next segment is measured in 64 bits and dropped when too
    // long to draw.

    // The presenter's display rectangle is made of these: at the widths GP1 gives them it lies in VRAM and
    // its height cannot overflow.
    g.DisplayFB_XStart &= 0x3FE;
    g.DisplayFB_YStart &= 0x1FF;
    g.VertStart &= 0x3FF;
    g.VertEnd &= 0x3FF;

    // A clock fraction past 16 bits would be billions of lines to run in one update (a hang), and a line
    // phase other than 0 or 1 never reaches another line, so the display would stand still for good.
    g.GPUClockCounter &= 0xFFFF;
    g.LinePhase &= 1;

    // A continuation of a command of another kind would read past the words it popped; a transfer whose
    // cursor lies outside its rectangle would reach pixels outside it, and from past its right or bottom edge
    // not end for billions of pixels, storing every later GP0 word as pixels (a write) or leaving the FIFO to
    // fill and drop them (a read). Either is ended, with the words queued for it. The draw-time budget stays
    // as saved: it only delays.
    bool consistent = continuationMatchesCommand(g.InCmd, g.InCmd_CC);
    if (g.InCmd == kInCmdVramWrite || g.InCmd == kInCmdVramRead) consistent = transferCursorInside(g);
    if (!consistent) {
        f.read_pos = f.write_pos = f.in_count = 0;
        g.InCmd = kInCmdNone;
    }
    RecalcTexWindowStuff(&g);
}

// Values no console holds, which would upset the machine if taken as they stand; a stream carrying one is
// refused. A field has 262 or 263 lines (NTSC) or 312 to 314 (PAL): another count ends the field that many
// lines in (the next field's first line sets the count again), so one far past these holds the display still
// for up to 2^32 lines, and 0 would divide by zero. The line clock never holds more than its phase: 3213
// clocks of a line, 200 of its blank; more lengthens the line by the excess, up to 2^32 clocks. The FIFO's
// count must be the distance from its read to its write position, or the dispatch runs ring words nobody
// sent. The multi-word state must be one the dispatch knows, or GPUSTAT never reads ready; and a transfer in
// progress is one its setup command could give (a corner of two 10-bit coordinates, at most 1024 x 512
// pixels): a larger one would run on for billions of pixels, storing every later GP0 word as pixels (a write)
// or leaving the FIFO to fill and drop them (a read).
bool consoleCouldHold(const GpuCoreState& g, const GpuBlitterFifo& f) {
    switch (g.LinesPerField) {
    case 262:
    case 263:
    case 312:
    case 313:
    case 314:
        break;
    default:
        return false;
    }
    if (g.LineClockCounter > (g.LinePhase != 0 ? 200u : 3213u)) return false;
    if ((f.read_pos + f.in_count) % 32 != f.write_pos) return false;
    switch (g.InCmd) {
    case kInCmdNone:
    case kInCmdPolyLine:
    case kInCmdQuadHalf:
        return true;
    case kInCmdVramWrite:
    case kInCmdVramRead:
        return g.FBRW_X < 1024 && g.FBRW_Y < 1024 && g.FBRW_W >= 1 && g.FBRW_W <= 1024 && g.FBRW_H >= 1 &&
               g.FBRW_H <= 512;
    default:
        return false;
    }
}

} // namespace

void GPU_RestoreStateP3() {
    ++zentrix_gpu_register_changes;
    mendLoadedState(GPU, GPU_BlitterFIFO);
}

int GPU_StateAction(StateStream* stream, int load, int dataOnly) {
    GpuCoreState& g = GPU;
    if (g.GPURAM == nullptr || g.upscale_shift != 0) return 0;
    if (load == 0) {
        std::vector<StateEntry> table = sectionTable(g, GPU_BlitterFIFO, g.GPURAM);
        return EMUSS_StateAction(stream, 0, dataOnly, table.data(), "GPU");
    }

    // Parse into a staged copy: entries the stream lacks keep the live values.
    auto staged = std::make_unique<GpuCoreState>(g);
    GpuBlitterFifo stagedFifo = GPU_BlitterFIFO;
    auto stagedVram = std::make_unique_for_overwrite<uint16_t[]>(kGpuVramWords);
    std::memcpy(stagedVram.get(), g.GPURAM, kGpuVramWords * sizeof(uint16_t));
    std::vector<StateEntry> table = sectionTable(*staged, stagedFifo, stagedVram.get());
    if (EMUSS_StateAction(stream, 1, dataOnly, table.data(), "GPU") == 0) return 0;
    mendLoadedState(*staged, stagedFifo);
    if (!consoleCouldHold(*staged, stagedFifo)) return 0;

    // The caches, the derived tables and the attachments are the staged copy's own, taken from the live core
    // (the texture window's terms were worked out again from the loaded registers).
    g = *staged;
    GPU_BlitterFIFO = stagedFifo;
    ++zentrix_gpu_register_changes;
    std::memcpy(g.GPURAM, stagedVram.get(), kGpuVramWords * sizeof(uint16_t));
    return 1;
}
