#pragma once
// The cap on how many steps the foreground sessions of a process may take: a hidden run that nothing
// attends ends by itself after 120 steps; any attended run (pad replay or resume, debug server, window,
// REPL) is uncapped unless a budget is set explicitly, and an explicit budget wins over everything.
// Nothing runs forever that nobody drives: what was asked for but turns out to drive nothing (a pad
// replay that is refused or has played out, a debug server that cannot listen) stops attending the run,
// and once nothing attends it any more a lifted cap comes back. A window asked for either shows or ends the run.
//
// One per process, made before the first session; `used` runs on across sessions. Main thread only.
#include <cstdint>
#include <string_view>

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

    // What attends the run: each one the settings asked for, until it turns out to drive nothing.
    struct Attendance {
        bool padReplay = false;
        bool debugServer = false;
        bool window = false;
        bool repl = false;
    };

    std::uint64_t limit = 0; // 0: uncapped (a limit set explicitly stays whatever attends the run)
    std::uint64_t used = 0;
    Attendance attendance;

    // The rule over the process's settings; logs the outcome.
    static RunBudget fromConfig(const psx::config::Config& config);
    // The same rule as a pure function.
    static RunBudget decide(const RunBudgetInputs& inputs);

    // Something asked for drives nothing after all. When nothing attends the run any more, a cap lifted
    // for it comes back, as for a hidden run, with one warning. Each returns whether the limit changed.
    // The pad replay or resume was refused.
    bool replayRefused();
    // The pad replay or resume has played out: its last frame was delivered.
    bool replayEnded();
    // The debug server could not listen.
    bool debugServerUnavailable();

    // Whether anything still attends the run, whatever the limit.
    bool attended() const {
        return attendance.padReplay || attendance.debugServer || attendance.window || attendance.repl;
    }

    // limit - 1 < used in unsigned arithmetic: never for a limit of 0.
    bool reached() const { return limit - 1 < used; }

private:
    bool stopAttending(bool& source, std::string_view why);
};

} // namespace psx::host
