// The gouraud rasterizers' worked cases: member names, the sort and core vertex, the walk's clip charges,
// the colour and texture steps and start values at each upscale shift, the span frame (wrapped start, left
// clip, a bound far to the right, charge, field skip), the untextured span's reduction with and without
// dither and its group path against the per-pixel rule for every length and phase, the textured spans'
// transparency, raw and modulated texels, cache charges, the dither cells under a dither shift, and the
// pixel trace with the position it names.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"
#include "emucore/psx/gpu/gpu_triangle_walk.h"
#include "raster_test_support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace gpu_test {
namespace {

const GouraudRasterMember& gouraud(const std::string& name) {
    for (const GouraudRasterMember& m : kGouraudRasterMembers)
        if (name == m.triangleName || name == m.spanName) return m;
    ADD_FAILURE() << "no member " << name;
    return kGouraudRasterMembers[0];
}

// ---------------------------------------------------------------------------------------------------------
// Names

TEST(GouraudRasterNames, TheInstantiationListSpellsEveryMemberOnce) {
    // Every name the grid's choices spell, built from the choices rather than read from the list; sets, so
    // the order counts for nothing.
    const char* blends[] = {"opaque", "avg", "add", "sub", "addq"};
    std::set<std::string> triangles, spans;
    for (const char* bm : blends)
        for (int me = 0; me < 2; ++me) {
            triangles.insert(std::string("DrawTriangle_g1_t0_BM") + bm + "_TM0_MO0_ME" + std::to_string(me));
            spans.insert(std::string("DrawSpan_g1_t0_BM") + bm + "_TM0_MO0_ME" + std::to_string(me));
        }
    for (int tm = 1; tm >= 0; --tm)
        for (const char* bm : blends)
            for (int me = 0; me < 2; ++me)
                for (int mo = 0; mo < 3; ++mo) {
                    const std::string suffix = std::string("_BM") + bm + "_TM" + std::to_string(tm) + "_MO" +
                                               std::to_string(mo) + "_ME" + std::to_string(me);
                    triangles.insert("DrawTriangle_g1_t1" + suffix);
                    spans.insert("DrawSpan_g1_t1" + suffix);
                }
    ASSERT_EQ(triangles.size(), 70u);
    ASSERT_EQ(spans.size(), 70u);
    ASSERT_TRUE(triangles.count("DrawTriangle_g1_t1_BMavg_TM0_MO0_ME1"));
    ASSERT_TRUE(spans.count("DrawSpan_g1_t1_BMaddq_TM1_MO2_ME1"));

    std::set<std::string> listedTriangles, listedSpans;
    std::set<const void*> addresses;
    for (uint32_t i = 0; i < kGouraudRasterMemberCount; ++i) {
        const GouraudRasterMember& m = kGouraudRasterMembers[i];
        listedTriangles.insert(m.triangleName);
        listedSpans.insert(m.spanName);
        EXPECT_EQ(std::string(m.spanName), "DrawSpan" + std::string(m.triangleName).substr(12));
        EXPECT_EQ(gpuGridIndex(m.textured, m.blend, m.modulated, m.mode, m.maskEval), i) << m.triangleName;
        ASSERT_NE(m.triangle, nullptr);
        ASSERT_NE(m.span, nullptr);
        addresses.insert(reinterpret_cast<const void*>(m.triangle));
        addresses.insert(reinterpret_cast<const void*>(m.span));
    }
    EXPECT_EQ(listedTriangles, triangles);
    EXPECT_EQ(listedSpans, spans);
    EXPECT_EQ(addresses.size(), 140u);
    // The list's names are the functions' names.
    EXPECT_EQ(gouraud("DrawTriangle_g1_t1_BMsub_TM1_MO1_ME0").triangle, &DrawTriangle_g1_t1_BMsub_TM1_MO1_ME0);
    EXPECT_EQ(gouraud("DrawSpan_g1_t0_BMaddq_TM0_MO0_ME1").span, &DrawSpan_g1_t0_BMaddq_TM0_MO0_ME1);
}

// ---------------------------------------------------------------------------------------------------------
// The triangle

TEST(GouraudSort, CoreVertexTiesAndStableRows) {
    const struct {
        std::array<int32_t, 3> x, y;
        std::array<int32_t, 3> sortedTag; // input record at each sorted place, carried in r
        uint32_t core;
    } cases[] = {
        {{5, 5, 9}, {0, 1, 2}, {0, 1, 2}, 1}, // record 1 beats record 0
        {{9, 5, 5}, {0, 1, 2}, {0, 1, 2}, 2}, // record 2 beats record 1
        {{5, 9, 5}, {0, 1, 2}, {0, 1, 2}, 0}, // record 0 beats record 2 when 1 lies right
        {{5, 5, 5}, {0, 1, 2}, {0, 1, 2}, 2}, // three-way tie: record 2
        {{5, 5, 9}, {7, 3, 1}, {2, 1, 0}, 1}, // record 1 chosen, then sorted to place 1
        {{1, 8, 9}, {4, 4, 0}, {2, 0, 1}, 1}, // equal rows keep their input order
        {{3, 2, 1}, {9, 5, 5}, {1, 2, 0}, 1}, // leftmost is record 2, at place 1 after the sort
    };
    for (const auto& c : cases) {
        PolyVertex v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = vertex(c.x[i], c.y[i], 0, 0, i);
        EXPECT_EQ(gpu_detail::sortTriangleByRow(v), c.core) << c.x[0] << "," << c.x[1] << "," << c.x[2];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(v[i].r, c.sortedTag[i]) << "place " << i;
    }
}

struct GouraudFixture : RasterFixture {
    static uint32_t pixelsDrawn() {
        uint32_t n = 0;
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            n += GPU.GPURAM[i] != 0;
        return n;
    }
    static void draw(const char* name, std::array<PolyVertex, 3> v) { gouraud(name).triangle(&GPU, v.data()); }
};

TEST_F(GouraudFixture, ClippedRowsAreChargedOnlyOnTheNearSide) {
    const char* member = "DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0";
    auto white = [](int32_t x, int32_t y) { return vertex(x, y, 0, 0, 255, 255, 255); };
    const struct {
        const char* what;
        int32_t clipY0, clipY1;
        std::array<PolyVertex, 3> v;
        int32_t rowCharge;
    } cases[] = {
        // Core vertex on top: walked down, the five rows above the area cost 2 each.
        {"above, walked down", 5, 511, {white(0, 0), white(20, 10), white(10, 20)}, 10},
        // Core vertex at the bottom: both halves walked up and stopped at the first row above: free.
        {"above, walked up", 5, 511, {white(10, 0), white(20, 10), white(0, 20)}, 0},
        // Rows 15-19 below the area: charged when walked up, a stop when walked down.
        {"below, walked up", 0, 14, {white(10, 0), white(20, 10), white(0, 20)}, 10},
        {"below, walked down", 0, 14, {white(0, 0), white(20, 10), white(10, 20)}, 0},
        // Rows are tested in 11 bits: 1024..1029 read as -1024..-1019, above the area, and cost 2 each;
        // -1030 reads as 1018, below it, and ends the half at once.
        {"row 1024 as -1024", 0, 511, {white(0, 1024), white(20, 1024), white(0, 1030)}, 12},
        {"row -1030 as 1018", 0, 511, {white(0, -1030), white(20, -1030), white(0, -1024)}, 0},
    };
    for (const auto& c : cases) {
        std::fill_n(GPU.GPURAM, kGpuVramWords, 0);
        GPU.DrawTimeAvail = 0;
        GPU.ClipY0 = c.clipY0;
        GPU.ClipY1 = c.clipY1;
        draw(member, c.v);
        const uint32_t drawn = pixelsDrawn();
        EXPECT_EQ(drawn > 0, c.v[0].y >= 0 && c.v[0].y < 512) << c.what;
        EXPECT_EQ(GPU.DrawTimeAvail, -c.rowCharge - 2 * static_cast<int32_t>(drawn)) << c.what;
    }
}

TEST_F(GouraudFixture, NothingIsDrawnOrChargedForATriangleWithoutArea) {
    for (const GouraudRasterMember& m : kGouraudRasterMembers) {
        GPU.DrawTimeAvail = 0;
        std::array<PolyVertex, 3> oneRow = {vertex(0, 7), vertex(40, 7), vertex(90, 7)};
        std::array<PolyVertex, 3> collinear = {vertex(0, 0), vertex(10, 20), vertex(20, 40)};
        m.triangle(&GPU, oneRow.data());
        m.triangle(&GPU, collinear.data());
        EXPECT_EQ(GPU.DrawTimeAvail, 0) << m.triangleName;
        EXPECT_EQ(pixelsDrawn(), 0u) << m.triangleName;
    }
}

TEST_F(GouraudFixture, RowDifferencesOfAnEdgeAreTakenUnwrapped) {
    // Rows -2^31, 0 and 2^31 - 2048, all read as row 0 in 11 bits, with only row 0 in the drawing area: the
    // upper half's first row is its single top vertex and the lower half's first row is row 0, vertex 1's.
    // Formed in 32 bits, the edges' row differences 2^31 and 2^32 - 2048 would wrap to negative counts, and
    // their steps to the wrong sign and size; unwrapped, the long edge passes row 0 at column 100, where
    // vertex 1 lies, and one pixel is drawn there.
    GPU.ClipY1 = 0;
    draw("DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0",
         {vertex(0, INT32_MIN, 0, 0, 255, 255, 255), vertex(100, 0, 0, 0, 255, 255, 255),
          vertex(200, INT32_MAX - 2047, 0, 0, 255, 255, 255)});
    EXPECT_EQ(vram(100, 0), 0x7FFF);
    EXPECT_EQ(pixelsDrawn(), 1u);
    EXPECT_EQ(GPU.DrawTimeAvail, -2);
}

TEST_F(GouraudFixture, ColourStepsAndStartValuesGiveTheShadeOfEachPixel) {
    // Red rises 8 per column and blue 8 per row from the core vertex at (0, 0); without dither the 5-bit
    // channel is the top five bits of the value, half a unit up.
    draw("DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0",
         {vertex(0, 0, 0, 0, 0, 100, 0), vertex(16, 0, 0, 0, 128, 100, 0), vertex(0, 16, 0, 0, 0, 100, 128)});
    for (uint32_t y = 0; y < 14; ++y)
        for (uint32_t x = 0; x < 15 - y; ++x)
            ASSERT_EQ(vram(x, y), x | (100 >> 3) << 5 | y << 10) << x << "," << y;
    // The same plane through a model that computes every pixel directly.
    RasterReference model;
    std::fill_n(GPU.GPURAM, kGpuVramWords, 0);
    model.captureFrom(GPU);
    std::array<PolyVertex, 3> v = {vertex(3, 1, 0, 0, 200, 17, 90), vertex(61, 9, 0, 0, 12, 250, 91),
                                   vertex(20, 45, 0, 0, 77, 0, 255)};
    std::array<PolyVertex, 3> w = v;
    gouraud("DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0").triangle(&GPU, v.data());
    model.drawGouraudTriangle(RasterMember{}, w.data());
    EXPECT_EQ(std::vector<uint16_t>(GPU.GPURAM, GPU.GPURAM + kGpuVramWords), model.vram);
}

TEST_F(GouraudFixture, ATriangleDrawnOnTheConsoleReadsBackAsThere) {
    // Blue (160, 16) down to red (40, 223) and green (280, 223), undithered, as a console drew it: row 23 is
    // nine columns wide from column 156, one group of the group path (lanes 4-7 are columns 160-163) and a
    // pixel after it.
    zentrix_gpu_grant_drawtime();
    gp0({0xE1000000, 0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000});
    gp0({0x300000FF, pos(40, 223), 0x0000FF00, pos(280, 223), 0x00FF0000, pos(160, 16)});
    EXPECT_EQ(vram(160, 23), 0x7800);
    EXPECT_EQ(vram(161, 23), 0x7800);
    EXPECT_EQ(vram(163, 23), 0x7820);
}

TEST(GouraudSteps, TheTexturedStepsAndTheirRefusal) {
    IDeltas d{};
    // u rising by 255 over one column: the step is -1 unit per column in 32 bits.
    PolyVertex a = vertex(0, 0, 0, 0, 0, 0, 0), b = vertex(1, 0, 255, 0, 0, 0, 0), c = vertex(0, 1, 0, 0, 0, 0, 0);
    ASSERT_TRUE(CalcIDeltas_g1_t1(d, a, b, c));
    EXPECT_EQ(d.du_dx, 0xFF000000u);
    EXPECT_EQ(d.du_dy, 0u);
    EXPECT_EQ(d.dv_dx | d.dv_dy | d.dr_dx | d.dr_dy | d.dg_dx | d.dg_dy | d.db_dx | d.db_dy, 0u);

    // Every value the same at the three vertices: all ten steps 0.
    IDeltas same;
    std::memset(&same, 0xAB, sizeof same);
    a = vertex(0, 0, 9, 8, 7, 6, 5), b = vertex(40, 3, 9, 8, 7, 6, 5), c = vertex(13, 30, 9, 8, 7, 6, 5);
    ASSERT_TRUE(CalcIDeltas_g1_t1(same, a, b, c));
    EXPECT_EQ(same.du_dx | same.du_dy | same.dv_dx | same.dv_dy | same.dr_dx | same.dr_dy | same.dg_dx |
                  same.dg_dy | same.db_dx | same.db_dy,
              0u);

    // r over a 16x16 right triangle: 8 units per column (0x08000000), -8 per row from the other edge.
    a = vertex(0, 0, 0, 0, 0, 0, 0), b = vertex(16, 0, 0, 0, 128, 0, 0), c = vertex(16, 16, 0, 0, 0, 0, 0);
    ASSERT_TRUE(CalcIDeltas_g1_t1(d, a, b, c));
    EXPECT_EQ(d.dr_dx, 0x08000000u);
    EXPECT_EQ(d.dr_dy, 0xF8000000u);

    // Collinear vertices on different rows: refused, the steps untouched.
    IDeltas untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    a = vertex(0, 0, 1, 2, 3, 4, 5), b = vertex(10, 20, 9, 8, 7, 6, 5), c = vertex(20, 40, 4, 4, 4, 4, 4);
    EXPECT_FALSE(CalcIDeltas_g1_t1(untouched, a, b, c));
    for (size_t i = 0; i < sizeof untouched; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&untouched)[i], 0x5A);

    // A wrapped numerator of -2^31 over an area of -1 must not trap (any result is acceptable).
    a = vertex(0, 0, 0, 0, 0, 0, 0), b = vertex(0, 1, 0, 0, 0, 0, 0), c = vertex(1, 1, 1 << 19, 0, 0, 0, 0);
    EXPECT_TRUE(CalcIDeltas_g1_t1(d, a, b, c));
}

// ---------------------------------------------------------------------------------------------------------
// Spans

struct GouraudSpanFixture : RasterFixture {
    static IValues values(uint32_t r, uint32_t g, uint32_t b, uint32_t u = 0, uint32_t v = 0) {
        IValues iv{};
        iv.r = r;
        iv.g = g;
        iv.b = b;
        iv.u = u;
        iv.v = v;
        return iv;
    }
    // Direct texels from the page at column 0, row 0: the texel of u is VRAM column u of row 0.
    static void directTexture() {
        SetTPage(&GPU, 2 << 7);
        RecalcTexWindowStuff(&GPU);
    }
    static void span(const char* name, int32_t y, int32_t xs, int32_t xe, const IValues& iv, const IDeltas& d) {
        gouraud(name).span(&GPU, y, xs, xe, iv, d);
    }
};

TEST_F(GouraudSpanFixture, TheFrameClipsWrapsAndCharges) {
    const IDeltas none{};
    const IValues grey = values(0x80000000, 0x80000000, 0x80000000);
    const char* opaque = "DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0";
    // Every member charges 2 w for the clipped width, opaque and untextured or not (the texel's cache
    // group is filled by a first call, so the second pays no miss).
    for (const GouraudRasterMember& m : kGouraudRasterMembers) {
        m.span(&GPU, 40, 10, 20, grey, none);
        GPU.DrawTimeAvail = 0;
        m.span(&GPU, 40, 10, 20, grey, none);
        EXPECT_EQ(GPU.DrawTimeAvail, -20) << m.spanName;
    }
    GPU.DrawTimeAvail = 0;
    span(opaque, 41, 20, 20, grey, none); // empty
    span(opaque, 41, 30, 20, grey, none); // reversed
    GPU.ClipX1 = 99;
    span(opaque, 41, 100, 120, grey, none); // wholly right of the area
    span(opaque, 41, 1100, 1200, grey, none); // read as -948: clipped away on the left
    EXPECT_EQ(GPU.DrawTimeAvail, 0);
    EXPECT_EQ(vram(0, 41) | vram(100, 41) | vram(20, 41), 0);
    // Right clip: columns 95..99 drawn.
    span(opaque, 42, 95, 300, grey, none);
    EXPECT_EQ(GPU.DrawTimeAvail, -10);
    EXPECT_NE(vram(99, 42), 0);
    EXPECT_EQ(vram(100, 42), 0);
}

TEST_F(GouraudSpanFixture, ASpanWhoseWidthWrapsStaysInsideTheDrawingArea) {
    // Bounds nearly 2^31 columns from the start, 32-bit wrapped. The width is the bound less the adjusted
    // start, wrapped in 32 bits; where the first column plus that width passes 2^31 it would wrap past the
    // right-edge test in 32 bits, and the span must still end at the edge of the drawing area rather than
    // run on through VRAM.
    directTexture();
    for (uint32_t x = 0; x < 256; ++x)
        vram(x, 0) = 0x7C1F;
    IDeltas d{};
    d.du_dx = 1u << 24;
    const IValues grey = values(0x80000000, 0x80000000, 0x80000000);
    const struct {
        int32_t xs;
        uint32_t width; // xe - xs, wrapped
        int32_t clipX0, clipX1;
        uint32_t drawn;  // columns from clipX0 or xs, whichever is greater
        uint32_t groups; // texture-cache groups those columns fetch (u = x & 255)
    } cases[] = {
        {1000, 0x7FFFFFF0u, 0, 1010, 11, 3}, // 1000 + the width passes 2^31: columns 1000-1010
        // The bound less the adjusted start 10 wraps to 2^31 - 5, and 10 + that width passes 2^31: columns
        // 10-1023, u 10 on, every group of four a miss (eight entries a texel row).
        {0, 0x80000005u, 10, 1023, 1014, 254},
        // From -1 to 2^31 - 1: the width 2^31 - 11 from the adjusted start 10 is not wrapped, and
        // 10 + that width stays below 2^31: columns 10-1023.
        {-1, 0x80000000u, 10, 1023, 1014, 254},
        // The bound less the adjusted start wraps below 0: nothing.
        {0, 0x80000005u, 0, 1023, 0, 0},
    };
    for (const auto& c : cases)
        for (const char* name : {"DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", "DrawSpan_g1_t0_BMsub_TM0_MO0_ME1",
                                 "DrawSpan_g1_t1_BMopaque_TM0_MO2_ME0", "DrawSpan_g1_t1_BMavg_TM1_MO2_ME1"}) {
            GPU.ClipX0 = c.clipX0;
            GPU.ClipX1 = c.clipX1;
            const uint32_t first = static_cast<uint32_t>(std::max(c.xs, c.clipX0));
            for (uint32_t x = 0; x < 1024; ++x) {
                vram(x, 70) = 0x7FFF;
                vram(x, 71) = 0x1234;
            }
            for (uint32_t i = 0; i < 256; ++i)
                GPU.TexCache[i].Tag = 0xFFFFFFFF;
            GPU.DrawTimeAvail = 0;
            span(name, 70, c.xs, static_cast<int32_t>(static_cast<uint32_t>(c.xs) + c.width), grey, d);
            const std::string what = std::string(name) + ", start " + std::to_string(c.xs);
            for (uint32_t x = 0; x < 1024; ++x) {
                ASSERT_EQ(vram(x, 70) != 0x7FFF, x >= first && x < first + c.drawn) << what << ", column " << x;
                ASSERT_EQ(vram(x, 71), 0x1234) << what << ", column " << x;
            }
            const int32_t misses = gouraud(name).textured != 0 ? 4 * static_cast<int32_t>(c.groups) : 0;
            EXPECT_EQ(GPU.DrawTimeAvail, -2 * static_cast<int32_t>(c.drawn) - misses) << what;
        }
}

TEST_F(GouraudSpanFixture, ClippedSpansStartWithTheValuesOfTheirUnclippedColumn) {
    directTexture();
    for (uint32_t x = 0; x < 256; ++x)
        vram(x, 0) = static_cast<uint16_t>(0x100 + x);
    IDeltas d{};
    d.du_dx = 1u << 24;
    const IValues start = values(0, 0, 0, 5u << 24);
    // A first column of 2047 wraps to -1; the clip removes it and column 0 gets the values of column 2048.
    span("DrawSpan_g1_t1_BMopaque_TM0_MO2_ME0", 10, 2047, 2050, start, d);
    EXPECT_EQ(vram(0, 10), 0x100 + ((5 + 2048) & 255));
    EXPECT_EQ(vram(1, 10), 0x100 + ((5 + 2049) & 255));
    EXPECT_EQ(vram(2, 10), 0);
    // Clipped by 10 on the left: column 10 holds the texel of column 10, as unclipped.
    GPU.ClipX0 = 10;
    span("DrawSpan_g1_t1_BMopaque_TM0_MO2_ME0", 11, 0, 20, start, d);
    EXPECT_EQ(vram(9, 11), 0);
    EXPECT_EQ(vram(10, 11), 0x100 + 15);
    EXPECT_EQ(vram(19, 11), 0x100 + 24);
    // The colour follows the same rule: r steps 8 units per column.
    IDeltas red{};
    red.dr_dx = 8u << 24;
    span("DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 12, 0, 20, values(0x800000, 0, 0), red);
    EXPECT_EQ(vram(10, 12), 10);
    EXPECT_EQ(vram(19, 12), 19);
}

TEST_F(GouraudSpanFixture, InterlacedLinesOfTheShownFieldAreSkippedUnlessDrawingToItIsAllowed) {
    const IValues grey = values(0x80000000, 0x80000000, 0x80000000);
    const IDeltas none{};
    GPU.DisplayMode = 0x24;
    const struct {
        uint8_t dfe, readout;
        uint32_t displayMode;
        bool evenDrawn, oddDrawn;
    } cases[] = {
        {0, 0, 0x24, false, true}, {0, 1, 0x24, true, false}, {1, 0, 0x24, true, true}, {0, 0, 0x04, true, true}};
    for (const auto& c : cases) {
        std::fill_n(GPU.GPURAM, kGpuVramWords, 0);
        GPU.dfe = c.dfe;
        GPU.field_ram_readout = c.readout;
        GPU.DisplayMode = c.displayMode;
        GPU.DisplayFB_YStart = 0;
        GPU.DrawTimeAvail = 0;
        span("DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 20, 0, 4, grey, none);
        span("DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 21, 0, 4, grey, none);
        EXPECT_EQ(vram(0, 20) != 0, c.evenDrawn);
        EXPECT_EQ(vram(0, 21) != 0, c.oddDrawn);
        EXPECT_EQ(GPU.DrawTimeAvail, -8 * c.evenDrawn - 8 * c.oddDrawn) << int(c.dfe) << int(c.readout);
    }
}

TEST_F(GouraudSpanFixture, UntexturedChannelsTruncateOrDither) {
    const IDeltas none{};
    const char* opaque = "DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0";
    // No dither: the top five bits.
    span(opaque, 0, 0, 1, values(0x7FFFFFFF, 0x08000000, 0xFFFFFFFF), none);
    EXPECT_EQ(vram(0, 0), 15 | 1 << 5 | 31 << 10);
    // An accumulator stepping from 0xFFFFFF00 by 0x200 wraps to 0x100: the channel reads 0.
    IDeltas wrap{};
    wrap.dr_dx = 0x200;
    span(opaque, 1, 0, 2, values(0xFFFFFF00, 0, 0), wrap);
    EXPECT_EQ(vram(0, 1), 31);
    EXPECT_EQ(vram(1, 1), 0);
    // Dither: the cell of offset -4 (row 0, column 0) gives 0 up to 11 and 1 at 12; the cell of offset 3
    // (row 1, column 2) gives 1 at 5 and 31 at 255.
    GPU.dtd = 1;
    const struct {
        uint32_t x, y, c8, c5;
    } cells[] = {{0, 0, 11, 0}, {0, 0, 12, 1}, {4, 8, 12, 1}, {2, 1, 5, 1}, {2, 1, 255, 31}, {6, 5, 4, 0},
                 {3, 2, 8, 1},  {3, 2, 7, 0}};
    for (const auto& c : cells) {
        span(opaque, static_cast<int32_t>(c.y), static_cast<int32_t>(c.x), static_cast<int32_t>(c.x) + 1,
             values(c.c8 << 24, c.c8 << 24, c.c8 << 24), none);
        EXPECT_EQ(vram(c.x, c.y), c.c5 | c.c5 << 5 | c.c5 << 10) << c.x << "," << c.y << " value " << c.c8;
    }
}

// The untextured pixel the per-pixel rule gives: the per-pixel loop, written out.
uint16_t perPixel(uint32_t blend, bool maskEval, uint16_t back, uint32_t r, uint32_t g, uint32_t b, uint32_t x,
                  int32_t y) {
    auto channel = [&](uint32_t acc) -> uint32_t {
        return GPU.dtd != 0 ? GPU.DitherLUT[y & 3][x & 3][acc >> 24] : acc >> 27;
    };
    uint32_t fore = channel(r) | channel(g) << 5 | channel(b) << 10;
    switch (blend) {
    case 1:
        fore = gpu_detail::blend<gpu_detail::Blend::avg>(back, fore);
        break;
    case 2:
        fore = gpu_detail::blend<gpu_detail::Blend::add>(back, fore);
        break;
    case 3:
        fore = gpu_detail::blend<gpu_detail::Blend::sub>(back, fore);
        break;
    case 4:
        fore = gpu_detail::blend<gpu_detail::Blend::addq>(back, fore);
        break;
    default:
        break;
    }
    if (maskEval && (back & 0x8000) != 0) return back;
    return static_cast<uint16_t>((fore & 0x7FFF) | GPU.MaskSetOR);
}

// Lengths 0 to 40 stand for every length: none to four groups of 8, each count followed by every tail (none,
// single pixels, the group of 4 with or without pixels after it); start phases 0 to 7 give each dither phase
// twice.
TEST_F(GouraudSpanFixture, TheGroupPathWritesWhatThePerPixelRuleWritesForEveryLengthAndPhase) {
    std::mt19937 rng(25);
    for (const GouraudRasterMember& m : kGouraudRasterMembers) {
        if (m.textured != 0) continue;
        for (uint32_t dither = 0; dither < 2; ++dither)
            for (int32_t phase = 0; phase < 8; ++phase)
                for (int32_t length = 0; length <= 40; ++length) {
                    const int32_t y = static_cast<int32_t>(rng() % 512);
                    const int32_t xs = 64 + phase + static_cast<int32_t>(rng() % 8) * 8;
                    GPU.dtd = static_cast<uint8_t>(dither);
                    GPU.MaskSetOR = (rng() & 3) == 0 ? 0x8000 : 0;
                    uint16_t before[64];
                    for (int32_t k = 0; k < 64; ++k) // a margin of 8 on each side, one in four masked
                        before[k] = vram(static_cast<uint32_t>(xs - 8 + k), static_cast<uint32_t>(y)) =
                            static_cast<uint16_t>(rng() & 0x7FFF) | ((rng() & 3) == 0 ? 0x8000 : 0);
                    IValues iv = values(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                                        static_cast<uint32_t>(rng()));
                    IDeltas d{};
                    d.dr_dx = static_cast<uint32_t>(rng()) >> (rng() % 8);
                    d.dg_dx = static_cast<uint32_t>(rng()) >> (rng() % 8);
                    d.db_dx = static_cast<uint32_t>(rng()) >> (rng() % 8);
                    d.dr_dy = static_cast<uint32_t>(rng());
                    d.dg_dy = static_cast<uint32_t>(rng());
                    d.db_dy = static_cast<uint32_t>(rng());
                    GPU.DrawTimeAvail = 0;
                    m.span(&GPU, y, xs, xs + length, iv, d);
                    ASSERT_EQ(GPU.DrawTimeAvail, -2 * length);
                    const uint32_t uy = static_cast<uint32_t>(y);
                    for (int32_t k = 0; k < 64; ++k) {
                        const uint32_t x = static_cast<uint32_t>(xs - 8 + k);
                        const int32_t j = k - 8;
                        uint16_t expected = before[k];
                        if (j >= 0 && j < length) {
                            const uint32_t at = static_cast<uint32_t>(xs + j);
                            expected = perPixel(m.blend, m.maskEval != 0, before[k],
                                                iv.r + at * d.dr_dx + uy * d.dr_dy,
                                                iv.g + at * d.dg_dx + uy * d.dg_dy,
                                                iv.b + at * d.db_dx + uy * d.db_dy, x, y);
                        }
                        ASSERT_EQ(vram(x, uy), expected)
                            << m.spanName << " dither " << dither << ", start " << xs << ", length " << length
                            << ", pixel " << j;
                    }
                }
    }
}

TEST_F(GouraudSpanFixture, TransparentBlackAndRawTexels) {
    directTexture();
    const uint16_t texels[] = {0x0000, 0x8000, 0x1234, 0x9234};
    for (uint32_t x = 0; x < 4; ++x)
        vram(x, 0) = texels[x];
    IDeltas d{};
    d.du_dx = 1u << 24;
    // Vertex colours and dither make no difference to raw members.
    const IValues colours[] = {values(0, 0, 0), values(0xFF000000, 0x12345678, 0x80000000)};
    for (const IValues& iv : colours)
        for (uint8_t dtd = 0; dtd < 2; ++dtd) {
            GPU.dtd = dtd;
            GPU.MaskSetOR = 0x8000;
            for (uint32_t x = 0; x < 4; ++x)
                vram(x, 30) = 0x7FFF;
            GPU.DrawTimeAvail = 0;
            span("DrawSpan_g1_t1_BMavg_TM0_MO2_ME0", 30, 0, 4, iv, d);
            EXPECT_EQ(vram(0, 30), 0x7FFF);          // transparent, even with the mask bit to set
            EXPECT_EQ(vram(1, 30), 0x3DEF | 0x8000); // black with the flag: blended
            EXPECT_EQ(vram(2, 30), 0x1234 | 0x8000); // flag clear: written unblended
            EXPECT_EQ(vram(3, 30), 0x8000 | 25 | 24 << 5 | 17 << 10); // (31 + 20, 31 + 17, 31 + 4) / 2
        }
}

TEST_F(GouraudSpanFixture, AProtectedPixelStillFetchesAndPaysItsMiss) {
    directTexture();
    for (uint32_t x = 0; x < 16; ++x)
        vram(x, 0) = static_cast<uint16_t>(0x0400 + x);
    vram(5, 40) = 0x8001;
    IDeltas d{};
    d.du_dx = 1u << 24;
    for (uint32_t i = 0; i < 256; ++i)
        GPU.TexCache[i].Tag = 0xFFFFFFFF;
    GPU.DrawTimeAvail = 0;
    // 16 direct texels are four cache groups: 2 x 16 for the line and 4 x 4 for the misses.
    span("DrawSpan_g1_t1_BMopaque_TM0_MO2_ME1", 40, 0, 16, values(0, 0, 0), d);
    EXPECT_EQ(GPU.DrawTimeAvail, -48);
    EXPECT_EQ(vram(5, 40), 0x8001);
    EXPECT_EQ(vram(6, 40), 0x0406);
    GPU.DrawTimeAvail = 0;
    span("DrawSpan_g1_t1_BMopaque_TM0_MO2_ME1", 41, 4, 8, values(0, 0, 0), d);
    EXPECT_EQ(GPU.DrawTimeAvail, -8); // one group, now a hit
}

TEST_F(GouraudSpanFixture, ModulationThroughTheNeutralCellAndTheDitherPattern) {
    directTexture();
    const struct {
        uint16_t texel;
        uint32_t r, g, b;
        uint16_t out;
    } cases[] = {
        {0x7FFF, 128, 128, 128, 0x7FFF}, {0x1234, 128, 128, 128, 0x1234}, {0x801F, 255, 0, 0, 0x801F},
        {31 | 16 << 5 | 10 << 10, 255, 255, 255, 31 | 31 << 5 | 19 << 10},
        {31, 64, 0, 0, 15},              {0x7FFF, 0, 0, 0, 0x0000},       {0xFFFF, 0, 0, 0, 0x8000},
    };
    IDeltas d{};
    for (const auto& c : cases) {
        vram(0, 0) = c.texel;
        for (uint32_t i = 0; i < 256; ++i)
            GPU.TexCache[i].Tag = 0xFFFFFFFF;
        vram(0, 50) = 0x5555;
        span("DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0", 50, 0, 1,
             values(c.r << 24 | 0x800000, c.g << 24 | 0x800000, c.b << 24 | 0x800000), d);
        EXPECT_EQ(vram(0, 50), c.out) << std::hex << c.texel;
    }
    // With dither at colour 128, a channel of 10 drops to 9 where the offset is negative.
    GPU.dtd = 1;
    vram(0, 0) = 10 | 10 << 5 | 10 << 10;
    for (uint32_t i = 0; i < 256; ++i)
        GPU.TexCache[i].Tag = 0xFFFFFFFF;
    const bool lower[4][4] = {{1, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}}; // [y][x]
    for (int32_t y = 60; y < 68; ++y) {
        span("DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0", y, 0, 8, values(0x80800000, 0x80800000, 0x80800000), d);
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t c = lower[y & 3][x & 3] ? 9 : 10;
            EXPECT_EQ(vram(x, static_cast<uint32_t>(y)), c | c << 5 | c << 10) << x << "," << y;
        }
    }
}

// The core refuses an upscale shift, but the rasterizers keep its arithmetic: a test lends them a VRAM of
// 2048 x 1024 pixels for the cases the drawing rules give at shift 1.
struct UpscaledVram {
    std::vector<uint16_t> pixels = std::vector<uint16_t>(2048 * 1024, 0);
    uint16_t* saved = GPU.GPURAM;
    UpscaledVram() {
        GPU.GPURAM = pixels.data();
        GPU.upscale_shift = 1;
    }
    ~UpscaledVram() {
        GPU.GPURAM = saved;
        GPU.upscale_shift = 0;
    }
    uint16_t& at(uint32_t x, uint32_t y) { return pixels[y * 2048 + x]; }
};

TEST_F(GouraudSpanFixture, AtUpscaleShiftOne) {
    UpscaledVram big;
    const IValues grey = values(0x80000000, 0x80000000, 0x80000000);
    const IDeltas none{};
    // Only the first VRAM line of a native line is charged, (2 w) >> 1; the right bound is (ClipX1 << 1) + 1.
    GPU.ClipX1 = 319;
    GPU.DrawTimeAvail = 0;
    span("DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 6, 600, 700, grey, none);
    EXPECT_EQ(GPU.DrawTimeAvail, -39);
    span("DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 7, 600, 700, grey, none);
    EXPECT_EQ(GPU.DrawTimeAvail, -39);
    EXPECT_NE(big.at(638, 6), 0);
    EXPECT_EQ(big.at(639, 6), 0);
    EXPECT_NE(big.at(638, 7), 0);
}

TEST_F(GouraudSpanFixture, StartValuesAtEachUpscaleShift) {
    // u rises half a texel and red half a unit per column from the core vertex at (0, 100). u starts half a
    // texel up at shift 0, a quarter at shift 1 and three quarters with the texel offset there (which counts
    // for nothing at shift 0), so the first four columns read texels 0, 1, 1, 2 or 0, 0, 1, 1. A miss reads
    // the top-left sample of each upscaled texel. Red starts half a unit up at every shift: 7.5, 8, 8.5, 9
    // give the 5-bit values 0, 1, 1, 1.
    const struct {
        uint8_t shift;
        uint16_t offset;
        std::array<uint16_t, 4> texels;
    } cases[] = {
        {0, 0, {0, 1, 1, 2}}, {0, 1, {0, 1, 1, 2}}, {1, 0, {0, 0, 1, 1}}, {1, 1, {0, 1, 1, 2}}};
    const std::array<uint16_t, 4> red = {0, 1, 1, 1};
    directTexture();
    for (const auto& c : cases) {
        std::optional<UpscaledVram> big;
        if (c.shift == 1) big.emplace();
        auto pixel = [&](uint32_t x, uint32_t y) -> uint16_t& { return big ? big->at(x, y) : vram(x, y); };
        for (uint32_t u = 0; u < 8; ++u) {
            if (big) {
                big->at(2 * u, 0) = static_cast<uint16_t>(0x100 + u);
                big->at(2 * u + 1, 0) = 0x7FFF;
            } else {
                vram(u, 0) = static_cast<uint16_t>(0x100 + u);
            }
        }
        for (uint32_t i = 0; i < 256; ++i)
            GPU.TexCache[i].Tag = 0xFFFFFFFF;
        GPU.UVOffsetU = c.offset;
        const std::string what = "shift " + std::to_string(c.shift) + ", offset " + std::to_string(c.offset);
        std::array<PolyVertex, 3> v = {vertex(0, 100, 0, 0), vertex(64, 100, 32, 0), vertex(0, 164, 0, 0)};
        gouraud("DrawTriangle_g1_t1_BMopaque_TM0_MO2_ME0").triangle(&GPU, v.data());
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(pixel(x, 100), 0x100 + c.texels[x]) << what << ", column " << x;
        std::array<PolyVertex, 3> shade = {vertex(0, 100, 0, 0, 7), vertex(64, 100, 0, 0, 39),
                                           vertex(0, 164, 0, 0, 7)};
        gouraud("DrawTriangle_g1_t0_BMopaque_TM0_MO0_ME0").triangle(&GPU, shade.data());
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(pixel(x, 100), red[x] | 16 << 5 | 16 << 10) << what << ", column " << x;
    }
    GPU.UVOffsetU = 0;
}

TEST_F(GouraudSpanFixture, DitherCellsFollowTheDitherUpscaleShift) {
    // At upscale shift 1 the cell is chosen by the VRAM position shifted right by `dither_upscale_shift`: at 0
    // the pattern repeats every 4 VRAM pixels, at 1 every upscaled block of 2 x 2 takes one cell. Where the
    // cell's offset is negative an untextured 8 drops to a 5-bit 0, and a texel channel of 10 at colour 128
    // to 9.
    UpscaledVram big;
    directTexture();
    big.at(0, 0) = 10 | 10 << 5 | 10 << 10;
    const bool lower[4][4] = {{1, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}}; // [row][column]
    const struct {
        const char* span;
        uint32_t value;
        uint32_t lowered, kept;
    } members[] = {{"DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0", 0x08000000, 0, 1},
                   {"DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0", 0x80800000, 9, 10}};
    GPU.dtd = 1;
    const IDeltas none{};
    for (uint8_t q = 0; q < 2; ++q) {
        GPU.dither_upscale_shift = q;
        for (const auto& m : members)
            for (int32_t y = 32; y < 48; ++y) {
                span(m.span, y, 0, 16, values(m.value, m.value, m.value), none);
                for (uint32_t x = 0; x < 16; ++x) {
                    const uint32_t c = lower[(y >> q) & 3][(x >> q) & 3] ? m.lowered : m.kept;
                    EXPECT_EQ(big.at(x, static_cast<uint32_t>(y)), c | c << 5 | c << 10)
                        << m.span << ", dither shift " << int(q) << ", " << x << "," << y;
                }
            }
    }
    GPU.dither_upscale_shift = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The pixel trace

void drawTracedGouraudPixels() {
    GPU_Init(false, 0, 239, 0);
    GPU_Power();
    GPU.ClipX1 = 1023;
    GPU.ClipY1 = 511;
    GPU.dfe = 1;
    SetTPage(&GPU, 2 << 7);
    for (uint32_t x = 0; x < 16; ++x)
        GPU.GPURAM[x] = static_cast<uint16_t>(0x8000 | 10 << 10 | 20 << 5 | 30);
    GPU.GPURAM[6] = 0; // a transparent texel at the traced column of the third span
    GPU.GPURAM[100 * 1024 + 5] = 0x8000; // protected pixel: still traced
    IValues v{};
    v.r = 128u << 24;
    v.g = 64u << 24;
    v.b = 255u << 24;
    IDeltas d{};
    d.du_dx = 1u << 24;
    DrawSpan_g1_t1_BMadd_TM1_MO2_ME1(&GPU, 100, 0, 8, v, d);
    const bool kept = GPU.GPURAM[100 * 1024 + 5] == 0x8000;
    DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 100, 0, 8, v, d);
    IValues shifted = v;
    shifted.u = 1u << 24;
    DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 100, 0, 8, shifted, d); // column 5 reads texel 6: transparent
    DrawSpan_g1_t1_BMopaque_TM0_MO2_ME0(&GPU, 100, 0, 8, v, d);       // raw members never trace
    DrawSpan_g1_t0_BMopaque_TM0_MO0_ME0(&GPU, 100, 0, 8, v, d);
    DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 101, 0, 8, v, d); // another line
    std::fflush(stderr);
    std::_Exit(kept ? 0 : 1);
}

TEST(GouraudPixelTraceDeathTest, EachDrawnModulatedPixelAtThePositionWritesOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ZENTRIX_PIXTRACE", "5,100", 1);
    const std::string line = "\\[pixtrace emu\\] \\(5,100\\) texel=AA9E vcol=\\(128,64,255\\) mod=CD5E "
                             "out5=\\(30,10,19\\)\n";
    EXPECT_EXIT(drawTracedGouraudPixels(), ::testing::ExitedWithCode(0), "^" + line + line + "$");
    unsetenv("ZENTRIX_PIXTRACE");
}

// The position the trace names is the span's own: its line as the span received it, before the wrap of
// VRAM lines, and at upscale shift 1 one VRAM pixel of an upscaled block. A setting with one number traces
// that column of line 0.
enum class TraceDraw { wrappedLine, upscaledBlock, lineZero };

void drawTraceCase(TraceDraw which) {
    GPU_Init(false, 0, 239, 0);
    GPU_Power();
    GPU.ClipX1 = 1023;
    GPU.ClipY1 = 511;
    GPU.dfe = 1;
    SetTPage(&GPU, 2 << 7);
    std::optional<UpscaledVram> big;
    if (which == TraceDraw::upscaledBlock) big.emplace();
    for (uint32_t x = 0; x < 256; ++x)
        GPU.GPURAM[x] = static_cast<uint16_t>(0x8000 | 10 << 10 | 20 << 5 | 30);
    IValues v{};
    v.r = 128u << 24;
    v.g = 64u << 24;
    v.b = 255u << 24;
    IDeltas d{};
    d.du_dx = 1u << 24;
    switch (which) {
    case TraceDraw::wrappedLine: // line 612 is drawn on VRAM line 100
        DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 612, 0, 8, v, d);
        break;
    case TraceDraw::upscaledBlock: // console pixels (10, 20) and (11, 20): VRAM pixels 20-23 of lines 40, 41
        DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 40, 20, 24, v, d);
        DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 41, 20, 24, v, d);
        break;
    case TraceDraw::lineZero:
        DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 1, 96, 104, v, d);
        DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0(&GPU, 0, 96, 104, v, d);
        break;
    }
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(GouraudPixelTraceDeathTest, ThePositionIsTheSpansOwnLineAndColumn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* rest = " texel=AA9E vcol=\\(128,64,255\\) mod=CD5E out5=\\(30,10,19\\)\n";
    const struct {
        const char* setting;
        TraceDraw draw;
        const char* position; // the line's position, empty when nothing is printed
    } cases[] = {
        {"5,612", TraceDraw::wrappedLine, "5,612"},
        {"5,100", TraceDraw::wrappedLine, ""},
        {"21,41", TraceDraw::upscaledBlock, "21,41"},
        {"100", TraceDraw::lineZero, "100,0"},
    };
    for (const auto& c : cases) {
        setenv("ZENTRIX_PIXTRACE", c.setting, 1);
        const std::string expected =
            *c.position == 0 ? "^$" : "^\\[pixtrace emu\\] \\(" + std::string(c.position) + "\\)" + rest + "$";
        EXPECT_EXIT(drawTraceCase(c.draw), ::testing::ExitedWithCode(0), expected) << c.setting;
    }
    unsetenv("ZENTRIX_PIXTRACE");
}

} // namespace
} // namespace gpu_test
