// The title's debug menu through the runtime's menu: the warp tree from the game's checkpoint table as it
// stands at each request, its refusal outside a stage, the arming of the stage warp, and "coop-life".
#include "debug/debug_menu.h"

#include "kr_machine.h"

#include "psx/debug/command_args.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kr::StageWarp;

class KrDebugMenu : public ::testing::Test {
protected:
    std::string run(const char* line) {
        const psx::debug::CommandArgs args(line);
        std::string out;
        const psx::game::TitleDebugMenu* menu = machine.runtime().debugMenu();
        EXPECT_TRUE(menu->run(machine.core(), args, out)) << line;
        return out;
    }
    void w8(std::uint32_t a, std::uint8_t v) { machine.core().mem_w8(a, v, psx::cpu::ExecutableWriteSource::debugger); }
    void w32(std::uint32_t a, std::uint32_t v) {
        machine.core().mem_w32(a, v, psx::cpu::ExecutableWriteSource::debugger);
    }

    zentrix::test::KrMachine machine;
};

TEST_F(KrDebugMenu, TheRuntimesMenuIsTheTitles) {
    EXPECT_NE(dynamic_cast<const kr::DebugMenu*>(machine.runtime().debugMenu()), nullptr);
}

TEST_F(KrDebugMenu, TheWarpTreeFollowsTheCheckpointTableAtEachRequest) {
    // The table's 26 words are 0: every stage, no part.
    std::string expected = "places:";
    for (std::size_t i = 0; i < StageWarp::kStageNames.size(); ++i)
        expected += "\n  " + std::to_string(i) + " " + std::string(StageWarp::kStageNames[i]);
    EXPECT_EQ(run("warp ?"), expected);
    EXPECT_EQ(run("warp 0/0/0"), "refused: no part '0' in Harbour Gate; one of: ");

    const std::uint32_t t = StageWarp::kCheckpointTable;
    w32(t + 0, t - 0x0C); // stage 0 part 0: one checkpoint, up to stage 0 part 1
    w32(t + 4, t - 0x08); // stage 0 part 1: two, up to the table
    w32(t + 8 * 12 + 4, t - 0x10); // stage 12 part 1: one, up to stage 0 part 0
    EXPECT_EQ(run("warp 0/?"), "Harbour Gate:\n  0 part 0\n    0 checkpoint 0\n  1 part 1\n    0 checkpoint 0\n"
                               "    1 checkpoint 1");
    EXPECT_EQ(run("warp 12/?"), "Last Light:\n  0 part 1\n    0 checkpoint 0");
    EXPECT_EQ(run("warp 0/part 1"), "refused: Harbour Gate/part 1 is not an arrival; pick its checkpoint, one of: "
                                    "0 checkpoint 0 | 1 checkpoint 1");
    // A stage without parts, as the menu's Go row sends it and as typed.
    const struct {
        const char* line;
        const char* reply;
    } withoutParts[] = {
        {"warp 1/0/0", "refused: no part '0' in Salt Flats; one of: "},
        {"warp salt flats/part 0", "refused: no part 'part 0' in Salt Flats; one of: "},
        {"warp 1", "refused: Salt Flats is not an arrival; pick its part, one of: "},
    };
    for (const auto& c : withoutParts)
        EXPECT_EQ(run(c.line), c.reply) << c.line;

    // Outside a stage the arrival is refused before the warp is armed; inside one it is armed.
    EXPECT_EQ(run("warp 0/1/1"), "refused: a warp is legal only while a stage is running");
    EXPECT_FALSE(machine.session().stageWarp.armed());
    w8(StageWarp::kMode, StageWarp::kModeStage);
    EXPECT_EQ(run("warp harbour gate/part 1/checkpoint 1"),
              "ok: warp armed for stage 0 (Harbour Gate) part 1 checkpoint 1");
    ASSERT_TRUE(machine.session().stageWarp.armed());
    EXPECT_EQ(machine.session().stageWarp.arrival().part, 1u);
    EXPECT_EQ(machine.session().stageWarp.arrival().checkpoint, 1u);
    EXPECT_EQ(run("warp 12/0/0"), "ok: warp armed for stage 12 (Last Light) part 1 checkpoint 0");
}

TEST_F(KrDebugMenu, CoopLifeWhilePlayerTwoPlays) {
    kr::coop::Coop& coop = machine.session().coop;
    struct Case {
        kr::coop::Seat seat;
        const char* line;
        const char* reply;
        std::uint8_t life; // player two's life byte afterwards
    } const cases[] = {
        {kr::coop::Seat::none, "coop-life 5", "refused: player 2 is not playing", 0x80},
        {kr::coop::Seat::withdrawn, "coop-life 5", "refused: player 2 is not playing", 0x80},
        {kr::coop::Seat::playing, "coop-life 127", "player 2's life is 127", 0xFF},
        {kr::coop::Seat::playing, "coop-life 128", "refused: life 128 is out of range (0..127)", 0x80},
        {kr::coop::Seat::playing, "coop-life -1", "refused: life -1 is out of range (0..127)", 0x80},
        {kr::coop::Seat::playing, "coop-life", "player 2's life is 0", 0x80},
        {kr::coop::Seat::playing, "coop-life 3 4", "usage: coop-life [life]", 0x80},
    };
    for (const Case& c : cases) {
        coop.enter(c.seat);
        coop.two.body[kr::coop::PlayerTwo::kLife] = 0x80;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(coop.two.body8(kr::coop::PlayerTwo::kLife), c.life) << c.line;
    }
}

} // namespace
