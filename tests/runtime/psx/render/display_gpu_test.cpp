// The display build and show on the software Vulkan driver in a shown window under a virtual X server:
// a VRAM test pattern is drawn letter-boxed into the present image and shown through the swapchain, the
// screen pass read back matches the display area, builds for the window (not for a pane) feed the present
// clip, and a guest program's picture drawn through the GPU's command port reaches both the screen and the
// numbered display dump.
#include "cpu/recomp_executor.h"
#include "guest_fixture.h"
#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/input/host_input.h"
#include "psx/present/display_presenter.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"
#include "psx/render/render_window.h"
#include "tallow/cvar.h"

#include "render_fixture.h"
#include "shared_render_device.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::PixelSize;
using psx::present::PresentCompletion;
using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlackRgb{0, 0, 0};

class DisplayOnScreen : public SharedRenderDevice<RenderFixture, ShownWindow> {
protected:
    void SetUp() override {
        SharedRenderDevice::SetUp();
        if (HasFatalFailure()) return;
        Game& game = machine.game();
        game.attachRenderDevice(*device_);
        // A 320x240 display at (0, 0).
        psx::gpu::GpuDevice& gpu = game.core.gpuDevice();
        gpu.gp1(0x08000001u, 0);
        gpu.gp1(0x05000000u, 0);
        gpu.gp1(0x07000000u | (256u << 10) | 16u, 0);
        game.presenter.host.completed = [this](PresentCompletion c) { completions.push_back(c); };
    }

    void presentOnce() {
        psx::present::DisplayPresenter& presenter = machine.game().presenter;
        presenter.build(PresentCompletion::main);
        presenter.showAt(std::nullopt, {});
    }

    std::vector<Rgb> screen(PixelSize size) {
        const std::vector<std::uint8_t> rgba = machine.game().renderState->readScreen(size);
        std::vector<Rgb> out;
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
            out.push_back({rgba[i], rgba[i + 1], rgba[i + 2]});
        return out;
    }

    GuestMachine machine;
    std::vector<PresentCompletion> completions;
};

TEST_F(DisplayOnScreen, AVramPatternShowsLetterboxedAndTheScreenMatchesTheDisplayArea) {
    LogCapture log;
    // Left half red, right half blue; a green column just outside the display must not show.
    std::vector<std::uint16_t> pattern(321 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 321; ++x)
            pattern[y * 321 + x] = x < 160 ? 0x001F : x < 320 ? 0x7C00 : 0x03E0;
    machine.game().core.gpuDevice().loadImage({0, 0, 321, 240}, pattern, 0);

    presentOnce();
    presentOnce();
    psx::render::RenderState& state = *machine.game().renderState;
    EXPECT_EQ(state.presentSize(), (PixelSize{64, 64}));
    EXPECT_EQ(log.count("[render] present image 64x64"), 1u) << "made once for its size";
    EXPECT_TRUE(state.recordPresented()) << "the record path re-seeded from VRAM shows the same picture";
    EXPECT_EQ(state.sinkIdle().presented, 2u) << "both shows reached a swapchain image";
    EXPECT_EQ(state.sinkIdle().skipped, 0u);
    EXPECT_EQ(state.builds(), 2u);
    EXPECT_EQ(completions, (std::vector<PresentCompletion>{PresentCompletion::main, PresentCompletion::main}));
    // 4:3 in a square: 64x48 centred, 8 black rows above and below.
    EXPECT_EQ(state.viewport(), (std::array<std::int32_t, 4>{0, 8, 64, 48}));

    const std::vector<Rgb> pixels = screen({64, 64});
    ASSERT_EQ(pixels.size(), 64u * 64u);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Rgb want = (y < 8 || y >= 56) ? kBlackRgb : x < 32 ? kRed : kBlue;
            ASSERT_EQ(pixels[y * 64 + x], want) << "at " << x << "," << y;
        }
    }
    // A wider target pillar-boxes the square present image.
    const std::vector<Rgb> wide = screen({128, 64});
    ASSERT_EQ(wide.size(), 128u * 64u);
    EXPECT_EQ(wide[32 * 128 + 10], kBlackRgb);
    EXPECT_EQ(wide[32 * 128 + 40], kRed);
    EXPECT_EQ(wide[32 * 128 + 90], kBlue);
    EXPECT_EQ(wide[32 * 128 + 120], kBlackRgb);
}

// Each display build for the window adds its present image to the clip; one made for a pane does not.
TEST_F(DisplayOnScreen, DisplayBuildsFeedTheClipOnlyOnTheWindowRoute) {
    psx::render::RenderState& state = *machine.game().renderState;
    ASSERT_TRUE(state.clip().enabled()) << "on by default";
    presentOnce();
    presentOnce();
    EXPECT_EQ(state.clip().count(), 2);
    state.presentToPane({32, 24});
    machine.game().presenter.build(PresentCompletion::main);
    EXPECT_EQ(state.presentSize(), (PixelSize{32, 24})) << "built at the pane's size";
    EXPECT_EQ(state.clip().count(), 2);
    state.presentToWindow();
    presentOnce();
    EXPECT_EQ(state.clip().count(), 3);
}

// A show of a picture built for the window, like a repaint, drains the host events before the window
// follows the full-screen setting: a key pressed since the pad last polled is taken by the next show (or
// repaint, as the debug pause loop shows the frozen picture), and a full-screen key is followed by that same
// show, also when the show finds no swapchain image.
TEST_F(DisplayOnScreen, AWindowShowTakesTheHostEventsThenFollowsTheFullScreenSetting) {
    psx::input::HostInput input;
    machine.game().pad.hostInput = &input;
    SdlInjection& in = SdlInjection::get();
    // The window stays as it is, so the suite's later cases find it unchanged.
    in.refuseFullscreen = true;
    const auto key = [](SDL_Scancode code, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.scancode = code;
        event.key.down = down;
        ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
    };
    const psx::render::RenderState& state = *machine.game().renderState;
    struct Case {
        const char* name;
        bool noImage;
        bool repaint;
    };
    for (const Case c : {Case{"a show into the window", false, false},
                         Case{"a show with no swapchain image", true, false}, Case{"a repaint", false, true}}) {
        SCOPED_TRACE(c.name);
        in.noSwapchainImage = c.noImage;
        presentOnce();
        const std::uint64_t skipped = state.sinkIdle().skipped;
        const bool wasFull = psx::config::fullscreen();
        const int calls = in.fullscreenCalls;
        key(SDL_SCANCODE_K, true);
        key(SDL_SCANCODE_F11, true);
        EXPECT_FALSE(input.keyDown(SDL_SCANCODE_K)) << "queued, and nothing polls the pad";
        if (c.repaint)
            machine.game().presenter.repaint();
        else
            presentOnce();
        EXPECT_EQ(state.sinkIdle().skipped, skipped + (c.noImage ? 1u : 0u));
        EXPECT_TRUE(input.keyDown(SDL_SCANCODE_K)) << "the show took the key press";
        EXPECT_NE(psx::config::fullscreen(), wasFull) << "and the full-screen key";
        EXPECT_EQ(in.fullscreenCalls, calls + 1) << "which the window followed in the same show";
        key(SDL_SCANCODE_K, false);
        presentOnce();
        EXPECT_FALSE(input.keyDown(SDL_SCANCODE_K));
    }
    machine.game().pad.hostInput = nullptr;
    tallow::cvar::find("fullscreen")->clear(tallow::cvar::Layer::file);
    device_->window().followFullscreen();
    EXPECT_FALSE(psx::config::fullscreen());
}

#ifdef DRAW_EXE
// On the record path (the default) at internal scales 1 and 2.
class GuestPicture : public DisplayOnScreen, public ::testing::WithParamInterface<int> {};

TEST_P(GuestPicture, ReachesTheWindowAndTheDump) {
    Core& core = machine.core();
    machine.game().mods.ires = GetParam();
    ASSERT_TRUE(machine.loadExe(DRAW_EXE).identity);
    const psx::cpu::ExecutionBudget budget{1u << 24, 1u << 20};
    std::uint32_t pc = core.regs.pc;
    psx::cpu::ExecutionResult r;
    for (int runs = 0; runs < 50; ++runs) {
        r = core.recompExecutor().executeUntilExit(pc, budget);
        pc = r.pc;
        if (r.reason != psx::cpu::ExecutionExitReason::budgetExhausted) break;
    }
    ASSERT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;

    psx::present::DisplayPresenter& presenter = machine.game().presenter;
    presenter.dumpDir = (temp.path() / "dump").string();
    presentOnce();

    const std::string ppm = readFile(temp.path() / "dump" / "f00000.ppm");
    const std::size_t header = std::string("P6\n320 240\n255\n").size();
    ASSERT_EQ(ppm.size(), header + 320 * 240 * 3);
    auto dumped = [&](int x, int y) {
        const std::size_t at = header + (std::size_t(y) * 320 + std::size_t(x)) * 3;
        return Rgb{std::uint8_t(ppm[at]), std::uint8_t(ppm[at + 1]), std::uint8_t(ppm[at + 2])};
    };
    EXPECT_EQ(dumped(20, 20), kRed) << "inside the triangle";
    EXPECT_EQ(dumped(310, 230), kBlue) << "the fill";
    EXPECT_EQ(dumped(5, 5), kBlue);

    EXPECT_EQ(machine.game().renderState->sinkIdle().presented, 1u);
    const std::vector<Rgb> pixels = screen({64, 64});
    ASSERT_EQ(pixels.size(), 64u * 64u);
    EXPECT_EQ(pixels[12 * 64 + 4], kRed) << "display (22, 22)";
    EXPECT_EQ(pixels[54 * 64 + 62], kBlue) << "display (312, 232)";
    EXPECT_EQ(pixels[2 * 64 + 30], kBlackRgb) << "the bar above";
    const psx::render::RenderState& state = *machine.game().renderState;
    EXPECT_TRUE(state.recordPresented());
    ASSERT_NE(state.rasterizer(), nullptr);
    EXPECT_EQ(state.rasterizer()->shownPicture().scale, GetParam());
}

INSTANTIATE_TEST_SUITE_P(RecordPath, GuestPicture, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });
#endif

} // namespace
} // namespace zentrix::test
