/*
 * Defines pthread_create in the test program itself, steered and observed through two atomics, as
 * threads may be started from several threads at once.
 */
#include "thread_start_failure.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<bool> g_fail_next{false};
std::atomic<std::uint64_t> g_created{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

Create next() {
    // RTLD_NEXT skips this program's own definition, which would otherwise call itself forever.
    static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr) std::abort();
    return real;
}

} // namespace

namespace test_threads {

void failNextStart() {
    g_fail_next = true;
}
std::uint64_t created() {
    return g_created.load();
}

} // namespace test_threads

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    // The exchange clears the request as it reads it, so one request refuses one creation.
    if (g_fail_next.exchange(false)) return EAGAIN;
    int result = next()(thread, attr, start, arg);
    if (result == 0) g_created.fetch_add(1);
    return result;
}
