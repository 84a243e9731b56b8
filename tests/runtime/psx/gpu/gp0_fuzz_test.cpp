// A seeded fuzz of GP0 streams through a real GPU device with every drawing family built: random command
// bytes with random parameter words (textured sprites and polygons in every texture mode included, so the
// record tap checks every CLUT on the way), draw-mode words, small transfers, reads and resets. The run must
// never end, and nothing outside VRAM may change under the stream: the core's constant tables, its VRAM
// buffer and the bounds of its registers stay as they were. (The sanitizer build catches a store past the
// VRAM buffer itself.)
#include "psx/gpu/gpu_device.h"

#include "emucore/psx/gpu/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using psx::gpu::GpuDevice;

TEST(Gp0Fuzz, RandomStreamsThroughTheDeviceStayInsideVram) {
    int seeds = 6;
    if (const char* env = std::getenv("GPU_GP0_FUZZ_SEEDS")) seeds = std::max(1, std::atoi(env));
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        GpuDevice d;
        d.bind();
        const std::uint16_t* const vram = GPU.GPURAM;
        std::vector<std::uint8_t> saturation(GPU.SaturationTable, GPU.SaturationTable + sizeof GPU.SaturationTable);
        std::vector<std::uint8_t> dither(sizeof GPU.DitherLUT);
        std::memcpy(dither.data(), GPU.DitherLUT, dither.size());

        std::uint64_t ticks = 0;
        for (int i = 0; i < 3000; ++i) {
            const std::uint32_t pick = rng() % 100;
            if (pick < 45) {
                // A command byte, mostly a drawing one, its parameter words and now and then a few more;
                // three words in four keep only the low byte of each half, so that sizes and transfers stay
                // small and a stream stays quick.
                const std::uint32_t c = pick < 30 ? 0x20 + rng() % 0x60 : rng() % 256;
                d.gp0(c << 24 | (rng() & 0xFFFFFF), {});
                const std::uint32_t more = Commands[c].wordCount - 1u + (rng() % 4 == 0 ? rng() % 4 : 0);
                for (std::uint32_t k = 0; k < more; ++k) {
                    std::uint32_t w = rng();
                    if (rng() % 4 != 0) w &= 0x00FF00FF;
                    d.gp0(w, {});
                }
            } else if (pick < 60) {
                d.gp0((0xE1 + rng() % 6) << 24 | (rng() & 0xFFFFFF), {});
            } else if (pick < 65) {
                d.gp0(0xA0000000, {});
                d.gp0(rng() & 0x01FF03FF, {});
                d.gp0(rng() & 0x000F000F, {});
            } else if (pick < 85) {
                d.gp0(rng(), {});
            } else if (pick < 90) {
                d.read();
            } else if (pick < 96) {
                ticks += rng() % 5000;
                d.status(ticks);
            } else {
                const std::uint32_t gp1[] = {0x00000000, 0x01000000, 0x09000001, 0x08000024, 0x05000401,
                                             0x04000002};
                d.gp1(gp1[rng() % std::size(gp1)], ticks);
            }
        }
        d.gp1(0x01000000, ticks);
        d.bind();
        EXPECT_EQ(GPU.GPURAM, vram);
        EXPECT_EQ(d.vram().size(), std::size_t{kGpuVramWords});
        EXPECT_EQ(std::memcmp(GPU.SaturationTable, saturation.data(), saturation.size()), 0);
        EXPECT_EQ(std::memcmp(GPU.DitherLUT, dither.data(), dither.size()), 0);
        EXPECT_EQ(GPU.upscale_shift, 0);
        EXPECT_TRUE(GPU.ClipX0 >= 0 && GPU.ClipX0 < 1024 && GPU.ClipX1 >= 0 && GPU.ClipX1 < 1024);
        EXPECT_TRUE(GPU.ClipY0 >= 0 && GPU.ClipY0 < 1024 && GPU.ClipY1 >= 0 && GPU.ClipY1 < 1024);
        EXPECT_TRUE(GPU.OffsX >= -1024 && GPU.OffsX < 1024 && GPU.OffsY >= -1024 && GPU.OffsY < 1024);
        EXPECT_TRUE(GPU.CLUT_Cache_Tag == 0xFFFFFFFF || GPU.CLUT_Cache_Tag <= 0x17FFF) << GPU.CLUT_Cache_Tag;
        EXPECT_TRUE(d.recordTap().inStepNow());
    }
}

} // namespace
