// The line models. The rasterizer model finds each point from the first vertex and the point's number
// (number times step) instead of stepping, and every choice of the member is an ordinary branch.
#include "line_reference.h"

#include <cstdlib>
#include <utility>

namespace gpu_test {
namespace {

constexpr int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

// d x 2^32 / k, away from zero.
__int128 awayStep(int64_t d, int64_t k) {
    const __int128 n = static_cast<__int128>(d) << 32;
    if (n == 0) return 0;
    // Adding k - 1 before the division rounds the magnitude up, so k steps never fall short of d.
    // With d = 1 and k = 3 the step is 1431655766, not 1431655765; k must be positive.
    const __int128 mag = (n < 0 ? -n : n) + (k - 1);
    return n < 0 ? -(mag / k) : mag / k;
}

int channel5(uint32_t c8, bool dither, uint32_t x, uint32_t y) {
    int v = static_cast<int>(c8);
    if (dither) v += kDither[y % 4][x % 4];
    v >>= 3;
    return v < 0 ? 0 : v > 31 ? 31 : v;
}

LineVertex decode(uint32_t word, int32_t offsX, int32_t offsY) {
    LineVertex v{};
    // Flipping bit 10 and then subtracting 0x400 sign-extends the 11-bit field: 0x7FF becomes
    // 0x3FF and then -1, while 0x400 becomes -1024.
    v.x = static_cast<int32_t>((word & 0x7FF) ^ 0x400) - 0x400 + offsX;
    v.y = static_cast<int32_t>(((word >> 16) & 0x7FF) ^ 0x400) - 0x400 + offsY;
    return v;
}

void colour(uint32_t word, LineVertex& v) {
    v.r = static_cast<uint8_t>(word & 0xFF);
    v.g = static_cast<uint8_t>((word >> 8) & 0xFF);
    v.b = static_cast<uint8_t>((word >> 16) & 0xFF);
}

} // namespace

void RasterReference::drawLine(bool gouraud, int blend, bool maskEval, LineVertex a, LineVertex b) {
    const int64_t dxRaw = int64_t{b.x} - a.x, dyRaw = int64_t{b.y} - a.y;
    const int64_t k = std::max(std::llabs(dxRaw), std::llabs(dyRaw));
    // Points run left to right; a vertical line keeps its given direction. Whole vertices change
    // places, so the colours go with their ends.
    if (b.x < a.x && k > 0) std::swap(a, b);
    const int64_t dx = int64_t{b.x} - a.x, dy = int64_t{b.y} - a.y;
    drawTime += 2 * k;
    const __int128 sx = k > 0 ? awayStep(dx, k) : 0;
    const __int128 sy = k > 0 ? awayStep(dy, k) : 0;
    const int c0[3] = {a.r, a.g, a.b}, c1[3] = {b.r, b.g, b.b};
    int64_t sc[3] = {0, 0, 0};
    for (int c = 0; c < 3 && gouraud && k > 0; ++c) {
        const int64_t d = (c1[c] - c0[c]) * 4096;
        sc[c] = d / k; // truncation toward zero
    }
    // Coordinates start half a unit up, so the shift by 32 rounds to nearest. The 1024 taken off
    // outweighs the excess that the rounded-up step gathers over the at most 1023 steps segment
    // lets through, so an x exactly halfway goes to the left column: from (0,0) to (1,2), point 1
    // stays in column 0.
    const __int128 x0 = (static_cast<__int128>(a.x) << 32) + 0x80000000 - 1024;
    // Row ties follow the direction of travel: (0,0) to (2,1) has point 1 on row 1, and (0,1) to
    // (2,0) has it on row 0.
    const __int128 y0 = (static_cast<__int128>(a.y) << 32) + 0x80000000 - (sy < 0 ? 1024 : 0);
    const bool interlaced = (displayMode & 0x24) == 0x24;
    const bool dither = dtd && ditherMode != 2;
    const RasterMember m{false, blend, false, 0, maskEval};
    for (int64_t i = 0; i <= k; ++i) {
        const auto px = static_cast<uint32_t>(static_cast<uint64_t>((x0 + sx * i) >> 32) % 2048);
        const auto py = static_cast<uint32_t>(static_cast<uint64_t>((y0 + sy * i) >> 32) % 2048);
        // In this display mode, with dfe clear, rows with the parity of start plus field are left
        // out, unless bothFields is set and the row is within the 480 rows from the start, a
        // window that may wrap at 512.
        if (interlaced && !dfe && (py + displayYStart + fieldReadout) % 2 == 0) {
            const uint32_t start = displayYStart, end = (displayYStart + 480) % 512;
            const bool inside = start <= end ? (py >= start && py < end) : (py < end || py >= start);
            if (!(bothFields && inside)) continue;
        }
        uint32_t rgb[3];
        for (int c = 0; c < 3; ++c) {
            // Flat members have no step: every point keeps the first vertex's colour.
            const uint32_t acc = static_cast<uint32_t>(c0[c] * 4096 + 2048 + sc[c] * i);
            rgb[c] = (acc / 4096) % 256;
        }
        // The clip must come before the write: px can be as large as 2047, where column -1 wraps
        // to, and the VRAM index reduces only the row.
        if (static_cast<int64_t>(px) < clipX0 || static_cast<int64_t>(px) > clipX1 ||
            static_cast<int64_t>(py) < clipY0 || static_cast<int64_t>(py) > clipY1)
            continue;
        const uint32_t fore = static_cast<uint32_t>(channel5(rgb[0], dither, px, py)) |
                              static_cast<uint32_t>(channel5(rgb[1], dither, px, py)) << 5 |
                              static_cast<uint32_t>(channel5(rgb[2], dither, px, py)) << 10;
        uint16_t& dst = vram[(py % 512) * 1024 + px];
        dst = writePixel(m, dst, fore);
    }
}

void LineReference::segment(RasterReference& r, uint8_t command, LineVertex a, LineVertex b, uint32_t abr,
                            bool maskEval) {
    r.drawTime += 16;
    // The 16 units are charged even for a segment dropped here. A width of 1023 and a height of
    // 511 still pass.
    if (std::llabs(int64_t{b.x} - a.x) >= 1024 || std::llabs(int64_t{b.y} - a.y) >= 512) return;
    const bool gouraud = (command & 0x10) != 0;
    const int blend = (command & 2) != 0 ? static_cast<int>(abr % 4) + 1 : 0;
    r.drawLine(gouraud, blend, maskEval, a, b);
}

void LineReference::command(RasterReference& r, const uint32_t* w, uint32_t abr, bool maskEval, int32_t offsX,
                            int32_t offsY) {
    r.drawTime += 2;
    const auto c = static_cast<uint8_t>(w[0] >> 24);
    const bool gouraud = (c & 0x10) != 0;
    LineVertex a = decode(w[1], offsX, offsY);
    colour(w[0], a);
    LineVertex b = decode(w[gouraud ? 3 : 2], offsX, offsY);
    colour(gouraud ? w[2] : w[0], b);
    if ((c & 0x08) != 0) {
        inProgress = true;
        polyCommand = c;
        last = b;
    }
    segment(r, c, a, b, abr, maskEval);
}

void LineReference::further(RasterReference& r, const uint32_t* w, uint32_t abr, bool maskEval, int32_t offsX,
                            int32_t offsY) {
    const bool gouraud = (polyCommand & 0x10) != 0;
    LineVertex b = decode(w[gouraud ? 1 : 0], offsX, offsY);
    colour(gouraud ? w[0] : 0, b);
    if (!gouraud) {
        b.r = last.r;
        b.g = last.g;
        b.b = last.b;
    }
    const LineVertex a = last;
    // Moves on before the size test in segment, so after a dropped segment the next one starts
    // from this vertex. inProgress is left for the caller to clear.
    last = b;
    segment(r, polyCommand, a, b, abr, maskEval);
}

} // namespace gpu_test
