// The product's window under the virtual X server: a guest program draws its picture through the GPU's
// command port, the Game presents it through the swapchain, and the menu comes up over it at Escape. The
// window is photographed from the X server, before and with the menu, and the shot written as a PNG.
#include "ui_fixture.h"
#include "x11_window_grab.h"

#include "cpu/recomp_executor.h"
#include "guest_fixture.h"
#include "psx/present/display_presenter.h"
#include "psx/render/render_state.h"

#include <SDL3_image/SDL_image.h>

#include <functional>

namespace zentrix::test {
namespace {

#ifdef DRAW_EXE

// The product's window at a size the menu fits in.
struct MenuWindow {
    static constexpr const char* kSink = "320x240";
    static constexpr bool kShown = true;
};

class MenuOnScreen : public MenuAssetsDevice<MenuWindow> {
protected:
    // One field's picture built and shown in the window, as the presenter does it.
    void present() {
        psx::present::DisplayPresenter& presenter = machine_.game().presenter;
        presenter.build(psx::present::PresentCompletion::main);
        presenter.showAt(std::nullopt, {});
    }

    // The swapchain hands its images to the X server on its own schedule, so the window may still show an
    // earlier picture; once the swapchain's few images have all been handed over, a present has reached
    // the server. Presents until the window shows what `ready` looks for, a bounded number of times.
    WindowGrab shot(const std::function<bool(const WindowGrab&)>& ready) {
        WindowGrab grab;
        for (int presents = 0; presents < 32; ++presents) {
            present();
            grab = grabX11Window(device_->window().window());
            if (!grab.pixels.empty() && ready(grab)) break;
        }
        return grab;
    }

    static Rgba at(const WindowGrab& grab, int x, int y) {
        return grab.pixels[std::size_t(y) * std::size_t(grab.width) + std::size_t(x)];
    }
    static bool near(Rgba pixel, Rgba want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(pixel[c]) - int(want[c])) > 3) return false;
        return true;
    }

    static void savePng(const WindowGrab& grab, const char* name) {
        const auto out = std::filesystem::path(ZENTRIX_UI_TEST_OUTPUT);
        std::filesystem::create_directories(out);
        SDL_Surface* surface = SDL_CreateSurfaceFrom(grab.width, grab.height, SDL_PIXELFORMAT_ABGR8888,
                                                     const_cast<Rgba*>(grab.pixels.data()), grab.width * 4);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        EXPECT_TRUE(IMG_SavePNG(surface, (out / name).c_str())) << SDL_GetError();
        SDL_DestroySurface(surface);
    }

    GuestMachine machine_;
};

TEST_F(MenuOnScreen, TheWindowShowsTheMenuOverAGuestProgramsPicture) {
    setting("ZENTRIX_ASSET_DIR", assets_->str());
    LogCapture log;
    Game& game = machine_.game();
    game.attachRenderDevice(*device_);
    // A 320x240 display at (0, 0).
    psx::gpu::GpuDevice& gpu = game.core.gpuDevice();
    gpu.gp1(0x08000001u, 0);
    gpu.gp1(0x05000000u, 0);
    gpu.gp1(0x07000000u | (256u << 10) | 16u, 0);

    // The guest fills the display blue and draws a red triangle over its top-left part.
    ASSERT_TRUE(machine_.loadExe(DRAW_EXE).identity);
    const psx::cpu::ExecutionBudget budget{1u << 24, 1u << 20};
    Core& core = machine_.core();
    std::uint32_t pc = core.regs.pc;
    psx::cpu::ExecutionResult r;
    for (int runs = 0; runs < 50; ++runs) {
        r = core.recompExecutor().executeUntilExit(pc, budget);
        pc = r.pc;
        if (r.reason != psx::cpu::ExecutionExitReason::budgetExhausted) break;
    }
    ASSERT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;

    const Rgba blue{0, 0, 255, 255}, red{255, 0, 0, 255};
    const WindowGrab plain = shot([&](const WindowGrab& g) { return near(at(g, 2, 2), blue); });
    ASSERT_EQ(plain.width, 320);
    ASSERT_EQ(plain.height, 240);
    EXPECT_TRUE(near(at(plain, 2, 2), blue)) << "the fill reached the window";
    EXPECT_TRUE(near(at(plain, 15, 15), red)) << "inside the triangle";
    ASSERT_NE(game.overlay.menu(), nullptr) << "the menu came up with the first picture";
    EXPECT_TRUE(log.contains("menu built: 4 tabs, 4 panes, 5 rows, 2 readouts"));
    EXPECT_FALSE(game.overlay.visible());

    // Escape shows the menu over the running picture.
    const SDL_Event escape = keyEvent(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    game.overlay.event(&escape);
    ASSERT_TRUE(game.overlay.visible());
    const Rgba dimBlue{0, 0, 127, 255};
    const WindowGrab menu = shot([&](const WindowGrab& g) { return near(at(g, 2, 2), dimBlue); });
    ASSERT_EQ(menu.width, 320);
    ASSERT_EQ(menu.height, 240);
    savePng(menu, "menu_window_over_guest.png");
    // The veil halves the picture around the panel.
    EXPECT_TRUE(near(at(menu, 2, 2), dimBlue)) << "the fill under the veil";
    EXPECT_TRUE(near(at(menu, 317, 237), dimBlue)) << "the veil reaches the far corner";
    EXPECT_TRUE(near(at(menu, 2, 237), dimBlue)) << "the veil along the bottom, below the panel";
    // The panel's own dark colour covers the middle and its text is light: neither is in the picture.
    int panel = 0, text = 0;
    for (int y = 40; y < 200; ++y)
        for (int x = 60; x < 260; ++x) {
            const Rgba p = at(menu, x, y);
            panel += (p[0] < 60 && p[1] < 60 && p[2] < 70) ? 1 : 0;
            text += (p[0] > 180 && p[1] > 180 && p[2] > 180) ? 1 : 0;
        }
    EXPECT_GT(panel, 200 * 160 / 2) << "the panel covers the middle";
    EXPECT_GT(text, 50) << "the menu's text is drawn";
}

#endif

} // namespace
} // namespace zentrix::test
