/*
 * Replaces two guest scans that place objects near the camera and three guest tests that tell
 * whether an object is off screen. The scans read the camera from guest RAM, add the session's
 * presented margins to fixed distances and hand the resulting boxes to the game's placement
 * routine through placeInBox. The tests take the object from a0, work out its screen position and
 * leave their answer in v0. stripBoxes and viewBox compute the scans' boxes without touching the
 * guest.
 */
#include "widescreen/activity_window.h"

#include "render/visibility_cull.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::activity {

namespace {

constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;

// Drops the upper half, then sign-extends: 0xfff0 becomes -16.
std::int32_t s16(std::uint32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// A 16-bit argument as a register holds it, sign-extended to 32 bits: -48 becomes 0xffffffd0. An
// edge past the signed range wraps, so 33068 arrives as -32468.
std::uint32_t guestS16(std::int32_t value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value)));
}

// Index 1 holds the margins limited to the room stage content leaves; index 0 is the whole band.
// Both are zero while the picture is not widened, which leaves the boxes at their 320-pixel size.
psx::present::HorizontalMargins presentedMargins(Core& core) {
    return session(core).widescreen.windows(core)[1];
}

// The game's placement in a box: the four edges as signed 16-bit arguments, the kind in the fifth
// argument's stack slot. ra is the override's own return address before and after.
void placeInBox(Core& core, const Box& box, std::uint32_t ra) {
    auto& r = core.regs.r;
    r[psx::cpu::kA0] = guestS16(box.left);
    r[psx::cpu::kA1] = guestS16(box.right);
    r[psx::cpu::kA2] = guestS16(box.top);
    r[psx::cpu::kA3] = guestS16(box.bottom);
    // The calling convention reserves the first 16 bytes of the frame for a0 to a3, so the fifth
    // argument belongs at sp + 16. The same 24 bytes are given back after the call.
    r[psx::cpu::kSp] -= 24;
    core.mem_w32(r[psx::cpu::kSp] + 16, box.kind, kStore);
    r[psx::cpu::kRa] = ra;
    psx::cpu::callGuestToReturnResuming(core, "activity::placeInBox", kPlaceInBox, ra, std::nullopt, 8);
    r[psx::cpu::kSp] += 24;
    r[psx::cpu::kRa] = ra;
}

// The object is outside the presented window widened by the margins; the answer in v0.
void answerOutside(Core& core, const cull::VisibilityCull& cull, int x, int y, int marginX, int marginY) {
    // The cull answers "inside" while the guest expects "outside", hence the inversion: 0 keeps
    // the object, 1 reports it gone.
    core.regs.r[psx::cpu::kV0] = cull.inside(x, y, marginX, marginY) ? 0 : 1;
}

void outsideOfSprite(Core& core, int marginX, int marginY) {
    const std::uint32_t object = core.regs.r[psx::cpu::kA0];
    const cull::VisibilityCull cull = cull::presentedCull(core);
    answerOutside(core, cull, cull.screenX(core, object, cull::ObjectLayout::Sprite),
                  cull.screenY(core, object, cull::ObjectLayout::Sprite), marginX, marginY);
}

} // namespace

// Each strip is the outermost 32 pixels of viewBox on the side the camera moved toward; an
// unchanged axis leaves its strip absent. With x going from 100 to 104 and a right margin of 40,
// the column runs from 480 to 512. A diagonal step gives both strips, which overlap in a corner.
StripBoxes stripBoxes(const ScanStep& s, psx::present::HorizontalMargins m) {
    StripBoxes out;
    if (s.previousX != s.x) {
        Box& b = out.horizontal.box;
        out.horizontal.present = true;
        if (s.previousX < s.x) {
            b.left = s.x + m.right + 336;
            b.right = s.x + m.right + 368;
            b.kind = 1;
        } else {
            // Mirror of the right-hand case: x = 100 with a left margin of 40 gives 12 to 44.
            b.left = s.x - m.left - 48;
            b.right = s.x - m.left - 16;
            b.kind = 2;
        }
        b.top = s.y - 48;
        b.bottom = s.y + 288;
    }
    if (s.previousY != s.y) {
        Box& b = out.vertical.box;
        out.vertical.present = true;
        b.left = s.x - m.left - 48;
        b.right = s.x + m.right + 368;
        if (s.previousY < s.y) {
            b.top = s.y + 256;
            b.bottom = s.y + 288;
            b.kind = 3;
        } else {
            b.top = s.y - 48;
            b.bottom = s.y - 16;
            b.kind = 4;
        }
    }
    return out;
}

Box viewBox(int x, int y, psx::present::HorizontalMargins m) {
    return Box{x - m.left - 48, x + m.right + 368, y - 48, y + 288, 0};
}

// Camera, previous camera and margins are all read before the first placement, because that call
// runs guest code; both strips thus describe the same step. Keep the edges in step with
// stripBoxes.
void stripScan(Core* core) {
    Core& c = *core;
    const std::uint32_t ra = c.regs.r[psx::cpu::kRa];
    // Signed 16-bit camera values: a camera that wraps past 0x7fff moves left.
    const std::int32_t x = s16(c.mem_r16(kCameraX));
    const std::int32_t y = s16(c.mem_r16(kCameraY));
    const std::int32_t previousX = s16(c.mem_r16(kPreviousX));
    const std::int32_t previousY = s16(c.mem_r16(kPreviousY));
    const psx::present::HorizontalMargins m = presentedMargins(c);
    if (previousX != x) {
        if (previousX < x)
            placeInBox(c, Box{x + m.right + 336, x + m.right + 368, y - 48, y + 288, 1}, ra);
        else
            placeInBox(c, Box{x - m.left - 48, x - m.left - 16, y - 48, y + 288, 2}, ra);
    }
    if (previousY != y) {
        if (previousY < y)
            placeInBox(c, Box{x - m.left - 48, x + m.right + 368, y + 256, y + 288, 3}, ra);
        else
            placeInBox(c, Box{x - m.left - 48, x + m.right + 368, y - 48, y - 16, 4}, ra);
    }
}

void viewScan(Core* core) {
    Core& c = *core;
    const std::uint32_t ra = c.regs.r[psx::cpu::kRa];
    const std::int32_t x = s16(c.mem_r16(kCameraX));
    const std::int32_t y = s16(c.mem_r16(kCameraY));
    const psx::present::HorizontalMargins m = presentedMargins(c);
    placeInBox(c, Box{x - m.left - 48, x + m.right + 368, y - 48, y + 288, 0}, ra);
    const std::uint32_t stage = c.mem_r8(kStage);
    const auto area = static_cast<std::int8_t>(c.mem_r8(kArea));
    // Four bytes per area within a stage's eight: stage 3, area 1 reads 0x800f444c. The area is
    // signed, so -1 reads the word just before the stage's own entries.
    const std::uint32_t entry = kStageGroups + 8 * stage + static_cast<std::uint32_t>(4 * std::int32_t{area});
    c.regs.r[psx::cpu::kA0] = c.mem_r32(entry);
    c.regs.r[psx::cpu::kRa] = ra;
    psx::cpu::callGuestToReturnResuming(c, "activity::placeStageGroup", kPlaceStageGroup, ra, std::nullopt, 8);
    c.regs.r[psx::cpu::kRa] = ra;
}

void outsideLoose(Core* core) {
    outsideOfSprite(*core, 64, 64);
}

// The caller supplies the margins in a1 and a2; only their low halves count, as signed values.
void outsideParametric(Core* core) {
    outsideOfSprite(*core, s16(core->regs.r[psx::cpu::kA1]), s16(core->regs.r[psx::cpu::kA2]));
}

// The difference is cut to 16 bits before it is sign-extended, so it survives a coordinate wrap:
// object 0x0005 less camera 0xfffb gives 10.
void outsideLooseLayer0(Core* core) {
    Core& c = *core;
    const std::uint32_t object = c.regs.r[psx::cpu::kA0];
    // A layer-0 object without the layer's shift: its position less the camera's.
    const int x = s16(c.mem_r16(object + cull::kObjectX) - c.mem_r16(kCameraX));
    const int y = s16(c.mem_r16(object + cull::kObjectY) - c.mem_r16(kCameraY));
    answerOutside(c, cull::presentedCull(c), x, y, 64, 64);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kStripScan, "activity::stripScan", stripScan);
    psx::cpu::installNativeOverride(core, kViewScan, "activity::viewScan", viewScan);
    psx::cpu::installNativeOverride(core, kOutsideLoose, "activity::outsideLoose", outsideLoose);
    psx::cpu::installNativeOverride(core, kOutsideParametric, "activity::outsideParametric", outsideParametric);
    psx::cpu::installNativeOverride(core, kOutsideLooseLayer0, "activity::outsideLooseLayer0", outsideLooseLayer0);
}

} // namespace kr::activity
