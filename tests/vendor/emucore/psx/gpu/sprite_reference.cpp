// The sprite model. Every pixel is placed from the sprite's own corner: the texel of sprite column j and row
// k is u + j or (u | 1) - j, v + k or v - k, computed directly rather than stepped from a clipped start; a
// row's charge counts its pixels, and when it blends or tests the mask the distinct column pairs among them
// too; the blends are the packed carry-and-borrow forms, the modulation the clamped product, and every
// choice an ordinary branch.
#include "raster_reference.h"

#include <algorithm>

namespace gpu_test {
namespace {

uint32_t packedBlend(int blend, uint32_t b, uint32_t f) {
    switch (blend) {
    case 1:
        return (((b | 0x8000) + (f | 0x8000) - ((b ^ f) & 0x0421)) >> 1) & 0xFFFF;
    case 3: {
        const uint32_t b1 = b | 0x8000, f1 = f & 0x7FFF;
        const uint32_t d = b1 - f1 + 0x108420;
        const uint32_t c = (d - ((b1 ^ f1) & 0x8420)) & 0x108420;
        return ((d - c) & (c - (c >> 5))) & 0xFFFF;
    }
    default: {
        const uint32_t b1 = b & 0x7FFF;
        const uint32_t f1 = (blend == 2 ? f : (f >> 2) & 0x1CE7) | 0x8000;
        const uint32_t s = b1 + f1;
        const uint32_t c = (s - ((b1 ^ f1) & 0x8421)) & 0x8420;
        return ((s - c) | (c - (c >> 5))) & 0xFFFF;
    }
    }
}

} // namespace

void RasterReference::drawSprite(const RasterMember& m, bool flipX, bool flipY, int32_t x, int32_t y,
                                 int32_t w, int32_t h, uint32_t u, uint32_t v, uint32_t colour) {
    // Sprite-relative rows and columns that lie inside the drawing area; the far edges are the 32-bit sums
    // x + w and y + h, which wrap.
    auto farEdge = [](int32_t corner, int32_t size) {
        return int64_t{static_cast<int32_t>(static_cast<uint32_t>(corner) + static_cast<uint32_t>(size))};
    };
    const int64_t kFirst = std::max<int64_t>(0, int64_t{clipY0} - y);
    const int64_t kEnd = std::min<int64_t>(farEdge(y, h), int64_t{clipY1} + 1) - y;
    const int64_t jFirst = std::max<int64_t>(0, int64_t{clipX0} - x);
    const int64_t jEnd = std::min<int64_t>(farEdge(x, w), int64_t{clipX1} + 1) - x;
    const bool interlaced = (displayMode & 0x24) == 0x24;
    const uint32_t kr = colour & 0xFF, kg = (colour >> 8) & 0xFF, kb = (colour >> 16) & 0xFF;
    const uint32_t flat = (kr / 8) | (kg / 8) << 5 | (kb / 8) << 10;
    for (int64_t k = kFirst; k < kEnd; ++k) {
        const int64_t row = y + k;
        if (interlaced && !dfe && (row + fieldReadout + displayYStart) % 2 == 0) continue;
        if (jFirst >= jEnd) continue;
        // Columns ascend, so a new pair starts wherever column / 2 changes.
        int64_t pairs = 0;
        for (int64_t j = jFirst; j < jEnd; ++j)
            pairs += j == jFirst || (x + j) / 2 != (x + j - 1) / 2 ? 1 : 0;
        const int64_t pixels = jEnd - jFirst;
        drawTime += m.blend == 0 && !m.maskEval ? pixels : pixels + pairs;
        const uint32_t tv = static_cast<uint32_t>((flipY ? int64_t{v} - k : int64_t{v} + k) & 255);
        for (int64_t j = jFirst; j < jEnd; ++j) {
            uint16_t& dst = vram[static_cast<size_t>((row % 512) * 1024 + x + j)];
            uint32_t fore = flat;
            if (m.textured) {
                const uint32_t tu =
                    static_cast<uint32_t>((flipX ? int64_t{u | 1} - j : int64_t{u} + j) & 255);
                const uint32_t t = texel(m.mode, tu, tv);
                if (t == 0) continue;
                fore = t;
                if (m.modulated) {
                    auto channel = [](uint32_t c, uint32_t k) {
                        return std::min<uint32_t>((c * k) >> 7, 31);
                    };
                    fore = channel(t & 31, kr) | channel((t >> 5) & 31, kg) << 5 |
                           channel((t >> 10) & 31, kb) << 10 | (t & 0x8000);
                }
            }
            const uint32_t back = dst;
            if (m.maskEval && (back & 0x8000) != 0) continue;
            if (m.blend != 0 && (!m.textured || (fore & 0x8000) != 0))
                fore = packedBlend(m.blend, back, fore);
            if (!m.textured) fore &= 0x7FFF;
            dst = static_cast<uint16_t>(fore | (maskSet ? 0x8000 : 0));
        }
    }
}

} // namespace gpu_test
