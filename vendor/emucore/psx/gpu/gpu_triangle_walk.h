#pragma once
// What the flat and the gouraud triangle members share: the sort by row with the core vertex, the plane
// steps over the doubled area, the texture start values, and the row walk of the two halves on 32.32 edges.
// The families differ in the colour's steps and start values and in the flat textured form's perspective
// ones, all set before the walk, so the walk is one template that each form instantiates with its own span
// call. Runs on the GPU core's thread.
#include "emucore/psx/gpu/gpu_internal.h"
#include "emucore/psx/gpu/gpu_raster.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace gpu_detail {

// Sorts a triangle's vertices by row in place (strict comparisons: equal rows keep their input order) and
// returns the place after the sort of the core vertex, the leftmost input vertex with ties broken 1 before
// 0, 2 before 1 and 0 before 2 (2 when all three columns are equal).
inline uint32_t sortTriangleByRow(PolyVertex* vx) {
    uint32_t code;
    if (vx[1].x <= vx[0].x)
        code = vx[2].x <= vx[1].x ? 4 : 2;
    else
        code = vx[2].x < vx[0].x ? 4 : 1;
    auto swapBits = [&code](uint32_t i, uint32_t j) {
        const uint32_t bi = (code >> i) & 1, bj = (code >> j) & 1;
        code = (code & ~((1u << i) | (1u << j))) | bi << j | bj << i;
    };
    if (vx[2].y < vx[1].y) {
        std::swap(vx[1], vx[2]);
        swapBits(1, 2);
    }
    if (vx[1].y < vx[0].y) {
        std::swap(vx[0], vx[1]);
        swapBits(0, 1);
    }
    if (vx[2].y < vx[1].y) {
        std::swap(vx[1], vx[2]);
        swapBits(1, 2);
    }
    return code >> 1;
}

inline int64_t wrapAdd64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The 8.24 step ((N << 12) / D) << 12 of one gradient numerator N over the doubled area D (32-bit shifts).
inline uint32_t planeStep(int32_t numerator, const Divisor32& area) {
    return static_cast<uint32_t>(area.divide(static_cast<int32_t>(static_cast<uint32_t>(numerator) << 12))) << 12;
}

// The doubled signed area of three vertices in row order; 0 when they are collinear.
inline int32_t doubledArea(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c) {
    return wrapSub(wrapMul(wrapSub(b.x, a.x), wrapSub(c.y, b.y)), wrapMul(wrapSub(c.x, b.x), wrapSub(b.y, a.y)));
}

// x and y steps of the value q over the triangle.
inline void planeSteps(const PolyVertex& a, const PolyVertex& b, const PolyVertex& c, int32_t q0, int32_t q1,
                       int32_t q2, const Divisor32& area, uint32_t& dx, uint32_t& dy) {
    const int32_t dq01 = wrapSub(q1, q0);
    const int32_t dq12 = wrapSub(q2, q1);
    dx = planeStep(wrapSub(wrapMul(dq01, wrapSub(c.y, b.y)), wrapMul(dq12, wrapSub(b.y, a.y))), area);
    dy = planeStep(wrapSub(wrapMul(wrapSub(b.x, a.x), dq12), wrapMul(wrapSub(c.x, b.x), dq01)), area);
}

// The texture start values at the core vertex cv (half a texel in, plus the texel offset at upscaled
// sizes), extrapolated to column 0, row 0.
inline void textureStart(const GpuCoreState& g, const PolyVertex& cv, const IDeltas& deltas, IValues& values) {
    const uint32_t s = g.upscale_shift;
    const uint32_t cx = static_cast<uint32_t>(cv.x);
    const uint32_t cy = static_cast<uint32_t>(cv.y);
    const uint32_t halfTexel = 1u << (23 - s);
    const uint32_t offset = s > 0 ? (1u << 24) - (1u << (24 - s)) : 0;
    values.u = (static_cast<uint32_t>(cv.u) << 24) + halfTexel + (g.UVOffsetU != 0 ? offset : 0) -
               cx * deltas.du_dx - cy * deltas.du_dy;
    values.v = (static_cast<uint32_t>(cv.v) << 24) + halfTexel + (g.UVOffsetV != 0 ? offset : 0) -
               cx * deltas.dv_dx - cy * deltas.dv_dy;
}

// Edge position at a vertex in column x: the column plus 1 - 2^-21, in 32.32.
inline int64_t edgeStart(int32_t x) {
    constexpr int64_t kOne = int64_t{1} << 32;
    return int64_t{x} * kOne + kOne - (int64_t{1} << 11);
}

struct TriangleHalf {
    int64_t left;
    int64_t right;
    int64_t leftStep;
    int64_t rightStep;
    int32_t first;
    int32_t bound;
    bool up;
};

// Walks one half away from the core vertex. Rows are tested in their low 11 + s bits read as signed; rows on
// the near side of the clip cost 2 each, the first row past the far side ends the half.
//
// The rows on the near side of the clip only charge, and where every row the half walks reads unwrapped
// (-1024..1023, at upscale shift 0) and the clip's top is not below its bottom they come first, without a
// row past the far side before them: they are passed in one step, their charges and the edges' steps
// multiplied out. Small primitives around a drawing offset have many of them.
template <typename Span>
[[gnu::always_inline]] inline void walkHalf(GpuCoreState& g, TriangleHalf h, int32_t top, int32_t bottom,
                                           uint32_t rowBits, const Span& span) {
    int32_t row = h.first;
    const bool unwrapped = rowBits == 11 && top <= bottom && std::min(h.first, h.bound) >= -1024 &&
                           std::max(h.first, h.bound) <= 1024;
    auto pass = [&](int32_t rows, int32_t steps) {
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2 * rows);
        h.left = wrapAdd64(h.left, wrapMul64(steps, h.leftStep));
        h.right = wrapAdd64(h.right, wrapMul64(steps, h.rightStep));
    };
    if (!h.up) {
        if (unwrapped && row < top) {
            const int32_t rows = std::min(top, h.bound) - row;
            if (rows > 0) {
                pass(rows, rows);
                row += rows;
            }
        }
        while (row < h.bound) {
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped > bottom) return;
            if (wrapped < top)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
            row = wrapAdd(row, 1);
            h.left = wrapAdd64(h.left, h.leftStep);
            h.right = wrapAdd64(h.right, h.rightStep);
        }
    } else {
        if (unwrapped && row > bottom + 1) {
            const int32_t rows = row - std::max(bottom + 1, h.bound);
            if (rows > 0) {
                pass(rows, -rows);
                row -= rows;
            }
        }
        while (row > h.bound) {
            row = wrapSub(row, 1);
            h.left = wrapSub64(h.left, h.leftStep);
            h.right = wrapSub64(h.right, h.rightStep);
            const int32_t wrapped = sext(static_cast<uint32_t>(row), rowBits);
            if (wrapped < top) return;
            if (wrapped > bottom)
                g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2);
            else
                span(row, static_cast<int32_t>(h.left >> 32), static_cast<int32_t>(h.right >> 32));
        }
    }
}

// Walks the rows of a triangle sorted by row whose core vertex is vx[c], calling span(row, xStart, xBound)
// for each row inside the clip. Edges: long 0-2, upper short 0-1, lower short 1-2; both halves run away from
// the core vertex.
template <typename Span>
void walkTriangleRows(GpuCoreState& g, const PolyVertex* vx, uint32_t c, const Span& span) {
    const PolyVertex& v0 = vx[0];
    const PolyVertex& v1 = vx[1];
    const PolyVertex& v2 = vx[2];
    // Row differences in 64 bits: in 32, a triangle taller than 2^31 rows would hand an edge a negative row
    // count and get a step of the wrong sign.
    const int64_t longStep = edgeStep(wrapSub(v2.x, v0.x), int64_t{v2.y} - v0.y);
    const int64_t upperStep = v1.y == v0.y ? 0 : edgeStep(wrapSub(v1.x, v0.x), int64_t{v1.y} - v0.y);
    const int64_t lowerStep = v2.y == v1.y ? 0 : edgeStep(wrapSub(v2.x, v1.x), int64_t{v2.y} - v1.y);
    const bool shortRight = v1.y == v0.y ? v1.x > v0.x : upperStep > longStep;
    const int64_t longAt1 = wrapAdd64(edgeStart(v0.x), wrapMul64(int64_t{v1.y} - v0.y, longStep));
    const int64_t longAt2 = wrapAdd64(edgeStart(v0.x), wrapMul64(int64_t{v2.y} - v0.y, longStep));
    auto half = [&](int64_t longPos, int64_t shortPos, int64_t shortStep, int32_t first, int32_t bound,
                    bool up) {
        return TriangleHalf{shortRight ? longPos : shortPos,
                            shortRight ? shortPos : longPos,
                            shortRight ? longStep : shortStep,
                            shortRight ? shortStep : longStep,
                            first,
                            bound,
                            up};
    };

    const uint32_t s = g.upscale_shift;
    const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY0) << s);
    const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY1) << s);
    const uint32_t rowBits = 11 + s;
    const TriangleHalf upperUp = half(longAt1, edgeStart(v1.x), upperStep, v1.y, v0.y, true);
    const TriangleHalf lowerDown = half(longAt1, edgeStart(v1.x), lowerStep, v1.y, v2.y, false);
    if (c == 0) {
        walkHalf(g, half(edgeStart(v0.x), edgeStart(v0.x), upperStep, v0.y, v1.y, false), top, bottom, rowBits,
                 span);
        walkHalf(g, lowerDown, top, bottom, rowBits, span);
    } else if (c == 1) {
        walkHalf(g, lowerDown, top, bottom, rowBits, span);
        walkHalf(g, upperUp, top, bottom, rowBits, span);
    } else {
        walkHalf(g, half(longAt2, edgeStart(v2.x), lowerStep, v2.y, v1.y, true), top, bottom, rowBits, span);
        walkHalf(g, upperUp, top, bottom, rowBits, span);
    }
}

// Whether no span of a triangle sorted by row can draw, so that only the charges of its rows remain: the
// triangle lies wholly beside the drawing area's columns, or wholly above or below its rows, or the drawing
// area has no rows. Every edge position the walk hands a span lies, in whole columns, between the least and
// the greatest column of the triangle's vertices (an edge starts at its vertex's column plus 1 - 2^-21 and
// its steps are rounded up by less than 2^-32 a row, over fewer than 2^11 rows), and every row it walks
// between the first vertex's row and the last vertex's row less one; both hold as long as those columns and
// rows are ones the walk and the spans read unwrapped (-1024..1023).
inline bool outsideDrawingArea(const GpuCoreState& g, const PolyVertex* vx) {
    if (g.upscale_shift != 0 || vx[0].y < -1024 || vx[2].y > 1024) return false;
    if (vx[0].y > g.ClipY1 || vx[2].y - 1 < g.ClipY0 || g.ClipY0 > g.ClipY1) return true;
    const int32_t least = std::min({vx[0].x, vx[1].x, vx[2].x});
    const int32_t greatest = std::max({vx[0].x, vx[1].x, vx[2].x});
    if (least < -1024 || greatest > 1023) return false;
    return least > g.ClipX1 || greatest <= g.ClipX0;
}

// The walk of such a triangle: only its rows, for the charges of those on the near side of the clip, in the
// order and with the ends of walkTriangleRows. Inline in each triangle form, with the rows and the clip it
// has already read: most small triangles around a drawing offset end here.
[[gnu::always_inline]] inline void chargeTriangleRows(GpuCoreState& g, const PolyVertex* vx, uint32_t c) {
    const uint32_t s = g.upscale_shift;
    const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY0) << s);
    const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(g.ClipY1) << s);
    const uint32_t rowBits = 11 + s;
    const auto none = [](int32_t, int32_t, int32_t) {};
    const auto rows = [](int32_t first, int32_t bound, bool up) {
        return TriangleHalf{0, 0, 0, 0, first, bound, up};
    };
    const int32_t y0 = vx[0].y, y1 = vx[1].y, y2 = vx[2].y;
    if (rowBits == 11 && top <= bottom && y0 >= -1024 && y2 <= 1024) {
        // Every row reads unwrapped, so the charged rows of each half are counted rather than walked: going
        // down, those above the top (none past the bottom comes before them); going up, those below the
        // bottom. A triangle beside the drawing area has rows inside it that charge nothing.
        const auto down = [&](int32_t first, int32_t bound) {
            return std::max(0, std::min(top, bound) - first);
        };
        const auto up = [&](int32_t first, int32_t bound) {
            return std::max(0, first - std::max(bottom + 1, bound));
        };
        const int32_t charged = c == 0   ? down(y0, y1) + down(y1, y2)
                                : c == 1 ? down(y1, y2) + up(y1, y0)
                                         : up(y2, y1) + up(y1, y0);
        g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2 * charged);
        return;
    }
    if (c == 0) {
        walkHalf(g, rows(y0, y1, false), top, bottom, rowBits, none);
        walkHalf(g, rows(y1, y2, false), top, bottom, rowBits, none);
    } else if (c == 1) {
        walkHalf(g, rows(y1, y2, false), top, bottom, rowBits, none);
        walkHalf(g, rows(y1, y0, true), top, bottom, rowBits, none);
    } else {
        walkHalf(g, rows(y2, y1, true), top, bottom, rowBits, none);
        walkHalf(g, rows(y1, y0, true), top, bottom, rowBits, none);
    }
}

} // namespace gpu_detail
