/*
 * Decides how many steps a run may take and revises that when something expected to drive it falls
 * away. fromConfig gathers the settings and decide applies the rule to them as plain values. The
 * later events all go through stopAttending, which clears one attendance flag and sets the cap
 * once none is left.
 */
#include "psx/frame/run_budget.h"

#include "psx/config/config.h"
#include "tallow/log.h"

namespace psx::host {

RunBudget RunBudget::decide(const RunBudgetInputs& inputs) {
    RunBudget budget;
    budget.attendance = {.padReplay = inputs.padReplayOrResume,
                         .debugServer = inputs.debugServer,
                         .window = inputs.windowShown,
                         .repl = inputs.repl};
    // A negative budget counts as none, so the cast to unsigned sees positive values only.
    if (inputs.nativeFrames > 0) {
        budget.limit = static_cast<std::uint64_t>(inputs.nativeFrames);
    } else {
        budget.limit = budget.attended() ? 0 : kUnattendedSteps;
    }
    return budget;
}

bool RunBudget::stopAttending(bool& source, std::string_view why) {
    // A source already cleared, or never asked for, changes nothing, so a repeated event cannot
    // warn twice.
    if (!source) return false;
    source = false;
    // A limit already set (explicitly, or the cap back) stays; an uncapped run is capped once nothing attends it.
    if (attended() || limit != 0) return false;
    // `used` is not reset, so for a run already past 120 steps reached() is true at once.
    limit = kUnattendedSteps;
    tallow::warn("run", "{}, the run ends after {} display fields, as a hidden run does", why, limit);
    return true;
}

bool RunBudget::replayRefused() {
    return stopAttending(attendance.padReplay, "with its pad replay refused and nothing else to drive it");
}

// Clears the same flag as replayRefused, so only the first of the two has an effect.
bool RunBudget::replayEnded() {
    return stopAttending(attendance.padReplay, "with its pad replay ended and nothing else to drive it");
}

bool RunBudget::debugServerUnavailable() {
    return stopAttending(attendance.debugServer, "with no debug server to drive it");
}

RunBudget RunBudget::fromConfig(const psx::config::Config& config) {
    RunBudgetInputs inputs;
    inputs.nativeFrames = psx::config::native_frames();
    inputs.padReplayOrResume =
        !psx::config::pad_replay_path().empty() || !psx::config::pad_resume_path().empty();
    inputs.debugServer = psx::config::debug_server_port() != 0;
    inputs.windowShown = psx::config::show_window();
    inputs.repl = config.repl;
    const RunBudget budget = decide(inputs);
    if (budget.limit == 0)
        tallow::info("run", "run budget: {} fence step(s)", "uncapped");
    else
        tallow::info("run", "run budget: {} fence step(s)", budget.limit);
    return budget;
}

} // namespace psx::host
