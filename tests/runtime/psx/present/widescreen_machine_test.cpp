// The widescreen plan as a machine holds it: the latch from the title's projection and from the record
// path's displayed size, the wide presentation and its frame windows, crop-UI marks, the picture
// announcement (on its own and at each display build), the render state's presentation route and the
// video readout.
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/present/guest_widescreen.h"
#include "psx/present/wide_outcome.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"

#include "log_capture.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::FrameWindows;
using psx::present::PixelSize;
using psx::present::RenderPath;

struct BeyondProjection : psx::present::GuestWidescreenProjection {
    // Far larger than any margin in these tests, so by default the picture's reach limits neither
    // side of either window.
    std::array<std::int32_t, 4> beyond{1048576, 1048576, 1048576, 1048576};
    // The title's own selector, in place of the persisted one.
    std::optional<std::uint32_t> aspect;
    std::array<std::int32_t, 4> pictureBeyondBuffer(Core&) const override { return beyond; }
    std::uint32_t presentationAspect(const Core& core) const override {
        return aspect ? *aspect : GuestWidescreenProjection::presentationAspect(core);
    }
};

struct KeySeven : psx::game::CropUiLayers {
    bool showsUi(std::uint32_t key) const override { return key == 7; }
};

class WideRuntime : public psx::game::GameRuntime {
public:
    BeyondProjection projection;
    KeySeven classifier;
    bool offersProjection = true;
    bool offersClassifier = false;
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override {
        // The accessor is const but must hand out a mutable pointer, hence the cast. The object
        // stays a member of this runtime, so the pointer is good only as long as the runtime is.
        return offersProjection ? const_cast<BeyondProjection*>(&projection) : nullptr;
    }
    psx::game::CropUiLayers* cropUiLayers(Core&) const override {
        return offersClassifier ? const_cast<KeySeven*>(&classifier) : nullptr;
    }
};

class WideMachine : public ::testing::Test {
protected:
    // Called by each test instead of from SetUp, so a test can set the runtime's switches before
    // the Game is constructed. Calling it again replaces the Game and so drops anything latched or
    // set on the old one, which the table tests rely on between cases.
    void build() {
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        // A 320-pixel display (display mode 1).
        core().gpuDevice().gp1(0x08000001u, 0);
    }
    Core& core() { return game->core; }

    // Declared before the game, which is constructed with a reference to it, so the game is
    // destroyed first.
    WideRuntime runtime;
    std::unique_ptr<Game> game;
};

TEST_F(WideMachine, TitleLatchWidensThePresentationAndItsFrameWindows) {
    build();
    game->mods.aspect = 1;
    // The aspect setting alone widens nothing; the presentation follows what was latched.
    EXPECT_FALSE(psx::present::widePresentation(core())) << "nothing latched yet";
    psx::present::latchGuestProjection(core(), {320, 240, 320});
    EXPECT_TRUE(psx::present::widePresentation(core()));
    EXPECT_EQ(psx::present::widePresentationWidth(core()), 428);
    // The wide picture adds 428 - 320 = 108 columns, which is 54 on each side.
    EXPECT_EQ(game->guestProjection.margin, 54);
    EXPECT_EQ(psx::present::frameWindows(core()), (FrameWindows{54, 54, 54, 54}));
    // The windows pick up the new reach without another latch. The left side gets 10 of the 108
    // columns and the right side the other 98.
    runtime.projection.beyond = {10, 1048576, 1048576, 1048576};
    EXPECT_EQ(psx::present::frameWindows(core()), (FrameWindows{10, 98, 10, 98}));
}

TEST_F(WideMachine, VanillaTheDevicePathAndNoProjectionStayNarrow) {
    struct Case {
        const char* name;
        std::int32_t aspect;
        RenderPath path;
        // Each case takes away one condition for widening and keeps the other two: a non-zero
        // aspect, the record path, and a title that offers a projection.
        bool projection;
    } cases[] = {
        {"vanilla", 0, RenderPath::record, true},
        {"device path", 2, RenderPath::device, true},
        {"no projection", 2, RenderPath::record, false},
    };
    for (const Case& c : cases) {
        runtime.offersProjection = c.projection;
        build();
        game->mods.aspect = c.aspect;
        core().renderPath = c.path;
        psx::present::latchGuestProjection(core(), {320, 240, 320});
        EXPECT_FALSE(psx::present::widePresentation(core())) << c.name;
        EXPECT_EQ(psx::present::widePresentationWidth(core()), 320) << c.name;
        EXPECT_EQ(psx::present::frameWindows(core()), FrameWindows{}) << c.name;
    }
}

// The title's hook answers the selector itself; one the plan does not know is latched as given and widens
// nothing, and one past a byte never wraps round to a selector that widens.
TEST_F(WideMachine, TheHooksSelectorIsLatchedAsGiven) {
    struct Case {
        std::uint32_t aspect;
        std::uint8_t selector;
        std::int32_t width;
    } cases[] = {{1, 1, 428}, {2, 2, 560}, {4, 4, 320}, {200, 200, 320}, {257, 255, 320}, {0xFFFFFFFFu, 255, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        build();
        // This setting alone would give 428, so the cases that stay at 320 also show that the
        // hook's answer takes its place.
        game->mods.aspect = 1;
        runtime.projection.aspect = c.aspect;
        psx::present::latchGuestProjection(core(), {320, 240, 320});
        EXPECT_EQ(game->guestProjection.selector, c.selector);
        EXPECT_EQ(psx::present::widePresentationWidth(core()), c.width);
        EXPECT_EQ(psx::present::widePresentation(core()), c.width > 320);
    }
}

// A Core that no Game holds has no plan to latch or read: every question answers as for a narrow picture.
TEST_F(WideMachine, ACoreWithoutAGameLatchesNothingAndStaysNarrow) {
    runtime.offersClassifier = true;
    // Constructed directly from the runtime, so no Game stands behind it.
    Core loose(runtime);
    EXPECT_EQ(runtime.projection.presentationAspect(loose), 0u);
    psx::present::latchRecordDisplay(loose, {320, 240});
    EXPECT_FALSE(psx::present::widePresentation(loose));
    // Nothing was latched, so there is not even a native width to report and the answer is 0
    // rather than 320.
    EXPECT_EQ(psx::present::widePresentationWidth(loose), 0);
    EXPECT_EQ(psx::present::frameWindows(loose), FrameWindows{});
    EXPECT_FALSE(psx::present::cropShowsUi(loose, 7));
    psx::present::DrawPrimitive ui;
    // The classifier is offered and every vertex carries its key, so the missing Game is the only
    // reason this primitive stays unmarked.
    ui.vertexCount = 3;
    for (auto& v : ui.vertices)
        v.placeTag = 7;
    std::vector<psx::present::RecordEntry> entries{ui};
    psx::present::classifyCropLayers(loose, entries);
    EXPECT_FALSE(std::get<psx::present::DrawPrimitive>(entries[0]).cropLayer);
}

TEST_F(WideMachine, RecordDisplayLatchUsesTheDisplayedSizeAndTheOutput) {
    build();
    psx::render::RenderDevice device; // no window: the sink is the configured or default 960x720
    // Attached before the latch, because the automatic aspect, 3, is worked out from the size of
    // this output.
    game->attachRenderDevice(device);
    game->mods.aspect = 3;
    psx::present::latchRecordDisplay(core(), {320, 240});
    EXPECT_EQ(psx::present::widePresentationWidth(core()), 320) << "a 4:3 output does not widen";
    game->mods.aspect = 2;
    psx::present::latchRecordDisplay(core(), {640, 480});
    // Aspect 2 turns 320 into 560, so 640 would become 1120, which is over the limit of 1024.
    EXPECT_EQ(psx::present::widePresentationWidth(core()), 1024) << "capped at the width limit";
    EXPECT_EQ(game->guestProjection.nativeWidth, 640);
    // The last column drawn, counted from zero: 640 - 1.
    EXPECT_EQ(game->guestProjection.drawLast, 639);
}

TEST_F(WideMachine, LatchWithoutPositiveGeometryEndsTheProcess) {
    build();
    // One dimension that is not positive is enough, here the height. The expected message is a
    // regular expression, so its literal parentheses are escaped.
    EXPECT_DEATH(psx::present::latchGuestProjection(core(), {320, 0, 320}),
                 "guest projection latch requires a bound Core/Game and positive projection/draw geometry "
                 "\\(320x0, draw=320\\)");
}

TEST_F(WideMachine, CropModeMarksOnlyTheTitlesInterfaceLayers) {
    runtime.offersClassifier = true;
    build();
    game->mods.widescreenAvailable = true; // as the title session sets it at boot, for a title that crops
    game->mods.aspect = 1;

    psx::present::DrawPrimitive ui;
    ui.vertexCount = 3;
    for (auto& v : ui.vertices)
        v.placeTag = 7;
    psx::present::DrawPrimitive mixed = ui;
    // Two vertices still carry key 7 and one does not. A primitive counts as interface only when
    // all its vertices do.
    mixed.vertices[2].placeTag = 8;
    psx::present::DrawPrimitive world = ui;
    for (auto& v : world.vertices)
        v.placeTag = 9;
    // The fill is not a draw primitive, so the classifier has to step over it. The checks below
    // therefore read entries 0, 2 and 3.
    std::vector<psx::present::RecordEntry> entries{ui, psx::present::VramFill{}, mixed, world};

    // Extend mode: no band, nothing is marked.
    psx::present::latchGuestProjection(core(), {320, 240, 320});
    psx::present::classifyCropLayers(core(), entries);
    EXPECT_FALSE(std::get<psx::present::DrawPrimitive>(entries[0]).cropLayer);
    EXPECT_FALSE(psx::present::cropShowsUi(core(), 7));

    game->mods.widescreen = 1;
    // Latched again after the mode change, since the band belongs to the latched plan. With it
    // active, the marks that extend mode withheld from these same entries are given.
    psx::present::latchGuestProjection(core(), {320, 240, 320});
    EXPECT_TRUE(game->guestProjection.band.active());
    EXPECT_FALSE(psx::present::widePresentation(core())) << "a crop band does not widen";
    psx::present::classifyCropLayers(core(), entries);
    EXPECT_TRUE(std::get<psx::present::DrawPrimitive>(entries[0]).cropLayer);
    EXPECT_FALSE(std::get<psx::present::DrawPrimitive>(entries[2]).cropLayer);
    EXPECT_FALSE(std::get<psx::present::DrawPrimitive>(entries[3]).cropLayer);
    // An active band is not enough by itself; the title's classifier must also accept the key.
    EXPECT_FALSE(psx::present::cropShowsUi(core(), 0));
}

TEST_F(WideMachine, AnnouncesEachNewPictureOnceAndWarnsWhenWideDidNotHappen) {
    build();
    LogCapture log;
    psx::picture::announceOnChange(core(), 320);
    EXPECT_EQ(log.levelOfOnly("[wide] native picture: aspect=0 native_width=320 render_width=320"),
              tallow::Level::info);
    // Nothing changed since the last call, so this must add no line. The capture keeps every
    // message of the test, which is why the later counts are running totals.
    psx::picture::announceOnChange(core(), 320);
    EXPECT_EQ(log.count("native picture"), 1u) << "an unchanged picture is not announced again";
    EXPECT_EQ(log.count("REQUESTED"), 0u) << "4:3 never warns";

    game->mods.aspect = 1;
    // A wide aspect is now requested on a path that never widens, so the picture is announced as
    // changed and the warning gives the path as its reason.
    core().renderPath = RenderPath::device;
    psx::picture::announceOnChange(core(), 320);
    EXPECT_EQ(log.count("native picture: aspect=1 native_width=320 render_width=320"), 1u);
    EXPECT_EQ(log.levelOfOnly("[wide:warn] a wide picture was REQUESTED and did not happen: render_width=320 is not "
                              "greater than native_width=320 because RenderPath::Device presents the GPU "
                              "device's own 4:3 picture; any widescreen claim from this run is void"),
              tallow::Level::warn);

    // Widened on the record path: the effective width is the wide presentation's.
    core().renderPath = RenderPath::record;
    // Must come before the announcement, which takes its render width from the latched
    // presentation. As 428 exceeds 320, the count of warnings stays at the earlier one.
    psx::present::latchGuestProjection(core(), {320, 240, 320});
    psx::picture::announceOnChange(core(), 320);
    EXPECT_EQ(log.count("native picture: aspect=1 native_width=320 render_width=428"), 1u);
    EXPECT_EQ(log.count("REQUESTED"), 1u);
}

TEST_F(WideMachine, TheCropModeWarnsOnlyWhenTheTitleCannotCropItsInterfaceLayers) {
    build();
    game->mods.aspect = 1;
    game->mods.widescreen = 1;
    struct Case {
        bool titleCrops;
        std::size_t warnings;
    };
    // Crop mode keeps the render width at 320 under a wide aspect. For a title that can crop, that
    // is the intended result and no warning is due; for one that cannot, the request came to
    // nothing.
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.titleCrops);
        game->mods.widescreenAvailable = c.titleCrops;
        // Forgets the last announcement. Both cases produce the same picture, so without this the
        // second would be taken as unchanged and log nothing.
        core().announcedPicture = {};
        LogCapture log;
        psx::picture::announceOnChange(core(), 320);
        EXPECT_EQ(log.count("native picture: aspect=1 native_width=320 render_width=320"), 1u);
        EXPECT_EQ(log.count("because a non-4:3 aspect was requested and possible, but the render width did not "
                            "exceed the native width"),
                  c.warnings);
    }
}

// The announced aspect is 8 bits: a title's selector past that saturates at 255 rather than wrapping, so a
// corrupt 256 is not announced as 4:3 with its warning silenced, nor 259 as the automatic aspect.
TEST_F(WideMachine, ATitleSelectorPastEightBitsIsAnnouncedSaturated) {
    build();
    struct Case {
        std::uint32_t selector;
        int announced;
    };
    // Cut down to 8 bits, 256 would read as 0 and 259 as 3. Nothing is latched in this test, so
    // even selector 2, which can widen, leaves the render width at 320 and draws the warning.
    for (const Case c :
         {Case{2, 2}, Case{255, 255}, Case{256, 255}, Case{259, 255}, Case{0xFFFFFFFFu, 255}}) {
        SCOPED_TRACE(c.selector);
        runtime.projection.aspect = c.selector;
        // The last four cases all announce 255, so without this reset only the first of them would
        // be logged.
        core().announcedPicture = {};
        LogCapture log;
        psx::picture::announceOnChange(core(), 320);
        EXPECT_EQ(log.count("native picture: aspect=" + std::to_string(c.announced) +
                            " native_width=320 render_width=320"),
                  1u);
        EXPECT_EQ(log.count("REQUESTED"), 1u) << "a wide aspect was asked for and did not come about";
        EXPECT_EQ(
            log.count("because a non-4:3 aspect was requested and possible, but the render width did not "
                      "exceed the native width"),
            1u);
    }
}

TEST_F(WideMachine, EveryDisplayBuildAnnouncesAChangedPicture) {
    build();
    LogCapture log;
    game->presenter.build(psx::present::PresentCompletion::main);
    game->presenter.build(psx::present::PresentCompletion::main);
    EXPECT_EQ(log.count("native picture: aspect=0 native_width=320 render_width=320"), 1u)
        << "the first build of a machine announces, an unchanged one does not";
    // Display mode 3. The new native width makes the picture differ from the announced one, so the
    // next build logs it and the total rises to two.
    core().gpuDevice().gp1(0x08000003u, 0); // a 640-pixel display
    game->presenter.build(psx::present::PresentCompletion::main);
    EXPECT_EQ(log.count("native picture: aspect=0 native_width=640 render_width=640"), 1u);
    EXPECT_EQ(log.count("native picture"), 2u);
}

TEST_F(WideMachine, RouteAndVideoReadout) {
    build();
    EXPECT_EQ(psx::render::videoStatus(core()).windowWidth, 0) << "no render state, no present image";
    psx::render::RenderDevice device;
    game->attachRenderDevice(device);
    // Taken only after attaching, because the game has no render state before that.
    psx::render::RenderState& state = *game->renderState;
    const PixelSize sink = device.sinkSize();

    state.presentToPane({0, 0});
    EXPECT_EQ(state.presentImageSize(), sink) << "a 0x0 pane falls back to the sink";
    state.presentToPane({200, 150});
    EXPECT_EQ(state.presentImageSize(), (PixelSize{200, 150}));
    // Going back to the window also forgets the pane's size, so the image size is the sink's
    // again.
    state.presentToWindow();
    EXPECT_FALSE(state.toPane());
    EXPECT_EQ(state.paneSize(), PixelSize{});
    EXPECT_EQ(state.presentImageSize(), sink);

    // With no scale set, it follows the height of the present image: 720 / 240 = 3, so the
    // 320-pixel display renders at 960x720.
    game->mods.ires = 0;
    state.presentToPane({1280, 720});
    psx::present::VideoStatus status = psx::render::videoStatus(core());
    EXPECT_EQ(status.scale, 3);
    EXPECT_EQ(status.renderWidth, 960);
    EXPECT_EQ(status.renderHeight, 720);
    EXPECT_EQ(status.windowWidth, 1280);

    game->mods.aspect = 1;
    psx::present::latchGuestProjection(core(), {320, 240, 320});
    status = psx::render::videoStatus(core());
    EXPECT_EQ(status.displayWidth, 428);
    // The latched wide width replaces the display's 320, while the scale still comes from the
    // pane's unchanged height.
    EXPECT_EQ(status.renderWidth, 428 * 3);
}

} // namespace
} // namespace zentrix::test
