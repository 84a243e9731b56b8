// The flat rasterizers' worked cases: member names, the triangle walk (spans, clipping charges, core
// vertex, texture steps), the span pipeline (clip, charge, blends, modulation, dither, mask, field skip),
// the CLUT loads, the texel fetch and its cache, the perspective set-up and the pixel trace. The walk,
// core-vertex, CLUT, texel-fetch and perspective cases are checked on the model too.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "emucore/psx/gpu/gpu_raster_pixel.h"
#include "raster_test_support.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace gpu_test {
namespace {

using gpu_detail::Blend;

// ---------------------------------------------------------------------------------------------------------
// Names

std::vector<std::string> expand(const std::string& prefix, bool spanOrder) {
    // The member names as the drawing rules list them: untextured first, then the textured grid.
    std::vector<std::string> names;
    const char* blends[] = {"opaque", "avg", "add", "sub", "addq"};
    for (const char* bm : blends)
        for (int me = 0; me < 2; ++me)
            names.push_back(prefix + "_g0_t0_BM" + bm + "_TM0_MO0_ME" + std::to_string(me));
    for (const char* bm : blends)
        for (int tm = 1; tm >= 0; --tm)
            for (int a = 0; a < 6; ++a) {
                const int mo = spanOrder ? a % 3 : a / 2;
                const int me = spanOrder ? a / 3 : a % 2;
                names.push_back(prefix + "_g0_t1_BM" + bm + "_TM" + std::to_string(tm) + "_MO" +
                                std::to_string(mo) + "_ME" + std::to_string(me));
            }
    return names;
}

TEST(FlatRasterNames, TheInstantiationListSpellsEveryMemberOnce) {
    // Spelled out for the first and last triangle and one span, the rest expanded by the listed pattern.
    const std::vector<std::string> triangles = expand("DrawTriangle", false);
    const std::vector<std::string> spans = expand("DrawSpan", true);
    ASSERT_EQ(triangles.front(), "DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0");
    ASSERT_EQ(triangles.back(), "DrawTriangle_g0_t1_BMaddq_TM0_MO2_ME1");
    ASSERT_EQ(spans[11], "DrawSpan_g0_t1_BMopaque_TM1_MO1_ME0");
    std::set<std::string> listedTriangles, listedSpans;
    std::set<const void*> addresses;
    for (uint32_t i = 0; i < kFlatRasterMemberCount; ++i) {
        const FlatRasterMember& m = kFlatRasterMembers[i];
        listedTriangles.insert(m.triangleName);
        listedSpans.insert(m.spanName);
        EXPECT_EQ(std::string(m.spanName), "DrawSpan" + std::string(m.triangleName).substr(12));
        EXPECT_EQ(gpuGridIndex(m.textured, m.blend, m.modulated, m.mode, m.maskEval), i) << m.triangleName;
        const void* tri = m.textured ? reinterpret_cast<const void*>(m.triangle1)
                                     : reinterpret_cast<const void*>(m.triangle0);
        const void* span =
            m.textured ? reinterpret_cast<const void*>(m.span1) : reinterpret_cast<const void*>(m.span0);
        ASSERT_NE(tri, nullptr);
        ASSERT_NE(span, nullptr);
        addresses.insert(tri);
        addresses.insert(span);
    }
    EXPECT_EQ(listedTriangles, std::set<std::string>(triangles.begin(), triangles.end()));
    EXPECT_EQ(listedSpans, std::set<std::string>(spans.begin(), spans.end()));
    EXPECT_EQ(addresses.size(), 140u);
}

// ---------------------------------------------------------------------------------------------------------
// The triangle walk

std::vector<RasterReference::SpanCall> g_spans;
std::vector<bool> g_perspective;
IDeltas g_deltas;
void recordSpan0(GpuCoreState*, int32_t y, int32_t xs, int32_t xb, const IValues&) {
    g_spans.push_back({y, xs, xb});
}
void recordSpan1(GpuCoreState*, int32_t y, int32_t xs, int32_t xb, const IValues&, const IDeltas& d, bool p) {
    g_spans.push_back({y, xs, xb});
    g_perspective.push_back(p);
    g_deltas = d;
}

struct WalkCase {
    const char* name;
    std::array<std::array<int32_t, 2>, 3> xy;
    int32_t clipY0, clipY1;
    int32_t charge;
    std::vector<std::array<int32_t, 3>> spans; // y, start, bound; empty: only the count and the model's spans
    size_t count;
};

struct TriangleWalk : RasterFixture, ::testing::WithParamInterface<WalkCase> {};

TEST_P(TriangleWalk, SpansAndChargesAgreeWithTheRules) {
    const WalkCase& c = GetParam();
    GPU.ClipY0 = c.clipY0;
    GPU.ClipY1 = c.clipY1;
    PolyVertex v[3], w[3];
    for (int i = 0; i < 3; ++i)
        v[i] = w[i] = vertex(c.xy[i][0], c.xy[i][1]);
    g_spans.clear();
    gpu_detail::flatTriangleUntextured(GPU, v, recordSpan0);
    EXPECT_EQ(GPU.DrawTimeAvail, -c.charge);
    RasterReference model;
    model.captureFrom(GPU);
    model.drawFlatTriangle(RasterMember{}, w, false);
    EXPECT_EQ(model.rowCharge, c.charge);
    ASSERT_EQ(g_spans.size(), c.count);
    ASSERT_EQ(model.spans.size(), c.count);
    for (size_t i = 0; i < g_spans.size(); ++i) {
        EXPECT_TRUE(g_spans[i].y == model.spans[i].y && g_spans[i].xStart == model.spans[i].xStart &&
                    g_spans[i].xBound == model.spans[i].xBound)
            << "span " << i;
        if (!c.spans.empty()) {
            EXPECT_EQ(g_spans[i].y, c.spans[i][0]);
            EXPECT_EQ(g_spans[i].xStart, c.spans[i][1]);
            EXPECT_EQ(g_spans[i].xBound, c.spans[i][2]);
        }
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_LE(v[i].y, v[i + 1].y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriangleWalk,
    ::testing::Values(
        WalkCase{"one_row", {{{0, 5}, {9, 5}, {20, 5}}}, 0, 511, 0, {}, 0},
        WalkCase{"collinear", {{{0, 0}, {5, 5}, {10, 10}}}, 0, 511, 0, {}, 0},
        // Rejected before its rows above the area would cost 2 each.
        WalkCase{"collinear_above_the_area", {{{0, 0}, {5, 5}, {10, 10}}}, 100, 200, 0, {}, 0},
        WalkCase{"top_down",
                 {{{0, 0}, {4, 0}, {0, 4}}},
                 0,
                 511,
                 0,
                 {{0, 0, 4}, {1, 0, 3}, {2, 0, 2}, {3, 0, 1}},
                 4},
        WalkCase{"bottom_up",
                 {{{4, 0}, {0, 4}, {4, 4}}},
                 0,
                 511,
                 0,
                 {{3, 1, 4}, {2, 2, 4}, {1, 3, 4}, {0, 4, 4}},
                 4},
        WalkCase{"ten_rows", {{{0, 10}, {30, 15}, {5, 20}}}, 0, 511, 0, {}, 10},
        WalkCase{"clipped_top_down", {{{0, 0}, {40, 100}, {80, 100}}}, 40, 59, 80, {}, 20},
        WalkCase{"clipped_bottom_up", {{{80, 0}, {40, 100}, {0, 100}}}, 40, 59, 80, {}, 20},
        WalkCase{"below_top_down_free", {{{0, 200}, {40, 300}, {80, 300}}}, 0, 59, 0, {}, 0},
        WalkCase{"below_bottom_up_charged", {{{80, 200}, {40, 300}, {0, 300}}}, 0, 59, 200, {}, 0},
        WalkCase{"above_top_down_charged", {{{0, 0}, {40, 30}, {80, 30}}}, 100, 200, 60, {}, 0},
        WalkCase{"above_bottom_up_free", {{{80, 0}, {40, 30}, {0, 30}}}, 100, 200, 0, {}, 0},
        WalkCase{"row_1500_is_above", {{{0, 1500}, {40, 1510}, {80, 1510}}}, 0, 511, 20, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RasterFixture, TheClippedWalksVisitTheirRowsInOrder) {
    GPU.ClipY0 = 40;
    GPU.ClipY1 = 59;
    PolyVertex down[3] = {vertex(0, 0), vertex(40, 100), vertex(80, 100)};
    g_spans.clear();
    gpu_detail::flatTriangleUntextured(GPU, down, recordSpan0);
    ASSERT_EQ(g_spans.size(), 20u);
    EXPECT_EQ(g_spans.front().y, 40);
    EXPECT_EQ(g_spans.back().y, 59);
    PolyVertex up[3] = {vertex(80, 0), vertex(40, 100), vertex(0, 100)};
    g_spans.clear();
    gpu_detail::flatTriangleUntextured(GPU, up, recordSpan0);
    ASSERT_EQ(g_spans.size(), 20u);
    EXPECT_EQ(g_spans.front().y, 59);
    EXPECT_EQ(g_spans.back().y, 40);
}

TEST_F(RasterFixture, TheCoreVertexGivesTheColourAndTiesFollowTheRule) {
    // Columns (5, 5, 9) choose vertex 1, (5, 9, 5) vertex 0, (9, 5, 5) vertex 2; red 8 x (slot + 1).
    const struct {
        std::array<int32_t, 3> x;
        uint16_t red;
    } cases[] = {{{5, 5, 9}, 2}, {{5, 9, 5}, 1}, {{9, 5, 5}, 3}};
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0");
    for (const auto& c : cases) {
        std::fill(GPU.GPURAM, GPU.GPURAM + kGpuVramWords, 0);
        const int32_t ys[3] = {0, 20, 40};
        PolyVertex v[3], w[3];
        for (int i = 0; i < 3; ++i)
            v[i] = w[i] =
                vertex(c.x[i] * 4, ys[i] + (i == 1 && c.x[0] == c.x[2] ? 0 : 0), 0, 0, 8 * (i + 1), 0, 0);
        // Make the triangle wide enough to cover (10, 20), the pixel read below.
        v[0].x = w[0].x = c.x[0] == 5 ? 0 : 60;
        v[1].x = w[1].x = c.x[1] == 5 ? 0 : 60;
        v[2].x = w[2].x = c.x[2] == 5 ? 0 : 60;
        drawFlat(m, v);
        RasterReference model;
        model.captureFrom(GPU);
        std::fill(model.vram.begin(), model.vram.end(), 0);
        model.drawFlatTriangle(modelMember(m), w, false);
        EXPECT_EQ(GPU.GPURAM[20 * 1024 + 10] & 0x1F, c.red);
        EXPECT_EQ(model.vram[20 * 1024 + 10] & 0x1F, c.red);
    }
}

TEST(FlatEdges, StepsRoundTheirMagnitudeUp) {
    constexpr int64_t one = int64_t{1} << 32;
    EXPECT_EQ(gpu_detail::edgeStep(1, 3), one / 3 + 1);
    EXPECT_EQ(gpu_detail::edgeStep(-1, 3), -(one / 3 + 1));
    EXPECT_EQ(gpu_detail::edgeStep(7, 2), 7 * one / 2);
    EXPECT_EQ(gpu_detail::edgeStep(0, 5), 0);
    EXPECT_EQ(gpu_detail::edgeStep(-6, 3), -2 * one);
}

// The divisions the triangle set-up makes by one multiply agree with the division instruction: the edge
// steps over every row count below 512 and beyond it, and the gradients over one area, at the ends of their
// ranges and at seeded random points (GPU_DIVIDE_SEEDS for more than the CI's).
TEST(FlatEdges, StepsAndGradientsDivideAsTheDivisionDoes) {
    const auto plainEdge = [](int32_t dx, int64_t dy) {
        const int64_t sign = dx > 0 ? 1 : dx < 0 ? -1 : 0;
        return static_cast<int64_t>((static_cast<uint64_t>(int64_t{dx}) << 32) + static_cast<uint64_t>(sign * (dy - 1))) /
               dy;
    };
    const auto plainDivide = [](int32_t n, int32_t d) {
        return d == -1 ? static_cast<int32_t>(0u - static_cast<uint32_t>(n)) : n / d;
    };
    const int32_t columns[] = {0, 1, -1, 2, -2, 1023, -1023, 2047, -2048, (1 << 22) - 1, -((1 << 22) - 1), 1 << 22,
                               INT32_MAX, INT32_MIN};
    for (const int32_t dx : columns)
        for (int64_t dy = 1; dy < 520; ++dy)
            ASSERT_EQ(gpu_detail::edgeStep(dx, dy), plainEdge(dx, dy)) << "dx " << dx << " dy " << dy;
    const int32_t ends[] = {0, 1, -1, 2, -2, 3, 4095, -4096, 1 << 20, -(1 << 20), INT32_MAX, INT32_MIN, INT32_MAX - 1,
                            INT32_MIN + 1};
    for (const int32_t d : ends) {
        if (d == 0) continue;
        const gpu_detail::Divisor32 divisor(d);
        for (const int32_t n : ends)
            ASSERT_EQ(divisor.divide(n), plainDivide(n, d)) << n << " / " << d;
    }
    uint32_t seeds = 2000;
    if (const char* env = std::getenv("GPU_DIVIDE_SEEDS")) seeds = static_cast<uint32_t>(std::atoi(env));
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < seeds; ++i) {
        // Magnitudes spread over every width, so small divisors and numerators near them come up often.
        const auto spread = [&rng] {
            const uint32_t bits = rng() % 32;
            const auto value = static_cast<int32_t>(rng() >> (31 - bits) >> 1);
            return (rng() & 1) != 0 ? value : static_cast<int32_t>(0u - static_cast<uint32_t>(value));
        };
        const int32_t dx = spread();
        const int64_t dy = 1 + rng() % 600;
        ASSERT_EQ(gpu_detail::edgeStep(dx, dy), plainEdge(dx, dy)) << "case " << i << " dx " << dx << " dy " << dy;
        int32_t d = spread();
        if (d == 0) d = 1;
        const int32_t n = spread();
        ASSERT_EQ(gpu_detail::Divisor32(d).divide(n), plainDivide(n, d)) << "case " << i << ": " << n << " / " << d;
    }
}

TEST_F(RasterFixture, EqualRowsKeepTheirInputOrder) {
    PolyVertex v[3] = {vertex(9, 8, 1), vertex(3, 2, 2), vertex(7, 8, 3)};
    gpu_detail::flatTriangleUntextured(GPU, v, recordSpan0);
    EXPECT_EQ(v[0].u, 2);
    EXPECT_EQ(v[1].u, 1);
    EXPECT_EQ(v[2].u, 3);
}

TEST_F(RasterFixture, TextureStepsAndAFailedPerspectiveSetUp) {
    PolyVertex v[3] = {vertex(0, 0, 0), vertex(16, 0, 16), vertex(0, 16, 0)};
    g_spans.clear();
    g_perspective.clear();
    gpu_detail::flatTriangleTextured(GPU, v, false, recordSpan1);
    EXPECT_EQ(g_deltas.du_dx, 1u << 24);
    EXPECT_EQ(g_deltas.du_dy, 0u);
    // Integer area 256, float area 0: still drawn, affine.
    PolyVertex p[3] = {vertex(0, 0, 0), vertex(16, 0, 16), vertex(0, 16, 0)};
    for (auto& q : p)
        q.precise[0] = q.precise[1] = 0.0f;
    g_spans.clear();
    g_perspective.clear();
    gpu_detail::flatTriangleTextured(GPU, p, true, recordSpan1);
    EXPECT_EQ(g_spans.size(), 16u);
    for (bool flag : g_perspective)
        EXPECT_FALSE(flag);
}

// ---------------------------------------------------------------------------------------------------------
// The span pipeline

struct SpanFixture : RasterFixture {
    static IValues colour(uint32_t r, uint32_t g, uint32_t b) {
        IValues v{};
        v.r = r << 24 | 0x800000;
        v.g = g << 24 | 0x800000;
        v.b = b << 24 | 0x800000;
        return v;
    }
    // Direct (15-bit) texels of page 0: texel (u, v) is VRAM column u of row v.
    void directTexture() {
        SetTPage(&GPU, 2 << 7);
        GPU.TexPageY = 0;
        RecalcTexWindowStuff(&GPU);
    }
    static IDeltas unitU() {
        IDeltas d{};
        d.du_dx = 1u << 24;
        return d;
    }
};

TEST_F(SpanFixture, DrawTimeOfASevenPixelSpan) {
    const struct {
        const char* member;
        int32_t charge;
    } cases[] = {
        {"DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0", 7},      {"DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME1", 11},
        {"DrawTriangle_g0_t0_BMavg_TM0_MO0_ME0", 11},        {"DrawTriangle_g0_t0_BMaddq_TM0_MO0_ME1", 11},
        {"DrawTriangle_g0_t1_BMopaque_TM0_MO2_ME0", 14 + 8}, {"DrawTriangle_g0_t1_BMsub_TM1_MO2_ME1", 14}};
    const IDeltas d = unitU();
    for (const auto& c : cases) {
        const FlatRasterMember& m = flatMember(c.member);
        GPU.DrawTimeAvail = 0;
        if (m.textured)
            m.span1(&GPU, 10, 100, 107, colour(1, 2, 3), d, false);
        else
            m.span0(&GPU, 10, 100, 107, colour(1, 2, 3));
        // Texels 0-6 of the direct page span two cache blocks: 2 misses the first time, none after.
        EXPECT_EQ(GPU.DrawTimeAvail, -c.charge) << c.member;
    }
}

TEST_F(SpanFixture, ASpanWhoseWidthWrapsStaysInsideTheDrawingArea) {
    // Bounds nearly 2^31 columns from the start, 32-bit wrapped. The width and its left clip wrap in 32
    // bits; where the first column plus that width passes 2^31 the span still ends at the right edge of the
    // drawing area instead of running on through VRAM.
    const IValues white = colour(255, 255, 255);
    const struct {
        int32_t xs;
        uint32_t width; // x_bound - x_start, wrapped
        int32_t clipX0, clipX1;
        uint32_t drawn; // columns from clipX0 or xs, whichever is greater
    } cases[] = {
        {1000, 0x7FFFFFF0u, 0, 1010, 11}, // 1000 + the width passes 2^31: columns 1000-1010
        // The width less the 10 clipped wraps to 2^31 - 5, and 10 + that passes 2^31: columns 10-1023.
        {0, 0x80000005u, 10, 1023, 1014},
        // From -1 to 2^31 - 1: the width 2^31 wraps negative, less the 11 clipped it is 2^31 - 11 again.
        {-1, 0x80000000u, 10, 1023, 1014},
        {0, 0x80000005u, 0, 1023, 0}, // the width wraps below 0 and nothing is clipped: nothing
    };
    for (const auto& c : cases)
        for (const char* name : {"DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0", "DrawTriangle_g0_t0_BMsub_TM0_MO0_ME1"}) {
            const FlatRasterMember& m = flatMember(name);
            GPU.ClipX0 = c.clipX0;
            GPU.ClipX1 = c.clipX1;
            const uint32_t first = static_cast<uint32_t>(std::max(c.xs, c.clipX0));
            for (uint32_t x = 0; x < 1024; ++x) {
                vram(x, 70) = 0x0421;
                vram(x, 71) = 0x1234;
            }
            GPU.DrawTimeAvail = 0;
            m.span0(&GPU, 70, c.xs, static_cast<int32_t>(static_cast<uint32_t>(c.xs) + c.width), white);
            const std::string what = std::string(name) + ", start " + std::to_string(c.xs);
            for (uint32_t x = 0; x < 1024; ++x) {
                ASSERT_EQ(vram(x, 70) != 0x0421, x >= first && x < first + c.drawn) << what << ", column " << x;
                ASSERT_EQ(vram(x, 71), 0x1234) << what << ", column " << x;
            }
            const int32_t w = static_cast<int32_t>(c.drawn);
            EXPECT_EQ(GPU.DrawTimeAvail, m.blend != 0 || m.maskEval != 0 ? -(w + ((w + 1) >> 1)) : -w) << what;
        }
}

TEST_F(SpanFixture, ClippingDecidesWhatIsDrawnAndCharged) {
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0");
    const IValues white = colour(255, 255, 255);
    m.span0(&GPU, 3, 50, 50, white);
    m.span0(&GPU, 3, 50, 40, white);
    GPU.ClipX0 = 100;
    m.span0(&GPU, 3, 50, 100, white);
    EXPECT_EQ(GPU.DrawTimeAvail, 0);
    for (uint32_t x = 0; x < 1024; ++x)
        ASSERT_EQ(vram(x, 3), 0);
    GPU.ClipX0 = 0;
    m.span0(&GPU, 4, 0, 1024, white);
    EXPECT_EQ(GPU.DrawTimeAvail, -1024);
    for (uint32_t x = 0; x < 1024; ++x)
        ASSERT_EQ(vram(x, 4), 0x7FFF);
    // Columns wrap within 2048: a span starting at 2040 starts at -8.
    GPU.DrawTimeAvail = 0;
    m.span0(&GPU, 5, 2040, 2050, white);
    EXPECT_EQ(GPU.DrawTimeAvail, -2);
    EXPECT_EQ(vram(0, 5), 0x7FFF);
    EXPECT_EQ(vram(1, 5), 0x7FFF);
    EXPECT_EQ(vram(2, 5), 0);
}

TEST_F(SpanFixture, ATexturedSpanLeftOfTheAreaStartsWithTheTexelOfTheFirstDrawnColumn) {
    directTexture();
    for (uint32_t x = 0; x < 256; ++x)
        vram(x, 0) = static_cast<uint16_t>(x + 1);
    GPU.ClipX0 = 20;
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t1_BMopaque_TM0_MO2_ME0");
    m.span1(&GPU, 40, 10, 30, colour(128, 128, 128), unitU(), false);
    EXPECT_EQ(vram(20, 40), 21);
    EXPECT_EQ(vram(29, 40), 30);
    EXPECT_EQ(vram(19, 40), 0);
}

// The perspective path of a textured span, two columns at row 40: u = uw / invw + 0.5 clamped to the bounds
// (the lower first), the fraction dropped; invw at or below 1e-6, or a NaN, takes the affine coordinates. A
// NaN coordinate, which no integer holds, reads as column 0 rather than being converted undefined.
TEST_F(SpanFixture, ThePerspectivePathDividesClampsAndFallsBack) {
    directTexture();
    for (uint32_t x = 0; x < 256; ++x)
        vram(x, 0) = static_cast<uint16_t>(x + 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float invw, uw, minU, maxU;
        uint16_t texels[2]; // VRAM columns 0 and 1 of row 40
    } cases[] = {
        {"divided", 2.0f, 10.0f, 0.0f, 255.0f, {6, 7}},
        {"below the lower bound", 2.0f, 10.0f, 8.0f, 255.0f, {9, 9}},
        {"above the upper bound", 2.0f, 10.0f, 0.0f, 5.75f, {6, 6}},
        {"bounds crossed: the lower first", 2.0f, 10.0f, 9.0f, 4.0f, {10, 10}},
        {"1/w at the threshold: affine", 1e-6f, 10.0f, 0.0f, 255.0f, {4, 5}},
        {"1/w NaN: affine", nan, 10.0f, 0.0f, 255.0f, {4, 5}},
        {"u/w NaN: column 0", 2.0f, nan, 0.0f, 255.0f, {1, 1}},
    };
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t1_BMopaque_TM0_MO2_ME0");
    for (const auto& c : cases) {
        vram(0, 40) = vram(1, 40) = 0;
        IValues v = colour(128, 128, 128);
        v.u = 3u << 24;
        v.invw = c.invw;
        v.uw = c.uw;
        IDeltas d = unitU();
        d.duw_dx = 2.0f;
        d.min_u = c.minU;
        d.max_u = c.maxU;
        d.max_v = 255.0f;
        m.span1(&GPU, 40, 0, 2, v, d, true);
        EXPECT_EQ(vram(0, 40), c.texels[0]) << c.name;
        EXPECT_EQ(vram(1, 40), c.texels[1]) << c.name;
    }
}

TEST_F(SpanFixture, InterlacedRowsOfTheDisplayedFieldAreSkipped) {
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0");
    GPU.DisplayMode = 0x24;
    GPU.DisplayFB_YStart = 0;
    GPU.field_ram_readout = 1;
    GPU.dfe = 0;
    m.span0(&GPU, 11, 0, 5, colour(255, 0, 0));
    EXPECT_EQ(GPU.DrawTimeAvail, 0);
    EXPECT_EQ(vram(0, 11), 0);
    m.span0(&GPU, 12, 0, 5, colour(255, 0, 0));
    EXPECT_EQ(GPU.DrawTimeAvail, -5);
    EXPECT_EQ(vram(0, 12), 0x1F);
    GPU.dfe = 1;
    m.span0(&GPU, 13, 0, 5, colour(255, 0, 0));
    EXPECT_EQ(GPU.DrawTimeAvail, -10);
    // Both fields: a skipped-parity row in the displayed window draws uncharged; outside it, is skipped.
    GPU.dfe = 0;
    GPU.DisplayFB_YStart = 40; // window 40..511 and 0..7
    psx_gpu_rasterize_both_fields = 1;
    m.span0(&GPU, 41, 0, 5, colour(255, 0, 0));
    m.span0(&GPU, 21, 0, 5, colour(255, 0, 0));
    psx_gpu_rasterize_both_fields = 0;
    EXPECT_EQ(GPU.DrawTimeAvail, -10);
    EXPECT_EQ(vram(0, 41), 0x1F);
    EXPECT_EQ(vram(0, 21), 0);
}

TEST(FlatBlend, ChannelResults) {
    EXPECT_EQ(gpu_detail::blend<Blend::sub>(3, 10), 0u);
    EXPECT_EQ(gpu_detail::blend<Blend::add>(20, 20), 31u);
    EXPECT_EQ(gpu_detail::blend<Blend::addq>(30, 31), 31u);
    EXPECT_EQ(gpu_detail::blend<Blend::addq>(10, 7), 11u);
    EXPECT_EQ(gpu_detail::blend<Blend::avg>(31 << 10 | 31 << 5 | 31, 0), 15u << 10 | 15u << 5 | 15u);
    // No carry between channels.
    EXPECT_EQ(gpu_detail::blend<Blend::add>(31, 31 | 1 << 5), 31u | 1u << 5);
}

TEST_F(SpanFixture, UntexturedAverageOverWhiteThenTheMaskBits) {
    const FlatRasterMember& avg = flatMember("DrawTriangle_g0_t0_BMavg_TM0_MO0_ME0");
    vram(0, 0) = 0xFFFF;
    avg.span0(&GPU, 0, 0, 1, colour(0, 0, 0));
    EXPECT_EQ(vram(0, 0), 15 << 10 | 15 << 5 | 15);
    GPU.MaskSetOR = 0x8000;
    const FlatRasterMember& opaque = flatMember("DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME0");
    opaque.span0(&GPU, 1, 0, 4, colour(8, 8, 8));
    EXPECT_EQ(vram(2, 1), 0x8000 | 1 << 10 | 1 << 5 | 1);
    const FlatRasterMember& me1 = flatMember("DrawTriangle_g0_t0_BMopaque_TM0_MO0_ME1");
    me1.span0(&GPU, 1, 0, 4, colour(255, 255, 255));
    EXPECT_EQ(vram(2, 1), 0x8000 | 1 << 10 | 1 << 5 | 1);
}

struct ModulationCase {
    const char* member;
    uint16_t texel;
    uint16_t background;
    uint32_t colour;
    uint16_t written;
};

TEST_F(SpanFixture, ModulationBlendAndTransparency) {
    const ModulationCase cases[] = {
        {"DrawTriangle_g0_t1_BMopaque_TM1_MO2_ME0", 0x8000 | 12 << 10 | 7 << 5 | 3, 0, 128,
         0x8000 | 12 << 10 | 7 << 5 | 3},
        {"DrawTriangle_g0_t1_BMopaque_TM1_MO2_ME0", 31 | 16 << 5, 0, 255, 31 | 31 << 5},
        {"DrawTriangle_g0_t1_BMopaque_TM1_MO2_ME0", 0x8000 | 0x7FFF, 0x1234, 0, 0x8000},
        {"DrawTriangle_g0_t1_BMadd_TM1_MO2_ME0", 0x8000 | 0x7FFF, 5, 0, 0x8000 | 5},
        {"DrawTriangle_g0_t1_BMadd_TM0_MO2_ME0", 10, 20, 128, 10},
        {"DrawTriangle_g0_t1_BMadd_TM0_MO2_ME0", 0x8000 | 10, 20, 128, 0x8000 | 30},
        {"DrawTriangle_g0_t1_BMopaque_TM0_MO2_ME0", 0, 0x1234, 128, 0x1234},
    };
    directTexture();
    for (const auto& c : cases) {
        vram(0, 0) = c.texel;
        vram(0, 100) = c.background;
        InvalidateTexCache(&GPU);
        flatMember(c.member).span1(&GPU, 100, 0, 1, colour(c.colour, c.colour, c.colour), IDeltas{}, false);
        EXPECT_EQ(vram(0, 100), c.written) << c.member << " texel " << c.texel;
    }
}

TEST_F(SpanFixture, DitherOffsetsOfTheModulation) {
    // Channel 3 times colour 32: index 6; offset -4 at (0, 0) gives 0, offset 3 at row 1, column 2 gives 1.
    directTexture();
    vram(0, 0) = 3;
    GPU.dtd = 1;
    const FlatRasterMember& m = flatMember("DrawTriangle_g0_t1_BMopaque_TM1_MO2_ME0");
    m.span1(&GPU, 0, 0, 4, colour(32, 32, 32), IDeltas{}, false);
    m.span1(&GPU, 1, 0, 4, colour(32, 32, 32), IDeltas{}, false);
    EXPECT_EQ(vram(0, 0) & 0x1F, 0);
    EXPECT_EQ(vram(2, 1) & 0x1F, 1);
    GPU.dtd = 0;
    m.span1(&GPU, 1, 0, 4, colour(32, 32, 32), IDeltas{}, false);
    EXPECT_EQ(vram(2, 1) & 0x1F, 0); // neutral cell: 6 >> 3
}

// ---------------------------------------------------------------------------------------------------------
// CLUT loads

TEST_F(RasterFixture, ClutLoadsKeyChargeAndWrap) {
    for (uint32_t x = 0; x < 1024; ++x) {
        vram(x, 7) = static_cast<uint16_t>(x);
        vram(x, 511) = static_cast<uint16_t>(0x4000 | x);
    }
    const uint32_t word = 7 << 6 | 63; // row 7, columns from 1008
    RasterReference model;
    model.captureFrom(GPU);
    Update_CLUT_Cache_TM1(&GPU, word);
    model.loadClut8(word);
    EXPECT_EQ(GPU.DrawTimeAvail, -256);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10000u | word);
    EXPECT_EQ(GPU.CLUT_Cache[15], 1023);
    EXPECT_EQ(GPU.CLUT_Cache[16], 0);
    EXPECT_EQ(GPU.CLUT_Cache[255], 239);
    // Bit 15 is no part of the key: a hit; VRAM changed meanwhile is not seen.
    vram(1008, 7) = 0x7777;
    Update_CLUT_Cache_TM1(&GPU, word | 0x8000);
    model.loadClut8(word | 0x8000);
    EXPECT_EQ(GPU.DrawTimeAvail, -256);
    EXPECT_EQ(GPU.CLUT_Cache[0], 1008);
    // Then the 4-bit load of the same word draws from the entries the 8-bit load cached, as the console
    // does: no charge, the colour changed meanwhile not seen, the 4-bit key taken and entries 16-255 left;
    // a second 4-bit load, bit 15 set or not, hits; the 8-bit one after them loads again (256) and sees
    // both changed colours.
    model.vram[7 * 1024 + 1008] = 0x7777;
    Update_CLUT_Cache_TM0(&GPU, word);
    model.loadClut4(word);
    EXPECT_EQ(GPU.DrawTimeAvail, -256);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, word);
    EXPECT_EQ(GPU.CLUT_Cache[0], 1008);
    EXPECT_EQ(GPU.CLUT_Cache[15], 1023);
    EXPECT_EQ(GPU.CLUT_Cache[16], 0); // left from the 8-bit load
    vram(1009, 7) = 0x6666;
    model.vram[7 * 1024 + 1009] = 0x6666;
    Update_CLUT_Cache_TM0(&GPU, word | 0x8000);
    model.loadClut4(word | 0x8000);
    EXPECT_EQ(GPU.DrawTimeAvail, -256);
    EXPECT_EQ(GPU.CLUT_Cache[1], 1009);
    Update_CLUT_Cache_TM1(&GPU, word);
    model.loadClut8(word);
    EXPECT_EQ(GPU.DrawTimeAvail, -512);
    EXPECT_EQ(model.drawTime, 512);
    EXPECT_EQ(GPU.CLUT_Cache[0], 0x7777);
    EXPECT_EQ(GPU.CLUT_Cache[1], 0x6666);
    EXPECT_EQ(std::vector<uint16_t>(GPU.CLUT_Cache, GPU.CLUT_Cache + 256),
              std::vector<uint16_t>(model.clut, model.clut + 256));
    // Row 511; the clear-cache command empties the tag, so the same load charges again.
    Update_CLUT_Cache_TM0(&GPU, 511u << 6);
    EXPECT_EQ(GPU.CLUT_Cache[3], 0x4003);
    Command_ClearCache(&GPU, nullptr);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu);
    GPU.DrawTimeAvail = 0;
    Update_CLUT_Cache_TM0(&GPU, 511u << 6);
    EXPECT_EQ(GPU.DrawTimeAvail, -16);
}

// ---------------------------------------------------------------------------------------------------------
// Texel fetch

struct FetchCase {
    const char* name;
    uint32_t mode;
    uint32_t pageX, pageY; // texture page in halfwords / rows
    uint32_t u, v;
    uint32_t index, tag;
    uint32_t column; // halfword holding the texel
    uint32_t shift;  // of the texel within it
};

struct TexelFetch : RasterFixture, ::testing::WithParamInterface<FetchCase> {};

TEST_P(TexelFetch, WindowCacheSlotTagAndTexel) {
    const FetchCase& c = GetParam();
    SetTPage(&GPU, c.pageX / 64 | (c.pageY != 0 ? 0x10 : 0) | c.mode << 7);
    const uint32_t row = c.pageY + c.v;
    for (uint32_t k = 0; k < 4; ++k)
        vram((c.column & 0x3FC) + k, row) = static_cast<uint16_t>(0x1111 * (k + 1));
    vram(c.column, row) = 0xABCD;
    for (uint32_t i = 0; i < 256; ++i)
        GPU.CLUT_Cache[i] = static_cast<uint16_t>(0x100 + i);
    RasterReference model;
    model.captureFrom(GPU);
    uint16_t texel = 0;
    switch (c.mode) {
    case 0:
        texel = gpu_detail::fetchTexel<0>(GPU, c.u, c.v);
        break;
    case 1:
        texel = gpu_detail::fetchTexel<1>(GPU, c.u, c.v);
        break;
    default:
        texel = gpu_detail::fetchTexel<2>(GPU, c.u, c.v);
        break;
    }
    EXPECT_EQ(model.texel(static_cast<int>(c.mode), c.u, c.v), texel);
    EXPECT_EQ(GPU.TexCache[c.index].Tag, c.tag);
    EXPECT_EQ(model.texTag[c.index], c.tag);
    EXPECT_EQ(GPU.DrawTimeAvail, -4);
    const uint32_t raw = (0xABCDu >> c.shift) & (c.mode == 0 ? 0xF : c.mode == 1 ? 0xFF : 0xFFFF);
    EXPECT_EQ(texel, c.mode == 2 ? raw : 0x100 + raw);
    // The entry holds the block from its first column.
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(GPU.TexCache[c.index].Data[k], (c.column & 3) == k ? 0xABCD : 0x1111 * (k + 1));
    // Another page empties the cache, the entry filled here with it.
    SetTPage(&GPU, (c.pageX / 64 + 1) % 16 | (c.pageY != 0 ? 0x10 : 0) | c.mode << 7);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(GPU.TexCache[i].Tag, 0xFFFFFFFFu) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TexelFetch,
    ::testing::Values(
        FetchCase{"four_bit", 0, 640, 256, 37, 5, 22, 261u << 10 | 648, 649, 4},
        FetchCase{"four_bit_last_entries", 0, 640, 256, 37, 63, 254, 319u << 10 | 648, 649, 4},
        FetchCase{"eight_bit", 1, 640, 256, 37, 5, 44, 261u << 10 | 656, 658, 8},
        FetchCase{"eight_bit_wraps_at_1024", 1, 960, 0, 200, 3, (580 / 4 & 7) | 3 << 3, 3u << 10 | 36, 36, 0},
        FetchCase{"direct", 2, 64, 0, 10, 40, (74 / 4 & 7) | (40 & 31) << 3, 40u << 10 | 72, 74, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RasterFixture, SharedCacheEntriesMissEveryTimeAndTheWindowRepeats) {
    SetTPage(&GPU, 0); // 4-bit, page 0
    (void)gpu_detail::fetchTexel<0>(GPU, 0, 0);
    (void)gpu_detail::fetchTexel<0>(GPU, 0, 64);
    (void)gpu_detail::fetchTexel<0>(GPU, 0, 0);
    (void)gpu_detail::fetchTexel<0>(GPU, 1, 0);
    EXPECT_EQ(GPU.DrawTimeAvail, -12);
    // tww 31, twx 0: every u maps into 0-7.
    Command_TexWindow(&GPU, std::array<uint32_t, 1>{0xE2000000 | 31}.data());
    SetTPage(&GPU, 2 << 7);
    vram(3, 0) = 0x1234;
    vram(35, 0) = 0x4321;
    EXPECT_EQ(gpu_detail::fetchTexel<2>(GPU, 3 + 8 * 5, 0), 0x1234);
    EXPECT_EQ(gpu_detail::fetchTexel<2>(GPU, 35, 0), 0x1234);
}

// The events that empty the texture cache (the clear-cache command, the three VRAM transfers, GP1 reset) and
// two that do not (a fill and drawing, even over the cached texels, which are then fetched stale).
TEST_F(RasterFixture, WhatEmptiesTheTextureCache) {
    const struct {
        const char* name;
        std::vector<uint32_t> gp0Words;
        bool gp1Reset;
        bool empties;
    } cases[] = {
        {"clear cache", {0x01000000}, false, true},
        {"upload", {0xA0000000, xy(0, 300), xy(1, 1), 0}, false, true},
        {"download", {0xC0000000, xy(0, 300), xy(1, 1)}, false, true},
        {"copy", {0x80000000, xy(0, 300), xy(1, 300), xy(1, 1)}, false, true},
        {"GP1 reset", {}, true, true},
        {"fill", {0x0200FF00, xy(0, 0), xy(16, 1)}, false, false},
        {"flat triangle", {0x2000FF00, pos(0, 0), pos(16, 0), pos(0, 2)}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GPU_Power();
        GPU.ClipX1 = 1023;
        GPU.ClipY1 = 511;
        SetTPage(&GPU, 2 << 7); // direct texels of page 0: column u of row v
        vram(1, 0) = 0x1234;
        GPU.DrawTimeAvail = 0;
        ASSERT_EQ(gpu_detail::fetchTexel<2>(GPU, 1, 0), 0x1234);
        ASSERT_EQ(GPU.TexCache[0].Tag, 0u);
        zentrix_gpu_grant_drawtime();
        for (const uint32_t w : c.gp0Words)
            gp0(w);
        if (c.gp1Reset) gp1(0);
        if (c.gp0Words.size() == 3 && c.gp0Words[0] == 0xC0000000) (void)read();
        EXPECT_EQ(GPU.TexCache[0].Tag == 0xFFFFFFFFu, c.empties);
        if (!c.empties) {
            EXPECT_NE(vram(1, 0), 0x1234) << "drawn over";
            GPU.DrawTimeAvail = 0;
            EXPECT_EQ(gpu_detail::fetchTexel<2>(GPU, 1, 0), 0x1234) << "stale";
            EXPECT_EQ(GPU.DrawTimeAvail, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Perspective set-up

TEST(Perspective, RefusalThresholdStepsAndBounds) {
    IDeltas d{};
    d.min_u = 77.0f;
    PolyVertex a = vertex(0, 0, 10, 1), b = vertex(5, 5, 200, 2), c = vertex(10, 10, 50, 3);
    EXPECT_FALSE(CalcIDeltas_Persp(d, a, b, c));
    EXPECT_EQ(d.min_u, 77.0f);
    float model[10];
    EXPECT_FALSE(referencePerspective(a, b, c, model));
    // |d| exactly at the threshold is accepted, just under it refused.
    b.precise[0] = 1e-6f;
    b.precise[1] = 0.0f;
    a.precise[0] = a.precise[1] = 0.0f;
    c.precise[0] = 0.0f;
    c.precise[1] = 1.0f;
    EXPECT_TRUE(CalcIDeltas_Persp(d, a, b, c));
    b.precise[0] = std::nextafter(1e-6f, 0.0f);
    EXPECT_FALSE(CalcIDeltas_Persp(d, a, b, c));
    // w = 1 everywhere: no 1/w steps, the u/w steps are the affine gradients; bounds whatever the order.
    PolyVertex p = vertex(0, 0, 10, 0), q = vertex(16, 0, 200, 0), r = vertex(0, 16, 50, 16);
    ASSERT_TRUE(CalcIDeltas_Persp(d, p, q, r));
    EXPECT_EQ(d.dinvw_dx, 0.0f);
    EXPECT_EQ(d.dinvw_dy, 0.0f);
    EXPECT_FLOAT_EQ(d.duw_dx, 190.0f / 16.0f);
    EXPECT_FLOAT_EQ(d.dvw_dy, 1.0f);
    EXPECT_EQ(d.min_u, 10.0f);
    EXPECT_EQ(d.max_u, 200.0f);
    ASSERT_TRUE(referencePerspective(p, q, r, model));
    EXPECT_EQ(model[2], d.duw_dx);
    // Swapping two vertices keeps the steps up to rounding.
    IDeltas e{};
    ASSERT_TRUE(CalcIDeltas_Persp(e, q, p, r));
    EXPECT_FLOAT_EQ(e.duw_dx, d.duw_dx);
    EXPECT_FLOAT_EQ(e.duw_dy, d.duw_dy);
    // The threshold is the only refusal: a NaN area fails the comparison and goes on. The integer steps are
    // never touched, whatever the answer.
    IDeltas n{};
    n.du_dx = 0x12345678u;
    n.dv_dy = 0x9abcdef0u;
    PolyVertex nanA = p;
    nanA.precise[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(CalcIDeltas_Persp(n, nanA, q, r));
    EXPECT_TRUE(std::isnan(n.duw_dx));
    EXPECT_EQ(n.min_u, 10.0f);
    EXPECT_EQ(n.max_v, 16.0f);
    EXPECT_FALSE(CalcIDeltas_Persp(n, a, a, a));
    EXPECT_EQ(n.du_dx, 0x12345678u);
    EXPECT_EQ(n.dv_dy, 0x9abcdef0u);
}

// ---------------------------------------------------------------------------------------------------------
// Pixel trace

// The value is scanned as "%d,%d" into a member's statics: scanning stops at the first field that does not
// match, and a field not scanned keeps its static (here -2, 0 as a member starts, or 7, 7).
TEST(PixelTrace, TheValueIsScannedIntoTheMembersStatics) {
    const struct {
        const char* text; // null: the variable is absent
        gpu_detail::PixelTrace before;
        int32_t x, y;
    } cases[] = {{nullptr, {}, -1, 0},
                 {"12,34", {}, 12, 34},
                 {" 7 , 9", {}, 7, 0},
                 {"7, 9", {}, 7, 9},
                 {"5", {}, 5, 0},
                 {"5", {7, 7}, 5, 7},
                 {"abc", {}, -2, 0},
                 {"abc", {7, 7}, 7, 7},
                 {"-2,3", {}, -2, 3},
                 {"-5,3", {}, -5, 3},
                 {"99999999999,1", {}, -2, 0},
                 {"3,99999999999", {}, 3, 0},
                 {"+4,-2", {}, 4, -2}};
    for (const auto& c : cases) {
        if (c.text != nullptr)
            setenv("ZENTRIX_PIXTRACE", c.text, 1);
        else
            unsetenv("ZENTRIX_PIXTRACE");
        gpu_detail::PixelTrace t = c.before;
        gpu_detail::readPixelTrace(t);
        EXPECT_EQ(t.pt_tx, c.x) << (c.text ? c.text : "(absent)");
        EXPECT_EQ(t.pt_ty, c.y) << (c.text ? c.text : "(absent)");
    }
    unsetenv("ZENTRIX_PIXTRACE");
}

void drawTracedPixel() {
    GPU_Init(false, 0, 239, 0);
    GPU_Power();
    GPU.ClipX1 = 1023;
    GPU.ClipY1 = 511;
    GPU.dfe = 1;
    SetTPage(&GPU, 2 << 7);
    for (uint32_t x = 0; x < 16; ++x)
        GPU.GPURAM[x] = static_cast<uint16_t>(0x8000 | 10 << 10 | 20 << 5 | 30);
    IValues v{};
    v.r = 128u << 24;
    v.g = 64u << 24;
    v.b = 255u << 24;
    IDeltas d{};
    d.du_dx = 1u << 24;
    DrawSpan_g0_t1_BMadd_TM1_MO2_ME1(&GPU, 3, 0, 8, v, d, false);
    DrawSpan_g0_t1_BMadd_TM0_MO2_ME0(&GPU, 3, 0, 8, v, d, false); // raw members never trace
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(PixelTraceDeathTest, TheTracedPixelWritesItsLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ZENTRIX_PIXTRACE", "5,3", 1);
    EXPECT_EXIT(
        drawTracedPixel(), ::testing::ExitedWithCode(0),
        "^\\[pixtrace emu\\] \\(5,3\\) texel=AA9E vcol=\\(128,64,255\\) mod=CD5E out5=\\(30,10,19\\)\n$");
    unsetenv("ZENTRIX_PIXTRACE");
}

// Each modulated member reads the variable on its own, at its first pixel that reaches the trace point, and
// keeps what it read: a value whose first number does not scan is read again at the member's next pixel, an
// absent one turns that member's trace off for good, and a later value reaches only members that have not
// read yet. Texels 0 never reach the trace point.
void drawWithChangingSetting() {
    GPU_Init(false, 0, 239, 0);
    GPU_Power();
    GPU.ClipX1 = 1023;
    GPU.ClipY1 = 511;
    GPU.dfe = 1;
    SetTPage(&GPU, 2 << 7);
    for (uint32_t x = 0; x < 16; ++x)
        GPU.GPURAM[x] = static_cast<uint16_t>(x < 8 ? 0 : 0x8000 | 10 << 10 | 20 << 5 | 30);
    IValues v{};
    v.r = v.g = v.b = 128u << 24;
    IDeltas d{};
    d.du_dx = 1u << 24;
    const auto transparent = [&](auto member) { member(&GPU, 3, 0, 8, v, d, false); };
    const auto drawn = [&](auto member) {
        v.u = 8u << 24;
        member(&GPU, 3, 0, 8, v, d, false);
        v.u = 0;
    };
    const auto gouraud = [&](auto member) {
        v.u = 8u << 24;
        member(&GPU, 3, 0, 8, v, d);
        v.u = 0;
    };
    setenv("ZENTRIX_PIXTRACE", "abc", 1);
    drawn(DrawSpan_g0_t1_BMopaque_TM1_MO2_ME0); // scans nothing: not read yet
    std::fprintf(stderr, "-\n");
    setenv("ZENTRIX_PIXTRACE", "5,3", 1);
    transparent(DrawSpan_g0_t1_BMopaque_TM1_MO2_ME0); // no pixel reaches the trace point
    setenv("ZENTRIX_PIXTRACE", "6,3", 1);
    drawn(DrawSpan_g0_t1_BMopaque_TM1_MO2_ME0); // reads 6,3
    setenv("ZENTRIX_PIXTRACE", "5,3", 1);
    drawn(DrawSpan_g0_t1_BMopaque_TM1_MO2_ME0); // keeps 6,3
    drawn(DrawSpan_g0_t1_BMadd_TM1_MO2_ME1);      // reads 5,3
    gouraud(DrawSpan_g1_t1_BMopaque_TM1_MO2_ME0); // a gouraud member reads on its own too
    unsetenv("ZENTRIX_PIXTRACE");
    drawn(DrawSpan_g0_t1_BMsub_TM1_MO2_ME0); // absent: off
    setenv("ZENTRIX_PIXTRACE", "5,3", 1);
    drawn(DrawSpan_g0_t1_BMsub_TM1_MO2_ME0); // stays off
    drawn(DrawSpan_g0_t1_BMopaque_TM1_MO2_ME0);
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(PixelTraceDeathTest, EachMemberReadsTheSettingOnItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line5 = "\\[pixtrace emu\\] \\(5,3\\) texel=AA9E vcol=\\(128,128,128\\) mod=AA9E out5=\\(30,20,10\\)\n";
    const std::string line6 = "\\[pixtrace emu\\] \\(6,3\\) texel=AA9E vcol=\\(128,128,128\\) mod=AA9E out5=\\(30,20,10\\)\n";
    EXPECT_EXIT(drawWithChangingSetting(), ::testing::ExitedWithCode(0),
                "^-\n" + line6 + line6 + line5 + line5 + line6 + "$");
}

} // namespace
} // namespace gpu_test
