/*
 * Checks that a captured host backtrace starts at the frame that asked for it, that its length is
 * capped, and that it is logged as one line with the right level and channel. Two helpers recurse
 * to a chosen depth first, so that the stack surely holds more frames than the cap under test.
 * Capturing stops at 64 frames and logBacktrace at 32, whatever larger maximum is asked for.
 * Frames are counted in the logged text by the separator in front of each one, so the tests depend
 * on the line's format.
 */
#include "log_capture.h"

#include "psx/debug/host_backtrace.h"

#include "tallow/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using SinkCapture = zentrix::test::LogCapture;

// The search goes on one character after each match, so overlapping matches would count too.
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The frames come with the return address of the function that captured them, an independent value
// to hold the second frame against.
struct Capture {
    std::vector<void*> frames;
    void* return_address = nullptr;
};

// Captures from `depth` extra frames down; the frame that called captureBacktrace is `captureAt`.
__attribute__((noinline)) Capture captureAt(int depth, int max) {
    if (depth > 0) {
        Capture deeper = captureAt(depth - 1, max);
        asm volatile("" ::: "memory"); // keeps this frame (no tail call)
        return deeper;
    }
    Capture capture;
    // The extra slot keeps the vector non-empty for a maximum of 0 or -3, so data() still points
    // at an element.
    capture.frames.resize(static_cast<std::size_t>(max > 0 ? max : 0) + 1);
    int count = zentrix::host::captureBacktrace(capture.frames.data(), max);
    capture.frames.resize(static_cast<std::size_t>(count));
    capture.return_address = __builtin_return_address(0);
    return capture;
}

__attribute__((noinline)) void logFromDepth(int depth, int max) {
    if (depth > 0) {
        logFromDepth(depth - 1, max);
        // Keeps the recursive call from becoming a tail call, which would fold the frames together
        // and leave the stack too shallow to reach the cap.
        asm volatile("" ::: "memory");
        return;
    }
    zentrix::host::logBacktrace(max);
}

TEST(HostBacktrace, CaptureStartsAtTheCallerAndIsCapped) {
    struct Case {
        int depth;
        int max;
        std::size_t expected;
    };
    // Depth 80 puts 81 captureAt frames on the stack, so a result of 64 or 10 comes from a limit
    // and not from the stack's end. A maximum of zero or less gives no frames.
    const Case cases[] = {{0, 2, 2}, {80, 100, 64}, {80, 64, 64}, {80, 10, 10}, {0, 0, 0}, {0, -3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " max " << c.max);
        Capture capture = captureAt(c.depth, c.max);
        ASSERT_EQ(capture.frames.size(), c.expected);
        // The first frame is inside captureAt, the second is where captureAt was called from.
        if (c.depth == 0 && c.expected >= 2) {
            EXPECT_EQ(capture.frames[1], capture.return_address);
        }
    }
}

TEST(HostBacktrace, LogBacktraceLogsAtMostItsMaximum) {
    struct Case {
        int max;
        int frames;
    };
    // From depth 40 there are more than 32 frames to log, so asking for 100 shows the cap. A
    // maximum of 0 still logs its one line, with a count of 0.
    const Case cases[] = {{8, 8}, {100, 32}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        SinkCapture sink;
        logFromDepth(40, c.max);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.levels[0], tallow::Level::info);
        const std::string& line = sink.lines[0];
        EXPECT_NE(
            line.find("[host-backtrace] host backtrace: " + std::to_string(c.frames) + " frame(s) captured"),
            std::string::npos)
            << line;
        EXPECT_EQ(countOf(line, " | ["), c.frames) << line;
        if (c.frames > 0) {
            // Frames are numbered from 0, so the last of 8 is [7].
            EXPECT_NE(line.find(" | [" + std::to_string(c.frames - 1) + "] "), std::string::npos);
        }
    }
}

TEST(HostBacktrace, EmitUsesTheGivenLevelAndChannelAndTheLineCap) {
    SinkCapture sink;
    void* frames[zentrix::host::kMaxBacktraceFrames];
    Capture few = captureAt(0, 3);
    zentrix::host::emitBacktrace(tallow::Level::warn, "store-watch", few.frames);
    Capture many = captureAt(80, 64);
    // The array has to be filled completely, since emitBacktrace is given all of it; depth 80 is
    // there to make the capture reach 64 frames.
    std::copy(many.frames.begin(), many.frames.end(), frames);
    zentrix::host::emitBacktrace(tallow::Level::error, "spin", frames);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.levels[0], tallow::Level::warn);
    EXPECT_NE(sink.lines[0].find("[store-watch:warn] host backtrace: 3 frame(s) captured | [0] "),
              std::string::npos)
        << sink.lines[0];
    EXPECT_EQ(countOf(sink.lines[0], " | ["), 3);
    // All 64 frames, unless the symbols ran past the log's line cap, which ends the line with "...".
    const std::string& many_line = sink.lines[1];
    EXPECT_NE(many_line.find("[spin:error] host backtrace: 64 frame(s) captured"), std::string::npos);
    EXPECT_TRUE(countOf(many_line, " | [") == 64 || many_line.substr(many_line.size() - 3) == "...")
        << many_line;
}

} // namespace
