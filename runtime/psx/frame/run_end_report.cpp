/*
 * Writes the closing statistics of a finished run by asking the Game's components in turn to
 * report or flush; only the step count comes from the caller.
 */
#include "psx/frame/run_end_report.h"

#include "cpu/executor_ledger.h"
#include "cpu/recomp_executor.h"
#include "psx/config/config.h"
#include "psx/debug/snapshotter.h"
#include "psx/game/game.h"
#include "psx/present/replay_frame.h"
#include "tallow/log.h"

namespace psx {

void RunEndReport::emit(std::uint64_t steps) const {
    Core& core = game.core;
    tallow::info("runtime", "run complete: product_steps={} presentation_fences={}", steps,
                 game.framePresenter.commitCount);
    psx::cpu::logLedger(core.recompExecutor().counters(), "run-end", tallow::Level::info);
    core.guestCallCensus.log("product loop ended");
    game.gpuPerf.report();
    game.framePresenter.reportStability();
    // The runtime may answer null, and then there is no replay to report.
    if (psx::present::ReplayFrame* replay = game.runtime.replayFrame(core)) replay->report();
    game.ownerJournal.flush(core);
    game.audio.reportQueue();
    if (const std::string path = psx::config::ramdump_path(); !path.empty())
        psx::debug::Snapshotter::writeRam(core, path);
    // Runs after the RAM dump, so nothing the title does here can show in it.
    game.runtime.reportRun(core);
}

} // namespace psx
