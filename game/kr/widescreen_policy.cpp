/*
 * Answers the runtime's widescreen questions from stored fields, asking the base class for the
 * aspect when neither flag rules it out.
 */
#include "kr/widescreen_policy.h"

namespace kr {

std::uint32_t WidescreenPolicy::presentationAspect(const Core& core) const {
    if (sessionOwnsPicture || !widescreenOn) return 0;
    return GuestWidescreenProjection::presentationAspect(core);
}

std::array<std::int32_t, 4> WidescreenPolicy::pictureBeyondBuffer(Core&) const {
    return beyond;
}

} // namespace kr
