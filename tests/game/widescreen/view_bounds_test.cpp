// The widened view of one game update: the default outside stages, the offset against the stage limits,
// the fitted window of a narrow stage, the easing that never runs against the camera, and the room the
// layers leave.
#include "stage_fixture.h"

namespace kr::test {
namespace {

using view_bounds::kNoBound;
using view_bounds::nextView;
using view_bounds::PictureBeyondBuffer;
using view_bounds::View;

View validView(std::int32_t offset, std::int32_t cameraX) {
    View view;
    view.offset = offset;
    view.cameraX = cameraX;
    view.valid = true;
    return view;
}

TEST(ViewFitting, MarginsAndWindows) {
    struct Case {
        std::int32_t margin, left, right;
        view_bounds::FittedMargins fitted, window;
    } cases[] = {
        {54, 20, 30, {20, 30}, {49, 59}},    // room on both sides short of the margin
        {54, -5, 200, {0, 108}, {0, 108}},   // the right takes all the left does not want
        {54, 200, 200, {54, 54}, {54, 54}},  // both unbounded: the left gets its margin first
        {54, 200, 10, {98, 10}, {98, 10}},   // the left takes what the right leaves
        {5, 0, 0, {0, 0}, {5, 5}},           // nothing wanted: the window is centred
        {5, 0, 1, {0, 1}, {4, 6}},           // an odd rest: the extra pixel goes right
        {-3, 10, 10, {0, 0}, {0, 0}},        // a negative margin counts as 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view_bounds::fitMargins(c.margin, c.left, c.right), c.fitted) << c.margin << " " << c.left;
        EXPECT_EQ(view_bounds::fitWindows(c.margin, c.left, c.right), c.window) << c.margin << " " << c.left;
    }
}

TEST_F(StageTest, DefaultViewOutsideStagesOrWithoutWidening) {
    stage(1000, 0, 8000);
    const View previous = validView(44, 1000);
    EXPECT_EQ(nextView(core(), previous, 0), View{});
    EXPECT_EQ(nextView(core(), previous, -4), View{});
    mode(5);
    EXPECT_EQ(nextView(core(), previous, 54), View{});
    EXPECT_EQ(View{}.beyond, (PictureBeyondBuffer{0x100000, 0x100000, 0x100000, 0x100000}));
}

TEST_F(StageTest, OffsetAgainstTheStageLimits) {
    struct Case {
        const char* what;
        std::int16_t leftLimit, rightLimit;
        std::int32_t offset;
        PictureBeyondBuffer beyond;
    } cases[] = {
        // Layer 0 covers 32 blocks: its right end leaves 256 * 31 - 64 - 1000 = 6872 of room.
        {"far from both limits", 0, 8000, 0, {54, 54, 1000, 6872}},
        {"10 from the left limit", 990, 8000, 44, {10, 98, 10, 6872}},
        {"10 from the right limit", 0, 1010, -44, {98, 10, 1000, 10}},
        {"both limits close", 980, 1030, 5, {49, 59, 20, 30}},
    };
    for (const Case& c : cases) {
        stage(1000, c.leftLimit, c.rightLimit);
        const View view = nextView(core(), View{}, 54);
        EXPECT_EQ(view.offset, c.offset) << c.what;
        EXPECT_EQ(view.beyond, c.beyond) << c.what;
        EXPECT_EQ(view.cameraX, 1000) << c.what;
        EXPECT_TRUE(view.valid) << c.what;
    }
}

TEST_F(StageTest, EasingOnlyRelaxesAndTheClampActsAtOnce) {
    stage(1000, 0, 8000, 4);
    View view = validView(44, 1000);
    for (std::int32_t expected : {40, 36, 32}) {
        view = nextView(core(), view, 54);
        EXPECT_EQ(view.offset, expected);
        EXPECT_EQ(view.beyond[0], 54 - expected);
        EXPECT_EQ(view.beyond[1], 54 + expected);
    }
    stage(1000, 990, 8000, 4);
    EXPECT_EQ(nextView(core(), validView(0, 1000), 54).offset, 44) << "the limit's clamp does not ease";

    stage(1000, 0, 8000, 128);
    EXPECT_EQ(nextView(core(), validView(44, 1000), 54).offset, 44) << "a speed byte of 128 counts as 0";
    stage(1000, 0, 8000, 127);
    EXPECT_EQ(nextView(core(), validView(44, 1000), 54).offset, 0);
}

// The hold after the easing; the stage's limits may still push the band against the camera (the clamp
// after the hold, or the centring of a narrow stage).
TEST_F(StageTest, TheBandNeverMovesAgainstTheCamera) {
    // From camera 1000 with offset 44 the band stood at 1044. The camera steps 10 right with speed 4: the
    // easing alone would give offset 30 (band at 1040, left of where it was), so the band holds at 1044.
    stage(1010, 0, 8000, 4);
    EXPECT_EQ(nextView(core(), validView(44, 1000), 54).offset, 34);
    // Stepping left, the easing moves the band left with the camera: nothing holds it.
    stage(990, 0, 8000, 4);
    EXPECT_EQ(nextView(core(), validView(44, 1000), 54).offset, 30);
}

TEST_F(StageTest, LayersThatDoNotLoopNarrowTheRoom) {
    stage(1000, 990, 8000);
    // A layer that moves with the offset (no parallax term), 30 pixels into the stage: shifted by the
    // offset 44 it shows from -14, so there is no room left of the guest picture.
    layer(1, {true, 5, true, 30, 0, 31});
    View view = nextView(core(), View{}, 54);
    EXPECT_EQ(view.offset, 44);
    EXPECT_EQ(view.beyond[2], 0);
    EXPECT_EQ(view.beyond[3], 6872);
    // Further into the stage it bounds the right instead: shown from 2500 - 44, its end leaves
    // 256 * 31 - 64 - 2456 = 5416 of room, less than the camera's 6872.
    layer(1, {true, 5, true, 2500, 0, 31});
    view = nextView(core(), View{}, 54);
    EXPECT_EQ(view.beyond[2], 10);
    EXPECT_EQ(view.beyond[3], 5416);
    // An inactive or looping layer narrows nothing.
    layer(1, {false, 5, true, 30, 0, 31});
    EXPECT_EQ(nextView(core(), View{}, 54).beyond[2], 10);
    layer(1, {true, 5, true, 30, 1, 31});
    EXPECT_EQ(nextView(core(), View{}, 54).beyond[2], 10);
}

} // namespace
} // namespace kr::test
