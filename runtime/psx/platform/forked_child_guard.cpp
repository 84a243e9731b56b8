#include "psx/platform/forked_child_guard.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace psx::platform {
namespace {

std::atomic<int> g_guards{0};
// The descriptors a child walks: the soft limit, held to a bound so that a huge limit costs no time.
constexpr rlim_t kMostDescriptors = 1 << 16;

// Runs in the child between fork() and whatever the library does next: only async-signal-safe calls.
void onChild() {
    if (g_guards.load(std::memory_order_relaxed) == 0) return;
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent ended before the line above: no death signal will come.
    if (getppid() != parent) _exit(1);
    struct rlimit limit {};
    rlim_t count = kMostDescriptors;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        count = std::min(limit.rlim_cur, kMostDescriptors);
    for (int fd = 3; fd < static_cast<int>(count); ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0) close(fd);
    }
}

void registerOnce() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, onChild);
        return true;
    }();
    (void)registered;
}

} // namespace

ForkedChildGuard::ForkedChildGuard() {
    registerOnce();
    g_guards.fetch_add(1);
}

ForkedChildGuard::~ForkedChildGuard() {
    g_guards.fetch_sub(1);
}

bool ForkedChildGuard::active() {
    return g_guards.load() > 0;
}

} // namespace psx::platform
