// A slow, literal model of the GPU core's command path (the GP0 FIFO with its refusal, the dispatch lengths,
// fill, copy, both transfers, the draw-mode registers, the texture page of textured polygons, GP1, GPUSTAT
// without the timing bits, and GPUREAD), written from the rules rather than from the core, for the tests
// that feed it the words they give the core. The polygon commands (with the quad continuation) and the
// sprites draw through the polygon model, the line commands (with the poly-line continuation) through the
// line model.
#pragma once

#include "line_reference.h"
#include "polygon_reference.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace gpu_test {

struct GpuReference {
    GpuReference();

    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    std::deque<uint32_t> fifo;
    uint64_t dropped = 0;
    // The draw-time budget is negative: only the commands that run while stalled (and transfer words) run.
    bool stalled = false;

    int inCmd = 0; // 0 none, 1 a poly-line's next vertex, 2 a quad's second pass, 4 upload, 8 read-back
    uint32_t rectX = 0, rectY = 0, rectW = 0, rectH = 0, curX = 0, curY = 0;

    uint32_t texPageX = 0, texPageY = 0, abr = 0, texMode = 0, spriteFlip = 0;
    bool dtd = false, dfe = false, texDisable = false, texDisableAllowChange = false;
    uint32_t tww = 0, twh = 0, twx = 0, twy = 0;
    int32_t clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0, offsX = 0, offsY = 0;
    bool maskSet = false, maskCheck = false;

    // The polygon commands, their caches and the quad state; the registers above are handed to it for
    // each command and taken back after.
    PolygonReference poly;
    // The line commands and the poly-line state; they draw into the polygon model's rasterizer model.
    LineReference line;

    bool irq = false;
    uint32_t dmaControl = 0;
    bool displayOff = true;
    uint32_t displayX = 0, displayY = 0, displayMode = 0;
    uint32_t horizStart = 0x200, horizEnd = 0xC00, vertStart = 0x10, vertEnd = 0x100;
    uint32_t readBuffer = 0, readBufferEx = 0;

    void gp0(uint32_t word);
    void gp1(uint32_t word);
    uint32_t read();
    // GPUSTAT with bits 13 and 31 (the timing's) left out.
    uint32_t status() const;

private:
    static uint32_t wordCount(uint32_t command);
    static uint32_t allowance(uint32_t command);
    static bool runsWhileStalled(uint32_t command);
    void process();
    void pixel(uint32_t x, uint32_t y, uint16_t value);
    bool storeNext(uint16_t value);
    uint16_t loadNext(bool& done);
    void setPage(uint32_t page);
    void reset();
    void invalidateCaches();
    void toPolygonModel();
    void fromPolygonModel();
};

} // namespace gpu_test
