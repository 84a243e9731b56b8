#include "psx/platform/spin_detector.h"

#include "psx/debug/host_backtrace.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace psx::platform {

namespace {
// Two pcs share a block when they agree from bit 19 up.
constexpr std::uint32_t kBlockBytes = 0x80000;
} // namespace

bool sampleSpinDetector(SpinDetectorState& state, SpinSample sample, SpinLimits limits) {
    if (limits.window == 0 || limits.runs <= 0) return false;
    state.accumulated += sample.work;
    if (state.accumulated < limits.window) return false;
    state.accumulated = 0; // the excess over the window is dropped
    if (!sample.hostTurnDue) {
        state.anchor = sample.pc;
        state.windows = 0;
        return false;
    }
    if (state.anchor != 0 && (state.anchor ^ sample.pc) < kBlockBytes) {
        // In 64 bits: a run limit at the top of the range must not overflow the count.
        std::int64_t next = std::int64_t{std::min(state.windows, limits.runs)} + 1;
        state.windows = static_cast<std::int32_t>(std::min<std::int64_t>(next, INT32_MAX));
        return state.windows >= limits.runs;
    }
    state.anchor = sample.pc;
    state.windows = 1;
    return limits.runs < 2;
}

void spinFault(std::uint32_t anchor, std::uint32_t last, std::uint64_t instructions) {
    tallow::error("spin",
                  "FATAL: guest burned instruction time without yielding to the host — likely polling an "
                  "unmodeled device/status; anchor pc=0x{:08X}, last pc=0x{:08X}, ~{} instructions",
                  anchor, last, instructions);
    void* frames[zentrix::host::kMaxBacktraceFrames];
    int count = zentrix::host::captureBacktrace(frames, zentrix::host::kMaxBacktraceFrames);
    zentrix::host::emitBacktrace(tallow::Level::error, "spin",
                                 std::span(frames).first(static_cast<std::size_t>(count)));
    std::_Exit(137);
}

} // namespace psx::platform
