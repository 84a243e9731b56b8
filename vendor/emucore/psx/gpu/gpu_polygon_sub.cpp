// Routines of the polygon handlers: the texel offsets, the line hacks, the texture-coordinate bounds, the
// precise-vertex source and the hand-off to a renderer that follows the core.
#include "emucore/psx/gpu/gpu_polygon_sub.h"

#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_polygon.h"
#include "emucore/rhi/rhi_intf.h"

#include <algorithm>

using gpu_detail::wrapMul;
using gpu_detail::wrapSub;

namespace {

// A renderer of type 2 drawing at native resolution places texels itself: it takes neither the texel
// offsets nor the lowered maxima.
bool rendererPlacesTexels() {
    return rhi_intf_is_type() == 2 && psx_gpu_upscale_shift_hw == 0;
}

} // namespace

void Calc_UVOffsets_Adjust_Verts(GpuCoreState* gpu, PolyVertex* vertices, uint32_t /*count*/) {
    GpuCoreState& g = *gpu;
    // The second half starts from what the first half stored, and the code below only ever raises
    // these values to 1. An offset or alignment found for the first triangle therefore carries
    // over to the second.
    const bool secondHalf = g.InCmd == kInCmdQuadHalf;
    uint16_t offsetU = secondHalf ? g.UVOffsetU : 0;
    uint16_t offsetV = secondHalf ? g.UVOffsetV : 0;
    uint8_t axisAligned = secondHalf ? g.UVAxisAligned : 0;
    PolyVertex* v = vertices;

    // Every exit goes through this, early ones included, so a triangle that fails a test below
    // still replaces the previous polygon's values with its own starting ones.
    const auto store = [&] {
        g.UVOffsetU = offsetU;
        g.UVOffsetV = offsetV;
        g.UVAxisAligned = axisAligned;
    };
    // Only a triangle whose three depths compare exactly equal goes on.
    if (v[0].precise[2] != v[1].precise[2] || v[1].precise[2] != v[2].precise[2]) return store();

    const int32_t dy01 = wrapSub(v[1].y, v[0].y);
    const int32_t dy12 = wrapSub(v[2].y, v[1].y);
    const int32_t dy20 = wrapSub(v[0].y, v[2].y);
    const float area = static_cast<float>(wrapSub(v[2].x, v[1].x)) * static_cast<float>(dy20) -
                       static_cast<float>(wrapSub(v[0].x, v[2].x)) * static_cast<float>(dy12);
    if (area == 0.0f) return store();
    // Equal products mean that the three (u, v) points lie on one line, or coincide, so the
    // texture has no area on the triangle and its gradients give no usable direction.
    if (wrapMul(wrapSub(v[2].u, v[0].u), wrapSub(v[0].v, v[1].v)) ==
        wrapMul(wrapSub(v[1].u, v[0].u), wrapSub(v[0].v, v[2].v))) {
        return store();
    }

    // Only the signs of the gradients, and whether they are 0, are used. A numerator is a sum of products of
    // whole numbers, so it is 0 or at least 1 in size, and its quotient by the area neither underflows nor
    // changes sign otherwise than by the area's: the product with the area's sign answers the same.
    const float areaSign = area < 0.0f ? -1.0f : 1.0f;
    // This is the gradient times the size of the area, so only its sign means anything. With
    // corners (0,0), (16,0), (0,16) and u = 16, 0, 16, the area is 256, ddx gives -16 * 16 = -256
    // and ddy gives -256 + 256 = 0: u falls to the right and is constant down the screen.
    const auto ddx = [&](int32_t PolyVertex::*c) {
        return (-static_cast<float>(dy01) * static_cast<float>(v[2].*c) -
                static_cast<float>(dy12) * static_cast<float>(v[0].*c) -
                static_cast<float>(dy20) * static_cast<float>(v[1].*c)) *
               areaSign;
    };
    const auto ddy = [&](int32_t PolyVertex::*c) {
        return (static_cast<float>(wrapSub(v[2].x, v[1].x)) * static_cast<float>(v[0].*c) +
                static_cast<float>(wrapSub(v[1].x, v[0].x)) * static_cast<float>(v[2].*c) +
                static_cast<float>(wrapSub(v[0].x, v[2].x)) * static_cast<float>(v[1].*c)) *
               areaSign;
    };
    const float dudx = ddx(&PolyVertex::u);
    const float dudy = ddy(&PolyVertex::u);
    const float dvdx = ddx(&PolyVertex::v);
    const float dvdy = ddy(&PolyVertex::v);

    // The offsets keep their starting values for a renderer that places texels itself.
    if (!rendererPlacesTexels()) {
        // An offset is needed only when the coordinate falls along one screen axis and is constant
        // along the other, as in a mirrored sprite. A coordinate that changes along both axes
        // keeps its starting offset.
        if ((dudx < 0 && dudy == 0) || (dudx == 0 && dudy < 0)) offsetU = 1;
        if ((dvdx < 0 && dvdy == 0) || (dvdx == 0 && dvdy < 0)) offsetV = 1;
    }
    // One zero gradient out of the four is enough to set the flag.
    if (dudx == 0 || dudy == 0 || dvdx == 0 || dvdy == 0) axisAligned = 1;

    // A triangle one row high whose v falls downwards samples the row above: the lower row takes the upper
    // row's v minus 1.
    const int32_t s = 1 << (g.upscale_shift & 0x1F);
    const int32_t dys[3] = {dy01, dy12, dy20};
    const bool sharedRow = dy01 == 0 || dy12 == 0 || dy20 == 0;
    const bool hasUp = std::find(dys, dys + 3, -s) != dys + 3;
    const bool hasDown = std::find(dys, dys + 3, s) != dys + 3;
    // The three differences must be 0, s and -s in some order: two vertices on one row and the
    // third exactly one native row away.
    if (dvdx == 0 && dvdy < 0 && sharedRow && hasUp && hasDown) {
        if (dy01 == -s) {
            v[0].v = wrapSub(v[1].v, 1);
        } else if (dy12 == -s) {
            v[1].v = wrapSub(v[2].v, 1);
        } else if (dy20 == -s) {
            v[2].v = wrapSub(v[0].v, 1);
        }
        // Both chains are needed when two vertices lie on the lower row. With y = 10, 11, 11 and s
        // = 1, dy20 is -1 and the first chain sets v[2], while dy01 is 1 and this one sets v[1];
        // if v[0].v is 8, both become 7. When only one vertex is low, both chains write the same
        // value to it, because v is constant along a row here.
        if (dy01 == s) {
            v[1].v = wrapSub(v[0].v, 1);
        } else if (dy12 == s) {
            v[2].v = wrapSub(v[1].v, 1);
        } else if (dy20 == s) {
            v[0].v = wrapSub(v[2].v, 1);
        }
    }
    store();
}

namespace {

// The edges in the order they are tried. The indices add up to 3, so the vertex left out of a pair
// is 3 - a - b.
constexpr int kPairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};

bool equalDepths(const PolyVertex* v) {
    return v[0].precise[2] == v[1].precise[2] && v[1].precise[2] == v[2].precise[2];
}

bool onePixelApart(int32_t a, int32_t b, int32_t pixel) {
    const int32_t d = wrapSub(a, b);
    return d == pixel || d == -pixel;
}

} // namespace

bool Hack_FindLine(GpuCoreState* gpu, const PolyVertex* r, PolyVertex* out) {
    if (!equalDepths(r)) return false;
    const int32_t pixel = 1 << (gpu->upscale_shift & 0x1F);
    for (const auto& pair : kPairs) {
        const int a = pair[0], b = pair[1], c = 3 - a - b;
        // The first pair with equal texel coordinates decides the answer: if it does not form a
        // line's short end, the function returns false without trying the other pairs.
        if (r[a].u != r[b].u || r[a].v != r[b].v) continue;
        int m = -1;
        bool alongY = false;
        if (r[a].x == r[b].x && onePixelApart(r[a].y, r[b].y, pixel)) {
            // m is the end of the short edge that is level with c, the far vertex, which makes it
            // the triangle's right-angled corner. If neither end is level with c, the shape is not
            // half of a rectangle.
            m = r[b].y == r[c].y ? b : r[a].y == r[c].y ? a : -1;
            alongY = true;
        } else if (r[a].y == r[b].y && onePixelApart(r[a].x, r[b].x, pixel)) {
            m = r[b].x == r[c].x ? b : r[a].x == r[c].x ? a : -1;
        }
        if (m < 0) return false;
        const int o = m == a ? b : a;
        out[o] = r[o];
        out[c] = r[c];
        // The new corner lies diagonally opposite m: it takes c's record, moved to o's side of the
        // line. With a pixel of 1 and corners (10,20), (10,21), (50,20), m is 0 and out[0] becomes
        // (50,21), which completes the 40 by 1 rectangle.
        out[m] = r[c];
        if (alongY) {
            out[m].y = r[o].y;
            // The precise coordinate moves together with the integer one, so that both describe
            // the same corner.
            out[m].precise[1] = r[o].precise[1];
        } else {
            out[m].x = r[o].x;
            out[m].precise[0] = r[o].precise[0];
        }
        return true;
    }
    return false;
}

bool Hack_ForceLine(GpuCoreState* gpu, PolyVertex* r, PolyVertex* out) {
    if (!equalDepths(r)) return false;
    const int32_t pixel = 1 << (gpu->upscale_shift & 0x1F);
    for (const auto& pair : kPairs) {
        const int a = pair[0], b = pair[1], c = 3 - a - b;
        if (r[a].x != r[b].x) continue;
        // m is the corner where the vertical edge meets the horizontal one that leads to c. As
        // above, the first pair that matches is the only one examined.
        const int m = r[a].y == r[c].y ? a : r[b].y == r[c].y ? b : -1;
        if (m < 0) return false;
        const int o = m == a ? b : a;
        // The vertical edge is the short one, so the line runs horizontally. Giving o the texels
        // of m makes the texture constant across the line's thickness, and this must come before
        // r[o] is copied to the output.
        if (onePixelApart(r[a].y, r[b].y, pixel)) {
            r[o].u = r[m].u;
            r[o].v = r[m].v;
            out[m] = r[c];
            out[m].y = r[o].y;
            out[m].precise[1] = r[o].precise[1];
            out[o] = r[o];
            out[c] = r[c];
            return true;
        }
        // Here the horizontal edge is the short one and the line runs vertically, so c takes m's
        // texels and the new corner is o moved to c's column. Testing r[a].x serves for either
        // end, since a and b share their x.
        if (onePixelApart(r[a].x, r[c].x, pixel)) {
            r[c].u = r[m].u;
            r[c].v = r[m].v;
            out[m] = r[o];
            out[m].x = r[c].x;
            out[m].precise[0] = r[c].precise[0];
            out[c] = r[c];
            out[o] = r[o];
            return true;
        }
        return false;
    }
    return false;
}

void Reset_UVLimits(GpuCoreState* gpu) {
    // An inverted, empty range: the first vertex added replaces both the minima and the maxima.
    gpu->uvMinU = 0xFFFF;
    gpu->uvMinV = 0xFFFF;
    gpu->uvMaxU = 0;
    gpu->uvMaxV = 0;
}

void Extend_UVLimits(GpuCoreState* gpu, const PolyVertex* vertices, uint32_t count) {
    GpuCoreState& g = *gpu;
    // With either value set, the bounds open to the full 16-bit range and the vertices are not
    // read. Finalise_UVLimits repeats the test, because adding an offset of 1 to 0xFFFF would wrap
    // the maximum to 0.
    if (g.tww != 0 || g.twh != 0) {
        g.uvMinU = g.uvMinV = 0;
        g.uvMaxU = g.uvMaxV = 0xFFFF;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Only the low 16 bits count and they compare as unsigned, so a coordinate of -1 enters
        // the bounds as 0xFFFF.
        const auto u = static_cast<uint16_t>(vertices[i].u);
        const auto v = static_cast<uint16_t>(vertices[i].v);
        g.uvMinU = std::min(g.uvMinU, u);
        g.uvMinV = std::min(g.uvMinV, v);
        g.uvMaxU = std::max(g.uvMaxU, u);
        g.uvMaxV = std::max(g.uvMaxV, v);
    }
}

void Finalise_UVLimits(GpuCoreState* gpu) {
    GpuCoreState& g = *gpu;
    if (g.tww != 0 || g.twh != 0) {
        g.uvMinU = g.uvMinV = 0;
        g.uvMaxU = g.uvMaxV = 0xFFFF;
        return;
    }
    // The offsets are those last stored by Calc_UVOffsets_Adjust_Verts, so it has to run for this
    // polygon first. Calling this function twice without a reset would add them twice.
    g.uvMinU = static_cast<uint16_t>(g.uvMinU + g.UVOffsetU);
    g.uvMaxU = static_cast<uint16_t>(g.uvMaxU + g.UVOffsetU);
    g.uvMinV = static_cast<uint16_t>(g.uvMinV + g.UVOffsetV);
    g.uvMaxV = static_cast<uint16_t>(g.uvMaxV + g.UVOffsetV);
    // A renderer of type 2 drawing at native resolution takes the maxima as they are.
    if (g.UVAxisAligned != 0 && !rendererPlacesTexels()) {
        // On an axis-aligned polygon the end coordinate is treated as exclusive: 0 to 64 becomes 0
        // to 63. A range of a single value stays as it is, so the maximum cannot fall below the
        // minimum.
        if (g.uvMaxU > g.uvMinU) --g.uvMaxU;
        if (g.uvMaxV > g.uvMinV) --g.uvMaxV;
    }
    if ((g.uvMaxU ^ g.uvMinU) <= 0xFF) g.uvMaxU &= 0xFF;
    if ((g.uvMaxV ^ g.uvMinV) <= 0xFF) g.uvMaxV &= 0xFF;
}

int32_t PVX_GetVertex(uint32_t, const uint32_t*, PreciseVertexAnswer*, int32_t, int32_t) {
    return 0;
}

constinit int32_t psx_pvx_2d_tol = -1;

uint32_t PVX_GetModes() {
    return GPU.gMode;
}

bool PVX_enabled() {
    // Bit 0x20 alone does not enable the precise body.
    return (PVX_GetModes() & 0x11) != 0;
}

namespace gpu_detail {
namespace {

uint32_t packedColour(const PolyVertex& p) {
    // Red goes in the lowest byte: r = 0x10, g = 0x20, b = 0x30 gives 0x302010.
    return static_cast<uint32_t>(p.r) | static_cast<uint32_t>(p.g) << 8 | static_cast<uint32_t>(p.b) << 16;
}

uint8_t ditherFlag(const GpuCoreState& g) {
    return psx_gpu_dither_mode == 2 ? 0 : g.dtd;
}

} // namespace

// Sends a whole quad as one primitive, on its second pass; the first pass only resets the bounds
// and returns false. With killQuadPart set, or for a plain triangle, a single triangle is sent.
// The result is true only when killQuadPart was 2.
bool polygonHandOff(GpuCoreState& g, const PolyVertex* v, bool quad, bool secondPass, uint32_t clut,
                    PolygonCodes codes) {
    // The low 6 bits count columns in steps of 16 and the next 9 are the row: 0x7D42 gives column
    // 2 * 16 = 32 and row 501.
    const auto clutX = static_cast<uint16_t>((clut & 0x3F) * 16);
    const auto clutY = static_cast<uint16_t>((clut >> 6) & 0x1FF);
    const auto pageX = static_cast<uint16_t>(g.TexPageX);
    const auto pageY = static_cast<uint16_t>(g.TexPageY);
    const uint8_t maskSet = g.MaskSetOR != 0 ? 1 : 0;
    Reset_UVLimits(&g);
    if (quad && g.killQuadPart == 0) {
        if (!secondPass) return false;
        // The stored first half supplies one corner and v the other three, so the bounds cover all
        // four.
        const PolyVertex& first = g.InQuad_F3Vertices[0];
        Extend_UVLimits(&g, &first, 1);
        Extend_UVLimits(&g, v, 3);
        Finalise_UVLimits(&g);
        // A whole quad's texel coordinates go with the texel offsets added.
        const auto u = [&](const PolyVertex& p) { return static_cast<uint16_t>(p.u + g.UVOffsetU); };
        const auto w = [&](const PolyVertex& p) { return static_cast<uint16_t>(p.v + g.UVOffsetV); };
        rhi_intf_push_quad(
            first.precise[0], first.precise[1], first.precise[2], v[0].precise[0], v[0].precise[1],
            v[0].precise[2], v[1].precise[0], v[1].precise[1], v[1].precise[2], v[2].precise[0],
            v[2].precise[1], v[2].precise[2], packedColour(first), packedColour(v[0]), packedColour(v[1]),
            packedColour(v[2]), u(first), w(first), u(v[0]), w(v[0]), u(v[1]), w(v[1]), u(v[2]), w(v[2]),
            g.uvMinU, g.uvMinV, g.uvMaxU, g.uvMaxV, pageX, pageY, clutX, clutY, codes.texture, codes.depth,
            ditherFlag(g), codes.blend, codes.maskTest, maskSet, 0, g.UVAxisAligned);
        return false;
    }
    // A value of 2 selects the stored first triangle in place of the one passed in.
    const PolyVertex* s = g.killQuadPart == 2 ? g.InQuad_F3Vertices : v;
    Extend_UVLimits(&g, s, 3);
    Finalise_UVLimits(&g);
    const auto low = [](int32_t value) { return static_cast<uint16_t>(value); };
    rhi_intf_push_triangle(s[0].precise[0], s[0].precise[1], s[0].precise[2], s[1].precise[0],
                           s[1].precise[1], s[1].precise[2], s[2].precise[0], s[2].precise[1],
                           s[2].precise[2], packedColour(s[0]), packedColour(s[1]), packedColour(s[2]),
                           low(s[0].u), low(s[0].v), low(s[1].u), low(s[1].v), low(s[2].u), low(s[2].v),
                           g.uvMinU, g.uvMinV, g.uvMaxU, g.uvMaxV, pageX, pageY, clutX, clutY, codes.texture,
                           codes.depth, ditherFlag(g), codes.blend, codes.maskTest, maskSet);
    // The value is kept for the result before the field is cleared, so that the setting does not
    // carry over to the next polygon.
    const uint32_t culled = g.killQuadPart;
    g.killQuadPart = 0;
    return culled == 2;
}

} // namespace gpu_detail
