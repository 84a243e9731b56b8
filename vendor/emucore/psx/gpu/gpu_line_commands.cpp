// The 40 line command members (GP0 0x40-0x5F): single segments and poly-lines, flat or gouraud. One body per
// (poly-line, shading) form; each member binds it to the rasterizer of its own shading, blend and mask
// letters, so no member tests its mode while it runs.
//
// A poly-line's first segment arrives as a whole command; every further vertex comes as its own call from
// the FIFO (one word flat, colour and position gouraud) while InCmd says a poly-line is in progress, and the
// FIFO itself takes out the terminator word that ends it.
#include "emucore/psx/gpu/gpu_line.h"

#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/rhi/rhi_intf.h"

namespace gpu_detail {
namespace {

// Units every segment costs on entry, first or further; the rasterizer adds two per step.
constexpr int32_t kLineSegmentCost = 16;

// A position word: 11-bit signed coordinates, then the drawing offset as a plain sum.
void placeLineVertex(const GpuCoreState& g, uint32_t word, LineVertex& v) {
    v.x = sext(word & 0x7FF, 11) + g.OffsX;
    v.y = sext((word >> 16) & 0x7FF, 11) + g.OffsY;
}

void lineColour(uint32_t word, LineVertex& v) {
    v.r = static_cast<uint8_t>(word);
    v.g = static_cast<uint8_t>(word >> 8);
    v.b = static_cast<uint8_t>(word >> 16);
}

template <int P, int G>
[[gnu::noinline]] void lineCommand(GpuCoreState& g, const uint32_t* words, LineRaster raster) {
    g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, kLineSegmentCost);
    LineVertex v[2];
    uint32_t next = 0;
    const bool further = P != 0 && g.InCmd == kInCmdPolyLine;
    if (further) {
        v[0] = g.InPLine_PrevPoint;
    } else {
        lineColour(words[0], v[0]);
        placeLineVertex(g, words[1], v[0]);
        next = 2;
    }
    if constexpr (G != 0) {
        lineColour(words[next], v[1]);
        placeLineVertex(g, words[next + 1], v[1]);
    } else {
        v[1].r = v[0].r;
        v[1].g = v[0].g;
        v[1].b = v[0].b;
        placeLineVertex(g, words[next], v[1]);
    }
    if constexpr (P != 0) {
        // Before the size test: a dropped segment still moves the poly-line on to its far vertex.
        g.InPLine_PrevPoint = v[1];
        if (!further) {
            g.InCmd = kInCmdPolyLine;
            g.InCmd_CC = static_cast<uint8_t>(words[0] >> 24);
        }
    }
    // In 64 bits: a poly-line's far vertex loaded from a saved state is taken as stored, and may lie anywhere
    // in 32 bits.
    const int64_t dx = int64_t{v[1].x} - v[0].x;
    const int64_t dy = int64_t{v[1].y} - v[0].y;
    if (dx > 1023 || dx < -1023 || dy > 511 || dy < -511) return;
    if (rhi_type != 0) return; // rhi_intf_has_software_renderer, read in place
    raster(&g, v);
}

} // namespace
} // namespace gpu_detail

#define GPU_DEFINE_LINE_MEMBER_(P, G, BM, ME)                                                                \
    void GPU_LINE_NAME(P, G, BM, ME)(GpuCoreState * gpu, const uint32_t* words) {                            \
        gpu_detail::lineCommand<P, G>(*gpu, words, &GPU_LINE_RASTER_NAME(G, BM, ME));                        \
    }

extern "C" {
GPU_LINE_MEMBERS(GPU_DEFINE_LINE_MEMBER_)
}
