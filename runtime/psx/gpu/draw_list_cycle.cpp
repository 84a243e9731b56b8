// The refusal of a looping draw list and the text naming the guest code that wrote a word.
#include "psx/gpu/draw_list_cycle.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/present/owner_ledger.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

namespace psx::gpu {

void refuseDrawListCycle(Core& core, std::uint32_t address, std::string_view where, std::string_view detail) {
    const std::string subject = fmt::format("0x{:08X}, refused by {}", address, where);
    psx::render::RenderDevice* device = core.game != nullptr ? core.game->renderDevice : nullptr;
    if (device == nullptr) {
        // A machine that never presents has no renderer to latch; the refusal still ends the walk.
        tallow::error("ot", "draw-list cycle at {}: {}", subject, detail);
        return;
    }
    device->latchFault(psx::render::FaultCause::DrawListCycle, subject, detail);
}

std::string guestWriterOf(const Core& core, std::uint32_t address) {
    const psx::present::GuestWriter* writer = core.ownerLedger.writer(core.ownerLedger.ownerOf(address));
    if (writer == nullptr) return fmt::format("no recorded writer of 0x{:08X}", address);
    const char* kind = psx::present::writerKindName(writer->kind);
    if (writer->function != 0)
        return fmt::format("{} writer fn 0x{:08X} block 0x{:08X} wrote 0x{:08X}", kind, writer->function,
                           writer->blockPc, address);
    return fmt::format("{} writer block 0x{:08X} (its function is not on the shadow call stack) wrote 0x{:08X}",
                       kind, writer->blockPc, address);
}

} // namespace psx::gpu
