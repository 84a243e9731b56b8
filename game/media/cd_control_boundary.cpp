/*
 * Sorts the guest's CD control calls by the command in a0 and, for Setmode, by the caller's return
 * address, then passes each to one of the functions it was given. The answer travels back in the
 * guest's v0. A null core or function aborts before any register is read.
 */
#include "media/cd_control_boundary.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <cstdint>
#include <cstdlib>

namespace kr::cd_control_boundary {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr char kChannel[] = "kr-cd-control";
constexpr std::uint8_t kPause = 0x09;
constexpr std::uint8_t kSetmode = 0x0E;

} // namespace

void blocking(Core* core, Super super, StockPolicy stockPolicy, Policy policy) {
    if (core == nullptr || super == nullptr || stockPolicy == nullptr || policy == nullptr) {
        tallow::error(kChannel, "CdControlB boundary requires core, super, and both native policies");
        std::abort();
    }
    // The command is the low byte of a0; the upper bits are ignored.
    if ((core->regs.r[kA0] & 0xFF) == kPause) {
        stockPolicy(core);
        return;
    }
    policy(core, super, true);
}

void control(Core* core, Super super, Policy policy, SetmodeOwner setmodeOwner) {
    if (core == nullptr || super == nullptr || policy == nullptr || setmodeOwner == nullptr) {
        tallow::error(kChannel, "CdControl boundary requires core, super, existing policy, and Setmode owner");
        std::abort();
    }
    const std::uint32_t ra = core->regs.r[kRa];
    // The return address identifies the caller, so a Setmode issued from elsewhere still goes to
    // the policy.
    const bool owned = ra == kMovieCleanupSetmodeReturn || ra == kMusicStreamSetmodeReturn;
    if ((core->regs.r[kA0] & 0xFF) != kSetmode || !owned) {
        policy(core, super, false);
        return;
    }
    const std::uint32_t parameter = core->regs.r[kA1];
    const std::uint32_t result = core->regs.r[kA2];
    const std::uint32_t requiredResult = ra == kMusicStreamSetmodeReturn ? kMusicStreamSetmodeResult : 0;
    // a1 is a guest pointer to the mode byte, so zero has to be ruled out before the read below.
    if (parameter == 0 || result != requiredResult) {
        tallow::error(kChannel, "owned Setmode ABI differs from retained caller: ra=0x{:08X} param=0x{:08X} result=0x{:08X}",
                      ra, parameter, result);
        std::abort();
    }
    setmodeOwner(*core, core->mem_r8(parameter));
    if (ra == kMusicStreamSetmodeReturn) {
        // The music handler reads the drive status back from the first result byte; a Setmode leaves it 0.
        for (std::uint32_t i = 0; i < 8; ++i)
            core->mem_w8(kMusicStreamSetmodeResult + i, 0, psx::cpu::ExecutableWriteSource::mapped_store);
    }
    // The game's routine has not run on this path, so its answer is supplied here.
    core->regs.r[kV0] = 1;
}

} // namespace kr::cd_control_boundary
