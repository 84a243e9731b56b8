#include "psx/frame/run_end_report.h"

#include "cpu/executor_ledger.h"
#include "cpu/recomp_executor.h"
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
    game.framePresenter.reportStability();
    if (psx::present::ReplayFrame* replay = game.runtime.replayFrame(core)) replay->report();
    // The GPU timing joins this sequence before the journal, and the RAM dump after the sound queue, with
    // the subsystems that own them.
    game.ownerJournal.flush(core);
    game.audio.reportQueue();
    game.runtime.reportRun(core);
}

} // namespace psx
