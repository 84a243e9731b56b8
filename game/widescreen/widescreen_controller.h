#pragma once
// The title's side of the widescreen exchange with the presenter. It latches the projection plan and
// publishes its centre into the game's geometry-offset call and its draw width into the game's draw
// environment, steps the widened view after each game update, turns plan and view into the windows the
// render overrides use, hands the presenter the view of the frame just submitted, and keeps the view
// across save states. One lives in the title session. Game thread only.
#include "widescreen/view_bounds.h"

#include "psx/present/frame_record.h"
#include "psx/present/guest_widescreen.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class Core;

namespace psx::platform {
class BlobReader;
class BlobWriter;
} // namespace psx::platform

namespace kr {

class WidescreenController {
public:
    using PlanLatch =
        std::function<psx::present::GuestProjectionPlan(Core&, psx::present::GuestProjectionGeometry)>;
    // Runs the game's own body of an overridden routine; answers the guest's v0.
    using RetailBody = std::uint32_t (*)(Core&);

    // The presenter's latch.
    WidescreenController();
    // Another latch; a null one aborts.
    explicit WidescreenController(PlanLatch latch);

    // The geometry-offset override: latches the plan and runs the game's routine with the plan's
    // projection centre as its first argument.
    void publishProjection(Core& core, RetailBody retailBody);
    // The draw-environment override: runs the game's routine, then narrows the environment's clip width
    // to the plan's draw width. Refused before the projection was published.
    void publishDrawEnvironment(Core& core, RetailBody retailBody);

    // The visible band ([0]) and the presented margins ([1]); 0 values while the picture is not widened.
    std::array<psx::present::HorizontalMargins, 2> windows(Core& core) const;
    // After the game's last layer update: the view for this update.
    void stepView(Core& core);
    // The screen shifts of layers 0 to 2 for the view's offset.
    std::array<std::int32_t, 3> layerShifts(Core& core) const;

    // At the start of each frame step: the plan re-latched against the current presentation settings.
    void synchronizePresentation(Core& core);
    // When the frame's buffer has been handed to the game's display routines: outside a stage the view
    // starts over, and the presenter is given the view of this frame.
    void submitFrame(Core& core);

    void saveView(psx::platform::BlobWriter& writer) const;
    // False, with the error set and nothing changed, when the stream ends early or the stored offset lies
    // past the widest bound.
    bool loadView(psx::platform::BlobReader& reader, std::string& error);

    // Whether the plan widens the picture.
    bool widened() const { return plan.presentationWidth > plan.nativeWidth; }

    PlanLatch planLatch;
    psx::present::GuestProjectionPlan plan{};
    bool published = false;
    view_bounds::View view{};
    view_bounds::PictureBeyondBuffer submitted = view_bounds::kNoBound;
};

} // namespace kr
