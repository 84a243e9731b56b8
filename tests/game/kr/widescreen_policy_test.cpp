// Kestrava's widescreen hook: the persisted aspect only while the title's setting is on and its session
// does not own the picture, and the reach its controller stored, as the runtime's latch sees them.
#include "kr/widescreen_policy.h"
#include "psx/gpu/gpu_device.h"

#include "psx/game/game.h"

#include "fake_devices.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class PolicyRuntime : public psx::game::GameRuntime {
public:
    kr::WidescreenPolicy policy;
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override {
        return const_cast<kr::WidescreenPolicy*>(&policy);
    }
};

TEST(WidescreenPolicy, AspectFollowsTheTitlesSettingAndWhoOwnsThePicture) {
    zentrix::test::resetFakeDevices();
    MDEC_BindState(nullptr);
    MDEC_Power();
    PolicyRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    Core& core = game->core;
    core.gpuDevice().gp1(0x08000001u, 0); // 320 wide
    game->mods.aspect = 2;

    struct Case {
        bool on, owns;
        std::uint32_t aspect;
        std::int32_t width;
    } cases[] = {{false, false, 0, 320}, {true, true, 0, 320}, {true, false, 2, 560}};
    for (const Case& c : cases) {
        runtime.policy.widescreenOn = c.on;
        runtime.policy.sessionOwnsPicture = c.owns;
        EXPECT_EQ(runtime.policy.presentationAspect(core), c.aspect);
        psx::present::latchGuestProjection(core, {320, 240, 320});
        EXPECT_EQ(psx::present::widePresentationWidth(core), c.width);
    }

    runtime.policy.beyond = {10, 1048576, 1048576, 1048576};
    EXPECT_EQ(psx::present::frameWindows(core), (psx::present::FrameWindows{10, 230, 10, 230}));
}

} // namespace
