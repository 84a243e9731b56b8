/*
 * Wraps four guest drawing routines so that what they draw can be shifted afterwards. drawShifted
 * does the shared work: it finds the object's layer, notes the arena cursors, runs the guest
 * routine and moves the packets between the old and the new cursor. The wrappers differ in
 * address, name and place of the layer byte, and spriteBuilder also returns early for an empty
 * frame.
 */
#include "render/layer_objects.h"

#include "render/arena_packets.h"
#include "render/visibility_cull.h"
#include "runtime/session.h"
#include "widescreen/widescreen_controller.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

#include <string_view>

namespace kr::layer_objects {

namespace {

void drawShifted(Core& core, std::uint32_t address, std::string_view name, cull::ObjectLayout layout) {
    // Read before the guest routine runs, because a0 is sure to hold the object only on entry.
    const int layer = cull::VisibilityCull::layerOf(core, core.regs.r[psx::cpu::kA0], layout);
    const std::array<std::uint32_t, arena::kArenas> before = arena::positions(core);
    psx::cpu::callOriginalResumingToReturn(core, name, address, core.regs.r[psx::cpu::kRa], 8);
    // A layer of -1 becomes 0xffffffff as unsigned, so one comparison rejects it together with
    // layers 3 and up before shifts is indexed.
    const std::array<std::int32_t, 3> shifts = session(core).widescreen.layerShifts(core);
    // No layer (bit 7), layers past 2, and layer 0 (whose shift is 0) stay where the game drew them.
    if (static_cast<unsigned>(layer) >= 3 || shifts[static_cast<std::size_t>(layer)] == 0) return;
    const std::uint32_t now = arena::positions(core)[0];
    // The fixed stride relies on the routine appending only 40-byte packets: a cursor going from
    // 0x1000 to 0x1050 gives packets at 0x1000 and 0x1028.
    for (std::uint32_t p = before[0]; p < now; p += kObjectPacketBytes)
        arena::moveX(core, p, shifts[static_cast<std::size_t>(layer)]);
}

} // namespace

void spriteBuilder(Core* core) {
    Core& c = *core;
    const std::uint32_t object = c.regs.r[psx::cpu::kA0];
    // An empty frame: the game's routine would draw nothing; it is not run at all.
    const std::uint32_t list = c.mem_r32(object + kFrameList);
    if (c.mem_r16(list + 4 * std::uint32_t{c.mem_r8(object + kFrameIndex)}) == 0) return;
    drawShifted(c, kSpriteBuilder, "layer_objects::spriteBuilder original", cull::ObjectLayout::Sprite);
}

void armorPart(Core* core) {
    drawShifted(*core, kArmorPart, "layer_objects::armorPart original", cull::ObjectLayout::Sprite);
}

void quadDraw(Core* core) {
    drawShifted(*core, kQuadDraw, "layer_objects::quadDraw original", cull::ObjectLayout::Quad);
}

void quadDrawFlagged(Core* core) {
    drawShifted(*core, kQuadDrawFlagged, "layer_objects::quadDrawFlagged original", cull::ObjectLayout::Quad);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kSpriteBuilder, "layer_objects::spriteBuilder", spriteBuilder);
    psx::cpu::installNativeOverride(core, kArmorPart, "layer_objects::armorPart", armorPart);
    psx::cpu::installNativeOverride(core, kQuadDraw, "layer_objects::quadDraw", quadDraw);
    psx::cpu::installNativeOverride(core, kQuadDrawFlagged, "layer_objects::quadDrawFlagged", quadDrawFlagged);
}

} // namespace kr::layer_objects
