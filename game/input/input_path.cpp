/*
 * Writes one debug line that sets the host's pad state beside the guest's, so a lost button can be
 * traced to the stage where it disappeared.
 */
#include "input/input_path.h"

#include "frame/vsync_sync.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

namespace kr::input_path {
namespace {
const tallow::Channel kChannel{"kr-input-path"};
} // namespace

void observeField(Core& core, const char* label) {
    // Checked before the log call because that call's arguments read guest memory and would be
    // evaluated even for a message that is then dropped.
    if (!kChannel.enabled() || core.game == nullptr) return;
    const Game& game = *core.game;
    tallow::debug(kChannel,
                  "{}: vbl={} host(buttons=0x{:04X}) resolved(buttons=0x{:04X}) gate(initialized={} irq_started={} "
                  "shouldService={}) guest(slot0_bytes=0x{:08X} slot0_buttons=0x{:04X} slot1_bytes=0x{:08X} "
                  "slot1_buttons=0x{:04X} held=0x{:04X} pressed=0x{:04X})",
                  label, core.mem_r32(vsync::kVblankCounter), game.pad.hostMask, game.pad.liveMask,
                  game.hle.padInitialised != 0, game.hle.padStarted != 0, game.hle.biosPadShouldService(),
                  core.mem_r32(kPort1Buffer), core.mem_r16(kPort1Buffer + 2), core.mem_r32(kPort2Buffer),
                  core.mem_r16(kPort2Buffer + 2), core.mem_r16(kHeldButtons), core.mem_r16(kPressedButtons));
}

} // namespace kr::input_path
