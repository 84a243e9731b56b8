/*
 * Drives the spin detector with hand-made samples and checks both its answers and the state it
 * leaves behind. Work adds up until a window closes. A closed window with a host turn due then
 * extends the count or starts a new anchor, and one without clears the count. The answer turns
 * true once the count reaches the run limit. State lives in the caller's struct, so the order of
 * samples matters and each scenario starts from its own.
 */
#include "psx/platform/spin_detector.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using psx::platform::sampleSpinDetector;
using psx::platform::SpinDetectorState;
using psx::platform::SpinLimits;
using psx::platform::SpinSample;

// With the limit of 48 used below, 48 × 8,000,000 gives the 384,000,000 instructions passed to the
// fault report in the last test.
constexpr std::uint32_t kWindow = 8'000'000;

// One whole window ending at `pc`, with or without a host turn due.
struct Window {
    std::uint32_t pc;
    bool due;
};

// Feeds each window as one sample of exactly the window's length and returns the detector's answers.
std::vector<bool> run(SpinDetectorState& state, const std::vector<Window>& windows, std::int32_t runs) {
    // One answer per window, in order. The state is the caller's, so a second call carries on from
    // the count the first one left.
    std::vector<bool> answers;
    for (const Window& w : windows)
        answers.push_back(sampleSpinDetector(state, {.pc = w.pc, .hostTurnDue = w.due, .work = kWindow},
                                             {.window = kWindow, .runs = runs}));
    return answers;
}

TEST(SpinDetector, FortyEighthSpinningWindowFaults) {
    SpinDetectorState state;
    std::vector<Window> windows(47, Window{0x80012340, true});
    std::vector<bool> answers = run(state, windows, 48);
    for (bool answer : answers)
        ASSERT_FALSE(answer);
    // The window that sets the anchor counts as 1, so 47 windows give 47 and the next one reaches
    // the limit.
    EXPECT_EQ(state.windows, 47);
    // Still within the anchor's 512 KiB block.
    EXPECT_TRUE(run(state, {{0x8007FFFC, true}}, 48)[0]);
    // The anchor stays at the first pc of the run and does not follow later ones within the block.
    EXPECT_EQ(state.anchor, 0x80012340u);
}

TEST(SpinDetector, RunsResetAndReanchor) {
    // `anchor` and `count` are the state expected after the last window. In the first case the
    // count goes 1, 2, 0, 1, so a limit of 3 is never reached.
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::int32_t runs;
        std::vector<bool> answers;
        std::uint32_t anchor;
        std::int32_t count;
    };
    // Blocks are aligned to 0x80000 bytes: the first two addresses lie in 0x80000000 to
    // 0x8007FFFF, and the third is the first address past it.
    const std::uint32_t a = 0x80012340, same_block = 0x80070000, other_block = 0x80080000;
    const Case cases[] = {
        {"a window without a due turn resets",
         {{a, true}, {a, true}, {a, false}, {a, true}},
         3,
         {false, false, false, false},
         a,
         1},
        {"leaving the block re-anchors at 1",
         {{a, true}, {a, true}, {other_block, true}, {other_block, true}},
         3,
         {false, false, false, false},
         other_block,
         2},
        {"same block extends", {{a, true}, {same_block, true}, {a, true}}, 3, {false, false, true}, a, 3},
        {"limit 1 faults on a fresh anchor", {{a, true}}, 1, {true}, a, 1},
        {"limit 1 never faults without a due turn", {{a, false}, {a, false}}, 1, {false, false}, a, 0},
        {"an anchor of 0 restarts at 1",
         {{0, false}, {0x100, true}, {0x104, true}},
         3,
         {false, false, false},
         0x100,
         2},
        {"spinning at pc 0 never counts past one window",
         {{0, true}, {0, true}, {0, true}, {0, true}},
         2,
         {false, false, false, false},
         0,
         1},
        {"disabled by a run limit of 0", {{a, true}, {a, true}}, 0, {false, false}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinDetectorState state;
        EXPECT_EQ(run(state, c.windows, c.runs), c.answers);
        EXPECT_EQ(state.anchor, c.anchor);
        EXPECT_EQ(state.windows, c.count);
    }
}

TEST(SpinDetector, WorkAccumulatesIntoWindowsAndDropsTheExcess) {
    SpinDetectorState state;
    const SpinLimits limits{.window = 100, .runs = 2};
    auto sample = [&](std::uint32_t work) {
        return sampleSpinDetector(state, {.pc = 0x80010000, .hostTurnDue = true, .work = work}, limits);
    };
    EXPECT_FALSE(sample(60));
    EXPECT_EQ(state.accumulated, 60u);
    EXPECT_FALSE(sample(90)); // window ends at 150; the 50 over it are dropped
    EXPECT_EQ(state.accumulated, 0u);
    EXPECT_EQ(state.windows, 1);
    // Had the 50 been carried over, 50 + 99 would close the second window here, one sample too
    // early.
    EXPECT_FALSE(sample(99));
    EXPECT_TRUE(sample(1));
    // A window length of 0 disables the detector entirely.
    SpinDetectorState untouched;
    EXPECT_FALSE(
        sampleSpinDetector(untouched, {.pc = 1, .hostTurnDue = true, .work = 5}, {.window = 0, .runs = 1}));
    EXPECT_EQ(untouched.accumulated, 0u);
}

TEST(SpinDetector, CountStaysBoundedAtTheTopOfTheRange) {
    // Starts at the largest count, where one more increment would overflow a signed integer; the
    // count must hold there and still report a fault.
    SpinDetectorState state{.accumulated = 0, .anchor = 0x80010000, .windows = INT32_MAX};
    EXPECT_TRUE(sampleSpinDetector(state, {.pc = 0x80010000, .hostTurnDue = true, .work = 1},
                                   {.window = 1, .runs = INT32_MAX}));
    EXPECT_EQ(state.windows, INT32_MAX);
}

TEST(SpinDetector, FaultLogsAndExitsWith137) {
    // Runs in a child because spinFault ends the process that calls it.
    ChildOutcome outcome = runInChild([] { psx::platform::spinFault(0x80012340, 0x80012358, 384000000); });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 137);
    const std::string& err = outcome.stderr_text;
    EXPECT_NE(
        err.find("[spin:error] FATAL: guest burned instruction time without yielding to the host — likely "
                 "polling an unmodeled device/status; anchor pc=0x80012340, last pc=0x80012358, "
                 "~384000000 instructions"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("[spin:error] host backtrace: "), std::string::npos) << err;
}

} // namespace
