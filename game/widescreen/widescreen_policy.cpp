/*
 * Answers the presenter from live session state: aspect 0 wins over the inherited lookup, movie
 * ownership is tested before the setting, and the picture's reach comes from the controller.
 */
#include "widescreen/widescreen_policy.h"

#include "runtime/session.h"
#include "title/enhancements.h"
#include "widescreen/widescreen_controller.h"

#include "psx/config/enhancement_gate.h"

namespace kr {

std::uint32_t WidescreenPolicy::presentationAspect(const Core& core) const {
    if (session(core).movieCleanup.ownsPicture() || !psx::config::enh(widescreenCvar())) return 0;
    return GuestWidescreenProjection::presentationAspect(core);
}

std::array<std::int32_t, 4> WidescreenPolicy::pictureBeyondBuffer(Core& core) const {
    return session(core).widescreen.submitted;
}

} // namespace kr
