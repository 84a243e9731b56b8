/*
 * Answers each on-screen test twice, once for the game's 4:3 picture and once for the presented
 * one. Only the first answer goes back to the guest; both go to the session's record of widened
 * objects. The draw pass later raises objects from that record, runs the game's routine and lowers
 * them again, so the guest's own logic does not see the wider answer outside that pass.
 */
#include "render/cull_overrides.h"

#include "render/visibility_cull.h"
#include "render/widened_objects.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"
#include "tallow/log.h"

namespace kr::cull {

namespace {

// Shared by the three point tests, which differ only in their margins. An object inside just the
// presented picture still gets 0 in v0 and is published as off screen, while the record receives
// both answers.
void pointTest(Core& core, int marginX, int marginY) {
    const std::uint32_t object = core.regs.r[psx::cpu::kA0];
    const VisibilityCull presented = presentedCull(core);
    const VisibilityCull retail;
    // The game's own screen position (no layer shift) serves both tests.
    const int x = retail.screenX(core, object, ObjectLayout::Sprite);
    const int y = retail.screenY(core, object, ObjectLayout::Sprite);
    const bool onRetail = retail.inside(x, y, marginX, marginY);
    const bool onPresented = presented.inside(x, y, marginX, marginY);
    retail.publishOnScreen(core, object, onRetail);
    core.regs.r[psx::cpu::kV0] = onRetail ? 1 : 0;
    session(core).widened.record(core, object, onRetail, onPresented);
}

} // namespace

void isOnScreenTight(Core* core) { pointTest(*core, 32, 32); }

void onScreenWide(Core* core) { pointTest(*core, 96, 80); }

void onScreenParametric(Core* core) {
    // The guest's margins are taken as signed, so 0xFFFFFFF0 in a1 means -16.
    pointTest(*core, static_cast<std::int32_t>(core->regs.r[psx::cpu::kA1]),
              static_cast<std::int32_t>(core->regs.r[psx::cpu::kA2]));
}

void quadOnScreen(Core* core) {
    Core& c = *core;
    const std::uint32_t object = c.regs.r[psx::cpu::kA0];
    const VisibilityCull retail;
    // Each cull runs its own corner test here, unlike the point tests, which share one screen
    // position.
    const bool onRetail = retail.quadOnScreen(c, object);
    const bool onPresented = presentedCull(c).quadOnScreen(c, object);
    retail.publishOnScreen(c, object, onRetail);
    c.regs.r[psx::cpu::kV0] = onRetail ? 1 : 0;
    session(c).widened.record(c, object, onRetail, onPresented);
}

void objectDrawPass(Core* core) {
    Core& c = *core;
    WidenedObjects& widened = session(c).widened;
    // The list of raised objects is kept across the guest call, so that exactly these are lowered
    // afterwards, whatever the pass does to the registers.
    const std::vector<std::uint32_t> raised = widened.raise(c);
    tallow::debug("kr-cull", "draw pass raises {} of {} widened objects", raised.size(), widened.size());
    psx::cpu::callOriginalResumingToReturn(c, "cull::objectDrawPass original", kObjectDrawPass,
                                           c.regs.r[psx::cpu::kRa], 8);
    widened.lower(c, raised);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kIsOnScreenTight, "cull::isOnScreenTight", isOnScreenTight);
    psx::cpu::installNativeOverride(core, kOnScreenWide, "cull::onScreenWide", onScreenWide);
    psx::cpu::installNativeOverride(core, kOnScreenParametric, "cull::onScreenParametric", onScreenParametric);
    psx::cpu::installNativeOverride(core, kQuadOnScreen, "cull::quadOnScreen", quadOnScreen);
    psx::cpu::installNativeOverride(core, kObjectDrawPass, "cull::objectDrawPass", objectDrawPass);
}

} // namespace kr::cull
