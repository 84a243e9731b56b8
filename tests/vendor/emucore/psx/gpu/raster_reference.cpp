// The flat and gouraud rasterizer model. Each row's edges and each pixel's affine coordinates are computed
// from the vertices directly (row number times step, column times step) rather than stepped (only the
// perspective terms step along a row), and every choice of the member is an ordinary branch.
#include "raster_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace gpu_test {
namespace {

constexpr int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

int64_t signExtend(int64_t value, int bits) {
    const int64_t m = int64_t{1} << bits;
    value &= m - 1;
    return value >= m / 2 ? value - m : value;
}

uint32_t u32(int64_t v) {
    return static_cast<uint32_t>(v);
}
int32_t s32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// 32.32 position of a vertex's column.
__int128 vertexEdge(int32_t x) {
    // One unit less 2048/2^32 is added, so taking the top 32 bits rounds a column up: an edge at
    // exactly 10 gives 10 and one at 10.25 gives 11. The 2048 leaves room for the excess of the
    // rounded slopes, which is under one per row.
    return (static_cast<__int128>(x) << 32) + (static_cast<__int128>(1) << 32) - 2048;
}

__int128 edgeSlope(int64_t dx, int64_t dy) {
    // Needs dy above 0. The added dy - 1 makes the division round away from zero: dx 1 over dy 3
    // gives 1431655766, and dx -1 gives the same negated.
    const __int128 n = (static_cast<__int128>(dx) << 32) + (dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0);
    return n / dy; // truncation toward zero
}

int64_t wrap64(__int128 v) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v)));
}

} // namespace

void RasterReference::captureFrom(const GpuCoreState& c) {
    // The sizes here are in bytes: two for each VRAM halfword, and 8 for the four halfwords of a
    // cache entry. drawTime is left as it was.
    std::memcpy(vram.data(), c.GPURAM, vram.size() * 2);
    std::memcpy(clut, c.CLUT_Cache, sizeof clut);
    clutTag = c.CLUT_Cache_Tag;
    for (int i = 0; i < 256; ++i) {
        std::memcpy(texData[i], c.TexCache[i].Data, 8);
        texTag[i] = c.TexCache[i].Tag;
    }
    clipX0 = c.ClipX0;
    clipY0 = c.ClipY0;
    clipX1 = c.ClipX1;
    clipY1 = c.ClipY1;
    texPageX = c.TexPageX;
    texPageY = c.TexPageY;
    texMode = c.TexMode;
    tww = c.tww;
    twh = c.twh;
    twx = c.twx;
    twy = c.twy;
    dtd = c.dtd != 0;
    dfe = c.dfe != 0;
    maskSet = c.MaskSetOR != 0;
    displayMode = c.DisplayMode;
    displayYStart = c.DisplayFB_YStart;
    fieldReadout = c.field_ram_readout;
    bothFields = psx_gpu_rasterize_both_fields != 0;
    ditherMode = psx_gpu_dither_mode;
}

void RasterReference::loadClut4(uint32_t word) {
    const uint32_t key = word & 0x7FFF;
    if (clutTag == key) return;
    // An 8-bit load at the same position holds the 16 entries already.
    if (clutTag == (key | 0x10000u)) {
        // Only the tag changes, without a charge or a copy. A later 8-bit load at this position
        // then finds a different key and reads all 256 entries again.
        clutTag = key;
        return;
    }
    drawTime += 16;
    const uint32_t row = (word >> 6) & 511;
    for (uint32_t i = 0; i < 16; ++i)
        clut[i] = vram[row * 1024 + (word & 63) * 16 + i];
    clutTag = key;
}

void RasterReference::loadClut8(uint32_t word) {
    const uint32_t key = 0x10000 + (word & 0x7FFF);
    if (clutTag == key) return;
    drawTime += 256;
    const uint32_t row = (word >> 6) & 511;
    for (uint32_t i = 0; i < 256; ++i)
        clut[i] = vram[row * 1024 + (((word & 63) * 16 + i) % 1024)];
    clutTag = key;
}

uint16_t RasterReference::texel(int mode, uint32_t u, uint32_t v) {
    // The page column is kept in halfwords, so it is scaled to texels: 320 becomes 1280 with four
    // texels a halfword and 640 with two.
    const uint32_t depthShift = texMode == 3 ? 0 : 2 - std::min<uint32_t>(texMode, 2);
    // The window replaces the bits of u chosen by tww with those of twx before the page is added:
    // with both 1, u = 3 becomes 11 and u = 13 stays 13.
    const uint32_t tu = (u & ~(tww * 8)) + (texPageX << depthShift) + (twx & tww) * 8;
    const uint32_t tv = (v & ~(twh * 8)) + (twy & twh) * 8 + texPageY;
    const uint32_t perHalf = mode == 0 ? 4 : mode == 1 ? 2 : 1;
    const uint32_t hx = tu / perHalf;
    const uint32_t blockColumn = (hx / 4 * 4) % 1024;
    const uint32_t block = hx / 4;
    // Both layouts fill the 256 slots: 4 blocks across by 64 rows for mode 0, 8 by 32 otherwise.
    // Positions that share a slot evict each other, and the tag tells them apart.
    const uint32_t slot = mode == 0 ? block % 4 + (tv % 64) * 4 : block % 8 + (tv % 32) * 8;
    const uint32_t tag = tv * 1024 + blockColumn;
    // A hit reads the cached halfwords and not VRAM, so a texture overwritten in VRAM keeps its
    // old texels until its slot is refilled. A miss costs 4 units and brings in four halfwords.
    if (texTag[slot] != tag) {
        drawTime += 4;
        for (uint32_t k = 0; k < 4; ++k)
            texData[slot][k] = vram[(tv % 512) * 1024 + blockColumn + k];
        texTag[slot] = tag;
    }
    const uint32_t half = texData[slot][hx % 4];
    if (mode == 0) return clut[(half >> (4 * (tu % 4))) % 16];
    if (mode == 1) return clut[(half >> (8 * (tu % 2))) % 256];
    return static_cast<uint16_t>(half);
}

void RasterReference::span(const RasterMember& m, int32_t y, int32_t xStart, int32_t xBound,
                           const Values& val) {
    const bool interlaced = (displayMode & 0x24) == 0x24;
    // True for a row of the field being left out. With bothFields set and the row inside the
    // 480-row window it is drawn all the same, but without the pixel charge below.
    const bool parity =
        interlaced && !dfe && (y & 1) == static_cast<int32_t>((displayYStart + fieldReadout) & 1);
    if (parity) {
        const int64_t start = displayYStart, end = (displayYStart + 480) % 512;
        const bool inside = end >= start ? (y >= start && y < end) : (y >= start || y < end);
        if (!(bothFields && inside)) return;
    }
    // The columns that survive the clip, with the interpolation column of each.
    const int64_t first = signExtend(xStart, 11);
    const int64_t count = static_cast<int64_t>(s32(int64_t{xBound} - xStart));
    std::vector<std::pair<int32_t, int32_t>> columns; // (VRAM column, interpolation column)
    for (int64_t k = 0; k < count; ++k) {
        const int64_t col = first + k;
        if (col < clipX0 || col > int64_t{clipX1}) continue;
        columns.emplace_back(static_cast<int32_t>(col), s32(int64_t{xStart} + k));
    }
    if (columns.empty()) return;
    const int64_t w = static_cast<int64_t>(columns.size());
    if (!parity) {
        // Only columns that survive the clip are charged, whether or not their texel turns out
        // transparent. Five columns cost 10 textured, 5 plain and 8 blended or mask-tested.
        if (m.textured)
            drawTime += 2 * w;
        else if (m.blend == 0 && !m.maskEval)
            drawTime += w;
        else
            drawTime += w + (w + 1) / 2;
    }
    const uint32_t cr = val.r >> 24, cg = val.g >> 24, cb = val.b >> 24;
    const bool dither = dtd && ditherMode != 2;
    float invw = 0, uw = 0, vw = 0;
    if (val.perspective) {
        // The float terms start at the first surviving column and then gain one x step a pixel.
        // Repeated sums can round differently from a direct product, so the starting column may
        // affect the last bits.
        const float fx = static_cast<float>(columns[0].second), fy = static_cast<float>(y);
        invw = val.invw + (fx * val.dinvwdx + fy * val.dinvwdy);
        uw = val.uw + (fx * val.duwdx + fy * val.duwdy);
        vw = val.vw + (fx * val.dvwdx + fy * val.dvwdy);
    }
    for (const auto& [col, xi] : columns) {
        uint16_t* dst = &vram[static_cast<uint32_t>(y & 511) * 1024 + static_cast<uint32_t>(col)];
        uint32_t fore;
        if (m.textured) {
            uint32_t tu = u32(int64_t{val.u} + int64_t{val.dudx} * xi + int64_t{val.dudy} * y) >> 24;
            uint32_t tv = u32(int64_t{val.v} + int64_t{val.dvdx} * xi + int64_t{val.dvdy} * y) >> 24;
            if (val.perspective && invw > 1e-6f) {
                const float q = 1.0f / invw;
                float uf = std::clamp(uw * q + 0.5f, val.minU, val.maxU);
                float vf = std::clamp(vw * q + 0.5f, val.minV, val.maxV);
                // The clamp lets a NaN through, and converting one to an integer is undefined, so
                // it is caught first.
                tu = std::isnan(uf) ? 0 : static_cast<uint32_t>(static_cast<int32_t>(uf)) & 255;
                tv = std::isnan(vf) ? 0 : static_cast<uint32_t>(static_cast<int32_t>(vf)) & 255;
            }
            // Has to come before the transparent texel's continue; otherwise each skipped pixel
            // would leave the later ones one step behind.
            if (val.perspective) {
                invw += val.dinvwdx;
                uw += val.duwdx;
                vw += val.dvwdx;
            }
            const uint32_t t = texel(m.mode, tu, tv);
            if (t == 0) continue;
            fore = t;
            if (m.modulated) {
                const int offset = dither ? kDither[y & 3][col & 3] : 0;
                // A colour of 128 leaves a texel as it is: 16 * 128 >> 4 is 128, and >> 3 gives 16
                // again. At 255, 31 * 255 >> 4 is 494, which shifts to 61 and is clamped to 31.
                auto channel = [&](uint32_t c, uint32_t colour) {
                    return static_cast<uint32_t>(
                        std::clamp((static_cast<int>((c * colour) >> 4) + offset) >> 3, 0, 31));
                };
                fore = channel(t & 31, cr) | channel((t >> 5) & 31, cg) << 5 |
                       channel((t >> 10) & 31, cb) << 10 | (t & 0x8000);
            }
        } else {
            fore = cr / 8 + (cg / 8) * 32 + (cb / 8) * 1024;
        }
        *dst = writePixel(m, *dst, fore);
    }
}

// The blend, the mask test and the mask bit of one pixel: what VRAM holds afterwards.
uint16_t RasterReference::writePixel(const RasterMember& m, uint16_t back, uint32_t fore) const {
    // A textured pixel blends only if its own bit 15 is set; an untextured one does so whenever a
    // blend is chosen.
    const bool blends = m.blend != 0 && (!m.textured || (fore & 0x8000) != 0);
    if (blends) {
        uint32_t out = 0;
        for (int shift = 0; shift < 15; shift += 5) {
            const int b = (back >> shift) & 31, f = (fore >> shift) & 31;
            int r = 0;
            // With b = 20 and f = 16 the four rows give 18, 31, 4 and 24.
            switch (m.blend) {
            case 1:
                r = (b + f) / 2;
                break;
            case 2:
                r = std::min(b + f, 31);
                break;
            case 3:
                r = std::max(b - f, 0);
                break;
            default:
                r = std::min(b + f / 4, 31);
                break;
            }
            out |= static_cast<uint32_t>(r) << shift;
        }
        // The loop rebuilt only the 15 colour bits; a blended textured pixel had bit 15 set and
        // gets it back.
        fore = out | (m.textured ? 0x8000 : 0);
    }
    // Tests bit 15 of the old pixel and keeps that pixel whole, so neither the blend nor maskSet
    // reaches it.
    if (m.maskEval && (back & 0x8000) != 0) return back;
    return static_cast<uint16_t>(fore | (maskSet ? 0x8000 : 0));
}

// A gouraud span: every column's values from the start values directly (column times x step, row times y
// step); the same charge for every member; the field skip without the both-fields window.
void RasterReference::gouraudSpan(const RasterMember& m, int32_t y, int32_t xStart, int32_t xBound,
                                  const Values& val) {
    const bool interlaced = (displayMode & 0x24) == 0x24;
    if (interlaced && !dfe && (y & 1) == static_cast<int32_t>((displayYStart + fieldReadout) & 1)) return;
    const int64_t first = signExtend(xStart, 11);
    const int64_t count = static_cast<int64_t>(s32(int64_t{xBound} - xStart));
    std::vector<std::pair<int32_t, int32_t>> columns; // (VRAM column, interpolation column)
    for (int64_t k = 0; k < count; ++k) {
        const int64_t col = first + k;
        if (col < clipX0 || col > int64_t{clipX1}) continue;
        columns.emplace_back(static_cast<int32_t>(col), s32(int64_t{xStart} + k));
    }
    if (columns.empty()) return;
    drawTime += 2 * static_cast<int64_t>(columns.size());
    // start is the value at column 0, row 0. The sum wraps at 32 bits before the top byte is
    // taken, matching the wrap already made in the start value.
    auto at = [&](uint32_t start, uint32_t dx, uint32_t dy, int32_t xi) {
        return u32(int64_t{start} + int64_t{dx} * xi + int64_t{dy} * y) >> 24;
    };
    for (const auto& [col, xi] : columns) {
        uint16_t* dst = &vram[static_cast<uint32_t>(y & 511) * 1024 + static_cast<uint32_t>(col)];
        const uint32_t cr = at(val.r, val.drdx, val.drdy, xi);
        const uint32_t cg = at(val.g, val.dgdx, val.dgdy, xi);
        const uint32_t cb = at(val.b, val.dbdx, val.dbdy, xi);
        const int offset = dtd ? kDither[y & 3][col & 3] : 0;
        auto channel = [&](uint32_t value) {
            return static_cast<uint32_t>(std::clamp((static_cast<int>(value) + offset) >> 3, 0, 31));
        };
        uint32_t fore;
        if (m.textured) {
            const uint32_t t = texel(m.mode, at(val.u, val.dudx, val.dudy, xi), at(val.v, val.dvdx, val.dvdy, xi));
            if (t == 0) continue;
            fore = t;
            if (m.modulated)
                fore = channel(((t & 31) * cr) >> 4) | channel((((t >> 5) & 31) * cg) >> 4) << 5 |
                       channel((((t >> 10) & 31) * cb) >> 4) << 10 | (t & 0x8000);
        } else {
            fore = channel(cr) | channel(cg) << 5 | channel(cb) << 10;
        }
        *dst = writePixel(m, *dst, fore);
    }
}

bool referencePerspective(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c, float out[10]) {
    const float d = (b.precise[0] - a.precise[0]) * (c.precise[1] - b.precise[1]) -
                    (c.precise[0] - b.precise[0]) * (b.precise[1] - a.precise[1]);
    // With almost no area the gradients cannot be divided out; out is left unset and the caller
    // stays with affine texels.
    if (std::fabs(d) < 1e-6f) return false;
    const float r = 1.0f / d;
    const PolyVertex* v[3] = {&a, &b, &c};
    std::array<float, 3> q[3];
    for (int i = 0; i < 3; ++i) {
        // 1/w, u/w and v/w are linear across the screen, while u and v alone are not, so it is
        // these three that get gradients; span divides to recover u and v.
        const float iw = 1.0f / v[i]->precise[2];
        q[0][i] = iw;
        q[1][i] = static_cast<float>(v[i]->u) * iw;
        q[2][i] = static_cast<float>(v[i]->v) * iw;
    }
    for (int k = 0; k < 3; ++k) {
        out[2 * k] = ((q[k][1] - q[k][0]) * (c.precise[1] - b.precise[1]) -
                      (q[k][2] - q[k][1]) * (b.precise[1] - a.precise[1])) *
                     r;
        out[2 * k + 1] = ((b.precise[0] - a.precise[0]) * (q[k][2] - q[k][1]) -
                          (c.precise[0] - b.precise[0]) * (q[k][1] - q[k][0])) *
                         r;
    }
    out[6] = static_cast<float>(std::min({a.u, b.u, c.u}));
    out[7] = static_cast<float>(std::max({a.u, b.u, c.u}));
    out[8] = static_cast<float>(std::min({a.v, b.v, c.v}));
    out[9] = static_cast<float>(std::max({a.v, b.v, c.v}));
    return true;
}

void RasterReference::drawFlatTriangle(const RasterMember& m, PolyVertex* vx, bool perspective) {
    drawTriangle(m, vx, perspective, false);
}

void RasterReference::drawGouraudTriangle(const RasterMember& m, PolyVertex* vx) {
    drawTriangle(m, vx, false, true);
}

void RasterReference::drawTriangle(const RasterMember& m, PolyVertex* vx, bool perspective, bool gouraud) {
    // spans holds just the latest triangle's rows; an early return leaves it empty.
    spans.clear();
    // The leftmost vertex; among tied ones 1 beats 0, 2 beats 1, 0 beats 2, and 2 wins a three-way tie.
    const int32_t minX = std::min({vx[0].x, vx[1].x, vx[2].x});
    const bool at[3] = {vx[0].x == minX, vx[1].x == minX, vx[2].x == minX};
    int core = at[0] ? 0 : at[1] ? 1 : 2;
    if (at[0] && at[1] && at[2])
        core = 2;
    else if (at[0] && at[1])
        core = 1;
    else if (at[1] && at[2])
        core = 2;
    else if (at[0] && at[2])
        core = 0;
    // Stable sort by row.
    std::array<int, 3> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return vx[a].y < vx[b].y; });
    const PolyVertex in[3] = {vx[0], vx[1], vx[2]};
    int c = 0;
    for (int i = 0; i < 3; ++i) {
        // The caller's array is reordered too, and c follows the core vertex to its sorted place,
        // which later sets the walk order.
        vx[i] = in[order[i]];
        if (order[i] == core) c = i;
    }
    const PolyVertex &a = vx[0], &b = vx[1], &d = vx[2];
    if (a.y == d.y) return;
    // Each product and then the difference wrap to 32 bits, so area and the gradient numerators
    // wrap in the same way.
    auto cross = [](int64_t p1, int64_t p2, int64_t p3, int64_t p4) {
        return s32(s32(p1 * p2) - int64_t{s32(p3 * p4)});
    };
    const int32_t area =
        cross(int64_t{b.x} - a.x, int64_t{d.y} - b.y, int64_t{d.x} - b.x, int64_t{b.y} - a.y);
    if (area == 0) return;

    Values val{};
    const PolyVertex& cv = vx[c];
    auto grad = [&](int32_t q0, int32_t q1, int32_t q2, uint32_t& ddx, uint32_t& ddy) {
        const int32_t nx = cross(int64_t{q1} - q0, int64_t{d.y} - b.y, int64_t{q2} - q1, int64_t{b.y} - a.y);
        const int32_t ny = cross(int64_t{b.x} - a.x, int64_t{q2} - q1, int64_t{d.x} - b.x, int64_t{q1} - q0);
        // The one quotient a signed 32-bit division cannot hold, -2^31 / -1, taken as it wraps.
        auto quotient = [&](int32_t n) { return s32(int64_t{s32(int64_t{n} * 4096)} / area); };
        // The quotient has 12 fraction bits and the second 4096 brings it to 24, leaving the low
        // 12 bits zero: a slope of 1/3 is 1365, then 5591040.
        ddx = u32(int64_t{quotient(nx)} * 4096);
        ddy = u32(int64_t{quotient(ny)} * 4096);
    };
    // Colour at the core vertex, half a unit up; gouraud extrapolates it to column 0, row 0.
    auto colourStart = [&](int32_t value, uint32_t ddx, uint32_t ddy) {
        // Works back from the core vertex to the origin, so the spans need no reference point:
        // value 100 at column 50 with a gradient of 1 a column starts at 50.5, and column 50 reads
        // 100.
        return u32(int64_t{value} * (1 << 24) + (1 << 23) - int64_t{cv.x} * ddx - int64_t{cv.y} * ddy);
    };
    if (gouraud) {
        grad(a.r, b.r, d.r, val.drdx, val.drdy);
        grad(a.g, b.g, d.g, val.dgdx, val.dgdy);
        grad(a.b, b.b, d.b, val.dbdx, val.dbdy);
    }
    val.r = colourStart(cv.r, val.drdx, val.drdy);
    val.g = colourStart(cv.g, val.dgdx, val.dgdy);
    val.b = colourStart(cv.b, val.dbdx, val.dbdy);
    if (m.textured) {
        grad(a.u, b.u, d.u, val.dudx, val.dudy);
        grad(a.v, b.v, d.v, val.dvdx, val.dvdy);
        float p[10];
        val.perspective = perspective && referencePerspective(a, b, d, p);
        val.u =
            u32(int64_t{cv.u} * (1 << 24) + (1 << 23) - int64_t{cv.x} * val.dudx - int64_t{cv.y} * val.dudy);
        val.v =
            u32(int64_t{cv.v} * (1 << 24) + (1 << 23) - int64_t{cv.x} * val.dvdx - int64_t{cv.y} * val.dvdy);
        if (val.perspective) {
            val.dinvwdx = p[0], val.dinvwdy = p[1], val.duwdx = p[2], val.duwdy = p[3], val.dvwdx = p[4],
            val.dvwdy = p[5], val.minU = p[6], val.maxU = p[7], val.minV = p[8], val.maxV = p[9];
            const float px = cv.precise[0], py = cv.precise[1], iw = 1.0f / cv.precise[2];
            val.invw = iw - (px * val.dinvwdx + py * val.dinvwdy);
            val.uw = static_cast<float>(cv.u) * iw - (px * val.duwdx + py * val.duwdy);
            val.vw = static_cast<float>(cv.v) * iw - (px * val.dvwdx + py * val.dvwdy);
        }
    }

    const __int128 longSlope = edgeSlope(int64_t{d.x} - a.x, int64_t{d.y} - a.y);
    // A level edge would divide by zero; its half has no rows, so the 0 is never used.
    const __int128 upperSlope = b.y == a.y ? 0 : edgeSlope(int64_t{b.x} - a.x, int64_t{b.y} - a.y);
    const __int128 lowerSlope = d.y == b.y ? 0 : edgeSlope(int64_t{d.x} - b.x, int64_t{d.y} - b.y);
    // Compare the 64-bit steps as the walk holds them.
    const bool shortRight = b.y == a.y ? b.x > a.x : wrap64(upperSlope) > wrap64(longSlope);

    // One walk: rows in walk order, the short edge anchored at the vertex the walk starts from.
    auto walk = [&](bool upper, bool down) {
        const int32_t from = upper ? (down ? a.y : b.y) : (down ? b.y : d.y);
        const int32_t to = upper ? (down ? b.y : a.y) : (down ? d.y : b.y);
        const PolyVertex& anchor = upper ? (down ? a : b) : (down ? b : d);
        const __int128 slope = upper ? upperSlope : lowerSlope;
        const int64_t rows = down ? int64_t{to} - from : int64_t{from} - to;
        for (int64_t k = 0; k < rows; ++k) {
            // Either direction covers the rows from the upper vertex's up to but not including the
            // lower one's: vertices on rows 10 and 13 give 10, 11, 12 going down and 12, 11, 10
            // going up.
            const int64_t row = down ? from + k : from - 1 - k;
            const int64_t wrapped = signExtend(row, 11);
            // Past the far side of the clip the walk ends at no cost, while rows before the near
            // side cost 2 units each. For rows 0 to 9 with clipY0 at 5, a downward walk charges 10
            // units for rows 0 to 4 and an upward one nothing.
            if (down ? wrapped > clipY1 : wrapped < clipY0) return;
            if (down ? wrapped < clipY0 : wrapped > clipY1) {
                drawTime += 2;
                rowCharge += 2;
                continue;
            }
            const int64_t longEdge = wrap64(vertexEdge(a.x) + (row - a.y) * longSlope);
            const int64_t shortEdge = wrap64(vertexEdge(anchor.x) + (row - anchor.y) * slope);
            const int64_t left = shortRight ? longEdge : shortEdge;
            const int64_t right = shortRight ? shortEdge : longEdge;
            const SpanCall call{static_cast<int32_t>(row), static_cast<int32_t>(left >> 32),
                                static_cast<int32_t>(right >> 32)};
            spans.push_back(call);
            if (gouraud)
                gouraudSpan(m, call.y, call.xStart, call.xBound, val);
            else
                span(m, call.y, call.xStart, call.xBound, val);
        }
    };
    // The walk starts at the core vertex's row: from the top down, from the middle down and then
    // up, or from the bottom up. The order decides which clipped rows are charged and how the
    // texture cache is filled.
    if (c == 0) {
        walk(true, true);
        walk(false, true);
    } else if (c == 1) {
        walk(false, true);
        walk(true, false);
    } else {
        walk(false, false);
        walk(true, false);
    }
}

} // namespace gpu_test
