/*
 * Answers the guest's VSync call according to a0. A negative mode reads the library's field
 * counter and mode 1 reads the horizontal syncs since the display boundary, both without ending
 * the frame step; 0 and modes from 2 up note the wait and request an exit from guest execution.
 */
#include "psx/hle/stock_vsync.h"

#include "cpu/execution.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::hle {

namespace {
constexpr std::uint32_t kNtscLines = 263;
constexpr std::uint32_t kPalLines = 314;
} // namespace

void StockVSync::bind(Game& game) const& {
    game.platformHle.bindVSync(*this);
}

void StockVSync::serve(Core& core) const {
    Game& game = *core.game;
    // Read as signed, so 0xFFFFFFFF is -1 and takes the query path.
    const auto mode = static_cast<std::int32_t>(core.regs.r[psx::cpu::kA0]);
    if (mode < 0) {
        if (fieldCounter == 0) {
            tallow::error("plat-hle", "VSync negative query at 0x{:08X} has no measured libetc field counter",
                          address);
            std::abort();
        }
        core.regs.r[psx::cpu::kV0] = core.mem_r32(fieldCounter);
        return;
    }
    if (mode == 1) {
        // The count is cut to 16 bits: 65540 would come back as 4.
        core.regs.r[psx::cpu::kV0] =
            static_cast<std::uint32_t>(game.timing.hSyncsSinceDisplayBoundary() & 0xFFFF);
        return;
    }
    game.timing.noteVSyncWait(static_cast<std::uint32_t>(mode));
    // A wait returns a fixed line count for the video standard, not a measured time.
    core.regs.r[psx::cpu::kV0] = core.gpuDevice().displayArea().pal ? kPalLines : kNtscLines;
    psx::cpu::requestExecutionExit(core, psx::cpu::ExecutionExitReason::frameBoundary);
}

} // namespace psx::hle
