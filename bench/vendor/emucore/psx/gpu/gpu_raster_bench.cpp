// Fill rate of the flat and gouraud rasterizers: a 320x240 field covered by two large triangles, and by 600
// small ones (300 quads of 16x16), for untextured and textured members; reported as pixels per second.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_raster.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The lookup compares names one by one and returns a reference into the table itself. A name that
// matches nothing aborts the run, so a misspelt registration cannot quietly time some other
// member.
const FlatRasterMember& member(const char* name) {
    for (const FlatRasterMember& m : kFlatRasterMembers)
        if (std::string(name) == m.triangleName) return m;
    std::abort();
}

PolyVertex vertex(int32_t x, int32_t y, int32_t u, int32_t v) {
    return PolyVertex{x, y, u, v, 128, 128, 128, {static_cast<float>(x), static_cast<float>(y), 1.0f}};
}

// Works for flat and gouraud members alike, since it needs only their mode and textured fields.
// The field is drawn at columns 0-319 and rows 0-239, so drawing does not overwrite the texture
// page from column 640 or the CLUT on row 480.
template <typename Member>
void prepare(const Member& m) {
    // A function-local static runs GPU_Init once per instantiation of this template: once for the
    // flat members and once for the gouraud ones, however often the benchmarks are re-entered.
    static bool initialised = GPU_Init(false, 0, 239, 0);
    (void)initialised;
    GPU_Power();
    GPU.ClipX0 = 0;
    GPU.ClipY0 = 0;
    GPU.ClipX1 = 319;
    GPU.ClipY1 = 239;
    GPU.dfe = 1;
    GPU.dtd = 1;
    // A texture page at column 640 with varied texels, and its CLUT at row 480.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 640; x < 1024; ++x)
            GPU.GPURAM[y * 1024 + x] = static_cast<uint16_t>(0x8000 | ((x * 7 + y * 13) & 0x7FFF)) | 1;
    // Setting the low bit makes each entry odd and so nonzero, as for the texels above; a zero
    // texel is transparent on this GPU and would skip pixels that the rate counts.
    for (uint32_t x = 0; x < 256; ++x)
        GPU.GPURAM[480 * 1024 + x] = static_cast<uint16_t>(0x4210 + x * 3) | 1;
    // Page 10 is column 10 * 64 = 640, and the colour depth sits in bits 7-8: mode 2 gives 0x10A.
    SetTPage(&GPU, 10 | m.mode << 7);
    // 480 << 6 is 0x7800, a CLUT word for row 480, column 0. The caches are loaded last because
    // they depend on the palette already being in VRAM; mode 2 reads its colours straight from the
    // texels and needs none.
    if (m.textured != 0 && m.mode == 0) Update_CLUT_Cache_TM0(&GPU, 480 << 6);
    if (m.textured != 0 && m.mode == 1) Update_CLUT_Cache_TM1(&GPU, 480 << 6);
}

void draw(const FlatRasterMember& m, PolyVertex* v) {
    if (m.textured != 0)
        m.triangle1(&GPU, v, false);
    else
        m.triangle0(&GPU, v);
}

// Field covered by quads of `size` pixels, each as two triangles (texture coordinates across each quad).
void BM_FlatFill(benchmark::State& state, const char* name, int32_t size) {
    const FlatRasterMember& m = member(name);
    prepare(m);
    // Texture coordinates stop at 255, the last texel of a page: the 320 field uses 255, a
    // 16-pixel quad uses 16.
    const int32_t tex = size > 255 ? 255 : size;
    for (auto _ : state) {
        GPU.DrawTimeAvail = kGpuDrawTimeGrant;
        for (int32_t y = 0; y < 240; y += size) {
            for (int32_t x = 0; x < 320; x += size) {
                // Clamping matters only for the size 320, whose single quad would otherwise reach
                // down to row 320; 16 divides both 320 and 240.
                const int32_t x1 = x + size > 320 ? 320 : x + size;
                const int32_t y1 = y + size > 240 ? 240 : y + size;
                PolyVertex a[3] = {vertex(x, y, 0, 0), vertex(x1, y, tex, 0), vertex(x, y1, 0, tex)};
                PolyVertex b[3] = {vertex(x1, y, tex, 0), vertex(x, y1, 0, tex), vertex(x1, y1, tex, tex)};
                draw(m, a);
                draw(m, b);
            }
        }
        benchmark::DoNotOptimize(GPU.GPURAM[0]);
    }
    state.counters["pixels/s"] = benchmark::Counter(320.0 * 240.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

#define FLAT_FILL(label, member)                                                                             \
    BENCHMARK_CAPTURE(BM_FlatFill, label##_field, member, 320);                                              \
    BENCHMARK_CAPTURE(BM_FlatFill, label##_16px, member, 16);

FLAT_FILL(untextured_opaque, "DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0")
FLAT_FILL(untextured_avg_mask, "DrawTriangle_g0_t0_BMavg_TM0_MO0_ME1")
FLAT_FILL(textured_4bit_modulated, "DrawTriangle_g0_t1_BMopaque_TM1_MO0_ME0")
FLAT_FILL(textured_8bit_modulated, "DrawTriangle_g0_t1_BMopaque_TM1_MO1_ME0")
FLAT_FILL(textured_15bit_raw_add, "DrawTriangle_g0_t1_BMadd_TM0_MO2_ME0")

const GouraudRasterMember& gouraudMember(const char* name) {
    for (const GouraudRasterMember& m : kGouraudRasterMembers)
        if (std::string(name) == m.triangleName) return m;
    std::abort();
}

// A shaded vertex: the colour varies across the field so that every channel is stepped.
PolyVertex shaded(int32_t x, int32_t y, int32_t u, int32_t v) {
    // Channels stay within 0-255 up to the far edges: red runs from 64 to 255 at x = 320, green
    // from 255 to 0 at y = 240, blue from 68 at (0, 240) to 208 at (320, 0). Since the colour
    // depends only on position, neighbouring quads agree at shared corners.
    return PolyVertex{x,   y, u, v, 64 + x * 191 / 320, 255 - y * 255 / 240, 128 + (x - y) / 4,
                      {static_cast<float>(x), static_cast<float>(y), 1.0f}};
}

void BM_GouraudFill(benchmark::State& state, const char* name, int32_t size) {
    const GouraudRasterMember& m = gouraudMember(name);
    prepare(m);
    const int32_t tex = size > 255 ? 255 : size;
    for (auto _ : state) {
        GPU.DrawTimeAvail = kGpuDrawTimeGrant;
        for (int32_t y = 0; y < 240; y += size) {
            for (int32_t x = 0; x < 320; x += size) {
                const int32_t x1 = x + size > 320 ? 320 : x + size;
                const int32_t y1 = y + size > 240 ? 240 : y + size;
                PolyVertex a[3] = {shaded(x, y, 0, 0), shaded(x1, y, tex, 0), shaded(x, y1, 0, tex)};
                PolyVertex b[3] = {shaded(x1, y, tex, 0), shaded(x, y1, 0, tex), shaded(x1, y1, tex, tex)};
                m.triangle(&GPU, a);
                m.triangle(&GPU, b);
            }
        }
        benchmark::DoNotOptimize(GPU.GPURAM[0]);
    }
    state.counters["pixels/s"] = benchmark::Counter(320.0 * 240.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

#define GOURAUD_FILL(label, member)                                                                          \
    BENCHMARK_CAPTURE(BM_GouraudFill, label##_field, member, 320);                                           \
    BENCHMARK_CAPTURE(BM_GouraudFill, label##_16px, member, 16);

GOURAUD_FILL(gouraud_untextured_opaque, "DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0")
GOURAUD_FILL(gouraud_untextured_sub_mask, "DrawTriangle_g1_t0_BMsub_TM0_MO0_ME1")
GOURAUD_FILL(gouraud_textured_4bit_modulated, "DrawTriangle_g1_t1_BMopaque_TM1_MO0_ME0")
GOURAUD_FILL(gouraud_textured_8bit_modulated, "DrawTriangle_g1_t1_BMopaque_TM1_MO1_ME0")
GOURAUD_FILL(gouraud_textured_15bit_raw_add, "DrawTriangle_g1_t1_BMadd_TM0_MO2_ME0")

} // namespace
