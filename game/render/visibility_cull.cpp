/*
 * Works out where an object lies on the screen and whether it falls in the picture, in wrapping
 * 16-bit arithmetic. The layer byte decides which scroll and shift apply; screenX and screenY
 * apply them, and inside tests a position against two ScreenWindow bands. quadOnScreen does both
 * jobs itself for a quad's corners. presentedCull fills in the margins and shifts, which are zero
 * in a default-built cull.
 */
#include "render/visibility_cull.h"

#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "psx/core/core.h"

namespace kr::cull {

namespace {

// For layer 2 and offset 0x0a this is 0x801419b0 + 168 + 10 = 0x80141a62. The layer must not be
// negative, so callers test for -1 first.
std::uint32_t layerField(int layer, std::uint32_t offset) {
    return kLayerRecords + kLayerRecordSize * static_cast<std::uint32_t>(layer) + offset;
}

std::int16_t low16(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

} // namespace

// With margin 16, left 53 and right 54 the offset is 69 and the size 459, so x is inside from -69
// to 389.
ScreenWindow ScreenWindow::horizontal(int margin, psx::present::HorizontalMargins m) {
    return {margin + m.left, 2 * margin + m.left + m.right + 320};
}

ScreenWindow ScreenWindow::vertical(int margin) { return {margin, 2 * margin + 240}; }

// One unsigned comparison covers both edges: a value left of the band wraps to a large number.
// With offset 0 and size 320, -1 becomes 0xffff and is outside.
bool ScreenWindow::contains(int v) const {
    return static_cast<std::uint32_t>((v + offset) & 0xffff) < static_cast<std::uint32_t>(size & 0xffff);
}

LayoutOffsets VisibilityCull::offsetsFor(ObjectLayout layout) {
    return {layout == ObjectLayout::Quad ? kQuadLayer : kSpriteLayer, kObjectX, kObjectY};
}

std::int8_t VisibilityCull::layerOf(Core& core, std::uint32_t object, ObjectLayout layout) {
    const std::uint8_t layer = core.mem_r8(object + offsetsFor(layout).layer);
    return (layer & 0x80) != 0 ? std::int8_t{-1} : static_cast<std::int8_t>(layer);
}

std::uint16_t VisibilityCull::scrollBits(Core& core, int layer, std::uint32_t offset) const {
    return core.mem_r16(layerField(layer, offset));
}

// The halfwords are read unsigned and the result is cut to 16 bits, so a negative scroll works
// out: x 5 with scroll 0xfff0 (-16) gives 21.
std::int16_t VisibilityCull::screenX(Core& core, std::uint32_t object, ObjectLayout layout) const {
    const std::int32_t x = core.mem_r16(object + offsetsFor(layout).x);
    const int layer = layerOf(core, object, layout);
    if (layer < 0) return low16(x);
    const std::int32_t shift = layer <= 2 ? shifts[static_cast<std::size_t>(layer)] : 0;
    return low16(x - scrollBits(core, layer, kScrollX) + shift);
}

std::int16_t VisibilityCull::screenY(Core& core, std::uint32_t object, ObjectLayout layout) const {
    const std::int32_t y = core.mem_r16(object + offsetsFor(layout).y);
    const int layer = layerOf(core, object, layout);
    if (layer < 0) return low16(y);
    return low16(y - scrollBits(core, layer, kScrollY));
}

bool VisibilityCull::inside(int x, int y, int marginX, int marginY) const {
    return ScreenWindow::horizontal(marginX, margins).contains(x) && ScreenWindow::vertical(marginY).contains(y);
}

bool VisibilityCull::quadOnScreen(Core& core, std::uint32_t object) const {
    const std::uint8_t layer = core.mem_r8(object + kQuadLayer);
    // A layer byte with bit 7 set is at least 128 when unsigned, so it gets no shift here and no
    // scroll below.
    const std::int32_t shift = layer <= 2 ? shifts[layer] : 0;
    std::int32_t scrollX = 0, scrollY = 0;
    if ((layer & 0x80) == 0) {
        scrollX = scrollBits(core, layer, kScrollX);
        scrollY = scrollBits(core, layer, kScrollY);
    }
    const std::int32_t bx = core.mem_r16(object + kObjectX) + shift - scrollX + margins.left;
    const std::int32_t by = core.mem_r16(object + kObjectY) - scrollY;
    const std::uint32_t width = static_cast<std::uint32_t>(margins.left + margins.right + 320) & 0xffff;
    for (std::uint32_t corner = 0; corner < 4; ++corner) {
        const std::uint32_t at = object + kQuadCorners + 8 * corner;
        // The mask makes a negative corner offset wrap correctly: base 10 plus 0xfff8 (-8) gives
        // 2.
        const std::uint32_t cx = static_cast<std::uint32_t>(bx + core.mem_r16(at)) & 0xffff;
        const std::uint32_t cy = static_cast<std::uint32_t>(by + core.mem_r16(at + 4)) & 0xffff;
        if (cx < width && cy < 240) return true;
    }
    return false;
}

void VisibilityCull::publishOnScreen(Core& core, std::uint32_t object, bool onScreen) const {
    core.mem_w8(object + kObjectOnScreen, onScreen ? 1 : 0, psx::cpu::ExecutableWriteSource::mapped_store);
}

VisibilityCull presentedCull(Core& core) {
    const WidescreenController& controller = session(core).widescreen;
    VisibilityCull cull;
    cull.margins = controller.windows(core)[1];
    cull.shifts = controller.layerShifts(core);
    return cull;
}

} // namespace kr::cull
