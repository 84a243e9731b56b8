// The four-vertex polygon commands (GP0 0x28-0x2F and 0x38-0x3F) pass by pass, through the GP0 port: each
// form at the size limits against the triangle commands it is drawn as, what each pass holds for the next,
// charges and records; the CLUT a first pass loads and its second pass draws with, across a saved state too;
// the texture-coordinate adjustment of a dropped half; the CLUT halfword a quad keeps; the words a quad
// reads but does not draw with; what a loaded mode, mask setting or offset and the resets do between the
// passes; and the positions and limits at an upscale shift.
#include "gpu_test_support.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace gpu_test {
namespace {

using Pixels = std::vector<uint16_t>;

// ---- Every form at the size limits ------------------------------------------------------------------------

struct QuadForm {
    const char* name;
    uint8_t command;
    uint32_t abr;  // the draw mode's for an untextured quad, its own page's for a textured one
    uint32_t mode; // the texture mode of its page
    bool maskEval;
};

struct Corner {
    int32_t x, y;
};

struct Geometry {
    const char* name;
    Corner v[4];
    uint32_t killBefore, killAfterFirst, killAfter;
    bool firstFits, secondFits;
};

// The texels and their CLUT: every texel of the page at (960, 256), and every CLUT entry of row 500, is
// 0xA108 (8 in each channel, semi-transparent), so any texel coordinate shows on the grey background.
constexpr uint32_t kClut = 500 << 6;
constexpr uint16_t kTexel = 0xA108;
constexpr uint16_t kBackground = 0x4210;
constexpr uint32_t kColours[4] = {0x00203040, 0x00402030, 0x00304020, 0x00602010};
constexpr uint32_t kTexelCoordinates[4][2] = {{0, 0}, {40, 0}, {0, 40}, {40, 40}};

uint32_t pageOf(const QuadForm& f) {
    return 15 | 1 << 4 | f.abr << 5 | f.mode << 7;
}

struct QuadCommandFixture : GpuFixture {
    // A core powered on afresh, its VRAM holding the background, the texels and the CLUT, in the form's draw
    // mode and mask setting.
    static void freshCore(const QuadForm& f) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        std::fill_n(&vram(0, 0), 256 * 1024, kBackground);
        for (uint32_t y = 256; y < 512; ++y)
            std::fill_n(&vram(960, y), 64, kTexel);
        std::fill_n(&vram(0, 500), 256, kTexel);
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE1000000 | f.abr << 5,
             0xE6000000 | (f.maskEval ? 2u : 0u)});
    }

    // The words of a three-vertex command of the form's shading and texturing over vertices idx[0..2]: its
    // colour word, then per vertex a colour word (gouraud, after the first), a position and a texel word
    // (textured) whose upper half is `high[k]`. `quad` marks the words with bits that nothing reads.
    static std::vector<uint32_t> commandWords(uint8_t command, const Corner* v, const int (&idx)[3],
                                              const uint32_t (&high)[3], bool quad) {
        const bool textured = (command & 4) != 0;
        const bool gouraud = (command & 0x10) != 0;
        const uint32_t unread = quad ? 0xF800F800u : 0;
        std::vector<uint32_t> w{static_cast<uint32_t>(command) << 24 | kColours[gouraud ? idx[0] : 0]};
        for (int k = 0; k < 3; ++k) {
            const int i = idx[k];
            if (gouraud && k > 0) w.push_back((quad ? 0xE1000000u : 0u) | kColours[i]);
            w.push_back(pos(v[i].x, v[i].y) | unread);
            if (textured) w.push_back(tex(kTexelCoordinates[i][0], kTexelCoordinates[i][1], high[k]));
        }
        return w;
    }

    static std::vector<uint32_t> quadFirst(const QuadForm& f, const Corner* v) {
        return commandWords(f.command, v, {0, 1, 2}, {kClut, pageOf(f), 0xABCD}, true);
    }
    // The fourth vertex's words: its colour when gouraud (the top byte looks like a command), its position
    // and its texel word when textured (an upper half that is read nowhere).
    static std::vector<uint32_t> quadSecond(const QuadForm& f, const Corner* v) {
        std::vector<uint32_t> w;
        if ((f.command & 0x10) != 0) w.push_back(0x2C000000 | kColours[3]);
        w.push_back(pos(v[3].x, v[3].y) | 0xF800F800);
        if ((f.command & 4) != 0) w.push_back(tex(kTexelCoordinates[3][0], kTexelCoordinates[3][1], 0x1234));
        return w;
    }
    static std::vector<uint32_t> triangle(const QuadForm& f, const Corner* v, const int (&idx)[3]) {
        return commandWords(static_cast<uint8_t>(f.command & ~8), v, idx, {kClut, pageOf(f), 0}, false);
    }
};

void PrintTo(const QuadForm& f, std::ostream* out) {
    *out << f.name;
}
void PrintTo(const Geometry& g, std::ostream* out) {
    *out << g.name;
}

class QuadAtTheLimits : public QuadCommandFixture,
                        public ::testing::WithParamInterface<std::tuple<QuadForm, Geometry>> {};

// Each half is drawn exactly as the triangle command of its three vertices draws it, or dropped whole;
// either way the first pass holds vertices 1 and 2 and arms the second, each pass pays its charge before the
// limits, and a dropped half leaves its bit in killQuadPart.
TEST_P(QuadAtTheLimits, EachHalfIsItsTriangleOrDropped) {
    const auto& [f, g] = GetParam();
    const bool textured = (f.command & 4) != 0;
    const bool gouraud = (f.command & 0x10) != 0;

    freshCore(f);
    const Pixels fresh = vramCopy();
    GPU.killQuadPart = g.killBefore;
    const int64_t firstCharge = sendCharged(quadFirst(f, g.v));
    const Pixels afterFirst = vramCopy();

    const int64_t load = !textured ? 0 : f.mode == 0 ? 16 : f.mode == 1 ? 256 : 0;
    const int64_t firstPath = 2 + (gouraud ? (textured ? 532 : 370) : (textured ? 262 : 82)) + load;
    const int64_t secondPath = gouraud ? (textured ? 496 : 334) : (textured ? 226 : 46);
    if (g.firstFits) {
        EXPECT_GT(firstCharge, firstPath) << "the rasterizer charges on top";
        EXPECT_FALSE(afterFirst == fresh) << "triangle 0-1-2 drawn";
    } else {
        EXPECT_EQ(firstCharge, firstPath);
        EXPECT_TRUE(afterFirst == fresh) << "triangle 0-1-2 dropped";
    }
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    EXPECT_EQ(GPU.InCmd_CC, f.command);
    EXPECT_EQ(GPU.InQuad_clut, textured ? kClut << 4 : 0u);
    EXPECT_EQ(GPU.InQuad_invalidW, 1);
    EXPECT_EQ(GPU.killQuadPart, g.killAfterFirst);
    EXPECT_EQ(status() & (1u << 26 | 1u << 28), 0u) << "neither a command nor a DMA block is taken";
    for (int i = 0; i < 3; ++i) {
        const PolyVertex& held = GPU.InQuad_F3Vertices[i];
        const uint32_t colour = kColours[gouraud ? i : 0];
        EXPECT_EQ(held.x, g.v[i].x) << i;
        EXPECT_EQ(held.y, g.v[i].y) << i;
        EXPECT_EQ(held.u, textured ? static_cast<int32_t>(kTexelCoordinates[i][0]) : 0) << i;
        EXPECT_EQ(held.v, textured ? static_cast<int32_t>(kTexelCoordinates[i][1]) : 0) << i;
        EXPECT_EQ(held.r, static_cast<int32_t>(colour & 0xFF)) << i;
        EXPECT_EQ(held.g, static_cast<int32_t>((colour >> 8) & 0xFF)) << i;
        EXPECT_EQ(held.b, static_cast<int32_t>((colour >> 16) & 0xFF)) << i;
        EXPECT_EQ(held.precise[0], static_cast<float>(g.v[i].x)) << i;
        EXPECT_EQ(held.precise[1], static_cast<float>(g.v[i].y)) << i;
        EXPECT_EQ(held.precise[2], 1.0f) << i;
    }
    const uint32_t tag = GPU.CLUT_Cache_Tag;
    EXPECT_EQ(tag, !textured || f.mode >= 2 ? 0xFFFFFFFFu : (f.mode << 16) | kClut);

    const int64_t secondCharge = sendCharged(quadSecond(f, g.v));
    const Pixels quad = vramCopy();
    if (g.secondFits) {
        EXPECT_GT(secondCharge, secondPath) << "the rasterizer charges on top";
        EXPECT_FALSE(quad == afterFirst) << "triangle 1-2-3 drawn";
    } else {
        EXPECT_EQ(secondCharge, secondPath);
        EXPECT_TRUE(quad == afterFirst) << "triangle 1-2-3 dropped";
    }
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    EXPECT_EQ(GPU.killQuadPart, g.killAfter);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, tag) << "the second pass loads no CLUT";

    // The same picture from the triangle commands of the halves that fit.
    freshCore(f);
    if (g.firstFits) gp0(triangle(f, g.v, {0, 1, 2}));
    if (g.secondFits) gp0(triangle(f, g.v, {1, 2, 3}));
    EXPECT_TRUE(quad == vramCopy()) << "the quad draws as its triangles";
}

const QuadForm kForms[] = {
    {"Flat", 0x28, 2, 0, false},
    {"FlatRawBitMasked", 0x29, 1, 0, true},
    {"FlatAddq", 0x2A, 3, 0, false},
    {"FlatAvgRawBitMasked", 0x2B, 0, 0, true},
    {"ModulatedClut4", 0x2C, 0, 0, false},
    {"RawClut8", 0x2D, 3, 1, false},
    {"ModulatedAddDirectMasked", 0x2E, 1, 2, true},
    {"RawAvgClut4", 0x2F, 0, 0, false},
    {"RawAddClut8", 0x2F, 1, 1, false},
    {"RawSubMode3Masked", 0x2F, 2, 3, true},
    {"RawAddqClut4Masked", 0x2F, 3, 0, true},
    {"Gouraud", 0x38, 1, 0, false},
    {"GouraudSubMasked", 0x3A, 2, 0, true},
    {"GouraudModulatedClut8", 0x3C, 2, 1, false},
    {"GouraudRawDirectMasked", 0x3D, 0, 2, true},
    {"GouraudModulatedAddqClut4", 0x3E, 3, 0, false},
    {"GouraudRawAvgClut8", 0x3F, 0, 1, false},
    {"GouraudRawAddClut4Masked", 0x3F, 1, 0, true},
    {"GouraudRawSubClut8", 0x3F, 2, 1, false},
    {"GouraudRawAddqMode3Masked", 0x3F, 3, 3, true},
};

const Geometry kGeometries[] = {
    {"FitsAt511Rows", {{100, -400}, {200, 100}, {100, 111}, {200, 111}}, 0, 0, 0, true, true},
    {"FirstAt512Rows", {{100, -401}, {200, 100}, {100, 111}, {200, 111}}, 0, 1, 1, false, true},
    {"FitsAt1023Columns", {{0, 0}, {100, 0}, {0, 40}, {1023, 40}}, 0, 0, 0, true, true},
    {"SecondAt1024Columns", {{0, 0}, {100, 0}, {-1, 40}, {1023, 40}}, 0, 0, 2, true, false},
    // A 1 left by an earlier quad stays through a quad whose halves both fit.
    {"FitsAfterOne", {{100, -400}, {200, 100}, {100, 111}, {200, 111}}, 1, 1, 1, true, true},
    {"BothDropped", {{0, -401}, {100, 100}, {-1, 111}, {1023, 111}}, 0, 1, 3, false, false},
};

INSTANTIATE_TEST_SUITE_P(Forms, QuadAtTheLimits,
                         ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kGeometries)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- The CLUT and the texture-coordinate adjustment between the passes ------------------------------------

// A raw-texel quad's second pass draws with the CLUT cache as it stands, which a saved state neither holds
// nor restores; the texture-coordinate adjustment's flags are not saved either, so a loaded second pass
// continues from the flags the core holds, not from its first pass's.
TEST_F(QuadCommandFixture, SecondPassAfterALoadDrawsWithTheCacheAndFlagsTheCoreHolds) {
    const struct {
        uint8_t command;
        uint32_t mode;
    } cases[] = {{0x2D, 0}, {0x2D, 1}, {0x3D, 0}, {0x3D, 1}};
    constexpr uint16_t kA = 0x8421, kB = 0x801F;
    for (const auto& c : cases) {
        const bool gouraud = (c.command & 0x10) != 0;
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        for (uint32_t x = 0; x < 256; ++x) {
            vram(x, 400) = kA;
            vram(x, 401) = kB;
        }
        for (uint32_t y = 256; y < 300; ++y)
            for (uint32_t x = 960; x < 1024; ++x)
                vram(x, y) = 0x0101;
        const uint32_t page = 15 | 1 << 4 | c.mode << 7;
        // u falls to the right over the first half (the u flag), and is constant along x over the second.
        const auto quad = [&](int32_t x, int32_t y, uint32_t clut) {
            std::vector<uint32_t> first{static_cast<uint32_t>(c.command) << 24, pos(x, y), tex(20, 0, clut)};
            if (gouraud) first.push_back(0);
            first.insert(first.end(), {pos(x + 20, y), tex(0, 0, page)});
            if (gouraud) first.push_back(0);
            first.insert(first.end(), {pos(x, y + 20), tex(20, 20)});
            std::vector<uint32_t> second;
            if (gouraud) second.push_back(0);
            second.insert(second.end(), {pos(x + 20, y + 20), tex(20, 20)});
            return std::pair{first, second};
        };
        const auto [first, second] = quad(0, 0, 400 << 6);
        gp0(first);
        ASSERT_EQ(GPU.UVOffsetU, 1);
        EXPECT_EQ(vram(3, 3), kA);
        std::vector<uint8_t> saved = saveGpuState();
        gp0(second);
        EXPECT_EQ(GPU.UVOffsetU, 1) << "the second half continues the first half's flag";
        EXPECT_EQ(vram(16, 16), kA);

        // Another quad, of another CLUT and whose texel coordinates set no flag, leaves its own CLUT and flags.
        const auto [otherFirst, otherSecond] = quad(100, 100, 401 << 6);
        std::vector<uint32_t> rising = otherFirst;
        rising[2] = tex(0, 0, 401 << 6);
        rising[gouraud ? 8 : 6] = tex(0, 20);
        gp0(rising);
        gp0(otherSecond);
        ASSERT_EQ(GPU.UVOffsetU, 0);
        const uint32_t tag = GPU.CLUT_Cache_Tag;
        ASSERT_EQ(tag, c.mode << 16 | 401 << 6);

        ASSERT_EQ(loadGpuState(saved), 1);
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        EXPECT_EQ(vram(16, 16), 0x0000) << "VRAM as saved";
        EXPECT_EQ(GPU.CLUT_Cache_Tag, tag) << "the cache is not part of the state";
        gp0(second);
        EXPECT_EQ(vram(3, 3), kA) << "the first half, drawn before the state was saved";
        EXPECT_EQ(vram(16, 16), kB) << "the second half, from the cache as it stands";
        EXPECT_EQ(GPU.CLUT_Cache_Tag, tag);
        EXPECT_EQ(GPU.UVOffsetU, 0) << "continued from the flag the core held";
    }
}

// A first pass that the limits drop has still adjusted its texture coordinates: vertex 0 is held as
// adjusted and the flags stand, and the second pass continues from them.
TEST_F(QuadCommandFixture, DroppedFirstPassHasAdjustedItsTextureCoordinates) {
    for (uint32_t command : {0x2Du, 0x3Du}) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        const bool gouraud = (command & 0x10) != 0;
        // One row high, v constant along the rows and falling downwards, 1024 columns wide.
        std::vector<uint32_t> first{command << 24, pos(-1, 1), tex(0, 5)};
        if (gouraud) first.push_back(0);
        first.insert(first.end(), {pos(-1, 0), tex(0, 10, 2 << 7)});
        if (gouraud) first.push_back(0);
        first.insert(first.end(), {pos(1023, 1), tex(10, 5)});
        gp0(first);
        EXPECT_EQ(GPU.killQuadPart, 1u);
        EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
        EXPECT_EQ(GPU.InQuad_F3Vertices[0].v, 9) << "vertex 0 as adjusted";
        EXPECT_EQ(GPU.InQuad_F3Vertices[2].v, 5) << "vertex 2 as the command gave it";
        EXPECT_EQ(GPU.UVOffsetV, 1);
        EXPECT_EQ(GPU.UVAxisAligned, 1);
        // The second half shares the 1024 columns of vertices 1 and 2, and its own gradients set neither flag.
        std::vector<uint32_t> second;
        if (gouraud) second.push_back(0);
        second.insert(second.end(), {pos(0, 40), tex(0, 0)});
        gp0(second);
        EXPECT_EQ(GPU.killQuadPart, 3u);
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        EXPECT_EQ(GPU.UVOffsetV, 1) << "continued from the dropped first half";
        EXPECT_EQ(GPU.UVAxisAligned, 1);
    }
}

// ---- The CLUT halfword ------------------------------------------------------------------------------------

// What a first pass keeps of its CLUT halfword and loads from it, by texture mode: bit 15 is kept in
// InQuad_clut and takes no part in the load or the tag; an 8-bit CLUT near the right edge continues at
// column 0 of its row; direct texels load nothing. Texel bytes of 255 are held as 255.
TEST_F(QuadCommandFixture, FirstPassKeepsItsClutHalfwordAndLoadsByMode) {
    const struct {
        uint8_t command;
        uint32_t abr, mode, clut;
        uint32_t heldClut, tag;
        uint32_t firstColumn; // of entry 0; entry 16 follows in the same row
        int64_t load;
    } cases[] = {
        {0x2C, 0, 0, 0xFFFF, 0xFFFF0, 0x7FFF, 1008, 16},
        {0x2D, 0, 1, 0xFFFF, 0xFFFF0, 0x17FFF, 1008, 256},
        {0x2E, 1, 2, 0xFFFF, 0xFFFF0, 0xFFFFFFFF, 0, 0},
        {0x2F, 2, 1, 0x7FFF, 0x7FFF0, 0x17FFF, 1008, 256},
        {0x3C, 0, 0, 0x7FC5, 0x7FC50, 0x7FC5, 80, 16},
        {0x3E, 3, 1, 0xFFFF, 0xFFFF0, 0x17FFF, 1008, 256},
        {0x3F, 1, 3, 0xFFFF, 0xFFFF0, 0xFFFFFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        GPU_Power();
        for (uint32_t x = 0; x < 1024; ++x)
            vram(x, 511) = static_cast<uint16_t>(0x8000 | x);
        const bool gouraud = (c.command & 0x10) != 0;
        const uint32_t same = pos(9, 9);
        std::vector<uint32_t> first{static_cast<uint32_t>(c.command) << 24, same, tex(0, 0, c.clut)};
        if (gouraud) first.push_back(0);
        first.insert(first.end(), {same, tex(255, 255, c.abr << 5 | c.mode << 7)});
        if (gouraud) first.push_back(0);
        first.insert(first.end(), {same, tex(0, 0)});
        const int64_t base = 2 + (gouraud ? 532 : 262);
        EXPECT_EQ(sendCharged(first), base + c.load) << std::hex << c.command << " " << c.clut;
        EXPECT_EQ(GPU.InQuad_clut, c.heldClut);
        EXPECT_EQ(GPU.CLUT_Cache_Tag, c.tag);
        EXPECT_EQ(GPU.InQuad_F3Vertices[1].u, 255);
        EXPECT_EQ(GPU.InQuad_F3Vertices[1].v, 255);
        if (c.load != 0) {
            EXPECT_EQ(GPU.CLUT_Cache[0], 0x8000 | c.firstColumn);
            EXPECT_EQ(GPU.CLUT_Cache[15], 0x8000 | (c.firstColumn + 15));
        }
        if (c.load == 256) {
            EXPECT_EQ(GPU.CLUT_Cache[16], 0x8000 | ((c.firstColumn + 16) & 0x3FF));
            EXPECT_EQ(GPU.CLUT_Cache[255], 0x8000 | ((c.firstColumn + 255) & 0x3FF));
        }
        if (c.load == 0) {
            EXPECT_EQ(GPU.CLUT_Cache[0], 0) << "as power-on left it";
        }
        std::vector<uint32_t> second;
        if (gouraud) second.push_back(0);
        second.insert(second.end(), {same, tex(0, 0, 0xFFFF)});
        EXPECT_EQ(sendCharged(second), gouraud ? 496 : 226);
        EXPECT_EQ(GPU.InQuad_clut, c.heldClut) << "kept by the second pass";
        EXPECT_EQ(GPU.CLUT_Cache_Tag, c.tag);
    }
}

// The same CLUT again is a hit; power-on, GP1 0x00 and GP0 0x01 empty the tag, so the next quad loads.
TEST_F(QuadCommandFixture, ResetsEmptyTheCacheSoTheNextQuadLoads) {
    const uint32_t same = pos(9, 9);
    const std::vector<uint32_t> quad{0x3D000000, same, tex(0, 0, 0x1234), 0, same, tex(0, 0, 1 << 7), 0, same,
                                     tex(0, 0),  0,    same,              tex(0, 0)};
    const std::vector<uint32_t> first(quad.begin(), quad.begin() + 9);
    const std::vector<uint32_t> second(quad.begin() + 9, quad.end());
    const struct {
        const char* name;
        void (*reset)();
    } resets[] = {
        {"power-on", [] { GPU_Power(); }},
        {"GP1 0x00", [] { gp1(0x00000000); }},
        {"GP0 0x01", [] { gp0(0x01000000); }},
    };
    for (const auto& r : resets) {
        sendCharged(quad);
        EXPECT_EQ(sendCharged(first), 2 + 532) << "the same CLUT and mode: a hit";
        EXPECT_EQ(sendCharged(second), 496);
        r.reset();
        EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu) << r.name;
        EXPECT_EQ(sendCharged(first), 2 + 532 + 256) << r.name << ": the next quad loads";
        EXPECT_EQ(sendCharged(second), 496);
    }
}

// ---- Words a quad reads but does not draw with ------------------------------------------------------------

// A raw-texel quad decodes its colours but draws its texels as they are: quads that differ only in their
// colours draw alike; a modulated quad does not (the guard).
TEST_F(QuadCommandFixture, RawTexelQuadsDrawAlikeWhateverTheirColours) {
    const struct {
        const char* what;
        uint8_t command;
        uint32_t abr;
        bool same;
    } cases[] = {
        {"0x2D", 0x2D, 0, true},  {"0x2F add", 0x2F, 1, true},      {"0x3D", 0x3D, 0, true},
        {"0x3F sub", 0x3F, 2, true}, {"guard: 0x2C modulated", 0x2C, 0, false},
        {"guard: 0x3E modulated", 0x3E, 3, false},
    };
    const Corner v[4] = {{10, 10}, {60, 12}, {8, 70}, {64, 66}};
    for (const auto& c : cases) {
        const QuadForm f{c.what, c.command, c.abr, 2, false};
        const auto draw = [&](uint32_t colourMask) {
            freshCore(f);
            std::vector<uint32_t> words = quadFirst(f, v);
            const std::vector<uint32_t> second = quadSecond(f, v);
            words.insert(words.end(), second.begin(), second.end());
            // Every colour word (the command word keeps its byte).
            words[0] ^= colourMask;
            if ((c.command & 0x10) != 0) {
                words[3] ^= colourMask;
                words[6] ^= colourMask;
                words[9] ^= colourMask;
            }
            gp0(words);
            EXPECT_EQ(GPU.InCmd, kInCmdNone) << c.what;
            return vramCopy();
        };
        EXPECT_EQ(draw(0) == draw(0x00C0FFEE), c.same) << c.what;
    }
}

// ---- Between the passes -----------------------------------------------------------------------------------

// Only a loaded state can change the draw mode, the mask setting or the drawing offset between the passes
// (set here directly, as a load would): the second pass runs the member that the mode and mask setting pick
// then, and decodes vertex 3 at the offset of its own time, while vertices 1 and 2 stay where the first pass
// put them. The guard: the same words drawn without the change give another picture.
TEST_F(QuadCommandFixture, SecondPassTakesTheModeAndOffsetOfItsOwnTime) {
    const struct {
        QuadForm before;
        uint32_t abrAfter;
        bool maskAfter;
    } cases[] = {
        {{"FlatAvgThenAdd", 0x2A, 0, 0, false}, 1, false},
        {{"FlatOpaqueThenMasked", 0x28, 2, 0, false}, 2, true},
        {{"GouraudAvgThenSubMasked", 0x3A, 0, 0, false}, 2, true},
        {{"GouraudModulatedAddThenAddq", 0x3E, 1, 1, false}, 3, false},
        {{"GouraudRawAvgThenAddMasked", 0x3F, 0, 2, false}, 1, true},
    };
    const Corner v[4] = {{10, 10}, {60, 12}, {12, 50}, {70, 60}};
    const Corner before{3, 4}, after{20, -2};
    // Rows 30-39 carry the mask bit, which a member with mask evaluation leaves alone.
    const auto markRows = [] {
        for (uint32_t y = 30; y < 40; ++y)
            std::fill_n(&vram(0, y), 1024, static_cast<uint16_t>(0x8000 | kBackground));
    };
    const auto offset = [](Corner o) {
        return 0xE5000000 | (static_cast<uint32_t>(o.x) & 0x7FF) | (static_cast<uint32_t>(o.y) & 0x7FF) << 11;
    };
    for (const auto& c : cases) {
        const QuadForm& f = c.before;
        const bool textured = (f.command & 4) != 0;
        QuadForm later = f;
        later.abr = c.abrAfter;
        later.maskEval = c.maskAfter;

        freshCore(f);
        markRows();
        gp0(offset(before));
        gp0(quadFirst(f, v));
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf) << f.name;
        GPU.abr = c.abrAfter;
        GPU.MaskEvalAND = c.maskAfter ? 0x8000 : 0;
        GPU.OffsX = after.x;
        GPU.OffsY = after.y;
        gp0(quadSecond(f, v));
        EXPECT_EQ(GPU.InCmd, kInCmdNone) << f.name;
        const Pixels quad = vramCopy();

        // The halves as triangle commands: the second in the later mode and at the later offset, its first two
        // vertices moved back to where the earlier offset put them.
        const auto halves = [&](const QuadForm& second, Corner secondOffset) {
            freshCore(f);
            markRows();
            gp0(offset(before));
            gp0(triangle(f, v, {0, 1, 2}));
            if (!textured) gp0(0xE1000000 | second.abr << 5);
            gp0({0xE6000000 | (second.maskEval ? 2u : 0u), offset(secondOffset)});
            Corner moved[4] = {v[0], v[1], v[2], v[3]};
            for (int i : {1, 2}) {
                moved[i].x += before.x - secondOffset.x;
                moved[i].y += before.y - secondOffset.y;
            }
            gp0(triangle(second, moved, {1, 2, 3}));
            return vramCopy();
        };
        EXPECT_TRUE(quad == halves(later, after)) << f.name;
        EXPECT_FALSE(quad == halves(f, after)) << f.name << ": guard, the mode matters";
        EXPECT_FALSE(quad == halves(later, before)) << f.name << ": guard, the offset matters";
    }
}

// A GP1 reset between the passes ends the quad: the words already queued for vertex 3 go with the FIFO, the
// next word starts a new command, and the held fields keep what the first pass left; power-on clears them,
// though not the texture-coordinate adjustment's flags.
TEST_F(QuadCommandFixture, ResetsBetweenThePassesEndTheQuadAndKeepOrClearItsFields) {
    const struct {
        const char* name;
        void (*reset)();
        bool keeps;
    } resets[] = {
        {"GP1 0x00", [] { gp1(0x00000000); }, true},
        {"GP1 0x01", [] { gp1(0x01000000); }, true},
        {"power-on", [] { GPU_Power(); }, false},
    };
    const QuadForm forms[] = {{"Gouraud", 0x38, 0, 0, false}, {"GouraudModulatedClut8", 0x3C, 0, 1, false}};
    // The first half is 512 rows high and dropped.
    const Corner v[4] = {{100, -401}, {200, 100}, {100, 111}, {200, 111}};
    for (const auto& f : forms)
        for (const auto& r : resets) {
            freshCore(f);
            gp0(quadFirst(f, v));
            ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
            ASSERT_EQ(GPU.killQuadPart, 1u);
            PolyVertex held[3];
            std::memcpy(held, GPU.InQuad_F3Vertices, sizeof held);
            const uint32_t clut = GPU.InQuad_clut;
            gp0(quadSecond(f, v)[0]); // vertex 3's colour word, queued
            ASSERT_EQ(zentrix_gpu_fifo_depth(), 1u);

            GPU.UVOffsetU = GPU.UVOffsetV = GPU.UVAxisAligned = 1;
            r.reset();
            EXPECT_EQ(GPU.InCmd, kInCmdNone) << f.name << ", " << r.name;
            if (!r.keeps) {
                EXPECT_EQ(GPU.UVOffsetU + GPU.UVOffsetV + GPU.UVAxisAligned, 3) << "power-on leaves the texel flags";
            }
            EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u) << f.name << ", " << r.name;
            EXPECT_EQ(GPU.InCmd_CC, r.keeps ? f.command : 0) << f.name << ", " << r.name;
            EXPECT_EQ(GPU.InQuad_clut, r.keeps ? clut : 0u) << f.name << ", " << r.name;
            EXPECT_EQ(GPU.InQuad_invalidW, r.keeps ? 1 : 0) << f.name << ", " << r.name;
            EXPECT_EQ(GPU.killQuadPart, r.keeps ? 1u : 0u) << f.name << ", " << r.name;
            if (r.keeps) {
                EXPECT_EQ(std::memcmp(held, GPU.InQuad_F3Vertices, sizeof held), 0) << f.name << ", " << r.name;
            } else {
                const PolyVertex zero[3]{};
                EXPECT_EQ(std::memcmp(zero, GPU.InQuad_F3Vertices, sizeof zero), 0) << f.name << ", " << r.name;
            }

            gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
            gp0({0x2000FF00, pos(500, 300), pos(510, 300), pos(500, 310)});
            EXPECT_EQ(vram(501, 301), 0x1F << 5) << f.name << ", " << r.name << ": the next word starts a command";
            EXPECT_EQ(GPU.InCmd, kInCmdNone);
        }
}

// ---- At an upscale shift ----------------------------------------------------------------------------------

// VRAM for upscale shift s in place of the core's own, while it lives.
struct UpscaledVram {
    std::vector<uint16_t> pixels;
    uint16_t* saved = GPU.GPURAM;
    explicit UpscaledVram(uint8_t s) : pixels(size_t{kGpuVramWords} << (2 * s), 0) {
        GPU.GPURAM = pixels.data();
        GPU.upscale_shift = s;
    }
    UpscaledVram(const UpscaledVram&) = delete;
    UpscaledVram& operator=(const UpscaledVram&) = delete;
    ~UpscaledVram() {
        GPU.GPURAM = saved;
        GPU.upscale_shift = 0;
    }
};

class QuadAtAnUpscaleShift : public QuadCommandFixture,
                             public ::testing::WithParamInterface<std::tuple<QuadForm, Geometry, int>> {};

// Positions are offset, then shifted, and the limits shift with them: each half is kept or dropped as at
// shift 0, the held vertices (and their precise x and y) are the shifted positions, and the quad draws as
// its triangle commands at the same shift.
TEST_P(QuadAtAnUpscaleShift, HalvesAreKeptOrDroppedAsAtShiftZero) {
    // Named, not bound: the lambda `start` below captures f.
    const QuadForm& f = std::get<0>(GetParam());
    const Geometry& g = std::get<1>(GetParam());
    const auto s = static_cast<uint8_t>(std::get<2>(GetParam()));
    const Corner o{5, -3};
    const uint32_t offsetWord = 0xE5000000 | static_cast<uint32_t>(o.x) | (static_cast<uint32_t>(o.y) & 0x7FF) << 11;
    UpscaledVram big(s);
    const auto start = [&] {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        std::fill(big.pixels.begin(), big.pixels.end(), uint16_t{0});
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE1000000 | f.abr << 5, offsetWord});
    };

    start();
    GPU.killQuadPart = g.killBefore;
    gp0(quadFirst(f, g.v));
    EXPECT_EQ(GPU.killQuadPart, g.killAfterFirst);
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    const bool drawnFirst = std::any_of(big.pixels.begin(), big.pixels.end(), [](uint16_t p) { return p != 0; });
    EXPECT_EQ(drawnFirst, g.firstFits);
    for (int i = 0; i < 3; ++i) {
        const PolyVertex& held = GPU.InQuad_F3Vertices[i];
        EXPECT_EQ(held.x, (g.v[i].x + o.x) * (1 << s)) << i;
        EXPECT_EQ(held.y, (g.v[i].y + o.y) * (1 << s)) << i;
        EXPECT_EQ(held.precise[0], static_cast<float>(held.x)) << i;
        EXPECT_EQ(held.precise[1], static_cast<float>(held.y)) << i;
    }
    const std::vector<uint16_t> afterFirst = big.pixels;
    gp0(quadSecond(f, g.v));
    EXPECT_EQ(GPU.killQuadPart, g.killAfter);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(big.pixels != afterFirst, g.secondFits);
    const std::vector<uint16_t> quad = big.pixels;

    start();
    if (g.firstFits) gp0(triangle(f, g.v, {0, 1, 2}));
    if (g.secondFits) gp0(triangle(f, g.v, {1, 2, 3}));
    EXPECT_TRUE(quad == big.pixels) << "the quad draws as its triangles";
}

// The untextured forms: their members read no texel, so VRAM holds nothing but what they draw.
const QuadForm kUntexturedForms[] = {
    {"Flat", 0x28, 0, 0, false},
    {"GouraudAdd", 0x3A, 1, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Forms, QuadAtAnUpscaleShift,
                         ::testing::Combine(::testing::ValuesIn(kUntexturedForms), ::testing::ValuesIn(kGeometries),
                                            ::testing::Values(1, 2)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_Shift" +
                                    std::to_string(std::get<2>(info.param));
                         });

// The offset is added in 32 bits before the shift, so a vertex at -1024 with an offset of -1024 is held at
// -2048 shifted: -4096 at shift 1, -8192 at shift 2.
TEST_F(QuadCommandFixture, NegativePositionsStayNegativeThroughTheShift) {
    for (uint8_t s : {uint8_t{1}, uint8_t{2}}) {
        UpscaledVram big(s);
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000 | 0x400 | 0x400 << 11});
        gp0({0x38000000, pos(-1024, -1024), 0, pos(-1024, -1024), 0, pos(-1024, -1024)});
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        EXPECT_EQ(GPU.InQuad_F3Vertices[0].x, -2048 * (1 << s));
        EXPECT_EQ(GPU.InQuad_F3Vertices[2].y, -2048 * (1 << s));
        EXPECT_EQ(GPU.InQuad_F3Vertices[1].precise[0], -2048.0f * static_cast<float>(1 << s));
        gp0({0, pos(-1024, -1024)});
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        EXPECT_EQ(GPU.killQuadPart, 0u);
    }
}

} // namespace
} // namespace gpu_test
