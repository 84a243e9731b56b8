/*
 * Wraps two guest routines so that the margin work sees the state from both sides of the game's
 * own call. What the call may change (the layer in a0, the arena cursor, the slots' links) is read
 * first, then the original runs to its return, then the margin pass uses the saved values. The
 * session's batch carries the sprites from the first wrapper to the second.
 */
#include "render/background_overrides.h"

#include "render/background_tiles.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::background {

void drawLayer(Core* core) {
    Core& c = *core;
    const auto layer = static_cast<std::int32_t>(c.regs.r[psx::cpu::kA0]);
    const std::uint32_t packetStart = c.mem_r32(kTileArenaCursor);
    psx::cpu::callOriginalResumingToReturn(c, "background::drawLayer original", kDrawLayer, c.regs.r[psx::cpu::kRa], 8);
    const WidescreenController& controller = session(c).widescreen;
    const WideBackground wide{controller.windows(c)[1], controller.layerShifts(c)};
    wide.drawLayer(c, LayerPass{layer, packetStart}, session(c).margins);
}

void spliceLayer(Core* core) {
    Core& c = *core;
    const auto layer = static_cast<std::int32_t>(c.regs.r[psx::cpu::kA0]);
    // Taken before the original runs, because the splice puts buckets between these entries and
    // the packets they lead to.
    const SpliceSlots slots = spliceSlots(c, layer);
    psx::cpu::callOriginalResumingToReturn(c, "background::spliceLayer original", kSpliceLayer,
                                           c.regs.r[psx::cpu::kRa], 8);
    spliceMargins(c, layer, slots, session(c).margins);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kDrawLayer, "background::drawLayer", drawLayer);
    psx::cpu::installNativeOverride(core, kSpliceLayer, "background::spliceLayer", spliceLayer);
}

} // namespace kr::background
