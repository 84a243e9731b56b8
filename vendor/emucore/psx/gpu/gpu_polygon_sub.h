// Routines the polygon handlers run on a decoded triangle before it is drawn: the texel offsets with the
// one-line-high texture fix, the line hacks, and the bounds of the polygon's texture coordinates for a
// renderer that follows the core (none does in this system, so the bounds are computed only on that path).
// The precise-vertex source of their precise body, its mode word and its tolerance are here too.
#pragma once

#include "emucore/psx/gpu/gpu.h"

#include <cstdint>

extern "C" {

// Sets UVOffsetU, UVOffsetV and UVAxisAligned from the first three vertices' screen and texture
// gradients (starting from their current values on a quad's second half, from 0 otherwise; a renderer of
// type 2 at native resolution keeps the starting offsets), and gives the lower row of a one-line-high
// triangle whose v decreases downwards the upper row's v less 1. `count` is not used.
void Calc_UVOffsets_Adjust_Verts(GpuCoreState* gpu, PolyVertex* vertices, uint32_t count);

// Line hacks of the textured three-vertex handlers, run only when line_render_mode asks for them (nothing in
// this system does). When the triangle is one half of a line one pixel wide, they write into out[3] the
// records of the other half and answer true; otherwise false and out is untouched.
// Hack_FindLine pairs two vertices with equal texel coordinates and never changes its input.
bool Hack_FindLine(GpuCoreState* gpu, const PolyVertex* vertices, PolyVertex* out);
// Hack_ForceLine pairs two vertices with equal x and may copy texel coordinates between input records.
bool Hack_ForceLine(GpuCoreState* gpu, PolyVertex* vertices, PolyVertex* out);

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
// The precise-vertex mode word (the core's gMode): 0x01 or 0x10 selects the polygon handlers' precise body,
// 0x20 asks it for perspective-correct texturing.
uint32_t PVX_GetModes();
// Whether the polygon handlers run their precise body.
bool PVX_enabled();
// The precise body's 2D tolerance in native pixels; negative (as always here) turns the position test off.
extern int32_t psx_pvx_2d_tol;
}
