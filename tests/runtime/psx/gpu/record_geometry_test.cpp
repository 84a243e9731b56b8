/*
 * Checks the rectangle arithmetic behind recorded draws and VRAM transfers: clamping to the 1024
 * by 512 VRAM, the texels a primitive samples, the pixels it covers before and after clipping, and
 * whether it is an upright rectangle. The cases build small primitives with primitive() and
 * sprite(), change a field or two and compare corners through EXPECT_RECT. Result rectangles are
 * half open, with x1 and y1 one past the last pixel, while a drawing area includes its last column
 * and row, so expected ends often sit one above the area's.
 */
#include "psx/gpu/record_geometry.h"

#include <gtest/gtest.h>

using namespace psx::gpu;
using psx::present::DrawPrimitive;
using psx::present::RecordEntry;

namespace {

bool same(const RecordRect& a, const RecordRect& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}
// The corners are variadic because the preprocessor splits a macro's arguments at their commas.
#define EXPECT_RECT(a, ...) EXPECT_TRUE(same((a), RecordRect{__VA_ARGS__}))

// The drawing area covers the whole of VRAM, so a test clips only by narrowing it or by leaving
// VRAM. Callers pass no more points than the vertices array holds, as the loop writes them
// unchecked.
DrawPrimitive primitive(std::uint8_t kind, std::initializer_list<std::pair<int, int>> points) {
    DrawPrimitive p;
    p.kind = kind;
    p.vertexCount = static_cast<std::int32_t>(points.size());
    int i = 0;
    for (auto [x, y] : points) {
        p.vertices[i].x = x;
        p.vertices[i].y = y;
        ++i;
    }
    p.drawState.areaX0 = 0;
    p.drawState.areaY0 = 0;
    p.drawState.areaX1 = 1023;
    p.drawState.areaY1 = 511;
    return p;
}

// Kind 2 has one vertex, its top left corner, and takes its extent from width and height.
DrawPrimitive sprite(int x, int y, int w, int h) {
    DrawPrimitive p = primitive(2, {{x, y}});
    p.width = w;
    p.height = h;
    return p;
}

TEST(RecordGeometry, ClampedVramRect) {
    // The argument is x, y, width and height, the result two corners: 1000 + 100 = 1100 is cut to
    // 1024, and 500 + 40 = 540 to 512.
    EXPECT_RECT(clampedVramRect({1000, 500, 100, 40}), 1000, 500, 1024, 512);
    EXPECT_RECT(clampedVramRect({-10, -4, 20, 8}), 0, 0, 10, 4);
    // A start past the right edge clamps as well, which leaves an empty rectangle at x 1024.
    EXPECT_RECT(clampedVramRect({2000, 10, 5, 5}), 1024, 10, 1024, 15);
    // A negative width counts as zero, so x1 equals x0 and never falls below it.
    EXPECT_RECT(clampedVramRect({10, 10, -5, 5}), 10, 10, 10, 15);
    // 10 + 0x7FFFFFFF does not fit 32 bits, yet the end must still clamp to 1024 and not wrap
    // below the start.
    EXPECT_RECT(clampedVramRect({10, 10, 0x7FFFFFFF, 1}), 10, 10, 1024, 11);
}

TEST(RecordGeometry, Overlap) {
    RecordRect a{0, 0, 10, 10};
    EXPECT_TRUE(rectsOverlap(a, {9, 9, 20, 20}));
    // Rectangles that only touch share no pixel: one ends before column 10, the other starts at
    // it.
    EXPECT_FALSE(rectsOverlap(a, {10, 0, 20, 10}));
    EXPECT_FALSE(rectsOverlap(a, {0, 10, 10, 20}));
    // An empty rectangle overlaps nothing, not even another empty one at the same place.
    EXPECT_FALSE(rectsOverlap({}, a));
    EXPECT_FALSE(rectsOverlap({}, {}));
}

TEST(RecordGeometry, TexelBox) {
    DrawPrimitive s = sprite(0, 0, 16, 8);
    s.vertices[0].u = 100;
    s.vertices[0].v = 50;
    EXPECT_RECT(texelBox(s), 100, 50, 116, 58);
    s.flipX = s.flipY = true;
    // A flipped sprite reads its texels downwards from the vertex: 16 of them from u 100 reach 85,
    // and 8 from v 50 reach 43.
    EXPECT_RECT(texelBox(s), 85, 43, 101, 51);
    s.width = 0;
    s.flipX = s.flipY = false;
    // A width of zero still yields one column of texels.
    EXPECT_RECT(texelBox(s), 100, 50, 101, 58);

    DrawPrimitive tri = primitive(0, {{0, 0}, {1, 1}, {2, 2}});
    tri.vertices[0].u = 30, tri.vertices[0].v = 4;
    tri.vertices[1].u = 10, tri.vertices[1].v = 40;
    tri.vertices[2].u = 20, tri.vertices[2].v = 9;
    // The largest u and v are sampled too, so the ends are 30 + 1 and 40 + 1.
    EXPECT_RECT(texelBox(tri), 10, 4, 31, 41);
    tri.vertexCount = 1;
    // Vertices past vertexCount must not widen the box, though they still hold their coordinates.
    EXPECT_RECT(texelBox(tri), 30, 4, 31, 5);
}

TEST(RecordGeometry, BoundsAndClipping) {
    DrawPrimitive tri = primitive(0, {{10, 20}, {-5, 30}, {40, 2}});
    EXPECT_RECT(primitiveBounds(tri), -5, 2, 41, 31);
    EXPECT_RECT(drawBounds(tri), 0, 2, 41, 31);
    tri.drawState.areaX0 = 12;
    tri.drawState.areaX1 = 19;
    tri.drawState.areaY0 = 5;
    tri.drawState.areaY1 = 9;
    // The inclusive area 12 to 19 by 5 to 9 becomes the half-open 12 to 20 by 5 to 10.
    EXPECT_RECT(drawBounds(tri), 12, 5, 20, 10);

    DrawPrimitive outside = sprite(100, 100, 10, 10);
    outside.drawState.areaX1 = 50;
    // A primitive wholly outside its area gives the zero rectangle, not one with its ends swapped.
    EXPECT_RECT(drawBounds(outside), 0, 0, 0, 0);
    EXPECT_FALSE(entryWritesRect(RecordEntry{outside}, {0, 0, 1024, 512}));

    DrawPrimitive edge = sprite(1020, 508, 10, 10);
    EXPECT_RECT(primitiveBounds(edge), 1020, 508, 1030, 518);
    EXPECT_RECT(drawBounds(edge), 1020, 508, 1024, 512);
    EXPECT_RECT(primitiveBounds(primitive(0, {{3, 4}})), 3, 4, 4, 5);
}

TEST(RecordGeometry, AxisRectangleOfSpritesAndLines) {
    auto s = axisRectangle(sprite(5, 6, 7, 8));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->left, 5);
    EXPECT_EQ(s->bottom, 14);
    EXPECT_EQ(s->right, 12);

    // A line draws both of its end points, so one of no length still covers one pixel.
    auto dot = axisRectangle(primitive(1, {{9, 9}, {9, 9}}));
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->right - dot->left, 1);
    EXPECT_EQ(dot->bottom - dot->top, 1);

    auto vertical = axisRectangle(primitive(1, {{4, 30}, {4, 10}}));
    ASSERT_TRUE(vertical);
    // The ends are given bottom first and must come out ordered, with the bottom at 30 + 1.
    EXPECT_EQ(vertical->top, 10);
    EXPECT_EQ(vertical->bottom, 31);

    EXPECT_FALSE(axisRectangle(primitive(1, {{0, 0}, {5, 5}})));
    DrawPrimitive offset = primitive(1, {{0, 0}, {5, 0}});
    // A quarter pixel at one end is enough to make the line slant.
    offset.vertices[1].subY = 0.25f;
    EXPECT_FALSE(axisRectangle(offset));
    DrawPrimitive other = sprite(0, 0, 1, 1);
    other.kind = 7;
    EXPECT_FALSE(axisRectangle(other));
}

TEST(RecordGeometry, AxisRectangleOfQuads) {
    DrawPrimitive quad = primitive(0, {{10, 20}, {50, 20}, {10, 60}, {50, 60}});
    auto r = axisRectangle(quad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 10);
    EXPECT_EQ(r->top, 20);
    EXPECT_EQ(r->right, 50); // polygons leave their right and bottom edge undrawn
    EXPECT_EQ(r->bottom, 60);

    // A shift shared by the four corners keeps the rectangle; the whole pixels stay put and the
    // fraction is reported per edge.
    for (auto& v : quad.vertices) v.subX = 0.5f;
    r = axisRectangle(quad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->leftSub, 0.5f);
    EXPECT_EQ(r->rightSub, 0.5f);

    DrawPrimitive uneven = quad;
    uneven.vertices[2].subX = 0.25f; // one vertex of the left edge off by a different amount
    EXPECT_FALSE(axisRectangle(uneven));

    EXPECT_FALSE(axisRectangle(primitive(0, {{10, 20}, {50, 20}, {10, 60}})));
    EXPECT_FALSE(axisRectangle(primitive(0, {{10, 20}, {50, 20}, {10, 60}, {10, 60}}))); // corner twice
    // The top right corner lies five rows below the top left, so the top edge slants.
    EXPECT_FALSE(axisRectangle(primitive(0, {{10, 20}, {50, 25}, {10, 60}, {50, 60}})));
    EXPECT_FALSE(axisRectangle(primitive(0, {{30, 0}, {60, 30}, {30, 60}, {0, 30}}))); // diamond
}

TEST(RecordGeometry, EntryWrittenRect) {
    auto fill = entryWrittenRect(RecordEntry{psx::present::VramFill{1000, 0, 100, 10}});
    ASSERT_TRUE(fill);
    EXPECT_RECT(*fill, 1000, 0, 1024, 10);

    auto upload = entryWrittenRect(RecordEntry{psx::present::VramUpload{8, 9, 10, 11}});
    ASSERT_TRUE(upload);
    EXPECT_RECT(*upload, 8, 9, 18, 20);

    psx::present::VramCopy copy;
    copy.srcX = copy.dstX = 64;
    copy.srcY = copy.dstY = 32;
    copy.width = copy.height = 16;
    // A copy onto itself changes nothing and so has no written rectangle at all.
    EXPECT_FALSE(entryWrittenRect(RecordEntry{copy}));
    copy.dstX = 128;
    auto moved = entryWrittenRect(RecordEntry{copy});
    ASSERT_TRUE(moved);
    EXPECT_RECT(*moved, 128, 32, 144, 48);
    copy.width = 0;
    auto empty = entryWrittenRect(RecordEntry{copy});
    ASSERT_TRUE(empty);
    // Unlike a copy onto itself, a copy of no width to another place yields a rectangle, but an
    // empty one.
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(entryWrittenRect(RecordEntry{psx::present::ReadBackTexture{}}));
    EXPECT_TRUE(entryWritesRect(RecordEntry{sprite(10, 10, 4, 4)}, {12, 12, 13, 13}));
    // The sprite's last column is 13, so a rectangle starting at 14 is untouched.
    EXPECT_FALSE(entryWritesRect(RecordEntry{sprite(10, 10, 4, 4)}, {14, 10, 20, 14}));
}

// The area must cover the buffer's full width but need share only one row with it. Rows 240 to 479
// meet a buffer ending at 241 in row 240, and miss one ending at 240. The area's last row is cut
// to 511 first, so a buffer starting at 512 is never reached.
TEST(RecordGeometry, DrawAreaSpansBuffer) {
    struct Case {
        const char* name;
        std::int16_t x0, y0, x1, y1; // the drawing area, inclusive
        RecordRect rect;
        bool spans;
    } cases[] = {
        {"clipped to the buffer", 0, 240, 319, 479, {0, 240, 320, 480}, true},
        {"rows meet the buffer's last row", 0, 240, 319, 479, {0, 0, 320, 241}, true},
        {"rows start below the buffer", 0, 240, 319, 479, {0, 0, 320, 240}, false},
        {"one column narrower than the buffer", 0, 240, 319, 479, {0, 240, 321, 480}, false},
        {"starting one column left of the buffer", 0, 240, 319, 479, {1, 240, 320, 480}, false},
        {"empty buffer", 0, 240, 319, 479, {0, 240, 320, 240}, false},
        {"rows past VRAM end at its last row", 0, 240, 319, 900, {0, 512, 320, 600}, false},
        {"rows past VRAM reach its last row", 0, 240, 319, 900, {0, 511, 320, 600}, true},
        {"rows that are no range", 0, 300, 319, 200, {0, 0, 320, 480}, false},
        {"a range of one row", 0, 300, 319, 300, {0, 0, 320, 480}, true},
        {"first row past VRAM", 0, 600, 319, 700, {0, 0, 320, 512}, false},
    };
    for (const Case& c : cases) {
        psx::present::RecordDrawState area;
        area.areaX0 = c.x0;
        area.areaY0 = c.y0;
        area.areaX1 = c.x1;
        area.areaY1 = c.y1;
        EXPECT_EQ(drawAreaSpansBuffer(area, c.rect), c.spans) << c.name;
    }
}

} // namespace
