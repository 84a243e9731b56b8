/*
 * Brackets the guest HUD pass with arena cursor readings, so that the packets appended in between
 * can be found and moved.
 */
#include "render/hud_overrides.h"

#include "render/arena_packets.h"
#include "render/hud_anchor.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::hud {

void hudPass(Core* core) {
    Core& c = *core;
    const std::array<std::uint32_t, arena::kArenas> before = arena::positions(c);
    psx::cpu::callOriginalResumingToReturn(c, "hud::hudPass original", kHudPass, c.regs.r[psx::cpu::kRa], 8);
    // Must come before the anchoring, which only reaches packets already appended when it reads
    // the cursors.
    session(c).coop.drawHud(c);
    HudAnchor{session(c).widescreen.windows(c)[1]}.anchor(c, before);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kHudPass, "hud::hudPass", hudPass);
}

} // namespace kr::hud
