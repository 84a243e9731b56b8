#pragma once
// Host work measured as user-space instructions retired by a thread (through the kernel's performance
// events) or, where those are unavailable, as the thread's CPU time; a clock that sums such readings
// over spans that may hop between threads; and a log-linear histogram of counts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace tallow::perf {

enum class WorkUnit : int {
    instructions = 0, // user-space instructions retired
    cpu_time = 1,     // thread CPU time in nanoseconds
};

class ThreadWorkCounter {
public:
    // Instructions when the performance events open, else CPU time. Always ok.
    ThreadWorkCounter();
    // CPU time is always ok; instructions only when the performance events open (no fallback).
    explicit ThreadWorkCounter(WorkUnit unit);
    ~ThreadWorkCounter();
    ThreadWorkCounter(ThreadWorkCounter&& other) noexcept;
    ThreadWorkCounter& operator=(ThreadWorkCounter&& other) noexcept;
    ThreadWorkCounter(const ThreadWorkCounter&) = delete;
    ThreadWorkCounter& operator=(const ThreadWorkCounter&) = delete;

    // An instruction counter counts the thread that constructed it; a CPU-time counter reports the
    // thread that calls `read`. A counter that is not ok reads 0.
    std::uint64_t read() const;
    void close_all();

    WorkUnit unit() const { return unit_; }
    bool ok() const { return ok_; }

private:
    bool open_instructions();

    int fds_[2] = {-1, -1}; // two on hybrid processors: performance cores' PMU, efficiency cores' PMU
    WorkUnit unit_ = WorkUnit::cpu_time;
    bool ok_ = false;
};

class WorkClock {
public:
    // One counted host thread.
    struct Thread {
        std::optional<ThreadWorkCounter> counter; // empty until opened
        std::uint64_t base = 0;                   // reading at the start of the current span
    };

    WorkClock() = default;
    WorkClock(const WorkClock&) = delete;
    WorkClock& operator=(const WorkClock&) = delete;

    // Starts the clock on the calling thread; does nothing while it runs. The first start fixes the
    // owner; a start from another thread once the clock has been stopped aborts the process.
    void start();
    // Drops the open span (it is not added to the total).
    void stop();
    std::uint64_t now() const;
    // Closes the open span and returns its record (none when stopped or no span is open).
    Thread* leave();
    // Opens `record`'s counter on the calling thread if needed and starts a span on it; does nothing
    // while the clock is stopped or when `record` is null. A span still open is dropped, not read: hand
    // off with leave() first.
    void enter(Thread* record);
    // Opens `record`'s counter on the calling thread without starting a span.
    void open(Thread& record);

    bool started() const { return started_; }
    std::optional<WorkUnit> unit() const { return unit_; }
    std::uint64_t missing() const { return missing_; }
    std::uint64_t total() const { return total_; }

private:
    void open_record(Thread& record);
    static std::uint64_t span_of(const Thread& record);

    bool started_ = false;
    std::optional<WorkUnit> unit_;
    std::thread::id owner_;
    Thread main_;
    Thread* current_ = nullptr;
    std::uint64_t total_ = 0;
    std::uint64_t missing_ = 0;
};

class CountHistogram {
public:
    static constexpr std::size_t kBuckets = 3776;

    void add(std::uint64_t value);
    // The top of the first bucket at which `fraction` of the values (at least one) have been counted,
    // capped at the largest value. A fraction that is negative or not a number counts as 0; one above 1
    // gives the largest value.
    std::uint64_t percentile(double fraction) const;

    static std::uint64_t bucket_of(std::uint64_t value);
    static std::uint64_t bucket_top(std::uint64_t bucket);

    std::uint64_t count() const { return count_; }
    std::uint64_t sum() const { return sum_; }
    std::uint64_t max() const { return max_; }

private:
    std::array<std::uint32_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t sum_ = 0;
    std::uint64_t max_ = 0;
};

namespace detail {

// The system call behind the instruction counters and the directory of the PMU type files, replaceable
// so the opening rules can be exercised on hosts with and without performance events.
using PerfEventOpen = int (*)(void* attr, int pid, int cpu, int group_fd, unsigned long flags);
void set_perf_event_open(PerfEventOpen fn); // null restores the system call
void set_pmu_directory(std::string path);   // empty restores "/sys/bus/event_source/devices"

} // namespace detail

} // namespace tallow::perf
