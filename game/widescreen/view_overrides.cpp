/*
 * Hooks the guest's last layer update so that the session's widened view is computed once that
 * routine has finished.
 */
#include "widescreen/view_overrides.h"

#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::view_bounds {

void lastLayerUpdate(Core* core) {
    // Must come before stepView, which reads the scroll records; stepping first would use
    // positions from before this update.
    psx::cpu::callOriginalResumingToReturn(*core, "view_bounds::lastLayerUpdate original", kLastLayerUpdate,
                                           core->regs.r[psx::cpu::kRa], 8);
    session(*core).widescreen.stepView(*core);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kLastLayerUpdate, "view_bounds::lastLayerUpdate", lastLayerUpdate);
}

} // namespace kr::view_bounds
