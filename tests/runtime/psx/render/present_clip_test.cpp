// The present clip's pure parts: where a picture lands in a 640x360 frame, and the frame delays; and a
// clip whose frames texture cannot be made, which says so and tries again at the next record.
#include "psx/render/present_clip.h"
#include "psx/render/render_device.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zentrix::test {
namespace {

using psx::render::PresentClip;
using Placement = PresentClip::Placement;

TEST(PresentClip, FitsEachPictureIntoTheFrameKeepingItsAspect) {
    struct Case {
        psx::present::PixelSize size;
        Placement want;
    } cases[] = {
        {{1280, 720}, {0, 0, 640, 360}},
        {{960, 720}, {80, 0, 480, 360}},
        {{1000, 100}, {0, 148, 640, 64}},
        {{640, 360}, {0, 0, 640, 360}},
        {{1, 1}, {140, 0, 360, 360}},
        {{0, 5}, {}},
        {{100000, 1}, {0, 180, 640, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentClip::fit(c.size), c.want) << c.size.width << "x" << c.size.height;
}

TEST(PresentClip, DelaysFollowThePacingWithinOneToAThousandMilliseconds) {
    constexpr std::int64_t ms = 1'000'000;
    const std::vector<std::int64_t> stamps{0, 400'000, 400'000 + 2500 * ms, 400'000 + 2500 * ms + 33'400'000,
                                           400'000 + 2500 * ms + 33'400'000};
    EXPECT_EQ(PresentClip::delays(stamps), (std::vector<std::uint16_t>{1, 1000, 33, 1, 17}));
    EXPECT_EQ(PresentClip::delays(std::vector<std::int64_t>{123}), std::vector<std::uint16_t>{17});
    EXPECT_TRUE(PresentClip::delays({}).empty());
}

TEST(PresentClip, ATextureThatCannotBeMadeIsSaidAndTriedAgainAtTheNextRecord) {
    // A device that never came up refuses every texture; the picture is never touched.
    psx::render::RenderDevice device;
    PresentClip clip(device, true);
    int picture = 0;
    auto* image = reinterpret_cast<SDL_GPUTexture*>(&picture);
    LogCapture log;
    clip.record(nullptr, image, {4, 3});
    clip.record(nullptr, image, {4, 3});
    ASSERT_EQ(log.lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NE(log.lines[i].find("[present_clip:error] no 60-frame clip texture: "), std::string::npos) << log.lines[i];
        EXPECT_EQ(log.levels[i], tallow::Level::error);
    }
    EXPECT_EQ(clip.count(), 0);
    EXPECT_EQ(clip.next(), 0);
    EXPECT_FALSE(clip.write("unused.png")) << "no frames texture, nothing to write";
}

} // namespace
} // namespace zentrix::test
