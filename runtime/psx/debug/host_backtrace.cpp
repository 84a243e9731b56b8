#include "psx/debug/host_backtrace.h"

#include <algorithm>
#include <cstdlib>
#include <execinfo.h>

namespace zentrix::host {
namespace {

constexpr int kLogBacktraceFrames = 32;
// Frames that may lie between the capturing function and the system's capture (an interposed
// backtrace, as sanitizers install) and are not the caller's.
constexpr int kSlack = 4;

// Copies up to `max` captured frames into `frames`, starting at `caller` (the capturing function's
// return address) so that neither the capturing function nor anything it called is reported. When the
// return address is not among them, only the first frame (the capturing function) is left out.
int keepFromCaller(void* const* captured, int got, void* caller, int max, void** frames) {
    int first = 1;
    for (int i = 0; i < got; ++i) {
        if (captured[i] == caller) {
            first = i;
            break;
        }
    }
    if (got - first < 1 || got < 2) return 0;
    int count = std::min(got - first, max);
    std::copy(captured + first, captured + first + count, frames);
    return count;
}

} // namespace

// Not inlined: the frame this function leaves out must be its own.
__attribute__((noinline)) int captureBacktrace(void** frames, int max) {
    int wanted = std::min(max, kMaxBacktraceFrames);
    if (wanted <= 0 || frames == nullptr) return 0;
    void* captured[kMaxBacktraceFrames + kSlack];
    int got = backtrace(captured, wanted + kSlack);
    return keepFromCaller(captured, got, __builtin_return_address(0), wanted, frames);
}

void emitBacktrace(tallow::Level level, const char* channel, std::span<void* const> frames) {
    const int count = static_cast<int>(frames.size());
    tallow::Line line;
    line.add("host backtrace: {} frame(s) captured", count);
    char** symbols = count > 0 ? backtrace_symbols(frames.data(), count) : nullptr;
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
    void* captured[kLogBacktraceFrames + kSlack];
    void* frames[kLogBacktraceFrames];
    int count = 0;
    if (wanted > 0)
        count = keepFromCaller(captured, backtrace(captured, wanted + kSlack), __builtin_return_address(0),
                               wanted, frames);
    emitBacktrace(tallow::Level::info, "host-backtrace",
                  std::span(frames).first(static_cast<std::size_t>(count)));
}

} // namespace zentrix::host
