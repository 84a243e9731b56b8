#include "psx/platform/coro.h"

#include "thread_start_failure.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

using tallow::perf::WorkClock;

// Notes the end of the thread that first touches it: a thread-local object's destructor runs as its
// thread exits, before a join of that thread returns, so a flag it sets is settled once the join is. The
// thread's entry under /proc is no witness: the kernel may still list a thread it has woken its joiner for.
struct CoroThreadEnd {
    bool* ended = nullptr;
    ~CoroThreadEnd() {
        if (ended) *ended = true;
    }
};

void markThreadEnd(bool& ended) {
    thread_local CoroThreadEnd end;
    end.ended = &ended;
}

TEST(Coro, CountsAcrossTurns) {
    WorkClock clock;
    Coro coro(clock);
    int counter = 0;
    coro.start([&] {
        ++counter;
        coro.yield();
        ++counter;
    });
    EXPECT_TRUE(coro.started);
    EXPECT_FALSE(coro.finished);
    EXPECT_EQ(counter, 0);
    coro.resume();
    EXPECT_EQ(counter, 1);
    EXPECT_FALSE(coro.finished);
    coro.resume();
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(coro.finished);
    coro.resume(); // finished: nothing happens
    EXPECT_EQ(counter, 2);
}

// Both sides write the same plain (non-atomic) data in turn; the hand-off alone orders the writes.
TEST(Coro, StrictHandOffSharesPlainData) {
    WorkClock clock;
    Coro coro(clock);
    std::vector<int> trace;
    constexpr int kRounds = 500;
    coro.start([&] {
        for (int i = 0; i < kRounds; ++i) {
            trace.push_back(2 * i + 1);
            coro.yield();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        trace.push_back(2 * i);
        coro.resume();
    }
    coro.resume();
    ASSERT_TRUE(coro.finished);
    ASSERT_EQ(trace.size(), 2u * kRounds);
    for (int i = 0; i < 2 * kRounds; ++i)
        ASSERT_EQ(trace[i], i);
}

void yieldFromDepth(Coro& coro, int depth, int& reached) {
    if (depth == 0) {
        coro.yield();
        ++reached;
        return;
    }
    yieldFromDepth(coro, depth - 1, reached);
}

// A suspended coroutine is ended at its pending yield, by cancel or by destruction; its thread is
// joined and nothing after the yield runs.
TEST(Coro, CancellationEndsThePendingYield) {
    enum class How { cancel, destroy };
    for (How how : {How::cancel, How::destroy}) {
        SCOPED_TRACE(how == How::cancel ? "cancel" : "destroy");
        WorkClock clock;
        auto coro = std::make_unique<Coro>(clock);
        bool ended = false;
        int before = 0;
        int after = 0;
        coro->start([&] {
            markThreadEnd(ended);
            ++before;
            yieldFromDepth(*coro, 3, after);
            ++after;
        });
        coro->resume();
        ASSERT_EQ(before, 1);
        ASSERT_FALSE(coro->finished);
        EXPECT_FALSE(ended);
        if (how == How::cancel) {
            coro->cancel();
            EXPECT_TRUE(coro->finished);
            coro->resume();
            coro->cancel();
        }
        coro.reset();
        EXPECT_EQ(after, 0);
        EXPECT_TRUE(ended);
    }
}

TEST(Coro, ExitNowEndsTheBodyFromAnyDepth) {
    WorkClock clock;
    Coro coro(clock);
    int steps = 0;
    std::function<void(int)> descend = [&](int depth) {
        if (depth == 0) coro.exit_now();
        descend(depth - 1);
        ++steps; // never reached
    };
    coro.start([&] {
        ++steps;
        coro.yield();
        ++steps;
        descend(4);
        ++steps;
    });
    coro.resume();
    EXPECT_EQ(steps, 1);
    coro.resume();
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(coro.finished);
}

TEST(Coro, CancelledBeforeTheFirstResumeNeverRunsTheBody) {
    enum class How { cancel, destroy };
    for (How how : {How::cancel, How::destroy}) {
        WorkClock clock;
        int ran = 0;
        {
            Coro coro(clock);
            coro.start([&] { ++ran; });
            if (how == How::cancel) {
                coro.cancel();
                EXPECT_TRUE(coro.finished);
            }
        }
        EXPECT_EQ(ran, 0);
    }
}

TEST(Coro, NeverStartedCreatesNoThread) {
    std::uint64_t before = test_threads::created();
    {
        WorkClock clock;
        Coro coro(clock);
        coro.resume();
        coro.cancel();
        EXPECT_FALSE(coro.started);
    }
    EXPECT_EQ(test_threads::created(), before);
}

TEST(Coro, FailedThreadStartLeavesAFinishedCoroutine) {
    WorkClock clock;
    Coro coro(clock);
    int ran = 0;
    test_threads::failNextStart();
    try {
        coro.start([&] { ++ran; });
        FAIL() << "start did not report the failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("thread constructor failed", 0), 0u) << e.what();
    }
    EXPECT_TRUE(coro.started);
    EXPECT_TRUE(coro.finished);
    coro.resume(); // must not wait for a body that has no thread
    coro.cancel();
    EXPECT_EQ(ran, 0);

    // With no thread held, the coroutine can be started again.
    coro.start([&] { ++ran; });
    EXPECT_FALSE(coro.finished);
    coro.resume();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(coro.finished);
}

TEST(Coro, FailedThreadStartCanBeDestroyed) {
    WorkClock clock;
    auto coro = std::make_unique<Coro>(clock);
    test_threads::failNextStart();
    EXPECT_THROW(coro->start([] {}), std::system_error);
    coro.reset();
}

TEST(Coro, BodiesResumeOtherCoroutines) {
    WorkClock clock;
    Coro outer(clock);
    Coro inner(clock);
    std::string trace;
    inner.start([&] {
        trace += 'i';
        inner.yield();
        trace += 'j';
    });
    outer.start([&] {
        trace += 'o';
        inner.resume();
        trace += 'p';
        outer.yield();
        inner.resume();
        trace += 'q';
    });
    outer.resume();
    trace += 'M';
    outer.resume();
    EXPECT_EQ(trace, "oipMjq");
    EXPECT_TRUE(inner.finished);
    EXPECT_TRUE(outer.finished);
}

TEST(Coro, BodyRunsWithAnAlternateSignalStack) {
    WorkClock clock;
    Coro coro(clock);
    bool has_stack = false;
    coro.start([&] {
        stack_t current{};
        has_stack = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
    });
    coro.resume();
    EXPECT_TRUE(has_stack);
}

std::uint64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Spends at least `nanoseconds` of this thread's CPU time.
void burn(std::uint64_t nanoseconds) {
    std::uint64_t until = threadCpuNanoseconds() + nanoseconds;
    volatile std::uint64_t sink = 0;
    while (threadCpuNanoseconds() < until)
        for (int i = 0; i < 1000; ++i)
            sink = sink + static_cast<std::uint64_t>(i);
}

// A running work clock keeps counting while the turn is on the coroutine's thread and again when it is
// back on the resumer's. Either unit (instructions or nanoseconds) reads well above 10^7 for 40 ms of
// CPU work; a side whose span was not open would contribute nothing.
TEST(Coro, RunningWorkClockChargesWhicheverSideHoldsTheTurn) {
    constexpr std::uint64_t kBurn = 40'000'000;  // ns of CPU per side
    constexpr std::uint64_t kFloor = 10'000'000; // in the clock's unit
    WorkClock clock;
    clock.start();
    Coro coro(clock);
    coro.start([&] {
        burn(kBurn);
        coro.yield();
    });
    std::uint64_t start = clock.now();
    coro.resume();
    std::uint64_t after_body = clock.now();
    EXPECT_GE(after_body - start, kFloor);
    burn(kBurn);
    EXPECT_GE(clock.now() - after_body, kFloor);
    coro.resume();
    EXPECT_EQ(clock.missing(), 0u);
}

#ifndef __SANITIZE_THREAD__
TEST(CoroDeathTest, MisuseEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WorkClock clock;
            Coro coro(clock);
            coro.start([] {});
            coro.start([] {});
        },
        "");
    EXPECT_DEATH(
        {
            WorkClock clock;
            Coro coro(clock);
            coro.start([] { throw 1; });
            coro.resume();
        },
        "");
}
#endif

} // namespace
