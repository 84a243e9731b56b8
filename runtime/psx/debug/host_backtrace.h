#pragma once
// The host program's own call stack, captured and logged symbolised on one line. Developer aids (store
// watches, register traces) and the spin and unmapped-memory faults use it to show which host path led
// somewhere.
#include "tallow/log.h"

#include <span>

namespace zentrix::host {

inline constexpr int kMaxBacktraceFrames = 64;

// Fills `frames` with up to min(max, 64) return addresses of the calling thread, starting with the
// caller of this function. Returns how many; 0 when the system produced fewer than two.
int captureBacktrace(void** frames, int max);

// Logs the frames as one line: "host backtrace: N frame(s) captured | [0] symbol | [1] ...", with "?"
// for a frame that could not be symbolised. The log's line cap applies.
void emitBacktrace(tallow::Level level, const char* channel, std::span<void* const> frames);

// Captures up to min(max, 32) frames, starting with this function's caller, and logs them at info level
// on channel "host-backtrace".
void logBacktrace(int max);

} // namespace zentrix::host
