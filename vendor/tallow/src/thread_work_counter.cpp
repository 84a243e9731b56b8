/*
 * Measures the work a thread has done, either as user-mode instructions through Linux perf events
 * or as thread CPU time. A counter owns up to two descriptors, which its destructor closes and a
 * move hands over. The default constructor tries instructions and falls back to CPU time, while
 * the other constructor keeps the requested unit and reports failure through ok_. The system call
 * and the PMU directory can be replaced process-wide, which affects counters opened afterwards.
 */
#include "tallow/perf.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <linux/perf_event.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace tallow::perf {
namespace {

int system_perf_event_open(void* attr, int pid, int cpu, int group_fd, unsigned long flags) {
    return static_cast<int>(::syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags));
}

std::atomic<detail::PerfEventOpen> g_perf_event_open{nullptr};
std::mutex g_pmu_mutex;
std::string g_pmu_directory; // empty: the system's

// Returns a copy made under the lock, so a later set_pmu_directory cannot change the string while
// a caller uses it.
std::string pmu_directory() {
    std::lock_guard lock(g_pmu_mutex);
    return g_pmu_directory.empty() ? std::string("/sys/bus/event_source/devices") : g_pmu_directory;
}

// The PMU type number of a named PMU, or 0 when it is absent, unreadable or past 32 bits.
std::uint32_t pmu_type(const std::string& name) {
    std::ifstream in(pmu_directory() + "/" + name + "/type");
    if (!in) return 0;
    unsigned long long type = 0;
    if (!(in >> type) || type > UINT32_MAX) return 0;
    return static_cast<std::uint32_t>(type);
}

int open_counter(std::uint64_t config) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_HARDWARE;
    // Fixed instead of sizeof, so headers with a longer structure still pass the same layout; the
    // static_assert below rejects a shorter one.
    attr.size = 128;
    attr.config = config;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.disabled = 0;
    auto fn = g_perf_event_open.load();
    if (fn == nullptr) fn = system_perf_event_open;
    // Pid 0 with cpu -1 follows the calling thread on whichever CPU it runs, so a counter must be
    // constructed on the thread it is to measure.
    return fn(&attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

} // namespace

static_assert(sizeof(perf_event_attr) >= 128, "the attribute layout this code fills is 128 bytes");

namespace detail {

void set_perf_event_open(PerfEventOpen fn) {
    g_perf_event_open.store(fn);
}

void set_pmu_directory(std::string path) {
    std::lock_guard lock(g_pmu_mutex);
    g_pmu_directory = std::move(path);
}

} // namespace detail

ThreadWorkCounter::ThreadWorkCounter() {
    if (open_instructions()) {
        unit_ = WorkUnit::instructions;
    } else {
        unit_ = WorkUnit::cpu_time;
    }
    ok_ = true;
}

ThreadWorkCounter::ThreadWorkCounter(WorkUnit unit) : unit_(unit) {
    ok_ = unit == WorkUnit::cpu_time || open_instructions();
}

ThreadWorkCounter::~ThreadWorkCounter() {
    close_all();
}

ThreadWorkCounter::ThreadWorkCounter(ThreadWorkCounter&& other) noexcept
    : unit_(other.unit_), ok_(other.ok_) {
    fds_[0] = other.fds_[0];
    fds_[1] = other.fds_[1];
    other.fds_[0] = other.fds_[1] = -1;
    other.ok_ = false;
}

ThreadWorkCounter& ThreadWorkCounter::operator=(ThreadWorkCounter&& other) noexcept {
    // Without this test a self-move would close the descriptors it is meant to keep.
    if (this != &other) {
        close_all();
        fds_[0] = other.fds_[0];
        fds_[1] = other.fds_[1];
        unit_ = other.unit_;
        ok_ = other.ok_;
        other.fds_[0] = other.fds_[1] = -1;
        other.ok_ = false;
    }
    return *this;
}

bool ThreadWorkCounter::open_instructions() {
    static const char* const kPmus[2] = {"cpu_core", "cpu_atom"};
    int opened = 0;
    for (const char* name : kPmus) {
        std::uint32_t type = pmu_type(name);
        if (type == 0) continue;
        // The PMU type goes in the upper 32 bits and the event in the lower: type 10 gives
        // 0xA00000000 with the instruction event or-ed in. Hybrid processors need one counter per
        // core type, as each counts only while the thread runs on its own kind of core.
        fds_[opened++] = open_counter((static_cast<std::uint64_t>(type) << 32) | PERF_COUNT_HW_INSTRUCTIONS);
    }
    if (opened == 0) fds_[0] = open_counter(PERF_COUNT_HW_INSTRUCTIONS);

    // With two PMUs both must open, or work done on one core type would go uncounted; a lone
    // success is closed again.
    if (fds_[0] < 0 || (opened == 2 && fds_[1] < 0)) {
        for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        return false;
    }
    return true;
}

// CPU time is that of the thread calling read(), whereas instruction descriptors keep to the
// thread that opened them. A failure reads as 0, the same as no work.
std::uint64_t ThreadWorkCounter::read() const {
    if (!ok_) return 0;
    if (unit_ == WorkUnit::cpu_time) {
        timespec ts{};
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    std::uint64_t sum = 0;
    for (int fd : fds_) {
        if (fd < 0) continue;
        std::uint64_t value = 0;
        if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) sum += value;
    }
    return sum;
}

void ThreadWorkCounter::close_all() {
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

} // namespace tallow::perf
