// The record planner as case tables: batching and model ids, triangle, line and sprite quads, fills,
// copies and uploads, canvases with their margins and crop bands, read-back placement, the refusals of
// records that would make a shader read past its buffers, and the size caps.
#include "psx/gpu/record_raster_builder.h"
#include "psx/gpu/record_raster_setup.h"
#include "psx/platform/blob_codec.h"

#include "log_capture.h"
#include "record_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace psx::gpu;
using psx::present::DepthMark;
using psx::present::DepthTest;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordEntry;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;

// Builds a polygon by appending points in order; vertexCount serves as the write index, so the
// loop relies on a fresh DrawPrimitive starting at 0. The tests pass two to four points. The clip
// spans all of VRAM, so a test that needs a narrower one sets drawState afterwards.
DrawPrimitive polygon(std::initializer_list<std::pair<std::int32_t, std::int32_t>> points) {
    DrawPrimitive p;
    p.kind = 0;
    p.drawState = wholeVramArea();
    for (auto [x, y] : points) {
        p.vertices[static_cast<std::size_t>(p.vertexCount)].x = x;
        p.vertices[static_cast<std::size_t>(p.vertexCount)].y = y;
        ++p.vertexCount;
    }
    return p;
}

// Takes polygon's vertex filling and clip and only changes the kind, so a line has exactly two
// vertices and its first point is vertex 0, whose colour a flat line uses.
DrawPrimitive line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    DrawPrimitive p = polygon({{x0, y0}, {x1, y1}});
    p.kind = 1;
    return p;
}

// A canvas over VRAM from the origin, with room for margins and the margins in use.
RecordCanvas canvas(std::int32_t x1, std::int32_t y1, std::int32_t capacity, std::int32_t left = 0,
                    std::int32_t right = 0) {
    RecordCanvas c;
    c.x0 = 0;
    c.y0 = 0;
    c.x1 = x1;
    c.y1 = y1;
    // The capacity is room set aside on each side, and the picture starts after it: with a
    // capacity of 64, picture column 0 is canvas column 64. The margins in use may be smaller than
    // the capacity.
    c.marginCapacity = capacity;
    c.marginLeft = left;
    c.marginRight = right;
    return c;
}

FrameRecord record(std::vector<RecordEntry> entries) {
    FrameRecord r;
    // The number is fixed because the log test expects the text "record 7".
    r.sequence = 7;
    r.entries = std::move(entries);
    return r;
}

// The kind sits in the low byte of word 0. The higher bits carry flags, texture depth and
// depth-test bits, so comparing the whole word with a kind would fail as soon as one of them is
// set.
std::uint32_t kindOf(const RecordOp& op) {
    return op[0] & 0xFF;
}

// Keeps one planner across calls, so state that outlives a plan, such as the depth parity, carries
// over from call to call. Tests that need a clean start make a new Planned for each case.
struct Planned {
    RecordPlanner planner;
    // Points at the most recent plan and is null until the first call. The plan is referred to,
    // not copied, so finish reading one result before planning the next record.
    const RecordRasterPlan* plan = nullptr;
    const RecordRasterPlan& operator()(const FrameRecord& r, int scale = 1, std::span<const RecordCanvas> canvases = {},
                                       const DepthTest* depth = nullptr) {
        // Passes no earlier read-back and does not allow new ones. Tests of read-backs therefore
        // call planner.plan themselves.
        plan = &planner.plan(r, scale, canvases, std::nullopt, false, depth);
        return *plan;
    }
};

// --- Batching ------------------------------------------------------------------------------------------

TEST(RecordPlan, BatchesSplitOnlyWhereALaterOpSeesAnEarlierWrite) {
    // The channel is on only for the empty record below, whose one summary line is matched in
    // full; it is switched off again before the case table runs.
    tallow::enable_channel("record_plan", true);
    LogCapture log;
    Planned plan;
    {
        const auto& p = plan(record({}));
        EXPECT_TRUE(p.ops.empty());
        EXPECT_TRUE(p.batches.empty());
        EXPECT_EQ(log.count("record 7 scale 1: 0 ops, 0 quads, 0 batches, 0 depth groups, 0 lines"), 1u);
    }
    tallow::enable_channel("record_plan", false);

    // Covers columns and rows 10 to 29, which is the write that the later texture read of (0..15,
    // 0..15) runs into.
    DrawPrimitive opaque = spriteRecord(10, 10, 20, 20);
    DrawPrimitive blended = opaque;
    // Blending needs the pixels already in the target, so a blended op reads what it covers. That
    // is what makes it split from an earlier write, where an opaque one can share the batch.
    blended.semiTransparent = true;
    DrawPrimitive textured = spriteRecord(100, 100, 16, 16);
    textured.textured = true;
    textured.vertices[0].u = 0;
    textured.vertices[0].v = 0;
    textured.drawState.pageX = 0;
    textured.drawState.pageY = 0; // reads VRAM (0..15, 0..15): overlaps the sprite at (10, 10)
    DrawPrimitive texturedElsewhere = textured;
    // Moves the texture read to column 512 onwards, where nothing in these records writes, so the
    // same sprite no longer needs a new batch.
    texturedElsewhere.drawState.pageX = 512;
    DrawPrimitive outside = spriteRecord(10, 10, 20, 20);
    // The clip starts at column 500 while the sprite ends at 30, so nothing is left to draw and no
    // op is planned.
    outside.drawState.areaX0 = 500;
    outside.drawState.areaX1 = 600;
    // Triangles: the lower-left half of (40, 40)-(80, 80), one far to the right, and blended ones over the
    // first, in the empty upper-right half of its box, and over the far one.
    const DrawPrimitive lowerLeft = polygon({{40, 40}, {40, 80}, {80, 80}});
    // Separates the writes of one batch into two distant places, so that a check against one box
    // around both would report overlaps that do not exist.
    const DrawPrimitive farRight = polygon({{200, 40}, {200, 80}, {240, 80}});
    DrawPrimitive blendedOver = polygon({{42, 60}, {42, 78}, {60, 78}});
    blendedOver.semiTransparent = true;
    // Its long edge runs along y = x - 10, while the first triangle fills only x <= y. The two
    // boxes overlap but no pixel is shared, so a split here would mean that boxes alone were
    // compared.
    DrawPrimitive blendedInGap = polygon({{50, 40}, {80, 40}, {80, 70}});
    blendedInGap.semiTransparent = true;
    // At row 78 it spans columns 205 to 215, where the far triangle fills 200 to 238, so this one
    // must see an earlier write.
    DrawPrimitive blendedFar = polygon({{205, 70}, {205, 78}, {215, 78}});
    blendedFar.semiTransparent = true;
    // Blended lines: across the filled lower-left half of the first triangle, and along its empty upper
    // right, each pixel tested against the triangle's rows.
    DrawPrimitive blendedLineOver = line(42, 70, 60, 70);
    blendedLineOver.semiTransparent = true;
    // On row 42 the first triangle reaches only to about column 42, and the line starts at 50, so
    // it shares the batch although it lies inside the triangle's box.
    DrawPrimitive blendedLineInGap = line(50, 42, 78, 42);
    blendedLineInGap.semiTransparent = true;
    // In its case blendedOver has already closed the batch that holds the first triangle. This one
    // overlaps only that closed batch, so it joins the open one: three ops, two batches.
    DrawPrimitive blendedCorner = polygon({{70, 76}, {70, 79}, {79, 79}}); // over the first, not blendedOver
    blendedCorner.semiTransparent = true;
    DrawPrimitive texturedOverTriangle = textured;
    texturedOverTriangle.vertices[0].u = 50;
    texturedOverTriangle.vertices[0].v = 70; // reads VRAM (50..65, 70..85)

    // The ops and batches fields are the expected totals for the whole record. A split shows only
    // in the batch count; the op count tells whether each entry was planned at all.
    struct Case {
        const char* name;
        std::vector<RecordEntry> entries;
        std::size_t ops, batches;
    } cases[] = {
        {"opaque twice", {opaque, opaque}, 2, 1},
        {"semi-transparent twice", {blended, blended}, 2, 2},
        {"texture over an earlier write", {opaque, textured}, 2, 2},
        {"texture elsewhere", {opaque, texturedElsewhere}, 2, 1},
        {"outside every clip", {outside}, 0, 0},
        {"blended triangle over an earlier one", {lowerLeft, farRight, blendedOver}, 3, 2},
        {"blended triangle in the gap of an earlier one", {lowerLeft, farRight, blendedInGap}, 3, 1},
        {"blended triangle in the gap, then over the far one", {lowerLeft, farRight, blendedInGap, blendedFar}, 4, 2},
        {"texture over an earlier triangle", {farRight, lowerLeft, texturedOverTriangle}, 3, 2},
        {"blended line over an earlier triangle", {lowerLeft, farRight, blendedLineOver}, 3, 2},
        {"blended line in the gap of an earlier triangle", {lowerLeft, farRight, blendedLineInGap}, 3, 1},
        {"texture elsewhere after a triangle, then a blended line in its gap",
         {lowerLeft, texturedElsewhere, blendedLineInGap},
         3,
         1},
        {"a batch closed, then a blended triangle where only the closed batch wrote",
         {lowerLeft, blendedOver, blendedCorner},
         3,
         2},
    };
    // All cases go through one planner, so a batch or written area left over from one record would
    // change the counts of the next.
    for (const Case& c : cases) {
        const auto& p = plan(record(c.entries));
        EXPECT_EQ(p.ops.size(), c.ops) << c.name;
        EXPECT_EQ(p.batches.size(), c.batches) << c.name;
        EXPECT_TRUE(p.complete) << c.name;
    }
    // Quad ranges are half-open and follow on from each other: batch 0 holds quad 0 as 0..1 and
    // batch 1 starts at 1. The dirty box is half-open too, 10 to 30 for a sprite 20 wide.
    const auto& p = plan(record({opaque, blended}));
    ASSERT_EQ(p.batches.size(), 2u);
    EXPECT_EQ(p.batches[0].planes[0].firstQuad, 0u);
    EXPECT_EQ(p.batches[0].planes[0].endQuad, 1u);
    EXPECT_EQ(p.batches[0].planes[0].dirty.x0, 10);
    EXPECT_EQ(p.batches[0].planes[0].dirty.x1, 30);
    EXPECT_EQ(p.batches[1].planes[0].firstQuad, 1u);
}

TEST(RecordPlan, ModelIdsCycleThroughOneToOneHundredTwentySeven) {
    RecordPlanner::Builder b;
    // The keys are 10, 20 up to 1270, so an id has to come from the order of first use and not
    // from the key's value. Ids start at 1; 0 is not handed out.
    for (std::uint32_t key = 1; key <= 127; ++key)
        EXPECT_EQ(b.modelId(key * 10), key);
    // After 127 the count goes back to 1 and skips 0. From here keys 10 and 1280 share id 1, so an
    // equal id does not prove an equal key.
    EXPECT_EQ(b.modelId(1280), 1u) << "the 128th distinct key";
    EXPECT_EQ(b.modelId(10), 1u) << "a known key keeps its id";
    EXPECT_EQ(b.modelId(20), 2u);
}

// Gradients divide by a triangle's denominator as doubles while the operands lie below 2^52 in magnitude,
// and as integers past that: every quotient must be the one the / operator gives, also right beside exact
// multiples, at the edge of the exact range and past it, for both signs.
TEST(RecordPlan, TruncatingDividerGivesTheQuotientsOfDivision) {
    // A double holds integers of this size exactly, so the divisors and operands below are placed
    // just under, on and just over it, with both signs, to reach both ways of dividing.
    constexpr std::int64_t kEdge = std::int64_t{1} << 52;
    const std::int64_t divisors[] = {1, -1, 2, 3, -7, 4095, 4096, -4097, 1048573, -16777215, 123456789012,
                                     kEdge - 1, -(kEdge - 1), kEdge, -kEdge, kEdge + 3, (std::int64_t{1} << 62) + 5};
    // The fixed seed makes each run test the same operands. This kind of shift-and-xor generator
    // stays at 0 once its state is 0, so the seed must not be zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const std::int64_t d : divisors) {
        // Built once for each divisor and then used for many operands, in the way a triangle
        // divides several gradients by the same denominator.
        const TruncatingDivider divide(d);
        // The smallest 64-bit value is left out and its neighbour taken instead, because dividing
        // it by -1 overflows and the expected quotient on the right would itself be undefined.
        std::vector<std::int64_t> xs = {0, 1, -1, kEdge - 1, -(kEdge - 1), kEdge, -kEdge, kEdge + 1,
                                        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min() + 1};
        for (int i = 0; i < 400; ++i) {
            // Multiples of the divisor and their neighbours, then plain values of every magnitude.
            const auto k = static_cast<std::int64_t>(next() % 2000001) - 1000000;
            std::int64_t m = 0;
            // Products that do not fit in 64 bits are skipped. For the largest divisor, 2^62 + 5,
            // only k of -1, 0 and 1 survive, so its other operands come from the fixed list and
            // the plain values.
            if (!__builtin_mul_overflow(k, d, &m))
                for (const std::int64_t off : {-1, 0, 1})
                    if (std::int64_t x = 0; !__builtin_add_overflow(m, off, &x)) xs.push_back(x);
            // With bits from 0 to 62 the shift keeps bits + 1 random bits: 0 leaves the value 0 or
            // 1, and 62 leaves 63 bits, which still fits a signed value and can be negated.
            const int bits = static_cast<int>(next() % 63);
            xs.push_back(static_cast<std::int64_t>(next() >> (63 - bits)) * ((next() & 1) != 0 ? -1 : 1));
        }
        for (const std::int64_t x : xs)
            ASSERT_EQ(divide(x), x / d) << x << " / " << d;
    }
}

TEST(RecordPlan, WrappedRectsAndRingRuns) {
    // Copies the list into a vector so that it can be compared with a plain list of expected
    // rectangles.
    const auto rects = [](VramRect r) {
        const WrappedRects list = wrappedRects(r);
        return std::vector<RecordRect>(list.begin(), list.end());
    };
    // Compares by position, so the order of the pieces counts as well: the wrapped columns come
    // before the wrapped rows.
    const auto eq = [](const std::vector<RecordRect>& got, const std::vector<RecordRect>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].x0 != want[i].x0 || got[i].y0 != want[i].y0 || got[i].x1 != want[i].x1 || got[i].y1 != want[i].y1)
                return false;
        return true;
    };
    // 1008 + 32 passes column 1024 by 16 and 500 + 20 passes row 512 by 8, so both directions wrap
    // and four pieces come out.
    EXPECT_TRUE(eq(rects({1008, 500, 32, 20}), {{1008, 500, 1024, 512}, {0, 500, 16, 512}, {1008, 0, 1024, 8}, {0, 0, 16, 8}}));
    // The start wraps to 2000 - 1024 = 976 and the size is held to one full turn, 1024 by 512.
    // Without that limit the pieces would cover the same texels twice.
    EXPECT_TRUE(eq(rects({2000, 0, 2000, 600}), {{976, 0, 1024, 512}, {0, 0, 976, 512}}));
    EXPECT_TRUE(rects({0, 0, 0, 5}).empty());
    // The run covers 1000 to 1023 and then 0 to 5, so it meets position 5 but not 6.
    EXPECT_TRUE((RingRun{1000, 30}.overlaps({5, 1}, 1024)));
    EXPECT_FALSE((RingRun{1000, 30}.overlaps({6, 10}, 1024)));
    // An empty run overlaps nothing, even where the other run contains its start.
    EXPECT_FALSE((RingRun{0, 0}.overlaps({0, 10}, 1024)));
    // A negative start wraps as well: -10 becomes 1014, and five positions from there reach 1018,
    // past 1016.
    EXPECT_TRUE((RingRun{-10, 5}.overlaps({1016, 1}, 1024)));
}

// --- Primitives ----------------------------------------------------------------------------------------

TEST(RecordPlan, TrianglesBecomeClippedScaledQuads) {
    Planned plan;
    {
        // Quads are in target pixels with an exclusive end, so 8 native texels at scale 2 end at
        // 16, while the batch's dirty area below stays at 8.
        const auto& p = plan(record({polygon({{0, 0}, {8, 0}, {0, 8}})}), 2);
        ASSERT_EQ(p.ops.size(), 1u);
        EXPECT_EQ(kindOf(p.ops[0]), 0u);
        ASSERT_EQ(p.quads[0].size(), 1u);
        const RecordQuad& q = p.quads[0][0];
        EXPECT_EQ((std::array<std::int32_t, 4>{q.x0, q.y0, q.x1, q.y1}), (std::array<std::int32_t, 4>{0, 0, 16, 16}));
        EXPECT_EQ(q.part, 1u) << "a flat-topped triangle has only its lower part";
        EXPECT_EQ(p.batches.size(), 1u);
        EXPECT_EQ(p.batches[0].planes[0].dirty.x1, 8) << "dirty area in native texels";
    }
    {
        // The clip's last column and row are inclusive. Columns 10 to 49 at scale 3 give target
        // columns 30 to 150, because the end is (49 + 1) * 3; rows 5 to 39 give 15 to 120.
        DrawPrimitive clipped = polygon({{-20, -20}, {100, 0}, {0, 100}});
        clipped.drawState.areaX0 = 10;
        clipped.drawState.areaY0 = 5;
        clipped.drawState.areaX1 = 49;
        clipped.drawState.areaY1 = 39;
        const auto& p = plan(record({clipped}), 3);
        // The loop below would pass without checking anything if the triangle had been dropped, so
        // at least one quad is required first.
        ASSERT_FALSE(p.quads[0].empty());
        for (const RecordQuad& q : p.quads[0]) {
            EXPECT_GE(q.x0, 30);
            EXPECT_GE(q.y0, 15);
            EXPECT_LE(q.x1, 150);
            EXPECT_LE(q.y1, 120);
        }
    }
    // A far vertex placed 0.6 left of its column: at scale 2 its edge spans 2046 target columns, which the
    // scaled walk takes, while the console's own edge spans the native columns.
    const auto pulledLeft = [](std::int32_t farX) {
        DrawPrimitive p = polygon({{0, 10}, {farX, 10}, {0, 20}});
        p.vertices[1].subX = -0.6f;
        return p;
    };
    // The first three cases show that the size limit uses native columns: an edge of 1024 drops
    // the triangle even where the scaled edge is shorter, and 1023 keeps it. In the last case the
    // first three points lie on one line, so only the triangle added by the fourth vertex is
    // planned.
    struct Case {
        const char* name;
        DrawPrimitive prim;
        int scale;
        std::size_t ops;
    } cases[] = {
        {"native edge of 1024 columns", polygon({{0, 10}, {1024, 10}, {0, 20}}), 2, 0},
        {"native edge of 1024 columns, scaled walk taken", pulledLeft(1024), 2, 0},
        {"native edge of 1023 columns, scaled walk taken", pulledLeft(1023), 2, 1},
        {"all on one row", polygon({{0, 10}, {50, 10}, {90, 10}}), 1, 0},
        {"degenerate first triangle, second planned", polygon({{0, 0}, {10, 10}, {20, 20}, {0, 30}}), 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan(record({c.prim}), c.scale).ops.size(), c.ops) << c.name;
}

// A part whose left edge crosses the 11-bit wrap between its first and last rows takes the clip's
// columns; one that stays inside takes its edges' columns.
TEST(RecordPlan, APartCrossingTheWrapTakesTheClipColumns) {
    Planned plan;
    struct Case {
        const char* name;
        DrawPrimitive prim;
        int scale;
        // The expected x0, y0, x1 and y1 in target pixels, with exclusive ends. For the edge from
        // 1020 to 1030, which crosses 1024, the columns are the clip's full 0 to 1024, doubled at
        // scale 2; for 1010 to 1020 the left side stays at 1010 and only the right is cut at 1024.
        std::array<std::int32_t, 4> quad;
    } cases[] = {
        {"left edge 1020 to 1030", polygon({{1020, 0}, {1100, 0}, {1030, 40}}), 1, {0, 0, 1024, 40}},
        {"left edge 1020 to 1030, scale 2", polygon({{1020, 0}, {1100, 0}, {1030, 40}}), 2, {0, 0, 2048, 80}},
        {"left edge 1010 to 1020", polygon({{1010, 0}, {1100, 0}, {1020, 40}}), 1, {1010, 0, 1024, 40}},
    };
    for (const Case& c : cases) {
        const auto& p = plan(record({c.prim}), c.scale);
        ASSERT_EQ(p.quads[0].size(), 1u) << c.name;
        const RecordQuad& q = p.quads[0][0];
        EXPECT_EQ((std::array<std::int32_t, 4>{q.x0, q.y0, q.x1, q.y1}), c.quad) << c.name;
    }
}

// An edge's step is a distance divided by its number of rows, so a part without rows has to be
// left out before that division.
TEST(RecordPlan, EdgeWithoutHeightHasNoStep) {
    const TriVertex flatTop[3] = {{0, 0}, {10, 0}, {0, 10}};
    const auto walk = walkTriangle(flatTop, 1);
    ASSERT_TRUE(walk);
    // The upper edge is level, so the part above the middle vertex has no rows and its step stays
    // 0. All the rows belong to the second part.
    EXPECT_TRUE(walk->parts[0].empty());
    EXPECT_EQ(walk->parts[0].leftStep, 0);
    EXPECT_FALSE(walk->parts[1].empty());
    // All three points share row 5, so neither part has a row and there is no walk at all, rather
    // than one with two empty parts.
    const TriVertex flat[3] = {{0, 5}, {10, 5}, {20, 5}};
    EXPECT_FALSE(walkTriangle(flat, 1));
}

TEST(RecordPlan, LinesPlotOnePixelQuadPerPoint) {
    Planned plan;
    // Both end points are plotted, so the count is the longer distance plus one: dx 1023 gives
    // 1024 quads and dy 100 gives 101. A dropped line must not be counted in lines either.
    struct Case {
        const char* name;
        DrawPrimitive prim;
        std::size_t quads, lines;
    } cases[] = {
        {"zero length", line(5, 5, 5, 5), 1, 1},
        {"dx 1024 dropped", line(0, 0, 1024, 0), 0, 0},
        {"dx 1023", line(0, 0, 1023, 0), 1024, 1},
        {"steep", line(3, 0, 0, 100), 101, 1},
    };
    for (const Case& c : cases) {
        const auto& p = plan(record({c.prim}));
        EXPECT_EQ(p.quads[0].size(), c.quads) << c.name;
        EXPECT_EQ(p.lines, c.lines) << c.name;
    }
    // The same segment is drawn from both ends, with the colour set on vertex 0 alone. A flat line
    // must take that colour in either direction, even if the walk swaps the ends.
    DrawPrimitive ltr = line(0, 0, 9, 3);
    ltr.vertices[0].r = 200;
    ltr.vertices[0].g = 10;
    ltr.vertices[0].b = 3;
    DrawPrimitive rtl = line(9, 3, 0, 0);
    rtl.vertices[0].r = 200;
    rtl.vertices[0].g = 10;
    rtl.vertices[0].b = 3;
    for (const DrawPrimitive& prim : {ltr, rtl}) {
        const auto& p = plan(record({prim}));
        ASSERT_EQ(p.quads[0].size(), 10u);
        // For a line's quad, part holds the packed colour, red in the low byte, then green, then
        // blue. For a triangle the same field tells which part is drawn.
        for (const RecordQuad& q : p.quads[0])
            EXPECT_EQ(q.part, 200u | 10u << 8 | 3u << 16);
    }
    // The last pixel on the clip's right column: whole at scale 1, cut at the clip at scale 2 where the
    // sub-pixel place moves it right by one target pixel.
    DrawPrimitive atEdge = line(5, 5, 12, 5);
    atEdge.drawState.areaX1 = 9;
    // At scale 1 the shift of 0.6 does not reach a whole pixel. At scale 2 it is 1.2, so one
    // pixel: column 9 becomes 19 to 21 and the clip, which ends at (9 + 1) * 2 = 20, cuts it to a
    // single column.
    atEdge.vertices[0].subX = atEdge.vertices[1].subX = 0.6f;
    for (const auto& [scale, last] : {std::pair{1, std::array<std::int32_t, 4>{9, 5, 10, 6}},
                                      std::pair{2, std::array<std::int32_t, 4>{19, 10, 20, 12}}}) {
        const auto& p = plan(record({atEdge}), scale);
        // The line runs from 5 to 12 but the clip ends with column 9, so five points remain at
        // either scale.
        ASSERT_EQ(p.quads[0].size(), 5u) << "scale " << scale;
        const RecordQuad& q = p.quads[0].back();
        EXPECT_EQ((std::array<std::int32_t, 4>{q.x0, q.y0, q.x1, q.y1}), last) << "scale " << scale;
    }
    // Ten rows, 0 to 9, of which parity 1 removes 1, 3, 5, 7 and 9.
    DrawPrimitive skipped = line(0, 0, 0, 9);
    skipped.drawState.skipParity = 1;
    EXPECT_EQ(plan(record({skipped})).quads[0].size(), 5u) << "odd rows are not plotted";
}

TEST(RecordPlan, PrimitivesMarkedWithAnOutlineFontCarryItInTheirOp) {
    Planned plan;
    struct Case {
        bool textured;
        // An absent font and font 0 are different: font 0 still sets the outline flag, with zero
        // in its number field. This is why the field is optional and not a plain number.
        std::optional<std::uint8_t> font;
        std::uint32_t bits;
    } cases[] = {{true, std::nullopt, 0},
                 {true, 0, op_flag::kOutline},
                 {true, 3, op_flag::kOutline | 3u << op_flag::kOutlineFontShift},
                 {false, 2, 0}};
    for (const Case& c : cases) {
        DrawPrimitive sprite = spriteRecord(0, 0, 8, 8);
        sprite.textured = c.textured;
        sprite.outlineFont = c.font;
        const auto& p = plan(record({sprite}));
        ASSERT_EQ(p.ops.size(), 1u);
        // The mask keeps the top three bits, which hold the outline flag and the font number, so
        // the sprite's other flags do not disturb the comparison. An untextured sprite must leave
        // them clear even with a font set.
        EXPECT_EQ(p.ops[0][0] & 0xE0000000u, c.bits) << "font " << (c.font ? int(*c.font) : -1);
    }
}

TEST(RecordPlan, SpritesFlipAndWrapIntoMarginCanvases) {
    Planned plan;
    DrawPrimitive flipped = spriteRecord(0, 0, 8, 8);
    flipped.textured = true;
    flipped.flipX = true;
    flipped.vertices[0].u = 40;
    const auto& p = plan(record({flipped}));
    ASSERT_EQ(p.ops.size(), 1u);
    EXPECT_EQ(p.ops[0][24], 41u) << "an even origin samples from u + 1";
    EXPECT_TRUE(p.ops[0][0] & op_flag::kFlipX);

    // The picture is 1000 columns wide with 64 more in use on each side, so the canvas shows
    // picture columns -64 to 1063, reaching past the 1024 columns of VRAM.
    const RecordCanvas margin = canvas(1000, 240, 64, 64, 64);
    // In 11-bit coordinates -1000 is the same place as -1000 + 2048 = 1048. That lies in the right
    // margin, so the sprite shows in the canvas although its clip removes it from the VRAM image.
    DrawPrimitive far = spriteRecord(-1000, 10, 8, 8);
    far.drawState.areaX1 = 999;
    far.drawState.areaY1 = 239;
    const RecordCanvas canvases[1] = {margin};
    const auto& q = plan(record({far}), 1, canvases);
    EXPECT_TRUE(q.quads[0].empty()) << "clipped away in the VRAM image";
    ASSERT_EQ(q.quads[1].size(), 1u);
    EXPECT_EQ(q.quads[1][0].x0, 1048 + 64) << "drawn at 1048 in the canvas";
}

TEST(RecordPlan, DepthOnlyWithAMarkForAnOpaquePolygon) {
    DrawPrimitive tri = polygon({{0, 0}, {40, 0}, {0, 40}});
    // Every slot of the vertex array gets the tag and depth, so the marks below, which carry tag
    // 5, match the whole polygon.
    for (auto& v : tri.vertices) {
        v.placeTag = 5;
        v.placeZ = 100.0f;
    }
    DrawPrimitive semi = tri;
    semi.semiTransparent = true;
    DrawPrimitive mixedGroups = tri;
    // One vertex with another tag is enough to leave the polygon untested when the mark is of mode
    // 2.
    mixedGroups.vertices[1].placeTag = 6;
    const DepthTest plain{{DepthMark{5, 0, 0.0f}}};
    const DepthTest grouped{{DepthMark{5, 2, 0.0f}}};
    // A table without marks is passed instead of a null pointer, to show that the presence of a
    // table alone does not turn depth testing on.
    const DepthTest empty{};
    struct Case {
        const char* name;
        DrawPrimitive prim;
        const DepthTest* depth;
        std::size_t ops;
        bool tested;
    } cases[] = {
        {"empty table", tri, &empty, 1, false},
        {"marked", tri, &plain, 2, true},
        {"semi-transparent", semi, &plain, 1, false},
        {"differing group keys in mode 2", mixedGroups, &grouped, 1, false},
    };
    for (const Case& c : cases) {
        // A new planner for each case, since closing a depth group changes the parity that the
        // next plan starts from.
        Planned plan;
        const auto& p = plan(record({c.prim}), 1, {}, c.depth);
        ASSERT_EQ(p.ops.size(), c.ops) << c.name;
        // These bits of word 0 are set only on an op that takes part in depth testing.
        EXPECT_EQ((p.ops[0][0] & 0x1E000000u) != 0, c.tested) << c.name;
        if (c.tested) {
            // The tested triangle is followed by an op of kind 6 for its depth group, which is why
            // one triangle gives two ops here.
            EXPECT_EQ(kindOf(p.ops[1]), 6u) << c.name;
            EXPECT_EQ(p.depthGroups, 1u) << c.name;
        }
    }
}

// --- Transfers -----------------------------------------------------------------------------------------

TEST(RecordPlan, FillsWrapAndEmptyFillsPlanNothing) {
    Planned plan;
    // 1008 + 32 = 1040 passes the right edge of VRAM by 16, so a single op gets two quads, 1008 to
    // 1024 and 0 to 16. The -1 at the end means that no rows are skipped.
    const auto& p = plan(record({VramFill{1008, 4, 32, 2, 0x1234, -1}}));
    ASSERT_EQ(p.ops.size(), 1u);
    EXPECT_EQ(kindOf(p.ops[0]), 3u);
    EXPECT_EQ(p.ops[0][1], 0x1234u);
    ASSERT_EQ(p.quads[0].size(), 2u);
    EXPECT_EQ(p.quads[0][0].x0, 1008);
    EXPECT_EQ(p.quads[0][0].x1, 1024);
    EXPECT_EQ(p.quads[0][1].x0, 0);
    EXPECT_EQ(p.quads[0][1].x1, 16);
    EXPECT_TRUE(plan(record({VramFill{0, 0, 0, 10}})).ops.empty());
    EXPECT_TRUE(plan(record({VramFill{0, 0, 16, 0}})).ops.empty());
    // With parity 1 both flags are needed: one says that rows are skipped, the other that they are
    // the odd ones.
    const auto& odd = plan(record({VramFill{0, 0, 16, 4, 1, 1}}));
    EXPECT_EQ(odd.ops[0][0] & (op_flag::kSkipRows | op_flag::kSkipOdd), op_flag::kSkipRows | op_flag::kSkipOdd);
}

// A copy whose source and target overlap could read texels it has already replaced. Such copies
// are cut into rows, and each row into pieces of up to 128 columns, so that every piece is read
// before it is written.
TEST(RecordPlan, OverlappingCopiesGoRowByRowThroughTheBuffer) {
    Planned plan;
    // Cutting up is needed only where columns and rows both overlap. A width of 300 takes pieces
    // of 128, 128 and 44, three for each of the 20 rows; a width of 64 takes one for each of the
    // 64 rows.
    struct Case {
        const char* name;
        VramCopy copy;
        std::size_t ops;
    } cases[] = {
        {"columns overlap, rows do not", {0, 0, 10, 100, 64, 32}, 1},
        {"apart", {0, 0, 300, 300, 64, 64}, 1},
        {"both overlap", {0, 0, 100, 10, 300, 20}, 20 * 3},
        {"onto itself, one column over", {0, 0, 1, 0, 64, 64}, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan(record({c.copy})).ops.size(), c.ops) << c.name;
    // Width 200 gives pieces of 128 and 72 in each of two rows. The first piece writes columns 1
    // to 128 and the second reads from 128, so it needs a new batch. Row 1 starts on untouched
    // texels and joins that batch, and its second piece splits again: four ops, three batches.
    const auto& p = plan(record({VramCopy{0, 0, 1, 0, 200, 2}}));
    ASSERT_EQ(p.ops.size(), 4u);
    // The second piece starts 128 columns in, and the target lies one column over, so its target
    // column is 129.
    EXPECT_EQ(p.ops[1][22], 129u) << "row 0, second piece";
    EXPECT_EQ(p.ops[2][23], 1u) << "then row 1";
    // A piece splits the batch where it reads what an earlier piece wrote: the second piece of each row.
    EXPECT_EQ(p.batches.size(), 3u);
}

TEST(RecordPlan, PlacedCopiesAndTheirFallback) {
    Planned plan;
    VramCopy placed{0, 0, 100, 100, 16, 16};
    // Half a native column is one target pixel at scale 2, so the left edge is 100 * 2 + 1 = 201.
    // Word 12 holds the opposite shift as a 32-bit two's complement value, which leads back to the
    // source texel.
    placed.dstSubX = 0.5f;
    const auto& p = plan(record({placed}), 2);
    ASSERT_EQ(p.ops.size(), 1u);
    EXPECT_EQ(p.quads[0][0].x0, 201);
    EXPECT_EQ(p.ops[0][12], static_cast<std::uint32_t>(-1));
    // The target ends exactly at column 1024. Moved right by one target pixel it would end at
    // 2049, past the image's 2048, so the sub-pixel place is dropped and word 12 is 0.
    VramCopy edge{0, 0, 1000, 100, 24, 4};
    edge.dstSubX = 0.6f;
    const auto& q = plan(record({edge}), 2);
    ASSERT_EQ(q.ops.size(), 1u);
    EXPECT_EQ(q.quads[0][0].x0, 2000) << "planned unplaced";
    EXPECT_EQ(q.quads[0][0].x1, 2048);
    EXPECT_EQ(q.ops[0][12], 0u);
}

TEST(RecordPlan, FullWidthFillsReachTheMarginsInUse) {
    // Room for 64 columns on each side, but only 54 on the left and 40 on the right in use. The
    // unequal numbers reveal a mix-up of the sides or of use and capacity.
    const RecordCanvas margin = canvas(320, 240, 64, 54, 40);
    const RecordCanvas canvases[1] = {margin};
    Planned plan;
    const auto& p = plan(record({VramFill{0, 0, 320, 240}}), 1, canvases);
    // The first quad is the picture, then come the left and right margins. The left one ends where
    // the picture starts, at 64, and covers only the 54 columns in use, so it begins at 10.
    ASSERT_EQ(p.quads[1].size(), 3u);
    EXPECT_EQ(p.quads[1][1].x0, 64 - 54);
    EXPECT_EQ(p.quads[1][1].x1, 64);
    EXPECT_EQ(p.quads[1][2].x0, 64 + 320);
    EXPECT_EQ(p.quads[1][2].x1, 64 + 320 + 40);
    EXPECT_EQ(plan(record({VramFill{0, 0, 304, 240}}), 1, canvases).quads[1].size(), 1u)
        << "narrower than the picture: no margins";
}

// --- Canvases ------------------------------------------------------------------------------------------

TEST(RecordPlan, CanvasShapesFollowTheView) {
    // A crop of 3 to 3 removes nothing, and one with a zero term is no ratio at all, so neither
    // gives a band.
    EXPECT_FALSE((RecordView{{0, 0, 320, 240}, 0, 3, 3}).hasBand());
    EXPECT_FALSE((RecordView{{0, 0, 320, 240}, 0, 0, 4}).hasBand());
    const RecordCanvas plain = viewShape({{0, 0, 320, 240}, 0, 0, 0}, 2);
    EXPECT_FALSE(plain.cropBand());
    EXPECT_EQ(plain.marginCapacity, 0);

    RecordCanvas kept;
    kept.x0 = 0;
    kept.x1 = 320;
    kept.marginCapacity = 32;
    // The width and the capacity must both match. Asking for less room, even none, replaces the
    // canvas just as asking for more does.
    EXPECT_TRUE(canvasSurvives(kept, 320, 32));
    EXPECT_FALSE(canvasSurvives(kept, 320, 48));
    EXPECT_FALSE(canvasSurvives(kept, 256, 32));
    EXPECT_FALSE(canvasSurvives(kept, 320, 0));

    // A 3 to 4 band enlarges by 4/3, so scale 3 becomes exactly 4 and the uncropped layers, at 3/4
    // of that, stay at 3.
    const RecordCanvas three = viewShape({{0, 0, 320, 240}, 0, 3, 4}, 3);
    EXPECT_EQ(three.bandScale, 4);
    EXPECT_EQ(three.uncroppedScale, 3);
    // Here 4 * 4/3 is not a whole number. The band takes 8, which is not below 5.33 and of which
    // 3/4 is whole, giving 6 for the uncropped layers.
    const RecordCanvas four = viewShape({{0, 0, 320, 240}, 0, 3, 4}, 4);
    EXPECT_EQ(four.bandScale, 8);
    EXPECT_EQ(four.uncroppedScale, 6);
    // The band keeps 3/4 of the 240 rows, so 180, centred: 30 rows go at the top and 30 at the
    // bottom.
    EXPECT_EQ(four.y0, 30);
    EXPECT_EQ(four.y1, 210);
}

TEST(RecordPlan, FlatFullWidthRectanglesContinueIntoTheMargins) {
    const RecordCanvas margin = canvas(320, 240, 64, 64, 64);
    const RecordCanvas canvases[1] = {margin};
    // Sets the clip to the picture itself, with inclusive ends, because a clip over all of VRAM
    // would not show how the picture's own edges are treated.
    const auto clipped = [](DrawPrimitive p) {
        p.drawState.areaX1 = 319;
        p.drawState.areaY1 = 239;
        return p;
    };
    DrawPrimitive full = clipped(spriteRecord(0, 0, 320, 16));
    // Ends on the same column as the full rectangle but starts one later, so only the left edge
    // tells them apart. That is enough to keep it out of the margins.
    DrawPrimitive inside = clipped(spriteRecord(1, 0, 319, 16));
    // Covers the same area as the full-width sprite, but its colour is shaded. It stays as its two
    // triangles, one op and one canvas quad each, with no extension.
    DrawPrimitive shaded = clipped(polygon({{0, 0}, {320, 0}, {0, 16}, {320, 16}}));
    shaded.gouraud = true;
    struct Case {
        const char* name;
        DrawPrimitive prim;
        std::size_t canvasQuads, ops;
    } cases[] = {
        // The sprite's clip takes in the margins, but the sprite ends at the picture's edges; the margin op
        // adds the two extensions.
        {"full width", full, 3, 2},
        {"one column inside", inside, 1, 1},
        {"gouraud", shaded, 2, 2},
    };
    for (const Case& c : cases) {
        Planned plan;
        const auto& p = plan(record({c.prim}), 1, canvases);
        EXPECT_EQ(p.quads[1].size(), c.canvasQuads) << c.name;
        EXPECT_EQ(p.ops.size(), c.ops) << c.name;
    }
}

TEST(RecordPlan, CropBandsTakeUiLayersUncroppedAndWholeUploadsThroughTheBand) {
    // The 3 to 4 crop at record scale 3 makes the band scale 4 and the uncropped scale 3, so a
    // width measured in a quad tells which of the two was used.
    const RecordCanvas band = cropCanvas({0, 0, 320, 240}, 3, 4, 1);
    const RecordCanvas canvases[1] = {band};
    DrawPrimitive ui = spriteRecord(10, 10, 8, 8);
    ui.cropLayer = true;
    Planned plan;
    const auto& p = plan(record({ui}), 3, canvases);
    ASSERT_EQ(p.quads[1].size(), 1u);
    // Mode 2 marks a quad for the uncropped layer and mode 1 one for the band. The same canvas
    // takes both.
    EXPECT_EQ(p.quads[1][0].mode, 2u);
    EXPECT_EQ(p.quads[1][0].x1 - p.quads[1][0].x0, 8 * 3) << "at the uncropped scale";
    ASSERT_EQ(p.quads[0].size(), 1u);
    EXPECT_EQ(p.quads[0][0].x1 - p.quads[0][0].x0, 8 * 3) << "and into the VRAM image at S";

    FrameRecord uploads = record({VramUpload{0, 0, 1024, 512}});
    // The pool must hold all 1024 * 512 pixels, or the upload would be refused before its mode is
    // chosen.
    uploads.uploadPool.assign(1024 * 512, 0);
    const auto& whole = plan(uploads, 3, canvases);
    ASSERT_FALSE(whole.quads[1].empty());
    EXPECT_EQ(whole.quads[1][0].mode, 1u);
    // One row less than the whole of VRAM is enough to make it an ordinary upload, which goes to
    // the uncropped layer.
    uploads.entries = {VramUpload{0, 0, 1024, 511}};
    const auto& part = plan(uploads, 3, canvases);
    ASSERT_FALSE(part.quads[1].empty());
    EXPECT_EQ(part.quads[1][0].mode, 2u);

    // Planned apart from any record: one op of kind 4 seeds the crop canvas.
    RecordPlanner seeds;
    const auto& seed = seeds.planCropSeed(3, canvases);
    ASSERT_EQ(seed.ops.size(), 1u);
    EXPECT_EQ(kindOf(seed.ops[0]), 4u);
}

TEST(RecordPlan, ReadBackIsCapturedBeforeItsBatchAndMapsLaterSprites) {
    // The capacity of 32 differs from the 20 columns in use, so the captured columns below show
    // which of the two was taken.
    const RecordCanvas margin = canvas(320, 240, 32, 20, 20);
    const RecordCanvas canvases[1] = {margin};
    psx::present::ReadBackTexture back;
    back.x = 0;
    back.y = 0;
    back.width = 320;
    back.height = 240;
    back.texX = 640;
    back.texY = 0;
    back.texWidth = 320;
    back.texHeight = 240;
    back.mode = 2;
    // Used directly and not through Planned, because read-backs have to be allowed here and one
    // plan's result is given to the next.
    RecordPlanner planner;
    const auto& p = planner.plan(record({spriteRecord(0, 0, 8, 8), back}), 1, canvases, std::nullopt, true, nullptr);
    ASSERT_TRUE(p.capture);
    EXPECT_EQ(p.capture->batch, 1u) << "captured after the first batch";
    // Target 0 is the VRAM image, so the first canvas passed in is target 1.
    EXPECT_EQ(p.capture->target, 1u);
    // The captured columns are counted from the picture's edge and not from the canvas's: 20 in
    // use on each side of 0 to 320 gives -20 to 340.
    EXPECT_EQ(p.capture->rect.x0, -20);
    EXPECT_EQ(p.capture->rect.x1, 340);
    ASSERT_TRUE(p.readBackOut);
    EXPECT_EQ(p.readBackOut->texels.x0, 640);

    // Copied by value, since the same planner is about to plan again and p must not be read after
    // that.
    const std::optional<RecordReadBack> input = p.readBackOut;
    DrawPrimitive sampler = spriteRecord(16, 16, 32, 32);
    sampler.textured = true;
    // With page 640 and texture coordinate 16 the sprite reads VRAM columns 656 to 687, inside the
    // read-back's 640 to 960, so it can take its texels from the capture.
    sampler.vertices[0].u = 16;
    sampler.vertices[0].v = 16;
    sampler.drawState.pageX = 640;
    sampler.drawState.mode = 2;
    const auto& q = planner.plan(record({sampler}), 1, canvases, input, true, nullptr);
    ASSERT_EQ(q.ops.size(), 1u);
    EXPECT_TRUE(q.ops[0][0] & op_flag::kReadBack);
    ASSERT_TRUE(q.readBackOut) << "nothing overwrote the region";
    // The fill covers columns 640 to 655 and rows 0 to 15, none of which the sampler reads. It
    // still ends the read-back, because a write anywhere in the region counts.
    const auto& r = planner.plan(record({VramFill{640, 0, 16, 16}, sampler}), 1, canvases, input, true, nullptr);
    EXPECT_FALSE(r.readBackOut) << "a write over the region disengages it";
    EXPECT_FALSE(r.ops.back()[0] & op_flag::kReadBack);
}

// A read-back is taken only where the plan allows it and its depth is at most 2; one deeper is passed over,
// and the entries around it are planned as without it. A depth below 0 is taken too: its texel columns are
// the word columns shifted by 2 - depth in 32 bits, none of whose bits stay past a shift of 31.
TEST(RecordPlan, ReadBacksDeeperThanTwoArePassedOver) {
    const RecordCanvas margin = canvas(320, 240, 32, 20, 20);
    const RecordCanvas canvases[1] = {margin};
    // Words 640 to 720 become texels by depth: times 4 at depth 0 (2560 to 2880), times 2 at depth
    // 1 and unchanged at depth 2. At -1 the factor is 8, giving 5120 to 5760.
    struct Case {
        std::int32_t depth;
        bool allowed, captured;
        std::int32_t texelX0, texelX1; // of the texture words 640..720
    } cases[] = {
        {0, true, true, 2560, 2880},
        {1, true, true, 1280, 1440},
        {2, true, true, 640, 720},
        {3, true, false, 0, 0},
        {4, true, false, 0, 0},
        {0x7FFFFFFF, true, false, 0, 0},
        {2, false, false, 0, 0},
        {-1, true, true, 5120, 5760},
        {-29, true, true, static_cast<std::int32_t>(640u << 31), 0},
        {-30, true, true, 0, 0},
        {std::numeric_limits<std::int32_t>::min(), true, true, 0, 0},
        {-1, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.allowed ? "" : ", not allowed"));
        psx::present::ReadBackTexture back;
        back.width = 320;
        back.height = 240;
        back.texX = 640;
        back.texWidth = 80;
        back.texHeight = 240;
        back.mode = c.depth;
        RecordPlanner planner;
        LogCapture log;
        // Both sprites are opaque and cover the same place, so they share a batch by themselves. A
        // second batch can therefore come only from the read-back between them.
        const auto& p = planner.plan(record({spriteRecord(0, 0, 8, 8), back, spriteRecord(0, 0, 8, 8)}), 1, canvases,
                                     std::nullopt, c.allowed, nullptr);
        EXPECT_TRUE(p.complete);
        // Passing over a read-back is not a refusal, so the record stays complete and nothing is
        // logged.
        EXPECT_EQ(log.count("is not planned"), 0u);
        // A read-back adds no op of its own; it shows only in capture, readBackOut and the batch
        // split.
        EXPECT_EQ(p.ops.size(), 2u);
        EXPECT_EQ(p.capture.has_value(), c.captured);
        EXPECT_EQ(p.readBackOut.has_value(), c.captured);
        // Taken, the read-back closes the batch before it; passed over, both sprites share one.
        EXPECT_EQ(p.batches.size(), c.captured ? 2u : 1u);
        if (c.captured) {
            // The depth is kept as recorded, not limited to 0..2, while the word columns stay at
            // 640 to 720 for every depth.
            EXPECT_EQ(p.readBackOut->depth, c.depth);
            EXPECT_EQ(p.readBackOut->texels.x0, c.texelX0);
            EXPECT_EQ(p.readBackOut->texels.x1, c.texelX1);
            EXPECT_EQ(p.readBackOut->words.x0, 640);
            EXPECT_EQ(p.readBackOut->words.x1, 720);
        }
    }
}

// --- Refusals and caps ---------------------------------------------------------------------------------

TEST(RecordPlan, RefusesRecordsThatWouldReadPastTheirBuffers) {
    DrawPrimitive clut = spriteRecord(0, 0, 8, 8);
    clut.textured = true;
    clut.drawState.mode = 0;
    // At depth 0 a textured sprite reads 16 halfwords from its CLUT index, so from index 0 a pool
    // of 16 is just enough and one of 15 is one short.
    clut.clutIndex = 0;
    DrawPrimitive fiveVertices = polygon({{0, 0}, {8, 0}, {0, 8}});
    // Only three points are set. The count alone is out of range, and that must not refuse the
    // record.
    fiveVertices.vertexCount = 5;
    DrawPrimitive depthThree = spriteRecord(0, 0, 8, 8);
    depthThree.drawState.mode = 3;
    // Textured at depth 3 the shader samples direct colour; at a depth below 0 it reads 16 CLUT halfwords.
    DrawPrimitive texturedDepthThree = depthThree;
    texturedDepthThree.textured = true;
    DrawPrimitive texturedBelowZero = clut;
    texturedBelowZero.drawState.mode = -1;
    psx::present::ReadBackTexture deepBack;
    deepBack.mode = 3;
    psx::present::ReadBackTexture negativeBack;
    negativeBack.mode = -1;
    // Each limit is tried on both sides. The last upload field is the offset into the pool: 4 x 4
    // pixels from offset 4 end at 20 and fit, while from offset 5 they end at 21 and do not.
    struct Case {
        const char* name;
        std::vector<RecordEntry> entries;
        std::size_t clutHalfwords, uploadPixels;
        bool complete;
    } cases[] = {
        {"CLUT inside the pool", {clut}, 16, 0, true},
        {"CLUT past the pool", {clut}, 15, 0, false},
        {"five vertices", {fiveVertices}, 0, 0, true},
        {"colour depth 3", {depthThree}, 0, 0, true},
        {"textured at colour depth 3 without a CLUT", {texturedDepthThree}, 0, 0, true},
        {"textured below depth 0 with 16 CLUT halfwords", {texturedBelowZero}, 16, 0, true},
        {"textured below depth 0 with 15 CLUT halfwords", {texturedBelowZero}, 15, 0, false},
        {"upload inside the pool", {VramUpload{0, 0, 4, 4, false, false, 4}}, 0, 20, true},
        {"upload past the pool", {VramUpload{0, 0, 4, 4, false, false, 5}}, 0, 20, false},
        {"upload of no pixels past the pool", {VramUpload{0, 0, 0, 0, false, false, 21}}, 0, 20, true},
        {"upload of negative size", {VramUpload{0, 0, -4, 4, false, false, 0}}, 0, 0, true},
        // The shader steps rows by the recorded width: 2000 wide, its second row's 1024 columns end at 3024.
        {"upload wider than VRAM whose second row ends in the pool",
         {VramUpload{0, 0, 2000, 2, false, false, 0}}, 0, 3024, true},
        {"upload wider than VRAM whose second row passes the pool",
         {VramUpload{0, 0, 2000, 2, false, false, 0}}, 0, 3023, false},
        {"read-back of depth 3, passed over", {deepBack}, 0, 0, true},
        {"read-back of a negative depth", {negativeBack}, 0, 0, true},
    };
    for (const Case& c : cases) {
        FrameRecord r = record(c.entries);
        // The pools are sized after the record is built, so the same entry can be checked against
        // a pool that just holds its data and one that is a single element short.
        r.clutPool.assign(c.clutHalfwords, 0);
        r.uploadPool.assign(c.uploadPixels, 0);
        LogCapture log;
        Planned plan;
        const auto& p = plan(r);
        EXPECT_EQ(p.complete, c.complete) << c.name;
        EXPECT_EQ(log.count("is not planned"), c.complete ? 0u : 1u) << c.name;
        if (!c.complete) {
            // A refused record leaves nothing behind, so a caller that missed the complete flag
            // would draw nothing rather than part of a frame.
            EXPECT_TRUE(p.ops.empty() && p.quadCount() == 0 && p.batches.empty()) << c.name;
        }
    }
}

// Values no op covers are planned as they stand rather than refused, and the rest of the record with them:
// only a fourth vertex adds a polygon's second triangle; a texture depth past 0..2 is carried as the nearest
// depth (3 samples direct colour, as on the console); a primitive kind past 2 and an upload of negative size
// plan nothing; a polygon of fewer than three vertices plans no triangle through a vertex it lacks; a placed
// copy of width 0 plans the sliver its sub-pixel size gives.
TEST(RecordPlan, EntriesNoOpCoversArePlannedAsTheyStand) {
    // Lies away from the other entries and follows several of them, to show that the rest of the
    // record is still planned after an entry that gives no op.
    const VramFill fill{300, 300, 8, 8};
    const DrawPrimitive four = polygon({{0, 0}, {8, 0}, {0, 8}, {8, 8}});
    DrawPrimitive fiveVertices = four;
    fiveVertices.vertexCount = 5;
    DrawPrimitive twoVertices = polygon({{0, 0}, {8, 0}, {0, 8}});
    // The third point is still stored in the array, so a triangle would appear if the planner went
    // by the array and not by the count.
    twoVertices.vertexCount = 2;
    DrawPrimitive depthThree = spriteRecord(0, 0, 8, 8);
    depthThree.textured = true;
    depthThree.drawState.mode = 3;
    DrawPrimitive belowZero = depthThree;
    belowZero.drawState.mode = -1;
    belowZero.clutIndex = 0;
    DrawPrimitive kindThree = spriteRecord(0, 0, 8, 8);
    kindThree.kind = 3;
    VramCopy sliver;
    sliver.srcX = 100;
    sliver.srcY = 100;
    sliver.dstX = 200;
    sliver.dstY = 200;
    sliver.width = 0;
    sliver.height = 4;
    // With width 0 the whole size comes from this half column, which is one target pixel at scale
    // 2.
    sliver.sizeSubX = 0.5f;
    using K = RecordOpKind;
    struct Case {
        const char* name;
        std::vector<RecordEntry> entries;
        int scale;
        std::vector<RecordOpKind> ops;
        std::uint32_t depth; // of the first op
    } cases[] = {
        {"four vertices", {four}, 1, {K::Triangle, K::Triangle}, 2},
        {"five vertices", {fiveVertices}, 1, {K::Triangle}, 2},
        {"two vertices", {twoVertices, fill}, 1, {K::Fill}, 0},
        {"textured at depth 3", {depthThree}, 1, {K::Rectangle}, 2},
        {"textured below depth 0", {belowZero}, 1, {K::Rectangle}, 0},
        {"kind 3", {kindThree, fill}, 1, {K::Fill}, 0},
        {"upload of negative size", {VramUpload{0, 0, -4, 4, false, false, 0}, fill}, 1, {K::Fill}, 0},
        {"placed copy of width 0", {sliver}, 2, {K::Copy}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord r = record(c.entries);
        // The sprite below depth 0 reads 16 CLUT halfwords, so without this pool its record would
        // be refused and the case would test something else.
        r.clutPool.assign(16, 0);
        LogCapture log;
        Planned plan;
        const auto& p = plan(r, c.scale);
        EXPECT_TRUE(p.complete);
        EXPECT_EQ(log.count("is not planned"), 0u);
        // Stops the case here if the count is wrong, since the loop and the depth check below
        // index into the ops.
        ASSERT_EQ(p.ops.size(), c.ops.size());
        for (std::size_t i = 0; i < c.ops.size(); ++i)
            EXPECT_EQ(kindOf(p.ops[i]), static_cast<std::uint32_t>(c.ops[i])) << "op " << i;
        // Bits 18 and 19 of word 0 hold the texture depth, limited to what an op can carry: 3
        // appears as 2 and -1 as 0.
        EXPECT_EQ((p.ops[0][0] >> 18) & 3, c.depth);
    }
    // The sliver: half a column of the destination at scale 2 is one target column.
    Planned plan;
    const auto& p = plan(record({sliver}), 2);
    ASSERT_EQ(p.quads[0].size(), 1u);
    EXPECT_EQ(p.quads[0][0].x0, 400);
    EXPECT_EQ(p.quads[0][0].x1, 401);
    EXPECT_EQ(p.quads[0][0].y0, 400);
    EXPECT_EQ(p.quads[0][0].y1, 408);
}

// An upload of a size within VRAM obeys one pool rule when its record is loaded from a state and when it is
// planned: one of no pixels reads nothing, so it passes both wherever its offset points and plans no op,
// while the record's drawing is planned; one of pixels past the pool is refused by both.
TEST(RecordPlan, ALoadedRecordsUploadsPassTheLoaderAndThePlannerAlike) {
    struct Case {
        const char* name;
        VramUpload upload;
        bool accepted;
    } cases[] = {
        {"0 x 0 past the pool", VramUpload{16, 16, 0, 0, false, false, 0x1000}, true},
        {"0 x 0 at the largest offset", VramUpload{16, 16, 0, 0, false, false, 0xFFFFFFFF}, true},
        {"0 wide and 8 high past the pool", VramUpload{16, 16, 0, 8, false, false, 0x1000}, true},
        {"8 wide and 0 high past the pool", VramUpload{16, 16, 8, 0, false, false, 0x1000}, true},
        {"0 x 0 right at the pool's end", VramUpload{16, 16, 0, 0, false, false, 16}, true},
        {"4 x 4 filling the pool", VramUpload{16, 16, 4, 4, false, false, 0}, true},
        {"1 x 1 right at the pool's end", VramUpload{16, 16, 1, 1, false, false, 16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord saved = record({spriteRecord(0, 0, 8, 8), c.upload});
        // Sixteen pixels make the rule exact at its edge: 4 x 4 from offset 0 uses them all, while
        // 1 x 1 from offset 16 needs a seventeenth. An empty upload must pass even at the largest
        // offset.
        saved.uploadPool.assign(16, 0x7FFF);
        psx::platform::BlobWriter writer;
        // Goes through the saved bytes so that the loader's own check runs on the same values that
        // the planner sees.
        saved.save(writer);
        const std::vector<std::uint8_t> bytes = writer.take();
        psx::platform::BlobReader reader(bytes);
        FrameRecord loaded;
        std::string error;
        EXPECT_EQ(loaded.load(reader, error), c.accepted) << error;
        EXPECT_EQ(error, c.accepted ? "" : "frame record: an upload's pixels lie past the pool");

        // What the planner makes of the record as it was stored, whether the loader took it or not.
        EXPECT_EQ(RecordPlanner::refusal(saved).empty(), c.accepted) << RecordPlanner::refusal(saved);
        LogCapture log;
        Planned plan;
        // A record the loader refused is not a usable input, so in that case the one built in
        // memory is planned.
        const auto& p = plan(c.accepted ? loaded : saved);
        EXPECT_EQ(p.complete, c.accepted);
        EXPECT_EQ(log.count("is not planned"), c.accepted ? 0u : 1u);
        if (!c.accepted) continue;
        const bool pixels = c.upload.width > 0 && c.upload.height > 0;
        // The sprite always gives one op, and the upload adds a second only if it has pixels.
        ASSERT_EQ(p.ops.size(), pixels ? 2u : 1u);
        EXPECT_EQ(kindOf(p.ops[0]), static_cast<std::uint32_t>(RecordOpKind::Rectangle)) << "the sprite is drawn";
        if (pixels) {
            EXPECT_EQ(kindOf(p.ops[1]), static_cast<std::uint32_t>(RecordOpKind::Upload));
        }
    }
}

TEST(RecordPlan, AnUnsafeEntryAfterPlannedOnesRefusesTheRecordAsIfNothingWasPlanned) {
    // Two overlapping depth-tested triangles close a depth group (flipping the parity the next plan starts
    // from) and a line counts; an unsafe entry after them must leave neither behind.
    DrawPrimitive tri = polygon({{0, 0}, {40, 0}, {0, 40}});
    for (auto& v : tri.vertices) {
        v.placeTag = 5;
        v.placeZ = 100.0f;
    }
    // A 4-bit textured sprite in a record without a CLUT pool.
    DrawPrimitive pastClut = spriteRecord(0, 0, 8, 8);
    pastClut.textured = true;
    pastClut.drawState.mode = 0;
    pastClut.clutIndex = 0;
    const DepthTest plain{{DepthMark{5, 0, 0.0f}}};
    struct Case {
        const char* name;
        std::vector<RecordEntry> entries;
        bool overflow;
    } cases[] = {
        {"unsafe entry last", {tri, tri, line(0, 0, 9, 3), pastClut}, false},
        {"unsafe entry past the caps",
         [&] {
             std::vector<RecordEntry> entries{tri, tri, line(0, 0, 9, 3)};
             // Each copy overlaps itself one column over and is cut into 8 pieces in each of 512
             // rows, so 4096 ops. One copy more than kMaxOps / 4096 is sure to pass the cap before
             // the unsafe entry is reached.
             entries.insert(entries.end(), RecordPlanner::kMaxOps / 4096 + 1, VramCopy{0, 0, 1, 0, 1024, 512});
             entries.push_back(pastClut);
             return entries;
         }(),
         true},
    };
    for (const Case& c : cases) {
        // Two planners, one untouched and one that meets the refused record, so that any state the
        // refusal leaves behind shows as a difference between them.
        Planned fresh, refused;
        // The whole first word is kept, flags included, because the depth parity shows in it and
        // not in the op's kind.
        const std::uint32_t expected = fresh(record({tri}), 1, {}, &plain).ops[0][0];
        LogCapture log;
        const auto& p = refused(record(c.entries), 1, {}, &plain);
        EXPECT_FALSE(p.complete) << c.name;
        EXPECT_TRUE(p.ops.empty() && p.quadCount() == 0 && p.batches.empty()) << c.name;
        EXPECT_EQ(p.lines, 0u) << c.name;
        EXPECT_EQ(p.depthGroups, 0u) << c.name;
        // The unsafe entry has to be the reason given even when the caps are passed as well, so
        // this line appears once and none about a cap.
        EXPECT_EQ(log.count("reads CLUT halfwords 0+16 past the pool of 0"), 1u) << c.name;
        EXPECT_EQ(log.count("passes"), 0u) << c.name;
        EXPECT_EQ(refused(record({tri}), 1, {}, &plain).ops[0][0], expected) << c.name << ": the depth parity moved";
    }
}

TEST(RecordPlan, PlansPastTheCapsAreRefusedWithOneLine) {
    // The same overlapping copy as above, 4096 ops each, with enough of them to go past the cap by
    // op count while every entry is valid by itself.
    std::vector<RecordEntry> copies(RecordPlanner::kMaxOps / 4096 + 1, VramCopy{0, 0, 1, 0, 1024, 512});
    LogCapture log;
    Planned plan;
    const auto& p = plan(record(copies));
    EXPECT_FALSE(p.complete);
    EXPECT_TRUE(p.ops.empty());
    EXPECT_EQ(log.count("is not planned"), 1u);
    // The planner is whole again for the next record.
    EXPECT_TRUE(plan(record({VramFill{0, 0, 16, 16}})).complete);
    // Read through the stored pointer, since the plan was made inside the check before. A single
    // batch shows that nothing is left from the refused record.
    EXPECT_EQ(plan.plan->batches.size(), 1u);
}

TEST(RecordPlan, VramReseedRewritesEveryTarget) {
    // Room for 16 columns but no margin in use, so the re-seed must cover the picture alone and
    // leave the margins out.
    const RecordCanvas margin = canvas(320, 240, 16);
    const RecordCanvas canvases[1] = {margin};
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    RecordPlanner planner;
    const auto& p = planner.planVramUpload(vram, 2, canvases);
    ASSERT_EQ(p.ops.size(), 1u);
    EXPECT_EQ(kindOf(p.ops[0]), 5u);
    // The plan carries the words itself, all 1024 * 512 of them, for its single op of kind 5 to
    // read.
    EXPECT_EQ(p.pixelPool.size(), vram.size());
    ASSERT_EQ(p.quads[0].size(), 1u);
    EXPECT_EQ(p.quads[0][0].x1, 2048);
    ASSERT_EQ(p.quads[1].size(), 1u);
    // The capacity scales as well: the picture starts at 16 * 2 = 32 and is 320 * 2 = 640 wide.
    EXPECT_EQ(p.quads[1][0].x0, 32);
    EXPECT_EQ(p.quads[1][0].x1, 32 + 640);
}

// A plan has three targets: the VRAM image and two canvases. A third canvas passed along is no target (its
// quads would have no list to join), and a re-seed from fewer words than VRAM holds reads none of them.
TEST(RecordPlan, PlansKeepToTheirTargetsAndToTheWordsTheyAreGiven) {
    // The canvases differ only in capacity, so comparing the plan's second one with three[1]
    // proves that the first two were kept, in order.
    const RecordCanvas three[3] = {canvas(320, 240, 16), canvas(320, 240, 32), canvas(320, 240, 48)};
    Planned plan;
    const auto& p = plan(record({VramFill{0, 0, 320, 240}}), 2, three);
    ASSERT_EQ(p.canvases.size(), 2u);
    EXPECT_EQ(p.canvases[1], three[1]);
    // The fill covers the whole picture, so each target must receive a quad from it; an empty list
    // would mean that a target was left out.
    for (std::size_t t = 0; t < p.quads.size(); ++t)
        EXPECT_FALSE(p.quads[t].empty()) << "target " << t;
    const auto& seeded = plan.planner.planVramUpload(std::vector<std::uint16_t>(1024 * 512, 0), 2, three);
    EXPECT_EQ(seeded.canvases.size(), 2u);
    EXPECT_EQ(seeded.ops.size(), 1u);

    // One word short of a full image. The plan must be empty rather than cover only the words
    // there are, since its op would read a whole image.
    const std::vector<std::uint16_t> shortVram(1024 * 512 - 1, 0);
    const auto& shortPlan = plan.planner.planVramUpload(shortVram, 2, {});
    EXPECT_TRUE(shortPlan.ops.empty());
    EXPECT_EQ(shortPlan.quadCount(), 0u);
    EXPECT_TRUE(shortPlan.batches.empty());
}

} // namespace
} // namespace zentrix::test
