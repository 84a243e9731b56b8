/*
 * Runs one title step between two readings of the frame presenter's commit count and aborts unless
 * they differ by one. prepareProduct has to come first, since step refuses a Game whose flag is
 * not set. Devices are rebound only when the machine differs from bound_, which bindRunningCore
 * sets and forgetCore clears.
 */
#include "psx/frame/frame_loop_shell.h"

#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::frame {

psx::game::FrameDriver& FrameLoopShell::prepareProduct(Game& game) const {
    psx::game::FrameDriver& driver = game.requireFrameDriver();
    game.platformHle.requireNativeFrameLoopContract();
    // Set only after both requirements above have returned, so step's test of this flag vouches
    // for both.
    game.productFrameLoopPrepared = true;
    return driver;
}

void FrameLoopShell::bindRunningCore(Core& core) {
    // The GTE's, the SPU's and the MDEC's states are per machine, and so is the XA stream the SPU's
    // CD-audio input pulls from.
    core.gte.bind();
    if (core.game != nullptr) {
        core.game->spu.bind(core);
        core.game->mdecCore.bind();
        core.game->xa.bindSamplePull();
    }
    bound_ = &core;
}

void FrameLoopShell::forgetCore(const Core& core) {
    // A later machine built at the same address would otherwise compare equal in step and miss its
    // bind.
    if (bound_ == &core) bound_ = nullptr;
}

void FrameLoopShell::step(Core& core, unsigned frame) {
    Game* game = core.game;
    if (game == nullptr) {
        tallow::error("frame-loop", "frame step has no bound Game");
        std::abort();
    }
    if (!game->productFrameLoopPrepared) {
        tallow::error("frame-loop", "product frame step ran before FrameLoopShell::prepareProduct; title "
                                    "overrides may have displaced the mandatory VSync trap");
        std::abort();
    }
    const std::uint64_t fenceBefore = game->framePresenter.commitCount;
    if (bound_ != &core) bindRunningCore(core);
    game->requireFrameDriver().stepFrame(core, frame);
    game->presenter.captureFrame();
    const std::uint64_t advanced = game->framePresenter.commitCount - fenceBefore;
    if (advanced == 1) return;
    tallow::error(
        "frame-loop",
        "FrameDriver violated the native frame contract at frame {}: presentation fence advanced {} "
        "time(s), expected exactly 1",
        frame, advanced);
    std::abort();
}

} // namespace psx::frame
