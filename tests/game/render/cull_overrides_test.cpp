// The cull overrides on the title's machine: the game's answer in the mark and v0, the objects only the
// presented picture shows remembered, and raised only while the game's draw pass runs.
#include "render/cull_overrides.h"
#include "render/visibility_cull.h"
#include "render/widened_objects.h"

#include "kr_machine.h"
#include "log_capture.h"

#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

using namespace zentrix::test::mips;

constexpr std::uint32_t kObject = 0x80150000;
constexpr std::uint32_t kQuadObj = 0x80150100;
constexpr std::uint32_t kSeenDuringPass = 0x80170000;
constexpr std::uint32_t kParkingRa = 0x8012f000;

class CullOverrideTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The game's draw pass stands in as: remember the on-screen mark of the object at a0; v0 = 9.
        machine.code(cull::kObjectDrawPass, {lbu(t0, 3, a0), lui(t1, 0x8017), sb(t0, 0, t1), addiu(v0, zero, 9),
                                             jr(ra), nop()});
        cull::registerOverrides(core());
        w8(kObject + cull::kObjectLive, 1);
        w8(kObject + cull::kObjectSerial, 4);
        w8(kObject + cull::kSpriteLayer, 0x80);
        w16(kObject + cull::kObjectY, 100);
    }

    Core& core() { return machine.core(); }
    void w8(std::uint32_t a, std::uint8_t v) { core().mem_w8(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w16(std::uint32_t a, std::int32_t v) {
        core().mem_w16(a, static_cast<std::uint16_t>(v), psx::cpu::ExecutableWriteSource::debugger);
    }

    // The quad object at the origin on `layer`, its first corner at column `x` and the others far right.
    void quadWithOneNearCorner(std::uint8_t layer, std::int32_t x) {
        w8(kQuadObj + cull::kQuadLayer, layer);
        w16(kQuadObj + cull::kObjectX, 0);
        w16(kQuadObj + cull::kObjectY, 0);
        for (std::uint32_t corner = 0; corner < 4; ++corner) {
            w16(kQuadObj + cull::kQuadCorners + 8 * corner, corner == 0 ? x : 0x4000);
            w16(kQuadObj + cull::kQuadCorners + 8 * corner + 4, 10);
        }
    }
    // The presented picture shows `left` more columns on the left (a widened plan, the view's split and
    // room all saying so).
    void presentLeft(std::int32_t left) {
        WidescreenController& controller = machine.session().widescreen;
        controller.plan.nativeWidth = 320;
        controller.plan.presentationWidth = 320 + 2 * 54;
        controller.plan.margin = 54;
        controller.view.beyond = {54, 54, left, 0};
    }

    std::uint32_t call(std::uint32_t routine, std::uint32_t object, std::uint32_t marginX = 0, std::uint32_t marginY = 0) {
        core().regs.r[a0] = object;
        core().regs.r[a1] = marginX;
        core().regs.r[a2] = marginY;
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), routine, psx::cpu::ExecutionBudget{100000, 64}, "test");
        EXPECT_TRUE(result.returned()) << result.detail;
        return machine.reg(v0);
    }

    zentrix::test::KrMachine machine;
};

TEST_F(CullOverrideTest, PointTestsGiveTheGamesAnswerAndRememberWhatOnlyTheWidePictureShows) {
    cull::WidenedObjects& widened = machine.session().widened;
    w16(kObject + cull::kObjectX, -33);
    EXPECT_EQ(call(cull::kIsOnScreenTight, kObject), 0u);
    EXPECT_EQ(core().mem_r8(kObject + cull::kObjectOnScreen), 0);
    EXPECT_EQ(widened.size(), 0u) << "not widened: both answers agree";

    presentLeft(1);
    w8(kObject + cull::kObjectOnScreen, 1);
    EXPECT_EQ(call(cull::kIsOnScreenTight, kObject), 0u);
    EXPECT_EQ(core().mem_r8(kObject + cull::kObjectOnScreen), 0) << "the mark holds the game's answer";
    EXPECT_TRUE(widened.contains(kObject));

    w16(kObject + cull::kObjectX, -32);
    EXPECT_EQ(call(cull::kIsOnScreenTight, kObject), 1u);
    EXPECT_FALSE(widened.contains(kObject)) << "on the game's screen: forgotten";

    w16(kObject + cull::kObjectX, 352);
    EXPECT_EQ(call(cull::kOnScreenWide, kObject), 1u) << "margin 96: -96 <= x < 416";
    EXPECT_EQ(call(cull::kOnScreenParametric, kObject, 32, 0), 0u);
    EXPECT_EQ(call(cull::kOnScreenParametric, kObject, 33, 0), 1u);
    w16(kObject + cull::kObjectY, -5);
    EXPECT_EQ(call(cull::kOnScreenParametric, kObject, 33, 5), 1u);
    EXPECT_EQ(call(cull::kOnScreenParametric, kObject, 33, 4), 0u);
    EXPECT_EQ(call(cull::kOnScreenParametric, kObject, 0xFFFFFFFF, 5), 0u) << "a1 of -1 is no wide margin";
}

TEST_F(CullOverrideTest, QuadTestAppliesEachPicturesShift) {
    // A screen-fixed quad whose one corner lies 5 columns left of the guest picture.
    quadWithOneNearCorner(0xff, -5);
    w8(kQuadObj + cull::kObjectLive, 1);
    presentLeft(5);
    EXPECT_EQ(call(cull::kQuadOnScreen, kQuadObj), 0u);
    EXPECT_EQ(core().mem_r8(kQuadObj + cull::kObjectOnScreen), 0);
    EXPECT_TRUE(machine.session().widened.contains(kQuadObj));
    presentLeft(4);
    EXPECT_EQ(call(cull::kQuadOnScreen, kQuadObj), 0u);
    EXPECT_FALSE(machine.session().widened.contains(kQuadObj));
}

TEST_F(CullOverrideTest, OnlyTheQuadTestTakesTheLayerShift) {
    // A 4:3 picture whose view stands 24 pixels off the camera: layer 1 shifts by 24, the margins stay 0.
    machine.session().widescreen.view.offset = 24;
    ASSERT_EQ(machine.session().widescreen.layerShifts(core())[1], 24);
    // A sprite on layer 1 at -40: the point tests judge its unshifted x for both answers, so -16 (shifted)
    // does not put it on the presented picture.
    w8(kObject + cull::kSpriteLayer, 1);
    w16(kObject + cull::kObjectX, -40);
    EXPECT_EQ(call(cull::kIsOnScreenTight, kObject), 0u);
    EXPECT_FALSE(machine.session().widened.contains(kObject));
    // A quad on layer 1 whose only near corner is 10 left of the picture: shifted by 24 it is on it.
    quadWithOneNearCorner(1, -10);
    EXPECT_EQ(call(cull::kQuadOnScreen, kQuadObj), 0u) << "the game's answer";
    EXPECT_TRUE(machine.session().widened.contains(kQuadObj)) << "the presented answer, shifted";
}

TEST_F(CullOverrideTest, DrawPassRaisesTheWidenedObjectsOnlyWhileItRuns) {
    presentLeft(54);
    w16(kObject + cull::kObjectX, -40);
    EXPECT_EQ(call(cull::kIsOnScreenTight, kObject), 0u);
    ASSERT_TRUE(machine.session().widened.contains(kObject));

    tallow::enable_channel("kr-cull", true);
    const zentrix::test::LogCapture log(tallow::Level::debug);
    EXPECT_EQ(call(cull::kObjectDrawPass, kObject), 9u) << "the game's pass ran";
    EXPECT_EQ(core().mem_r8(kSeenDuringPass), 1) << "marked on screen during the pass";
    EXPECT_EQ(core().mem_r8(kObject + cull::kObjectOnScreen), 0) << "and lowered after it";
    EXPECT_EQ(log.count("[kr-cull] draw pass raises 1 of 1 widened objects"), 1u);

    // The slot freed: not raised, and its entry stays until the object is tested again.
    w8(kObject + cull::kObjectLive, 0);
    EXPECT_EQ(call(cull::kObjectDrawPass, kObject), 9u);
    EXPECT_EQ(core().mem_r8(kSeenDuringPass), 0);
    EXPECT_TRUE(machine.session().widened.contains(kObject));
    EXPECT_EQ(log.count("[kr-cull] draw pass raises 0 of 1 widened objects"), 1u);
    tallow::enable_channel("kr-cull", false);
}

} // namespace
} // namespace kr::test
