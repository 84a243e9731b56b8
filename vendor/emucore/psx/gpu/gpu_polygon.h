// The one body of the GP0 polygon command handlers (0x20-0x3F). Every member of the four polygon families
// in gpu_families.h runs this template, instantiated for its vertex count, shading, texturing and texture
// mode, with the rasterizer of its own suffix: blend, modulation and mask evaluation act only in that
// rasterizer and in the constant codes the member hands a renderer that follows the core, so a member tests
// none of its choices at run time.
//
// A three-vertex command draws in one call. A four-vertex command is drawn in two passes of the command
// FIFO: the first pass gets the words up to vertex 2, draws triangle 0-1-2 and leaves the quad state
// (InCmd 2, the held vertices, InCmd_CC); the dispatch then hands the words of vertex 3 to the same member,
// whose second pass draws triangle 1-2-3 and ends the state.
//
// Every member calls the one `drawPolygon` of its form, which runs the plain or the precise-vertex body as
// the mode word asks, by the test PVX_enabled makes (nothing in this system sets the mode word, so the plain
// body runs).
//
// A family defines its members, one per row of its list, with GPU_DEFINE_POLYGON_MEMBER_ in a translation
// unit of its own (gpu_flat_triangle_commands.cpp and gpu_flat_quad_commands.cpp show the pattern); its
// charges are the `PolygonCharges` specialisation of its shading and texturing.
//
// Main thread only, like the rest of the core.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_polygon_sub.h"
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/rhi/rhi_intf.h"

#include <algorithm>
#include <cstdint>

// The rasterizer a polygon member calls: its own suffix with g and t in lower case and no vertex count.
#define GPU_POLYGON_RASTER_NAME(G, T, BM, TM, MO, ME)                                                        \
    DrawTriangle_g##G##_t##T##_BM##BM##_TM##TM##_MO##MO##_ME##ME

// The blend code a member hands the renderer: -1 opaque, then the four semi-transparency modes 0..3.
#define GPU_POLYGON_BLEND_CODE_opaque -1
#define GPU_POLYGON_BLEND_CODE_avg 0
#define GPU_POLYGON_BLEND_CODE_add 1
#define GPU_POLYGON_BLEND_CODE_sub 2
#define GPU_POLYGON_BLEND_CODE_addq 3
#define GPU_POLYGON_BLEND_CODE(BM) GPU_POLYGON_BLEND_CODE_##BM

// Defines the member of one list row X(NV, G, T, BM, TM, MO, ME): its rasterizer and its renderer codes.
#define GPU_DEFINE_POLYGON_MEMBER_(NV, G, T, BM, TM, MO, ME)                                                 \
    void GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)(GpuCoreState * gpu, const uint32_t* words) {             \
        gpu_detail::drawPolygon<NV, G, T, MO>(*gpu, words, &GPU_POLYGON_RASTER_NAME(G, T, BM, TM, MO, ME),   \
                                              gpu_detail::PolygonCodes{GPU_POLYGON_BLEND_CODE(BM),           \
                                                                       T != 0 ? (TM != 0 ? 2 : 1) : 0,       \
                                                                       T != 0 ? 2 - MO : 2, ME});            \
    }

namespace gpu_detail {

// Draw time a polygon member charges before it reads a word: a first pass (and every triangle), and the
// second pass of a quad. Each shading and texturing states its own, which triangles and quads share.
template <int G, int T>
struct PolygonCharges;
template <>
struct PolygonCharges<0, 0> {
    static constexpr int32_t first = 82;
    static constexpr int32_t second = 46;
};
template <>
struct PolygonCharges<0, 1> {
    static constexpr int32_t first = 82 + 180;
    static constexpr int32_t second = 46 + 180;
};
// Gouraud shading costs 96 a vertex untextured and 150 textured, in place of the flat texturing's 180.
template <>
struct PolygonCharges<1, 0> {
    static constexpr int32_t first = 82 + 288;
    static constexpr int32_t second = 46 + 288;
};
template <>
struct PolygonCharges<1, 1> {
    static constexpr int32_t first = 82 + 450;
    static constexpr int32_t second = 46 + 450;
};

// What a member hands a renderer that follows the core besides the vertices: its blend code (-1 opaque,
// 0..3 the semi-transparency modes), texture code (0 untextured, 1 raw texels, 2 modulated), colour-depth
// code (2 4-bit texels and every untextured member, 1 8-bit, 0 direct) and mask-test flag. Each member
// fixes them.
struct PolygonCodes {
    int8_t blend;
    uint8_t texture;
    uint8_t depth;
    uint8_t maskTest;
};

// The hand-off of one polygon pass to a renderer of type 1 or 2 (none in this system), whose CLUT halfword
// is `clut` (0 untextured). A triangle goes as it is, or as the held first half of a quad whose second half
// was dropped (killQuadPart 2), after which the command ends (answer true). A quad whose halves both
// survive goes whole on its second pass and nothing on its first.
bool polygonHandOff(GpuCoreState& g, const PolyVertex* v, bool quad, bool secondPass, uint32_t clut,
                    PolygonCodes codes);

// Decodes a position word into `v`: x in bits 0-10 and y in bits 16-26, each signed 11-bit; the drawing
// offset is added in 32 bits (not wrapped back to 11) and the sum shifted by the upscale shift.
inline void decodePosition(const GpuCoreState& g, uint32_t word, PolyVertex& v) {
    const uint32_t s = g.upscale_shift & 0x1F;
    v.x = static_cast<int32_t>(static_cast<uint32_t>(wrapAdd(sext(word, 11), g.OffsX)) << s);
    v.y = static_cast<int32_t>(static_cast<uint32_t>(wrapAdd(sext(word >> 16, 11), g.OffsY)) << s);
    v.precise[0] = static_cast<float>(v.x);
    v.precise[1] = static_cast<float>(v.y);
}

// u and v of a texel word, unsigned bytes.
inline void decodeTexel(uint32_t word, PolyVertex& v) {
    v.u = static_cast<int32_t>(word & 0xFF);
    v.v = static_cast<int32_t>((word >> 8) & 0xFF);
}

inline void decodeColour(uint32_t word, PolyVertex& v) {
    v.r = static_cast<int32_t>(word & 0xFF);
    v.g = static_cast<int32_t>((word >> 8) & 0xFF);
    v.b = static_cast<int32_t>((word >> 16) & 0xFF);
}

// Whether a triangle lies within the size limits: every pair of vertices less than 512 rows and 1024
// columns apart (both shifted by the upscale shift), that is its greatest less its least coordinate. The
// difference is taken in 64 bits, so held vertices restored from a saved state cannot overflow it.
inline bool withinSizeLimits(const GpuCoreState& g, const PolyVertex* v) {
    const uint32_t s = g.upscale_shift & 0x1F;
    const auto extent = [](int32_t a, int32_t b, int32_t c) {
        return int64_t{std::max({a, b, c})} - int64_t{std::min({a, b, c})};
    };
    return extent(v[0].y, v[1].y, v[2].y) < (int64_t{512} << s) && extent(v[0].x, v[1].x, v[2].x) < (int64_t{1024} << s);
}

// The CLUT step of texture mode MO with the command's CLUT halfword: a 4-bit or 8-bit load, or nothing for
// direct texels.
template <int MO>
inline void loadClutFor(GpuCoreState& g, uint32_t clut) {
    if constexpr (MO == 0) Update_CLUT_Cache_TM0(&g, clut);
    if constexpr (MO == 1) Update_CLUT_Cache_TM1(&g, clut);
}

// A precise coordinate as the software rasterizer takes it: the fraction dropped (-3.7 gives -3); a value
// that is not a number gives 0 and one outside the 32-bit range the nearest end of it.
inline int32_t truncatePrecise(float value) {
    if (!(value == value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The precise body's tolerance step for one vertex whose triangle has an invalid vertex: with the tolerance
// off the precise position stays; otherwise a vertex straying more than the tolerance from its integer
// position takes that position back. Either way its w becomes 1.
inline void preciseTolerance(const GpuCoreState& g, PolyVertex& v) {
    if (psx_pvx_2d_tol >= 0) {
        const float limit = static_cast<float>(int64_t{psx_pvx_2d_tol} << (g.upscale_shift & 0x1F));
        const float dx = v.precise[0] - static_cast<float>(v.x);
        const float dy = v.precise[1] - static_cast<float>(v.y);
        if (dx > limit || -dx > limit || dy > limit || -dy > limit) {
            v.precise[0] = static_cast<float>(v.x);
            v.precise[1] = static_cast<float>(v.y);
        }
    }
    v.precise[2] = 1.0f;
}

// Asks the precise-vertex source for the vertex whose position word is words[index]; answers whether the
// vertex is invalid (validity byte 0, or a w of 0 or below; a w that is not a number counts as valid). The
// record starts cleared, so a source that writes nothing (as this system's) gives an invalid vertex rather
// than whatever the stack held.
inline bool askPrecise(const GpuCoreState& g, const uint32_t* words, uint32_t index, PolyVertex& v) {
    PreciseVertexAnswer answer{};
    PVX_GetVertex(index, words + index, &answer, 0, 0);
    const float scale = static_cast<float>(1u << (g.upscale_shift & 0x1F));
    v.precise[0] = (static_cast<float>(g.OffsX) + answer.x) * scale;
    v.precise[1] = (static_cast<float>(g.OffsY) + answer.y) * scale;
    v.precise[2] = answer.w;
    return answer.valid == 0 || answer.w <= 0.0f;
}

// One call of a polygon member in its plain (Precise false) or precise-vertex body: a whole triangle (NV 3)
// or one pass of a quad (NV 4). `raster` is the rasterizer of the member's suffix.
template <int NV, int G, int T, int MO, bool Precise, typename Raster>
void polygonBody(GpuCoreState& g, const uint32_t* words, Raster raster, PolygonCodes codes) {
    static_assert(NV == 3 || NV == 4);
    using Charges = PolygonCharges<G, T>;
    // Words per vertex in a first pass: a colour when gouraud (the first rides in the command word), a
    // position and, when textured, a texel word.
    constexpr int kStride = 1 + T + G;

    // Every field is written below but the texels of an untextured member, which the quad state still holds:
    // those are 0, without clearing the whole of the three vertices first.
    PolyVertex v[3];
    if constexpr (T == 0) {
        for (PolyVertex& vertex : v)
            vertex.u = vertex.v = 0;
    }
    const bool secondPass = NV == 4 && g.InCmd == kInCmdQuadHalf;
    g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, secondPass ? Charges::second : Charges::first);
    if (g.killQuadPart == 3) g.killQuadPart = 0;

    // The precise body's record of an invalid vertex; a second pass inherits the first pass's.
    bool invalid = Precise && secondPass && g.InQuad_invalidW != 0;
    // The CLUT value the quad state and the renderer hand-off carry: the CLUT halfword.
    uint32_t clut = 0;
    if (secondPass) {
        // Vertices 1 and 2 as the first pass decoded them. Vertex 3 brings its own colour word when gouraud
        // and takes the first pass's colour when flat.
        v[0] = g.InQuad_F3Vertices[1];
        v[1] = g.InQuad_F3Vertices[2];
        if constexpr (G != 0) {
            decodeColour(words[0], v[2]);
        } else {
            v[2].r = v[0].r;
            v[2].g = v[0].g;
            v[2].b = v[0].b;
        }
        clut = g.InQuad_clut >> 4;
        constexpr uint32_t at = G;
        decodePosition(g, words[at], v[2]);
        if constexpr (Precise) invalid |= askPrecise(g, words, at, v[2]);
        if constexpr (T != 0) decodeTexel(words[at + 1], v[2]);
    } else {
        for (int i = 0; i < 3; ++i) {
            const uint32_t at = 1 + static_cast<uint32_t>(i * kStride);
            decodeColour(words[G != 0 ? at - 1 : 0], v[i]);
            decodePosition(g, words[at], v[i]);
            if constexpr (Precise) invalid |= askPrecise(g, words, at, v[i]);
            if constexpr (T != 0) {
                decodeTexel(words[at + 1], v[i]);
                // The CLUT rides in vertex 0's texel word and is loaded before vertex 1 is decoded.
                if (i == 0) {
                    clut = words[at + 1] >> 16;
                    loadClutFor<MO>(g, clut);
                }
            }
        }
    }
    if constexpr (Precise) {
        // Precise positions stay as answered when every vertex is valid; otherwise the tolerance decides.
        if (invalid) {
            for (PolyVertex& vertex : v)
                preciseTolerance(g, vertex);
        }
    } else {
        for (PolyVertex& vertex : v)
            vertex.precise[2] = 1.0f;
    }

    if constexpr (NV == 4) {
        // The second pass starts again from vertices 1 and 2 as the command gave them.
        if (!secondPass) {
            g.InQuad_F3Vertices[1] = v[1];
            g.InQuad_F3Vertices[2] = v[2];
        }
    }
    // Reads InCmd: a quad's second pass continues the first pass's texel offsets.
    if constexpr (T != 0) Calc_UVOffsets_Adjust_Verts(&g, v, NV);

    if constexpr (NV == 4) {
        // The quad state moves on before the size test: a dropped first half still waits for its second
        // pass, and a dropped second half still ends the quad.
        if (secondPass) {
            if constexpr (Precise) {
                if (invalid) preciseTolerance(g, g.InQuad_F3Vertices[0]);
            } else {
                g.InQuad_F3Vertices[0].precise[2] = 1.0f;
            }
            g.InCmd = kInCmdNone;
        } else {
            g.InCmd_CC = static_cast<uint8_t>(words[0] >> 24);
            g.InQuad_F3Vertices[0] = v[0];
            g.InQuad_clut = T != 0 ? clut << 4 : 0;
            g.InQuad_invalidW = Precise ? (invalid ? 1 : 0) : 1;
            g.InCmd = kInCmdQuadHalf;
        }
    }

    // The size limits judge the positions decoded from the words, in both bodies. A renderer that follows
    // the core still takes the held first half of a quad whose second half is dropped (killQuadPart 2).
    // The renderer type is read in place: the interface's accessors are calls into another unit, two a pass.
    const int32_t type = rhi_type;
    if (!withinSizeLimits(g, v)) {
        if constexpr (NV == 4) g.killQuadPart |= secondPass ? 2u : 1u;
        if (type == 0 || g.killQuadPart != 2) return;
    }

    // A textured triangle may be one half of a line one pixel wide, which the line hacks (off unless
    // line_render_mode asks) complete with a second triangle.
    PolyVertex completion[3];
    bool repeat = false;
    for (;;) {
        bool line = false;
        if constexpr (NV == 3 && T != 0) {
            if (!repeat) {
                if (line_render_mode == 2) {
                    line = Hack_ForceLine(&g, v, completion);
                } else if (line_render_mode == 1) {
                    line = Hack_FindLine(&g, v, completion);
                }
            }
        }
        if (type == 1 || type == 2) {
            if (polygonHandOff(g, v, NV == 4, secondPass, clut, codes)) return;
        }
        if constexpr (Precise) {
            // The software renderer draws at the precise positions.
            if (type == 0) {
                for (PolyVertex& vertex : v) {
                    vertex.x = truncatePrecise(vertex.precise[0]);
                    vertex.y = truncatePrecise(vertex.precise[1]);
                }
            }
        }
        if (type == 0) {
            // The gouraud rasterizers take no perspective flag.
            if constexpr (T != 0 && G == 0) {
                raster(&g, v, Precise && (g.gMode & 0x20) != 0 && !invalid);
            } else {
                raster(&g, v);
            }
        }
        if (!line) return;
        for (int i = 0; i < 3; ++i)
            v[i] = completion[i];
        repeat = true;
    }
}

// The entry of every polygon member: the precise body when the precise-vertex mode asks for it (nothing in
// this system does), the plain body otherwise. Compiled once per (vertex count, shading, texturing, texture
// mode); every member of such a form passes its own rasterizer and renderer codes, so the members stay
// functions of their own, each bound to one rasterizer, without a body apiece.
template <int NV, int G, int T, int MO, typename Raster>
[[gnu::noinline]] void drawPolygon(GpuCoreState& g, const uint32_t* words, Raster raster,
                                   PolygonCodes codes) {
    // PVX_enabled, read in place: the mode word is the core's own.
    if ((g.gMode & 0x11) != 0) {
        polygonBody<NV, G, T, MO, true>(g, words, raster, codes);
    } else {
        polygonBody<NV, G, T, MO, false>(g, words, raster, codes);
    }
}

} // namespace gpu_detail
