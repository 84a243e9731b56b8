// The music machine's CD steps: which calls are served, what is checked, and what the native library did.
#include "media_fixture.h"

#include "media/music_cd.h"

#include "log_capture.h"

#include "tallow/log.h"

namespace zentrix::test::media {
namespace {

using namespace psx::cpu;
namespace music_cd = kr::music_cd;

// Counts runs of the game's own CdSync rather than failing at once, so a test can check that both
// a served and a declined call leave it at 0. SetUp clears it because it outlives the fixture.
int g_ownSyncRuns = 0;
unsigned ownSyncMustNotRun(Core*) {
    ++g_ownSyncRuns;
    return 0;
}

class MusicCdTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        g_ownSyncRuns = 0;
    }
    // Sets the registers as a guest call would leave them at the leaf's entry. The 0xDEAD in v0 is
    // a marker: a declined call must leave it in place, and a served call must replace it.
    void leafCall(std::uint32_t ra, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2 = 0) {
        core().regs.r[kRa] = ra;
        core().regs.r[kA0] = a0;
        core().regs.r[kA1] = a1;
        core().regs.r[kA2] = a2;
        core().regs.r[kV0] = 0xDEAD;
    }
};

TEST_F(MusicCdTest, StepsAreFoundByTheirReturnEdges) {
    for (std::uint32_t i = 0; i < music_cd::kStepCount; ++i) {
        const music_cd::Step& step = music_cd::kSteps[i];
        // A MIPS jal returns past its delay slot, so the edge is the call's address plus 8: the
        // call at 0x80016B74 returns to 0x80016B7C.
        EXPECT_EQ(step.syncEdge, step.syncCall + 8);
        EXPECT_EQ(step.commandEdge, step.commandCall + 8);
        EXPECT_EQ(music_cd::stepForSyncReturn(step.syncEdge), &step);
        EXPECT_EQ(music_cd::stepForCommandReturn(step.commandEdge), &step);
        // The two kinds of edge are looked up apart, so a CdControl return address never finds a
        // step for CdSync.
        EXPECT_EQ(music_cd::stepForSyncReturn(step.commandEdge), nullptr);
    }
    EXPECT_EQ(music_cd::stepForSyncReturn(0x80016B7C), &music_cd::kSteps[2]);
    EXPECT_EQ(music_cd::stepForCommandReturn(0x80016EC4), nullptr);
}

TEST_F(MusicCdTest, ServesAStepsCdSyncWithTheLibrarysResponse) {
    game().stockCd.response.bytes = {0x22, 1, 2, 3, 4, 5, 6, 7};
    // The tally outlives a single test, so the checks compare against this copy and not against
    // absolute counts.
    const auto tally = music_cd::g_tally;
    tallow::enable_channel("kr-music-cd", true);
    LogCapture log;
    leafCall(0x80016B7C, 1, 0x80139554);
    EXPECT_TRUE(music_cd::serveCdSync(&core(), stockSync, ownSyncMustNotRun));
    tallow::enable_channel("kr-music-cd", false);
    EXPECT_EQ(reg(kV0), 2u);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(0x80139554 + i), game().stockCd.response.bytes[i]);
    // Slot 0 counts the CdSync calls, declined ones included, and slots 1 to 3 count the served
    // steps by index. Edge 0x80016B7C belongs to step 2, so slot 3 rises and slots 1 and 2 stay.
    EXPECT_EQ(music_cd::g_tally[0], tally[0] + 1);
    EXPECT_EQ(music_cd::g_tally[3], tally[3] + 1);
    EXPECT_EQ(music_cd::g_tally[1] + music_cd::g_tally[2], tally[1] + tally[2]);
    EXPECT_TRUE(log.contains("[kr-music-cd] CdSync 0x800E5D20 served for state 1 (0x80016B58, edge 0x80016B7C) -> "
                             "CdlComplete"));
    EXPECT_TRUE(log.contains("published status 0x22 (shell-open bit clear)"));
    EXPECT_EQ(g_ownSyncRuns, 0);
}

TEST_F(MusicCdTest, DeclinesACdSyncFromAnyOtherEdge) {
    const auto tally = music_cd::g_tally;
    leafCall(0x80013AF0, 1, 0x80139554);
    EXPECT_FALSE(music_cd::serveCdSync(&core(), stockSync, ownSyncMustNotRun));
    // Declining changes neither v0 nor the step counts' owner: the false result leaves it to the
    // caller to run the game's own routine.
    EXPECT_EQ(reg(kV0), 0xDEADu);
    EXPECT_EQ(music_cd::g_tally[0], tally[0] + 1);
    EXPECT_EQ(g_ownSyncRuns, 0);
    leafCall(0x80016EC4, 14, 0x801FFE10, 0x80139554);
    EXPECT_FALSE(music_cd::serveCdControl(&core(), stockControl));
    EXPECT_EQ(music_cd::g_tally[4], tally[4] + 1);
    EXPECT_EQ(reg(kV0), 0xDEADu);
}

TEST_F(MusicCdTest, ServesEachStepsCommandThroughTheNativeLibrary) {
    // SeekL to 00:02:10 (LBA 10), the filter file 1 channel 3, then ReadS at the sought position.
    setByte(0x80139514, 0x00);
    setByte(0x80139515, 0x02);
    // The position bytes are BCD, so 0x10 is frame 10 and not 16: 2 * 75 + 10 - 150 = 10, the
    // position checked at the end.
    setByte(0x80139516, 0x10);
    setByte(0x80175EE8, 1);
    setByte(0x80175EE9, 3);
    struct Case {
        std::size_t step;
        std::uint32_t command;
    };
    // The word stays at 5 for all three commands, though two of them belong to states 6 and 1.
    // Steps are chosen by return address, so those are served as well.
    setWord(music_cd::kMachineState, 5);
    tallow::enable_channel("kr-music-cd", true);
    LogCapture log(tallow::Level::debug);
    // The seek comes before the read because the read starts at the sought position.
    for (const Case c : {Case{1, 0x15}, Case{0, 0x0D}, Case{2, 0x1B}}) {
        const music_cd::Step& step = music_cd::kSteps[c.step];
        SCOPED_TRACE(step.state);
        const auto tally = music_cd::g_tally;
        // The upper bits of a0 are filled on purpose. The command is taken from the low byte, so
        // 0xFF15 is served and logged as 0x15.
        leafCall(step.commandEdge, 0xFF00 | c.command, step.parameter, step.result);
        EXPECT_TRUE(music_cd::serveCdControl(&core(), stockControl));
        EXPECT_EQ(reg(kV0), 1u);
        EXPECT_EQ(music_cd::g_tally[4], tally[4] + 1);
        EXPECT_EQ(music_cd::g_tally[5 + c.step], tally[5 + c.step] + 1);
    }
    tallow::enable_channel("kr-music-cd", false);
    EXPECT_EQ(log.count("[kr-music-cd] CdControl 0x800E5D90 served for state 5 (0x80016DAC, edge 0x80016DF0): "
                        "command 0x15 parameter 0x80139514 result 0x00000000 accepted; machine-state word 0x80139530 "
                        "is 5, this step is "),
              1u);
    EXPECT_EQ(game().stockCd.position, 10);
    EXPECT_EQ(game().cdController.filterFile, 1);
    EXPECT_EQ(game().cdController.filterChannel, 3);
    EXPECT_EQ(game().stockCd.streamActive, 1u);
    EXPECT_EQ(game().cdController.continuousRead, 1u);
}

TEST_F(MusicCdTest, RefusesArgumentsTheGameNeverPasses) {
    struct Case {
        const char* what;
        bool sync;
        std::uint32_t ra, a0, a1, a2;
        const char* message;
    };
    // Each row uses the edge of a real step and spoils one argument, since an unknown edge would
    // be declined instead of refused. The messages are regular expressions, hence the escaped
    // parentheses. The two command rows make the same call and match different parts of its
    // message.
    const Case cases[] = {
        {"sync result", true, 0x80016E48, 1, 0x80139554, 0,
         "the result argument is not the image's literal. State 6 \\(handler 0x80016E34, selected through the jump "
         "table at 0x800F1AB0\\) calls this leaf at 0x800E5D20 with command 0x0D, parameter 0x80175EE8, result "
         "0x00000000; the call carried 0x80139554"},
        {"sync mode", true, 0x80016DC0, 0, 0, 0, "the noblock argument is not the image's 1. State 5"},
        {"command", false, 0x80016DF0, 0x16, 0x80139514, 0, "the command is not the one this step issues. State 5 "
                                                              "\\(handler 0x80016DAC"},
        {"command value", false, 0x80016DF0, 0x16, 0x80139514, 0, "the call carried 0x00000016"},
        {"parameter", false, 0x80016BAC, 0x1B, 0x80139514, 0x80139554,
         "the parameter is not the image's literal. State 1"},
        {"result", false, 0x80016E64, 0x0D, 0x80175EE8, 0x80139554, "the result address is not the image's literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        leafCall(c.ra, c.a0, c.a1, c.a2);
        if (c.sync)
            EXPECT_DEATH(music_cd::serveCdSync(&core(), stockSync, ownSyncMustNotRun), c.message);
        else
            EXPECT_DEATH(music_cd::serveCdControl(&core(), stockControl), c.message);
    }
}

TEST_F(MusicCdTest, RefusesAnAnswerTheHandlerCannotAdvanceOnAndMissingOwners) {
    // A CdSync answer of 1 at a known edge stops the run, because a handler that branches on 2
    // would not advance on it.
    leafCall(0x80016E48, 1, 0);
    EXPECT_DEATH(music_cd::serveCdSync(&core(), syncAnsweringReady, ownSyncMustNotRun),
                 "the stock-Sony CdSync owner answered 1 for state 6 at edge 0x80016E48, but every measured handler "
                 "of this state machine branches on 2");
    setWord(music_cd::kMachineState, 5);
    leafCall(0x80016DF0, 0x15, 0x80139514, 0);
    EXPECT_DEATH(music_cd::serveCdControl(&core(), controlRefusing),
                 "the stock-Sony CdControl owner refused command 0x15 for state 5 at edge 0x80016DF0; .* would stay "
                 "at 5");
    // The registers still hold a CdControl edge, which CdSync would decline. That this call dies
    // shows the missing owner is refused even for a call that no step claims.
    EXPECT_DEATH(music_cd::serveCdSync(&core(), nullptr, ownSyncMustNotRun),
                 "XA/BGM CD step owner is missing its CdSync owner");
    EXPECT_DEATH(music_cd::serveCdSync(&core(), stockSync, nullptr),
                 "XA/BGM CD step owner is missing its original CdSync owner");
    EXPECT_DEATH(music_cd::serveCdControl(&core(), nullptr), "XA/BGM CD step owner is missing its CdControl owner");
    EXPECT_DEATH(music_cd::serveCdControl(nullptr, stockControl), "XA/BGM CD step owner received a null Core");
}

} // namespace
} // namespace zentrix::test::media
