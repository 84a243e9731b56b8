// Kestrava's widescreen answers as the presenter sees them: the persisted aspect only while the title's
// widescreen setting is on and no movie owns the picture, and the view of the last submitted frame; and
// the view override stepping the session's view after the game's own layer update.
#include "widescreen/view_overrides.h"
#include "widescreen/widescreen_policy.h"

#include "cvar_layer.h"
#include "kr_machine.h"
#include "stage_fixture.h"

#include "cpu/native_dispatch.h"
#include "psx/gpu/gpu_device.h"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

std::uint32_t retailSetGeomOffset(Core&) { return 0; }

TEST(KrWidescreenPolicy, AspectFollowsTheTitlesSettingAndTheReachTheSubmittedView) {
    zentrix::test::KrMachine machine;
    Core& core = machine.core();
    EXPECT_EQ(machine.runtime().guestWidescreenProjection(), &machine.runtime().widescreen);
    const WidescreenPolicy& policy = machine.runtime().widescreen;
    core.gpuDevice().gp1(0x08000001u, 0); // 320 wide
    machine.game().mods.aspect = 2;        // 21:9
    EXPECT_EQ(policy.presentationAspect(core), 2u);
    machine.session().movieCleanup.beginStream();
    EXPECT_EQ(policy.presentationAspect(core), 0u) << "a movie owns the picture";
    machine.session().movieCleanup.abandonStream();
    EXPECT_EQ(policy.presentationAspect(core), 2u);
    {
        zentrix::test::CvarLayer off("ZENTRIX_KR_WIDESCREEN", "0");
        EXPECT_EQ(policy.presentationAspect(core), 0u);
        WidescreenController& controller = machine.session().widescreen;
        controller.publishProjection(core, retailSetGeomOffset);
        EXPECT_FALSE(controller.widened());
    }
    WidescreenController& controller = machine.session().widescreen;
    controller.synchronizePresentation(core);
    EXPECT_TRUE(controller.widened()) << "the setting is read afresh at every latch";
    EXPECT_EQ(controller.plan.presentationWidth, 560);
    EXPECT_EQ(psx::present::widePresentationWidth(core), 560);

    EXPECT_EQ(policy.pictureBeyondBuffer(core), view_bounds::kNoBound);
    controller.submitted = {10, 0x100000, 0x100000, 0x100000};
    EXPECT_EQ(policy.pictureBeyondBuffer(core), controller.submitted);
    EXPECT_EQ(psx::present::frameWindows(core), (psx::present::FrameWindows{10, 230, 10, 230}));
}

TEST(KrViewOverride, TheGamesLastLayerUpdateRunsThenTheViewSteps) {
    zentrix::test::KrMachine machine;
    Core& core = machine.core();
    using namespace zentrix::test::mips;
    // The game's routine stands in as: v0 = 5.
    machine.code(view_bounds::kLastLayerUpdate, {addiu(v0, zero, 5), jr(ra), nop()});
    view_bounds::registerOverrides(core);

    // A stage with the camera 10 pixels from its left limit, widened by 54 on each side.
    const auto w8 = [&](std::uint32_t a, std::uint8_t v) { core.mem_w8(a, v, psx::cpu::ExecutableWriteSource::debugger); };
    const auto w16 = [&](std::uint32_t a, std::int32_t v) {
        core.mem_w16(a, static_cast<std::uint16_t>(v), psx::cpu::ExecutableWriteSource::debugger);
    };
    const std::uint32_t record = camera_layers::layerRecord(0);
    w8(view_bounds::kGameMode, view_bounds::kModeStage);
    w8(camera_layers::kStageBlockCount, 32);
    w16(record + camera_layers::kX, 1000);
    w16(record + camera_layers::kCameraLeftLimit, 990);
    w16(record + camera_layers::kCameraRightLimit, 8000);
    WidescreenController& controller = machine.session().widescreen;
    controller.plan.nativeWidth = 320;
    controller.plan.presentationWidth = 428;
    controller.plan.margin = 54;

    core.regs.r[ra] = 0x8012f000;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core, view_bounds::kLastLayerUpdate, psx::cpu::ExecutionBudget{100000, 64}, "test");
    EXPECT_TRUE(result.returned()) << result.detail;
    EXPECT_EQ(machine.reg(v0), 5u) << "the game's routine ran and its result stands";
    EXPECT_EQ(controller.view.offset, 44);
    EXPECT_TRUE(controller.view.valid);
}

} // namespace
} // namespace kr::test
