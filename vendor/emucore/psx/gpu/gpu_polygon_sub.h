// Routines the polygon handlers run on a decoded triangle before it is drawn: the texel offsets with the
// one-line-high texture fix, and the bounds of the polygon's texture coordinates for a renderer that
// follows the core (none does in this system, so the bounds are computed only on that path).
#pragma once

#include "emucore/psx/gpu/gpu.h"

#include <cstdint>

extern "C" {

// Sets texelOffsetU, texelOffsetV and uvAxisAligned from the first three vertices' screen and texture
// gradients (starting from their current values on a quad's second half, from 0 otherwise), and lowers v
// on the lower row of a one-line-high triangle whose v decreases downwards. `count` is not used.
void Calc_UVOffsets_Adjust_Verts(GpuCoreState* gpu, PolyVertex* vertices, uint32_t count);

void Reset_UVLimits(GpuCoreState* gpu);
void Extend_UVLimits(GpuCoreState* gpu, const PolyVertex* vertices, uint32_t count);
void Finalise_UVLimits(GpuCoreState* gpu);

} // extern "C"

// What a precise-vertex source answers for one position word.
struct PreciseVertexAnswer {
    float x; // before the drawing offset, native pixels with fraction
    float y;
    uint32_t unused;
    float w;
    uint8_t valid; // 0 marks the answer invalid
};

extern "C" {
// The precise-vertex source of the polygon handlers' precise path (taken only when gMode asks for it, which
// nothing in this system does). No precise vertex is ever known: it writes nothing and answers 0.
int32_t PVX_GetVertex(uint32_t index, const uint32_t* word, PreciseVertexAnswer* answer, int32_t, int32_t);
}
