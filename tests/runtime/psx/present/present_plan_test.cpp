/*
 * Checks how planPresent turns a sink size and a displayed VRAM rectangle into a viewport on the
 * sink, a source rectangle to sample, and the row and column limits that go with them. Small
 * helpers each change one aspect of a base input, so a case can stack them. The fit table covers
 * the two rectangles; the later tests cover sinks without area, the limits, 24-bit pictures, the
 * uniform block's word order and very large sinks.
 */
#include "psx/present/present_plan.h"

#include <gtest/gtest.h>

#include <cstring>

using psx::present::PlanRect;
using psx::present::planPresent;
using psx::present::PresentInputs;
using psx::present::PresentPlan;

namespace {

PresentInputs display(std::int32_t sinkW, std::int32_t sinkH, std::int32_t x = 16, std::int32_t y = 8,
                      std::int32_t w = 320, std::int32_t h = 240) {
    PresentInputs in;
    in.sinkWidth = sinkW;
    in.sinkHeight = sinkH;
    in.x = x;
    in.y = y;
    in.width = w;
    in.height = h;
    in.nativeWidth = w;
    return in;
}

struct FitCase {
    const char* name;
    PresentInputs in;
    PlanRect viewport;
    PlanRect source;
};

class PresentFit : public testing::TestWithParam<FitCase> {};

TEST_P(PresentFit, PlacesThePictureAndSamplesTheWindow) {
    const auto& c = GetParam();
    PresentPlan plan = planPresent(c.in);
    ASSERT_TRUE(plan.build);
    EXPECT_EQ(plan.viewport, c.viewport);
    EXPECT_EQ(plan.source, c.source);
}

PresentInputs scaled(PresentInputs in, std::int32_t s) {
    in.scale = s;
    return in;
}
// Leaves nativeWidth at the old width, so the picture itself grows wider rather than being
// squeezed. On a 1280x720 sink, 428x240 gives a height of 1280 * 240 / 428 = 717.76, cut to 717,
// and a top margin of 3 / 2 = 1.
PresentInputs widened(PresentInputs in, std::int32_t w) {
    in.width = w;
    return in;
}
PresentInputs aspect(PresentInputs in, std::int32_t a, std::int32_t b) {
    in.aspectWidth = a;
    in.aspectHeight = b;
    return in;
}
// A pane fills the whole sink and crops the source around its centre instead of leaving bars. For
// 800x300 the kept height is 320 * 300 / 800 = 120, starting at (240 - 120) / 2 = 60.
PresentInputs pane(PresentInputs in) {
    in.pane = 1;
    return in;
}
PresentInputs scan(PresentInputs in, std::int32_t lines, std::int32_t first) {
    in.scanLines = lines;
    in.firstLine = first;
    return in;
}

// Without a pane the picture keeps its shape and is centred: 4:3 at height 720 is 960 wide, which
// leaves (1280 - 960) / 2 = 160 on each side.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresentFit,
    testing::Values(
        FitCase{"exact", display(960, 720), {0, 0, 960, 720}, {16, 8, 320, 240}},
        FitCase{"scaled", scaled(display(960, 720), 3), {0, 0, 960, 720}, {48, 24, 960, 720}},
        FitCase{"pillarbox", display(1280, 720), {160, 0, 960, 720}, {16, 8, 320, 240}},
        FitCase{"letterbox", display(960, 1000), {0, 140, 960, 720}, {16, 8, 320, 240}},
        FitCase{"widened", widened(display(1280, 720), 428), {0, 1, 1280, 717}, {16, 8, 428, 240}},
        FitCase{"explicitAspect", aspect(display(1280, 720), 16, 9), {0, 0, 1280, 720}, {16, 8, 320, 240}},
        FitCase{"paneCropsWidth", pane(display(200, 200, 0, 0)), {0, 0, 200, 200}, {40, 0, 240, 240}},
        FitCase{"paneCropsHeight", pane(display(800, 300, 0, 0)), {0, 0, 800, 300}, {0, 60, 320, 120}},
        FitCase{"paneTall", pane(aspect(display(100, 400, 0, 0), 4, 3)), {0, 0, 100, 400}, {130, 0, 60, 240}},
        FitCase{"scanWindow", scan(display(960, 720), 240, 8), {0, 0, 960, 720}, {16, 0, 320, 240}},
        FitCase{"scanWindowShort", scan(display(960, 720, 0, 0, 320, 256), 224, 16), {0, 0, 960, 720},
                {0, -16, 320, 224}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PresentPlan, NoSinkNoDraw) {
    for (auto [w, h] : {std::pair{0, 720}, {960, 0}, {-1, 720}, {960, -5}}) {
        PresentPlan plan = planPresent(display(w, h));
        EXPECT_FALSE(plan.build) << w << "x" << h;
        EXPECT_EQ(plan.viewport, PlanRect{});
        EXPECT_EQ(plan.source, PlanRect{});
    }
}

TEST(PresentPlan, RowsColumnsAndBand) {
    PresentInputs in = scaled(display(960, 720, 16, 8), 2);
    PresentPlan plan = planPresent(in);
    EXPECT_EQ(plan.topRow, 16);
    EXPECT_EQ(plan.bottomRow, 2 * 248);
    EXPECT_EQ(plan.leftColumn, plan.source.x);
    EXPECT_EQ(plan.rightColumn, plan.source.x + plan.source.w);
    EXPECT_EQ(plan.scale, 2);

    // The band is measured from the display's x and then scaled. It is not clipped to the source,
    // which ends at column 672 while the band ends at 780.
    in.bandX = 54;
    in.bandWidth = 320;
    plan = planPresent(in);
    EXPECT_EQ(plan.leftColumn, 2 * (16 + 54));
    EXPECT_EQ(plan.rightColumn, 2 * (16 + 54 + 320));
}

TEST(PresentPlan, Rgb24AndNativePictureOnlyUnscaled) {
    PresentInputs in = display(960, 720, 100, 0, 320, 240);
    in.rgb24 = 1;
    in.nativePictureWidth = 256;
    PresentPlan plan = planPresent(in);
    EXPECT_EQ(plan.rgb24, 1);
    EXPECT_EQ(plan.source.x, 200); // bytes: two per source halfword
    EXPECT_EQ(plan.source.w, 256);
    EXPECT_EQ(plan.scale, 0);

    in.scale = 2;
    plan = planPresent(in);
    EXPECT_EQ(plan.rgb24, 0);
    // The same 200 by another route: x 100 times scale 2, no longer two bytes per halfword. The
    // native picture width of 256 is ignored as well, so the width is 320 * 2.
    EXPECT_EQ(plan.source.x, 200);
    EXPECT_EQ(plan.source.w, 640);
}

TEST(PresentPlan, FadeAndUniformBlockLayout) {
    PresentInputs in = display(960, 720);
    in.fade = {1, 10, 20, 30};
    PresentPlan plan = planPresent(in);
    std::int32_t words[16];
    // Words 0 to 3 hold the source and 4 to 7 the fade; the row and column limits start at words 9
    // and 12. Moving a field in the plan shifts these positions.
    std::memcpy(words, psx::present::presentUniformBlock(plan), sizeof words);
    EXPECT_EQ(words[0], plan.source.x);
    EXPECT_EQ(words[3], plan.source.h);
    EXPECT_EQ(words[4], 1);
    EXPECT_EQ(words[7], 30);
    EXPECT_EQ(words[9], plan.topRow);
    EXPECT_EQ(words[10], plan.bottomRow);
    EXPECT_EQ(words[12], plan.leftColumn);
    EXPECT_EQ(words[13], plan.rightColumn);
}

TEST(PresentPlan, HugeSinkDoesNotOverflow) {
    // The height is 2^30 * 3 / 4 = 3 * 2^28. It fits in 32 bits, but a product such as 2^30 * 240
    // on the way there does not.
    PresentPlan plan = planPresent(display(1 << 30, 1 << 30));
    EXPECT_TRUE(plan.build);
    EXPECT_EQ(plan.viewport.w, 1 << 30);
    EXPECT_EQ(plan.viewport.h, 3 * (1 << 28));
}

} // namespace
