#pragma once
// Kestrava's widescreen hook: the runtime asks it which aspect the title presents and how far the
// guest's picture reaches beyond its buffer. The title's widescreen controller keeps both answers up to
// date (whether the session owns the picture, whether the title's widescreen setting is on, and the
// reach) and latches the guest's projection geometry with psx::present::latchGuestProjection.
// Main thread only.
#include "psx/present/guest_widescreen.h"

#include <array>
#include <cstdint>

namespace kr {

class WidescreenPolicy : public psx::present::GuestWidescreenProjection {
public:
    // The persisted selector while the title's widescreen setting is on and its session does not own
    // the picture; 0 (4:3) otherwise.
    std::uint32_t presentationAspect(const Core& core) const override;
    // The reach the controller last stored.
    std::array<std::int32_t, 4> pictureBeyondBuffer(Core& core) const override;

    // Set by the title's widescreen controller.
    bool sessionOwnsPicture = false;
    bool widescreenOn = false;
    std::array<std::int32_t, 4> beyond{1048576, 1048576, 1048576, 1048576};
};

} // namespace kr
