// The title selector on the software Vulkan driver in a window on a virtual X server: three previews take
// turns (a forced Right press every 32 frames), the first title's logo is read from its drawn frame and
// kept on disk, another's saved logo is drawn over its panel, and the selector's screen is captured as a
// PNG into the test's output directory (output/picker-three-panels.png). A logo is made a texture only
// from whole pixels.
#include "picker_fixture.h"
#include "shared_render_device.h"

#include "log_capture.h"
#include "psx/host/saved_logo.h"
#include "psx/host/title_session.h"
#include "psx/render/render_state.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>

// A shown window brings up the desktop bus, whose library keeps a block the leak checker cannot trace.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace zentrix::test {
namespace {

using psx::host::PickerContent;
using psx::host::PickerSession;

class PickerGpuBase : public HostFixture {
protected:
    // The software driver can take seconds for one pass on a loaded machine.
    static constexpr std::uint64_t kTestFenceBudgetMs = 300000;

    static void hint(const char* name, const char* value) {
        SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
    }
};

struct PickerWindow {
    static constexpr const char* kSink = "360x120";
    static constexpr bool kShown = true;
};

class PickerOnScreen : public SharedRenderDevice<PickerGpuBase, PickerWindow> {
protected:
    PickerCatalog catalog;
    std::vector<psx::host::TitleAvailability> titles = probedTitles(catalog);
    psx::config::Config config = [] {
        psx::config::Config c;
        c.nopace = true;
        return c;
    }();
    std::atomic<bool> quit{false};
    psx::host::RunBudget budget{};
    psx::host::SessionServices services{
        .config = config, .device = device_, .quitRequested = quit, .budget = budget};
};

struct Rgb {
    int r, g, b;
};

Rgb pixelAt(SDL_Surface* surface, int x, int y) {
    Uint8 r = 0, g = 0, b = 0, a = 0;
    SDL_ReadSurfacePixel(surface, x, y, &r, &g, &b, &a);
    return {r, g, b};
}

TEST_F(PickerOnScreen, ThreePreviewsTakeTurnsAndTheScreenIsCaptured) {
    const ScopedSetting press("ZENTRIX_FORCE_BUTTONS", "FFDF"); // Right, pressed every 32 frames
    catalog.preview(0).textures = {{640, 0, 0, 480, true}};
    catalog.preview(0).ownLogo = true;
    ASSERT_TRUE(
        psx::host::SavedLogo(catalog.identities[1]).save({8, 4, std::vector<std::uint8_t>(8 * 4 * 4, 0xFF)}));
    budget = {96, 0};

    psx::host::PickerRuntime runtime;
    const std::vector<std::string_view> wanted;
    const PickerContent panels(titles, wanted);
    PickerSession selector(runtime, catalog, panels, services);
    // The screen as the player sees it, taken from within the focused preview's field once the selector
    // has built 90 composites: the window then shows the 90th.
    const std::filesystem::path png = "scratch/screenshots/picker.png";
    bool shotTaken = false;
    for (int i = 0; i < 3; ++i)
        catalog.preview(std::size_t(i)).afterField = [&] {
            Game* game = selector.selectorGame();
            if (shotTaken || game == nullptr || game->presenter.builds < 90 || !game->renderState) return;
            shotTaken = true;
            std::filesystem::create_directories(png.parent_path());
            game->renderState->presentShot(png.c_str());
        };
    const PickerSession::Result result = selector.run();
    ASSERT_EQ(result.outcome, PickerSession::Outcome::Ended);
    ASSERT_TRUE(shotTaken);
    ASSERT_FALSE(device_->latched()) << device_->faultText();
    const std::string summary = selector.panelSessions().summary();
    EXPECT_EQ(summary.substr(0, 19), "panels: [0]*alpha p") << summary;
    EXPECT_NE(summary.find("[1] beta picture"), std::string::npos) << summary;
    EXPECT_NE(summary.find("[2] gamma picture"), std::string::npos) << summary;

    // Alpha's logo, read from its drawn frame: the white 16x16 sprite.
    const auto logo = psx::host::SavedLogo(catalog.identities[0]).load();
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->width, 16);
    EXPECT_EQ(logo->height, 16);
    EXPECT_EQ(logo->rgba[0], 255);
    EXPECT_EQ(logo->rgba[3], 255);

    ASSERT_TRUE(std::filesystem::exists(png));
    std::filesystem::create_directories(PICKER_TEST_OUTPUT);
    std::filesystem::copy_file(png, std::filesystem::path(PICKER_TEST_OUTPUT) / "picker-three-panels.png",
                               std::filesystem::copy_options::overwrite_existing);
    SDL_Surface* surface = IMG_Load(png.c_str());
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    EXPECT_EQ(surface->w, 360);
    EXPECT_EQ(surface->h, 120);
    // Panel 0 (focused, settled back to 0.6 of the width) shows alpha's red untinted; panels 1 and 2 show
    // beta's and gamma's last pictures greyed.
    const Rgb focused = pixelAt(surface, 110, 90);
    EXPECT_GT(focused.r, 150);
    EXPECT_LT(focused.g, 40);
    EXPECT_LT(focused.b, 40);
    for (const int x : {252, 324}) {
        const Rgb grey = pixelAt(surface, x, 90);
        EXPECT_GT(grey.g, 10) << x; // blue greys darkest: its luma weight is 0.114
        EXPECT_NEAR(grey.r, grey.g, 8) << x;
        EXPECT_NEAR(grey.g, grey.b, 8) << x;
    }
    SDL_DestroySurface(surface);
}

TEST_F(PickerOnScreen, ALogoIsMadeATextureOnlyFromWholePixels) {
    struct Case {
        std::int32_t width, height;
        std::size_t bytes;
        bool texture;
    };
    for (const Case c : {Case{2, 2, 2 * 2 * 4 - 1, false}, Case{2, 2, 2 * 2 * 4, true},
                         Case{2, 2, 2 * 2 * 4 + 4, true}, Case{0, 2, 16, false}, Case{2, 0, 16, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " with " +
                     std::to_string(c.bytes));
        const psx::host::PanelLogo logo({c.width, c.height, std::vector<std::uint8_t>(c.bytes, 0x80)});
        EXPECT_EQ(logo.texture(*device_) != nullptr, c.texture);
        ASSERT_FALSE(device_->latched()) << device_->faultText();
    }
}

// A preview whose title is still in its boot prefix for its first `prefix` steps.
struct PrefixDriver : PreviewDriver {
    PrefixDriver(Game& g, unsigned prefix_) : PreviewDriver(g), prefix(prefix_) {}
    void stepFrame(Core& core, unsigned frame) override {
        ++taken;
        PreviewDriver::stepFrame(core, frame);
    }
    bool pastBootPrefix() const override { return taken >= prefix; }
    unsigned prefix;
    unsigned taken = 0;
};

class PrefixRuntime : public PreviewRuntime {
public:
    using PreviewRuntime::PreviewRuntime;
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        return std::make_unique<PrefixDriver>(game, 2);
    }
};

// A panel's picture counts once a step begun past the title's boot prefix builds a picture of an enabled
// display: pictures built during the prefix, or of a display turned off, do not count; once it counts, a
// display turned off does not undo it.
TEST_F(PickerOnScreen, APanelsPictureCountsPastTheBootPrefixOnAnEnabledDisplay) {
    catalog.runtimes[0] = std::make_unique<PrefixRuntime>(0x0000C0);
    psx::host::TitleSession panel(catalog, titles[0], psx::host::TitleSession::Role::panel, true, services);
    panel.presentToPane({120, 90});
    ASSERT_TRUE(panel.boot());
    Game& game = *panel.game();
    ASSERT_NE(game.renderState, nullptr);
    struct Step {
        bool displayOn; // set by the host before the step (the guest turns it on in its first field)
        bool ready;
    };
    const Step steps[] = {{true, false}, {true, false}, {false, false}, {true, true}, {false, true}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i + 1);
        game.core.gpuDevice().gp1(steps[i].displayOn ? 0x03000000u : 0x03000001u, game.timing.emulatedCpuTicks());
        const std::uint64_t builds = game.renderState->builds();
        panel.step();
        ASSERT_FALSE(device_->latched()) << device_->faultText();
        EXPECT_GT(game.renderState->builds(), builds) << "every step builds its picture";
        EXPECT_EQ(game.core.gpuDevice().displayArea().enabled, steps[i].displayOn);
        EXPECT_EQ(panel.panelReady, steps[i].ready);
    }
}

} // namespace
} // namespace zentrix::test
