// The polygon command model. Positions are decoded with 64-bit sums and every choice is an ordinary
// branch; the texture fix is computed with exact integer gradients.
#include "polygon_reference.h"

#include <algorithm>
#include <cstring>

namespace gpu_test {
namespace {

// Only the low 11 bits count, so callers may pass a whole word or one shifted down by 16. 1023
// stays 1023, 1024 becomes -1024 and 2047 becomes -1.
int32_t signed11(uint32_t field) {
    const int32_t v = static_cast<int32_t>(field & 0x7FF);
    return v >= 1024 ? v - 2048 : v;
}

int64_t magnitude(int64_t v) {
    return v < 0 ? -v : v;
}

int sign(int64_t v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

} // namespace

void referenceRowFix(PolyVertex* p) {
    const int64_t x0 = p[0].x, x1 = p[1].x, x2 = p[2].x;
    const int64_t y0 = p[0].y, y1 = p[1].y, y2 = p[2].y;
    const int64_t area = (x2 - x1) * (y0 - y2) - (x0 - x2) * (y2 - y1);
    if (area == 0) return;
    const int64_t u0 = p[0].u, u1 = p[1].u, u2 = p[2].u;
    const int64_t v0 = p[0].v, v1 = p[1].v, v2 = p[2].v;
    if ((u2 - u0) * (v0 - v1) == (u1 - u0) * (v0 - v2)) return;
    // These are the v gradients times the signed doubled area, so their signs mean something only
    // together with the sign of area. For (0,0), (10,0), (0,1) with u 0, 10, 0 and v 8, 8, 0, area
    // is 10, alongX 0 and alongY -80: v falls downwards, and the lower vertex ends with v 7.
    const int64_t alongX = (y0 - y1) * v2 + (y1 - y2) * v0 + (y2 - y0) * v1;
    const int64_t alongY = (x2 - x1) * v0 + (x1 - x0) * v2 + (x0 - x2) * v1;
    if (alongX != 0 || sign(alongY) * sign(area) >= 0) return;
    // One row high: two vertices share a row and the third is exactly one row away.
    int32_t top = p[0].y, bottom = p[0].y;
    for (int i = 1; i < 3; ++i) {
        top = std::min(top, p[i].y);
        bottom = std::max(bottom, p[i].y);
    }
    if (int64_t{bottom} - top != 1) return;
    int32_t upperV = 0;
    // alongX being 0 means that two vertices on the upper row share one v, so it does not matter
    // which of them is taken last.
    for (int i = 0; i < 3; ++i)
        if (p[i].y == top) upperV = p[i].v;
    for (int i = 0; i < 3; ++i)
        if (p[i].y == bottom) p[i].v = upperV - 1;
}

void PolygonReference::captureFrom(const GpuCoreState& c) {
    raster.captureFrom(c);
    abr = c.abr & 3;
    maskEval = c.MaskEvalAND != 0;
    offsX = c.OffsX;
    offsY = c.OffsY;
    texDisable = c.TexDisable != 0;
    texDisableAllowChange = c.TexDisableAllowChange != 0;
    quadPending = c.InCmd == 2;
    quadCommand = c.InCmd_CC;
    std::memcpy(held, c.InQuad_F3Vertices, sizeof held);
    heldClut = c.InQuad_clut;
    heldInvalidW = c.InQuad_invalidW;
    killQuadPart = c.killQuadPart;
}

void PolygonReference::setPage(uint32_t page) {
    abr = (page >> 5) & 3;
    const uint32_t mode = (page >> 7) & 3;
    const uint32_t pageX = (page & 15) * 64;
    const uint32_t pageY = (page & 16) != 0 ? 256 : 0;
    // Must be worked out before the new page is stored below. Modes 1, 2 and 3 share one slot
    // layout in texel, so a change among them alone keeps the cache; going to or from mode 0
    // clears it.
    bool invalidate =
        ((raster.texMode == 0) != (mode == 0)) || pageX != raster.texPageX || pageY != raster.texPageY;
    if (texDisableAllowChange) {
        const bool disable = (page & 0x800) != 0;
        if (disable != texDisable) invalidate = true;
        texDisable = disable;
    }
    if (invalidate) {
        // No real tag has this value, because texel builds tags on columns that are multiples of
        // 4. Each slot then reloads from VRAM, and charges again, at its next use.
        for (uint32_t& tag : raster.texTag)
            tag = 0xFFFFFFFF;
    }
    raster.texPageX = pageX;
    raster.texPageY = pageY;
    raster.texMode = mode;
}

RasterMember PolygonReference::member(uint8_t command) const {
    RasterMember m;
    m.textured = (command & 4) != 0;
    // Blend 0 means no blending, so the abr rows 0 to 3 become 1 to 4.
    m.blend = (command & 2) != 0 ? static_cast<int>(abr) + 1 : 0;
    m.modulated = m.textured && (command & 1) == 0;
    m.mode = m.textured ? (raster.texMode >= 2 ? 2 : static_cast<int>(raster.texMode)) : 0;
    m.maskEval = maskEval;
    return m;
}

void PolygonReference::decodePosition(uint32_t word, PolyVertex& v) const {
    v.x = static_cast<int32_t>(int64_t{signed11(word)} + offsX);
    v.y = static_cast<int32_t>(int64_t{signed11(word >> 16)} + offsY);
    v.precise[0] = static_cast<float>(v.x);
    v.precise[1] = static_cast<float>(v.y);
    v.precise[2] = 1.0f;
}

void PolygonReference::finish(const RasterMember& m, PolyVertex* v, bool quad, bool secondHalf,
                              bool gouraud) {
    // The fix has to come first: held[0] and lastTriangle take the fixed v, while held[1] and
    // held[2] were stored by command before it.
    if (m.textured) referenceRowFix(v);
    bool fits = true;
    for (int a = 0; a < 3; ++a) {
        for (int b = a + 1; b < 3; ++b) {
            if (magnitude(int64_t{v[a].y} - v[b].y) >= 512 || magnitude(int64_t{v[a].x} - v[b].x) >= 1024)
                fits = false;
        }
    }
    if (quad && !secondHalf) held[0] = v[0];
    drew = fits;
    lastMember = m;
    // Copied before drawing, because the rasterizer sorts v in place.
    std::memcpy(lastTriangle, v, sizeof lastTriangle);
    if (!fits) {
        // Bit 0 marks a dropped first half and bit 1 a dropped second half. The next pass clears
        // the value only when both are set.
        if (quad) killQuadPart |= secondHalf ? 2 : 1;
        return;
    }
    if (gouraud) {
        raster.drawGouraudTriangle(m, v);
    } else {
        raster.drawFlatTriangle(m, v, false);
    }
}

void PolygonReference::command(const uint32_t* w) {
    const auto command = static_cast<uint8_t>(w[0] >> 24);
    const bool textured = (command & 4) != 0;
    const bool quad = (command & 8) != 0;
    const bool gouraud = (command & 0x10) != 0;
    raster.drawTime += 2;
    // The texture page rides in vertex 1's texel word.
    if (textured) setPage(w[gouraud ? 5 : 4] >> 16);
    // setPage has to run first, because member reads the abr and texture mode it stores.
    const RasterMember m = member(command);

    // 82 a triangle, plus 180 for flat texturing, 288 for gouraud shading or 450 for both.
    raster.drawTime += 82 + (gouraud ? (textured ? 450 : 288) : (textured ? 180 : 0));
    if (killQuadPart == 3) killQuadPart = 0;
    PolyVertex v[3] = {};
    // Per vertex: a colour word when gouraud (vertex 0's is the command word), a position, a texel word.
    const int stride = 1 + (textured ? 1 : 0) + (gouraud ? 1 : 0);
    // A gouraud textured command has stride 3, so vertex 1 has its colour in w[3], position in
    // w[4] and texel word in w[5]; a flat textured one has stride 2 and finds that texel word in
    // w[4].
    for (int i = 0; i < 3; ++i) {
        const uint32_t colour = gouraud ? w[i * stride] : w[0];
        v[i].r = static_cast<int32_t>(colour & 0xFF);
        v[i].g = static_cast<int32_t>((colour >> 8) & 0xFF);
        v[i].b = static_cast<int32_t>((colour >> 16) & 0xFF);
        decodePosition(w[1 + i * stride], v[i]);
        if (textured) {
            v[i].u = static_cast<int32_t>(w[2 + i * stride] & 0xFF);
            v[i].v = static_cast<int32_t>((w[2 + i * stride] >> 8) & 0xFF);
        }
    }
    const uint32_t clut = textured ? w[2] >> 16 : 0;
    if (textured && m.mode == 0) raster.loadClut4(clut);
    if (textured && m.mode == 1) raster.loadClut8(clut);
    if (quad) {
        // Kept before finish, so the second pass is ready even when the size limits drop the first
        // half.
        held[1] = v[1];
        held[2] = v[2];
        quadCommand = command;
        heldClut = clut << 4;
        heldInvalidW = 1;
        quadPending = true;
    }
    finish(m, v, quad, false, gouraud);
}

void PolygonReference::secondPass(const uint32_t* w) {
    const bool textured = (quadCommand & 4) != 0;
    const bool gouraud = (quadCommand & 0x10) != 0;
    // Built again from the kept command byte but with the present abr, texture mode and mask
    // setting; the second pass loads neither a page nor a CLUT.
    const RasterMember m = member(quadCommand);
    raster.drawTime += 46 + (gouraud ? (textured ? 450 : 288) : (textured ? 180 : 0));
    if (killQuadPart == 3) killQuadPart = 0;
    PolyVertex v[3] = {held[1], held[2], {}};
    // A gouraud fourth vertex brings its colour first; a flat one takes the first pass's.
    const uint32_t colour =
        gouraud ? w[0] : static_cast<uint32_t>(held[1].r | held[1].g << 8 | held[1].b << 16);
    v[2].r = static_cast<int32_t>(colour & 0xFF);
    v[2].g = static_cast<int32_t>((colour >> 8) & 0xFF);
    v[2].b = static_cast<int32_t>((colour >> 16) & 0xFF);
    const uint32_t at = gouraud ? 1 : 0;
    decodePosition(w[at], v[2]);
    if (textured) {
        v[2].u = static_cast<int32_t>(w[at + 1] & 0xFF);
        v[2].v = static_cast<int32_t>((w[at + 1] >> 8) & 0xFF);
    }
    held[0].precise[2] = 1.0f;
    quadPending = false;
    finish(m, v, true, true, gouraud);
}

} // namespace gpu_test
