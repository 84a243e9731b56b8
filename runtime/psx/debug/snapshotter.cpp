/*
 * Decides at each tick whether to save guest memory, and saves it. The first tick loads the
 * schedule and installs the signal handler; from then on the handler's only link to the tick is
 * one atomic flag. A tick that finds a reason goes through capture, which enforces the limit, to
 * writeRam, which other callers use directly and without a limit.
 */
#include "psx/debug/snapshotter.h"

#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <unistd.h>

namespace psx::debug {

namespace {

constexpr const char* kSnapshotterChannel = "snap";

// Set by the handler, taken by a tick. An async-signal-safe store needs a lock-free atomic (a plain int
// written from a handler is a data race the compiler may fold away).
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSnapshotSignal(int) {
    signalled.store(1, std::memory_order_relaxed);
}

void installSignalHandler() {
    // The static initialiser runs once per process, so later Snapshotters reuse the outcome, and a
    // failed installation is not tried again.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = onSnapshotSignal;
        sigemptyset(&action.sa_mask);
        // Lets system calls that the signal interrupts resume where the system supports it,
        // instead of failing with EINTR in unrelated code.
        action.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR1, &action, nullptr) != 0) {
            tallow::error(kSnapshotterChannel, "SIGUSR1 handler not installed; snapshots on the signal are off");
            return false;
        }
        return true;
    }();
    (void)installed;
}

} // namespace

void Snapshotter::requestFromSignal() {
    onSnapshotSignal(SIGUSR1);
}

void Snapshotter::configure() {
    configured = true;
    psx::config::SnapshotSchedule schedule = psx::config::snapshot_schedule();
    frames = std::move(schedule.frames);
    // tick looks fields up by binary search, which needs ascending order.
    std::sort(frames.begin(), frames.end());
    every = schedule.every;
    max = schedule.max;
    installSignalHandler();
    tallow::debug(kSnapshotterChannel, "scheduled {} frame(s), every={}, max={} (kill -USR1 {})", frames.size(), every,
                  max, static_cast<long>(::getpid()));
}

void Snapshotter::tick(const Core& core, unsigned field) {
    if (!configured) configure();
    // Reading and clearing in one step loses no signal that arrives in between; several signals
    // before a tick still yield one snapshot.
    if (signalled.exchange(0, std::memory_order_relaxed) != 0) {
        capture(core, field, "SIGUSR1");
    } else if (every > 0 && field % every == 0) {
        capture(core, field, "scheduled");
    } else if (std::binary_search(frames.begin(), frames.end(), field)) {
        capture(core, field, "scheduled");
    }
}

void Snapshotter::capture(const Core& core, unsigned field, const char* reason) {
    // Snapshots asked for by signal count towards the limit too, and a limit of 0 refuses them
    // all.
    if (written >= max) {
        tallow::warn(kSnapshotterChannel, "ZENTRIX_SNAP_MAX={} reached; frame {} ({}) not written", max, field, reason);
        return;
    }
    // Only a complete pair counts, so a failed write uses up none of the limit.
    if (writeRam(core, "scratch/raw/snap_" + std::to_string(field) + ".bin")) ++written;
}

bool Snapshotter::writeRam(const Core& core, const std::string& path) {
    std::string error;
    if (Fs::writeFile(path, core.ram, sizeof core.ram, error) &&
        Fs::writeFile(path + ".spad", core.scratch, sizeof core.scratch, error)) {
        tallow::info(kSnapshotterChannel, "guest RAM -> {} (+ .spad)", path);
        return true;
    }
    tallow::error(kSnapshotterChannel, "{}", error);
    return false;
}

} // namespace psx::debug
