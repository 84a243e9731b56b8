// Texture feedback: which drawn texels a primitive samples, column runs that wrap, page changes and the
// stored map.
#include "psx/gpu/texture_feedback.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace psx::gpu;
using psx::present::DrawPrimitive;
using psx::present::RecordDrawState;

RecordDrawState wholeArea(std::int32_t pageX, std::int32_t pageY, std::int32_t mode) {
    RecordDrawState s;
    s.areaX1 = 1023;
    s.areaY1 = 511;
    s.pageX = pageX;
    s.pageY = pageY;
    s.mode = mode;
    return s;
}

DrawPrimitive sprite(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint8_t u,
                     std::uint8_t v, const RecordDrawState& s) {
    DrawPrimitive p;
    p.kind = 2;
    p.vertexCount = 1;
    p.textured = true;
    p.vertices[0].x = x;
    p.vertices[0].y = y;
    p.vertices[0].u = u;
    p.vertices[0].v = v;
    p.width = w;
    p.height = h;
    p.drawState = s;
    return p;
}

TEST(TextureFeedback, FillThenSpriteSamplingIt) {
    auto f = std::make_unique<TextureFeedback>();
    const RecordDrawState page = wholeArea(512, 0, 2);
    f->texturePage(page, false);
    f->written({520, 10, 536, 20}); // a fill on the page
    EXPECT_TRUE(f->drawn(sprite(0, 300, 4, 4, 10, 12, page))) << "texels 522-525, rows 12-15 were filled";
    EXPECT_FALSE(f->drawn(sprite(0, 300, 4, 4, 40, 12, page)));
    // An E1 that changes the page clears the map.
    const RecordDrawState other = wholeArea(576, 0, 2);
    f->texturePage(other, false);
    f->texturePage(page, false);
    EXPECT_FALSE(f->drawn(sprite(0, 300, 4, 4, 10, 12, page)));
    // 8-bit and 15-bit modes on one page share the map.
    f->written({520, 10, 536, 20});
    f->texturePage(wholeArea(512, 0, 1), false);
    EXPECT_TRUE(f->overlapsSampled(sprite(0, 300, 4, 4, 10, 12, page)));
    // A primitive's own output counts; an untextured one is never reported.
    DrawPrimitive self = sprite(600, 100, 8, 8, 88, 100, page);
    EXPECT_TRUE(f->drawn(self));
    self.textured = false;
    EXPECT_FALSE(f->drawn(self));
}

TEST(TextureFeedback, ColumnsOfAFourBitPolygon) {
    auto f = std::make_unique<TextureFeedback>();
    const RecordDrawState page = wholeArea(640, 0, 0);
    DrawPrimitive p;
    p.kind = 0;
    p.vertexCount = 3;
    p.textured = true;
    p.drawState = page;
    p.vertices[0].u = 8;
    p.vertices[1].u = 23;
    p.vertices[2].u = 16;
    // u 7..24 with the margin; shifted by 2: columns 641..646, rows 0..1 (v 0 with its margin).
    for (std::int32_t column : {640, 647}) {
        f->invalidate();
        f->written({column, 1, column + 1, 2});
        EXPECT_FALSE(f->overlapsSampled(p)) << column;
    }
    for (std::int32_t column : {641, 646}) {
        f->invalidate();
        f->written({column, 1, column + 1, 2});
        EXPECT_TRUE(f->overlapsSampled(p)) << column;
    }
}

TEST(TextureFeedback, RunsWrapAtTheRightEdge) {
    auto f = std::make_unique<TextureFeedback>();
    struct Case {
        std::int32_t column;
        bool hit;
    };
    for (const Case c : {Case{1019, false}, Case{1020, true}, Case{1023, true}, Case{0, true}, Case{3, true},
                         Case{4, false}}) {
        f->invalidate();
        f->written({c.column, 7, c.column + 1, 8});
        EXPECT_EQ(f->testWrapped(7, {1020, 1028}), c.hit) << c.column;
        EXPECT_FALSE(f->testWrapped(6, {1020, 1028}));
    }
}

TEST(TextureFeedback, WindowedSpriteTestsTheWholePageWidth) {
    auto f = std::make_unique<TextureFeedback>();
    RecordDrawState page = wholeArea(0, 0, 2);
    f->written({250, 3, 251, 4});
    EXPECT_FALSE(f->overlapsSampled(sprite(0, 300, 4, 4, 0, 2, page)));
    page.windowMaskX = 1;
    EXPECT_TRUE(f->overlapsSampled(sprite(0, 300, 4, 4, 0, 2, page)));
}

TEST(TextureFeedback, InvalidateAllReportsEveryTexturedPrimitiveUntilThePageChanges) {
    auto f = std::make_unique<TextureFeedback>();
    const RecordDrawState page = wholeArea(0, 256, 1);
    f->texturePage(page, false);
    f->invalidateAll();
    EXPECT_TRUE(f->overlapsSampled(sprite(0, 0, 1, 1, 200, 200, page)));
    f->texturePage(page, false);
    EXPECT_TRUE(f->overlapsSampled(sprite(0, 0, 1, 1, 200, 200, page))) << "same page keeps the map";
    f->texturePage(page, true);
    EXPECT_FALSE(f->overlapsSampled(sprite(0, 0, 1, 1, 200, 200, page)))
        << "texture disable changes the page";
}

TEST(TextureFeedback, StoredMap) {
    auto f = std::make_unique<TextureFeedback>();
    f->texturePage(wholeArea(128, 256, 1), true);
    f->written({1, 2, 70, 3});
    psx::platform::BlobWriter w;
    f->save(w);
    const auto bytes = w.take();
    ASSERT_EQ(bytes.size(), 4 + 65536 + 4 + 64 + 4 + 4 + 2u);
    auto back = std::make_unique<TextureFeedback>();
    psx::platform::BlobReader r(bytes);
    ASSERT_TRUE(back->load(r));
    EXPECT_EQ(back->map.bits, f->map.bits);
    EXPECT_EQ(back->map.dirtyRows, f->map.dirtyRows);
    EXPECT_EQ(back->pageX, 128);
    EXPECT_EQ(back->pageY, 256);
    EXPECT_TRUE(back->wide);
    EXPECT_TRUE(back->texDisable);

    auto bad = bytes;
    bad[0] = 0xFF; // 65535
    bad[1] = 0xFF;
    bad[2] = 0;
    psx::platform::BlobReader r2(bad);
    EXPECT_FALSE(back->load(r2));
    psx::platform::BlobReader r3(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
    EXPECT_FALSE(back->load(r3)) << "short read";
}

TEST(TextureFeedback, DrawBoundsAndTexelBox) {
    DrawPrimitive p;
    p.kind = 0;
    p.vertexCount = 3;
    p.drawState.areaX0 = 10;
    p.drawState.areaX1 = 100;
    p.drawState.areaY1 = 1023;
    p.vertices[0] = {-5, 600};
    p.vertices[1] = {50, 20};
    p.vertices[2] = {200, 30};
    const RecordRect b = drawBounds(p);
    EXPECT_EQ(b.x0, 10);
    EXPECT_EQ(b.x1, 101);
    EXPECT_EQ(b.y0, 20);
    EXPECT_EQ(b.y1, 512);
    p.drawState.areaX1 = 5;
    EXPECT_TRUE(drawBounds(p).empty());
    EXPECT_EQ(drawBounds(p).x1, 0);

    DrawPrimitive s = sprite(0, 0, 8, 4, 20, 30, {});
    s.flipX = true;
    const RecordRect t = texelBox(s);
    EXPECT_EQ(t.x0, 13);
    EXPECT_EQ(t.x1, 21);
    EXPECT_EQ(t.y0, 30);
    EXPECT_EQ(t.y1, 34);
}

} // namespace
