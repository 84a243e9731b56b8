#include "execution/native_overrides.h"

#include "render/vram_rect_queue.h"
#include "runtime/session.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::native_overrides {
namespace {

// The game's own bodies, with their overrides suppressed, returning to the present r31.
std::uint32_t originalSetGeomOffset(Core& core) {
    return psx::cpu::callOriginalResumingToReturn(core, "projection::SetGeomOffset original", kSetGeomOffset,
                                                  core.regs.r[psx::cpu::kRa], 8);
}

std::uint32_t originalSetDefDrawEnv(Core& core) {
    return psx::cpu::callOriginalResumingToReturn(core, "projection::SetDefDrawEnv original", kSetDefDrawEnv,
                                                  core.regs.r[psx::cpu::kRa], 8);
}

void publishProjection(Core* core) {
    session(*core).widescreen.publishProjection(*core, originalSetGeomOffset);
}

void publishDrawEnvironment(Core* core) {
    session(*core).widescreen.publishDrawEnvironment(*core, originalSetDefDrawEnv);
}

} // namespace

void install(Core& core) {
    psx::cpu::installNativeOverride(core, kSetGeomOffset, "projection::SetGeomOffset", publishProjection);
    psx::cpu::installNativeOverride(core, kSetDefDrawEnv, "projection::SetDefDrawEnv", publishDrawEnvironment);
    vram_rect::install(core);
}

} // namespace kr::native_overrides
