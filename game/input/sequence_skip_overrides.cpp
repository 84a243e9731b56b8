/*
 * Wraps the guest's pad routine so that the briefing skip can edit its results.
 */
#include "input/sequence_skip_overrides.h"

#include "input/sequence_skip.h"
#include "runtime/session.h"
#include "title/enhancements.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/config/enhancement_gate.h"
#include "psx/core/core.h"

namespace kr::sequence_skip {

void padRoute(Core* core) {
    Core& c = *core;
    psx::cpu::callOriginalResumingToReturn(c, "sequence_skip::padRoute original", kPadRoute,
                                           c.regs.r[psx::cpu::kRa], 8);
    // Must follow the routine's return, since it edits the words computed there. With the setting
    // off, heldCount is neither advanced nor cleared.
    if (psx::config::enh(skipCvar())) session(c).sequenceSkip.afterPadRoute(c);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kPadRoute, "sequence_skip::padRoute", padRoute);
}

} // namespace kr::sequence_skip
