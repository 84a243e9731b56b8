// The 20 line rasterizer members, one instantiation of the segment body each, and their list.
#include "emucore/psx/gpu/gpu_line.h"

#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace gpu_detail {
namespace {

// dv x 2^32 / k, rounded away from 0.
int64_t lineStep(int32_t dv, int32_t k) {
    int64_t n = static_cast<int64_t>(dv) * (int64_t{1} << 32);
    if (dv < 0) n -= k - 1;
    if (n > 0) n += k - 1;
    return n / k;
}

template <int G, Blend BM, bool ME>
void lineSegment(GpuCoreState& g, LineVertex* v) {
    int32_t dx = v[1].x - v[0].x;
    int32_t dy = v[1].y - v[0].y;
    const int32_t k = std::max(std::abs(dx), std::abs(dy));
    // Segments run left to right; a vertical one keeps its direction.
    if (v[1].x < v[0].x && k > 0) {
        std::swap(v[0], v[1]);
        dx = -dx;
        dy = -dy;
    }
    g.DrawTimeAvail = wrapSub(g.DrawTimeAvail, 2 * k);

    int64_t stepX = 0, stepY = 0;
    int32_t stepC[3] = {0, 0, 0};
    const int32_t c0[3] = {v[0].r, v[0].g, v[0].b};
    if (k > 0) {
        stepX = lineStep(dx, k);
        stepY = lineStep(dy, k);
        if constexpr (G != 0) {
            const int32_t c1[3] = {v[1].r, v[1].g, v[1].b};
            for (int c = 0; c < 3; ++c)
                stepC[c] = (c1[c] - c0[c]) * 4096 / k;
        }
    }
    // Half a pixel, less 1024 x 2^-32: an exact half goes to the smaller x, and to the smaller row on a
    // segment rising up the screen.
    uint64_t accX = static_cast<uint64_t>(static_cast<int64_t>(v[0].x) * (int64_t{1} << 32)) + 0x7FFFFC00u;
    uint64_t accY = static_cast<uint64_t>(static_cast<int64_t>(v[0].y) * (int64_t{1} << 32)) +
                    (stepY >= 0 ? 0x80000000u : 0x7FFFFC00u);
    uint32_t accC[3];
    for (int c = 0; c < 3; ++c)
        accC[c] = static_cast<uint32_t>(c0[c]) * 4096 + 2048;

    const bool dither = ditherOn(g);
    const uint32_t flatR = v[0].r, flatG = v[0].g, flatB = v[0].b;
    for (int32_t i = 0; i <= k; ++i) {
        const uint32_t px = static_cast<uint32_t>(accX >> 32) & 0x7FF;
        const uint32_t py = static_cast<uint32_t>(accY >> 32) & 0x7FF;
        // A left-out point has been charged with the segment, and the accumulators still step past it.
        const bool skip = rowSkipped(g, py) && !bothFieldsDraws(g, py);
        if (!skip && px >= static_cast<uint32_t>(g.ClipX0) && px <= static_cast<uint32_t>(g.ClipX1) &&
            py >= static_cast<uint32_t>(g.ClipY0) && py <= static_cast<uint32_t>(g.ClipY1)) {
            uint32_t r = flatR, gr = flatG, b = flatB;
            if constexpr (G != 0) {
                r = (accC[0] >> 12) & 0xFF;
                gr = (accC[1] >> 12) & 0xFF;
                b = (accC[2] >> 12) & 0xFF;
            }
            const uint8_t* cell = dither ? g.DitherLUT[py & 3][px & 3] : g.DitherLUT[2][3];
            uint32_t fore = cell[r] | uint32_t{cell[gr]} << 5 | uint32_t{cell[b]} << 10;
            // The core draws at native resolution only (GPU_Init refuses another upscale shift): a point is
            // one VRAM pixel.
            const uint32_t index = ((py & 0x1FF) << 10) | px;
            bool write = true;
            if constexpr (BM != Blend::opaque || ME) {
                const uint32_t back = g.GPURAM[index];
                if constexpr (ME) write = (back & 0x8000) == 0;
                if constexpr (BM != Blend::opaque) fore = blend<BM>(back, fore);
            }
            if (write) g.GPURAM[index] = static_cast<uint16_t>(fore | g.MaskSetOR);
        }
        accX += static_cast<uint64_t>(stepX);
        accY += static_cast<uint64_t>(stepY);
        if constexpr (G != 0) {
            for (int c = 0; c < 3; ++c)
                accC[c] += static_cast<uint32_t>(stepC[c]);
        }
    }
}

} // namespace
} // namespace gpu_detail

#define GPU_DEFINE_LINE_RASTER_(G, BM, ME)                                                                   \
    void GPU_LINE_RASTER_NAME(G, BM, ME)(GpuCoreState * gpu, LineVertex * vertices) {                        \
        gpu_detail::lineSegment<G, gpu_detail::Blend::BM, ME != 0>(*gpu, vertices);                          \
    }

extern "C" {
GPU_LINE_RASTER_MEMBERS(GPU_DEFINE_LINE_RASTER_)
}

#define GPU_LINE_BLEND_INDEX_opaque 0
#define GPU_LINE_BLEND_INDEX_avg 1
#define GPU_LINE_BLEND_INDEX_add 2
#define GPU_LINE_BLEND_INDEX_sub 3
#define GPU_LINE_BLEND_INDEX_addq 4
#define GPU_LINE_RASTER_STRING_(...) #__VA_ARGS__
#define GPU_LINE_RASTER_STRING(...) GPU_LINE_RASTER_STRING_(__VA_ARGS__)
#define GPU_LINE_RASTER_ROW_ENTRY_(G, BM, ME)                                                                \
    {G, GPU_LINE_BLEND_INDEX_##BM, ME, GPU_LINE_RASTER_STRING(GPU_LINE_RASTER_NAME(G, BM, ME)),              \
     &GPU_LINE_RASTER_NAME(G, BM, ME)},

const LineRasterMember kLineRasterMembers[kGpuLineRasterSize] = {
    GPU_LINE_RASTER_MEMBERS(GPU_LINE_RASTER_ROW_ENTRY_)};
