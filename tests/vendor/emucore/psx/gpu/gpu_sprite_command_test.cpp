// The sprite commands (GP0 0x60-0x7F) through the GP0 port: which rasterizer a member picks (flips and the
// neutral colour, seen through wrapped rasterizers), the worked cases of decoding, placement, sizes, CLUT
// loads and charges on the core and the model at once, and seeded random streams of sprites and draw-mode
// words against the reference model.
#include "emucore/rhi/rhi_intf.h"
#include "gpu_reference.h"
#include "sprite_test_support.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// The eight rasterizers of the additive, 8-bit CLUT, unmasked kind are wrapped in this program (see
// CMakeLists.txt): each call is recorded by name and then drawn by the real member.
namespace {
std::vector<std::string> gSpriteCalls;
} // namespace

#define GPU_TEST_WRAP_RAW_(FX, FY)                                                                           \
    void __real_DrawSprite_T1_BMadd_TM0_MO1_ME0_FX##FX##_FY##FY(GpuCoreState*, int32_t, int32_t, int32_t,    \
                                                                int32_t, uint8_t, uint8_t);                  \
    void __wrap_DrawSprite_T1_BMadd_TM0_MO1_ME0_FX##FX##_FY##FY(GpuCoreState* g, int32_t x, int32_t y,       \
                                                                int32_t w, int32_t h, uint8_t u, uint8_t v) { \
        gSpriteCalls.push_back("DrawSprite_T1_BMadd_TM0_MO1_ME0_FX" #FX "_FY" #FY);                          \
        __real_DrawSprite_T1_BMadd_TM0_MO1_ME0_FX##FX##_FY##FY(g, x, y, w, h, u, v);                         \
    }
#define GPU_TEST_WRAP_MODULATED_(FX, FY)                                                                     \
    void __real_DrawSprite_T1_BMadd_TM1_MO1_ME0_FX##FX##_FY##FY(GpuCoreState*, int32_t, int32_t, int32_t,    \
                                                                int32_t, uint8_t, uint8_t, uint32_t);        \
    void __wrap_DrawSprite_T1_BMadd_TM1_MO1_ME0_FX##FX##_FY##FY(GpuCoreState* g, int32_t x, int32_t y,       \
                                                                int32_t w, int32_t h, uint8_t u, uint8_t v,  \
                                                                uint32_t colour) {                           \
        gSpriteCalls.push_back("DrawSprite_T1_BMadd_TM1_MO1_ME0_FX" #FX "_FY" #FY);                          \
        __real_DrawSprite_T1_BMadd_TM1_MO1_ME0_FX##FX##_FY##FY(g, x, y, w, h, u, v, colour);                 \
    }

extern "C" {
GPU_TEST_WRAP_RAW_(0, 0)
GPU_TEST_WRAP_RAW_(1, 0)
GPU_TEST_WRAP_RAW_(0, 1)
GPU_TEST_WRAP_RAW_(1, 1)
GPU_TEST_WRAP_MODULATED_(0, 0)
GPU_TEST_WRAP_MODULATED_(1, 0)
GPU_TEST_WRAP_MODULATED_(0, 1)
GPU_TEST_WRAP_MODULATED_(1, 1)
}

namespace gpu_test {
namespace {

constexpr int32_t kBudget = 0x20000000;

// Draw mode with 8-bit CLUT texels and drawing to the displayed field allowed.
constexpr uint32_t kMode8Word() {
    return 0xE1000000 | 1 << 7 | 0x400;
}

// A powered core that draws everywhere, with a model that follows every GP0 word it is given.
struct SpriteCommandFixture : GpuFixture {
    GpuReference ref;

    void SetUp() override {
        GpuFixture::SetUp();
        ref = GpuReference{};
        // A picture to draw over and read texels and CLUTs from, the same in both.
        uint32_t state = 7;
        for (uint32_t i = 0; i < kGpuVramWords; ++i) {
            state = state * 1664525u + 1013904223u;
            const auto v = static_cast<uint16_t>(state >> 16);
            GPU.GPURAM[i] = v;
            ref.vram[i] = v;
        }
        both({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE1000400});
    }

    // Words to the core and the model.
    void both(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            zentrix_gpu_grant_drawtime();
            gp0(w);
            ref.gp0(w);
        }
    }

    // One command to both, with the budget granted before its first word only; answers the core's charge,
    // and checks it, the CLUT key and VRAM against the model.
    int64_t command(const std::vector<uint32_t>& words) {
        zentrix_gpu_grant_drawtime();
        const int64_t before = ref.poly.raster.drawTime;
        for (uint32_t w : words) {
            gp0(w);
            ref.gp0(w);
        }
        const int64_t charge = int64_t{kBudget} - GPU.DrawTimeAvail;
        EXPECT_EQ(charge, ref.poly.raster.drawTime - before) << "charge";
        EXPECT_EQ(GPU.CLUT_Cache_Tag, ref.poly.raster.clutTag) << "CLUT key";
        EXPECT_TRUE(std::equal(ref.vram.begin(), ref.vram.end(), GPU.GPURAM)) << "VRAM";
        return charge;
    }
};

// ---------------------------------------------------------------------------------------------------------
// The rasterizer a member picks

struct PickCase {
    const char* name;
    uint32_t drawMode; // E1 word: abr 1 (add), texture mode 1 (8-bit), flips
    uint32_t command;  // word 0
    const char* picked;
};

void PrintTo(const PickCase& c, std::ostream* out) {
    *out << c.name;
}

class SpriteCommandPick : public SpriteCommandFixture, public ::testing::WithParamInterface<PickCase> {};

TEST_P(SpriteCommandPick, FlipsAndTheNeutralColourChooseTheRasterizer) {
    const PickCase& c = GetParam();
    both({c.drawMode});
    gSpriteCalls.clear();
    std::vector<uint32_t> words = {c.command, xy(100, 50), 0x12340000 | xy(3, 9)};
    if (((c.command >> 24) & 0x18) == 0) words.push_back(xy(5, 4));
    command(words);
    ASSERT_EQ(gSpriteCalls.size(), 1u);
    EXPECT_EQ(gSpriteCalls[0], c.picked);
}

constexpr uint32_t kAdd8 = 0xE1000000 | 1 << 5 | 1 << 7 | 0x400;

INSTANTIATE_TEST_SUITE_P(
    Cases, SpriteCommandPick,
    ::testing::Values(
        PickCase{"modulated", kAdd8, 0x66402010, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX0_FY0"},
        PickCase{"neutral", kAdd8, 0x66808080, "DrawSprite_T1_BMadd_TM0_MO1_ME0_FX0_FY0"},
        PickCase{"red off by one", kAdd8, 0x6680807F, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX0_FY0"},
        PickCase{"green off by one", kAdd8, 0x66808180, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX0_FY0"},
        PickCase{"blue off by one", kAdd8, 0x66818080, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX0_FY0"},
        PickCase{"flip x", kAdd8 | 0x1000, 0x66402010, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX1_FY0"},
        PickCase{"flip y", kAdd8 | 0x2000, 0x66402010, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX0_FY1"},
        PickCase{"flip both", kAdd8 | 0x3000, 0x66402010, "DrawSprite_T1_BMadd_TM1_MO1_ME0_FX1_FY1"},
        PickCase{"neutral flipped", kAdd8 | 0x3000, 0x66808080, "DrawSprite_T1_BMadd_TM0_MO1_ME0_FX1_FY1"},
        PickCase{"raw, any colour", kAdd8 | 0x1000, 0x67402010, "DrawSprite_T1_BMadd_TM0_MO1_ME0_FX1_FY0"},
        PickCase{"texture mode 1 of the 8x8 size", kAdd8 | 0x2000, 0x76808080,
                 "DrawSprite_T1_BMadd_TM0_MO1_ME0_FX0_FY1"}),
    [](const ::testing::TestParamInfo<PickCase>& info) {
        std::string n = info.param.name;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                        '_');
        return n;
    });

TEST_F(SpriteCommandFixture, TheFixedSizeCommandsDrawTheirSizesWithoutASizeWord) {
    const struct {
        uint32_t command;
        int32_t size;
    } sizes[] = {{0x68, 1}, {0x70, 8}, {0x78, 16}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.command);
        command({s.command << 24 | 0x00FF00, xy(200, 100)});
        EXPECT_EQ(ref.poly.lastSprite.w, s.size);
        EXPECT_EQ(ref.poly.lastSprite.h, s.size);
        EXPECT_EQ(vram(200 + s.size - 1, 100 + s.size - 1), 0x1F << 5);
        EXPECT_EQ(GPU.InCmd, 0);
        EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    }
}

TEST_F(SpriteCommandFixture, AnEightBitClutAtTheLastColumnsContinuesAtColumnZero) {
    both({kMode8Word()});
    command({0x65000000, xy(0, 300), (63u | 5u << 6) << 16, xy(16, 1)});
    EXPECT_EQ(GPU.CLUT_Cache[0], vram(1008, 5));
    EXPECT_EQ(GPU.CLUT_Cache[15], vram(1023, 5));
    EXPECT_EQ(GPU.CLUT_Cache[16], vram(0, 5));
    EXPECT_EQ(GPU.CLUT_Cache[255], vram(239, 5));
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10000u | 63u | 5u << 6);
}

// The core refuses an upscale shift, but a sprite's CLUT load keeps its arithmetic: lent a VRAM of 2048 x
// 1024 at shift 1, a load reads the top-left pixel of each 2 x 2 block, wrapping its columns at 1024. The
// sprites are 0 wide, so only the load touches VRAM.
TEST_F(SpriteCommandFixture, ClutLoadsReadTheTopLeftPixelOfEachUpscaledBlock) {
    const struct {
        const char* what;
        uint32_t drawMode;
        uint32_t clut;
        uint32_t entries;
        int64_t charge;
    } cases[] = {
        {"8-bit", kMode8Word(), 60u | 300u << 6, 256, 2 + 16 + 256},
        {"4-bit", 0xE1000400, 63u | 511u << 6, 16, 2 + 16 + 16},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> big(2048 * 1024);
        for (uint32_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
        struct Lend {
            uint16_t* saved = GPU.GPURAM;
            explicit Lend(uint16_t* pixels) {
                GPU.GPURAM = pixels;
                GPU.upscale_shift = 1;
            }
            ~Lend() {
                GPU.GPURAM = saved;
                GPU.upscale_shift = 0;
            }
        } lend(big.data());
        gp0(c.drawMode);
        zentrix_gpu_grant_drawtime();
        gp0({0x65000000, xy(0, 0), c.clut << 16, xy(0, 0)});
        EXPECT_EQ(kBudget - GPU.DrawTimeAvail, c.charge) << c.what;
        const uint32_t row = (c.clut >> 6) & 0x1FF;
        const uint32_t base = 16 * (c.clut & 0x3F);
        for (uint32_t i = 0; i < c.entries; ++i)
            ASSERT_EQ(GPU.CLUT_Cache[i], big[(2 * row) * 2048 + 2 * ((base + i) & 0x3FF)]) << c.what << " entry " << i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Worked cases

struct WorkedCase {
    const char* name;
    std::vector<uint32_t> setup;      // draw-mode words (and earlier commands) before the measured one
    std::vector<uint32_t> words;      // the measured command
    int64_t charge;                   // -1: only as the model says
    int32_t x, y, w, h;               // the rectangle the member hands its rasterizer
    std::vector<uint32_t> repeat = {}; // a second command measured after the first
    int64_t repeatCharge = -1;
};

void PrintTo(const WorkedCase& c, std::ostream* out) {
    *out << c.name;
}

class SpriteCommandWorked : public SpriteCommandFixture, public ::testing::WithParamInterface<WorkedCase> {};

TEST_P(SpriteCommandWorked, DecodingPlacementAndChargesAgreeWithTheModel) {
    const WorkedCase& c = GetParam();
    for (uint32_t w : c.setup)
        both({w});
    const int64_t charge = command(c.words);
    if (c.charge >= 0) {
        EXPECT_EQ(charge, c.charge);
    }
    const auto& s = ref.poly.lastSprite;
    EXPECT_EQ(s.x, c.x);
    EXPECT_EQ(s.y, c.y);
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
    if (!c.repeat.empty()) {
        const int64_t again = command(c.repeat);
        if (c.repeatCharge >= 0) {
            EXPECT_EQ(again, c.repeatCharge);
        }
    }
}

constexpr uint32_t kMode8 = 0xE1000000 | 1 << 7 | 0x400;
constexpr uint32_t kMode4 = 0xE1000400;
constexpr uint32_t kMode15 = 0xE1000000 | 2 << 7 | 0x400;
constexpr uint32_t kMode3 = 0xE1000000 | 3 << 7 | 0x400;

uint32_t offsetWord(int32_t x, int32_t y) {
    return 0xE5000000 | (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 11;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpriteCommandWorked,
    ::testing::Values(
        // Empty sprites charge their entry and a CLUT load that the key asks for, and draw nothing.
        WorkedCase{"zero width", {kMode4}, {0x64808080, xy(10, 10), 0x00400000, xy(0, 20)}, 2 + 16 + 16, 10, 10,
                   0, 20},
        WorkedCase{"zero height", {kMode8}, {0x60123456, xy(10, 10), xy(30, 0)}, 2 + 16, 10, 10, 30, 0},
        // Every bit of the size word set: 1023 x 511.
        WorkedCase{"largest", {}, {0x60123456, xy(0, 0), 0xFFFFFFFF}, -1, 0, 0, 1023, 511},
        // The offset is added before the 11-bit wrap.
        WorkedCase{"wraps past 1023", {offsetWord(100, 0)}, {0x68FFFFFF, xy(1000, 5)}, 2 + 16, -948, 5, 1, 1},
        WorkedCase{"x field 2047 is -1", {}, {0x60FFFFFF, xy(2047, 5), xy(4, 1)}, -1, -1, 5, 4, 1},
        WorkedCase{"bits past the field change nothing", {}, {0x60FFFFFF, 0xF800F800 | xy(7, 9), xy(4, 2)}, -1, 7,
                   9, 4, 2},
        WorkedCase{"y wraps as x does", {offsetWord(0, -10)}, {0x70FFFFFF, xy(0, 3)}, -1, 0, -7, 8, 8},
        WorkedCase{"clipped on the left starts further in", {offsetWord(-10, 0), kMode15 | 0x1000},
                   {0x65000000, xy(5, 20), xy(40, 60), xy(16, 4)}, -1, -5, 20, 16, 4},
        // Raw commands ignore the colour bits of word 0.
        WorkedCase{"raw ignores the colour", {kMode15}, {0x65FFFFFF, xy(30, 30), xy(8, 8), xy(8, 8)}, -1, 30, 30,
                   8, 8, {0x65000000, xy(40, 30), xy(8, 8), xy(8, 8)}},
        // Two 8-bit sprites of one CLUT: the second loads nothing; bit 15 of the CLUT word takes no part.
        WorkedCase{"one 8-bit CLUT twice", {kMode8}, {0x67000000, xy(0, 0), 0x12340000 | xy(0, 0), xy(0, 0)},
                   2 + 16 + 256, 0, 0, 0, 0, {0x67000000, xy(0, 0), 0x92340000, xy(0, 0)}, 2 + 16},
        // The same CLUT word in 4-bit and then in 8-bit mode loads again.
        WorkedCase{"4-bit then 8-bit", {kMode4, 0x65000000, xy(0, 0), 0x12340000, xy(0, 0), kMode8},
                   {0x65000000, xy(0, 0), 0x12340000, xy(0, 0)}, 2 + 16 + 256, 0, 0, 0, 0},
        // A 4-bit draw after an 8-bit load at the same position draws from the cached entries: no load.
        WorkedCase{"8-bit then 4-bit", {kMode8, 0x65000000, xy(0, 0), 0x12340000, xy(0, 0), kMode4},
                   {0x65000000, xy(0, 0), 0x12340000, xy(0, 0)}, 2 + 16, 0, 0, 0, 0},
        // An 8-bit CLUT at column 1008 continues at column 0 of its row.
        WorkedCase{"8-bit CLUT wraps its row", {kMode8}, {0x65000000, xy(0, 300), (63u | 5u << 6) << 16, xy(256, 1)},
                   -1, 0, 300, 256, 1},
        // Texture mode 3 reads direct texels as mode 2 does: no CLUT load.
        WorkedCase{"mode 3 loads no CLUT", {kMode3}, {0x64404040, xy(50, 60), 0x12340000 | xy(5, 6), xy(20, 10)},
                   -1, 50, 60, 20, 10},
        // A flat sprite draws alike under every flip.
        WorkedCase{"untextured under flips", {0xE1003400}, {0x62FF00FF, xy(60, 60), xy(9, 3)}, -1, 60, 60, 9, 3}),
    [](const ::testing::TestParamInfo<WorkedCase>& info) {
        std::string n = info.param.name;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                        '_');
        return n;
    });

TEST_F(SpriteCommandFixture, AStalePaletteIsDrawnUntilTheCacheIsCleared) {
    both({kMode4});
    // Cache the CLUT at (0, 1), then paint over it; the next sprite still draws the cached colours.
    command({0x65000000, xy(0, 0), 0x00400000, xy(0, 0)});
    const std::vector<uint16_t> cached(GPU.CLUT_Cache, GPU.CLUT_Cache + 16);
    both({0x0200FF00, xy(0, 1), xy(16, 1)});
    command({0x65000000, xy(100, 200), 0x00400000, xy(4, 4)});
    EXPECT_TRUE(std::equal(cached.begin(), cached.end(), GPU.CLUT_Cache));
    both({0x01000000});
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu);
    EXPECT_EQ(command({0x65000000, xy(100, 200), 0x00400000, xy(0, 0)}), 2 + 16 + 16);
    EXPECT_EQ(GPU.CLUT_Cache[0], 0x1F << 5);
}

TEST_F(SpriteCommandFixture, WithoutTheSoftwareRendererChargesAndLoadsStandButNothingIsDrawn) {
    both({kMode8});
    std::vector<uint16_t> before(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    struct TypeReset {
        int32_t saved = rhi_type;
        ~TypeReset() { rhi_type = saved; }
    } reset;
    rhi_type = 1;
    zentrix_gpu_grant_drawtime();
    gp0({0x66123456, xy(10, 10), 0x12340000, xy(50, 50)});
    EXPECT_EQ(kBudget - GPU.DrawTimeAvail, 2 + 16 + 256);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x11234u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), GPU.GPURAM));
}

// ---------------------------------------------------------------------------------------------------------
// Seeded streams

struct Rng {
    std::mt19937 rng;
    explicit Rng(uint64_t seed) : rng(static_cast<uint32_t>(seed)) {}
    uint32_t any() { return static_cast<uint32_t>(rng()); }
    uint32_t below(uint32_t n) { return any() % n; }
};

std::vector<uint32_t> randomSprite(Rng& r) {
    const uint32_t c = 0x60 + r.below(0x20);
    uint32_t colour = r.any() & 0xFFFFFF;
    if (r.below(4) == 0) colour = 0x808080;
    // Junk above the fields now and then.
    uint32_t position = (r.below(1100) | r.below(600) << 16);
    if (r.below(6) == 0) position = r.any();
    std::vector<uint32_t> words = {c << 24 | colour, position};
    if ((c & 4) != 0) words.push_back(r.any());
    if ((c & 0x18) == 0) {
        const uint32_t kind = r.below(30);
        words.push_back(kind == 0 ? r.any() : (r.below(40) | r.below(40) << 16 | (r.any() & 0xFC00FC00)));
    }
    return words;
}

uint32_t randomEnvironment(Rng& r) {
    switch (r.below(7)) {
    case 0:
    case 1:
        return 0xE1000000 | (r.any() & 0x3FFF);
    case 2:
        // Any window, or none half the time.
        return r.below(2) == 0 ? 0xE2000000 : 0xE2000000 | (r.any() & 0xFFFFF);
    case 3:
        return 0xE3000000 | r.below(200) | r.below(200) << 10;
    case 4:
        return 0xE4000000 | (600 + r.below(424)) | (300 + r.below(212)) << 10;
    case 5:
        return offsetWord(static_cast<int32_t>(r.below(2048)) - 1024, static_cast<int32_t>(r.below(2048)) - 1024);
    default:
        return r.below(3) == 0 ? 0x01000000 : 0xE6000000 | r.below(4);
    }
}

TEST_F(SpriteCommandFixture, SeededSpriteStreamsMatchTheReferenceModel) {
    uint64_t first = 1, count = 10;
    if (const char* seeds = std::getenv("GPU_SPRITE_SEEDS")) {
        count = std::strtoull(seeds, nullptr, 10);
        first = 1000;
    }
    for (uint64_t seed = first; seed < first + count; ++seed) {
        GPU_Power();
        ref = GpuReference{};
        Rng r(seed);
        for (uint32_t i = 0; i < kGpuVramWords; ++i) {
            const auto v = static_cast<uint16_t>(r.any() & (r.below(8) == 0 ? 0 : 0xFFFF));
            GPU.GPURAM[i] = v;
            ref.vram[i] = v;
        }
        both({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        for (int step = 0; step < 80; ++step) {
            if (r.below(3) == 0) {
                both({randomEnvironment(r)});
                continue;
            }
            const std::vector<uint32_t> words = randomSprite(r);
            command(words);
            if (HasFailure()) {
                std::string hex;
                for (uint32_t w : words) {
                    hex += ' ';
                    hex += std::to_string(w);
                }
                FAIL() << "seed " << seed << " step " << step << " words" << hex << " abr " << ref.abr
                       << " mode " << ref.texMode << " flip " << ref.spriteFlip;
            }
        }
    }
}

} // namespace
} // namespace gpu_test
