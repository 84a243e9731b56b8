// A Game's debug server on a test machine: its own verbs and their pause and step state (steps add up and
// saturate, pause cancels them), unknown verbs, a title's menu verb, the pause loop serving commands from
// a client while the game is frozen, leaving the REPL's standard input unread, commands run with the
// watchdog suspended, the field turn around one field, and the port a start listens on. The server gets a
// channel of its own with a long deadline.
#include "debug_post.h"
#include "guest_fixture.h"
#include "log_capture.h"
#include "piped_stdin.h"

#include "psx/config/config.h"
#include "psx/debug/dbg_server.h"
#include "psx/debug/debug_channel.h"
#include "psx/debug/repl.h"
#include "psx/frame/field_turn.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/platform/watchdog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentrix::test {
namespace {

using namespace std::chrono_literals;
using psx::debug::DebugChannel;

class DbgServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.runtime().menu = &menu;
        menu.verb({.name = "probe",
                   .help = "what the watchdog was doing",
                   .action = [this](psx::game::DebugCall call) {
                       probes.push_back(psx::platform::Watchdog::suspended());
                       call.out = "probed";
                   }});
        channel.setDeadline(120s);
        server().channel = &channel;
        ASSERT_TRUE(server().claimEndpoint());
    }
    void TearDown() override {
        channel.release(&server());
        server().channel = &DebugChannel::process;
        machine.runtime().menu = nullptr;
    }

    DbgServer& server() { return machine.game().dbgServer; }
    Core& core() { return machine.core(); }
    std::string run(const char* line) {
        std::string out;
        server().runCommand(core(), line, out);
        return out;
    }
    std::uint16_t listen() {
        EXPECT_TRUE(channel.listen(0));
        return channel.port();
    }
    // Runs the game thread's side (`turn`) until the client's reply is in.
    template <typename Turn>
    ConsoleReply whileWaiting(std::future<ConsoleReply>& reply, Turn turn) {
        while (reply.wait_for(0s) != std::future_status::ready)
            turn();
        return reply.get();
    }

    psx::game::TitleDebugMenu menu;
    std::vector<bool> probes;
    DebugChannel channel;
    GuestMachine machine;
};

TEST_F(DbgServerTest, OwnVerbsKeepThePauseAndStepState) {
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        const char* lastReply;
        bool paused;
        std::int32_t stepsLeft;
    };
    const Case cases[] = {
        {"pause", {"pause"}, "paused at frame 0\n", true, 0},
        {"step alone", {"step"}, "step +1 (frame 0)\n", true, 1},
        {"step 0 runs one", {"step 0"}, "step +1 (frame 0)\n", true, 1},
        {"step 1", {"step 1"}, "step +1 (frame 0)\n", true, 1},
        {"step with a word", {"step x"}, "step +1 (frame 0)\n", true, 1},
        {"steps add up", {"pause", "step 3", "step 2"}, "step +2 (frame 0)\n", true, 5},
        {"pause cancels steps", {"step 3", "pause"}, "paused at frame 0\n", true, 0},
        {"play", {"step 2", "play"}, "resumed\n", false, 0},
        {"resume", {"pause", "resume"}, "resumed\n", false, 0},
        {"the largest count", {"step 4294967295"}, "step +4294967295 (frame 0)\n", true, 2147483647},
        {"saturates", {"step 2147483640", "step 100"}, "step +100 (frame 0)\n", true, 2147483647},
        {"past 32 bits is no number", {"step 4294967296"}, "step +1 (frame 0)\n", true, 1},
        {"frame", {"frame"}, "frame=0 interp=0 total=0 paused=0 disp=(0,0)\n", false, 0},
        {"frame while paused", {"pause", "frame"}, "frame=0 interp=0 total=0 paused=1 disp=(0,0)\n", true, 0},
        {"upper case is unknown", {"QUIT"}, "? QUIT  (try 'help')\n", false, 0},
        {"a quit word with more", {"quit now"}, "? quit now  (try 'help')\n", false, 0},
        {"unknown, the whole line", {"bogus  1\t2"}, "? bogus  1\t2  (try 'help')\n", false, 0},
        {"a title's verb", {"probe"}, "probed\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().paused = false;
        server().stepsLeft = 0;
        std::string reply;
        for (const char* line : c.lines)
            reply = run(line);
        EXPECT_EQ(reply, c.lastReply);
        EXPECT_EQ(server().paused, c.paused);
        EXPECT_EQ(server().stepsLeft, c.stepsLeft);
    }
    machine.game().presenter.builds = 7;
    EXPECT_EQ(run("step 2"), "step +2 (frame 7)\n");
}

TEST_F(DbgServerTest, OtherVerbsRunThroughTheSharedTableAndFollowTheSelectorsFocus) {
    // help lists the server's own verbs first, then the shared table, then the title's.
    const std::string help = run("help");
    EXPECT_EQ(help.rfind("  pause", 0), 0u) << help;
    EXPECT_NE(help.find("  regs"), std::string::npos) << help;
    EXPECT_LT(help.find("  quit | q | exit"), help.find("  regs")) << help;
    EXPECT_NE(help.find("probe"), std::string::npos) << help;

    // A shared verb answers on this Game's machine.
    core().regs.r[4] = 0x00001234;
    EXPECT_NE(run("regs").find("r4 =00001234"), std::string::npos);

    // Pointed at the selector's focus: machine-reading verbs wait for a booted preview, a title's own
    // verb still runs here.
    server().redirectToFocused = true;
    EXPECT_EQ(run("regs"), "focused panel not booted; 'regs' has no machine to read yet\n");
    EXPECT_EQ(run("probe"), "probed\n");
    GuestMachine focused;
    focused.core().regs.r[4] = 0x0000BEEF;
    server().focusedMachine = &focused.core();
    EXPECT_NE(run("regs").find("r4 =0000BEEF"), std::string::npos);
    server().redirectToFocused = false;
    server().focusedMachine = nullptr;
}

TEST_F(DbgServerTest, StepsLetThatManyFieldsRunThenThePauseLoopServesTheClient) {
    run("pause");
    run("step 3");
    run("step 2");
    int fields = 0;
    while (server().stepsLeft > 0) {
        server().honourPause(&core()); // returns at once while steps are left
        ++fields;
    }
    EXPECT_EQ(fields, 5);
    EXPECT_TRUE(server().paused);

    // Frozen now: the pause loop serves the client's commands until one lets the game go.
    const std::uint16_t port = listen();
    std::future<ConsoleReply> probe = std::async(std::launch::async, [&] {
        const ConsoleReply first = postCommand(port, "probe");
        EXPECT_EQ(postCommand(port, "probe").body, "probed\n");
        EXPECT_EQ(postCommand(port, "play").body, "resumed\n");
        return first;
    });
    server().honourPause(&core());
    EXPECT_FALSE(server().paused);
    EXPECT_EQ(probe.get().body, "probed\n");
    // Both commands ran with the watchdog suspended, the second too: serving the first did not wake it.
    EXPECT_EQ(probes, (std::vector<bool>{true, true}));
    EXPECT_FALSE(psx::platform::Watchdog::suspended());
}

TEST_F(DbgServerTest, AQuitLeavesThePauseLoopAndStaysSet) {
    const std::uint16_t port = listen();
    run("pause");
    std::future<ConsoleReply> quit =
        std::async(std::launch::async, [&] { return postCommand(port, "quit"); });
    server().honourPause(&core());
    EXPECT_EQ(quit.get().body, "quitting\n");
    EXPECT_TRUE(server().paused);
    EXPECT_TRUE(server().quitRequested.load()); // the title session takes it
}

// With the REPL on, the pause loop only polls, repaints, serves the client and sleeps: a line typed while
// the game is frozen waits for the REPL's prompt, even a quit.
TEST_F(DbgServerTest, ThePauseLoopLeavesTheReplsLinesUnread) {
    PipedStdin in;
    ASSERT_TRUE(in.write("quit\n"));
    machine.game().config.repl = true;
    const std::uint16_t port = listen();
    run("pause");
    std::future<ConsoleReply> play = std::async(std::launch::async, [&] {
        const ConsoleReply probed = postCommand(port, "probe");
        EXPECT_EQ(postCommand(port, "play").body, "resumed\n");
        return probed;
    });
    server().honourPause(&core());
    EXPECT_EQ(play.get().body, "probed\n");
    EXPECT_FALSE(server().paused);
    EXPECT_FALSE(server().quitRequested.load());
    EXPECT_EQ(machine.game().repl.stepsLeft, 0);
    in.closeWriter();
    std::array<char, Repl::kLineBytes> line{};
    ASSERT_TRUE(Repl::readStdinLine(line));
    EXPECT_STREQ(line.data(), "quit\n");
    machine.game().config.repl = false;
}

TEST_F(DbgServerTest, TheFieldTurnServesOneCommandAfterTheFieldWithTheWatchdogSuspended) {
    const std::uint16_t port = listen();
    const psx::frame::FieldTurn turn;
    std::future<ConsoleReply> reply =
        std::async(std::launch::async, [&] { return postCommand(port, "probe"); });
    const ConsoleReply r = whileWaiting(reply, [&] {
        turn.beginField(core()); // not paused: returns at once
        turn.endField(core(), 1);
    });
    EXPECT_EQ(r.body, "probed\n");
    EXPECT_EQ(probes, (std::vector<bool>{true}));
    EXPECT_FALSE(psx::platform::Watchdog::suspended());

    // A step key press while running: the next field start lets exactly one field run.
    server().addStep();
    turn.beginField(core());
    EXPECT_TRUE(server().paused);
    EXPECT_EQ(server().stepsLeft, 0);
}

TEST_F(DbgServerTest, AFieldTurnRefusesAMachineWithoutAGame) {
    EXPECT_DEATH(
        {
            core().game = nullptr;
            psx::frame::FieldTurn{}.beginField(core());
        },
        "the field turn has no bound Game; refusing to pump host services");
    // After the field there is nothing of a Game to tick or serve.
    Game* owner = core().game;
    core().game = nullptr;
    psx::frame::FieldTurn{}.endField(core(), 1);
    core().game = owner;
}

TEST_F(DbgServerTest, StartListensOnlyOnTheSelectedPort) {
    for (int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        LogCapture logs;
        server().startOn(port);
        EXPECT_FALSE(channel.hasServer());
        EXPECT_TRUE(logs.lines.empty());
    }
    const int port = freeLoopbackPort();
    LogCapture logs;
    server().startOn(port);
    EXPECT_EQ(channel.port(), port);
    EXPECT_TRUE(logs.contains("listening on http://127.0.0.1:" + std::to_string(port) +
                              "/command (ZENTRIX_DEBUG_SERVER)"));
    std::future<ConsoleReply> reply =
        std::async(std::launch::async, [&] { return postCommand(port, "frame"); });
    EXPECT_EQ(whileWaiting(reply, [&] { server().service(&core()); }).body,
              "frame=0 interp=0 total=0 paused=0 disp=(0,0)\n");

    // A taken port: the server's own line says why, the console's says no more than that it could not
    // listen, and the failed server is kept so no later Game tries again.
    DebugChannel other;
    DbgServer second;
    second.channel = &other;
    LogCapture refused;
    second.startOn(port);
    const std::vector<std::string> lines = refused.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[http:error] could not bind loopback listener on port " +
                                   std::to_string(port) + " (socket error " + std::to_string(EADDRINUSE) + ")"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[dbgsrv:error] could not listen on 127.0.0.1:" + std::to_string(port)))
        << lines[1];
    EXPECT_TRUE(other.hasServer());
    EXPECT_EQ(other.port(), 0);
    EXPECT_FALSE(other.listen(port));
}

} // namespace
} // namespace zentrix::test
