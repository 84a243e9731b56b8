// The gouraud commands (GP0 0x30-0x3F) case by case: charges, what the decoding ignores, the page a textured
// command leaves, killQuadPart, both passes of a quad. Then the dormant paths every polygon member carries:
// the hand-off to a renderer that follows the core (renderer type 1 or 2; the push operations are wrapped at
// link time so the test sees what they are handed) and the line hacks of textured triangles. The member
// differential in gpu_polygon_command_test.cpp checks the drawing itself against the model.
#include "emucore/psx/gpu/gpu_families.h"
#include "emucore/psx/gpu/gpu_polygon_sub.h"
#include "emucore/rhi/rhi_intf.h"
#include "gpu_test_support.h"

#include <cstring>
#include <utility>
#include <vector>

namespace gpu_test {

struct PushedTriangle {
    float xyw[9];
    uint32_t colour[3];
    uint16_t uv[6];
    uint16_t limits[4];
    uint16_t pageX, pageY, clutX, clutY;
    uint8_t texture, depth, dither;
    int8_t blend;
    uint8_t maskTest, maskSet;
};
struct PushedQuad {
    float xyw[12];
    uint32_t colour[4];
    uint16_t uv[8];
    uint16_t limits[4];
    uint16_t pageX, pageY, clutX, clutY;
    uint8_t texture, depth, dither;
    int8_t blend;
    uint8_t maskTest, maskSet, reserved, axisAligned;
};
std::vector<PushedTriangle> pushedTriangles;
std::vector<PushedQuad> pushedQuads;

} // namespace gpu_test

// The link-time stand-ins of this program for the renderer interface's push operations (which hand nothing
// anywhere in the product): they record their arguments.
extern "C" void __wrap_rhi_intf_push_triangle(float x0, float y0, float w0, float x1, float y1, float w1,
                                              float x2, float y2, float w2, uint32_t c0, uint32_t c1,
                                              uint32_t c2, uint16_t u0, uint16_t v0, uint16_t u1, uint16_t v1,
                                              uint16_t u2, uint16_t v2, uint16_t minU, uint16_t minV,
                                              uint16_t maxU, uint16_t maxV, uint16_t pageX, uint16_t pageY,
                                              uint16_t clutX, uint16_t clutY, uint8_t texture, uint8_t depth,
                                              uint8_t dither, int8_t blend, uint8_t maskTest,
                                              uint8_t maskSet) {
    gpu_test::pushedTriangles.push_back({{x0, y0, w0, x1, y1, w1, x2, y2, w2},
                                         {c0, c1, c2},
                                         {u0, v0, u1, v1, u2, v2},
                                         {minU, minV, maxU, maxV},
                                         pageX,
                                         pageY,
                                         clutX,
                                         clutY,
                                         texture,
                                         depth,
                                         dither,
                                         blend,
                                         maskTest,
                                         maskSet});
}

extern "C" void __wrap_rhi_intf_push_quad(float x0, float y0, float w0, float x1, float y1, float w1,
                                          float x2, float y2, float w2, float x3, float y3, float w3,
                                          uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, uint16_t u0,
                                          uint16_t v0, uint16_t u1, uint16_t v1, uint16_t u2, uint16_t v2,
                                          uint16_t u3, uint16_t v3, uint16_t minU, uint16_t minV,
                                          uint16_t maxU, uint16_t maxV, uint16_t pageX, uint16_t pageY,
                                          uint16_t clutX, uint16_t clutY, uint8_t texture, uint8_t depth,
                                          uint8_t dither, int8_t blend, uint8_t maskTest, uint8_t maskSet,
                                          uint8_t reserved, uint8_t axisAligned) {
    gpu_test::pushedQuads.push_back({{x0, y0, w0, x1, y1, w1, x2, y2, w2, x3, y3, w3},
                                     {c0, c1, c2, c3},
                                     {u0, v0, u1, v1, u2, v2, u3, v3},
                                     {minU, minV, maxU, maxV},
                                     pageX,
                                     pageY,
                                     clutX,
                                     clutY,
                                     texture,
                                     depth,
                                     dither,
                                     blend,
                                     maskTest,
                                     maskSet,
                                     reserved,
                                     axisAligned});
}

namespace gpu_test {
namespace {

struct GouraudCommands : GpuFixture {
    void SetUp() override {
        GpuFixture::SetUp();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        pushedTriangles.clear();
        pushedQuads.clear();
    }
    void TearDown() override {
        rhi_type = 0;
        line_render_mode = 0;
        psx_gpu_dither_mode = 0;
        GpuFixture::TearDown();
    }
    // A fresh core with a patterned VRAM (so raw and blended texels show), then the words; answers VRAM.
    static std::vector<uint16_t> drawFresh(const std::vector<uint32_t>& words, uint32_t drawMode = 0) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            GPU.GPURAM[i] = static_cast<uint16_t>((i * 2654435761u) >> 13);
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE1000000 | drawMode});
        for (uint32_t w : words)
            gp0(w);
        return vramCopy();
    }
};

// ---- The gouraud triangle commands ------------------------------------------------------------------------

// Three equal vertices pass the limits and draw nothing, so only the command path's charges remain.
TEST_F(GouraudCommands, ChargesBeforeTheRasterizer) {
    const uint32_t same = pos(9, 9);
    EXPECT_EQ(sendCharged({0x30000000, same, 0x00FF00FF, same, 0, same}), 2 + 370);
    EXPECT_EQ(sendCharged({0x33000000, same, 0, same, 0, same}), 2 + 370);
    const auto textured = [&](uint32_t command, uint32_t clut, uint32_t mode) {
        return sendCharged(
            {command << 24, same, tex(0, 0, clut), 0, same, tex(0, 0, mode << 7), 0, same, tex(0, 0)});
    };
    EXPECT_EQ(textured(0x34, 0x1234, 2), 2 + 532);
    EXPECT_EQ(textured(0x37, 0x1234, 3), 2 + 532) << "mode 3 draws as direct texels";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu) << "direct texels leave the CLUT cache alone";
    EXPECT_EQ(textured(0x35, 0x1234, 0), 2 + 532 + 16);
    EXPECT_EQ(textured(0x34, 0x9234, 0), 2 + 532) << "bit 15 of the CLUT takes no part";
    EXPECT_EQ(textured(0x36, 0x1234, 1), 2 + 532 + 256) << "4-bit then 8-bit: a reload";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x11234u);
    EXPECT_EQ(textured(0x36, 0x1234, 1), 2 + 532);
    gp0(0x01000000);
    EXPECT_EQ(textured(0x34, 0x1234, 1), 2 + 532 + 256) << "GP0 0x01 empties the tag";
}

// After an 8-bit draw loaded a CLUT whole, a 4-bit draw at the same CLUT position draws from the cached
// entries, even when VRAM changed since, and pays no load; an 8-bit draw after it loads again.
TEST_F(GouraudCommands, AFourBitDrawAfterAnEightBitLoadUsesTheCachedEntries) {
    const uint32_t same = pos(9, 9);
    const auto textured = [&](uint32_t clut, uint32_t mode) {
        return sendCharged({0x34u << 24, same, tex(0, 0, clut), 0, same, tex(0, 0, mode << 7), 0, same, tex(0, 0)});
    };
    constexpr uint32_t kClut = 0x1234; // column 52 * 16 = 832, row 72
    for (uint32_t i = 0; i < 256; ++i)
        vram(832 + i, 72) = static_cast<uint16_t>(0x200 + i);
    EXPECT_EQ(textured(kClut, 1), 2 + 532 + 256);
    for (uint32_t i = 0; i < 256; ++i)
        vram(832 + i, 72) = 0x7FFF;
    EXPECT_EQ(textured(kClut, 0), 2 + 532) << "8-bit then 4-bit at the same position: no load";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, kClut);
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(GPU.CLUT_Cache[i], 0x200 + i) << "entry " << i << " as cached before VRAM changed";
    EXPECT_EQ(GPU.CLUT_Cache[16], 0x210) << "entries 16-255 as the 8-bit load left them";
    EXPECT_EQ(textured(kClut, 0), 2 + 532) << "the same 4-bit CLUT again: a hit";
    EXPECT_EQ(textured(kClut, 1), 2 + 532 + 256) << "4-bit then 8-bit: a reload";
    EXPECT_EQ(GPU.CLUT_Cache[0], 0x7FFF);
    EXPECT_EQ(GPU.CLUT_Cache[16], 0x7FFF);
    EXPECT_EQ(textured(kClut + 1, 0), 2 + 532 + 16) << "another CLUT position loads";
}

// The cache is keyed by the CLUT halfword and the depth alone: a palette rewritten in VRAM under the same
// key draws from the cached entries, without a charge, until GP0 0x01 (or another key) makes it load again.
// Raw 4-bit texels of index 1 everywhere, so each triangle's pixels are palette entry 1.
TEST_F(GouraudCommands, APaletteRewrittenUnderTheSameKeyDrawsFromTheCache) {
    constexpr uint32_t kClut = 480 << 6 | 2; // columns 32-47 of row 480
    constexpr uint16_t kOld = 0x001F, kNew = 0x03E0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 640; x < 704; ++x)
            vram(x, y) = 0x1111;
    upload(32, 480, 16, 1, std::vector<uint16_t>(16, kOld));
    const auto draw = [&](int32_t x) {
        return sendCharged({0x35FFFFFF, pos(x, 0), tex(0, 0, kClut), 0, pos(x + 20, 0), tex(20, 0, 10), 0,
                            pos(x, 20), tex(0, 20)}) -
               2 - 532;
    };
    // Each draw starts with an empty texture cache (an upload and GP0 0x01 both empty it), so the draws
    // differ in the CLUT load alone.
    const int64_t loaded = draw(0);
    EXPECT_EQ(vram(3, 3), kOld);
    upload(32, 480, 16, 1, std::vector<uint16_t>(16, kNew));
    EXPECT_EQ(GPU.CLUT_Cache_Tag, kClut) << "an upload leaves the tag";
    EXPECT_EQ(draw(100), loaded - 16) << "no load";
    EXPECT_EQ(vram(103, 3), kOld) << "the cached palette, not VRAM's";
    gp0(0x01000000);
    EXPECT_EQ(draw(200), loaded) << "loaded again after GP0 0x01";
    EXPECT_EQ(vram(203, 3), kNew);
}

TEST_F(GouraudCommands, DroppedTexturedTriangleHasLoadedItsClutAndKeepsItsPage) {
    for (int i = 0; i < 256; ++i)
        vram(1008 + i, 300) = static_cast<uint16_t>(0x100 + i);
    const std::vector<uint16_t> before = vramCopy();
    GPU.killQuadPart = 3;
    const uint32_t page = 5 | 3 << 5 | 1 << 7;
    const int64_t charged = sendCharged({0x36FFFFFF, pos(0, 0), tex(0, 0, 300 << 6 | 0x3F), 0x00FFFFFF,
                                         pos(0, 512), tex(0, 0, page), 0, pos(1, 1), tex(0, 0)});
    EXPECT_EQ(charged, 2 + 532 + 256);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10000u | 300 << 6 | 0x3F);
    EXPECT_EQ(GPU.CLUT_Cache[15], 0x10F);
    EXPECT_EQ(GPU.CLUT_Cache[16], 0x110) << "the 8-bit CLUT wraps to column 0 of the same row";
    EXPECT_EQ(GPU.abr, 3u);
    EXPECT_EQ(GPU.TexMode, 1u);
    EXPECT_EQ(GPU.TexPageX, 320u);
    EXPECT_EQ(GPU.killQuadPart, 0u) << "3 is cleared, drawn or dropped";
    EXPECT_TRUE(vramCopy() == before) << "nothing drawn";
    for (uint32_t kill : {1u, 2u}) {
        GPU.killQuadPart = kill;
        gp0({0x30FFFFFF, pos(0, 0), 0, pos(10, 0), 0, pos(0, 10)});
        EXPECT_EQ(GPU.killQuadPart, kill) << "other values survive a triangle";
    }
}

TEST_F(GouraudCommands, SizeLimitsJudgeEveryPair) {
    const struct {
        int32_t v[3][2];
        bool drawn;
    } cases[] = {
        {{{-512, 0}, {511, 0}, {0, 10}}, true}, {{{-512, 0}, {512, 0}, {0, 10}}, false},
        {{{0, 0}, {5, 511}, {10, 0}}, true},    {{{0, 0}, {5, 512}, {10, 0}}, false},
        {{{0, 0}, {0, -256}, {1, 256}}, false}, // vertices 1 and 2 are 512 rows apart
        {{{100, 0}, {0, 5}, {1124, 5}}, false}, // vertices 0 and 2 are 1024 columns apart (1124 is -924)
    };
    for (const auto& c : cases) {
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000 | 600 | 200 << 11});
        const int64_t charged =
            sendCharged({0x30FFFFFF, pos(c.v[0][0], c.v[0][1]), 0x00FF00FF, pos(c.v[1][0], c.v[1][1]),
                         0x0000FFFF, pos(c.v[2][0], c.v[2][1])});
        EXPECT_EQ(charged > 2 + 370, c.drawn) << c.v[1][0] << "," << c.v[1][1];
        EXPECT_GE(charged, 2 + 370);
    }
}

// Words that differ only where nothing is read draw the same; the guard pair shows the comparison sees a
// change of colour.
TEST_F(GouraudCommands, IgnoredBitsAndBytesChangeNothing) {
    const uint32_t pageMode2 = 10 | 2 << 7;
    const struct {
        const char* what;
        std::vector<uint32_t> a, b;
        uint32_t drawMode;
        bool same;
    } cases[] = {
        {"0x31 as 0x30",
         {0x30104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         {0x31104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         0,
         true},
        {"0x33 as 0x32",
         {0x32104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         {0x33104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         2 << 5,
         true},
        {"top bytes of colour words and high bits of positions",
         {0x30104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         {0x30104080, pos(10, 10) | 0xF800F800, 0xFFFF0000, pos(60, 20) | 0x08000800, 0x380000FF,
          pos(20, 70)},
         0,
         true},
        {"textured: colour top bytes, the CLUT of direct texels and the last texel word's high half",
         {0x34104080, pos(10, 10), tex(0, 0), 0x00FF0000, pos(60, 20), tex(40, 5, pageMode2), 0x000000FF,
          pos(20, 70), tex(3, 50)},
         {0x34104080, pos(10, 10), tex(0, 0, 0xFFFF), 0xE1FF0000, pos(60, 20), tex(40, 5, pageMode2),
          0x240000FF, pos(20, 70), tex(3, 50, 0xABCD)},
         0,
         true},
        {"guard: another colour for vertex 1",
         {0x30104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)},
         {0x30104080, pos(10, 10), 0x0000FF00, pos(60, 20), 0x000000FF, pos(20, 70)},
         0,
         false},
    };
    for (const auto& c : cases) {
        const std::vector<uint16_t> a = drawFresh(c.a, c.drawMode);
        const std::vector<uint16_t> b = drawFresh(c.b, c.drawMode);
        EXPECT_EQ(a == b, c.same) << c.what;
    }
}

TEST_F(GouraudCommands, ATexturedCommandsPageChoosesTheBlendOfLaterCommands) {
    const auto background = [] {
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                vram(x, y) = 0x4210; // 16 in each channel
    };
    background();
    gp0(0xE1000000); // abr 0
    // GP0 0x36 with page abr 3, direct texels far away (drawn well off the area we look at).
    gp0({0x36FFFFFF, pos(500, 300), tex(0, 0), 0x00FFFFFF, pos(501, 300), tex(0, 0, 15 | 3 << 5 | 2 << 7),
         0x00FFFFFF, pos(500, 301), tex(0, 0)});
    EXPECT_EQ(GPU.abr, 3u);
    gp0({0x32FFFFFF, pos(0, 0), 0x00FFFFFF, pos(30, 0), 0x00FFFFFF, pos(0, 30)});
    EXPECT_EQ(vram(5, 5), 23 | 23 << 5 | 23 << 10) << "add a quarter: 16 + 31 / 4";
    background();
    // 0x30 draws opaque whatever abr is.
    gp0({0x30FFFFFF, pos(0, 0), 0x00FFFFFF, pos(30, 0), 0x00FFFFFF, pos(0, 30)});
    EXPECT_EQ(vram(5, 5), 0x7FFF);
}

// The member neither tests the budget nor stops on it: called with the budget already negative it charges
// its 370 on top and draws the triangle whole, as it does with a budget to spare.
TEST_F(GouraudCommands, AMemberDrawsInFullWhateverTheBudget) {
    const uint32_t words[] = {0x30FF0000, pos(10, 10), 0x0000FF00, pos(90, 20), 0x000000FF, pos(30, 80)};
    const auto draw = [&](int32_t budget) {
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        GPU.DrawTimeAvail = budget;
        G_Command_DrawPolygon_NV3_G1_T0_BMopaque_TM0_MO0_ME0(&GPU, words);
        return std::pair{int64_t{budget} - GPU.DrawTimeAvail, vramCopy()};
    };
    const auto [spareCharge, spare] = draw(kGpuDrawTimeGrant);
    const auto [negativeCharge, negative] = draw(-1000);
    EXPECT_GT(spareCharge, 370) << "the rasterizer charged its rows on top";
    EXPECT_EQ(negativeCharge, spareCharge);
    EXPECT_TRUE(negative == spare);
    EXPECT_NE(spare[40 * 1024 + 40], 0) << "the triangle is drawn";
}

// One call of the dispatcher runs one command: two triangles queued while the budget was negative run one
// per call, in the order they were written.
TEST_F(GouraudCommands, TrianglesQueuedBackToBackRunOnePerDispatch) {
    GPU.DrawTimeAvail = -1;
    gp0({0x300000FF, pos(0, 0), 0x000000FF, pos(20, 0), 0x000000FF, pos(0, 20)});
    gp0({0x3000FF00, pos(0, 0), 0x0000FF00, pos(20, 0), 0x0000FF00, pos(0, 20)});
    ASSERT_EQ(zentrix_gpu_fifo_depth(), 12u);
    EXPECT_EQ(vram(2, 2), 0);
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 6u);
    EXPECT_EQ(vram(2, 2), 0x1F) << "the first triangle, red";
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    EXPECT_EQ(vram(2, 2), 0x1F << 5) << "then the second, green, over it";
}

// ---- The gouraud quad commands ---------------------------------------------------------------------------

// A whole quad queued while the budget was negative runs one pass per dispatch; its second pass also waits
// while the budget is negative, with the quad state held, and then charges only its own 496.
TEST_F(GouraudCommands, QueuedQuadRunsOnePassPerDispatchAndItsSecondWaitsForTheBudget) {
    GPU.DrawTimeAvail = -1;
    // Vertices 1-3 coincide, so the second half draws nothing and only the command path charges for it.
    const uint32_t same = pos(9, 9);
    gp0({0x3D000000, pos(0, 0), tex(0, 0, 0x0040), 0, same, tex(0, 0, 2 << 7), 0, same, tex(0, 0), 0, same,
         tex(0, 0)});
    ASSERT_EQ(zentrix_gpu_fifo_depth(), 12u);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 3u) << "the first pass alone";
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    PolyVertex held[3];
    std::memcpy(held, GPU.InQuad_F3Vertices, sizeof held);

    GPU.DrawTimeAvail = -1;
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 3u) << "the second pass waits while the budget is negative";
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    EXPECT_EQ(GPU.DrawTimeAvail, -1);
    EXPECT_EQ(std::memcmp(held, GPU.InQuad_F3Vertices, sizeof held), 0);

    GPU.DrawTimeAvail = 0;
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.DrawTimeAvail, -496) << "its own charge, none at the dispatch";
}


TEST_F(GouraudCommands, QuadPassesChargeAndTakeTheirWords) {
    const uint32_t same = pos(9, 9);
    EXPECT_EQ(sendCharged({0x38000000, same, 0, same, 0, same}), 2 + 370);
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    EXPECT_EQ(GPU.InCmd_CC, 0x38);
    EXPECT_EQ(GPU.InQuad_clut, 0u);
    gp0(0x3C00FFFF); // a colour word whose top byte looks like a command
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 1u) << "an untextured gouraud quad's second pass takes 2 words";
    EXPECT_EQ(sendCharged({same}), 334);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);

    const auto first = [&](uint32_t command, uint32_t clut, uint32_t mode) {
        return sendCharged(
            {command << 24, same, tex(0, 0, clut), 0, same, tex(0, 0, mode << 7), 0, same, tex(0, 0)});
    };
    EXPECT_EQ(first(0x3C, 0x8123, 1), 2 + 532 + 256);
    EXPECT_EQ(GPU.InQuad_clut, 0x81230u) << "the CLUT halfword shifted by 4, bit 15 included";
    gp0({0x00FFFFFF, same});
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 2u) << "a textured gouraud quad's second pass takes 3 words";
    EXPECT_EQ(sendCharged({tex(0, 0, 0xFFFF)}), 496) << "no CLUT step in the second pass";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10123u);
    EXPECT_EQ(first(0x3F, 0x0123, 2), 2 + 532);
    EXPECT_EQ(sendCharged({0, same, tex(0, 0)}), 496);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10123u) << "direct texels leave the CLUT cache alone";
}

TEST_F(GouraudCommands, QuadHalvesAreDrawnOrDroppedAndRecorded) {
    const struct {
        const char* what;
        int32_t v[4][2];
        uint32_t killAfterFirst, killAfter;
    } cases[] = {
        {"both drawn", {{0, 0}, {20, 0}, {0, 20}, {20, 20}}, 0, 0},
        {"first too tall", {{0, 0}, {20, 500}, {0, 512}, {20, 520}}, 1, 1},
        {"second too wide", {{0, 0}, {20, 0}, {-10, 20}, {1023, 20}}, 0, 2},
        {"both dropped", {{0, 0}, {0, 600}, {1023, 0}, {-100, 300}}, 1, 3},
    };
    for (const auto& c : cases) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0({0x3A0000FF, pos(c.v[0][0], c.v[0][1]), 0xFF00FF00, pos(c.v[1][0], c.v[1][1]), 0x00FF0000,
             pos(c.v[2][0], c.v[2][1])});
        EXPECT_EQ(GPU.killQuadPart, c.killAfterFirst) << c.what;
        EXPECT_EQ(GPU.InQuad_F3Vertices[1].g, 0xFF) << c.what << ": held whatever the size test said";
        EXPECT_EQ(GPU.InQuad_F3Vertices[2].y, c.v[2][1]) << c.what;
        gp0({0x0000FFFF, pos(c.v[3][0], c.v[3][1])});
        EXPECT_EQ(GPU.InCmd, kInCmdNone) << c.what;
        EXPECT_EQ(GPU.killQuadPart, c.killAfter) << c.what;
    }
    gp0({0x30000000, pos(0, 0), 0, pos(0, 0), 0, pos(0, 0)});
    EXPECT_EQ(GPU.killQuadPart, 0u) << "3 is cleared by the next polygon";
}

TEST_F(GouraudCommands, QuadFormsThatDrawAlike) {
    const std::vector<uint32_t> second = {0x2C00FF00, pos(70, 60)};
    const auto quad = [&](uint32_t command) {
        std::vector<uint32_t> words = {
            command << 24 | 0x104080, pos(10, 10), 0x00FF0000, pos(60, 20), 0x000000FF, pos(20, 70)};
        words.insert(words.end(), second.begin(), second.end());
        return words;
    };
    EXPECT_TRUE(drawFresh(quad(0x39)) == drawFresh(quad(0x38)));
    EXPECT_TRUE(drawFresh(quad(0x38), 3 << 5) == drawFresh(quad(0x38))) << "opaque whatever abr is";
    EXPECT_TRUE(drawFresh(quad(0x3B), 1 << 5) == drawFresh(quad(0x3A), 1 << 5));
    EXPECT_FALSE(drawFresh(quad(0x3A), 1 << 5) == drawFresh(quad(0x3A), 2 << 5)) << "guard: the blend shows";
    // The fourth vertex's colour is its own: another colour draws another second half.
    std::vector<uint32_t> other = quad(0x38);
    other[6] = 0x000000FF;
    EXPECT_FALSE(drawFresh(other) == drawFresh(quad(0x38)));
}

TEST_F(GouraudCommands, TexturedQuadHoldsVertexZeroAdjustedAndTheOthersAsCommanded) {
    // The first triangle is one row high with v falling downwards: the first pass lowers vertex 0's v, but
    // the second pass starts again from vertices 1 and 2 as the command gave them.
    gp0({0x3C808080, pos(0, 1), tex(0, 5), 0x00404040, pos(0, 0), tex(0, 10, 2 << 7), 0x00202020, pos(10, 1),
         tex(10, 5)});
    EXPECT_EQ(GPU.InQuad_F3Vertices[0].v, 9);
    EXPECT_EQ(GPU.InQuad_F3Vertices[1].v, 10);
    EXPECT_EQ(GPU.InQuad_F3Vertices[2].v, 5);
    EXPECT_EQ(GPU.InQuad_F3Vertices[2].r, 0x20);
    gp0({0x00101010, pos(10, 0), tex(10, 10, 0xFFFF)});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.InQuad_F3Vertices[0].precise[2], 1.0f);
}

TEST_F(GouraudCommands, AGouraudQuadGoesWholeWithItsOwnColours) {
    rhi_type = 1;
    gp0({0x3E102030, pos(0, 0), tex(10, 5, 3 << 6), 0x00405060, pos(20, 0), tex(0, 5, 4 | 3 << 5 | 1 << 7),
         0x00708090, pos(0, 20), tex(10, 25)});
    EXPECT_TRUE(pushedQuads.empty());
    gp0({0x00A0B0C0, pos(20, 20), tex(0, 25)});
    ASSERT_EQ(pushedQuads.size(), 1u);
    const PushedQuad& q = pushedQuads[0];
    const uint32_t colours[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
    EXPECT_EQ(std::memcmp(q.colour, colours, sizeof colours), 0);
    EXPECT_EQ(q.blend, 3);
    EXPECT_EQ(q.texture, 2);
    EXPECT_EQ(q.clutY, 3);
}

// ---- The renderer hand-off --------------------------------------------------------------------------------

TEST_F(GouraudCommands, ARendererOfType1Or2TakesTheTriangleInsteadOfTheRasterizer) {
    for (int32_t type : {1, 2}) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        pushedTriangles.clear();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000 | 100 | 50 << 11});
        gp0({0xE1000200, 0xE6000003}); // dither on; mask set and mask test
        rhi_type = type;
        const std::vector<uint16_t> before = vramCopy();
        // abr 2, 8-bit texels at page (128, 256), CLUT (16 * 5, 77).
        gp0({0x36102030, pos(0, 0), tex(5, 6, 77 << 6 | 5), 0xFF405060, pos(40, 0),
             tex(20, 6, 2 | 1 << 4 | 2 << 5 | 1 << 7), 0x00708090, pos(0, 30), tex(5, 30)});
        EXPECT_TRUE(vramCopy() == before) << "no software renderer: nothing drawn";
        ASSERT_EQ(pushedTriangles.size(), 1u);
        const PushedTriangle& t = pushedTriangles[0];
        const float xyw[9] = {100, 50, 1, 140, 50, 1, 100, 80, 1};
        EXPECT_EQ(std::memcmp(t.xyw, xyw, sizeof xyw), 0);
        EXPECT_EQ(t.colour[0], 0x102030u);
        EXPECT_EQ(t.colour[1], 0x405060u);
        EXPECT_EQ(t.colour[2], 0x708090u);
        const uint16_t uv[6] = {5, 6, 20, 6, 5, 30};
        EXPECT_EQ(std::memcmp(t.uv, uv, sizeof uv), 0);
        // u and v each stay constant along one axis: the maxima are lowered by one, except for a renderer of
        // type 2 drawing at native resolution.
        const uint16_t lowered = type == 2 ? 0 : 1;
        const uint16_t limits[4] = {5, 6, static_cast<uint16_t>(20 - lowered),
                                    static_cast<uint16_t>(30 - lowered)};
        EXPECT_EQ(std::memcmp(t.limits, limits, sizeof limits), 0)
            << t.limits[0] << " " << t.limits[1] << " " << t.limits[2] << " " << t.limits[3];
        EXPECT_EQ(t.pageX, 128);
        EXPECT_EQ(t.pageY, 256);
        EXPECT_EQ(t.clutX, 80);
        EXPECT_EQ(t.clutY, 77);
        EXPECT_EQ(t.texture, 2) << "modulated";
        EXPECT_EQ(t.depth, 1) << "8-bit";
        EXPECT_EQ(t.dither, 1);
        EXPECT_EQ(t.blend, 2) << "subtract";
        EXPECT_EQ(t.maskTest, 1);
        EXPECT_EQ(t.maskSet, 1);
    }
}

TEST_F(GouraudCommands, HandOffCodesOfUntexturedAndRawMembers) {
    rhi_type = 1;
    psx_gpu_dither_mode = 2;
    gp0(0xE1000200);
    gp0({0x30FFFFFF, pos(0, 0), 0, pos(10, 0), 0, pos(0, 10)});
    gp0({0x37FFFFFF, pos(0, 0), tex(1, 2, 0x1234), 0, pos(10, 0), tex(3, 4, 1 << 5 | 2 << 7), 0, pos(0, 10),
         tex(5, 6)});
    ASSERT_EQ(pushedTriangles.size(), 2u);
    const PushedTriangle& plain = pushedTriangles[0];
    EXPECT_EQ(plain.texture, 0);
    EXPECT_EQ(plain.depth, 2) << "untextured members hand the 4-bit code";
    EXPECT_EQ(plain.blend, -1);
    EXPECT_EQ(plain.clutX, 0);
    EXPECT_EQ(plain.clutY, 0);
    EXPECT_EQ(plain.dither, 0) << "dither mode 2 hands no dither whatever dtd says";
    EXPECT_EQ(plain.maskTest, 0);
    const PushedTriangle& raw = pushedTriangles[1];
    EXPECT_EQ(raw.texture, 1) << "raw texels";
    EXPECT_EQ(raw.depth, 0) << "direct texels";
    EXPECT_EQ(raw.blend, 1) << "add, from the command's own page";
    EXPECT_EQ(raw.clutX, (0x1234 & 0x3F) * 16);
    EXPECT_EQ(raw.clutY, (0x1234 >> 6) & 0x1FF);
}

// The telling rows of the member table: each member hands the renderer its own blend, texture and
// colour-depth codes and mask-test flag, whichever cell picked it.
TEST_F(GouraudCommands, MembersHandTheirOwnCodes) {
    rhi_type = 1;
    const struct {
        const char* member;
        uint32_t command, abr, texMode;
        bool maskEval;
        int8_t blend;
        uint8_t texture, depth, maskTest;
    } rows[] = {
        {"T0_BMopaque_TM0_MO0_ME0", 0x31, 2, 3, false, -1, 0, 2, 0},
        {"T0_BMaddq_TM0_MO0_ME1", 0x33, 3, 0, true, 3, 0, 2, 1},
        {"T1_BMopaque_TM1_MO2_ME0", 0x34, 1, 3, false, -1, 2, 0, 0},
        {"T1_BMopaque_TM0_MO1_ME1", 0x35, 3, 1, true, -1, 1, 1, 1},
        {"T1_BMadd_TM1_MO1_ME1", 0x36, 1, 1, true, 1, 2, 1, 1},
        {"T1_BMavg_TM0_MO0_ME0", 0x37, 0, 0, false, 0, 1, 2, 0},
    };
    for (const auto& r : rows) {
        pushedTriangles.clear();
        // Untextured commands take abr and the mode from the draw mode, textured ones from their own page.
        gp0({0xE1000000 | r.abr << 5 | r.texMode << 7, 0xE6000000 | (r.maskEval ? 2u : 1u)});
        if ((r.command & 4) != 0) {
            gp0({r.command << 24 | 0x808080, pos(0, 0), tex(0, 0, 0x0102), 0, pos(10, 0),
                 tex(9, 0, r.abr << 5 | r.texMode << 7), 0, pos(0, 10), tex(0, 9)});
        } else {
            gp0({r.command << 24 | 0x808080, pos(0, 0), 0, pos(10, 0), 0, pos(0, 10)});
        }
        ASSERT_EQ(pushedTriangles.size(), 1u) << r.member;
        const PushedTriangle& t = pushedTriangles[0];
        EXPECT_EQ(t.blend, r.blend) << r.member;
        EXPECT_EQ(t.texture, r.texture) << r.member;
        EXPECT_EQ(t.depth, r.depth) << r.member;
        EXPECT_EQ(t.maskTest, r.maskTest) << r.member;
        EXPECT_EQ(t.maskSet, r.maskEval ? 0 : 1) << r.member << ": bit 0 of GP0 0xE6";
    }
}

// The one-row texture fix, seen in what the hand-off receives.
TEST_F(GouraudCommands, OneRowTextureFixReachesTheHandOff) {
    rhi_type = 1;
    const struct {
        uint32_t u1, v2;
        uint16_t expectedV2;
    } cases[] = {{10, 30, 39}, {10, 50, 50}, {0, 30, 30}};
    for (const auto& c : cases) {
        pushedTriangles.clear();
        gp0({0x34808080, pos(0, 0), tex(0, 40), 0, pos(10, 0), tex(c.u1, 40, 2 << 7), 0, pos(0, 1),
             tex(0, c.v2)});
        ASSERT_EQ(pushedTriangles.size(), 1u);
        EXPECT_EQ(pushedTriangles[0].uv[5], c.expectedV2) << c.u1 << " " << c.v2;
    }
}

TEST_F(GouraudCommands, HeldFirstHalfOfAQuadGoesInPlaceOfTheTriangle) {
    rhi_type = 1;
    // A quad whose second half is too wide leaves killQuadPart 2 and hands its held first half over.
    gp0({0x2C808080, pos(0, 0), tex(1, 1), pos(20, 0), tex(2, 2, 2 << 7), pos(-1, 20), tex(3, 3)});
    EXPECT_TRUE(pushedTriangles.empty() && pushedQuads.empty()) << "a first pass waits for the whole quad";
    gp0({pos(1023, 20), tex(4, 4)});
    ASSERT_EQ(pushedTriangles.size(), 1u);
    EXPECT_TRUE(pushedQuads.empty());
    EXPECT_EQ(pushedTriangles[0].xyw[3], 20.0f) << "held vertex 1";
    EXPECT_EQ(pushedTriangles[0].uv[4], 3) << "held vertex 2";
    EXPECT_EQ(GPU.killQuadPart, 0u);

    // killQuadPart 2 at an ordinary triangle: the held vertices go instead, and the command ends.
    for (const bool dropped : {false, true}) {
        pushedTriangles.clear();
        GPU.killQuadPart = 2;
        gp0({0x30FFFFFF, pos(500, 400), 0, pos(510, 400), 0, pos(500, dropped ? -200 : 410)});
        ASSERT_EQ(pushedTriangles.size(), 1u) << dropped;
        EXPECT_EQ(pushedTriangles[0].xyw[0], 0.0f) << "the held vertex 0, not the command's";
        EXPECT_EQ(GPU.killQuadPart, 0u);
    }
    // A dropped triangle with nothing held waiting ends quietly.
    pushedTriangles.clear();
    gp0({0x30FFFFFF, pos(500, 0), 0, pos(510, 400), 0, pos(500, 0)});
    gp0({0x30FFFFFF, pos(0, 0), 0, pos(0, 512), 0, pos(1, 1)});
    EXPECT_EQ(pushedTriangles.size(), 1u) << "only the first, which fits";
}

TEST_F(GouraudCommands, AWholeQuadGoesOnItsSecondPass) {
    rhi_type = 1;
    gp0({0x2C102030, pos(0, 0), tex(10, 5, 3 << 6), pos(20, 0), tex(0, 5, 4 | 1 << 7), pos(0, 20),
         tex(10, 25)});
    gp0({pos(20, 20), tex(0, 25)});
    ASSERT_EQ(pushedQuads.size(), 1u);
    EXPECT_TRUE(pushedTriangles.empty());
    const PushedQuad& q = pushedQuads[0];
    const float xyw[12] = {0, 0, 1, 20, 0, 1, 0, 20, 1, 20, 20, 1};
    EXPECT_EQ(std::memcmp(q.xyw, xyw, sizeof xyw), 0);
    EXPECT_EQ(q.colour[3], 0x102030u) << "vertex 3 takes the command's colour";
    // u falls along x: the texel offset of u (1) is added to every u.
    const uint16_t uv[8] = {11, 5, 1, 5, 11, 25, 1, 25};
    EXPECT_EQ(std::memcmp(q.uv, uv, sizeof uv), 0);
    EXPECT_EQ(q.clutX, 0);
    EXPECT_EQ(q.clutY, 3) << "the CLUT the first pass held";
    EXPECT_EQ(q.depth, 1);
    EXPECT_EQ(q.reserved, 0);
    EXPECT_EQ(q.axisAligned, 1);
}

// The telling rows of the quad members: a whole quad goes on its second pass with the member's own codes
// and the CLUT its first pass held.
TEST_F(GouraudCommands, QuadMembersHandTheirOwnCodes) {
    rhi_type = 1;
    const struct {
        const char* member;
        uint32_t command, abr, texMode;
        bool maskEval;
        int8_t blend;
        uint8_t texture, depth, maskTest;
    } rows[] = {
        {"G0_T0_BMsub_TM0_MO0_ME1", 0x2A, 2, 1, true, 2, 0, 2, 1},
        {"G0_T1_BMadd_TM0_MO0_ME0", 0x2F, 1, 0, false, 1, 1, 2, 0},
        {"G0_T1_BMsub_TM0_MO2_ME1", 0x2F, 2, 3, true, 2, 1, 0, 1},
        {"G0_T1_BMaddq_TM0_MO1_ME0", 0x2F, 3, 1, false, 3, 1, 1, 0},
        {"G1_T0_BMopaque_TM0_MO0_ME0", 0x39, 3, 2, false, -1, 0, 2, 0},
        {"G1_T1_BMavg_TM1_MO1_ME0", 0x3E, 0, 1, false, 0, 2, 1, 0},
        {"G1_T1_BMadd_TM0_MO2_ME0", 0x3F, 1, 2, false, 1, 1, 0, 0},
        {"G1_T1_BMsub_TM0_MO0_ME1", 0x3F, 2, 0, true, 2, 1, 2, 1},
        {"G1_T1_BMaddq_TM0_MO1_ME1", 0x3F, 3, 1, true, 3, 1, 1, 1},
    };
    const int32_t corners[4][2] = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
    for (const auto& r : rows) {
        pushedTriangles.clear();
        pushedQuads.clear();
        const bool textured = (r.command & 4) != 0;
        const bool gouraud = (r.command & 0x10) != 0;
        // Untextured commands take abr and the mode from the draw mode, textured ones from their own page.
        gp0({0xE1000000 | r.abr << 5 | r.texMode << 7, 0xE6000000 | (r.maskEval ? 2u : 1u)});
        const auto vertex = [&](int i, uint32_t high) {
            if (gouraud && i > 0) gp0(0x00405060);
            gp0(pos(corners[i][0], corners[i][1]));
            if (textured) gp0(tex(0, 0, high));
        };
        gp0(r.command << 24 | 0x808080);
        vertex(0, 0x0102);
        vertex(1, r.abr << 5 | r.texMode << 7);
        vertex(2, 0);
        EXPECT_TRUE(pushedQuads.empty() && pushedTriangles.empty()) << r.member << ": the first pass waits";
        vertex(3, 0xFFFF);
        EXPECT_EQ(GPU.InCmd, kInCmdNone) << r.member;
        ASSERT_EQ(pushedQuads.size(), 1u) << r.member;
        EXPECT_TRUE(pushedTriangles.empty()) << r.member;
        const PushedQuad& q = pushedQuads[0];
        EXPECT_EQ(q.blend, r.blend) << r.member;
        EXPECT_EQ(q.texture, r.texture) << r.member;
        EXPECT_EQ(q.depth, r.depth) << r.member;
        EXPECT_EQ(q.maskTest, r.maskTest) << r.member;
        EXPECT_EQ(q.clutX, textured ? (0x0102 & 0x3F) * 16 : 0) << r.member;
        EXPECT_EQ(q.clutY, textured ? (0x0102 >> 6) & 0x1FF : 0) << r.member;
    }
}

// A quad whose first half is dropped hands nothing over on its first pass; its second pass hands its own
// triangle, 1-2-3, and empties killQuadPart. The renderer draws it: the core's VRAM stays as it was.
TEST_F(GouraudCommands, AQuadWithoutItsFirstHalfHandsItsSecondAsATriangle) {
    rhi_type = 1;
    const std::vector<uint16_t> before = vramCopy();
    // The first half is 512 rows high.
    gp0({0x3F102030, pos(0, -300), tex(1, 1, 0x0102), 0x00405060, pos(20, 100), tex(2, 2, 1 << 5 | 2 << 7),
         0x00708090, pos(0, 212), tex(3, 3)});
    EXPECT_EQ(GPU.killQuadPart, 1u);
    EXPECT_TRUE(pushedTriangles.empty() && pushedQuads.empty());
    gp0({0x00A0B0C0, pos(20, 220), tex(4, 4)});
    EXPECT_EQ(GPU.killQuadPart, 0u);
    EXPECT_TRUE(pushedQuads.empty());
    ASSERT_EQ(pushedTriangles.size(), 1u);
    const PushedTriangle& t = pushedTriangles[0];
    const float xyw[9] = {20, 100, 1, 0, 212, 1, 20, 220, 1};
    EXPECT_EQ(std::memcmp(t.xyw, xyw, sizeof xyw), 0);
    const uint32_t colours[3] = {0x405060, 0x708090, 0xA0B0C0};
    EXPECT_EQ(std::memcmp(t.colour, colours, sizeof colours), 0);
    EXPECT_EQ(t.blend, 1);
    EXPECT_EQ(t.clutY, 4) << "the CLUT the first pass held";
    EXPECT_TRUE(vramCopy() == before);
}

TEST_F(GouraudCommands, AnyOtherRendererTypeGetsNothing) {
    rhi_type = 3;
    const std::vector<uint16_t> before = vramCopy();
    gp0({0x30FFFFFF, pos(0, 0), 0, pos(10, 0), 0, pos(0, 10)});
    EXPECT_TRUE(pushedTriangles.empty());
    EXPECT_TRUE(vramCopy() == before);
}

// ---- Line hacks -------------------------------------------------------------------------------------------

// A textured triangle that is one half of a line one pixel wide is completed by a second triangle: drawing
// with the hack equals drawing the command and then the completing triangle as a command of its own.
TEST_F(GouraudCommands, LineHacksCompleteAOnePixelLine) {
    const uint32_t page = 10 | 2 << 7; // direct texels
    const struct {
        const char* what;
        int32_t mode;
        std::vector<uint32_t> command, firstAsDrawn, completion;
    } cases[] = {
        // Vertices 0 and 1 share u, v and x, one row apart; vertex 2 on vertex 1's row.
        {"find, gouraud",
         1,
         {0x35FFFFFF, pos(10, 10), tex(5, 5), 0x00808080, pos(10, 11), tex(5, 5, page), 0x00404040,
          pos(30, 11), tex(20, 5)},
         {0x35FFFFFF, pos(10, 10), tex(5, 5), 0x00808080, pos(10, 11), tex(5, 5, page), 0x00404040,
          pos(30, 11), tex(20, 5)},
         {0x35FFFFFF, pos(10, 10), tex(5, 5), 0x00404040, pos(30, 10), tex(20, 5, page), 0x00404040,
          pos(30, 11), tex(20, 5)}},
        // Vertices 0 and 1 share x, one row apart; vertex 2 on vertex 1's row: vertex 0 takes vertex 1's
        // texel before the first triangle is drawn.
        {"force, flat",
         2,
         {0x25FFFFFF, pos(10, 10), tex(5, 7), pos(10, 11), tex(9, 9, page), pos(30, 11), tex(20, 7)},
         {0x25FFFFFF, pos(10, 10), tex(9, 9), pos(10, 11), tex(9, 9, page), pos(30, 11), tex(20, 7)},
         {0x25FFFFFF, pos(10, 10), tex(9, 9), pos(30, 10), tex(20, 7, page), pos(30, 11), tex(20, 7)}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> both = c.firstAsDrawn;
        both.insert(both.end(), c.completion.begin(), c.completion.end());
        const std::vector<uint16_t> expected = drawFresh(both);
        const std::vector<uint16_t> alone = drawFresh(c.firstAsDrawn);
        ASSERT_FALSE(expected == alone) << c.what << ": the completion draws something";
        line_render_mode = c.mode;
        const std::vector<uint16_t> hacked = drawFresh(c.command);
        line_render_mode = 0;
        EXPECT_TRUE(hacked == expected) << c.what;
        EXPECT_TRUE(drawFresh(c.command) == alone || c.mode == 2) << c.what << ": off, one triangle";
    }
    // An untextured triangle has no line hack.
    line_render_mode = 1;
    const std::vector<uint32_t> untextured = {0x30FFFFFF, pos(10, 10), 0, pos(10, 11), 0, pos(30, 11)};
    const std::vector<uint16_t> hacked = drawFresh(untextured);
    line_render_mode = 0;
    EXPECT_TRUE(hacked == drawFresh(untextured));
}

} // namespace
} // namespace gpu_test
