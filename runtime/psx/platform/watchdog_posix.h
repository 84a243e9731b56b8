#pragma once
// The watchdog's operating-system side: signal handlers, the process alarm and output that is safe
// inside a signal handler (write, backtrace, backtrace_symbols_fd and nothing else).
#include <cstddef>

namespace psx::platform::watchdog_host {

// Called from signal handlers; a reporter may end the process itself, and should it return, its handler
// ends it (alarm 134, fault 139, interrupt 130).
struct Reporters {
    void (*expired)();                                 // SIGALRM: the alarm ran out
    void (*fault)(const char* line, std::size_t size); // SIGSEGV, SIGABRT, SIGBUS: "[watchdog] signal = NN\n"
    void (*interrupt)();                               // SIGINT, SIGTERM
};

// Installs the handlers for SIGSEGV, SIGABRT, SIGBUS (fault), SIGINT, SIGTERM (interrupt) and SIGALRM
// (expired). Every handler runs on the thread's alternate signal stack where it has one, so a runaway
// recursion still reports; the installing thread gets one here, and other threads that may overflow
// should call ensureSignalStack().
// The unwinder is loaded here, outside any handler, by one warm-up backtrace.
void install(const Reporters& reporters);

// Installs only the SIGINT and SIGTERM handler, reporting through `interrupt` (which may be null: the
// process then ends with 130 at once). For the start of a process, before anything else may claim the
// two signals.
void installInterrupt(void (*interrupt)());

// Replaces the pending process alarm with one of `seconds` whole seconds; 0 cancels it.
void arm(unsigned seconds);

// One write of the bytes to standard error.
void writeError(const char* text, std::size_t size);

// Writes up to 64 return addresses of the calling thread to standard error, symbolised, one per line.
void writeBacktrace();

// Gives the calling thread an alternate signal stack unless it already has one. The stack is released
// when the thread ends.
void ensureSignalStack();

} // namespace psx::platform::watchdog_host
