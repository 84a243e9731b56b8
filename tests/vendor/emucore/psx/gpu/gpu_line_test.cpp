// Lines: the rasterizer members (points of a segment, exchange, charge, colour steps, dither, blends, mask,
// field skip, clip and row wrap) and the line commands through the GP0 port (decoding, size limit, charges,
// poly-lines with their terminator, reset and state round trip), against worked cases and, over seeded
// random segments and streams, against the models.
#include "emucore/psx/gpu/gpu_line.h"
#include "emucore/state/emuss.h"
#include "gpu_reference.h"
#include "raster_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace gpu_test {
namespace {

const LineRasterMember& lineMember(const std::string& name) {
    for (const LineRasterMember& m : kLineRasterMembers)
        if (name == m.name) return m;
    ADD_FAILURE() << "no member " << name;
    return kLineRasterMembers[0];
}

LineVertex lv(int32_t x, int32_t y, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255) {
    return LineVertex{x, y, r, g, b};
}

void drawLine(const LineRasterMember& m, LineVertex a, LineVertex b) {
    LineVertex v[2] = {a, b};
    m.raster(&GPU, v);
}

// Every VRAM pixel that is not 0, as (x, y) pairs in row order.
std::vector<std::pair<uint32_t, uint32_t>> lit() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < kGpuVramWords; ++i)
        if (GPU.GPURAM[i] != 0) out.emplace_back(i % 1024, i / 1024);
    return out;
}

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// The first pixel where the core's VRAM differs from a model's, described; empty when they agree.
std::string firstDifference(const std::vector<uint16_t>& model) {
    if (std::memcmp(model.data(), GPU.GPURAM, kGpuVramWords * 2) == 0) return "";
    const auto diff = std::mismatch(model.begin(), model.end(), GPU.GPURAM);
    const auto i = static_cast<uint32_t>(diff.first - model.begin());
    std::ostringstream out;
    out << "pixel " << i % 1024 << "," << i / 1024 << ": core 0x" << std::hex << *diff.second << ", model 0x"
        << *diff.first;
    return out.str();
}

TEST(LineRasterNames, TheListSpellsEveryMemberOnceWithItsSuffixes) {
    const char* blends[] = {"opaque", "avg", "add", "sub", "addq"};
    std::set<std::string> seen;
    for (const LineRasterMember& m : kLineRasterMembers) {
        ASSERT_LT(m.gouraud, 2);
        ASSERT_LT(m.blend, 5);
        ASSERT_LT(m.mask, 2);
        const std::string spelled = "DrawLine_g" + std::to_string(m.gouraud) + "_BM" + blends[m.blend] +
                                    "_ME" + std::to_string(m.mask);
        EXPECT_EQ(m.name, spelled);
        EXPECT_NE(m.raster, nullptr) << m.name;
        EXPECT_TRUE(seen.insert(spelled).second) << m.name;
    }
    // Every combination once.
    EXPECT_EQ(seen.size(), 2u * 5u * 2u);
}

struct LineRasterTest : RasterFixture {
    // Power-on again, with the drawing area and budget of the fixture.
    void fresh() { RasterFixture::SetUp(); }
};

TEST_F(LineRasterTest, PointsOfASegmentAndItsCharge) {
    struct Case {
        const char* what;
        LineVertex a, b;
        Points points;
        int32_t charge;
    } cases[] = {
        {"shallow", lv(0, 0), lv(3, 1), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}, 6},
        {"shallow, given right to left", lv(3, 1), lv(0, 0), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}, 6},
        {"a half-way point rising goes up", lv(0, 2), lv(2, 1), {{1, 1}, {2, 1}, {0, 2}}, 4},
        {"a half-way point falling goes down", lv(0, 0), lv(2, 1), {{0, 0}, {1, 1}, {2, 1}}, 4},
        {"a half-way column goes left", lv(0, 0), lv(1, 2), {{0, 0}, {0, 1}, {1, 2}}, 4},
        {"one point", lv(5, 7), lv(5, 7), {{5, 7}}, 0},
        {"horizontal, both ends", lv(0, 0), lv(3, 0), {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 6},
        {"vertical upwards", lv(2, 3), lv(2, 0), {{2, 0}, {2, 1}, {2, 2}, {2, 3}}, 6},
        {"column -1 is 2047 and clipped", lv(-1, 4), lv(2, 4), {{0, 4}, {1, 4}, {2, 4}}, 6},
        {"row -1 is 2047 and clipped", lv(9, -1), lv(9, 1), {{9, 0}, {9, 1}}, 4},
        {"longest", lv(0, 0), lv(1023, 0), {}, 2046},
    };
    for (const Case& c : cases) {
        fresh();
        drawLine(lineMember("DrawLine_g0_BMopaque_ME0"), c.a, c.b);
        Points expected = c.points;
        if (expected.empty())
            for (uint32_t x = 0; x < 1024; ++x)
                expected.emplace_back(x, 0);
        EXPECT_EQ(lit(), expected) << c.what;
        EXPECT_EQ(GPU.DrawTimeAvail, -c.charge) << c.what;
        EXPECT_EQ(vram(c.points.empty() ? 0 : c.points[0].first, c.points.empty() ? 0 : c.points[0].second),
                  0x7FFF)
            << c.what;
    }
}

TEST_F(LineRasterTest, ClipBoundsAndRowsWrappingAt512) {
    GPU.ClipX0 = 2;
    GPU.ClipX1 = 4;
    GPU.ClipY0 = 0;
    GPU.ClipY1 = 1023;
    drawLine(lineMember("DrawLine_g0_BMopaque_ME0"), lv(0, 600), lv(6, 600));
    EXPECT_EQ(lit(), (Points{{2, 88}, {3, 88}, {4, 88}})) << "bounds included, row 600 is VRAM row 88";
    EXPECT_EQ(GPU.DrawTimeAvail, -12) << "clipped points are charged";
}

TEST_F(LineRasterTest, ColoursOfFlatAndGouraudMembers) {
    const LineRasterMember& flat = lineMember("DrawLine_g0_BMopaque_ME0");
    const LineRasterMember& gouraud = lineMember("DrawLine_g1_BMopaque_ME0");
    // Red 255 to 0 over one step: both ends exact.
    drawLine(gouraud, lv(0, 0, 255, 0, 0), lv(1, 0, 0, 0, 0));
    EXPECT_EQ(vram(0, 0), 31);
    EXPECT_EQ(vram(1, 0), 0);
    // A vertical segment keeps its direction: row 3 has the first vertex's colour, row 0 the second's.
    drawLine(gouraud, lv(2, 3, 0, 248, 0), lv(2, 0, 0, 0, 248));
    EXPECT_EQ(vram(2, 3), 31 << 5);
    EXPECT_EQ(vram(2, 0), 31 << 10);
    EXPECT_EQ(vram(2, 1), 20 << 10 | 10 << 5) << "two steps in: green 83, blue 165";
    // A flat member draws in the first vertex's colour, also when the second differs; an exchanged segment
    // takes the colour of the vertex that is first after the exchange.
    drawLine(flat, lv(4, 3, 0, 248, 0), lv(4, 0, 0, 0, 248));
    for (uint32_t y = 0; y < 4; ++y)
        EXPECT_EQ(vram(4, y), 31 << 5) << y;
    drawLine(flat, lv(9, 5, 0, 248, 0), lv(6, 5, 248, 0, 0));
    EXPECT_EQ(vram(6, 5), 31);
    EXPECT_EQ(vram(9, 5), 31);
    // A long gouraud ramp stays within its ends: 0 to 255 over 1023 steps.
    drawLine(gouraud, lv(0, 10, 0, 0, 0), lv(1023, 10, 255, 0, 0));
    uint32_t previous = 0;
    for (uint32_t x = 0; x < 1024; ++x) {
        ASSERT_GE(vram(x, 10), previous) << x;
        previous = vram(x, 10);
    }
    EXPECT_EQ(vram(1023, 10), 31);
}

TEST_F(LineRasterTest, PositionDither) {
    const LineRasterMember& m = lineMember("DrawLine_g0_BMopaque_ME0");
    GPU.dtd = 1;
    for (int32_t y = 0; y < 4; ++y)
        drawLine(m, lv(0, y, 6, 6, 6), lv(7, y, 6, 6, 6));
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const bool one = (y == 1 || y == 3) && (x % 4 == 0 || x % 4 == 2);
            EXPECT_EQ(vram(x, y), one ? 0x0421 : 0) << x << "," << y;
        }
    drawLine(m, lv(0, 8, 255, 255, 255), lv(3, 11, 255, 255, 255));
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(vram(i, 8 + i), 0x7FFF) << "the table saturates at 31";
    GPU.dtd = 0;
    drawLine(m, lv(0, 20, 6, 6, 6), lv(7, 23, 6, 6, 6));
    EXPECT_EQ(lit().size(), 8u + 4u) << "undithered 6 is 0 everywhere";
    psx_gpu_dither_mode = 2;
    GPU.dtd = 1;
    drawLine(m, lv(0, 31, 6, 6, 6), lv(0, 31, 6, 6, 6));
    psx_gpu_dither_mode = 0;
    EXPECT_EQ(vram(0, 31), 0) << "dither mode 2 never dithers";
}

TEST_F(LineRasterTest, BlendsAndMaskBits) {
    struct Case {
        const char* member;
        uint16_t back;
        uint32_t colour; // 8-bit channels
        uint32_t maskSet;
        uint16_t expected;
    } cases[] = {
        {"DrawLine_g0_BMsub_ME0", 4 | 4 << 5 | 4 << 10, 0x404040, 0, 0},
        {"DrawLine_g0_BMsub_ME0", 20 | 0x8000, 0x000028, 0, 15},
        {"DrawLine_g1_BMadd_ME0", 20 | 20 << 5, 0x0000A0F8, 0, 31 | 31 << 5},
        {"DrawLine_g0_BMaddq_ME0", 30, 0x0000F8, 0, 31},
        {"DrawLine_g0_BMaddq_ME0", 10, 0x000040, 0, 12},
        {"DrawLine_g1_BMavg_ME0", 31, 0x000000, 0, 15},
        {"DrawLine_g0_BMavg_ME0", 0, 0x0000F8, 0x8000, 15 | 0x8000},
        {"DrawLine_g0_BMsub_ME0", 0x7FFF, 0x000000, 0x8000, 0xFFFF},
        {"DrawLine_g0_BMopaque_ME0", 0x8000, 0x0000F8, 0, 31},
        {"DrawLine_g0_BMopaque_ME1", 0x8000, 0x0000F8, 0, 0x8000},
        {"DrawLine_g1_BMadd_ME1", 0x8001, 0x0000F8, 0x8000, 0x8001},
        {"DrawLine_g1_BMadd_ME1", 0x0001, 0x0000F8, 0x8000, 0x8000 | 31},
    };
    for (const Case& c : cases) {
        const LineRasterMember& m = lineMember(c.member);
        GPU.MaskSetOR = c.maskSet;
        // The middle point carries the case's background; its neighbours are free.
        vram(0, 0) = 0;
        vram(1, 0) = c.back;
        vram(2, 0) = 0;
        const auto r = static_cast<uint8_t>(c.colour), g = static_cast<uint8_t>(c.colour >> 8),
                   b = static_cast<uint8_t>(c.colour >> 16);
        drawLine(m, lv(0, 0, r, g, b), lv(2, 0, r, g, b));
        EXPECT_EQ(vram(1, 0), c.expected) << c.member << " over 0x" << std::hex << c.back;
        if (m.blend == 0 || m.blend == 2 || m.blend == 4) {
            EXPECT_NE(vram(0, 0) & 0x7FFF, 0) << c.member << ": the unprotected neighbour is drawn";
        }
        EXPECT_EQ(vram(2, 0) & 0x8000, c.maskSet) << c.member;
    }
}

TEST_F(LineRasterTest, InterlacedRowsOfTheShownFieldAreSkippedButCharged) {
    const LineRasterMember& m = lineMember("DrawLine_g0_BMopaque_ME0");
    GPU.DisplayMode = 0x24;
    for (uint8_t dfe : {0, 1}) {
        fresh();
        GPU.DisplayMode = 0x24;
        GPU.dfe = dfe;
        drawLine(m, lv(3, 10), lv(3, 15));
        Points expected;
        for (uint32_t y = 10; y <= 15; ++y)
            if (dfe != 0 || y % 2 == 1) expected.emplace_back(3, y);
        EXPECT_EQ(lit(), expected) << "dfe " << int{dfe};
        EXPECT_EQ(GPU.DrawTimeAvail, -10);
    }
    // The display's first row and the field being read out move the parity.
    fresh();
    GPU.dfe = 0;
    GPU.DisplayMode = 0x24;
    GPU.DisplayFB_YStart = 1;
    drawLine(m, lv(3, 10), lv(3, 11));
    EXPECT_EQ(lit(), (Points{{3, 10}}));
    GPU.field_ram_readout = 1;
    drawLine(m, lv(5, 10), lv(5, 11));
    EXPECT_EQ(vram(5, 11), 0x7FFF);
    EXPECT_EQ(vram(5, 10), 0);
}

// The members against the rasterizer model over random segments, environments and backgrounds.
TEST_F(LineRasterTest, MembersMatchTheModelOverRandomSegments) {
    uint32_t seeds = 3;
    if (const char* env = std::getenv("GPU_LINE_SEEDS")) seeds = static_cast<uint32_t>(std::atoi(env));
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            GPU.GPURAM[i] = static_cast<uint16_t>(rng());
        RasterReference model;
        model.captureFrom(GPU);
        for (int n = 0; n < 400; ++n) {
            const LineRasterMember& m = kLineRasterMembers[below(kGpuLineRasterSize)];
            GPU.ClipX0 = static_cast<int32_t>(below(64));
            GPU.ClipY0 = static_cast<int32_t>(below(64));
            GPU.ClipX1 = static_cast<int32_t>(below(4) == 0 ? below(1024) : 960 + below(64));
            GPU.ClipY1 = static_cast<int32_t>(below(4) == 0 ? below(1024) : 448 + below(64));
            GPU.dtd = static_cast<uint8_t>(below(2));
            GPU.dfe = static_cast<uint8_t>(below(2));
            GPU.MaskSetOR = below(2) != 0 ? 0x8000 : 0;
            GPU.DisplayMode = below(3) == 0 ? 0x24 : 0;
            GPU.DisplayFB_YStart = below(512);
            GPU.field_ram_readout = static_cast<uint8_t>(below(2));
            GPU.DrawTimeAvail = 0;
            const int32_t k = static_cast<int32_t>(below(4) == 0 ? below(1024) : below(40));
            LineVertex a =
                lv(static_cast<int32_t>(below(4096)) - 2048, static_cast<int32_t>(below(4096)) - 2048,
                   static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
            if (below(2) == 0) {
                a.x = static_cast<int32_t>(below(1100)) - 40;
                a.y = static_cast<int32_t>(below(600)) - 40;
            }
            LineVertex b =
                lv(a.x + static_cast<int32_t>(below(2 * k + 1)) - k,
                   a.y + static_cast<int32_t>(below(std::min(2 * k, 1022) + 1)) - std::min(k, 511),
                   static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
            model.clipX0 = GPU.ClipX0;
            model.clipY0 = GPU.ClipY0;
            model.clipX1 = GPU.ClipX1;
            model.clipY1 = GPU.ClipY1;
            model.dtd = GPU.dtd != 0;
            model.dfe = GPU.dfe != 0;
            model.maskSet = GPU.MaskSetOR != 0;
            model.displayMode = GPU.DisplayMode;
            model.displayYStart = GPU.DisplayFB_YStart;
            model.fieldReadout = GPU.field_ram_readout;
            model.drawTime = 0;
            model.drawLine(m.gouraud != 0, m.blend, m.mask != 0, a, b);
            drawLine(m, a, b);
            std::ostringstream what;
            what << "seed " << seed << " draw " << n << " " << m.name << " (" << a.x << "," << a.y << ")-("
                 << b.x << "," << b.y << ")";
            ASSERT_EQ(-int64_t{GPU.DrawTimeAvail}, model.drawTime) << what.str();
            ASSERT_EQ(firstDifference(model.vram), "") << what.str();
        }
    }
}

// The commands, through the GP0 port.
struct LineCommandTest : GpuFixture {
    void SetUp() override {
        GpuFixture::SetUp();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        GPU.DrawTimeAvail = 0x1000000;
    }
    static int32_t charged(int32_t before) { return before - GPU.DrawTimeAvail; }
};

TEST_F(LineCommandTest, SizeLimitAndCharges) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        bool drawn;
        int32_t charge;
    } cases[] = {
        {"1023 columns", {0x40FFFFFF, xy(0, 0), xy(1023, 0)}, true, 2 + 16 + 2046},
        {"1024 columns", {0x40FFFFFF, xy(0x7FF, 0), xy(1023, 0)}, false, 2 + 16},
        {"1024 columns leftwards", {0x40FFFFFF, xy(0, 0), xy(0x400, 0)}, false, 2 + 16},
        {"511 rows", {0x40FFFFFF, xy(5, 0), xy(5, 511)}, true, 2 + 16 + 1022},
        {"512 rows", {0x50FFFFFF, xy(5, 0), 0xFFFFFF, xy(5, 512)}, false, 2 + 16},
    };
    for (const Case& c : cases) {
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000});
        GPU.DrawTimeAvail = 0x1000000;
        for (uint32_t w : c.words)
            gp0(w);
        EXPECT_EQ(charged(0x1000000), c.charge) << c.what;
        EXPECT_EQ(!lit().empty(), c.drawn) << c.what;
    }
}

TEST_F(LineCommandTest, DecodingOfColoursAndPositions) {
    // Offsets add after the 11-bit sign extension: 0x7FF is -1, and -1 + 8 is column 7.
    gp0(0xE5000000 | 8 | 4u << 11);
    gp0({0x400000F8, xy(0x7FF, 0x7FE) | 0xF800F800, xy(0x7FF, 0x7FE)});
    EXPECT_EQ(lit(), (Points{{7, 2}}));
    // A gouraud command ignores bits 24-31 of its second colour; bits 0 and 2 of the byte take no part.
    gp0({0x55F80000, xy(20, 0), 0xFF0000F8, xy(21, 0)});
    EXPECT_EQ(vram(28, 4), 31 << 10);
    EXPECT_EQ(vram(29, 4), 31);
    // Opaque whatever abr holds; semi-transparent with abr's blend.
    vram(48, 4) = 20;
    gp0({0xE1000040, 0x41000050, xy(40, 0), xy(40, 0)}); // abr 2 (sub), opaque command
    EXPECT_EQ(vram(48, 4), 10);
    gp0({0x43000000 | 0x40, xy(40, 0), xy(40, 0)}); // subtract 8 from red
    EXPECT_EQ(vram(48, 4), 2);
}

// A vertex is its 11-bit field sign-extended, plus the offset as a plain sum: unlike a sprite's corner it
// never wraps, so it can lie outside -1024..1023. The poly-line state shows the placed far vertex.
TEST_F(LineCommandTest, PlacedVerticesAddTheOffsetAfterTheSignExtension) {
    struct Case {
        const char* what;
        uint32_t position;
        int32_t offsX, offsY;
        int32_t x, y;
    } cases[] = {
        {"x field 0x400", 0x400, 0, 0, -1024, 0},
        {"x field 0x3FF", 0x3FF, 0, 0, 1023, 0},
        {"y field 0x7FF", 0x7FF0000, 0, 0, 0, -1},
        {"bits 11-15 and 27-31", 0xF800F800 | xy(5, 6), 0, 0, 5, 6},
        {"1023 plus 1023", xy(1023, 1023), 1023, 1023, 2046, 2046},
        {"-1024 plus -1024", xy(0x400, 0x400), -1024, -1024, -2048, -2048},
        {"1000 plus 100", xy(1000, 0), 100, 0, 1100, 0},
    };
    for (const Case& c : cases) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10,
             0xE5000000 | (static_cast<uint32_t>(c.offsX) & 0x7FF) | (static_cast<uint32_t>(c.offsY) & 0x7FF) << 11});
        gp0({0x48FFFFFF, c.position, c.position});
        EXPECT_EQ(GPU.InPLine_PrevPoint.x, c.x) << c.what;
        EXPECT_EQ(GPU.InPLine_PrevPoint.y, c.y) << c.what;
        // The rasterizer reads the placed position modulo 2048: -2048 is column 0, -1024 and 1100 lie past
        // the drawing area.
        const auto column = static_cast<uint32_t>(c.x) & 0x7FF, row = static_cast<uint32_t>(c.y) & 0x7FF;
        const Points expected = column < 1024 && row < 512 ? Points{{column, row}} : Points{};
        EXPECT_EQ(lit(), expected) << c.what;
    }
}

// While the budget is negative a poly-line's next vertex, and its terminator too, wait in the FIFO.
TEST_F(LineCommandTest, FurtherVerticesWaitWhileTheBudgetIsNegative) {
    gp0({0x480000F8, xy(0, 0), xy(4, 0)});
    GPU.DrawTimeAvail = -1;
    gp0(xy(4, 4));
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 1u);
    EXPECT_EQ(vram(4, 4), 0);
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(vram(4, 4), 31);
    EXPECT_EQ(GPU.DrawTimeAvail, kGpuDrawTimeGrant - 16 - 8) << "a further vertex: 16 and its steps, no 2";
    GPU.DrawTimeAvail = -1;
    gp0(0x55555555);
    EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 1u);
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.DrawTimeAvail, kGpuDrawTimeGrant) << "the terminator costs nothing";
}

TEST_F(LineCommandTest, PolyLinesAndTheirTerminator) {
    // Flat: two segments in the first word's colour; the shared vertex is blended twice.
    gp0({0xE1000000, 0x4A0000F8, xy(0, 0), xy(10, 0), xy(10, 10)});
    EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
    EXPECT_EQ(GPU.InCmd_CC, 0x4A);
    EXPECT_EQ(vram(5, 0), 15);
    EXPECT_EQ(vram(10, 0), 23) << "drawn by both segments: (15 + 31) / 2";
    EXPECT_EQ(vram(10, 5), 15);
    const uint32_t segments = census(kCensusPolyLineSegments);
    gp0(0x55555555);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(census(kCensusPolyLineSegments), segments);
    gp0({0x40001F00, xy(20, 20), xy(20, 20)}); // the next word starts a new command
    EXPECT_EQ(vram(20, 20), 3 << 5);

    // Gouraud: the terminator stands where a colour would; a position shaped like it is a position.
    GPU_Power();
    zentrix_gpu_grant_drawtime();
    gp0({0xE3000000, 0xE4000000 | 1023 | 1023 << 10, 0xE5000000 | 700 | 700u << 11});
    gp0({0x580000F8, 0x50005000, 0x00F800, xy(0x670, 0x670)}); // to (-400, -400) + offset
    EXPECT_EQ(vram(700, 700 & 511), 31) << "a first-segment position of 0x50005000 is (0, 0)";
    gp0({0x000000F8, 0x55555555});
    EXPECT_EQ(vram(17, 17), 31) << "0x55555555 as a position is (-683, -683)";
    EXPECT_EQ(GPU.InPLine_PrevPoint.x, 17);
    gp0(0x50005000);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);

    // A segment too long for the rasterizer is skipped; the next one starts from its far vertex.
    GPU_Power();
    zentrix_gpu_grant_drawtime();
    gp0({0xE3000000, 0xE4000000 | 1023 | 1023 << 10});
    gp0({0x4800F800, xy(0, 0), xy(5, 0), xy(5, 600), xy(6, 600)});
    EXPECT_EQ(vram(5, 0), 31 << 5);
    EXPECT_EQ(vram(5, 1), 0) << "a segment of 600 rows is skipped";
    EXPECT_EQ(vram(6, 0), 0);
    EXPECT_EQ(vram(6, 600 & 511), 31 << 5) << "the third segment starts at the skipped one's far vertex";
    // GP1 0x01 ends a poly-line: the next word is a command again.
    gp1(0x01000000);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    gp0({0x40007C00, xy(30, 30), xy(30, 30)});
    EXPECT_EQ(vram(30, 30), 15 << 5);
}

// Both resets end a poly-line in progress: the next GP0 word is a command, not a vertex.
TEST_F(LineCommandTest, EitherResetEndsAPolyLine) {
    for (uint32_t reset : {0x00000000u, 0x01000000u}) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0({0x5800001F, xy(0, 0), 0x1F, xy(2, 0)});
        ASSERT_EQ(GPU.InCmd, kInCmdPolyLine);
        gp1(reset);
        EXPECT_EQ(GPU.InCmd, kInCmdNone) << std::hex << reset;
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0x4000F800, xy(40, 40), xy(40, 40)});
        EXPECT_EQ(vram(40, 40), 31 << 5) << std::hex << reset;
        EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    }
}

TEST_F(LineCommandTest, APolyLineContinuesAfterAStateRoundTrip) {
    gp0({0x580000F8, xy(0, 0), 0x0000F8, xy(4, 0)});
    StateStream out{};
    out.initialCapacity = 1u << 21;
    ASSERT_EQ(GPU_StateAction(&out, 0, 0), 1);
    std::vector<uint8_t> blob(out.data, out.data + out.length);
    std::free(out.data);
    GPU_Power();
    StateStream in{blob.data(), 0, static_cast<uint32_t>(blob.size()), 0, 0};
    ASSERT_EQ(GPU_StateAction(&in, 1, 0), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
    gp0({0x00F80000, xy(4, 4)});
    EXPECT_EQ(vram(4, 4), 31 << 10);
    EXPECT_EQ(vram(4, 0), 31);
}

// A saved poly-line's far vertex loads as stored, even where no command could have placed it: the next
// segment is measured from it (from such a vertex too long, so dropped, without overflowing its 32-bit
// coordinates) and the one after starts from the vertex that segment reached.
TEST_F(LineCommandTest, ALoadedFarVertexIsTakenAsStored) {
    struct Case {
        const char* what;
        int32_t x, y;
        uint32_t next;
        Points drawn;
        int32_t charge;
    } cases[] = {
        {"x past 12 bits", 5000, 0, xy(10, 0), {}, 16},
        {"the lowest x", INT32_MIN, 0, xy(10, 0), {}, 16},
        {"the highest y", 0, INT32_MAX, xy(0, 5), {}, 16},
        {"the lowest x and y", INT32_MIN, INT32_MIN, xy(3, 3), {}, 16},
        {"inside the commands' range",
         1500,
         20,
         xy(1020, 20),
         {{1020, 20}, {1021, 20}, {1022, 20}, {1023, 20}},
         16 + 2 * 480},
    };
    for (const Case& c : cases) {
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        zentrix_gpu_grant_drawtime();
        gp0({0x480000F8, xy(100, 100), xy(100, 100)});
        GPU.InPLine_PrevPoint.x = c.x;
        GPU.InPLine_PrevPoint.y = c.y;
        std::vector<uint8_t> blob = saveGpuState();
        GPU_Power();
        ASSERT_EQ(loadGpuState(blob), 1) << c.what;
        ASSERT_EQ(GPU.InCmd, kInCmdPolyLine) << c.what;
        EXPECT_EQ(GPU.InPLine_PrevPoint.x, c.x) << c.what;
        EXPECT_EQ(GPU.InPLine_PrevPoint.y, c.y) << c.what;
        std::memset(GPU.GPURAM, 0, kGpuVramWords * 2);
        zentrix_gpu_grant_drawtime();
        gp0(c.next);
        EXPECT_EQ(lit(), c.drawn) << c.what;
        EXPECT_EQ(kGpuDrawTimeGrant - GPU.DrawTimeAvail, c.charge) << c.what;
        // The segment after starts from the vertex the one before reached, drawn or dropped.
        const auto [fromX, fromY] = std::pair{c.next & 0x7FF, (c.next >> 16) & 0x7FF};
        std::memset(GPU.GPURAM, 0, kGpuVramWords * 2);
        gp0(xy(40, 30));
        EXPECT_NE(vram(fromX, fromY), 0) << c.what;
        EXPECT_NE(vram(40, 30), 0) << c.what;
    }
}

// Seeded line streams through the port and through the reference model: VRAM, the poly-line state and the
// charges must agree after every operation.
TEST_F(LineCommandTest, StreamsMatchTheReferenceModel) {
    uint32_t seeds = 4;
    if (const char* env = std::getenv("GPU_LINE_SEEDS")) seeds = static_cast<uint32_t>(std::atoi(env));
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        GPU_Power();
        GpuReference ref;
        for (uint32_t i = 0; i < kGpuVramWords; i += 1 + below(8)) {
            const auto v = static_cast<uint16_t>(rng());
            GPU.GPURAM[i] = v;
            ref.vram[i] = v;
        }
        const int32_t budget = 0x10000000;
        GPU.DrawTimeAvail = budget;
        auto position = [&]() -> uint32_t {
            if (below(8) == 0) return static_cast<uint32_t>(rng());
            return ((below(700) - 100) & 0xFFFF) | ((below(400) - 60) & 0xFFFF) << 16;
        };
        std::string trace;
        for (int step = 0; step < 150; ++step) {
            std::vector<uint32_t> words;
            bool reset = false, resetAfter = false;
            const uint32_t kind = below(10);
            if (kind < 3) {
                const uint32_t e = 0xE1 + below(6);
                uint32_t w = e << 24 | (static_cast<uint32_t>(rng()) & 0xFFFFFF);
                if (e == 0xE3 && below(2) == 0) w = 0xE3000000 | below(32) | below(32) << 10;
                if (e == 0xE4 && below(2) == 0) w = 0xE4000000 | (1000 + below(24)) | (480 + below(32)) << 10;
                words.push_back(w);
                trace += "mode ";
            } else if (kind == 3) {
                reset = true;
                trace += "gp1 ";
            } else {
                const uint32_t command = 0x40 + below(0x20);
                words.push_back(command << 24 | (static_cast<uint32_t>(rng()) & 0xFFFFFF));
                words.push_back(position());
                if ((command & 0x10) != 0) words.push_back(static_cast<uint32_t>(rng()));
                words.push_back(position());
                if ((command & 0x08) != 0) {
                    for (uint32_t n = below(6); n > 0; --n) {
                        if ((command & 0x10) != 0) words.push_back(static_cast<uint32_t>(rng()) & 0x0FFF0FFF);
                        words.push_back(position() & 0x0FFF0FFF);
                    }
                    // Ended by its terminator, or now and then by GP1 0x01 (so that no later word of the
                    // stream is read as a vertex, or a vertex as a command the model does not draw).
                    if (below(6) != 0) {
                        words.push_back(0x50005000 | (static_cast<uint32_t>(rng()) & 0x0FFF0FFF));
                    } else {
                        resetAfter = true;
                    }
                }
                trace += "line";
                for (uint32_t w : words) {
                    char hex[12];
                    std::snprintf(hex, sizeof hex, " %08X", w);
                    trace += hex;
                }
                trace += "\n";
            }
            if (reset) {
                const uint32_t w = below(3) == 0 ? 0x08000024 | below(2) << 3 : 0x01000000;
                gp1(w);
                ref.gp1(w);
            }
            for (uint32_t w : words) {
                // The model charges only what lines cost; the dispatch's 2 units of an E1, E2 or E6 command
                // (E3-E5 run free) that is not read as a poly-line vertex are added here.
                const uint32_t e = w >> 24;
                if (ref.inCmd == 0 && ref.fifo.empty() && (e == 0xE1 || e == 0xE2 || e == 0xE6))
                    ref.poly.raster.drawTime += 2;
                gp0(w);
                ref.gp0(w);
            }
            if (resetAfter) {
                ASSERT_EQ(GPU.InCmd, kInCmdPolyLine) << "seed " << seed << " step " << step;
                gp1(0x01000000);
                ref.gp1(0x01000000);
            }
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step) + "\n" + trace;
            ASSERT_EQ(GPU.InCmd, ref.inCmd) << where;
            ASSERT_EQ(int64_t{budget} - GPU.DrawTimeAvail, ref.poly.raster.drawTime) << where;
            if (GPU.InCmd == kInCmdPolyLine) {
                ASSERT_EQ(GPU.InPLine_PrevPoint.x, ref.line.last.x) << where;
                ASSERT_EQ(GPU.InPLine_PrevPoint.y, ref.line.last.y) << where;
            }
            ASSERT_EQ(firstDifference(ref.vram), "") << where;
        }
    }
}

} // namespace
} // namespace gpu_test
