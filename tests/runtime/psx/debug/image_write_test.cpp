// The animated PNG writer: a clip reads back frame by frame with its delays, and as a still image through
// SDL3_image; bad inputs are refused; a file that could not be written is one error and no "wrote" line.
#include "psx/debug/image_write.h"

#include "apng_reader.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::debug::writeAnimationRgba;

// Frame f is filled with (f*40, 255 - f*40, 7, 255 - f), except pixel (1, 0) of every frame, which is
// transparent black.
std::vector<std::uint8_t> frames(int count, int width, int height) {
    std::vector<std::uint8_t> rgba;
    for (int f = 0; f < count; ++f)
        for (int i = 0; i < width * height; ++i) {
            const bool hole = i == 1;
            rgba.push_back(hole ? 0 : std::uint8_t(f * 40));
            rgba.push_back(hole ? 0 : std::uint8_t(255 - f * 40));
            rgba.push_back(hole ? 0 : 7);
            rgba.push_back(hole ? 0 : std::uint8_t(255 - f));
        }
    return rgba;
}

TEST(AnimationWriter, WritesEveryFrameWithItsDelayAndReadsBackAsAPng) {
    TempDir dir{"zentrix-apng"};
    LogCapture log;
    const std::string path = (dir.path() / "deep" / "down" / "motion.png").string();
    const auto rgba = frames(3, 5, 4);
    const std::vector<std::uint16_t> delays{33, 1, 17};
    ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 5, 4, delays));
    EXPECT_EQ(int(log.count("wrote clip")), 1);

    const ApngFile file = readApng(path);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.width, 5u);
    EXPECT_EQ(file.height, 4u);
    EXPECT_EQ(file.declaredFrames, 3u);
    EXPECT_EQ(file.delaysMs, (std::vector<std::uint32_t>{33, 1, 17}));
    ASSERT_EQ(file.frames.size(), 3u);
    for (int f = 0; f < 3; ++f)
        EXPECT_TRUE(std::equal(file.frames[f].begin(), file.frames[f].end(), rgba.begin() + f * 80)) << f;

    // A reader without animation support shows the first frame.
    SDL_Surface* still = IMG_Load(path.c_str());
    ASSERT_NE(still, nullptr) << SDL_GetError();
    SDL_Surface* rgbaStill = SDL_ConvertSurface(still, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(still);
    ASSERT_NE(rgbaStill, nullptr);
    EXPECT_EQ(rgbaStill->w, 5);
    EXPECT_EQ(rgbaStill->h, 4);
    const auto* px = static_cast<const std::uint8_t*>(rgbaStill->pixels);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 7);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(px[7], 0) << "the transparent pixel stays transparent";
    SDL_DestroySurface(rgbaStill);
}

TEST(AnimationWriter, RefusesBadInputsWithOneLine) {
    TempDir dir{"zentrix-apng"};
    const std::string path = (dir.path() / "clip.png").string();
    const auto rgba = frames(2, 2, 2);
    const std::vector<std::uint16_t> two{17, 17};
    const std::vector<std::uint16_t> none;
    struct Case {
        const char* name;
        const char* path;
        int width, height;
        std::span<const std::uint16_t> delays;
        std::size_t bytes;
    } cases[] = {
        {"null path", nullptr, 2, 2, two, rgba.size()},
        {"empty path", "", 2, 2, two, rgba.size()},
        {"zero width", path.c_str(), 0, 2, two, rgba.size()},
        {"negative height", path.c_str(), 2, -2, two, rgba.size()},
        {"no delays", path.c_str(), 2, 2, none, rgba.size()},
        {"bytes short", path.c_str(), 2, 2, two, rgba.size() - 1},
        {"bytes for three frames", path.c_str(), 2, 2, std::span(two).first(1), rgba.size()},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(writeAnimationRgba(c.path, std::span(rgba).first(c.bytes), c.width, c.height, c.delays))
            << c.name;
        EXPECT_EQ(int(log.count("refusing to write clip")), 1) << c.name;
        EXPECT_EQ(int(log.count("wrote clip")), 0) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A write cut short (the file-size limit stands in for a full disk), or a place that cannot hold the
// file, is one error; no "wrote" line, and no partial file or temporary is left behind.
TEST(AnimationWriter, AFailedWriteIsOneErrorAndLeavesNoFile) {
    TempDir dir{"zentrix-apng"};
    const auto rgba = frames(2, 64, 64);
    const std::vector<std::uint16_t> delays{17, 17};
    {
        const std::string path = (dir.path() / "short.png").string();
        LogCapture log;
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = writeAnimationRgba(path.c_str(), rgba, 64, 64, delays);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(written);
        EXPECT_EQ(int(log.count("could not write clip")), 1);
        EXPECT_EQ(int(log.count("wrote clip")), 0);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    {
        // The parent "directory" is a regular file.
        std::ofstream(dir.path() / "plain") << "x";
        const std::string path = (dir.path() / "plain" / "clip.png").string();
        LogCapture log;
        EXPECT_FALSE(writeAnimationRgba(path.c_str(), rgba, 64, 64, delays));
        EXPECT_EQ(int(log.count("image_write")), 1);
        EXPECT_EQ(int(log.count("wrote clip")), 0);
    }
    {
        // The path names a directory: the replacing rename fails.
        std::filesystem::create_directory(dir.path() / "taken");
        const std::string path = (dir.path() / "taken").string();
        LogCapture log;
        EXPECT_FALSE(writeAnimationRgba(path.c_str(), rgba, 64, 64, delays));
        EXPECT_EQ(int(log.count("could not write clip")), 1);
        EXPECT_EQ(int(log.count("wrote clip")), 0);
    }
}

} // namespace
} // namespace zentrix::test
