#pragma once
// One render device for a whole test suite on the software Vulkan driver: bringing a device up compiles
// every pipeline, so the cases of a suite share it. The device's hidden window lives on a virtual X
// server (the suites run under xvfb-run), since the driver here offers no headless surface to claim; the
// cases draw into targets of their own, so the window only needs to exist.
//
// Base is the suite's own fixture; it supplies keepDriversLoaded() and hint() (the renderer tests'
// RenderFixture does).
#include "psx/render/render_device.h"
#include "tallow/cvar.h"
#include "tallow/platform.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

namespace zentrix::test {

template <typename Base>
class SharedRenderDevice : public Base {
protected:
    static void SetUpTestSuite() {
        Base::keepDriversLoaded();
        tallow::platform::set_user_data_directory("/nonexistent-zentrix-render-test");
        Base::hint(SDL_HINT_VIDEO_DRIVER, "x11");
        auto* sink = tallow::cvar::find("ZENTRIX_PRESENT_SINK");
        sink->apply("16x16", tallow::cvar::Layer::runtime);
        device_ = new psx::render::RenderDevice();
        device_->bringUp();
        sink->clear(tallow::cvar::Layer::runtime);
        tallow::platform::set_user_data_directory({});
    }
    static void TearDownTestSuite() {
        delete device_;
        device_ = nullptr;
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(device_ && device_->up()) << "no GPU device on the software driver";
    }

    inline static psx::render::RenderDevice* device_ = nullptr;
};

} // namespace zentrix::test
