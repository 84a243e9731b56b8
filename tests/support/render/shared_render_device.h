#pragma once
// One render device for a whole test suite on the software Vulkan driver: bringing a device up compiles
// its presentation and menu pipelines, so the cases of a suite share it. The device's window lives on a
// virtual X server (the suites run under tools/run-in-xvfb), since the driver here offers no headless
// surface to claim; the cases draw into targets of their own, so a hidden window only needs to exist.
//
// A case that latches the device off (a real fault, or a fence the driver did not signal within the
// test's budget) fails alone: the next case finds the latch and brings a fresh device up.
//
// Base is the suite's own fixture; it supplies hint() and kTestFenceBudgetMs (the renderer tests'
// RenderFixture does). Window picks the window, its sink size and whether it is shown: HiddenWindow, or
// for the suites that present through the swapchain ShownWindow or a window of the suite's own size. The
// device's libraries are kept loaded (pinWindowLibraries).
#include "psx/render/render_device.h"
#include "tallow/cvar.h"
#include "tallow/platform.h"
#include "window_host.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

namespace zentrix::test {

struct HiddenWindow {
    static constexpr const char* kSink = "16x16";
    static constexpr bool kShown = false;
};
struct ShownWindow {
    static constexpr const char* kSink = "64x64";
    static constexpr bool kShown = true;
};

template <typename Base, typename Window = HiddenWindow>
class SharedRenderDevice : public Base {
protected:
    static void SetUpTestSuite() { bringUpDevice(); }
    static void TearDownTestSuite() {
        delete device_;
        device_ = nullptr;
    }
    void SetUp() override {
        // Before the fixture's own set-up, which may give the case its per-user directory and drivers
        // (RenderFixture's does): a bring-up sets both for itself and would undo them.
        if (device_ && device_->latched()) {
            delete device_;
            device_ = nullptr;
            bringUpDevice();
        }
        Base::SetUp();
        ASSERT_TRUE(device_ && device_->up()) << "no GPU device on the software driver";
    }

    // Brings a device up with the suite's window, settings applied at the runtime layer only for the
    // bring-up, and no per-user directory (a fault marker would outlive the test).
    static void bringUpDevice() {
        pinWindowLibraries();
        tallow::platform::set_user_data_directory("/nonexistent-zentrix-render-test");
        Base::hint(SDL_HINT_VIDEO_DRIVER, "x11");
        auto* show = tallow::cvar::find("ZENTRIX_SHOW_WINDOW");
        auto* sink = tallow::cvar::find("ZENTRIX_PRESENT_SINK");
        if (Window::kShown) show->apply("1", tallow::cvar::Layer::runtime);
        sink->apply(Window::kSink, tallow::cvar::Layer::runtime);
        device_ = new psx::render::RenderDevice(Base::kTestFenceBudgetMs);
        device_->bringUp();
        sink->clear(tallow::cvar::Layer::runtime);
        if (Window::kShown) show->clear(tallow::cvar::Layer::runtime);
        tallow::platform::set_user_data_directory({});
    }

    inline static psx::render::RenderDevice* device_ = nullptr;
};

} // namespace zentrix::test
