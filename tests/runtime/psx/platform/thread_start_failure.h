#pragma once
// Test double for host thread creation: this test program's own pthread_create, which forwards to the
// next definition (the C library's, or a sanitizer's) and can be told to refuse the next creation.
#include <cstdint>

namespace test_threads {

// The next pthread_create fails with EAGAIN without creating a thread.
void failNextStart();
// Threads created through pthread_create so far.
std::uint64_t created();

} // namespace test_threads
