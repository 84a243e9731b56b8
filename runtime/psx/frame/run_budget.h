#pragma once
// The cap on how many steps the foreground sessions of a process may take: a hidden run that nothing
// attends ends by itself after 120 steps; any attended run (pad replay or resume, debug server, window,
// REPL) is uncapped unless a budget is set explicitly, and an explicit budget wins over everything.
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

    // The rule over the process's settings; logs the outcome.
    static RunBudget fromConfig(const psx::config::Config& config);
    // The same rule as a pure function.
    static RunBudget decide(const RunBudgetInputs& inputs);

    // limit - 1 < used in unsigned arithmetic: never for a limit of 0.
    bool reached() const { return limit - 1 < used; }
};

} // namespace psx::host
