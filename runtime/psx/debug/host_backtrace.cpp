#include "psx/debug/host_backtrace.h"

#include <algorithm>
#include <cstdlib>
#include <execinfo.h>

namespace zentrix::host {
namespace {

constexpr int kLogBacktraceFrames = 32;

// Copies what the system captured into `frames`, leaving out the first entry (the capturing function).
int keepAfterFirst(void* const* captured, int got, void** frames) {
    if (got < 2) return 0;
    std::copy(captured + 1, captured + got, frames);
    return got - 1;
}

} // namespace

// Not inlined: the frame this function leaves out must be its own.
__attribute__((noinline)) int captureBacktrace(void** frames, int max) {
    int wanted = std::min(max, kMaxBacktraceFrames);
    if (wanted <= 0 || frames == nullptr) return 0;
    void* captured[kMaxBacktraceFrames + 1];
    int got = backtrace(captured, wanted + 1);
    return keepAfterFirst(captured, got, frames);
}

void emitBacktrace(tallow::Level level, const char* channel, void* const* frames, int count) {
    count = std::max(count, 0);
    tallow::Line line;
    line.add("host backtrace: {} frame(s) captured", count);
    char** symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
    for (int i = 0; i < count; ++i) {
        const char* symbol =
            symbols != nullptr && symbols[i] != nullptr && symbols[i][0] != '\0' ? symbols[i] : "?";
        line.add(" | [{}] {}", i, symbol);
    }
    std::free(symbols);
    line.flush(level, channel);
}

__attribute__((noinline)) void logBacktrace(int max) {
    int wanted = std::min(max, kLogBacktraceFrames);
    if (wanted <= 0) wanted = 0;
    void* captured[kLogBacktraceFrames + 1];
    void* frames[kLogBacktraceFrames];
    int count = wanted > 0 ? keepAfterFirst(captured, backtrace(captured, wanted + 1), frames) : 0;
    emitBacktrace(tallow::Level::info, "host-backtrace", frames, count);
}

} // namespace zentrix::host
