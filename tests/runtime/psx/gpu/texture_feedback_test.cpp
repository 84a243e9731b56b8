// Texture feedback: which drawn texels a primitive samples, column runs that wrap, page changes and the
// stored map.
#include "psx/gpu/texture_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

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

// A page low in VRAM samples rows that fold to the top, whether the mark is still pending or settled.
TEST(TextureFeedback, RowsWrapAtTheBottom) {
    struct Case {
        std::int32_t row;
        bool hit;
    };
    const RecordDrawState page = wholeArea(1000, 400, 2);
    for (const bool settled : {false, true}) {
        for (const Case c : {Case{399, false}, Case{400, false}, Case{410, true}, Case{511, true}, Case{0, true},
                             Case{97, true}, Case{98, false}}) {
            auto f = std::make_unique<TextureFeedback>();
            f->written({2, c.row, 3, c.row + 1});
            if (settled) f->map.settle();
            // v 10..209 from row 400: rows 410..511 and 0..97; u 0..29 runs from column 1000 past 1023 to 5.
            EXPECT_EQ(f->overlapsSampled(sprite(0, 0, 30, 200, 0, 10, page)), c.hit) << c.row << " " << settled;
        }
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

// The map against a plain one bit per halfword picture of the same marks, and the sampled-texel test
// against a texel-by-texel walk of that picture, over seeded mixes of marks (inside, across and beyond
// VRAM), clears, full invalidations and textured primitives of every page, mode, window and wrap.
struct PlainMap {
    std::vector<std::uint8_t> set = std::vector<std::uint8_t>(1024 * 512, 0);
    void mark(RecordRect r) {
        for (std::int32_t y = std::max(r.y0, 0); y < std::min(r.y1, 512); ++y)
            for (std::int32_t x = std::max(r.x0, 0); x < std::min(r.x1, 1024); ++x)
                set[static_cast<std::size_t>(y) * 1024 + static_cast<std::size_t>(x)] = 1;
    }
    bool any(std::int32_t row, std::int32_t lo, std::int32_t hi) const {
        for (std::int32_t x = lo; x < hi; ++x)
            if (set[static_cast<std::size_t>(row) * 1024 + static_cast<std::size_t>(x)] != 0) return true;
        return false;
    }
    // The texels a primitive samples, as the record tap defines them: the texel box widened by one texel
    // each way for polygons, the whole page side under a window, the page columns of the mode, runs past
    // column 1024 folded to the start of the row and rows wrapping at 512.
    bool sampled(const DrawPrimitive& p) const {
        const RecordRect box = texelBox(p);
        const RecordDrawState& s = p.drawState;
        std::int32_t uLo, uHi, vLo, vHi;
        if (p.kind == 2) {
            const bool wholeU = s.windowMaskX != 0 || box.x0 < 0 || box.x1 > 256;
            const bool wholeV = s.windowMaskY != 0 || box.y0 < 0 || box.y1 > 256;
            uLo = wholeU ? 0 : box.x0;
            uHi = wholeU ? 255 : box.x1 - 1;
            vLo = wholeV ? 0 : box.y0;
            vHi = wholeV ? 255 : box.y1 - 1;
        } else {
            uLo = s.windowMaskX != 0 ? 0 : std::max(box.x0, 1) - 1;
            uHi = s.windowMaskX != 0 ? 255 : std::min(box.x1, 255);
            vLo = s.windowMaskY != 0 ? 0 : std::max(box.y0, 1) - 1;
            vHi = s.windowMaskY != 0 ? 255 : std::min(box.y1, 255);
        }
        const std::int32_t shift = s.mode <= 0 ? 2 : s.mode == 1 ? 1 : 0;
        const std::int32_t lo = std::clamp(s.pageX + (uLo >> shift), 0, 2048);
        const std::int32_t hi = s.pageX + (uHi >> shift) + 1;
        for (std::int32_t v = vLo; v <= vHi; ++v) {
            const std::int32_t row = (s.pageY + v) & 511;
            const bool hit = hi <= 1024 ? any(row, lo, hi)
                                        : any(row, std::min(lo, 1024), 1024) || any(row, 0, std::min(hi, 2048) - 1024);
            if (hit) return true;
        }
        return false;
    }
};

DrawPrimitive randomTextured(std::mt19937& rng) {
    const auto pick = [&rng](std::int32_t lo, std::int32_t hi) {
        return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng);
    };
    DrawPrimitive p;
    p.textured = true;
    RecordDrawState& s = p.drawState;
    s.pageX = 64 * pick(0, 15);
    s.pageY = 256 * pick(0, 1);
    s.mode = pick(0, 2);
    s.windowMaskX = pick(0, 7) == 0 ? pick(1, 31) : 0;
    s.windowMaskY = pick(0, 7) == 0 ? pick(1, 31) : 0;
    const std::int32_t u = pick(0, 255), v = pick(0, 255), spread = pick(0, 3) == 0 ? 255 : 40;
    if (pick(0, 2) == 0) {
        p.kind = 2;
        p.vertexCount = 1;
        p.width = pick(0, 300);
        p.height = pick(0, 300);
        p.flipX = pick(0, 3) == 0;
        p.flipY = pick(0, 3) == 0;
        p.vertices[0].u = static_cast<std::uint8_t>(u);
        p.vertices[0].v = static_cast<std::uint8_t>(v);
    } else {
        p.kind = 0;
        p.vertexCount = pick(3, 4);
        for (auto& vertex : p.vertices) {
            vertex.u = static_cast<std::uint8_t>(std::clamp(u + pick(-spread, spread), 0, 255));
            vertex.v = static_cast<std::uint8_t>(std::clamp(v + pick(-spread, spread), 0, 255));
        }
    }
    return p;
}

class TextureFeedbackSeeded : public testing::TestWithParam<std::uint32_t> {};

TEST_P(TextureFeedbackSeeded, AgreesWithAPlainMapTexelByTexel) {
    std::mt19937 rng(GetParam());
    const auto pick = [&rng](std::int32_t lo, std::int32_t hi) {
        return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng);
    };
    auto f = std::make_unique<TextureFeedback>();
    auto plain = std::make_unique<PlainMap>();
    int hits = 0, misses = 0;
    for (int step = 0; step < 600; ++step) {
        const std::int32_t op = pick(0, 99);
        if (op < 2) {
            f->invalidate();
            plain = std::make_unique<PlainMap>();
        } else if (op < 3) {
            f->invalidateAll();
            plain->mark({0, 0, 1024, 512});
        } else if (op < 55) {
            const std::int32_t x = pick(-80, 1100), y = pick(-80, 560);
            const RecordRect r{x, y, x + pick(-4, pick(0, 9) == 0 ? 700 : 40), y + pick(-4, 40)};
            f->written(r);
            plain->mark(r);
            // The texels at and beside the corners of what was marked.
            for (const auto& [x, y] : {std::pair{r.x0, r.y0}, std::pair{r.x1 - 1, r.y1 - 1}, std::pair{r.x0 - 1, r.y0},
                                       std::pair{r.x1, r.y1 - 1}, std::pair{r.x0, r.y0 - 1}, std::pair{r.x1 - 1, r.y1}}) {
                if (x < 0 || x >= 1024 || y < 0 || y >= 512) continue;
                const DrawPrimitive texel = sprite(0, 0, 1, 1, static_cast<std::uint8_t>(x % 64),
                                                   static_cast<std::uint8_t>(y % 256), wholeArea(x / 64 * 64, y / 256 * 256, 2));
                ASSERT_EQ(f->overlapsSampled(texel), plain->sampled(texel)) << "step " << step << " texel " << x << "," << y;
            }
        } else {
            const DrawPrimitive p = randomTextured(rng);
            const bool expected = plain->sampled(p);
            ASSERT_EQ(f->overlapsSampled(p), expected) << "step " << step;
            (expected ? hits : misses) += 1;
        }
    }
    // The last marks are still pending: the bits hold them only once settled.
    f->map.settle();
    for (std::size_t y = 0; y < 512; ++y) {
        for (std::size_t x = 0; x < 1024; ++x) {
            const bool bit = (f->map.bits[y * 16 + x / 64] >> (x % 64) & 1) != 0;
            ASSERT_EQ(bit, plain->set[y * 1024 + x] != 0) << "halfword (" << x << ", " << y << ")";
        }
    }
    EXPECT_GT(hits, 10);
    EXPECT_GT(misses, 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TextureFeedbackSeeded, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// A stored map may hold bits in rows it does not call dirty; clearing keeps them, and they still count,
// until a mark makes their row dirty and a clear takes the whole row.
TEST(TextureFeedback, BitsOfALoadedMapOutsideItsDirtyRowsStillCount) {
    auto f = std::make_unique<TextureFeedback>();
    f->written({700, 40, 701, 42});
    psx::platform::BlobWriter w;
    f->save(w);
    auto bytes = w.take();
    // The dirty-row words follow the 4-byte count and the 65,536 map bytes, behind a count of their own.
    std::fill_n(bytes.begin() + 4 + 65536 + 4, 64, std::uint8_t{0});
    auto back = std::make_unique<TextureFeedback>();
    psx::platform::BlobReader r(bytes);
    ASSERT_TRUE(back->load(r));
    back->invalidate();
    const RecordDrawState page = wholeArea(640, 0, 2);
    EXPECT_TRUE(back->overlapsSampled(sprite(0, 0, 4, 4, 60, 40, page)));
    EXPECT_FALSE(back->overlapsSampled(sprite(0, 0, 4, 4, 80, 40, page)));
    // A mark elsewhere in row 40 makes the row dirty, so the next clear empties all of it; row 41 stays.
    back->written({0, 40, 8, 41});
    back->invalidate();
    EXPECT_FALSE(back->overlapsSampled(sprite(0, 0, 1, 1, 60, 40, page))) << "row 40 was dirty when cleared";
    EXPECT_TRUE(back->overlapsSampled(sprite(0, 0, 1, 1, 60, 41, page))) << "row 41 was not";
    back->invalidateAll();
    back->invalidate();
    EXPECT_FALSE(back->overlapsSampled(sprite(0, 0, 4, 4, 60, 40, page))) << "a full clear leaves none";
}

} // namespace
