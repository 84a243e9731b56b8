#include "log_capture.h"
#include "temp_dir.h"

#include "tallow/perf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <linux/perf_event.h>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tallow::perf::CountHistogram;
using tallow::perf::ThreadWorkCounter;
using tallow::perf::WorkClock;
using tallow::perf::WorkUnit;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CountHistogram, BucketsAreLogLinearAndCoverEveryValue) {
    struct Case {
        std::uint64_t value;
        std::uint64_t bucket;
    };
    const Case cases[] = {{0, 0},     {63, 63},   {127, 127},  {128, 128},
                          {129, 128}, {130, 129}, {1000, 317}, {kMax, 3775}};
    for (const auto& c : cases)
        EXPECT_EQ(CountHistogram::bucket_of(c.value), c.bucket) << c.value;
    EXPECT_EQ(CountHistogram::bucket_top(63), 63u);
    EXPECT_EQ(CountHistogram::bucket_top(128), 129u);
    EXPECT_EQ(CountHistogram::bucket_top(317), 1007u);
    EXPECT_EQ(CountHistogram::bucket_top(3775), kMax);

    // Every bucket's top lies in it and the next value starts the next bucket: no gaps, no overlaps.
    for (std::uint64_t b = 0; b + 1 < CountHistogram::kBuckets; ++b) {
        const std::uint64_t top = CountHistogram::bucket_top(b);
        ASSERT_EQ(CountHistogram::bucket_of(top), b) << b;
        ASSERT_EQ(CountHistogram::bucket_of(top + 1), b + 1) << b;
    }
}

TEST(CountHistogram, PercentilesCapAtTheLargestValueAndClampOddFractions) {
    CountHistogram empty;
    for (double f : {0.0, 0.5, 1.0, 2.0, -1.0, std::nan("")})
        EXPECT_EQ(empty.percentile(f), 0u);

    CountHistogram h;
    for (std::uint64_t v : {1, 2, 3, 1000})
        h.add(v);
    struct Case {
        double fraction;
        std::uint64_t value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.5, 2},  {1.0, 1000}, {2.0, 1000}, {0.0, 1},          {0.25, 1},   {0.26, 2},
        {0.75, 3}, {-0.5, 1},   {-inf, 1},   {std::nan(""), 1}, {inf, 1000}, {1e300, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.percentile(c.fraction), c.value) << c.fraction;
    EXPECT_EQ(h.count(), 4u);
    EXPECT_EQ(h.sum(), 1006u);
    EXPECT_EQ(h.max(), 1000u);

    CountHistogram big;
    big.add(kMax);
    big.add(kMax);
    EXPECT_EQ(big.percentile(0.5), kMax);
    EXPECT_EQ(big.sum(), kMax); // saturates instead of wrapping
}

TEST(CountHistogram, AFullBucketStaysFull) {
    static_assert(std::is_trivially_copyable_v<CountHistogram> && std::is_standard_layout_v<CountHistogram>);
    // Filling a bucket by adding would take 2^32 - 1 additions, minutes under the sanitizers. The bucket
    // counts are the histogram's first member, so bucket 5's count is set in the object's bytes instead.
    CountHistogram h;
    const std::uint32_t full = std::numeric_limits<std::uint32_t>::max();
    std::memcpy(reinterpret_cast<unsigned char*>(&h) + 5 * sizeof full, &full, sizeof full);
    h.add(5); // one more into the full bucket
    h.add(1000);
    // Bucket 5 still counts its values, so the lower half ends there; a count wrapped to 0 would put it
    // at 1000.
    EXPECT_EQ(h.percentile(0.5), 5u);
    EXPECT_EQ(h.count(), 2u);
}

// ---- counters with a stand-in for the performance-event system call ----

struct OpenCall {
    perf_event_attr attr;
    int pid, cpu, group;
    unsigned long flags;
};

// Each opened fake counter is the read end of a pipe; the test writes the next 8-byte reading into the
// write end before the code under test reads it.
struct FakeEvents {
    std::mutex mutex;
    std::vector<OpenCall> calls;
    std::vector<int> write_ends;
    std::vector<int> read_ends;
    int fail_from = 1 << 30; // calls with this index or later fail

    void reset() {
        std::lock_guard lock(mutex);
        for (int fd : write_ends)
            ::close(fd);
        calls.clear();
        write_ends.clear();
        read_ends.clear();
        fail_from = 1 << 30;
    }
    void feed(std::size_t counter, std::uint64_t reading) {
        std::lock_guard lock(mutex);
        ASSERT_EQ(::write(write_ends.at(counter), &reading, sizeof reading), 8);
    }
};

FakeEvents g_fake;

int fake_open(void* attr, int pid, int cpu, int group, unsigned long flags) {
    std::lock_guard lock(g_fake.mutex);
    OpenCall call{};
    std::memcpy(&call.attr, attr, sizeof call.attr);
    call.pid = pid;
    call.cpu = cpu;
    call.group = group;
    call.flags = flags;
    g_fake.calls.push_back(call);
    if (static_cast<int>(g_fake.calls.size()) - 1 >= g_fake.fail_from) {
        errno = EACCES;
        return -1;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_fake.write_ends.push_back(p[1]);
    g_fake.read_ends.push_back(p[0]);
    return p[0];
}

int failing_open(void*, int, int, int, unsigned long) {
    errno = ENOENT;
    return -1;
}

// A directory standing in for the kernel's list of PMUs.
class PmuDir : public zentrix::test::TempDir {
public:
    PmuDir() : TempDir("tallow-pmu") {}
    void pmu(const std::string& name, const std::string& type) const {
        fs::create_directories(path() / name);
        std::ofstream(path() / name / "type") << type;
    }
};

class PerfEvents : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake.reset();
        tallow::perf::detail::set_pmu_directory(dir.path().string());
        tallow::perf::detail::set_perf_event_open(fake_open);
    }
    void TearDown() override {
        tallow::perf::detail::set_perf_event_open(nullptr);
        tallow::perf::detail::set_pmu_directory("");
        g_fake.reset();
    }
    PmuDir dir;
};

TEST_F(PerfEvents, HybridProcessorsCountOnBothPmusAndTheReadingIsTheirSum) {
    dir.pmu("cpu_core", "4\n");
    dir.pmu("cpu_atom", "8");
    ThreadWorkCounter counter(WorkUnit::instructions);
    ASSERT_TRUE(counter.ok());
    ASSERT_EQ(g_fake.calls.size(), 2u);
    const std::uint64_t configs[] = {(4ull << 32) | 1, (8ull << 32) | 1};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = g_fake.calls[i];
        EXPECT_EQ(c.attr.type, PERF_TYPE_HARDWARE);
        EXPECT_EQ(c.attr.size, 128u);
        EXPECT_EQ(c.attr.config, configs[i]);
        EXPECT_EQ(c.attr.exclude_kernel, 1u);
        EXPECT_EQ(c.attr.exclude_hv, 1u);
        EXPECT_EQ(c.attr.disabled, 0u);
        EXPECT_EQ(c.pid, 0);
        EXPECT_EQ(c.cpu, -1);
        EXPECT_EQ(c.group, -1);
        EXPECT_EQ(c.flags, static_cast<unsigned long>(PERF_FLAG_FD_CLOEXEC));
    }
    g_fake.feed(0, 100);
    g_fake.feed(1, 23);
    EXPECT_EQ(counter.read(), 123u);
    EXPECT_EQ(counter.read(), 0u); // empty pipes: failed reads contribute nothing
}

TEST_F(PerfEvents, WithoutNamedPmusOneDefaultCounterOpens) {
    // A type of 0 is skipped, and so is an unreadable one. So is a type wider than the event's 32-bit PMU
    // field, whose top bits would be lost and the event opened on another PMU.
    const char* const skipped[] = {"0", "garbage", "", "4294967297"};
    for (const char* type : skipped) {
        SCOPED_TRACE(type);
        g_fake.reset();
        dir.pmu("cpu_core", type);
        dir.pmu("cpu_atom", "garbage");
        ThreadWorkCounter counter;
        EXPECT_TRUE(counter.ok());
        EXPECT_EQ(counter.unit(), WorkUnit::instructions);
        ASSERT_EQ(g_fake.calls.size(), 1u);
        EXPECT_EQ(g_fake.calls[0].attr.config, 1u);
    }
}

TEST_F(PerfEvents, OneFailedPmuClosesTheOtherAndTheDefaultFallsBackToCpuTime) {
    dir.pmu("cpu_core", "4");
    dir.pmu("cpu_atom", "8");
    g_fake.fail_from = 1;
    {
        ThreadWorkCounter counter(WorkUnit::instructions);
        EXPECT_FALSE(counter.ok());
        EXPECT_EQ(counter.read(), 0u);
        ASSERT_EQ(g_fake.read_ends.size(), 1u);
        EXPECT_EQ(::fcntl(g_fake.read_ends[0], F_GETFD), -1); // the counter that did open was closed
    }
    ThreadWorkCounter fallback;
    EXPECT_TRUE(fallback.ok());
    EXPECT_EQ(fallback.unit(), WorkUnit::cpu_time);
}

TEST_F(PerfEvents, ClockSumsClosedSpansAndDropsTheOpenOneOnStop) {
    WorkClock clock;
    clock.start(); // opens counter 0 and reads its base
    ASSERT_EQ(g_fake.read_ends.size(), 1u);
    EXPECT_EQ(clock.unit(), WorkUnit::instructions);
    // The base read above found an empty pipe and read 0; from here every read is fed first.
    g_fake.feed(0, 40);
    EXPECT_EQ(clock.now(), 40u);
    g_fake.feed(0, 50);
    WorkClock::Thread* kept = clock.leave(); // total 50
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(clock.now(), 50u);
    EXPECT_EQ(clock.leave(), nullptr); // no span open

    // Hand-off to another thread's record: its counter opens on that thread, with the clock's unit.
    WorkClock::Thread other;
    std::thread worker([&] {
        clock.enter(&other); // opens counter 1, base 0 (empty pipe)
        g_fake.feed(1, 7);
        EXPECT_EQ(clock.leave(), &other); // total 57
    });
    worker.join();
    ASSERT_EQ(g_fake.read_ends.size(), 2u);
    EXPECT_EQ(g_fake.calls[1].attr.config, 1u);
    EXPECT_EQ(clock.now(), 57u);

    g_fake.feed(0, 100);
    clock.enter(kept); // base 100
    g_fake.feed(0, 160);
    EXPECT_EQ(clock.now(), 117u);
    clock.stop();
    EXPECT_EQ(clock.now(), 57u); // the open span is dropped
    clock.enter(kept);           // a stopped clock ignores enter
    EXPECT_EQ(clock.leave(), nullptr);
    EXPECT_EQ(clock.missing(), 0u);

    g_fake.feed(0, 200);
    clock.start(); // restarts the span on the same counter, opening nothing
    g_fake.feed(0, 203);
    EXPECT_EQ(clock.now(), 60u);
    EXPECT_EQ(g_fake.calls.size(), 2u);
}

TEST_F(PerfEvents, AStartWhileTheClockRunsDoesNothingOnAnyThread) {
    WorkClock clock;
    clock.start(); // counter 0, base 0
    g_fake.feed(0, 30);
    std::thread other([&] { clock.start(); }); // neither aborts nor reads the counter for a new base
    other.join();
    EXPECT_TRUE(clock.started());
    EXPECT_EQ(clock.now(), 30u);
    EXPECT_EQ(g_fake.calls.size(), 1u);
}

TEST_F(PerfEvents, ARecordWhoseCounterFailsIsMissingButStillCurrent) {
    zentrix::test::LogCapture log;
    WorkClock clock;
    clock.start();
    g_fake.fail_from = 1;
    WorkClock::Thread other;
    clock.enter(&other);
    EXPECT_EQ(clock.missing(), 1u);
    EXPECT_EQ(
        log.count("[perf:error] a thread's work counter did not open; its work is missing from the clock"),
        1u);
    EXPECT_EQ(clock.leave(), &other);
    EXPECT_EQ(clock.now(), 0u);
    clock.open(other); // already opened (and failed): not counted again
    EXPECT_EQ(clock.missing(), 1u);
}

TEST_F(PerfEvents, AMainCounterThatFailsOnTheFirstStartIsMissingAndReadsNothing) {
    zentrix::test::LogCapture log;
    WorkClock clock;
    WorkClock::Thread early;
    clock.open(early); // a stopped clock still opens records: the default counter fixes instructions
    EXPECT_EQ(clock.unit(), WorkUnit::instructions);
    EXPECT_FALSE(clock.started());
    g_fake.fail_from = 1;
    clock.start(); // the main counter must count instructions too, and does not open
    EXPECT_TRUE(clock.started());
    EXPECT_EQ(clock.missing(), 1u);
    EXPECT_EQ(
        log.count("[perf:error] a thread's work counter did not open; its work is missing from the clock"),
        1u);
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_NE(clock.leave(), nullptr); // the main record is current all the same
}

TEST_F(PerfEvents, EnteringWithoutLeavingReadsOnlyTheEnteredRecord) {
    WorkClock clock;
    clock.start();      // counter 0, base 0
    g_fake.feed(0, 40); // work in the owner's span, which nobody leaves
    WorkClock::Thread other;
    std::thread worker([&] {
        clock.enter(&other); // counter 1, base 0
        g_fake.feed(1, 7);
        EXPECT_EQ(clock.leave(), &other);
    });
    worker.join();
    // The owner's counter was not read on the worker: its reading still waits in the pipe.
    std::uint64_t pending = 0;
    EXPECT_EQ(::read(g_fake.read_ends.at(0), &pending, sizeof pending), 8);
    EXPECT_EQ(pending, 40u);
    EXPECT_EQ(clock.now(), 7u); // the span left open is dropped, as stop drops it
}

TEST_F(PerfEvents, AReadingBelowTheSpanBaseCountsNoWork) {
    WorkClock clock;
    clock.start(); // base 0
    g_fake.feed(0, 100);
    WorkClock::Thread* kept = clock.leave(); // total 100
    g_fake.feed(0, 150);
    clock.enter(kept); // base 150
    // Nothing fed: the next read finds the pipe empty, fails and reads 0, below the base.
    EXPECT_EQ(clock.now(), 100u);
    EXPECT_EQ(clock.leave(), kept);
    EXPECT_EQ(clock.total(), 100u);
}

TEST(WorkClock, WithoutPerformanceEventsTheClockCountsCpuTime) {
    tallow::perf::detail::set_perf_event_open(failing_open);
    {
        WorkClock clock;
        clock.start();
        EXPECT_EQ(clock.unit(), WorkUnit::cpu_time);
        EXPECT_EQ(clock.missing(), 0u);
        // Burn at least a millisecond of this thread's CPU time, in a bounded loop.
        ThreadWorkCounter probe(WorkUnit::cpu_time);
        const std::uint64_t from = probe.read();
        volatile std::uint64_t sink = 0;
        for (int i = 0; i < 200000000 && probe.read() - from < 1000000; ++i)
            sink = sink + static_cast<std::uint64_t>(i);
        EXPECT_GE(clock.now(), 1000000u);
    }
    tallow::perf::detail::set_perf_event_open(nullptr);
}

TEST(ThreadWorkCounter, SystemCountersReadWhatTheyCanOpen) {
    ThreadWorkCounter cpu(WorkUnit::cpu_time);
    EXPECT_TRUE(cpu.ok());
    EXPECT_GT(cpu.read(), 0u);

    // On hosts that forbid performance events this counter is not ok and reads 0; where they work it
    // counts this thread's instructions.
    ThreadWorkCounter instructions(WorkUnit::instructions);
    if (instructions.ok()) {
        std::uint64_t before = instructions.read();
        volatile int sink = 0;
        for (int i = 0; i < 100000; ++i)
            sink = sink + i;
        EXPECT_GT(instructions.read(), before);
    } else {
        EXPECT_EQ(instructions.read(), 0u);
    }
}

TEST(WorkClockDeathTest, StartingFromAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WorkClock clock;
            clock.start();
            clock.stop();
            std::thread other([&] { clock.start(); });
            other.join();
        },
        "\\[perf:error\\] a work clock was started on a thread other than the one it counts");
}

} // namespace
