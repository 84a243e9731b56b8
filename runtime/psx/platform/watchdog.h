#pragma once
// Ends a run that stopped presenting frames, and reports SIGSEGV, SIGBUS, SIGABRT and interrupts, on
// standard error with lines beginning "[watchdog]" and a backtrace. Exit statuses: 139 SIGSEGV, SIGBUS or
// SIGABRT, 134 no frame presented within the time-out, 130 SIGINT or SIGTERM.
//
// The state is process-wide (there is one alarm per process): construct one Watchdog at start-up; the
// static members act on that state. Handlers stay installed after destruction.
#include <cstdint>

namespace psx::platform {

class Watchdog {
public:
    // SIGINT and SIGTERM end the process with 130 from here on: quietly until a Watchdog is made, with the
    // interrupt report from then on (also after it is gone). The first thing a program does, so that no
    // library claims the two signals first.
    static void catchInterrupts();

    // Installs the handlers and reads ZENTRIX_WATCHDOG; under a positive time-out, also reads
    // ZENTRIX_WATCHDOG_BOOT and arms the boot grace.
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A frame was presented: restarts the countdown (the grace until the main presenter is ready).
    static void progress();
    // The main presenter has shown its first frame: from now on the time-out applies. Ignored while
    // suspended.
    static void mainPresentComplete();
    // Waits that must not trip the alarm (debug pause, input prompt, a form) are bracketed by these;
    // resume restarts a full countdown.
    static void suspend();
    static void resume();
    static bool suspended();
    static void disable();
    static bool armed();

    // Where the guest pc and the 32 general registers live, for the report of a stuck or interrupted
    // run. The pc is read as it is at that moment while the guest may be running.
    static void watchGuest(const volatile std::uint32_t* pc, const std::uint32_t* registers);
    // Forgets the guest position when `pc` is the one remembered, else does nothing.
    static void forgetGuest(const volatile std::uint32_t* pc);
};

// Suspends the watchdog while it lives unless it is suspended already, so that a command run inside the
// debug pause or at a prompt leaves the outer suspension as it found it.
class WatchdogSuspension {
public:
    WatchdogSuspension() : outer_(Watchdog::suspended()) {
        if (!outer_) Watchdog::suspend();
    }
    ~WatchdogSuspension() {
        if (!outer_) Watchdog::resume();
    }
    WatchdogSuspension(const WatchdogSuspension&) = delete;
    WatchdogSuspension& operator=(const WatchdogSuspension&) = delete;

private:
    bool outer_;
};

} // namespace psx::platform
