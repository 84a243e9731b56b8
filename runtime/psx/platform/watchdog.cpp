#include "psx/platform/watchdog.h"

#include "psx/config/config.h"
#include "psx/platform/watchdog_posix.h"
#include "tallow/log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace psx::platform {
namespace {

// The signal handlers read this record on whichever thread a signal reaches, so every field is a
// lock-free atomic: a handler never takes a lock and never sees a torn value.
struct Record {
    std::atomic<int> timeout{0};
    std::atomic<int> grace{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> suspended{false};
    std::atomic<bool> interrupt_seen{false};
    // Exit status of the latest report begun, 0 when none: a report that stalls (a write to a pipe
    // nobody reads, a backtrace that cannot finish) is ended by its deadline alarm with the status it was
    // going to give, where the process would otherwise hang for good.
    std::atomic<int> reporting{0};
    std::atomic<const volatile std::uint32_t*> guest_pc{nullptr};
    std::atomic<const std::uint32_t*> guest_registers{nullptr};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<const volatile std::uint32_t*>::is_always_lock_free);

Record g_record;

constexpr int kBootGraceFloor = 45;
constexpr unsigned kReportDeadlineSeconds = 10;

template <std::size_t N>
void writeText(const char (&text)[N]) {
    watchdog_host::writeError(text, N - 1);
}

// Starts a report and its deadline. A fault of another signal, or an interrupt, that arrives during a
// report writes its own report in its turn (the fault and alarm handlers do not guard re-entry; the
// interrupt report does, and a second interrupt ends the process at once); the deadline then ends the
// process with the status of the report begun last.
void beginReport(int status) {
    g_record.reporting = status;
    watchdog_host::arm(kReportDeadlineSeconds);
}

void restartCountdown() {
    int seconds = g_record.ready.load() ? g_record.timeout.load() : g_record.grace.load();
    watchdog_host::arm(static_cast<unsigned>(seconds));
}

void putHex(char* at, std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        at[i] = kDigits[value & 0xF];
        value >>= 4;
    }
}

void writeGuestPosition() {
    const volatile std::uint32_t* pc = g_record.guest_pc.load();
    const std::uint32_t* registers = g_record.guest_registers.load();
    if (pc == nullptr || registers == nullptr) return;
    char line[] = "[watchdog] guest pc=00000000 ra=00000000 sp=00000000\n";
    putHex(line + 20, *pc);
    putHex(line + 32, registers[31]);
    putHex(line + 44, registers[29]);
    watchdog_host::writeError(line, sizeof(line) - 1);
}

void reportExpired() {
    // The deadline alarm of a stalled report lands here too.
    if (int status = g_record.reporting.load(); status != 0) _Exit(status);
    beginReport(134);
    writeText("\n[watchdog] STUCK: no frame presented within the timeout — backtrace:\n");
    if (!g_record.ready.load())
        writeText("[watchdog] (tripped before the main presenter became ready — likely cold GPU "
                  "initialization, not a hang; re-run, or raise ZENTRIX_WATCHDOG_BOOT)\n");
    writeGuestPosition();
    watchdog_host::writeBacktrace();
    _Exit(134);
}

void reportFault(const char* line, std::size_t size) {
    beginReport(139);
    writeText("\n[watchdog] FAULT: backtrace:\n");
    watchdog_host::writeError(line, size);
    watchdog_host::writeBacktrace();
    _Exit(139);
}

void reportInterrupt() {
    if (g_record.interrupt_seen.exchange(true)) _Exit(130);
    beginReport(130);
    writeText("\n[watchdog] INTERRUPT (SIGINT/SIGTERM) — where it was stuck:\n");
    writeGuestPosition();
    watchdog_host::writeBacktrace();
    _Exit(130);
}

// The settings are longs; one past int's range would otherwise wrap, into a short time-out or into one
// of 0 or less that leaves the watchdog unarmed.
int toSeconds(long value) {
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

} // namespace

void Watchdog::catchInterrupts() {
    // No report yet: there is no run to say anything about until a Watchdog exists.
    watchdog_host::installInterrupt(nullptr);
}

Watchdog::Watchdog() {
    g_record.timeout = 0;
    g_record.grace = 0;
    g_record.armed = false;
    g_record.ready = false;
    g_record.suspended = false;
    g_record.interrupt_seen = false;
    g_record.reporting = 0;

    watchdog_host::install({.expired = reportExpired, .fault = reportFault, .interrupt = reportInterrupt});

    int timeout = toSeconds(psx::config::watchdog_seconds());
    if (timeout <= 0) return;
    int boot = toSeconds(psx::config::watchdog_boot_seconds());
    int grace = boot >= 0 ? boot : std::max(timeout, kBootGraceFloor);
    g_record.timeout = timeout;
    g_record.grace = grace;
    g_record.armed = true;
    watchdog_host::arm(static_cast<unsigned>(grace));
    tallow::info("watchdog",
                 "armed: {}s frame-progress timeout ({}s grace until the main presenter is ready)", timeout,
                 grace);
}

Watchdog::~Watchdog() {
    disable();
}

void Watchdog::progress() {
    if (g_record.armed.load() && !g_record.suspended.load()) restartCountdown();
}

void Watchdog::mainPresentComplete() {
    if (!g_record.armed.load() || g_record.suspended.load()) return;
    g_record.ready = true;
    watchdog_host::arm(static_cast<unsigned>(g_record.timeout.load()));
}

void Watchdog::suspend() {
    g_record.suspended = true;
    if (g_record.armed.load()) watchdog_host::arm(0);
}

void Watchdog::resume() {
    g_record.suspended = false;
    if (g_record.armed.load()) restartCountdown();
}

bool Watchdog::suspended() {
    return g_record.suspended.load();
}

void Watchdog::disable() {
    g_record.armed = false;
    watchdog_host::arm(0);
}

bool Watchdog::armed() {
    return g_record.armed.load();
}

void Watchdog::watchGuest(const volatile std::uint32_t* pc, const std::uint32_t* registers) {
    // Registers first: a handler that sees the pc set also sees the registers.
    g_record.guest_registers = registers;
    g_record.guest_pc = pc;
}

void Watchdog::forgetGuest(const volatile std::uint32_t* pc) {
    const volatile std::uint32_t* expected = pc;
    if (g_record.guest_pc.compare_exchange_strong(expected, nullptr)) g_record.guest_registers = nullptr;
}

} // namespace psx::platform
