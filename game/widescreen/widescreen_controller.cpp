/*
 * Holds the projection plan and the widened view, and passes both between the guest and the
 * presenter. publishProjection has to run first: it latches the plan and sets the flag that
 * publishDrawEnvironment and synchronizePresentation insist on. After that, stepView recomputes
 * the view from guest RAM, windows and layerShifts derive drawing values from it, and submitFrame
 * copies its bounds for the presenter. saveView and loadView carry the view and the submitted
 * bounds, but not the plan.
 */
#include "widescreen/widescreen_controller.h"

#include "widescreen/camera_layers.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/platform/blob_codec.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>

namespace kr {

namespace {

constexpr const char* kWidescreenControllerChannel = "kr-wide";
// The guest's projection: the game always draws a 320x240 picture 320 pixels wide.
constexpr psx::present::GuestProjectionGeometry kGeometry{320, 240, 320};

// Logs and aborts; since it never returns, callers go on without a further check of the condition
// they refused.
[[noreturn]] void refuse(const char* message) {
    tallow::error(kWidescreenControllerChannel, "{}", message);
    std::abort();
}

// The presenter leaves its plan in the game object, so it is read back from there after the latch.
psx::present::GuestProjectionPlan latchThroughPresenter(Core& core, psx::present::GuestProjectionGeometry geometry) {
    psx::present::latchGuestProjection(core, geometry);
    return core.game->guestProjection;
}

} // namespace

WidescreenController::WidescreenController() : planLatch(latchThroughPresenter) {}

// The check looks at the member because the parameter has already been moved from.
WidescreenController::WidescreenController(PlanLatch latch) : planLatch(std::move(latch)) {
    if (!planLatch) refuse("projection controller requires a plan latch");
}

void WidescreenController::publishProjection(Core& core, RetailBody retailBody) {
    if (retailBody == nullptr) refuse("SetGeomOffset publication requires the retail body");
    plan = planLatch(core, kGeometry);
    // The draw width is later stored in a guest halfword, which limits it to 65535.
    if (plan.projectionHalf <= 0 || plan.draw < 1 || plan.draw > 65535) {
        tallow::error(kWidescreenControllerChannel, "framework returned an invalid guest projection (center={}, width={})",
                      plan.projectionHalf, plan.draw);
        std::abort();
    }
    published = true;
    tallow::info(kWidescreenControllerChannel, "guest projection {}x{} -> {}x{}, OFX={}, draw width={}", plan.projectionWidth,
                 plan.projectionHeight, plan.wideProjectionWidth, plan.wideProjectionHeight, plan.projectionHalf,
                 plan.draw);
    // The centre replaces the guest's own argument, so it must be in a0 before the game's routine
    // runs.
    core.regs.r[psx::cpu::kA0] = static_cast<std::uint32_t>(plan.projectionHalf);
    retailBody(core);
}

void WidescreenController::publishDrawEnvironment(Core& core, RetailBody retailBody) {
    if (retailBody == nullptr) refuse("SetDefDrawEnv publication requires the retail body");
    if (!published)
        refuse("SetDefDrawEnv ran before DISC_001.01 published its measured projection; refusing an unpaired "
               "guest clip");
    // Kept before the call, as the game's routine may overwrite a0.
    const std::uint32_t environment = core.regs.r[psx::cpu::kA0];
    retailBody(core);
    // Written after the game's routine has filled the environment; done earlier, the routine's own
    // width could replace it.
    core.mem_w16(environment + 4, static_cast<std::uint16_t>(plan.draw), psx::cpu::ExecutableWriteSource::mapped_store);
}

// The band shares out the full widening, 2m, while the presented margins stop where stage content
// ends. With m = 40, splits of 35 and 45 and rooms of 10 and 20, the band is 35 and 45 but the
// presented margins are 10 and 20. An unbounded view gives m on each side for both.
std::array<psx::present::HorizontalMargins, 2> WidescreenController::windows(Core&) const {
    if (!widened()) return {};
    const std::int32_t m = std::max(plan.margin, 0);
    const view_bounds::PictureBeyondBuffer& beyond = view.beyond;
    const view_bounds::FittedMargins fitted =
        view_bounds::fitMargins(m, beyond[view_bounds::kSplitLeft], beyond[view_bounds::kSplitRight]);
    const view_bounds::FittedMargins band =
        view_bounds::fitWindows(m, beyond[view_bounds::kSplitLeft], beyond[view_bounds::kSplitRight]);
    const auto presented = [](std::int32_t fit, std::int32_t room) { return room < 0 ? 0 : std::min(fit, room); };
    return {psx::present::HorizontalMargins{band.left, band.right},
            psx::present::HorizontalMargins{presented(fitted.left, beyond[view_bounds::kRoomLeft]),
                                            presented(fitted.right, beyond[view_bounds::kRoomRight])}};
}

// A margin of 0 makes nextView return a default view, which is not valid, so the next widened one
// starts at its target instead of easing from an old offset.
void WidescreenController::stepView(Core& core) {
    view = view_bounds::nextView(core, view, widened() ? plan.margin : 0);
}

std::array<std::int32_t, 3> WidescreenController::layerShifts(Core& core) const {
    return camera_layers::layerShifts(core, view.offset);
}

// Only the plan is replaced here; the guest's a0 and clip width are written by the two publish
// methods.
void WidescreenController::synchronizePresentation(Core& core) {
    if (!published) refuse("frame presentation ran before the title published its projection");
    plan = planLatch(core, kGeometry);
}

// The bounds are copied so that a later stepView does not alter those of the submitted frame.
// Outside a stage they are unbounded.
void WidescreenController::submitFrame(Core& core) {
    if (core.mem_r8(view_bounds::kGameMode) != view_bounds::kModeStage) view = view_bounds::View{};
    submitted = view.beyond;
}

// loadView reads these fields back in exactly this order, so any change has to be made in both.
void WidescreenController::saveView(psx::platform::BlobWriter& writer) const {
    writer.i32(view.offset);
    for (std::int32_t value : view.beyond)
        writer.i32(value);
    writer.i32(view.cameraX);
    writer.boolean(view.valid);
    for (std::int32_t value : submitted)
        writer.i32(value);
}

bool WidescreenController::loadView(psx::platform::BlobReader& reader, std::string& error) {
    // Everything is read into locals and assigned only after both checks pass, so a failed load
    // keeps the current view and submitted bounds together.
    view_bounds::View loaded;
    loaded.offset = reader.i32();
    for (std::int32_t& value : loaded.beyond)
        value = reader.i32();
    loaded.cameraX = reader.i32();
    loaded.valid = reader.boolean();
    view_bounds::PictureBeyondBuffer loadedSubmitted{};
    for (std::int32_t& value : loadedSubmitted)
        value = reader.i32();
    if (!reader.ok()) {
        error = "kr view: the stream ends early";
        return false;
    }
    // The layer shifts add the offset to the camera in 32 bits: a stored offset far past the widest bound
    // would overflow them. Every other value is only compared, fitted or summed in 64 bits, and loads as
    // stored.
    if (loaded.offset < -view_bounds::kUnbounded || loaded.offset > view_bounds::kUnbounded) {
        error = tallow::format("kr view: offset is {}, beyond the limit of ±0x{:X}", loaded.offset,
                               view_bounds::kUnbounded);
        return false;
    }
    view = loaded;
    submitted = loadedSubmitted;
    return true;
}

} // namespace kr
