#include "psx/frame/run_budget.h"

#include "psx/config/config.h"
#include "tallow/log.h"

namespace psx::host {

RunBudget RunBudget::decide(const RunBudgetInputs& inputs) {
    RunBudget budget;
    if (inputs.nativeFrames > 0) {
        budget.limit = static_cast<std::uint64_t>(inputs.nativeFrames);
    } else if (inputs.padReplayOrResume || inputs.debugServer || inputs.repl) {
        budget.limit = 0;
    } else if (inputs.windowShown) {
        budget.limit = 0;
        budget.liftedForWindow = true;
    } else {
        budget.limit = kUnattendedSteps;
    }
    return budget;
}

bool RunBudget::windowUnavailable() {
    if (!liftedForWindow) return false;
    liftedForWindow = false;
    limit = kUnattendedSteps;
    tallow::warn("run", "with no window to show the game in, the run ends after {} display fields, as a hidden run does",
                 limit);
    return true;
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
