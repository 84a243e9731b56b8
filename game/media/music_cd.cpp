/*
 * Serves the CD library calls of the XA/BGM state machine from stock CdSync and CdControl
 * services. A call is recognised by its return address, looked up in `kSteps`; an address that
 * matches no step is declined with false, and for CdSync the entry then runs the original routine.
 * A matched call must carry the arguments recorded for its step and the service must report
 * success, otherwise the process ends. The counters in `g_tally` feed the debug log.
 */
#include "media/music_cd.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "runtime/session.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdlib>
#include <string_view>

namespace kr::music_cd {

// Slot 0 counts the CdSync calls offered and slots 1 to 3 those served per step; slot 4 and slots
// 5 to 7 do the same for CdControl. This leaves room for three steps: a fourth would count its
// syncs in slot 4 and its commands past the end of the array.
std::array<std::uint32_t, 8> g_tally{};

namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr char kChannel[] = "kr-music-cd";

// `leaf` is the routine the refused call reached: CdSync or CdControl.
[[noreturn]] void refuseArgument(const Step& step, std::uint32_t leaf, std::string_view reason, std::uint32_t carried) {
    tallow::error(kChannel,
                  "XA/BGM CD step refused: {}. State {} (handler 0x{:08X}, selected through the jump table at "
                  "0x{:08X}) calls this leaf at 0x{:08X} with command 0x{:02X}, parameter 0x{:08X}, result "
                  "0x{:08X}; the call carried 0x{:08X}. Every address is from DISC_001.01 and is listed in "
                  "game/media/music_cd.",
                  reason, step.state, step.handler, kStepTable, leaf, step.command, step.parameter,
                  step.result, carried);
    std::abort();
}

[[noreturn]] void refuseMissing(std::string_view owner) {
    tallow::error(kChannel, "XA/BGM CD step owner is missing its {} owner", owner);
    std::abort();
}

void requireCore(const Core* core) {
    if (core == nullptr) {
        tallow::error(kChannel, "XA/BGM CD step owner received a null Core");
        std::abort();
    }
}

// Works by pointer distance, so `step` must be the element inside `kSteps`, not a copy. The
// lookups below return pointers into the table for that reason.
std::size_t indexOf(const Step& step) {
    return static_cast<std::size_t>(&step - kSteps.data());
}

} // namespace

// The first match wins, so two steps sharing a sync return address would both resolve to the
// earlier one.
const Step* stepForSyncReturn(std::uint32_t ra) {
    for (const Step& step : kSteps)
        if (step.syncEdge == ra) return &step;
    return nullptr;
}

const Step* stepForCommandReturn(std::uint32_t ra) {
    for (const Step& step : kSteps)
        if (step.commandEdge == ra) return &step;
    return nullptr;
}

// Returns false with the guest registers untouched when the caller is not one of the steps, so the
// original can still run on the same call. Arguments are checked before the service runs, so a
// mismatch ends the process before the service has any effect.
bool serveCdSync(Core* core, StockService stockSync, OwnSync ownSync) {
    requireCore(core);
    if (stockSync == nullptr) refuseMissing("CdSync");
    if (ownSync == nullptr) refuseMissing("original CdSync");
    ++g_tally[0];
    const Step* step = stepForSyncReturn(core->regs.r[kRa]);
    if (step == nullptr) return false;
    if (core->regs.r[kA0] != 1) refuseArgument(*step, kCdSyncEntry, "the noblock argument is not the image's 1", core->regs.r[kA0]);
    if (core->regs.r[kA1] != step->result)
        refuseArgument(*step, kCdSyncEntry, "the result argument is not the image's literal", core->regs.r[kA1]);
    stockSync(core);
    // Declining is no longer possible here: the service has already run, and a false result would
    // make the entry run the original sync on top of it.
    if (core->regs.r[kV0] != kCommandComplete) {
        tallow::error(kChannel,
                      "the stock-Sony CdSync owner answered {} for state {} at edge 0x{:08X}, but every measured "
                      "handler of this state machine branches on {} and would leave the machine-state word "
                      "unchanged",
                      core->regs.r[kV0], step->state, step->syncEdge, kCommandComplete);
        std::abort();
    }
    const std::size_t index = indexOf(*step);
    ++g_tally[1 + index];
    // The guest memory reads below serve the log alone, so they are skipped while the channel is
    // off.
    if (tallow::detail::channel_enabled(kChannel)) {
        // Bit 0x40 is tested for the log: a status of 0x42 prints SET, 0x02 prints clear.
        const std::uint8_t status = core->mem_r8(kResultBuffer);
        tallow::debug(kChannel,
                      "CdSync 0x{:08X} served for state {} (0x{:08X}, edge 0x{:08X}) -> CdlComplete; machine-state "
                      "word 0x{:08X} is {}, music-active 0x{:08X} is {}, sticky error 0x{:08X} is {}, published "
                      "status 0x{:02X} (shell-open bit {}); {}/{} of this owner's sync edges served, of {} leaf "
                      "calls offered",
                      kCdSyncEntry, step->state, step->handler, step->syncEdge, kMachineState,
                      core->mem_r32(kMachineState), kMusicActive, core->mem_r32(kMusicActive), kError,
                      core->mem_r32(kError), status, (status & 0x40) != 0 ? "SET" : "clear", g_tally[1 + index],
                      kStepCount, g_tally[0]);
    }
    return true;
}

// Follows the same pattern as `serveCdSync`, matching on the command return address instead. On
// false the registers are unchanged and the caller has to run the call some other way.
bool serveCdControl(Core* core, StockService stockControl) {
    requireCore(core);
    if (stockControl == nullptr) refuseMissing("CdControl");
    ++g_tally[4];
    const Step* step = stepForCommandReturn(core->regs.r[kRa]);
    if (step == nullptr) return false;
    // Only the low byte of a0 counts as the command, so 0x0000010E compares as 0x0E. The parameter
    // and result address are compared in full.
    const std::uint32_t command = core->regs.r[kA0] & 0xFF;
    if (command != step->command) refuseArgument(*step, kCommandEntry, "the command is not the one this step issues", command);
    if (core->regs.r[kA1] != step->parameter)
        refuseArgument(*step, kCommandEntry, "the parameter is not the image's literal", core->regs.r[kA1]);
    if (core->regs.r[kA2] != step->result)
        refuseArgument(*step, kCommandEntry, "the result address is not the image's literal", core->regs.r[kA2]);
    stockControl(core);
    if (core->regs.r[kV0] == 0) {
        tallow::error(kChannel,
                      "the stock-Sony CdControl owner refused command 0x{:02X} for state {} at edge 0x{:08X}; the "
                      "handler returns without advancing when its call yields zero, so the XA/BGM machine-state "
                      "word would stay at {}",
                      step->command, step->state, step->commandEdge, core->mem_r32(kMachineState));
        std::abort();
    }
    const std::size_t index = indexOf(*step);
    ++g_tally[5 + index];
    if (tallow::detail::channel_enabled(kChannel))
        tallow::debug(kChannel,
                      "CdControl 0x{:08X} served for state {} (0x{:08X}, edge 0x{:08X}): command 0x{:02X} parameter "
                      "0x{:08X} result 0x{:08X} accepted; machine-state word 0x{:08X} is {}, this step is {}/{} of "
                      "this owner's command edges served, of {} leaf calls offered",
                      kCommandEntry, step->state, step->handler, step->commandEdge, step->command, step->parameter,
                      step->result, kMachineState, core->mem_r32(kMachineState), g_tally[5 + index], kStepCount,
                      g_tally[4]);
    return true;
}

unsigned originalCdSync(Core* core) {
    requireCore(core);
    // The original returns to the address in ra, so ra must still hold the guest caller's value.
    // That is so after a declined `serveCdSync`, which reads the registers without writing them.
    return psx::cpu::callOriginalResumingToReturn(*core, "music_cd::CdSync original", kCdSyncEntry, core->regs.r[kRa],
                                                  8);
}

void serveCdSyncEntry(Core* core) {
    if (!serveCdSync(core, kr::stockCdSync, originalCdSync)) originalCdSync(core);
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kCdSyncEntry, "music_cd::CdSync", serveCdSyncEntry);
}

} // namespace kr::music_cd
