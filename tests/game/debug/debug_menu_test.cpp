// The title's debug menu through the runtime's menu: the warp tree from the game's checkpoint table, its
// refusal outside a stage, the arming of the stage warp, and "coop-life", as a command and as the overlay
// menu's rows.
#include "debug/debug_menu.h"

#include "kr_machine.h"

#include "psx/debug/command_args.h"
#include "tallow/format.h"
#include "ui/title_debug_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST_F(KrDebugMenu, WithTheCheckpointTableNotYetFilledEveryStageIsListedWithoutParts) {
    // The table's 26 words are 0.
    std::string expected = "places:";
    for (std::size_t i = 0; i < StageWarp::kStageNames.size(); ++i)
        expected += "\n  " + std::to_string(i) + " " + std::string(StageWarp::kStageNames[i]);
    EXPECT_EQ(run("warp ?"), expected);
    EXPECT_EQ(run("warp 0/0/0"), "refused: no part '0' in Harbour Gate; one of: ");
}

TEST_F(KrDebugMenu, TheWarpTreeComesFromTheCheckpointTable) {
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

// A part with more checkpoints than one byte holds lists each of them; the arrival names the checkpoint as
// picked (the warp stores its low byte).
TEST_F(KrDebugMenu, APartListsEveryCheckpointOfItsArray) {
    const std::uint32_t t = StageWarp::kCheckpointTable;
    w32(t + 8 * 2, t - 4 * 300); // stage 2 part 0: 300 checkpoints, up to the table
    const std::string tree = run("warp 2/0/?");
    EXPECT_TRUE(tree.ends_with("\n  299 checkpoint 299")) << tree;
    EXPECT_EQ(tree.find("checkpoint 300"), std::string::npos) << tree;
    w8(StageWarp::kMode, StageWarp::kModeStage);
    EXPECT_EQ(run("warp 2/0/299"), "ok: warp armed for stage 2 (Old Quarter) part 0 checkpoint 299");
    EXPECT_EQ(machine.session().stageWarp.arrival().checkpoint, 299u);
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
        {kr::coop::Seat::playing, "coop-life 0", "player 2's life is 0", 0x80},
        {kr::coop::Seat::playing, "coop-life", "usage: coop-life <life>", 0x80},
        {kr::coop::Seat::playing, "coop-life 3 4", "usage: coop-life <life>", 0x80},
    };
    for (const Case& c : cases) {
        coop.enter(c.seat);
        coop.two.body[kr::coop::PlayerTwo::kLife] = 0x80;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(coop.two.body8(kr::coop::PlayerTwo::kLife), c.life) << c.line;
    }
}

// The overlay's debug pane offers "coop-life" as two rows, the life to set and the verb, and runs the verb
// with the life picked.
TEST_F(KrDebugMenu, TheOverlayListsCoopLifeAndRunsItWithThePickedLife) {
    const psx::game::TitleDebugMenu& menu = *machine.runtime().debugMenu();
    std::size_t verb = menu.verbs.size();
    for (std::size_t v = 0; v < menu.verbs.size(); ++v)
        if (menu.verbs[v].name == "coop-life") verb = v;
    ASSERT_LT(verb, menu.verbs.size());
    std::vector<std::string> status;
    psx::ui::TitleDebugRows rows(&machine.game(),
                                 [&status](const std::string& text) { status.push_back(text); });
    const std::string markup = rows.debugMarkup();
    EXPECT_NE(markup.find(tallow::format("adjust=\"debug:{}:0\"><key>life</key><value>0</value>", verb)),
              std::string::npos)
        << markup;
    EXPECT_NE(markup.find(tallow::format("action=\"debug:{}\"><key>Set player 2", verb)), std::string::npos)
        << markup;

    kr::coop::Coop& coop = machine.session().coop;
    coop.two.body[kr::coop::PlayerTwo::kLife] = 0x80;
    EXPECT_FALSE(rows.available(verb));
    rows.run(verb);
    coop.enter(kr::coop::Seat::playing);
    EXPECT_TRUE(rows.available(verb));
    rows.step(verb, 0, 5);
    EXPECT_EQ(rows.valueText(verb, 0), "5");
    rows.run(verb);
    EXPECT_EQ(status, (std::vector<std::string>{"refused: player 2 is not playing", "player 2's life is 5"}));
    EXPECT_EQ(coop.two.body8(kr::coop::PlayerTwo::kLife), 0x85);
}

} // namespace
