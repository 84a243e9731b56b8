#include "psx/platform/watchdog_posix.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

namespace psx::platform::watchdog_host {
namespace {

// Handlers read these asynchronously, so they are plain lock-free atomics; a handler never waits.
std::atomic<void (*)()> g_expired{nullptr};
std::atomic<void (*)(const char*, std::size_t)> g_fault{nullptr};
std::atomic<void (*)()> g_interrupt{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);
static_assert(std::atomic<void (*)(const char*, std::size_t)>::is_always_lock_free);

constexpr int kBacktraceFrames = 64;
// Room for the backtrace, the unwinder and the symboliser on top of the handler itself, also in
// sanitizer builds whose frames are larger.
constexpr std::size_t kSignalStackBytes = 256 * 1024;

// The alternate stack this thread installed itself, released when the thread ends. A stack that was
// already there (a sanitizer's, or the embedding program's) is left alone.
class SignalStack {
public:
    void ensure() {
        if (memory_ != nullptr) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0) return;
        if ((current.ss_flags & SS_DISABLE) == 0) return;
        std::size_t size = std::max<std::size_t>(kSignalStackBytes, static_cast<std::size_t>(SIGSTKSZ));
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = size;
        stack.ss_flags = 0;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(memory, size);
            return;
        }
        memory_ = memory;
        size_ = size;
    }
    ~SignalStack() {
        if (memory_ == nullptr) return;
        stack_t current{};
        // Only take down the stack when it is still the one in use.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(memory_, size_);
    }

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

thread_local SignalStack t_signal_stack;

void onFault(int signal) {
    char line[] = "[watchdog] signal = 00\n";
    static_assert(sizeof(line) - 1 == 23);
    int number = signal % 100;
    line[20] = static_cast<char>('0' + number / 10);
    line[21] = static_cast<char>('0' + number % 10);
    if (auto report = g_fault.load(std::memory_order_acquire)) report(line, sizeof(line) - 1);
    _Exit(139);
}

void onInterrupt(int) {
    if (auto report = g_interrupt.load(std::memory_order_acquire)) report();
    _Exit(130);
}

void onAlarm(int) {
    if (auto report = g_expired.load(std::memory_order_acquire)) report();
    _Exit(134);
}

void handle(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | flags;
    sigaction(signal, &action, nullptr);
}

} // namespace

void install(const Reporters& reporters) {
    // The first backtrace loads the unwinder through the dynamic loader, which allocates and takes the
    // loader's lock; done here once, a handler's backtrace only walks the stack.
    void* warm_up[2];
    backtrace(warm_up, 2);
    ensureSignalStack();

    g_expired.store(reporters.expired, std::memory_order_release);
    g_fault.store(reporters.fault, std::memory_order_release);
    g_interrupt.store(reporters.interrupt, std::memory_order_release);

    handle(SIGSEGV, onFault, 0);
    handle(SIGABRT, onFault, 0);
    handle(SIGBUS, onFault, 0);
    handle(SIGINT, onInterrupt, 0);
    handle(SIGTERM, onInterrupt, 0);
    // Not deferred: a report that stalls re-arms the alarm as its own deadline, and that alarm has to
    // reach the handler it interrupts.
    handle(SIGALRM, onAlarm, SA_NODEFER);
}

void installInterrupt(void (*interrupt)()) {
    g_interrupt.store(interrupt, std::memory_order_release);
    handle(SIGINT, onInterrupt, 0);
    handle(SIGTERM, onInterrupt, 0);
}

void arm(unsigned seconds) {
    alarm(seconds);
}

void writeError(const char* text, std::size_t size) {
    // One write: the report is best effort, a short write is not retried from a handler.
    ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
}

void writeBacktrace() {
    void* frames[kBacktraceFrames];
    int count = backtrace(frames, kBacktraceFrames);
    if (count > 0) backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void ensureSignalStack() {
    t_signal_stack.ensure();
}

} // namespace psx::platform::watchdog_host
