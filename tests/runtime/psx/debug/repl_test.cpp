// The REPL's step gate over a scripted standard input: the first prompt, the granting verbs, the verbs that
// end the session, help, shared verbs run from the prompt, lines too long for one read or holding a NUL,
// the pause state the REPL leaves to the debug server, and the standard-input reader itself.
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

// Standard input as a script; reads behave as fgets does, writing nothing past the terminator. Past the
// script the input ends.
std::string g_input;
std::size_t g_at = 0;

bool scriptedReader(std::span<char> buffer) {
    if (g_at >= g_input.size()) return false;
    std::size_t n = 0;
    while (n + 1 < buffer.size() && g_at < g_input.size()) {
        const char c = g_input[g_at++];
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return true;
}

class ReplTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.runtime().menu = &menu;
        menu.verb({.name = "jump", .help = "jump somewhere", .parameters = {}, .action = {}});
    }
    // Steps as the title session does until the gate says stop (or a bound); the fields that ran.
    unsigned session(const std::string& input, unsigned bound = 1000) {
        g_input = input;
        g_at = 0;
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

TEST_F(ReplTest, SharedVerbsRunFromThePromptAndUnknownOnesAreQueried) {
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

// The REPL grants fields to the session alone: the debug server's pause and steps are its own, whatever the
// REPL answers at its prompt, so a paused game stays held after the REPL let a field run.
TEST_F(ReplTest, ThePauseStateIsTheDebugServersAlone) {
    DbgServer& server = machine.core().game->dbgServer;
    struct Case {
        const char* input;
        bool paused;
        bool grants;
    };
    const Case cases[] = {
        {"step 3\n", true, true}, {"nope\nrun 4\n", true, true}, {"step 3\n", false, true},
        {"quit\n", true, false},  {"help\nq\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.paused ? " paused" : " running"));
        repl = Repl{};
        server.paused = c.paused;
        server.stepsLeft = 0;
        g_input = c.input;
        g_at = 0;
        EXPECT_EQ(repl.beforeStep(&machine.core(), 0, scriptedReader), c.grants);
        EXPECT_EQ(server.stepsLeft, 0);
        EXPECT_EQ(server.paused, c.paused);
    }
    server.paused = false;
}

// Standard input through fgets: a line with its line feed, a line longer than the buffer in pieces, a last
// line without a line feed, then the end of input.
TEST(ReplStdin, ReadsLinesAsFgetsDoes) {
    PipedStdin in;
    ASSERT_TRUE(in.write("step 2\n" + std::string(300, 'x') + "\nq"));
    in.closeWriter();
    std::array<char, Repl::kLineBytes> line{};
    ASSERT_TRUE(Repl::readStdinLine(line));
    EXPECT_STREQ(line.data(), "step 2\n");
    ASSERT_TRUE(Repl::readStdinLine(line));
    EXPECT_EQ(std::string(line.data()), std::string(255, 'x'));
    ASSERT_TRUE(Repl::readStdinLine(line));
    EXPECT_EQ(std::string(line.data()), std::string(45, 'x') + "\n");
    ASSERT_TRUE(Repl::readStdinLine(line));
    EXPECT_STREQ(line.data(), "q");
    EXPECT_FALSE(Repl::readStdinLine(line));
    EXPECT_FALSE(Repl::readStdinLine({}));
}

// The gate over the real reader counts a line's bytes past a NUL as the scripted one does: the over-long
// line is dropped whole and its tail never runs.
TEST(ReplStdin, TheGateOverStandardInputDropsALongLineWithANulWhole) {
    using namespace std::string_literals;
    PipedStdin in;
    ASSERT_TRUE(in.write("abc\0"s + std::string(251, 'x') + "run 9\nstep\n"));
    in.closeWriter();
    LogCapture log;
    Repl repl;
    unsigned fields = 0;
    while (fields < 10 && repl.beforeStep(nullptr, fields, Repl::readStdinLine))
        ++fields;
    EXPECT_EQ(fields, 1u);
    EXPECT_EQ(log.count("line too long"), 1u);
    EXPECT_EQ(log.count("? "), 0u);
}

} // namespace
