// The GPU core: the software model of the console's GPU. One process-wide core state `GPU` with its VRAM
// (`GPURAM`, 1024 x 512 halfwords), the 32-word GP0 command FIFO `GPU_BlitterFIFO`, the 256-row command
// table `Commands` that gives each GP0 command its length and its handler (the VRAM copy and the transfers
// the dispatch starts itself), the GP1 control port, GPUSTAT and GPUREAD, the display timing with the
// scanout of visible lines, and the "GPU" state-stream section.
//
// The core is plain C-style code entered through `GPU_` functions. Only the runtime's GPU device drives it:
// the device binds one machine's state into the core, keeps the others parked as byte copies of the whole
// core (caches and VRAM included), and calls the ports.
// Drawing commands reach the generated handler families (gpu_families.h).
//
// Main thread only: the core, its globals and its VRAM belong to the thread that runs guest code.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateStream;

// One vertex of the polygon path, also held in the core for the second half of a quad.
struct PolyVertex {
    int32_t x; // columns, drawing offset added, shifted left by the upscale shift
    int32_t y;
    int32_t u; // texel coordinates, low 8 bits significant
    int32_t v;
    int32_t r; // colour, 0..255 each
    int32_t g;
    int32_t b;
    float precise[3]; // screen x, screen y and w; float(x), float(y) and 1.0 when no precise vertex is known
};

// One vertex of the line path, also held in the core between the vertices of a poly-line.
struct LineVertex {
    int32_t x;
    int32_t y;
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

// Four halfwords of one VRAM row (columns L..L+3, L divisible by 4: 16 4-bit, 8 8-bit or 4 direct texels)
// and the VRAM index of the first; a tag of all ones is an empty entry.
struct TexCacheEntry {
    uint16_t Data[4];
    uint32_t Tag;
};

// The GP0 command FIFO: a ring of 32 words.
struct GpuBlitterFifo {
    uint32_t data[32];
    uint32_t read_pos;  // 0..31
    uint32_t write_pos; // 0..31
    uint32_t in_count;  // 0..32
    // The words the FIFO must hold before the command at its head runs, as the dispatch or the quiet path
    // last found them short; 0 once anything runs, pops or resets. Not in the state stream: a load starts it
    // at 0.
    uint32_t need;
};

// What the scanout writes into: a 32-bit surface (red in bits 16-23, green 8-15, blue 0-7), the display
// rectangle and interlace flags of the field, and one width per surface row. The owner (the GPU device)
// keeps it alive while it is attached.
struct GpuFrameDescriptor {
    uint32_t* pixels;
    int32_t width;  // pixels per row that may be written
    int32_t height; // rows
    int32_t pitch;  // pixels from one row to the next
    int32_t rectX;
    int32_t rectY;
    int32_t rectWidth;
    int32_t rectHeight;
    int32_t* lineWidths; // `height` entries
    uint8_t interlaceOn;
    uint8_t interlaceField;
};

// How one surface row was last laid out, so that its blank margins are cleared only when they change.
struct GpuScanoutRow {
    int32_t startX;
    int32_t endX;
    int32_t lineWidth;
    uint8_t valid;
};

inline constexpr uint32_t kGpuVramWidth = 1024;
inline constexpr uint32_t kGpuVramHeight = 512;
inline constexpr uint32_t kGpuVramWords = kGpuVramWidth * kGpuVramHeight;
inline constexpr uint32_t kGpuScanoutRows = 576;
// The budget the device grants before each GP0 word (once before a run of words that only queue, as they
// spend none) and after every advance.
inline constexpr int32_t kGpuDrawTimeGrant = 0x20000000;

// InCmd values: the multi-word state of the GP0 path.
enum GpuInCmd : uint8_t {
    kInCmdNone = 0,
    kInCmdPolyLine = 1,  // a poly-line waits for its next vertex
    kInCmdQuadHalf = 2,  // a quad's second half waits for its fourth vertex
    kInCmdVramWrite = 4, // CPU-to-VRAM transfer in progress
    kInCmdVramRead = 8,  // VRAM-to-CPU transfer in progress
};

struct GpuCoreState {
    // Caches the drawing paths keep; none of them is in the state stream.
    uint16_t CLUT_Cache[256];
    uint32_t CLUT_Cache_Tag; // (mode << 16) | (clut & 0x7FFF) of the last CLUT step; all ones when empty
    uint32_t texWindowMaskX; // texel u maps to (u & mask) + add, counted in texels of the current mode
    uint32_t texWindowAddX;
    uint32_t texWindowMaskY;
    uint32_t texWindowAddY;
    TexCacheEntry TexCache[256];
    // One bit per entry filled since the cache was last emptied: a textured primitive of another page empties
    // it, hundreds of times a field, and the small primitives in between fill only a few entries each.
    uint64_t TexCacheFilled[4];
    uint8_t upscale_shift;        // always 0 in this system
    uint8_t dither_upscale_shift; // always 0 in this system

    // Draw-mode registers.
    int32_t ClipX0;
    int32_t ClipY0;
    int32_t ClipX1;
    int32_t ClipY1;
    int32_t OffsX;
    int32_t OffsY;
    uint8_t dtd;          // dither
    uint8_t dfe;          // draw to the displayed field
    uint32_t MaskSetOR;   // 0 or 0x8000
    uint32_t MaskEvalAND; // 0 or 0x8000
    uint8_t TexDisable;
    uint8_t TexDisableAllowChange;
    uint8_t tww; // texture window, in units of 8 texels, 0..31 each
    uint8_t twh;
    uint8_t twx;
    uint8_t twy;
    uint32_t TexPageX;   // VRAM columns: (page & 0xF) * 64
    uint32_t TexPageY;   // 0 or 256
    uint32_t SpriteFlip; // bits 12 and 13
    uint32_t abr;        // blend mode 0..3: the command table's row
    uint32_t TexMode;    // 0 4-bit CLUT, 1 8-bit CLUT, 2 and 3 15-bit direct: the command table's column

    uint32_t DMAControl;          // 0..3
    uint8_t SaturationTable[768]; // 256 zeros, 0..255, 256 times 0xFF
    uint32_t DataReadBuffer;
    uint32_t DataReadBufferEx;
    uint8_t IRQPending;

    uint8_t InCmd;    // GpuInCmd
    uint8_t InCmd_CC; // command byte of the command that set InCmd

    // Quad and poly-line state, owned by the polygon and line handlers.
    PolyVertex InQuad_F3Vertices[3];
    uint32_t InQuad_clut;
    uint8_t InQuad_invalidW;
    uint32_t killQuadPart; // bit 0 first half dropped, bit 1 second half dropped
    LineVertex InPLine_PrevPoint;

    // VRAM transfer rectangle and cursor.
    uint32_t FBRW_X;
    uint32_t FBRW_Y;
    uint32_t FBRW_W;
    uint32_t FBRW_H;
    uint32_t FBRW_CurX;
    uint32_t FBRW_CurY;

    // Display registers.
    uint32_t DisplayMode; // low 8 bits of GP1 0x08
    uint8_t DisplayOff;
    uint32_t DisplayFB_XStart;
    uint32_t DisplayFB_YStart;
    uint32_t HorizStart;
    uint32_t HorizEnd;
    uint32_t VertStart;
    uint32_t VertEnd;

    // Display timing.
    uint32_t DisplayFB_CurYOffset;      // display line within the field
    uint32_t DisplayFB_CurLineYReadout; // VRAM row being read out
    uint8_t InVBlank;
    uint32_t LinesPerField;
    uint32_t scanline;
    uint8_t field;
    uint8_t field_ram_readout;
    uint8_t PhaseChange;
    uint32_t DotClockCounter;
    uint64_t GPUClockCounter;  // 16.16 fraction carry
    uint32_t LineClockCounter; // GPU clocks left in the line phase
    uint32_t LinePhase;        // 0 active line, 1 horizontal blank
    int32_t DrawTimeAvail;     // draw-time budget in units; drawing may drive it negative

    // Configuration from GPU_Init.
    uint8_t HardwarePAL;
    int32_t VisibleFirstLine;
    int32_t VisibleLastLine;
    uint32_t GPUClockRatio; // GPU clocks per 65536 CPU clocks

    uint8_t DitherLUT[4][4][512]; // [y & 3][x & 3][value]: clamp((value + offset) >> 3, 0, 31)

    // Texture-coordinate routines of the polygon handlers (not in the state stream).
    uint16_t UVOffsetU;
    uint16_t UVOffsetV;
    uint8_t UVAxisAligned;
    uint16_t uvMinU;
    uint16_t uvMinV;
    uint16_t uvMaxU;
    uint16_t uvMaxV;
    uint32_t gMode; // precise-vertex mode word; nothing in this system sets it

    // Bookkeeping outside the state stream.
    uint8_t displayPossiblyDirty;
    uint32_t displayChangeCount;
    uint8_t frameStarted;
    GpuFrameDescriptor* frame;
    uint32_t lastTimestamp; // time base of the last update
    GpuScanoutRow scanoutRows[kGpuScanoutRows];

    uint16_t* GPURAM; // (1024 << upscale_shift) x (512 << upscale_shift) halfwords, row-major
};

// A GP0 command handler: the core and the command's words in arrival order, wordCount of them, or those of
// a quad's second half or a poly-line's next vertex.
using CommandHandler = void (*)(GpuCoreState* gpu, const uint32_t* words);

// One row of the command table, indexed by the command byte (bits 24-31 of a command's first word).
struct CommandRow {
    CommandHandler handlers[4][8]; // [abr][TexMode + 4 when MaskEvalAND is set]; a cell may be empty
    uint8_t wordCount;             // words the command needs in the FIFO
    uint8_t fifoAllowance;         // FIFO room beyond 16 words while this command heads the FIFO
    bool runsWhileStalled;         // runs, uncharged, while the draw-time budget is negative
};

// Census counters (zentrix_gpu_census), never reset.
enum GpuCensus : uint32_t {
    kCensusAccepted = 0,   // GP0 words accepted into the FIFO
    kCensusDropped = 1,    // GP0 words dropped (FIFO full)
    kCensusExecuted = 2,   // commands executed, each quad half and poly-line segment counted
    kCensusPolygons = 3,   // polygons (first pass)
    kCensusQuadHalves = 4, // quad second halves
    kCensusLines = 5,      // lines (first segment)
    kCensusPolyLineSegments = 6,
    kCensusRectangles = 7,
    kCensusTransfers = 8,      // 0x80-0xDF
    kCensusFills = 9,          // 0x02
    kCensusDrawModes = 10,     // 0xE1-0xE6
    kCensusNops = 11,          // 0x00 and 0x01
    kCensusOther = 12,         // any other command
    kCensusOtherLastByte = 13, // the last such command byte
    kCensusEmptyCell = 14,     // drawing commands (0x20-0x7F) whose table cell is empty
    kCensusStalled = 15,       // dispatches refused because the draw-time budget was negative
    kCensusCount = 16,
};

extern "C" {

extern GpuCoreState GPU;
extern GpuBlitterFifo GPU_BlitterFIFO;
extern const CommandRow Commands[256];
extern uint64_t zentrix_gpu_census[kCensusCount];
// Counts changes of the drawing registers a recorder compares (clip, offset, page, mode, blend, window, mask
// bits, texture disable and its allowance, flips, dfe) and of the display registers and field that decide the
// skipped rows; every load or wholesale replacement of the core counts too. Never reset, so an equal count
// means nothing changed in between.
extern uint64_t zentrix_gpu_register_changes;

// Settings of the core that this system never changes (all 0).
extern uint8_t psx_gpu_rasterize_both_fields;
extern int32_t psx_gpu_dither_mode;
extern int32_t line_render_mode;
extern uint8_t psx_gpu_upscale_shift_hw;

// Allocates VRAM (1024 x 512 halfwords, all 0), builds the dither lookup and the saturation tables, sets the
// clock ratio, the visible line range and the upscale shift. The core draws at native resolution only: a
// shift other than 0 is refused. False when refused or when VRAM cannot be allocated.
bool GPU_Init(bool pal, int32_t firstLine, int32_t lastLine, uint8_t upscaleShift);
void GPU_Destroy();
// Power-on state: VRAM cleared, caches emptied, every register at its reset value.
void GPU_Power();
// The GP1 0x00 reset.
void GPU_SoftReset();

// Port access: address bit 2 clear is GP0 (write) or GPUREAD (read), set is GP1 or GPUSTAT. A written value
// is shifted left by 8 x (address & 3), a read one right.
void GPU_Write(int32_t timestamp, uint32_t address, uint32_t value);
uint32_t GPU_Read(int32_t timestamp, uint32_t address);
void GPU_WriteDMA(uint32_t value);
// GPU_WriteDMA of a word that GPU_QueueQuietWord has just refused, without making that test again.
void GPU_WriteDMAUnqueued(uint32_t value);
uint32_t GPU_ReadDMA();
bool GPU_DMACanWrite();

// Executes at most one command; `count` is the FIFO's current word count.
void ProcessFIFO(uint32_t count);

uint32_t zentrix_gpu_fifo_depth();
void zentrix_gpu_grant_drawtime();

// A run of GP0 words that only queue: `words` words from the next one on (whose first word is `first`) each
// start a command, or a quad's second half, that needs more words than it, or join one that still waits for
// words after them. The FIFO takes them and nothing runs, so the port's general path, with its dispatch, is
// skipped. `need` is the words the command at the FIFO's head needs. No words under a negative budget, where
// the general path counts a stall.
struct GpuQuietRun {
    uint32_t words;
    uint32_t need;
};
inline GpuQuietRun GPU_QuietRun(uint32_t first) {
    const GpuBlitterFifo& f = GPU_BlitterFIFO;
    const GpuCoreState& g = GPU;
    if (g.DrawTimeAvail < 0) return {0, 0};
    uint32_t need = f.need;
    if (f.in_count == 0) {
        if (g.InCmd == kInCmdNone)
            need = Commands[first >> 24].wordCount;
        else if (g.InCmd == kInCmdQuadHalf)
            need = 1 + ((g.InCmd_CC >> 2) & 1u) + ((g.InCmd_CC >> 4) & 1u);
        if (need > 16) return {0, 0};
    }
    if (f.in_count + 1 >= need) return {0, 0};
    return {need - 1 - f.in_count, need};
}

// Queues the next word of a run that GPU_QuietRun found.
inline void GPU_QueueRunWord(uint32_t word, uint32_t need) {
    GpuBlitterFifo& f = GPU_BlitterFIFO;
    ++zentrix_gpu_census[kCensusAccepted];
    f.data[f.write_pos & 31] = word;
    f.write_pos = (f.write_pos + 1) & 31;
    ++f.in_count;
    f.need = need;
}

// One GP0 word that only queues, as the first of a run: false, with nothing done, for any other word.
inline bool GPU_QueueQuietWord(uint32_t word) {
    const GpuQuietRun run = GPU_QuietRun(word);
    if (run.words == 0) return false;
    GPU_QueueRunWord(word, run.need);
    return true;
}

// Empties the FIFO, ends any multi-word state and grants a large budget.
void GPU_ReplayBegin();

// Display timing: advances to `timestamp` CPU clocks after the time base; GPU_ResetTS sets the base to 0.
void GPU_Update(uint32_t timestamp);
void GPU_ResetTS();
// Attaches the frame descriptor the next field's scanout writes into and clears the frame-started flag.
void GPU_StartFrame(GpuFrameDescriptor* frame);
// Installs the end-of-field request's receiver (the GPU device); null removes it.
void GPU_SetEndOfFieldHook(void (*hook)());
// The end-of-field request: the timing calls it when a field's scanout is complete; it calls the installed
// receiver, if any.
void PSX_RequestMLExit();
void GPU_RecalcClockRatio();

// Saves (load 0) or loads the "GPU" state-stream section. A load that does not parse, or that holds what no
// console holds (a field count other than 262 to 263 or 312 to 314 lines, a line clock past its phase, FIFO
// positions that disagree with the count, an unknown multi-word state, a transfer its setup command could
// not give), changes nothing and returns 0: taken, such a value would skew the display's timing or hold it
// still for hours, run words nobody sent, or stall the command stream.
int GPU_StateAction(StateStream* stream, int load, int dataOnly);
// The repairs a load makes (the FIFO positions, the page, mode, blend, drawing area and offset, the
// horizontal range and line counters masked to their widths; the texture window, the display start and
// vertical range, the clock fraction and the line phase likewise; a multi-word state its command or cursor
// cannot continue ended; the texture window's derived values recomputed), applied to the live core.
void GPU_RestoreStateP3();

uint16_t* GPU_get_vram();
uint32_t GPU_GetScanlineNum();
uint8_t GPU_get_upscale_shift();
void GPU_set_visible_scanlines(int32_t first, int32_t last);
bool GPU_get_display_possibly_dirty();
void GPU_set_display_possibly_dirty(bool dirty);
uint32_t GPU_get_display_change_count();
void GPU_set_display_change_count(uint32_t count);
void GPU_set_dither_upscale_shift(uint8_t shift);
void GPU_InvalidateScanoutCache();

// Command handlers that are not drawing families.
void Command_FBFill(GpuCoreState* gpu, const uint32_t* words);
void Command_FBCopy(GpuCoreState* gpu, const uint32_t* words);
void Command_FBWrite(GpuCoreState* gpu, const uint32_t* words);
void Command_FBRead(GpuCoreState* gpu, const uint32_t* words);
void Command_ClearCache(GpuCoreState* gpu, const uint32_t* words);
void Command_IRQ(GpuCoreState* gpu, const uint32_t* words);
void Command_DrawMode(GpuCoreState* gpu, const uint32_t* words);
void Command_TexWindow(GpuCoreState* gpu, const uint32_t* words);
void Command_Clip0(GpuCoreState* gpu, const uint32_t* words);
void Command_Clip1(GpuCoreState* gpu, const uint32_t* words);
void Command_DrawingOffset(GpuCoreState* gpu, const uint32_t* words);
void Command_MaskSetting(GpuCoreState* gpu, const uint32_t* words);

// Applies a texture-page halfword: blend mode, texture mode, page and (when allowed) texture disable.
void SetTPage(GpuCoreState* gpu, uint32_t page);
// Recomputes the texture-window masks and offsets from the window, the page and the mode.
void RecalcTexWindowStuff(GpuCoreState* gpu);
void InvalidateTexCache(GpuCoreState* gpu);
// Notes that entry `index` of the texture cache may hold texels, so that the next emptying of the cache
// reaches it.
inline void GPU_NoteTexCacheFill(GpuCoreState* gpu, uint32_t index) {
    gpu->TexCacheFilled[(index >> 6) & 3] |= uint64_t{1} << (index & 63);
}
// Empties the CLUT cache key and the texture cache.
void InvalidateCache(GpuCoreState* gpu);

} // extern "C"
