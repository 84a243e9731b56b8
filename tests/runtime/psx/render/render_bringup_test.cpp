// The render device on the software Vulkan driver with windows under a virtual X server, hidden save one the
// device cannot claim: bring-up and teardown, resources, the present mode the claim picks, a window (shown or
// hidden) the device cannot claim, read-back, a read-back that times out, an earlier run's marker, and the
// shared device of the GPU suites coming up afresh after a case latched it off.
#include "gpu_draw.h"
#include "psx/render/render_device.h"
#include "render_fixture.h"
#include "shared_render_device.h"
#include "ui/rml_ui_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::PixelSize;
using psx::render::MappedTransfer;
using psx::render::RenderDevice;

class RenderBringUp : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        hint(SDL_HINT_VIDEO_DRIVER, "x11");
        setting("ZENTRIX_PRESENT_SINK", "64x48");
    }
};

std::array<void*, 9> handles(const RenderDevice& device) {
    return {device.handle(),          device.nearestSampler(), device.linearSampler(),
            device.presentPipeline(), device.imagePipeline(),  device.sinkPipeline(),
            device.panePipeline(),    device.whiteTexture(),   device.rmlUi()};
}

TEST_F(RenderBringUp, BringsUpOnceWithItsResourcesAndTearsDown) {
    {
        RenderDevice device(kTestFenceBudgetMs);
        device.bringUp();
        ASSERT_TRUE(device.up()) << allLines();
        EXPECT_FALSE(device.shown());
        EXPECT_EQ(count("[render] window 64x48 pixels hidden (video driver x11)"), 1) << allLines();
        EXPECT_EQ(count("[render] SDL_GPU device up (driver: vulkan)"), 1) << allLines();
        EXPECT_EQ(count("[render] swapchain present mode: "), 1) << allLines();
        EXPECT_EQ(count("[render] renderer up"), 1);
        EXPECT_NE(device.sinkFormat(), SDL_GPU_TEXTUREFORMAT_INVALID);
        EXPECT_EQ(SDL_GetWindowTitle(device.window().window()), std::string("zentrix (untitled game)"));
        EXPECT_TRUE(SDL_GetWindowFlags(device.window().window()) & SDL_WINDOW_HIDDEN);
        ASSERT_NE(device.rmlUi(), nullptr);
        EXPECT_EQ(device.rmlUi()->window(), device.window().window());
        EXPECT_EQ(&device.rmlUi()->device(), &device);

        const auto before = handles(device);
        for (void* handle : before)
            EXPECT_NE(handle, nullptr);
        device.bringUp();
        EXPECT_EQ(handles(device), before) << "a second bring-up creates nothing";
        EXPECT_EQ(count("renderer up"), 1);
        EXPECT_EQ(count("window 64x48"), 1);

        // The white texture holds one opaque white texel.
        SDL_GPUTransferBuffer* transfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 4);
        {
            MappedTransfer mapped =
                device.download(device.whiteTexture(), SDL_Rect{0, 0, 1, 1}, transfer, "white");
            ASSERT_TRUE(mapped);
            const auto* bytes = static_cast<const std::uint8_t*>(mapped.data());
            EXPECT_EQ((std::array{bytes[0], bytes[1], bytes[2], bytes[3]}),
                      (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
        }

        // A mapping moves with its guard and is unmapped once, by the guard that holds it last.
        auto& in = SdlInjection::get();
        const int unmaps = in.unmapCalls;
        {
            MappedTransfer first(device.handle(), transfer);
            ASSERT_TRUE(first);
            MappedTransfer second(std::move(first));
            EXPECT_FALSE(first);
            MappedTransfer third;
            third = std::move(second);
            EXPECT_FALSE(second);
            EXPECT_TRUE(third);
            EXPECT_EQ(in.unmapCalls, unmaps);
        }
        EXPECT_EQ(in.unmapCalls, unmaps + 1);

        // release nulls its handle and leaves a null one alone.
        device.release(transfer);
        EXPECT_EQ(transfer, nullptr);
        device.release(transfer);
        SDL_GPUTexture* texture =
            device.makeTexture({4, 4}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
        ASSERT_NE(texture, nullptr);
        device.release(texture);
        EXPECT_EQ(texture, nullptr);
        SDL_GPUGraphicsPipeline* noPipeline = nullptr;
        SDL_GPUBuffer* noBuffer = nullptr;
        device.release(noPipeline);
        device.release(noBuffer);
        SDL_GPUSampler* sampler = device.makeSampler(SDL_GPU_FILTER_LINEAR);
        EXPECT_NE(sampler, nullptr);
        SDL_ReleaseGPUSampler(device.handle(), sampler);

        // With a window, the sink is the window's pixel size, whatever the setting says.
        ASSERT_TRUE(SDL_SetWindowSize(device.window().window(), 80, 60));
        SDL_SyncWindow(device.window().window());
        EXPECT_EQ(device.sinkSize(), (PixelSize{80, 60}));
        EXPECT_FALSE(device.latched());
    }
    EXPECT_EQ(count("[render] device and window released"), 1);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(RenderBringUp, ATimedOutDownloadIsEmptyLatchesAndAHiddenWindowShowsNoBox) {
    RenderDevice device;
    device.bringUp();
    ASSERT_TRUE(device.up());

    // A hidden window never changes its full-screen state.
    setting("fullscreen", "1");
    device.window().followFullscreen();
    auto& in = SdlInjection::get();
    EXPECT_EQ(in.fullscreenCalls, 0);
    EXPECT_EQ(count("fullscreen"), 0);

    SDL_GPUTransferBuffer* transfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 4);
    in.fakeClock = true; // the fence never reports signalled and the wait takes no time
    in.now = 7;
    const int unmaps = in.unmapCalls;
    {
        MappedTransfer mapped =
            device.download(device.whiteTexture(), SDL_Rect{0, 0, 1, 1}, transfer, "present shot");
        EXPECT_FALSE(mapped);
        EXPECT_EQ(mapped.data(), nullptr);
    }
    EXPECT_EQ(in.unmapCalls, unmaps);
    EXPECT_EQ(in.now, 7 + RenderDevice::kFenceBudgetMs);
    in.fakeClock = false;
    EXPECT_TRUE(device.latched());
    EXPECT_FALSE(device.up());
    EXPECT_EQ(device.faultText(),
              "GPU fault at present shot: fence did not signal within the wall-clock budget");
    EXPECT_EQ(readFile(marker()), "zentrix GPU fault\nwhere: present shot\ndetail: fence did not signal "
                                  "within the wall-clock budget\n");

    lines.clear();
    device.reportFaultToPlayer();
    EXPECT_EQ(in.messageBoxes, 0);
    EXPECT_EQ(
        count("[render:error] zentrix: The graphics device failed and the game cannot draw any more, so it "
              "will close. GPU fault at present shot: fence did not signal"),
        1)
        << allLines();
    device.release(transfer);
}

// The claim picks MAILBOX, else IMMEDIATE, else VSYNC; a swapchain that refuses the mode keeps SDL's default,
// which the log then names, with VSYNC's note, after the refusal's warning.
TEST_F(RenderBringUp, TheClaimPicksThePresentModeAndNamesTheOneInForce) {
    const std::string vsync = "VSYNC (blocking: every present stalls the guest thread until vblank)";
    struct Case {
        const char* name;
        bool mailbox, immediate, refuse;
        SDL_GPUPresentMode asked;
        std::string warning; // "" = none
        std::string mode;
    };
    const Case cases[] = {
        {"all three", true, true, false, SDL_GPU_PRESENTMODE_MAILBOX, "", "MAILBOX"},
        {"no mailbox", false, true, false, SDL_GPU_PRESENTMODE_IMMEDIATE, "", "IMMEDIATE"},
        {"vsync only", false, false, false, SDL_GPU_PRESENTMODE_VSYNC, "", vsync},
        {"mailbox refused", true, true, true, SDL_GPU_PRESENTMODE_MAILBOX,
         "[render:warn] SDL_SetGPUSwapchainParameters(MAILBOX) failed: injected swapchain refusal", vsync},
        {"immediate refused", false, true, true, SDL_GPU_PRESENTMODE_IMMEDIATE,
         "[render:warn] SDL_SetGPUSwapchainParameters(IMMEDIATE) failed: injected swapchain refusal", vsync},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        auto& in = SdlInjection::get();
        in.reset();
        in.fakePresentModes = true;
        in.mailboxSupported = c.mailbox;
        in.immediateSupported = c.immediate;
        in.refuseSwapchainParameters = c.refuse;
        RenderDevice device(kTestFenceBudgetMs);
        device.bringUp();
        ASSERT_TRUE(device.up()) << allLines();
        EXPECT_EQ(in.requestedPresentMode, static_cast<int>(c.asked));
        EXPECT_EQ(count("[render:warn]"), c.warning.empty() ? 0 : 1) << allLines();
        if (!c.warning.empty()) {
            EXPECT_EQ(count(c.warning), 1) << allLines();
        }
        const std::string line = lineWith("swapchain present mode: ");
        EXPECT_TRUE(line.ends_with("[render] swapchain present mode: " + c.mode)) << line;
        EXPECT_NE(device.sinkFormat(), SDL_GPU_TEXTUREFORMAT_INVALID);
    }
}

// A window the device cannot claim, as where the Vulkan driver offers no surface for the video driver: shown
// or hidden, the window is the surface the device renders at, and losing it ends the process with status 2.
TEST_F(RenderBringUp, AnUnclaimableWindowEndsTheRunShownOrHidden) {
    const std::string reason = "VK_EXT_headless_surface extension is not enabled in the Vulkan instance";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* showWindow : {"0", "1"}) {
        SCOPED_TRACE(showWindow);
        setting("ZENTRIX_SHOW_WINDOW", showWindow);
        SdlInjection::get().failClaim = true;
        EXPECT_EXIT(
            {
                tallow::set_sink({});
                RenderDevice device(kTestFenceBudgetMs);
                device.bringUp();
                std::fprintf(stderr, "the run went on\n");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2), "\\[render:error\\] SDL_ClaimWindowForGPUDevice failed: " + reason);
    }
}

TEST_F(RenderBringUp, AnEarlierRunsMarkerIsReportedAtBringUpAndKept) {
    std::filesystem::create_directories(userDir);
    std::ofstream(marker(), std::ios::binary) << "zentrix GPU fault\nwhere: present\ndetail: device lost\n";
    RenderDevice device(kTestFenceBudgetMs);
    device.bringUp();
    EXPECT_EQ(count("[render:warn] an earlier run recorded a GPU fault in " + marker().string() +
                    ": zentrix GPU fault where: present detail: device lost ; the kernel log"),
              1)
        << allLines();
    EXPECT_TRUE(std::filesystem::exists(marker()));
}

// The cases run in order in one process: the first latches the suite's device off, as a fault in a
// case would, and the second must not inherit it.
class SharedDeviceAfterALatch : public SharedRenderDevice<RenderFixture> {
protected:
    inline static bool latchedByAnEarlierCase = false;
};

TEST_F(SharedDeviceAfterALatch, ACaseLatchesTheDeviceOff) {
    device_->latchFault(psx::render::FaultCause::Gpu, "test", "latched by a case");
    latchedByAnEarlierCase = true;
    EXPECT_FALSE(device_->up());
}

TEST_F(SharedDeviceAfterALatch, TheNextCaseReadsBackOnAFreshDevice) {
    EXPECT_TRUE(latchedByAnEarlierCase) << "run with the case before it";
    EXPECT_FALSE(device_->latched());
    SDL_GPUTransferBuffer* transfer = device_->makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 4);
    {
        MappedTransfer mapped = device_->download(device_->whiteTexture(), SDL_Rect{0, 0, 1, 1}, transfer, "white");
        ASSERT_TRUE(mapped);
        const auto* bytes = static_cast<const std::uint8_t*>(mapped.data());
        EXPECT_EQ((std::array{bytes[0], bytes[1], bytes[2], bytes[3]}),
                  (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    }
    device_->release(transfer);
    EXPECT_FALSE(device_->latched());
}

} // namespace
} // namespace zentrix::test
