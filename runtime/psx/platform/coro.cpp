#include "psx/platform/coro.h"

#include "psx/platform/watchdog_posix.h"

#include <exception>
#include <system_error>

// Locks here live in their own blocks and end before any jump to the exit point: longjmp must cross no
// frame holding an object with a destructor, and the hand-off mutex is never left locked behind it.

Coro::Coro(tallow::perf::WorkClock& clock) : clock_(&clock) {}

Coro::~Coro() {
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
    own_.counter.reset();
}

void Coro::start(std::function<void()> body) {
    if (thread_.joinable()) std::terminate();
    body_ = std::move(body);
    turn_ = false;
    cancel_requested_ = false;
    finished = false;
    started = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        // There is no body to hand the turn to: a resume must not wait for one.
        finished = true;
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

void Coro::run() {
    // A guest running deep on this thread must still be able to report a stack overflow.
    psx::platform::watchdog_host::ensureSignalStack();
    bool cancelled;
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return turn_; });
        cancelled = cancel_requested_;
    }
    clock_->enter(&own_);
    // Cancelled before its first turn: the body never starts.
    if (!cancelled) {
        if (setjmp(exit_point_) == 0) body_();
    }
    clock_->leave();
    {
        std::lock_guard lock(mutex_);
        finished = true;
        turn_ = false;
    }
    condition_.notify_all();
}

void Coro::resume() {
    if (!started || finished) return;
    tallow::perf::WorkClock::Thread* record = clock_->leave();
    {
        std::lock_guard lock(mutex_);
        turn_ = true;
    }
    condition_.notify_all();
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return !turn_; });
    }
    clock_->enter(record);
}

void Coro::yield() {
    clock_->leave();
    {
        std::lock_guard lock(mutex_);
        turn_ = false;
    }
    condition_.notify_all();
    bool cancelled;
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return turn_; });
        cancelled = cancel_requested_;
    }
    clock_->enter(&own_);
    if (cancelled) jumpToExit();
}

void Coro::exit_now() {
    jumpToExit();
}

void Coro::jumpToExit() {
    std::longjmp(exit_point_, 1);
}

void Coro::cancel() {
    if (!started || finished) return;
    {
        std::lock_guard lock(mutex_);
        cancel_requested_ = true;
    }
    resume();
}
