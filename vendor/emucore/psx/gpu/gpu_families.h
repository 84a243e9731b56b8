// The generated GP0 drawing-handler families that the command table names: one instantiation list per
// family, from which the member names, their declarations, the name tables and the table's pointers are all
// derived. A family is one template body; each row of its list defines a member under the exact C-linkage
// name the row spells, which calls that body with the rasterizers its letters name, so the body is compiled
// once per form rather than once per row.
#pragma once

#include "emucore/psx/gpu/gpu.h"

#include <cstdint>

// The five blend modes in member order: opaque, then the four semi-transparency modes of abr 0..3.
#define GPU_FOR_BLENDS(M, ...)                                                                               \
    M(opaque, __VA_ARGS__) M(avg, __VA_ARGS__) M(add, __VA_ARGS__) M(sub, __VA_ARGS__) M(addq, __VA_ARGS__)

// The 70 members of one polygon or sprite grid, as X(T, BM, TM, MO, ME, extra): first the 10 untextured
// members (blend, mask), then the 60 textured ones (blend, modulation TM0 raw / TM1 modulated, texture mode
// MO0 4-bit / MO1 8-bit / MO2 direct, mask). `extra` passes the family's own fields through.
#define GPU_GRID_UNTEXTURED_(BM, X, extra) X(0, BM, 0, 0, 0, extra) X(0, BM, 0, 0, 1, extra)
#define GPU_GRID_TEXTURED_MO_(X, BM, TM, MO, extra) X(1, BM, TM, MO, 0, extra) X(1, BM, TM, MO, 1, extra)
#define GPU_GRID_TEXTURED_TM_(X, BM, TM, extra)                                                              \
    GPU_GRID_TEXTURED_MO_(X, BM, TM, 0, extra)                                                               \
    GPU_GRID_TEXTURED_MO_(X, BM, TM, 1, extra) GPU_GRID_TEXTURED_MO_(X, BM, TM, 2, extra)
#define GPU_GRID_TEXTURED_(BM, X, extra)                                                                     \
    GPU_GRID_TEXTURED_TM_(X, BM, 0, extra) GPU_GRID_TEXTURED_TM_(X, BM, 1, extra)
#define GPU_GRID(X, extra)                                                                                   \
    GPU_FOR_BLENDS(GPU_GRID_UNTEXTURED_, X, extra) GPU_FOR_BLENDS(GPU_GRID_TEXTURED_, X, extra)

// Polygon families, X(NV, G, T, BM, TM, MO, ME): NV 3 or 4 vertices, G 0 flat or 1 gouraud.
#define GPU_FLAT_TRIANGLE_ROW_(T, BM, TM, MO, ME, X) X(3, 0, T, BM, TM, MO, ME)
#define GPU_FLAT_QUAD_ROW_(T, BM, TM, MO, ME, X) X(4, 0, T, BM, TM, MO, ME)
#define GPU_GOURAUD_TRIANGLE_ROW_(T, BM, TM, MO, ME, X) X(3, 1, T, BM, TM, MO, ME)
#define GPU_GOURAUD_QUAD_ROW_(T, BM, TM, MO, ME, X) X(4, 1, T, BM, TM, MO, ME)
#define GPU_FLAT_TRIANGLE_MEMBERS(X) GPU_GRID(GPU_FLAT_TRIANGLE_ROW_, X)
#define GPU_FLAT_QUAD_MEMBERS(X) GPU_GRID(GPU_FLAT_QUAD_ROW_, X)
#define GPU_GOURAUD_TRIANGLE_MEMBERS(X) GPU_GRID(GPU_GOURAUD_TRIANGLE_ROW_, X)
#define GPU_GOURAUD_QUAD_MEMBERS(X) GPU_GRID(GPU_GOURAUD_QUAD_ROW_, X)
#define GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)                                                           \
    G_Command_DrawPolygon_NV##NV##_G##G##_T##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME

// Sprite family, X(S, T, BM, TM, MO, ME): S 0 variable size, 1 1x1, 2 8x8, 3 16x16; one grid per size.
#define GPU_SPRITE_ROW_S0_(T, BM, TM, MO, ME, X) X(0, T, BM, TM, MO, ME)
#define GPU_SPRITE_ROW_S1_(T, BM, TM, MO, ME, X) X(1, T, BM, TM, MO, ME)
#define GPU_SPRITE_ROW_S2_(T, BM, TM, MO, ME, X) X(2, T, BM, TM, MO, ME)
#define GPU_SPRITE_ROW_S3_(T, BM, TM, MO, ME, X) X(3, T, BM, TM, MO, ME)
#define GPU_SPRITE_MEMBERS(X)                                                                                \
    GPU_GRID(GPU_SPRITE_ROW_S0_, X)                                                                          \
    GPU_GRID(GPU_SPRITE_ROW_S1_, X) GPU_GRID(GPU_SPRITE_ROW_S2_, X) GPU_GRID(GPU_SPRITE_ROW_S3_, X)
#define GPU_SPRITE_NAME(S, T, BM, TM, MO, ME)                                                                \
    Command_DrawSprite_S##S##_T##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME

// Line family, X(P, G, BM, ME): P 0 single segment or 1 poly-line, G 0 flat or 1 gouraud.
#define GPU_LINE_ROW_(BM, X, P, G) X(P, G, BM, 0) X(P, G, BM, 1)
#define GPU_LINE_MEMBERS(X)                                                                                  \
    GPU_FOR_BLENDS(GPU_LINE_ROW_, X, 0, 0)                                                                   \
    GPU_FOR_BLENDS(GPU_LINE_ROW_, X, 0, 1)                                                                   \
    GPU_FOR_BLENDS(GPU_LINE_ROW_, X, 1, 0) GPU_FOR_BLENDS(GPU_LINE_ROW_, X, 1, 1)
#define GPU_LINE_NAME(P, G, BM, ME) Command_DrawLine_P##P##_G##G##_BM##BM##_ME##ME

#define GPU_DECLARE_FLAT_TRIANGLE_(NV, G, T, BM, TM, MO, ME)                                                 \
    void GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words);
#define GPU_DECLARE_FLAT_QUAD_(NV, G, T, BM, TM, MO, ME)                                                     \
    void GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words);
#define GPU_DECLARE_GOURAUD_TRIANGLE_(NV, G, T, BM, TM, MO, ME)                                              \
    void GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words);
#define GPU_DECLARE_GOURAUD_QUAD_(NV, G, T, BM, TM, MO, ME)                                                  \
    void GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words);
#define GPU_DECLARE_LINE_(P, G, BM, ME)                                                                      \
    void GPU_LINE_NAME(P, G, BM, ME)(GpuCoreState * gpu, const uint32_t* words);
#define GPU_DECLARE_SPRITE_(S, T, BM, TM, MO, ME)                                                            \
    void GPU_SPRITE_NAME(S, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words);

extern "C" {
GPU_FLAT_TRIANGLE_MEMBERS(GPU_DECLARE_FLAT_TRIANGLE_)
GPU_FLAT_QUAD_MEMBERS(GPU_DECLARE_FLAT_QUAD_)
GPU_GOURAUD_TRIANGLE_MEMBERS(GPU_DECLARE_GOURAUD_TRIANGLE_)
GPU_GOURAUD_QUAD_MEMBERS(GPU_DECLARE_GOURAUD_QUAD_)
GPU_LINE_MEMBERS(GPU_DECLARE_LINE_)
GPU_SPRITE_MEMBERS(GPU_DECLARE_SPRITE_)
}

// The families in table order.
enum class GpuFamily : uint8_t {
    none,
    flatTriangles,    // G_Command_DrawPolygon_NV3_G0_*  (GP0 0x20-0x27)
    flatQuads,        // G_Command_DrawPolygon_NV4_G0_*  (GP0 0x28-0x2F)
    gouraudTriangles, // G_Command_DrawPolygon_NV3_G1_*  (GP0 0x30-0x37)
    gouraudQuads,     // G_Command_DrawPolygon_NV4_G1_*  (GP0 0x38-0x3F)
    lines,            // Command_DrawLine_*              (GP0 0x40-0x5F)
    sprites,          // Command_DrawSprite_*            (GP0 0x60-0x7F)
};

// One drawing member: its family and its place in the family's list.
struct GpuFamilyMember {
    GpuFamily family;
    uint16_t index;
};

inline constexpr uint32_t kGpuPolygonFamilySize = 70;
inline constexpr uint32_t kGpuLineFamilySize = 40;
inline constexpr uint32_t kGpuSpriteFamilySize = 280;

// Blend index in member order: 0 opaque, 1 avg, 2 add, 3 sub, 4 addq.
// Place of a member in a 70-member grid (see GPU_GRID).
constexpr uint16_t gpuGridIndex(uint32_t textured, uint32_t blend, uint32_t modulated, uint32_t mode,
                                uint32_t mask) {
    if (textured == 0) return static_cast<uint16_t>(blend * 2 + mask);
    return static_cast<uint16_t>(10 + ((blend * 2 + modulated) * 3 + mode) * 2 + mask);
}
constexpr uint16_t gpuLineIndex(uint32_t poly, uint32_t gouraud, uint32_t blend, uint32_t mask) {
    return static_cast<uint16_t>(((poly * 2 + gouraud) * 5 + blend) * 2 + mask);
}

extern "C" {
// The member named by the generating rule for command byte `command`, blend row `abr` (0..3) and column
// `column` (0..7); family none for the rows that are not drawing commands.
GpuFamilyMember GPU_CommandCellMember(uint8_t command, uint32_t abr, uint32_t column);
// The member's C name, from its family's list; null for family none or an index past the list.
const char* GPU_FamilyMemberName(GpuFamilyMember member);
// The member's address; null for family none or an index past the list.
CommandHandler GPU_FamilyMemberHandler(GpuFamilyMember member);
}
