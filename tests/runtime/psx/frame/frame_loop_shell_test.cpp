// The frame loop shell: preparation (frame driver and VSync boundary required), binding the running
// machine (each machine's sound and movie decoder blocks powered up once), and the one-commit-per-step rule
// with its abort text, driven by a test frame driver that commits as many records as it is told.
#include "psx/frame/frame_loop_shell.h"

#include "emucore/psx/mdec/mdec.h"
#include "emucore/psx/spu/spu.h"
#include "guest_fixture.h"
#include "psx/hle/stock_vsync.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using psx::frame::FrameLoopShell;
using zentrix::test::LogCapture;
using zentrix::test::TestRuntime;

// Commits `commits` frame records per step, as the title's field delivery would, and notes its frames.
struct CommittingDriver : psx::game::FrameDriver {
    Game& game;
    int commits = 1;
    std::vector<unsigned> frames;
    explicit CommittingDriver(Game& g) : game(g) {}
    void stepFrame(Core& core, unsigned frame) override {
        EXPECT_EQ(&core, &game.core);
        frames.push_back(frame);
        game.framePresenter.commitCount += static_cast<std::uint64_t>(commits);
    }
};

class DriverRuntime : public TestRuntime {
public:
    bool withDriver = true;
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        if (!withDriver) return nullptr;
        return std::make_unique<CommittingDriver>(game);
    }
};

const psx::hle::StockVSync kVSync{0x80010100, 0};

class FrameLoopShellTest : public ::testing::Test {
protected:
    std::unique_ptr<Game> makeGame(bool bindVSync = true) {
        auto game = std::make_unique<Game>(runtime);
        if (bindVSync) kVSync.bind(*game);
        return game;
    }
    static CommittingDriver& driver(Game& game) { return static_cast<CommittingDriver&>(*game.frameDriver); }
    DriverRuntime runtime;
    FrameLoopShell shell;
};

TEST_F(FrameLoopShellTest, PrepareRequiresADriverAndTheVSyncBoundary) {
    auto game = makeGame();
    EXPECT_FALSE(game->productFrameLoopPrepared);
    EXPECT_EQ(&shell.prepareProduct(*game), game->frameDriver.get());
    EXPECT_TRUE(game->productFrameLoopPrepared);

    auto noVSync = makeGame(false);
    EXPECT_DEATH(shell.prepareProduct(*noVSync), "no measured VSync address; refusing guest execution");
    EXPECT_FALSE(noVSync->productFrameLoopPrepared);
    runtime.withDriver = false;
    auto noDriver = makeGame();
    EXPECT_DEATH(shell.prepareProduct(*noDriver), "the title runtime installed no FrameDriver");
}

TEST_F(FrameLoopShellTest, OneCommitPerStepPasses) {
    auto game = makeGame();
    shell.prepareProduct(*game);
    // Every step asks the presenter for its shots; with no present image the listed one is refused.
    game->presenter.presentShotFrames = {0};
    LogCapture log;
    for (unsigned frame = 1; frame <= 3; ++frame)
        shell.step(game->core, frame);
    EXPECT_EQ(driver(*game).frames, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(game->framePresenter.commitCount, 3u);
    EXPECT_EQ(log.count("[present_shot:warn] no present image yet, nothing captured for "
                        "scratch/screenshots/present_0.png"),
              3u);
    EXPECT_EQ(shell.boundCore(), &game->core);
}

TEST_F(FrameLoopShellTest, AnyOtherAdvanceAbortsWithTheContractText) {
    auto game = makeGame();
    shell.prepareProduct(*game);
    shell.step(game->core, 1);
    driver(*game).commits = 0;
    EXPECT_DEATH(shell.step(game->core, 7),
                 "FrameDriver violated the native frame contract at frame 7: presentation fence advanced 0 "
                 "time\\(s\\), expected exactly 1");
    driver(*game).commits = 2;
    EXPECT_DEATH(shell.step(game->core, 8), "at frame 8: presentation fence advanced 2 time\\(s\\)");
    // A fence that goes backwards reads as the unsigned difference.
    driver(*game).commits = -1;
    EXPECT_DEATH(shell.step(game->core, 9), "advanced 18446744073709551615 time\\(s\\)");
}

TEST_F(FrameLoopShellTest, UnpreparedOrGamelessStepsAbort) {
    auto game = makeGame();
    EXPECT_DEATH(shell.step(game->core, 1),
                 "product frame step ran before FrameLoopShell::prepareProduct; title overrides may have "
                 "displaced the mandatory VSync trap");
    TestRuntime plain;
    Core loose(plain);
    EXPECT_DEATH(shell.step(loose, 1), "frame step has no bound Game");
    // A machine without a Game has only its GTE to make current, and binding it does no more.
    shell.bindRunningCore(loose);
    EXPECT_EQ(shell.boundCore(), &loose);
    shell.forgetCore(loose);
}

TEST_F(FrameLoopShellTest, AlternatingMachinesRebindOnEverySwitch) {
    auto a = makeGame();
    auto b = makeGame();
    shell.prepareProduct(*a);
    shell.prepareProduct(*b);
    shell.bindRunningCore(a->core);
    shell.step(a->core, 1);
    EXPECT_EQ(shell.boundCore(), &a->core);
    EXPECT_EQ(mdec_cur, a->mdecCore.block());
    // Marks in a's blocks that powering them up again would clear.
    mdec_cur->ClockCounter = 1234;
    spu_cur->NoiseDivider = 7;
    shell.step(b->core, 1);
    EXPECT_EQ(shell.boundCore(), &b->core);
    EXPECT_EQ(mdec_cur, b->mdecCore.block()) << "each machine runs on its own decoder block";
    shell.step(a->core, 2);
    EXPECT_EQ(shell.boundCore(), &a->core);
    EXPECT_EQ(mdec_cur, a->mdecCore.block());
    EXPECT_EQ(mdec_cur->ClockCounter, 1234) << "powered up at its first binding only";
    EXPECT_EQ(spu_cur->NoiseDivider, 7u) << "powered up at its first binding only";
    shell.forgetCore(b->core);
    EXPECT_EQ(shell.boundCore(), &a->core) << "only the bound machine is forgotten";
    shell.forgetCore(a->core);
    EXPECT_EQ(shell.boundCore(), nullptr);
}

} // namespace
