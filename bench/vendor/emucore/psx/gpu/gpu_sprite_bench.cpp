// Fill rate of the sprite rasterizers: a 320x240 field covered by one sprite ("field") and by 300 16x16
// sprites ("16px"), for untextured members (the vector row fill) and textured ones; pixels per second.
#include "emucore/psx/gpu/gpu_raster.h"
#include "emucore/psx/gpu/gpu_sprite.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The reference points into the table; an unknown name aborts instead of timing the wrong member.
const SpriteRasterMember& member(const char* name) {
    for (const SpriteRasterMember& m : kSpriteRasterMembers)
        if (std::string(name) == m.name) return m;
    std::abort();
}

void prepare(const SpriteRasterMember& m) {
    // Initialised once per process, while GPU_Power and the writes after it run for each
    // benchmark, so each starts from the same clip window, texture page and CLUT.
    static bool initialised = GPU_Init(false, 0, 239, 0);
    (void)initialised;
    GPU_Power();
    GPU.ClipX0 = 0;
    GPU.ClipY0 = 0;
    GPU.ClipX1 = 319;
    GPU.ClipY1 = 239;
    GPU.dfe = 1;
    // A texture page at column 640 with varied texels, and its CLUT at row 480.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 640; x < 1024; ++x)
            GPU.GPURAM[y * 1024 + x] = static_cast<uint16_t>(0x8000 | ((x * 7 + y * 13) & 0x7FFF)) | 1;
    for (uint32_t x = 0; x < 256; ++x)
        GPU.GPURAM[480 * 1024 + x] = static_cast<uint16_t>(0x4210 + x * 3) | 1;
    SetTPage(&GPU, 10 | m.mode << 7);
    // The depth decides the cache: mode 0 is the 4-bit CLUT, mode 1 the 8-bit one, and mode 2
    // texels carry their own colour. This has to follow the VRAM writes that supply the palette.
    if (m.textured != 0 && m.mode == 0) Update_CLUT_Cache_TM0(&GPU, 480 << 6);
    if (m.textured != 0 && m.mode == 1) Update_CLUT_Cache_TM1(&GPU, 480 << 6);
}

// The three member kinds have different signatures: a plain fill takes a colour, raw texels take a
// texture origin, and modulated texels take both.
void draw(const SpriteRasterMember& m, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (m.textured == 0)
        m.untextured(&GPU, x, y, w, h, 0x4080C0);
    else if (m.modulated == 0)
        m.raw(&GPU, x, y, w, h, 0, 0);
    else
        m.modulatedTexels(&GPU, x, y, w, h, 0, 0, 0x4080C0);
}

void BM_SpriteFill(benchmark::State& state, const char* name, int32_t size) {
    const SpriteRasterMember& m = member(name);
    prepare(m);
    for (auto _ : state) {
        GPU.DrawTimeAvail = kGpuDrawTimeGrant;
        // At size 320 the one sprite is 320x320 and ClipY1 cuts it at row 239; at size 16 the
        // loops give 20 * 15 = 300 sprites that fit exactly.
        for (int32_t y = 0; y < 240; y += size)
            for (int32_t x = 0; x < 320; x += size)
                draw(m, x, y, size, size);
        benchmark::DoNotOptimize(GPU.GPURAM[0]);
    }
    // Counts visible pixels only, so the 80 clipped rows of the large sprite are left out.
    state.counters["pixels/s"] = benchmark::Counter(320.0 * 240.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

#define SPRITE_FILL(label, member)                                                                           \
    BENCHMARK_CAPTURE(BM_SpriteFill, label##_field, member, 320);                                            \
    BENCHMARK_CAPTURE(BM_SpriteFill, label##_16px, member, 16);

SPRITE_FILL(untextured_opaque, "DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0")
SPRITE_FILL(untextured_avg_mask, "DrawSprite_T0_BMavg_TM0_MO0_ME1_FX0_FY0")
SPRITE_FILL(untextured_sub, "DrawSprite_T0_BMsub_TM0_MO0_ME0_FX0_FY0")
SPRITE_FILL(textured_4bit_modulated, "DrawSprite_T1_BMopaque_TM1_MO0_ME0_FX0_FY0")
SPRITE_FILL(textured_8bit_raw_flipped, "DrawSprite_T1_BMopaque_TM0_MO1_ME0_FX1_FY1")
SPRITE_FILL(textured_15bit_raw_add, "DrawSprite_T1_BMadd_TM0_MO2_ME0_FX0_FY0")

} // namespace
