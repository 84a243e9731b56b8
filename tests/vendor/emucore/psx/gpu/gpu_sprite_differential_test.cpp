// Every sprite member against the model on seeded random sprites over random VRAM, registers, texture pages,
// windows, CLUTs and carried-over caches: the charge and the texture cache must agree after every sprite,
// VRAM after each member's sprites. GPU_SPRITE_SEEDS sets the number of seeds (4 in CI), GPU_SPRITE_SEED the
// first.
#include "sprite_test_support.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

namespace gpu_test {
namespace {

// Draws each random sprite twice, once with the rasterizer member on the GPU state and once with
// the reference model, and stops at the first disagreement. For each member the registers are
// randomised first, then the model copies the whole state, and four sprites run on both sides
// without another copy, so a difference left by one sprite can surface in a later one. All random
// values come from one generator reseeded per seed, so adding, removing or reordering a draw
// changes every later case of that seed.
uint32_t envOr(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

struct SpriteDifferential : RasterFixture {
    std::mt19937 rng;
    // Needs lo <= hi, which callers must ensure, since the distribution is undefined otherwise.
    int32_t range(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }

    void randomiseVram() {
        for (uint32_t i = 0; i < kGpuVramWords; ++i) {
            const uint32_t r = rng();
            // One word in eight becomes 0, the transparent texel. The value uses bits 8-23, clear
            // of the three bits tested: 0x00123401 gives 0x1234.
            GPU.GPURAM[i] = (r & 7) == 0 ? 0 : static_cast<uint16_t>(r >> 8);
        }
    }

    void randomiseRegisters(const SpriteRasterMember& m) {
        GPU.ClipX0 = chance(50) ? 0 : range(0, 600);
        // About one time in forty the right edge ignores ClipX0 and may lie left of it, giving an
        // inverted area.
        GPU.ClipX1 = chance(50) ? 1023 : chance(95) ? range(GPU.ClipX0, 1023) : range(0, 1023);
        GPU.ClipY0 = chance(50) ? 0 : range(0, 300);
        GPU.ClipY1 = chance(50) ? 511 : chance(95) ? range(GPU.ClipY0, 1023) : range(0, 1023);
        GPU.dfe = chance(70);
        GPU.MaskSetOR = chance(30) ? 0x8000 : 0;
        // Field skipping needs both bits of 0x24, which only a quarter of random bytes have.
        GPU.DisplayMode = chance(30) ? 0x24 : static_cast<uint32_t>(range(0, 255));
        GPU.DisplayFB_YStart = chance(50) ? 0 : range(0, 511);
        GPU.field_ram_readout = chance(50);
        if (m.textured != 0) {
            uint32_t texMode = m.mode == 2 && chance(50) ? 3 : m.mode;
            // Now and then the page's mode differs from the one the member was built for.
            if (chance(10)) texMode = static_cast<uint32_t>(range(0, 3));
            SetTPage(&GPU, static_cast<uint32_t>(range(0, 31)) | texMode << 7);
            const uint32_t window = chance(60) ? 0 : static_cast<uint32_t>(range(0, (1 << 20) - 1));
            Command_TexWindow(&GPU, std::array<uint32_t, 1>{0xE2000000 | window}.data());
            if (m.mode == 0) Update_CLUT_Cache_TM0(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
            if (m.mode == 1) Update_CLUT_Cache_TM1(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
        }
        // Comes last so that nothing the calls above may charge is counted; the model's count also
        // starts at 0.
        GPU.DrawTimeAvail = 0;
    }

    // Sizes as the commands pass them (1, 8, 16 or from the size word), now and then large or negative;
    // corners mostly near the drawing area, now and then anywhere in the 11-bit range.
    SpriteCall randomSprite() {
        SpriteCall c;
        const int kind = range(0, 99);
        if (kind < 20) {
            c.w = c.h = 1;
        } else if (kind < 40) {
            c.w = c.h = 8;
        } else if (kind < 60) {
            c.w = c.h = 16;
        } else {
            c.w = chance(5) ? range(0, 1023) : range(0, 70);
            c.h = chance(5) ? range(0, 511) : range(0, 40);
            if (chance(3)) c.w = -c.w;
            if (chance(3)) c.h = -c.h;
        }
        // The max keeps the bounds ordered for an inverted area: with ClipX0 600 and ClipX1 100
        // the range is 560 to 610, not 560 to 110.
        c.x = chance(85) ? range(GPU.ClipX0 - 40, std::max(GPU.ClipX0, GPU.ClipX1) + 10) : range(-1024, 1023);
        c.y = chance(85) ? range(GPU.ClipY0 - 30, std::max(GPU.ClipY0, GPU.ClipY1) + 10) : range(-1024, 1023);
        c.u = static_cast<uint8_t>(range(0, 255));
        c.v = static_cast<uint8_t>(range(0, 255));
        c.colour = chance(20) ? 0x808080 : static_cast<uint32_t>(range(0, 0xFFFFFF));
        if (chance(5)) c.colour |= static_cast<uint32_t>(range(1, 255)) << 24;
        return c;
    }
};

TEST_F(SpriteDifferential, EveryMemberAgreesWithTheModel) {
    const uint32_t first = envOr("GPU_SPRITE_SEED", 1);
    const uint32_t seeds = envOr("GPU_SPRITE_SEEDS", 4);
    RasterReference model;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        for (uint32_t index = 0; index < kSpriteRasterMemberCount; ++index) {
            const SpriteRasterMember& m = kSpriteRasterMembers[index];
            // Must precede the registers, because the CLUT loads there read VRAM.
            if (index % 40 == 0) randomiseVram();
            randomiseRegisters(m);
            model.captureFrom(GPU);
            model.drawTime = 0;
            for (int n = 0; n < 4; ++n) {
                const SpriteCall call = randomSprite();
                drawSprite(m, call);
                model.drawSprite(spriteModelMember(m), m.flipX != 0, m.flipY != 0, call.x, call.y, call.w,
                                 call.h, call.u, call.v, call.colour);
                const std::string what = "seed " + std::to_string(seed) + ", sprite " + std::to_string(n) +
                                         ": " + describe(m, call);
                // The GPU counts down from 0 while the model counts up, so a charge of 16 is -16
                // against 16.
                ASSERT_EQ(int64_t{GPU.DrawTimeAvail}, -model.drawTime) << what;
                for (uint32_t i = 0; i < 256; ++i)
                    ASSERT_TRUE(GPU.TexCache[i].Tag == model.texTag[i] &&
                                std::memcmp(GPU.TexCache[i].Data, model.texData[i], 8) == 0)
                        << what << ": texture cache entry " << i;
                // The last sprite is always checked against VRAM, the earlier ones one time in
                // ten.
                if (n == 3 || chance(10)) {
                    ASSERT_TRUE(sameAsModel(model, 0)) << what;
                }
            }
        }
    }
}

} // namespace
} // namespace gpu_test
