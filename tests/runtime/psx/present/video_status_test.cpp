/*
 * Checks the arithmetic behind the video readout and the wide picture's margins on plain values,
 * with no machine. The scale feeds the render size in the readout, while the frame windows share
 * out the extra width separately.
 */
#include "psx/present/video_status.h"

#include <gtest/gtest.h>

using namespace psx::present;

namespace {

TEST(VideoStatus, ScaleFromSettingOrImageHeight) {
    struct Case {
        std::int32_t ires, height, scale;
    };
    // A height of 360 is one and a half times 240 and gives 2; 4320 would give 18 and is held at
    // 8. Only a setting of 0 consults the height, so -4 gives 1 despite 720.
    for (auto c : {Case{0, 720, 3}, Case{0, 100, 1}, Case{0, 0, 1}, Case{0, 360, 2}, Case{0, 4320, 8},
                   Case{12, 720, 8}, Case{2, 100, 2}, Case{1, 2160, 1}, Case{-4, 720, 1}, Case{0, -5, 1}})
        EXPECT_EQ(iresScale(c.ires, c.height), c.scale) << c.ires << " " << c.height;
}

TEST(VideoStatus, Readout) {
    VideoStatus s = videoStatusFor(428, 0, {1280, 720});
    EXPECT_EQ(s, (VideoStatus{428, 3, 1284, 720, 1280, 720, 8}));
    EXPECT_EQ(videoStatusFor(0, 0, {960, 720}).displayWidth, 320); // no display width reported
    EXPECT_EQ(videoStatusFor(320, 12, {640, 480}), (VideoStatus{320, 8, 2560, 1920, 640, 480, 8}));
}

TEST(FrameWindows, MarginsShareWhatThePictureReaches) {
    constexpr std::int32_t kFar = 1048576;
    // Two margins of 54 make 108; the left reaches only 10, so the right takes 98.
    EXPECT_EQ(frameWindowsFor(true, 54, {10, kFar, kFar, kFar}), (FrameWindows{10, 98, 10, 98}));
    EXPECT_EQ(frameWindowsFor(true, 54, {kFar, kFar, kFar, kFar}), (FrameWindows{54, 54, 54, 54}));
    EXPECT_EQ(frameWindowsFor(false, 54, {kFar, kFar, kFar, kFar}), (FrameWindows{}));
    // Neither side reaches: the picture stays centred.
    EXPECT_EQ(frameWindowsFor(true, 54, {0, 0, kFar, kFar}), (FrameWindows{54, 54, 0, 0}));
    // The second window's own limits, a negative right limit meaning none.
    EXPECT_EQ(frameWindowsFor(true, 54, {kFar, kFar, 20, -1}), (FrameWindows{54, 54, 20, 0}));
    EXPECT_EQ(frameWindowsFor(true, -3, {kFar, kFar, kFar, kFar}), (FrameWindows{}));
}

} // namespace
