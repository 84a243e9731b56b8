// The widescreen controller: publication of the projection into the game's two calls and its refusals,
// the windows of plan and view, the view stepped per update and submitted per frame, and the saved view.
#include "stage_fixture.h"

#include "widescreen/widescreen_controller.h"

#include "log_capture.h"

#include "psx/game/game.h"
#include "psx/platform/blob_codec.h"
#include "psx/present/video_status.h"

#include <limits>
#include <string>
#include <vector>

namespace kr::test {
namespace {

using psx::present::GuestProjectionPlan;
using psx::present::HorizontalMargins;
using Windows = std::array<HorizontalMargins, 2>;

// A plan as the presenter latches it for the game's 320x240 projection widened by `margin` per side.
GuestProjectionPlan widenedPlan(std::int32_t margin, std::int32_t draw = 320, std::int32_t center = 160) {
    GuestProjectionPlan plan;
    plan.nativeWidth = 320;
    plan.nativeHeight = 240;
    // Only the presentation and the wide projection gain the margin on both sides, 320 + 2 * 54 =
    // 428; the native and projection sizes stay at the game's 320x240.
    plan.presentationWidth = 320 + 2 * margin;
    plan.presentationHeight = 240;
    plan.projectionWidth = 320;
    plan.projectionHeight = 240;
    plan.wideProjectionWidth = 320 + 2 * margin;
    plan.wideProjectionHeight = 240;
    // The draw width and the centre are not derived from the margin, so a test can hand out an
    // unusual or invalid value on its own.
    plan.draw = draw;
    plan.margin = margin;
    plan.projectionHalf = center;
    return plan;
}

// What the game's own routines saw.
std::uint32_t retailA0 = 0;
// Kept at file scope because the body is passed as a plain function with no state of its own;
// SetUp resets it for each test.
int retailCalls = 0;
constexpr std::uint32_t kEnvironment = 0x80150000;

// Plays both of the game's routines. It records the a0 it was entered with, which shows what the
// controller put there, and writes the clip width that the controller must then overwrite.
std::uint32_t retailBody(Core& core) {
    retailA0 = core.regs.r[psx::cpu::kA0];
    ++retailCalls;
    // The game's draw-environment routine writes its own clip width.
    core.mem_w16(kEnvironment + 4, 320, psx::cpu::ExecutableWriteSource::cpu);
    return 0;
}

class ControllerTest : public StageTest {
protected:
    void SetUp() override {
        retailA0 = 0;
        retailCalls = 0;
    }

    // A controller whose latch answers `latched`; the latch records the geometry it was given.
    WidescreenController controller{[this](Core&, psx::present::GuestProjectionGeometry geometry) {
        // The lambda captures only the fixture pointer and reads latched when it is called, so a
        // test can change the plan between two publications.
        ++latches;
        asked = geometry;
        return latched;
    }};
    // The default plan: 54 pixels more on each side, 428 in all.
    GuestProjectionPlan latched = widenedPlan(54);
    psx::present::GuestProjectionGeometry asked{};
    int latches = 0;
};

TEST_F(ControllerTest, PublicationHandsTheGameTheCentreAndTheDrawWidth) {
    zentrix::test::LogCapture log;
    // 300 and 170 differ from the usual 320 and 160, so a value fixed in the code instead of taken
    // from the plan would show.
    latched = widenedPlan(54, 300, 170);
    // The game's own argument, which the plan's centre must replace before the body runs; a1 has
    // to pass through untouched.
    core().regs.r[psx::cpu::kA0] = 999;
    core().regs.r[psx::cpu::kA1] = 12;
    controller.publishProjection(core(), retailBody);
    EXPECT_EQ(retailA0, 170u) << "the game's routine gets the plan's centre";
    EXPECT_EQ(core().regs.r[psx::cpu::kA1], 12u);
    // The latch is asked with the game's unwidened geometry, not with the size it answers.
    EXPECT_EQ(asked.projectionWidth, 320);
    EXPECT_EQ(asked.projectionHeight, 240);
    EXPECT_EQ(asked.drawWidth, 320);
    // This flag is what the draw environment and the presentation depend on; without a publication
    // both abort.
    EXPECT_TRUE(controller.published);
    // Plain brackets: an info line.
    EXPECT_TRUE(log.contains("[kr-wide] guest projection 320x240 -> 428x240, OFX=170, draw width=300"));

    // a0 carries the environment's address, the same one retailBody writes its 320 to.
    core().regs.r[psx::cpu::kA0] = kEnvironment;
    controller.publishDrawEnvironment(core(), retailBody);
    EXPECT_EQ(retailCalls, 2);
    EXPECT_EQ(core().mem_r16(kEnvironment + 4), 300) << "the clip width is written after the game's own";

    controller.synchronizePresentation(core());
    // Three controller calls but two latches.
    EXPECT_EQ(latches, 2);
}

TEST_F(ControllerTest, PresenterLatchOnAMachine) {
    // Built without a latch argument, so the plan comes from the presenter itself and not from the
    // fixture's lambda.
    WidescreenController presenter;
    presenter.publishProjection(core(), retailBody);
    EXPECT_EQ(presenter.plan.projectionHalf, 160);
    EXPECT_EQ(presenter.plan.draw, 320);
    EXPECT_FALSE(presenter.widened()) << "the plain runtime has no widescreen hook";
    EXPECT_EQ(machine.game().guestProjection.draw, 320) << "the latch records the Game's plan";
    EXPECT_EQ(retailA0, 160u);
}

TEST_F(ControllerTest, DrawWidthLimits) {
    // The largest width that fits the 16-bit clip field; 65536 is among the refused values of the
    // death test.
    latched = widenedPlan(54, 65535);
    controller.publishProjection(core(), retailBody);
    EXPECT_EQ(controller.plan.draw, 65535);
}

using ControllerDeathTest = ControllerTest;

TEST_F(ControllerDeathTest, BrokenInvariantsAbort) {
    // Each refusal is one error line on the controller's channel.
    const std::string error = "\\[kr-wide:error\\] ";
    // Each EXPECT_DEATH statement runs in a child process, so nothing it does reaches this test's
    // controller: the checks can follow one another, and the controller is still unpublished for
    // the order checks below. The texts are regular expressions, hence the escaped brackets.
    EXPECT_DEATH(WidescreenController(WidescreenController::PlanLatch{}),
                 error + "projection controller requires a plan latch");
    EXPECT_DEATH(controller.publishProjection(core(), nullptr),
                 error + "SetGeomOffset publication requires the retail body");
    // The clip width comes from the published plan, so this call is refused until a projection has
    // been published.
    EXPECT_DEATH(controller.publishDrawEnvironment(core(), retailBody),
                 error + "SetDefDrawEnv ran before DISC_001.01 published its measured projection; refusing an "
                         "unpaired guest clip");
    EXPECT_DEATH(controller.synchronizePresentation(core()),
                 error + "frame presentation ran before the title published its projection");
    // A draw width must lie from 1 to 65535 and a centre above 0. Each case breaks one of the two
    // and keeps the other valid.
    struct Case {
        std::int32_t draw, center;
    } cases[] = {{0, 160}, {65536, 160}, {-1, 160}, {320, 0}, {320, -5}};
    for (const Case& c : cases) {
        // Set before the death statement, so that the child process starts with the bad plan.
        latched = widenedPlan(54, c.draw, c.center);
        EXPECT_DEATH(controller.publishProjection(core(), retailBody),
                     error + "framework returned an invalid guest projection \\(center=" + std::to_string(c.center) +
                         ", width=" + std::to_string(c.draw) + "\\)");
    }
    // A valid publication has to come first, so that the refusal below is about the null body and
    // not about the order of calls.
    latched = widenedPlan(54);
    controller.publishProjection(core(), retailBody);
    EXPECT_DEATH(controller.publishDrawEnvironment(core(), nullptr),
                 error + "SetDefDrawEnv publication requires the retail body");
}

TEST_F(ControllerTest, WithoutWideningTheWindowsAreZeroAndTheViewIsTheDefault) {
    // A stage that would give the offset 44 with a margin of 54, so the default view at the end
    // comes from the zero margin and not from being outside a stage.
    stage(1000, 990, 8000);
    latched = widenedPlan(0);
    controller.publishProjection(core(), retailBody);
    // Leftovers from an earlier view: the windows must ignore them, and stepView must clear them.
    controller.view.offset = 7;
    controller.view.beyond = {1, 2, 3, 4};
    for (const HorizontalMargins& window : controller.windows(core())) {
        EXPECT_EQ(window.left, 0);
        EXPECT_EQ(window.right, 0);
    }
    controller.stepView(core());
    EXPECT_EQ(controller.view, view_bounds::View{});
}

TEST_F(ControllerTest, WindowsFitTheViewAndTheRoom) {
    // Gives the controller the plan with margin 54, on which the windows depend.
    controller.publishProjection(core(), retailBody);
    struct Case {
        view_bounds::PictureBeyondBuffer beyond;
        // The first entry is the visible band, fitted to beyond[0] and beyond[1]; the second is
        // the presented margins, held to the room in beyond[2] and beyond[3]. For 20 and 30 the
        // band still fills 108 pixels: the remaining 58 are split evenly, giving 49 and 59, while
        // the presented margins stop at 20 and 30. A negative room counts as 0.
        Windows windows;
    } cases[] = {
        {{54, 54, 0x100000, 0x100000}, {{{54, 54}, {54, 54}}}},
        {{10, 98, 10, 6872}, {{{10, 98}, {10, 98}}}},
        {{10, 98, 4, -1}, {{{10, 98}, {4, 0}}}},
        {{20, 30, 20, 30}, {{{49, 59}, {20, 30}}}},
        {{0x100000, 0x100000, 0x100000, 0x100000}, {{{54, 54}, {54, 54}}}},
    };
    for (const Case& c : cases) {
        // Written straight into the view, without a step, so no stage data is needed.
        controller.view.beyond = c.beyond;
        const Windows got = controller.windows(core());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(got[i].left, c.windows[i].left) << c.beyond[0] << " " << c.beyond[2];
            EXPECT_EQ(got[i].right, c.windows[i].right) << c.beyond[0] << " " << c.beyond[2];
        }
    }
}

TEST_F(ControllerTest, ViewStepsPerUpdateAndIsSubmittedPerFrame) {
    controller.publishProjection(core(), retailBody);
    // The camera stands 10 right of the left limit, so of the 54 pixels wanted on the left 44 have
    // to move to the other side: offset 44.
    stage(1000, 990, 8000);
    // Mode 5 adds no scroll of its own, so this layer shifts by the full offset although its
    // parallax is on.
    layer(1, {true, 5, true, 500, 0, 31});
    controller.stepView(core());
    EXPECT_EQ(controller.view.offset, 44);
    // Layer 2 has no parallax term and so moves with the offset.
    EXPECT_EQ(controller.layerShifts(core()), (std::array<std::int32_t, 3>{0, 44, 44}));
    EXPECT_EQ(controller.submitted, view_bounds::kNoBound) << "nothing submitted yet";

    // Copies the current bounds for the presenter; later steps change the view but not this copy.
    controller.submitFrame(core());
    const view_bounds::PictureBeyondBuffer atSubmit = controller.view.beyond;
    EXPECT_EQ(controller.submitted, atSubmit);
    // Moving 500 to the right changes the room to the stage's limits, so the next step must yield
    // other bounds.
    camera(1500);
    controller.stepView(core());
    EXPECT_NE(controller.view.beyond, atSubmit);
    EXPECT_EQ(controller.submitted, atSubmit) << "the presenter sees the view of the last submitted frame";

    mode(5);
    // No stepView in between: submitting a frame outside a stage resets the view and the submitted
    // bounds by itself.
    controller.submitFrame(core());
    EXPECT_EQ(controller.view, view_bounds::View{}) << "outside a stage the view starts over";
    EXPECT_EQ(controller.submitted, view_bounds::kNoBound);
}

TEST_F(ControllerTest, SavedViewRoundTripsAndShortStreamsChangeNothing) {
    WidescreenController saved;
    // Offset, the four bounds, the camera x and the valid flag; every number differs, so two
    // fields swapped in the stream would be noticed.
    saved.view = {-17, {1, 2, 3, -4}, 1234, true};
    saved.submitted = {5, 6, 7, 8};
    psx::platform::BlobWriter writer;
    saved.saveView(writer);
    std::vector<std::uint8_t> bytes = writer.take();
    // Ten words of 4 bytes and one flag byte: six words, the flag, then the four submitted bounds.
    ASSERT_EQ(bytes.size(), 41u);
    // -17 is 0xFFFFFFEF, whose lowest byte comes first.
    EXPECT_EQ(bytes[0], 0xEF) << "the offset first, little-endian";
    EXPECT_EQ(bytes[24], 1) << "the valid flag is one byte after six words";

    std::vector<std::uint8_t> longer = bytes;
    // A byte left over after the view is no error; the view reads only its own part of the stream.
    longer.push_back(0xAA);
    psx::platform::BlobReader reader(longer);
    std::string error;
    ASSERT_TRUE(controller.loadView(reader, error)) << error;
    EXPECT_EQ(controller.view, saved.view);
    EXPECT_EQ(controller.submitted, saved.submitted);

    // Every length from empty to 40 bytes. The longest lacks just the final byte of the last word,
    // so a load that stored fields as it read them would be caught: the live values must all
    // survive a failure.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        WidescreenController live;
        live.view = {3, {9, 9, 9, 9}, 77, true};
        live.submitted = {4, 4, 4, 4};
        psx::platform::BlobReader shortReader(std::span(bytes.data(), cut));
        std::string shortError;
        EXPECT_FALSE(live.loadView(shortReader, shortError)) << cut;
        EXPECT_EQ(shortError, "kr view: the stream ends early");
        EXPECT_EQ(live.view, (view_bounds::View{3, {9, 9, 9, 9}, 77, true})) << cut;
        EXPECT_EQ(live.submitted, (view_bounds::PictureBeyondBuffer{4, 4, 4, 4})) << cut;
    }
}

// Only the offset is bounded: the layer shifts add it to the camera in 32 bits. Every other stored value
// loads as it was stored, however far out, and the windows, the next view and the presenter's windows
// use it without overflow (the sanitized build aborts on one).
TEST_F(ControllerTest, AStoredOffsetBeyondTheWidestBoundIsRefusedAndEveryOtherValueLoadsAsStored) {
    // The extremes make any plain 32-bit sum or difference with another value likely to overflow.
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        // For a refused case this has to be the exact name that the error message prints.
        const char* field;
        std::size_t word; // of the ten stored words; the valid byte follows the sixth
        std::int32_t value;
        // The limit is inclusive: 0x100000 and -0x100000 load, one step beyond either does not.
        bool refused;
    } const cases[] = {
        {"offset", 0, 0x100001, true},       {"offset", 0, -0x100001, true},    {"offset", 0, kMax, true},
        {"offset", 0, kMin, true},           {"offset", 0, -0x100000, false},   {"offset", 0, 0x100000, false},
        {"beyond[0]", 1, -0x100001, false},  {"beyond[1]", 2, kMin, false},     {"beyond[2]", 3, kMax, false},
        {"beyond[3]", 4, 0x7FFFFFFF, false}, {"cameraX", 5, kMin, false},       {"cameraX", 5, kMax, false},
        {"submitted[0]", 6, 0x100001, false}, {"submitted[1]", 7, kMin, false}, {"submitted[2]", 8, kMax, false},
        {"submitted[3]", 9, -0x200000, false},
    };
    stage(1000, 990, 8000);
    // Mode 1 with parallax on, so that layerShifts also runs its scroll arithmetic on the loaded
    // offset.
    layer(1, {true, 1, true, 500, 0, 31});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.field << " " << c.value);
        WidescreenController saved;
        // A valid view as the base; each case then replaces one word, so a refusal can be traced
        // to that word.
        saved.view = {-17, {1, 2, 3, -4}, 1234, true};
        saved.submitted = {5, 6, 7, 8};
        // Listed in the order of the stream, so that an index here is also the word's place there,
        // not counting the flag byte.
        std::int32_t* const words[] = {&saved.view.offset,    &saved.view.beyond[0], &saved.view.beyond[1],
                                       &saved.view.beyond[2], &saved.view.beyond[3], &saved.view.cameraX,
                                       &saved.submitted[0],   &saved.submitted[1],   &saved.submitted[2],
                                       &saved.submitted[3]};
        *words[c.word] = c.value;
        psx::platform::BlobWriter writer;
        saved.saveView(writer);
        const std::vector<std::uint8_t> bytes = writer.take();

        WidescreenController live;
        live.view = {3, {9, 9, 9, 9}, 77, true};
        live.submitted = {4, 4, 4, 4};
        psx::platform::BlobReader reader(bytes);
        std::string error;
        EXPECT_EQ(live.loadView(reader, error), !c.refused) << error;
        if (c.refused) {
            // The value appears in decimal, 1048577 for 0x100001, while the limit is printed in
            // hexadecimal.
            EXPECT_EQ(error, "kr view: " + std::string(c.field) + " is " + std::to_string(c.value) +
                                 ", beyond the limit of ±0x100000");
            // A refused load must leave the live state as it was, the submitted bounds included.
            EXPECT_EQ(live.view, (view_bounds::View{3, {9, 9, 9, 9}, 77, true}));
            EXPECT_EQ(live.submitted, (view_bounds::PictureBeyondBuffer{4, 4, 4, 4}));
            continue;
        }
        EXPECT_EQ(live.view, saved.view);
        EXPECT_EQ(live.submitted, saved.submitted);

        // Everything that reads the loaded values, with the picture widened by 54 per side.
        live.plan = widenedPlan(54);
        const Windows windows = live.windows(core());
        // Holds for any bounds: they move the band sideways, but its two parts still add up to 2 *
        // 54.
        EXPECT_EQ(windows[0].left + windows[0].right, 108) << "the visible band is the whole widening";
        EXPECT_GE(windows[1].left, 0);
        // Unlike the band, the presented margins may add up to less, when the loaded room is
        // smaller than the widening.
        EXPECT_LE(windows[1].left + windows[1].right, 108) << "the presented margins fit the widening";
        const std::array<std::int32_t, 3> shifts = live.layerShifts(core());
        EXPECT_EQ(shifts[0], 0);
        // The presenter's function takes the bounds as a plain array of four.
        const std::int32_t given[4] = {live.submitted[0], live.submitted[1], live.submitted[2], live.submitted[3]};
        const psx::present::FrameWindows presenter = psx::present::frameWindowsFor(true, 54, given);
        EXPECT_EQ(presenter.left + presenter.right, 108);
        // The step starts from the loaded view, even with a cameraX at either extreme: 1000 less
        // the smallest 32-bit value does not fit in 32 bits. Afterwards the view must hold the
        // stage's real camera position, 1000.
        live.stepView(core());
        EXPECT_TRUE(live.view.valid);
        EXPECT_EQ(live.view.cameraX, 1000);
        EXPECT_GE(live.view.offset, 54 - 10) << "the band stays inside the stage's left limit, 10 left of the camera";
    }
}

} // namespace
} // namespace kr::test
