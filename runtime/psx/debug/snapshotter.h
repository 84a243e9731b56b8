#pragma once
// RAM snapshots at fixed fields of a run, for a developer who wants the guest's memory at a known point
// without a debugger: every N-th field (ZENTRIX_SNAP_EVERY), at listed fields (ZENTRIX_SNAP_AT), or at the
// next field end after the process receives SIGUSR1; at most ZENTRIX_SNAP_MAX of them per Game. Each
// snapshot is main RAM in "scratch/raw/snap_<field>.bin" with the scratchpad beside it (".spad").
//
// A member of every Game, idle until its first tick, which reads the settings once and installs the
// SIGUSR1 handler for the rest of the process. The handler only raises one process-wide flag; the first
// Game to tick afterwards takes it. Game thread only, apart from that handler.
#include <cstdint>
#include <string>
#include <vector>

class Core;

namespace psx::debug {

class Snapshotter {
public:
    // At the end of every field and every title-selector frame; `field` is the session's step count, from
    // 1 (from 0 in the selector). At most one snapshot a field: the signal first, then the "every"
    // schedule, then the list.
    void tick(const Core& core, unsigned field);
    // Main RAM to `path`, then, only when that worked, the scratchpad to `path` + ".spad"; one line on
    // channel "snap" either way. Shared with the console's RAM dump, the pad-frame dumps and the run-end
    // dump.
    static bool writeRam(const Core& core, const std::string& path);
    // What the SIGUSR1 handler does, without the signal (the tests raise SIGUSR1 itself).
    static void requestFromSignal();

    bool configured = false;
    std::vector<std::uint32_t> frames; // ascending
    std::uint32_t every = 0;           // 0: off
    std::uint32_t max = 0;
    std::uint32_t written = 0;

private:
    void configure();
    void capture(const Core& core, unsigned field, const char* reason);
};

} // namespace psx::debug
