#pragma once
// A coroutine whose body runs on a host thread of its own, in strict hand-off with its resumer: at any
// moment either the resumer or the body runs, never both. Every hand-off passes through one mutex, so
// what one side wrote before handing over is visible to the other when it continues; callers share
// non-atomic state (the machine's registers and memory) between the two sides on that basis.
//
// A body is ordinary blocking code with a real stack: it may yield from any call depth, call back into
// the runtime and resume other coroutines (nested turns).
//
// Cancellation and exit_now() end the body by a jump back to the thread's entry, not by unwinding:
// frames between the entry and the pending yield are abandoned without running destructors. A body
// that may be cancelled, destroyed while suspended, or that calls exit_now() must therefore hold no
// object with a destructor that matters (locks, owned memory, open files) across a yield or at its
// exit_now().
//
// Each coroutine keeps a record in the work clock it was given, so a running clock charges host work to
// whichever side holds the turn.
#include "tallow/perf.h"

#include <condition_variable>
#include <csetjmp>
#include <functional>
#include <mutex>
#include <thread>

class Coro {
public:
    explicit Coro(tallow::perf::WorkClock& clock);
    // Cancels a coroutine that is started and not finished, then joins its thread. Not from inside the
    // body, and not while the body holds the turn.
    ~Coro();
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;

    // Stores the body and starts the thread, which waits for the first resume; the body does not run
    // yet. A start while the previous thread is still held ends the process. When the thread cannot be
    // created the std::system_error reaches the caller and the coroutine counts as started and
    // finished, so a later resume returns at once.
    void start(std::function<void()> body);

    // Hands the turn to the body and blocks until it yields or finishes. No effect unless started and
    // not finished. From the resumer's thread (the main thread or another coroutine's body).
    void resume();

    // From the body only: hands the turn back and blocks until the next resume. Does not return when
    // the coroutine was cancelled meanwhile; the body then ends there.
    void yield();

    // From the body only: ends the body at once; the coroutine finishes as if the body had returned.
    [[noreturn]] void exit_now();

    // Ends a started, unfinished coroutine from the resumer's side: its pending yield does not return.
    // A coroutine cancelled before its first resume never runs its body.
    void cancel();

    // Read by callers; a coroutine is live while started and not finished. Written only by the side that
    // holds the turn (or, for a thread that failed to start, by start()).
    bool started = false;
    bool finished = false;

private:
    void run();
    [[noreturn]] void jumpToExit();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool turn_ = false; // true: the body may run; false: the resumer may run
    bool cancel_requested_ = false;
    std::jmp_buf exit_point_;
    std::function<void()> body_;
    tallow::perf::WorkClock* clock_;
    tallow::perf::WorkClock::Thread own_;
};
