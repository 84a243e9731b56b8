// A shown window and its swapchain under a real X server (run under tools/run-in-xvfb): the window is made
// visible, follows the full-screen setting, and a latched fault opens an error box.
#include "psx/platform/forked_child_guard.h"
#include "psx/platform/watchdog.h"
#include "psx/render/render_device.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <string>

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace zentrix::test {
namespace {

using psx::render::RenderDevice;

class RenderWindowShown : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        hint(SDL_HINT_VIDEO_DRIVER, "x11");
        setting("ZENTRIX_SHOW_WINDOW", "1");
        setting("ZENTRIX_PRESENT_SINK", "64x48");
    }
};

TEST_F(RenderWindowShown, ComesUpVisibleFollowsFullScreenAndShowsAFaultInABox) {
    RenderDevice device(kTestFenceBudgetMs);
    device.setTitle("Kestrava");
    device.bringUp();
    ASSERT_TRUE(device.up()) << allLines();
    EXPECT_TRUE(device.shown());
    EXPECT_EQ(count("[render] window 64x48 pixels shown (video driver x11)"), 1) << allLines();
    const std::string mode = lineWith("swapchain present mode: ");
    EXPECT_TRUE(mode.find("MAILBOX") != std::string::npos || mode.find("IMMEDIATE") != std::string::npos ||
                mode.find("VSYNC (blocking: every present stalls the guest thread until vblank)") !=
                    std::string::npos)
        << mode;
    SDL_Window* window = device.window().window();
    EXPECT_FALSE(SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN);
    EXPECT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE);
    EXPECT_EQ(SDL_GetWindowTitle(window), std::string("Kestrava"));
    EXPECT_GE(device.window().refreshPeriodMs(), 0.0);

    auto& in = SdlInjection::get();
    device.window().followFullscreen();
    EXPECT_EQ(in.fullscreenCalls, 0) << "the setting already matches the window";
    setting("fullscreen", "1");
    device.window().followFullscreen();
    device.window().followFullscreen();
    EXPECT_EQ(in.fullscreenCalls, 1);
    EXPECT_EQ(count("[render] fullscreen on") + count("[render:warn] fullscreen on refused: "), 1)
        << allLines();
    setting("fullscreen", "0");
    device.window().followFullscreen();
    EXPECT_EQ(in.fullscreenCalls, 2);
    EXPECT_EQ(count("[render] fullscreen off") + count("[render:warn] fullscreen off refused: "), 1)
        << allLines();

    // A latched fault opens an error box with its lines intact; the log shows them on one line.
    device.latchFault(psx::render::FaultCause::DrawListCycle, "0x80020000, refused by the walk", "loops");
    EXPECT_FALSE(device.shown());
    lines.clear();
    device.reportFaultToPlayer();
    ASSERT_EQ(in.messageBoxes, 1);
    EXPECT_TRUE(in.messageBoxWatchdogSuspended) << "the wait for the player counted as a stall";
    EXPECT_TRUE(in.messageBoxChildGuarded);
    EXPECT_FALSE(psx::platform::Watchdog::suspended()) << "the box left the watchdog held off";
    EXPECT_FALSE(psx::platform::ForkedChildGuard::active());
    EXPECT_EQ(in.messageBoxTitle, "Kestrava");
    EXPECT_EQ(in.messageBoxText,
              "The game asked to draw a list that never ends, which hangs a PlayStation, so it "
              "will close.\ndraw-list cycle at 0x80020000, refused by the walk: loops");
    EXPECT_EQ(count("[render:error] Kestrava: The game asked to draw a list that never ends, which hangs a "
                    "PlayStation, so it will close. draw-list cycle at 0x80020000"),
              1)
        << allLines();
}

} // namespace
} // namespace zentrix::test
