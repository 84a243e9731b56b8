#pragma once
// The per-process services every title session borrows: the launch configuration, the render device and
// host input, the host quit flag the window raises, the run budget, the process's one frame-loop shell and
// the start-up save-state flag. The product host owns them for the whole process; sessions only refer to
// them. Main thread only: the window raises the quit flag while the host input is polled, and the session
// takes it between fields (the debug console's own quit flag, raised on its client threads, is the Game's).
#include "psx/frame/frame_loop_shell.h"
#include "psx/frame/run_budget.h"

#include <atomic>

namespace psx::config {
struct Config;
}
namespace psx::render {
class RenderDevice;
}
namespace psx::input {
class HostInput;
}

namespace psx::host {

struct SessionServices {
    const psx::config::Config& config;
    // Null when the process has none (a session built by a test that presents nothing).
    psx::render::RenderDevice* device = nullptr;
    psx::input::HostInput* input = nullptr;
    std::atomic<bool>& quitRequested;
    RunBudget& budget;
    psx::frame::FrameLoopShell shell{};
    // Cleared by the first foreground session to boot, which applies the start-up save state.
    bool loadStatePending = true;
};

} // namespace psx::host
