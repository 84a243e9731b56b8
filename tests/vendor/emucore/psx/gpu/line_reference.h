// A slow model of the line and poly-line commands (GP0 0x40-0x5F), written from the command rules rather
// than from the core: the choice of member, the decoding and placing of the vertices, the poly-line state
// between vertices, the size limit and the charges; each segment is drawn by the rasterizer model
// (RasterReference::drawLine).
#pragma once

#include "raster_reference.h"

#include <cstdint>

namespace gpu_test {

struct LineReference {
    // A poly-line waits for its next vertex (the core's InCmd 1).
    bool inProgress = false;
    uint8_t polyCommand = 0;
    LineVertex last{};

    // A whole line command (3 or 4 words) as the dispatch starts it: 2 units, then the first segment.
    void command(RasterReference& r, const uint32_t* words, uint32_t abr, bool maskEval, int32_t offsX,
                 int32_t offsY);
    // The words of one further poly-line vertex (position; or colour and position when gouraud).
    void further(RasterReference& r, const uint32_t* words, uint32_t abr, bool maskEval, int32_t offsX,
                 int32_t offsY);
    uint32_t furtherWords() const { return (polyCommand & 0x10) != 0 ? 2 : 1; }
    // Whether `word` ends a poly-line in place of a further vertex's first word.
    static bool terminator(uint32_t word) { return (word & 0xF000F000) == 0x50005000; }

private:
    void segment(RasterReference& r, uint8_t command, LineVertex a, LineVertex b, uint32_t abr,
                 bool maskEval);
};

} // namespace gpu_test
