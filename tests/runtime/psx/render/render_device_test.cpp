// The render device without a GPU: the sink size, teardown of a device that never came up, hosts with no
// display or no GPU driver, shown and hidden, the creations a device that is not up refuses, and the
// window's present-mode and refresh-period rules.
#include "psx/render/render_device.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::PixelSize;
using psx::render::RenderDevice;
using psx::render::RenderWindow;

// An empty subclass that gives these cases their own suite name and takes its setup and log
// capture from RenderFixture. The cases here run without a GPU: they use a device that was never
// brought up, or one whose bring-up is made to fail in a child process.
class RenderDeviceTest : public RenderFixture {};

// A size counts only as two numbers from 1 to 16384 joined by a lower-case x, with nothing after
// them. A refused text falls back as a whole: "640x16385" gives 960x720, not 640x720.
TEST_F(RenderDeviceTest, SinkSizeComesFromTheSettingOrIs960By720) {
    struct Case {
        const char* text;
        PixelSize size;
        // What sinkGiven() must report. It is false for an unset and for a malformed setting
        // alike; the warning is what tells the two apart.
        bool given;
    };
    // After the unset row come the accepted sizes, with both ends of the range, then one row for
    // each way to be refused: zero, one past the limit, a missing or extra part, a capital X, a
    // sign, and a width too large for 32 bits, which must not wrap into range.
    const std::vector<Case> cases = {
        {nullptr, {960, 720}, false},
        {"640x480", {640, 480}, true},
        {"1x1", {1, 1}, true},
        {"16384x16384", {16384, 16384}, true},
        {"0x480", {960, 720}, false},
        {"640x0", {960, 720}, false},
        {"16385x480", {960, 720}, false},
        {"640x16385", {960, 720}, false},
        {"640", {960, 720}, false},
        {"640x", {960, 720}, false},
        {"x480", {960, 720}, false},
        {"640x480x2", {960, 720}, false},
        {"wide", {960, 720}, false},
        {"640X480", {960, 720}, false},
        {"-640x480", {960, 720}, false},
        {"99999999999x1", {960, 720}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        lines.clear();
        auto* var = tallow::cvar::find("ZENTRIX_PRESENT_SINK");
        ASSERT_NE(var, nullptr);
        // Without this, a value left in the runtime layer would reach the row whose text is null,
        // which has to see the variable unset.
        var->clear(tallow::cvar::Layer::runtime);
        if (c.text) setting("ZENTRIX_PRESENT_SINK", c.text);
        RenderDevice device;
        // The size is asked for twice on purpose: both answers must agree, and the count below
        // allows one warning over the two calls.
        EXPECT_EQ(device.sinkSize(), c.size);
        EXPECT_EQ(device.sinkSize(), c.size);
        EXPECT_EQ(device.sinkGiven(), c.given);
        const int warnings = count("is not WxH, using 960x720");
        // Reads as (text && !given) ? 1 : 0, so unset gives 0, "640x480" gives 0 and "0x480" gives
        // 1.
        EXPECT_EQ(warnings, c.text && !c.given ? 1 : 0) << allLines();
        if (warnings) {
            EXPECT_NE(
                lineWith("[render:warn] ZENTRIX_PRESENT_SINK=\"" + std::string(c.text) + "\" is not WxH"),
                std::string())
                << allLines();
        }
    }
}

TEST_F(RenderDeviceTest, ADeviceThatNeverCameUpMakesNoSdlCallAtTeardown) {
    {
        // The inner scope destroys the device before the checks below, so they cover its
        // destructor as well as its constructor.
        RenderDevice device;
        // live() is already true before bring-up, while handle() is still null, so it cannot stand
        // in for up() as a test that the GPU can be used.
        EXPECT_TRUE(device.live());
        EXPECT_FALSE(device.up());
        EXPECT_EQ(device.handle(), nullptr);
        EXPECT_EQ(device.sinkFormat(), SDL_GPU_TEXTUREFORMAT_INVALID);
        EXPECT_EQ(device.rmlUi(), nullptr);
    }
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_TRUE(lines.empty()) << allLines();
}

// A host with no display or no GPU driver cannot bring the renderer up, shown or hidden: a hidden window is
// still the surface the device renders at, so either run ends the process with status 2 on one error line.
TEST_F(RenderDeviceTest, WithoutADisplayOrAGpuDriverEveryRunEndsWithStatus2) {
    struct Case {
        const char* name;
        const char* videoDriver;
        // Null in the rows with no display: video initialisation fails there before a GPU driver
        // is chosen.
        const char* gpuDriver;
        const char* showWindow;
        // A regular expression, hence the escaped brackets. Its final dot demands at least one
        // character of failure reason after the colon.
        const char* line; // the run's last words
    };
    const std::vector<Case> cases = {
        {"shown, no display", "no-such-video-driver", nullptr, "1",
         "\\[render:error\\] SDL_Init\\(VIDEO\\) failed: ."},
        {"shown, no GPU driver", "offscreen", "no-such-gpu-driver", "1",
         "\\[render:error\\] SDL_CreateGPUDevice failed: ."},
        {"hidden, no display", "no-such-video-driver", nullptr, "0",
         "\\[render:error\\] SDL_Init\\(VIDEO\\) failed: ."},
        {"hidden, no GPU driver", "offscreen", "no-such-gpu-driver", "0",
         "\\[render:error\\] SDL_CreateGPUDevice failed: ."},
    };
    // The threadsafe style runs the test again from its start in a fresh process, so the settings
    // and hints made before EXPECT_EXIT are applied there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setting("ZENTRIX_PRESENT_SINK", "16x16");
    // A child that survives bring-up leaves through _Exit(0) and fails the status check. The
    // "offscreen" driver needs no display, so those rows get past video initialisation and fail at
    // the GPU device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setting("ZENTRIX_SHOW_WINDOW", c.showWindow);
        hint(SDL_HINT_VIDEO_DRIVER, c.videoDriver);
        hint(SDL_HINT_GPU_DRIVER, c.gpuDriver);
        // The error is the one line that is not the renderer's information, and the last.
        EXPECT_EXIT(
            {
                tallow::set_sink({});
                RenderDevice device;
                device.bringUp();
                std::fprintf(stderr, "the run went on\n");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2),
            std::string("^([^\n]*\\[render\\] [^\n]*\n)*[^\n]*") + c.line + "[^\n]*\n$");
    }
}

// Creating a GPU object through the device never fails softly. A device that is not up refuses every
// creation, which shows the path without a GPU.
TEST_F(RenderDeviceTest, ARefusedCreationEndsTheProcessWithStatus2) {
    struct Case {
        const char* call;
        // Takes the device as an argument because the device is built inside the child process,
        // not in the table.
        std::function<void(RenderDevice&)> create;
    };
    const std::vector<Case> cases = {
        {"SDL_CreateGPUTexture",
         [](RenderDevice& d) {
             d.makeTexture({4, 4}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
         }},
        {"SDL_CreateGPUTransferBuffer",
         [](RenderDevice& d) { d.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, 16); }},
        {"SDL_CreateGPUSampler", [](RenderDevice& d) { d.makeSampler(SDL_GPU_FILTER_NEAREST); }},
        {"SDL_AcquireGPUCommandBuffer", [](RenderDevice& d) { d.acquire(); }},
        {"SDL_CreateGPUShader",
         [](RenderDevice& d) {
             // The error names the shader because a pipeline's shaders are created before the
             // pipeline itself, so that is the first creation refused.
             d.makePipeline(psx::render::kFullscreenVertex, psx::render::kImageFragment,
                            SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, nullptr, nullptr, nullptr);
         }},
    };
    // bringUp() is never called here. If a creation returned instead of ending the process, the
    // child would reach the end of its statement and EXPECT_EXIT would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EXIT(
            {
                tallow::set_sink({});
                RenderDevice device;
                c.create(device);
            },
            ::testing::ExitedWithCode(2), std::string("\\[render:error\\] ") + c.call + " failed: ");
    }
}

// These rules are static functions, so the case needs neither a fixture nor a window. The
// arguments of choosePresentMode are mailbox support, then immediate support; VSYNC is left for
// when both are false.
TEST(RenderWindowRules, PresentModesRefreshPeriods) {
    EXPECT_EQ(RenderWindow::choosePresentMode(true, true), SDL_GPU_PRESENTMODE_MAILBOX);
    EXPECT_EQ(RenderWindow::choosePresentMode(true, false), SDL_GPU_PRESENTMODE_MAILBOX);
    EXPECT_EQ(RenderWindow::choosePresentMode(false, true), SDL_GPU_PRESENTMODE_IMMEDIATE);
    EXPECT_EQ(RenderWindow::choosePresentMode(false, false), SDL_GPU_PRESENTMODE_VSYNC);
    EXPECT_STREQ(RenderWindow::presentModeName(SDL_GPU_PRESENTMODE_MAILBOX), "MAILBOX");
    EXPECT_STREQ(RenderWindow::presentModeName(SDL_GPU_PRESENTMODE_IMMEDIATE), "IMMEDIATE");
    EXPECT_STREQ(RenderWindow::presentModeName(SDL_GPU_PRESENTMODE_VSYNC), "VSYNC");
    EXPECT_STREQ(RenderWindow::presentModeSuffix(SDL_GPU_PRESENTMODE_MAILBOX), "");
    EXPECT_STREQ(RenderWindow::presentModeSuffix(SDL_GPU_PRESENTMODE_IMMEDIATE), "");
    // The suffix starts with its own space, so it can be appended straight to the mode's name.
    EXPECT_STREQ(RenderWindow::presentModeSuffix(SDL_GPU_PRESENTMODE_VSYNC),
                 " (blocking: every present stalls the guest thread until vblank)");

    SDL_DisplayMode mode{};
    // No display mode and a rate of zero both give a period of 0.0, which means unknown; dividing
    // by the zero rate would give infinity instead.
    EXPECT_EQ(RenderWindow::refreshPeriodOf(nullptr), 0.0);
    mode.refresh_rate = 0.0f;
    EXPECT_EQ(RenderWindow::refreshPeriodOf(&mode), 0.0);
    mode.refresh_rate = 60.0f;
    // The period is in milliseconds: 1000 / 60 = 16.6667, and 1000 / 144 = 6.9444 below. The
    // tolerance covers the rounding of these constants.
    EXPECT_NEAR(RenderWindow::refreshPeriodOf(&mode), 16.6667, 1e-3);
    mode.refresh_rate = 144.0f;
    EXPECT_NEAR(RenderWindow::refreshPeriodOf(&mode), 6.9444, 1e-3);
}

} // namespace
} // namespace zentrix::test
