#pragma once
// Kestrava's answer to the presenter's widescreen questions: which aspect the title presents (the
// persisted selector, unless the title's widescreen setting is off or a movie owns the picture) and how
// far the picture reaches beyond the guest's buffer (the view of the frame last submitted, as the
// session's widescreen controller keeps it). The title runtime holds one and hands it out; it keeps no
// state of its own. Main thread only.
#include "psx/present/guest_widescreen.h"

#include <array>
#include <cstdint>

namespace kr {

class WidescreenPolicy : public psx::present::GuestWidescreenProjection {
public:
    // 0 (4:3) while a movie owns the picture or the title's widescreen setting is off; otherwise the
    // persisted selector.
    std::uint32_t presentationAspect(const Core& core) const override;
    // The session controller's view of the last submitted frame.
    std::array<std::int32_t, 4> pictureBeyondBuffer(Core& core) const override;
};

} // namespace kr
