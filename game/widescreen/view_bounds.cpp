#include "widescreen/view_bounds.h"

#include "widescreen/camera_layers.h"

#include "psx/core/core.h"

#include <algorithm>
#include <cstdlib>

namespace kr::view_bounds {

namespace cl = camera_layers;

FittedMargins fitMargins(std::int32_t margin, std::int32_t wantedLeft, std::int32_t wantedRight) {
    // A margin below 0 would fit negative widths; such a margin widens nothing.
    const std::int64_t m = std::max(margin, 0);
    const std::int64_t total = 2 * m;
    const std::int64_t l = wantedLeft < 0 ? 0 : std::min<std::int64_t>(wantedLeft, total);
    const std::int64_t r = wantedRight < 0 ? 0 : std::min<std::int64_t>(wantedRight, total);
    const std::int64_t right = std::min(total - std::min(m, l), r);
    const std::int64_t left = std::min(total - right, l);
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(right)};
}

FittedMargins fitWindows(std::int32_t margin, std::int32_t wantedLeft, std::int32_t wantedRight) {
    const FittedMargins fitted = fitMargins(margin, wantedLeft, wantedRight);
    const std::int32_t rest = 2 * std::max(margin, 0) - fitted.left - fitted.right;
    const std::int32_t half = rest / 2;
    return {fitted.left + half, fitted.right + (rest - half)};
}

namespace {

// `from` moved by at most `step` toward `target`, never past it.
std::int32_t toward(std::int32_t from, std::int32_t target, std::int64_t step) {
    if (from < target) return static_cast<std::int32_t>(std::min<std::int64_t>(from + step, target));
    return static_cast<std::int32_t>(std::max<std::int64_t>(from - step, target));
}

// The band's offset when the stage is at least as wide as the band here: as close to the target as the
// easing allows, always inside [over, under], and not moved against the camera unless those bounds force
// it (the ends or the widening changed since the previous view, or that view was centred).
std::int32_t viewOffset(Core& core, const View& previous, std::int32_t camera, std::int32_t over,
                        std::int32_t under) {
    const std::int32_t target = over > 0 ? over : std::min(under, 0);
    if (!previous.valid) return target;
    const std::uint8_t speedByte = core.mem_r8(cl::layerRecord(0) + cl::kCameraSpeed);
    const std::int64_t speed = speedByte >= 1 && speedByte <= 127 ? speedByte : 0;
    const std::int64_t step = std::abs(static_cast<std::int64_t>(camera) - previous.cameraX) + speed;
    std::int32_t eased = toward(previous.offset, target, step);
    const std::int64_t anchored = static_cast<std::int64_t>(previous.offset) + previous.cameraX;
    const std::int64_t at = static_cast<std::int64_t>(eased) + camera;
    if ((camera > previous.cameraX && at < anchored) || (camera < previous.cameraX && at > anchored))
        eased = static_cast<std::int32_t>(anchored - camera);
    return eased < over ? over : std::min(eased, under);
}

} // namespace

View nextView(Core& core, const View& previous, int margin) {
    if (margin <= 0 || core.mem_r8(kGameMode) != kModeStage) return View{};
    const std::uint32_t camera0 = cl::layerRecord(0);
    const std::int32_t camera = cl::layerX(core, 0);
    const std::int32_t leftLimit = static_cast<std::int16_t>(core.mem_r16(camera0 + cl::kCameraLeftLimit));
    const std::int32_t rightLimit = static_cast<std::int16_t>(core.mem_r16(camera0 + cl::kCameraRightLimit));
    std::int32_t roomLeft = std::max(camera - leftLimit, 0);
    std::int32_t roomRight = std::max(rightLimit - camera, 0);

    View view;
    view.cameraX = camera;
    view.valid = true;
    const std::int32_t over = margin - roomLeft;
    const std::int32_t under = roomRight - margin;
    if (over > under) {
        // The stage is narrower here than the band: centre what there is.
        const FittedMargins window = fitWindows(margin, roomLeft, roomRight);
        view.beyond[kSplitLeft] = window.left;
        view.beyond[kSplitRight] = window.right;
        view.offset = margin - window.left;
    } else {
        view.offset = viewOffset(core, previous, camera, over, under);
        view.beyond[kSplitLeft] = margin - view.offset;
        view.beyond[kSplitRight] = margin + view.offset;
    }

    for (int layer = 0; layer < cl::kLayers; ++layer) {
        if (core.mem_r8(cl::layerRecord(layer) + cl::kActive) == 0) continue;
        const cl::LoopBlocks blocks(core, layer);
        if (blocks.looping) continue;
        const std::int32_t shown = cl::layerX(core, layer) - cl::layerShift(core, layer, view.offset);
        roomLeft = std::min(roomLeft, shown);
        roomRight = std::min(roomRight, 256 * blocks.last - 64 - shown);
    }
    view.beyond[kRoomLeft] = std::max(roomLeft, 0);
    view.beyond[kRoomRight] = std::max(roomRight, 0);
    return view;
}

} // namespace kr::view_bounds
