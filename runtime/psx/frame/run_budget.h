#pragma once
// The cap on how many steps the foreground sessions of a process may take: a hidden run that nothing
// attends ends by itself after 120 steps; any attended run (pad replay or resume, debug server, window,
// REPL) is uncapped unless a budget is set explicitly, and an explicit budget wins over everything.
// Nothing runs forever that nobody drives: a window asked for but never shown (no display, no GPU
// driver) attends nothing, so a cap lifted for the window alone comes back once that is known. (A debug
// server that cannot listen ends the run before it starts.)
//
// One per process, made before the first session; `used` runs on across sessions. Main thread only.
#include <cstdint>

namespace psx::config {
struct Config;
}

namespace psx::host {

struct RunBudgetInputs {
    std::int64_t nativeFrames = 0; // the explicit budget; 0 or less: none
    bool padReplayOrResume = false;
    bool debugServer = false;
    bool windowShown = false;
    bool repl = false;
};

struct RunBudget {
    static constexpr std::uint64_t kUnattendedSteps = 120;

    std::uint64_t limit = 0; // 0: uncapped
    std::uint64_t used = 0;
    // The cap was lifted only because a window was asked for.
    bool liftedForWindow = false;

    // The rule over the process's settings; logs the outcome.
    static RunBudget fromConfig(const psx::config::Config& config);
    // The same rule as a pure function.
    static RunBudget decide(const RunBudgetInputs& inputs);
    // The window asked for cannot be shown: a cap lifted for it alone comes back, as for a hidden run,
    // with a warning. Whether the limit changed.
    bool windowUnavailable();

    // limit - 1 < used in unsigned arithmetic: never for a limit of 0.
    bool reached() const { return limit - 1 < used; }
};

} // namespace psx::host
