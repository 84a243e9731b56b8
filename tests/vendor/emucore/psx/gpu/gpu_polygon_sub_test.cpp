// The texture-coordinate routines of the polygon handlers.
#include "gpu_test_support.h"

#include "emucore/psx/gpu/gpu_polygon_sub.h"
#include "emucore/rhi/rhi_intf.h"

#include <algorithm>

namespace gpu_test {
namespace {

using PolygonSubTest = GpuFixture;

// Builds a vertex whose precise position starts out equal to its integer x and y, so later checks
// can compare the two. Coordinates u and v are signed here, which lets cases pass negative texels
// such as -5. Leaving w at 1.0 gives all vertices the same depth; a case that needs differing
// depths passes w for one vertex.
PolyVertex vertex(int32_t x, int32_t y, int32_t u, int32_t v, float w = 1.0f) {
    return PolyVertex{x, y, u, v, 128, 128, 128, {static_cast<float>(x), static_cast<float>(y), w}};
}

// One run of the offset calculation: the state placed in GPU before the call (inCmd and the start
// values) and the state expected after it. The table below is filled by position, so the field
// order here matters.
struct OffsetCase {
    const char* name;
    PolyVertex v[3];
    uint8_t inCmd;
    uint16_t startU, startV;
    uint8_t startAligned;
    uint16_t offsetU, offsetV;
    uint8_t aligned;
};

class TexelOffsetTest : public GpuFixture, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(TexelOffsetTest, FollowsTheGradients) {
    const OffsetCase& c = GetParam();
    GPU.InCmd = c.inCmd;
    GPU.UVOffsetU = c.startU;
    GPU.UVOffsetV = c.startV;
    GPU.UVAxisAligned = c.startAligned;
    // The parameter is const while the routine may rewrite vertices, so it works on a copy.
    PolyVertex v[3] = {c.v[0], c.v[1], c.v[2]};
    Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
    EXPECT_EQ(GPU.UVOffsetU, c.offsetU) << c.name;
    EXPECT_EQ(GPU.UVOffsetV, c.offsetV) << c.name;
    EXPECT_EQ(GPU.UVAxisAligned, c.aligned) << c.name;
}

// An offset of 1 is expected where a coordinate falls along one screen axis and stays constant
// along the other. In the first case u goes from 10 to 0 over ten columns and is the same ten rows
// down, so U gets 1. In the rotated mapping u also falls downwards, but it changes to the right as
// well, so both offsets stay 0 and the aligned flag is 0. Cases with nonzero start values show
// whether the start survives: with inCmd 0 it is cleared, with kInCmdQuadHalf an offset of 1
// remains even though u rises.
const OffsetCase kOffsetCases[] = {
    {"u falls to the right",
     {vertex(0, 0, 10, 0), vertex(10, 0, 0, 0), vertex(0, 10, 10, 10)},
     0,
     0,
     0,
     0,
     1,
     0,
     1},
    {"v falls downwards",
     {vertex(0, 0, 0, 10), vertex(10, 0, 10, 10), vertex(0, 10, 0, 0)},
     0,
     0,
     0,
     0,
     0,
     1,
     1},
    {"u rises to the right",
     {vertex(0, 0, 0, 0), vertex(10, 0, 10, 0), vertex(0, 10, 0, 10)},
     0,
     0,
     0,
     0,
     0,
     0,
     1},
    {"rotated mapping", {vertex(0, 0, 0, 0), vertex(10, 0, 5, 5), vertex(0, 10, -5, 5)}, 0, 0, 0, 0, 0, 0, 0},
    {"a triangle starts from 0",
     {vertex(0, 0, 0, 0), vertex(10, 0, 10, 0), vertex(0, 10, 0, 10)},
     0,
     1,
     1,
     1,
     0,
     0,
     1},
    {"a quad's second half keeps the first's",
     {vertex(0, 0, 0, 0), vertex(10, 0, 10, 0), vertex(0, 10, 0, 10)},
     kInCmdQuadHalf,
     1,
     0,
     0,
     1,
     0,
     1},
    {"different w stores the start values",
     {vertex(0, 0, 10, 0), vertex(10, 0, 0, 0, 2.0f), vertex(0, 10, 10, 10)},
     kInCmdQuadHalf,
     0,
     1,
     0,
     0,
     1,
     0},
    {"no screen area",
     {vertex(0, 0, 10, 0), vertex(5, 5, 0, 0), vertex(10, 10, 10, 10)},
     0,
     1,
     1,
     1,
     0,
     0,
     0},
    {"no texture area",
     {vertex(0, 0, 0, 0), vertex(10, 0, 5, 5), vertex(0, 10, 10, 10)},
     0,
     0,
     0,
     0,
     0,
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Triangles, TexelOffsetTest, ::testing::ValuesIn(kOffsetCases));

TEST_F(PolygonSubTest, OneRowHighTriangleSamplesTheRowAbove) {
    // Upper row v 5, lower row one below with v falling: both lower vertices end at 4.
    PolyVertex a[3] = {vertex(0, 0, 0, 5), vertex(0, 1, 0, 3), vertex(10, 1, 10, 3)};
    // The upper row has v 5 and the lower row 3, one screen row below. The lower vertices are set
    // to 5 - 1 = 4, in the caller's array, while u and the positions stay as they were.
    Calc_UVOffsets_Adjust_Verts(&GPU, a, 3);
    EXPECT_EQ(a[0].v, 5);
    EXPECT_EQ(a[1].v, 4);
    EXPECT_EQ(a[2].v, 4);
    EXPECT_EQ(a[1].u, 0);
    EXPECT_EQ(a[2].x, 10);

    // Here two vertices lie on the upper row and one on the lower, so just the single lower vertex
    // changes.
    PolyVertex b[3] = {vertex(0, 0, 0, 5), vertex(10, 0, 10, 5), vertex(0, 1, 0, 3)};
    Calc_UVOffsets_Adjust_Verts(&GPU, b, 3);
    EXPECT_EQ(b[0].v, 5);
    EXPECT_EQ(b[1].v, 5);
    EXPECT_EQ(b[2].v, 4);

    // The rows are found from y and not from the vertex order: the last vertex has the smallest y.
    PolyVertex c[3] = {vertex(0, 7, 0, 0), vertex(10, 7, 10, 0), vertex(0, 6, 0, 2)};
    Calc_UVOffsets_Adjust_Verts(&GPU, c, 3); // the upper row is vertex 2: v 2, the lower row v 0 -> 1
    EXPECT_EQ(c[0].v, 1);
    EXPECT_EQ(c[1].v, 1);

    // The adjusted value must not wrap at zero: 0 - 1 has to come out as -1.
    PolyVertex d[3] = {vertex(0, 0, 0, 0), vertex(0, 1, 0, -2), vertex(10, 1, 10, -2)};
    Calc_UVOffsets_Adjust_Verts(&GPU, d, 3);
    EXPECT_EQ(d[1].v, -1) << "signed: one below an upper v of 0";

    PolyVertex tall[3] = {vertex(0, 0, 0, 5), vertex(0, 2, 0, 3), vertex(10, 2, 10, 3)};
    Calc_UVOffsets_Adjust_Verts(&GPU, tall, 3);
    EXPECT_EQ(tall[1].v, 3) << "two rows high: unchanged";

    PolyVertex rising[3] = {vertex(0, 0, 0, 3), vertex(0, 1, 0, 5), vertex(10, 1, 10, 5)};
    Calc_UVOffsets_Adjust_Verts(&GPU, rising, 3);
    EXPECT_EQ(rising[1].v, 5) << "v rising downwards: unchanged";
}

// A renderer of type 2 drawing at native resolution places its texels itself: for it the offsets keep their
// starting values, while the axis-aligned flag and the one-row fix stand as for every other renderer.
TEST_F(PolygonSubTest, TexelOffsetsKeepTheirStartForARendererOfTypeTwoAtNativeResolution) {
    // The renderer type and the upscale shift are set outside the GPU state. The destructor puts
    // both back to 0 however the test is left, so the values of the last case do not leak into
    // later tests.
    struct Restore {
        ~Restore() {
            rhi_type = 0;
            psx_gpu_upscale_shift_hw = 0;
        }
    } restore;
    // The vertices used below would give both offsets 1 by their gradients. An expected 0
    // therefore proves that the gradients were ignored, and the type 2 row with a shift of 1 shows
    // that upscaling brings them back. The two quad-half rows start from 1 and from 0 to show that
    // the start value itself is kept, not a fixed result.
    const struct {
        int32_t type;
        uint8_t upscaleHw;
        uint8_t inCmd;
        uint16_t start, expected;
    } cases[] = {
        {0, 0, 0, 0, 1},
        {1, 0, 0, 0, 1},
        {2, 1, 0, 0, 1},
        {2, 0, 0, 0, 0},
        {2, 0, kInCmdQuadHalf, 1, 1},
        {2, 0, kInCmdQuadHalf, 0, 0},
    };
    for (const auto& c : cases) {
        rhi_type = c.type;
        psx_gpu_upscale_shift_hw = c.upscaleHw;
        GPU.InCmd = c.inCmd;
        GPU.UVOffsetU = GPU.UVOffsetV = c.start;
        // Cleared in each round so that the 1 checked below must come from this call and not from
        // the previous case.
        GPU.UVAxisAligned = 0;
        // u falls to the right and v downwards, each constant along the other axis.
        PolyVertex v[3] = {vertex(0, 0, 10, 10), vertex(10, 0, 0, 10), vertex(0, 10, 10, 0)};
        Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
        // The shift is a uint8_t, which a stream would print as a character, hence the conversion
        // to int.
        EXPECT_EQ(GPU.UVOffsetU, c.expected) << "type " << c.type << ", hw " << int{c.upscaleHw};
        EXPECT_EQ(GPU.UVOffsetV, c.expected) << "type " << c.type << ", hw " << int{c.upscaleHw};
        EXPECT_EQ(GPU.UVAxisAligned, 1);

        // The case may have left the quad-half state set; the one-row triangle is run as a
        // separate primitive.
        GPU.InCmd = kInCmdNone;
        PolyVertex row[3] = {vertex(0, 0, 0, 5), vertex(0, 1, 0, 3), vertex(10, 1, 10, 3)};
        Calc_UVOffsets_Adjust_Verts(&GPU, row, 3);
        EXPECT_EQ(row[1].v, 4) << "type " << c.type;
        EXPECT_EQ(row[2].v, 4) << "type " << c.type;
    }
}

// The input triangle covers half of a one-row strip. The output triangle has the pair's other
// vertex moved to the far end, so the two together cover the strip: (5,10), (5,11), (20,11) is
// completed by (5,10), (20,10), (20,11).
TEST_F(PolygonSubTest, FindLineCompletesAThinTriangleIntoALine) {
    // Vertices 0 and 1 share their texel and stand one row apart; vertex 1 shares its row with vertex 2.
    const PolyVertex down[3] = {vertex(5, 10, 1, 2), vertex(5, 11, 1, 2), vertex(20, 11, 9, 9)};
    PolyVertex out[3] = {};
    ASSERT_TRUE(Hack_FindLine(&GPU, down, out));
    EXPECT_EQ(out[0].y, 10);
    EXPECT_EQ(out[2].x, 20);
    EXPECT_EQ(out[1].x, 20) << "the third vertex moved onto the other row";
    EXPECT_EQ(out[1].y, 10);
    EXPECT_EQ(out[1].precise[1], 10.0f);
    EXPECT_EQ(out[1].u, 9);
    EXPECT_EQ(down[1].y, 11) << "the input is not changed";

    // The same with rows and columns exchanged: vertices 0 and 1 are one column apart and vertex 1
    // shares column 6 with vertex 2, so vertex 1 moves to column 5 on row 30.
    const PolyVertex across[3] = {vertex(5, 10, 1, 2), vertex(6, 10, 1, 2), vertex(6, 30, 9, 9)};
    ASSERT_TRUE(Hack_FindLine(&GPU, across, out));
    EXPECT_EQ(out[1].x, 5);
    EXPECT_EQ(out[1].y, 30);
    EXPECT_EQ(out[1].precise[0], 5.0f);

    // Two refusals share this zeroed array: a pair two rows apart, and a pair with equal texels
    // but different w. Its first x must still be 0 afterwards, where a written record would have
    // put 5.
    PolyVertex unchanged[3] = {};
    const PolyVertex apart[3] = {vertex(5, 10, 1, 2), vertex(5, 12, 1, 2), vertex(20, 12, 9, 9)};
    EXPECT_FALSE(Hack_FindLine(&GPU, apart, unchanged));
    const PolyVertex depths[3] = {vertex(5, 10, 1, 2), vertex(5, 11, 1, 2, 2.0f), vertex(20, 11, 9, 9)};
    EXPECT_FALSE(Hack_FindLine(&GPU, depths, unchanged));
    EXPECT_EQ(unchanged[0].x, 0);
}

TEST_F(PolygonSubTest, ForceLineCopiesTexelsAlongTheLine) {
    // Unlike Hack_FindLine, this routine accepts a pair with different texels and writes to its
    // input. Vertex 2 lies on row 10 with vertex 0, so vertex 1 takes vertex 0's texel (1,1), and
    // the output moves vertex 0 to (20,11). The output's vertex 1 already carries the copied
    // texel.
    PolyVertex r[3] = {vertex(5, 10, 1, 1), vertex(5, 11, 3, 3), vertex(20, 10, 7, 7)};
    PolyVertex out[3] = {};
    ASSERT_TRUE(Hack_ForceLine(&GPU, r, out));
    EXPECT_EQ(r[1].u, 1) << "vertex 1 takes vertex 0's texel";
    EXPECT_EQ(r[1].v, 1);
    EXPECT_EQ(out[0].x, 20);
    EXPECT_EQ(out[0].y, 11);
    EXPECT_EQ(out[1].u, 1);
    EXPECT_EQ(out[2].y, 10);

    PolyVertex noPair[3] = {vertex(5, 10, 1, 1), vertex(6, 11, 3, 3), vertex(20, 10, 7, 7)};
    EXPECT_FALSE(Hack_ForceLine(&GPU, noPair, out));
}

// Both hacks case by case: which vertex moves, which texels are copied in the input, and when they find no
// line. A record here is x, y, u, v; the precise position of every output record must move with its x and y.
struct LineHackCase {
    const char* name;
    // Selects the routine under test: true runs Hack_ForceLine, false runs Hack_FindLine.
    bool force;
    int32_t in[3][4];
    bool found;
    int32_t out[3][4];      // when found
    int32_t inAfter[3][4];  // the input records afterwards
};

// The third vertex decides which of the pair moves. In the first case it shares row 10 with vertex
// 0, so vertex 0 goes to (20,11) and vertex 1 stays. In the column case the pair shares column 5
// and the third vertex is one column away on row 10: it takes vertex 0's texel (1,1), and vertex 0
// moves to (6,20) with vertex 1's texel (3,3). Cases without a line leave the output empty, as it
// is not compared.
const LineHackCase kLineHackCases[] = {
    {"find: rows, the completing vertex is a", false,
     {{5, 10, 1, 2}, {5, 11, 1, 2}, {20, 10, 9, 9}}, true,
     {{20, 11, 9, 9}, {5, 11, 1, 2}, {20, 10, 9, 9}},
     {{5, 10, 1, 2}, {5, 11, 1, 2}, {20, 10, 9, 9}}},
    {"find: the second pair", false,
     {{20, 10, 9, 9}, {5, 10, 1, 2}, {5, 11, 1, 2}}, true,
     {{20, 10, 9, 9}, {20, 11, 9, 9}, {5, 11, 1, 2}},
     {{20, 10, 9, 9}, {5, 10, 1, 2}, {5, 11, 1, 2}}},
    {"find: a pair whose third vertex shares neither row", false,
     {{5, 10, 1, 2}, {5, 11, 1, 2}, {20, 30, 9, 9}}, false, {},
     {{5, 10, 1, 2}, {5, 11, 1, 2}, {20, 30, 9, 9}}},
    {"find: equal texels, neither one row nor one column apart", false,
     {{5, 10, 1, 2}, {6, 11, 1, 2}, {20, 10, 9, 9}}, false, {},
     {{5, 10, 1, 2}, {6, 11, 1, 2}, {20, 10, 9, 9}}},
    {"force: rows, the texel-giving vertex is b", true,
     {{5, 10, 1, 1}, {5, 11, 3, 3}, {20, 11, 7, 7}}, true,
     {{5, 10, 3, 3}, {20, 10, 7, 7}, {20, 11, 7, 7}},
     {{5, 10, 3, 3}, {5, 11, 3, 3}, {20, 11, 7, 7}}},
    {"force: columns, the third vertex takes the texel", true,
     {{5, 10, 1, 1}, {5, 20, 3, 3}, {6, 10, 7, 7}}, true,
     {{6, 20, 3, 3}, {5, 20, 3, 3}, {6, 10, 1, 1}},
     {{5, 10, 1, 1}, {5, 20, 3, 3}, {6, 10, 1, 1}}},
    {"force: the second pair", true,
     {{20, 10, 7, 7}, {5, 10, 1, 1}, {5, 11, 3, 3}}, true,
     {{20, 10, 7, 7}, {20, 11, 7, 7}, {5, 11, 1, 1}},
     {{20, 10, 7, 7}, {5, 10, 1, 1}, {5, 11, 1, 1}}},
    {"force: a pair whose third vertex shares neither row", true,
     {{5, 10, 1, 1}, {5, 11, 3, 3}, {20, 30, 7, 7}}, false, {},
     {{5, 10, 1, 1}, {5, 11, 3, 3}, {20, 30, 7, 7}}},
    {"force: a pair neither one row apart nor one column from the third", true,
     {{5, 10, 1, 1}, {5, 20, 3, 3}, {9, 10, 7, 7}}, false, {},
     {{5, 10, 1, 1}, {5, 20, 3, 3}, {9, 10, 7, 7}}},
};

TEST_F(PolygonSubTest, LineHacksCaseByCase) {
    for (const LineHackCase& c : kLineHackCases) {
        PolyVertex in[3];
        for (int i = 0; i < 3; ++i)
            in[i] = vertex(c.in[i][0], c.in[i][1], c.in[i][2], c.in[i][3]);
        PolyVertex out[3] = {};
        const bool found = c.force ? Hack_ForceLine(&GPU, in, out) : Hack_FindLine(&GPU, in, out);
        // A wrong result ends the test here, because the output comparison below makes sense only
        // when both sides agree on whether a line was found.
        ASSERT_EQ(found, c.found) << c.name;
        for (int i = 0; i < 3; ++i) {
            const int32_t after[4] = {in[i].x, in[i].y, in[i].u, in[i].v};
            // Compared before the found check, so a refused triangle is also shown to keep its
            // positions and texels.
            EXPECT_TRUE(std::equal(after, after + 4, c.inAfter[i])) << c.name << ": input " << i;
            if (!found) continue;
            const int32_t got[4] = {out[i].x, out[i].y, out[i].u, out[i].v};
            EXPECT_TRUE(std::equal(got, got + 4, c.out[i]))
                << c.name << ": output " << i << " " << got[0] << "," << got[1] << " " << got[2] << "," << got[3];
            // A moved vertex that kept its old precise position would fail here, for example x 20
            // beside a precise 5.0. The small whole numbers used are exact as floats, so plain
            // equality is enough.
            EXPECT_EQ(out[i].precise[0], static_cast<float>(out[i].x)) << c.name << ": output " << i;
            EXPECT_EQ(out[i].precise[1], static_cast<float>(out[i].y)) << c.name << ": output " << i;
        }
    }
}

TEST_F(PolygonSubTest, TextureCoordinateBounds) {
    PolyVertex v[3] = {vertex(0, 0, 0x10, 0x20), vertex(0, 0, 0x30, 0x05), vertex(0, 0, 0x18, 0x40)};
    // The empty range is inverted, minimum 0xFFFF and maximum 0, so the first vertex added
    // replaces both ends.
    Reset_UVLimits(&GPU);
    EXPECT_EQ(GPU.uvMinU, 0xFFFF);
    EXPECT_EQ(GPU.uvMaxU, 0);
    Extend_UVLimits(&GPU, v, 3);
    EXPECT_EQ(GPU.uvMinU, 0x10);
    EXPECT_EQ(GPU.uvMaxV, 0x40);
    // The offsets and the flag are set by hand to test the last step apart from the gradient
    // calculation. Finalising adds the offset to both ends and then, when axis aligned, takes one
    // off the maximum: u becomes 0x10 + 1 = 0x11 and 0x30 + 1 - 1 = 0x30, v keeps 0x05 and ends at
    // 0x40 - 1 = 0x3F.
    GPU.UVOffsetU = 1;
    GPU.UVOffsetV = 0;
    GPU.UVAxisAligned = 1;
    Finalise_UVLimits(&GPU);
    EXPECT_EQ(GPU.uvMinU, 0x11);
    EXPECT_EQ(GPU.uvMaxU, 0x30); // 0x31 lowered by one, axis aligned
    EXPECT_EQ(GPU.uvMinV, 0x05);
    EXPECT_EQ(GPU.uvMaxV, 0x3F);

    // A maximum that shares its high byte with its minimum keeps only the low byte.
    PolyVertex wide[2] = {vertex(0, 0, 0x1F0, 0), vertex(0, 0, 0x1F8, 0)};
    // Without this reset the old minimum 0x11 would remain, and its high byte differs from that of
    // 0x1F8.
    Reset_UVLimits(&GPU);
    Extend_UVLimits(&GPU, wide, 2);
    GPU.UVOffsetU = 0;
    // With the flag still set the maximum would also be lowered by one, hiding the plain 0x1F8 to
    // 0xF8 step.
    GPU.UVAxisAligned = 0;
    Finalise_UVLimits(&GPU);
    EXPECT_EQ(GPU.uvMaxU, 0xF8);

    gp0(0xE2000001); // a texture window is on
    // The same vertices as at the start now give the full range, 0 to 0xFFFF on both axes: with a
    // window on, their own bounds are replaced when finalising.
    Reset_UVLimits(&GPU);
    Extend_UVLimits(&GPU, v, 3);
    Finalise_UVLimits(&GPU);
    EXPECT_EQ(GPU.uvMinU, 0);
    EXPECT_EQ(GPU.uvMinV, 0);
    EXPECT_EQ(GPU.uvMaxU, 0xFFFF);
    EXPECT_EQ(GPU.uvMaxV, 0xFFFF);
}

} // namespace
} // namespace gpu_test
