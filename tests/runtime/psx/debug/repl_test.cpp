// The REPL's step gate over a scripted standard input: the first prompt, the granting verbs, the verbs that
// end the session, help, shared verbs run from the prompt, lines too long for one read, a wait given up
// in the middle of a line, the lines read while the game is paused, and the standard-input reader's wait
// that gives way.
#include "psx/debug/repl.h"

#include "guest_fixture.h"
#include "log_capture.h"
#include "piped_stdin.h"

#include "psx/debug/dbg_server.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using zentrix::test::LogCapture;
using zentrix::test::PipedStdin;

// Standard input as a script; reads behave as fgets does. Past the script the input ends, or, with
// `g_givesUp`, the wait for more is given up, as a close gives up the wait at the prompt.
std::string g_input;
std::size_t g_at = 0;
bool g_givesUp = false;

Repl::Piece scriptedReader(std::span<char> buffer) {
    if (g_at >= g_input.size()) return {.bytes = std::nullopt, .gaveUp = g_givesUp};
    std::size_t n = 0;
    while (n + 1 < buffer.size() && g_at < g_input.size()) {
        const char c = g_input[g_at++];
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return {.bytes = n, .gaveUp = false};
}

class ReplTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.runtime().menu = &menu;
        menu.verb({.name = "jump", .help = "jump somewhere", .parameters = {}, .action = {}});
    }
    // Steps as the title session does until the gate says stop (or a bound); the fields that ran.
    unsigned session(const std::string& input, unsigned bound = 1000, bool givesUp = false) {
        g_input = input;
        g_at = 0;
        g_givesUp = givesUp;
        unsigned frame = 0;
        while (frame < bound && repl.beforeStep(&machine.core(), frame, scriptedReader))
            ++frame;
        return frame;
    }
    std::vector<std::string> prompts(const LogCapture& log) const {
        std::vector<std::string> out;
        for (const std::string& line : log.lines)
            if (const std::size_t at = line.find("frame="); at != std::string::npos) out.push_back(line.substr(at));
        return out;
    }

    zentrix::test::GuestMachine machine;
    psx::game::TitleDebugMenu menu;
    Repl repl;
};

TEST_F(ReplTest, GrantingVerbsRunFieldsAndPromptAgain) {
    LogCapture log;
    EXPECT_EQ(session("step\nstep 0\n\n   \nrun 10\nrun\nrun 0\nstep 2\nquit\n"), 14u);
    EXPECT_EQ(prompts(log), (std::vector<std::string>{"frame=0 ready", "frame=1 ready", "frame=2 ready",
                                                      "frame=12 ready", "frame=12 ready", "frame=14 ready"}));
    EXPECT_EQ(log.count("? run"), 1u);
    EXPECT_LT(repl.stepsLeft, 0);
    EXPECT_FALSE(repl.beforeStep(&machine.core(), 14, scriptedReader)) << "an ended REPL stays ended";
}

TEST_F(ReplTest, QuitEndAndTheEndOfInputEndTheSession) {
    for (const char* input : {"q\n", "quit\n", "end\n", "", "end"}) {
        repl = Repl{};
        EXPECT_EQ(session(input), 0u) << input;
        EXPECT_LT(repl.stepsLeft, 0) << input;
    }
    repl = Repl{};
    EXPECT_EQ(session("step 3\n"), 3u) << "input running out at the next prompt ends it";
}

TEST_F(ReplTest, SharedVerbsAndTheTitlesVerbsRunFromThePrompt) {
    LogCapture log;
    EXPECT_EQ(session("w8 80010000 7\nnope 1\nQ\nstep\n", 1), 1u);
    EXPECT_TRUE(log.contains("[80010000] <- 07"));
    EXPECT_EQ(machine.core().mem_r8(0x80010000), 7u);
    EXPECT_TRUE(log.contains("? nope"));
    EXPECT_TRUE(log.contains("? Q"));
}

TEST_F(ReplTest, HelpListsTheReplVerbsThenTheSharedThenTheTitles) {
    LogCapture log;
    session("help\nq\n");
    std::vector<std::string> rows;
    for (const std::string& line : log.lines)
        if (line.find("   ") != std::string::npos) rows.push_back(line);
    ASSERT_GT(rows.size(), 6u);
    EXPECT_NE(rows[0].find("  run <n>  "), std::string::npos) << rows[0];
    EXPECT_NE(rows[4].find("  help  "), std::string::npos) << rows[4];
    // "q" ends the run (the session below ends at it), and the help says so.
    EXPECT_NE(rows[2].find("  quit | q  "), std::string::npos) << rows[2];
    EXPECT_NE(rows[2].find("  end the run"), std::string::npos) << rows[2];
    EXPECT_NE(rows[5].find("  r <hex> [n]  "), std::string::npos) << rows[5];
    EXPECT_NE(rows.back().find("  jump  "), std::string::npos) << rows.back();
}

// A NUL is a byte of its line like any other: it neither shortens a line nor ends one, and a line that holds
// one runs nothing.
TEST_F(ReplTest, ALineOverTwoHundredFiftyFiveBytesOrWithANulIsDroppedWhole) {
    using namespace std::string_literals;
    struct Case {
        std::string input;
        unsigned fields;
        std::size_t tooLong;
        std::size_t withNul = 0;
    };
    const std::string step255 = "step 2" + std::string(249, ' ');
    const Case cases[] = {
        // The tail past the first read would quit: it never runs.
        {"r" + std::string(254, ' ') + "q\nstep 2\n", 2, 1},
        {std::string(600, 'x') + "\nstep\n", 1, 1},
        {step255 + "\n", 2, 0},
        {step255, 2, 0},
        {step255 + " \nstep\n", 1, 1},
        {std::string(300, 'x'), 0, 1},
        // The tail past a NUL early in an over-long line would run 9 fields.
        {"abc\0"s + std::string(251, 'x') + "run 9\nstep\n", 1, 1},
        // A NUL in an over-long line's tail does not hide its line feed: the next line still runs.
        {std::string(255, 'x') + "ab\0cd\nstep 5\n"s, 5, 1},
        {std::string(255, 'x') + "\0\nstep 5\n"s, 5, 1},
        // A line of 255 bytes with a NUL in it is whole, and refused as one.
        {"step 9\0"s + std::string(248, ' ') + "\nstep 2\n", 2, 0, 1},
        {"step 9\0\nstep 2\n"s, 2, 0, 1},
        {"\0\nstep\n"s, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        repl = Repl{};
        LogCapture log;
        EXPECT_EQ(session(c.input, c.fields + 1), c.fields);
        EXPECT_EQ(log.count("line too long"), c.tooLong);
        EXPECT_EQ(log.count("line holds a NUL byte; dropped whole"), c.withNul);
        EXPECT_EQ(log.count("? "), 0u);
    }
}

// A wait given up (a close, the console's quit) ends the REPL as the end of input does, but a line it cuts
// is no line: nothing of it runs, not even a head of a full read's worth that the end of input completes.
TEST_F(ReplTest, AWaitGivenUpInALineRunsNothingOfIt) {
    const std::string run7 = "run 7 " + std::string(249, 'a');
    struct Case {
        std::string input;
        bool givesUp;
        unsigned fields;
        std::size_t tooLong;
    };
    const Case cases[] = {
        {run7, true, 0, 0},
        {run7, false, 7, 0},
        {"step 2\n" + run7, true, 2, 0},
        {run7 + "a", true, 0, 1},
        {"", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 8) + (c.givesUp ? " given up" : " ended"));
        repl = Repl{};
        LogCapture log;
        EXPECT_EQ(session(c.input, c.fields + 1, c.givesUp), c.fields);
        EXPECT_LT(repl.stepsLeft, 0);
        EXPECT_EQ(log.count("line too long"), c.tooLong);
    }
    // While the game is held too.
    DbgServer& server = machine.core().game->dbgServer;
    server.paused = true;
    server.stepsLeft = 0;
    repl = Repl{};
    g_input = run7;
    g_at = 0;
    g_givesUp = true;
    EXPECT_LT(repl.readWhilePaused(&machine.core(), scriptedReader), 0);
    EXPECT_LT(repl.stepsLeft, 0);
    EXPECT_EQ(server.stepsLeft, 0);
    server.paused = false;
    g_givesUp = false;
}

// While the game is paused one line is run as at the prompt: its quit (or the end of input) ends the REPL,
// its fields are granted on top of those left, anything else runs and grants none.
TEST_F(ReplTest, ALineWhilePausedRunsAsAtThePrompt) {
    struct Case {
        const char* input;
        std::int64_t answer;
        std::int64_t stepsLeft;
    };
    const Case cases[] = {
        {"quit\n", -1, -1}, {"q\n", -1, -1}, {"end\n", -1, -1}, {"", -1, -1},
        {"step 3\n", 3, 5}, {"step\n", 1, 3},   {"run 4\n", 4, 6},  {"run 0\n", 0, 2},
        {"help\n", 0, 2},   {"\n", 0, 2},       {"nope\n", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        repl = Repl{};
        repl.stepsLeft = 2;
        g_input = c.input;
        g_at = 0;
        EXPECT_EQ(repl.readWhilePaused(&machine.core(), scriptedReader), c.answer);
        EXPECT_EQ(repl.stepsLeft, c.stepsLeft);
    }
    repl = Repl{};
    g_input = "w8 80010000 9\n";
    g_at = 0;
    EXPECT_EQ(repl.readWhilePaused(&machine.core(), scriptedReader), 0);
    EXPECT_EQ(machine.core().mem_r8(0x80010000), 9u);
    repl.stepsLeft = -1;
    EXPECT_LT(repl.readWhilePaused(&machine.core(), scriptedReader), 0) << "an ended REPL stays ended";
}

// Fields granted while the game is paused, at the prompt or while it is held, run as steps of the pause;
// while it runs they are the REPL's alone.
TEST_F(ReplTest, FieldsGrantedWhilePausedRunAsStepsOfThePause) {
    DbgServer& server = machine.core().game->dbgServer;
    struct Case {
        const char* input;
        bool paused;
        bool atPrompt;
        std::int32_t steps;
    };
    const Case cases[] = {
        {"step 3\n", true, true, 3},   {"nope\nrun 4\n", true, true, 4}, {"step 3\n", false, true, 0},
        {"step 3\n", true, false, 3},  {"help\n", true, false, 0},       {"quit\n", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.atPrompt ? " at the prompt" : " while held"));
        repl = Repl{};
        server.paused = c.paused;
        server.stepsLeft = 0;
        g_input = c.input;
        g_at = 0;
        if (c.atPrompt)
            EXPECT_TRUE(repl.beforeStep(&machine.core(), 0, scriptedReader));
        else
            repl.readWhilePaused(&machine.core(), scriptedReader);
        EXPECT_EQ(server.stepsLeft, c.steps);
        EXPECT_EQ(server.paused, c.paused);
    }
    server.paused = false;
    server.stepsLeft = 0;
}

// A line is waiting only once it is whole; the wait for one gives way when its idle turn says so, losing
// nothing of what came, and says that it gave way; the end of input ends it, with no give-up.
TEST(ReplStdin, ALineIsWaitingOnceWholeAndTheWaitGivesWay) {
    PipedStdin in;
    std::array<char, Repl::kLineBytes> line{};
    EXPECT_FALSE(Repl::stdinLineWaiting());
    ASSERT_TRUE(in.write("step 2\nqu"));
    EXPECT_TRUE(Repl::stdinLineWaiting());
    ASSERT_TRUE(Repl::waitStdinLine(line, [] { return true; }).bytes);
    EXPECT_STREQ(line.data(), "step 2\n");
    EXPECT_FALSE(Repl::stdinLineWaiting()) << "half a line is not a line";
    int turns = 0;
    const Repl::Piece gaveWay = Repl::waitStdinLine(line, [&turns] { return ++turns == 3; });
    EXPECT_FALSE(gaveWay.bytes);
    EXPECT_TRUE(gaveWay.gaveUp);
    EXPECT_EQ(turns, 3);
    ASSERT_TRUE(in.write("it\n"));
    ASSERT_TRUE(Repl::waitStdinLine(line, [] { return true; }).bytes);
    EXPECT_STREQ(line.data(), "quit\n") << "nothing of the half line was lost";
    // A NUL is one of the line's bytes: the read counts past it, up to the line feed.
    ASSERT_TRUE(in.write(std::string("st\0p\nq\n", 7)));
    EXPECT_EQ(Repl::waitStdinLine(line, [] { return true; }).bytes, std::optional<std::size_t>(5));
    EXPECT_EQ(std::string(line.data(), 5), std::string("st\0p\n", 5));
    EXPECT_EQ(Repl::waitStdinLine(line, [] { return true; }).bytes, std::optional<std::size_t>(2));
    in.closeWriter();
    EXPECT_TRUE(Repl::stdinLineWaiting()) << "the end of input reads at once";
    const Repl::Piece end = Repl::waitStdinLine(line, [] { return true; });
    EXPECT_FALSE(end.bytes);
    EXPECT_FALSE(end.gaveUp) << "the end of input is no give-up";
}

} // namespace
