// Every way a run with a window ends, as a player ends it: the built program runs as a child under a
// virtual X server, its window is closed the way a window manager closes it (a WM_DELETE_WINDOW message),
// keys are pressed through the X server's test extension, and Ctrl+C and SIGTERM arrive as signals. Each
// case reaches its point of the run by what the child shows (its fields and its boot in its log lines, its
// window on the X server, its pause through its debug console, the typed lines it has read), never by waiting
// for time to pass, and then checks the exit status and the lines the run left.
#include "run_window.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace run_end_window {

using namespace run_window;

// The X server as a player's desktop reaches a window: found by the process that owns it, closed with
// the window manager's message, typed into through the test extension.
class Desktop {
public:
    Desktop() : display_(XOpenDisplay(nullptr)) {
        // A window may go between finding it and sending to it; that is no failure of the test's own.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool open() const { return display_ != nullptr; }

    // The shown top-level window of the process, if it has one now.
    std::optional<Window> shownWindowOf(pid_t pid) {
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        return find(DefaultRootWindow(display_), pid, pidAtom);
    }

    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

    // A key goes down in the window (which takes the focus, as a click would give it) and up again. Each
    // returns once the X server has sent the key on to the window, so that what the test does next (a
    // command to the program's debug console) comes after it, as a person's next action does.
    void keyDown(Window window, KeySym key) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
        XSync(display_, False);
    }
    void keyUp(KeySym key) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
        XSync(display_, False);
    }

private:
    std::optional<Window> find(Window parent, pid_t pid, Atom pidAtom) {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned int i = 0; i < count && !found; ++i) {
            if (ownerOf(children[i], pidAtom) == pid) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable)
                    found = children[i];
            } else {
                found = find(children[i], pid, pidAtom);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    long ownerOf(Window window, Atom pidAtom) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        long owner = -1;
        if (XGetWindowProperty(display_, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                               &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            owner = *reinterpret_cast<long*>(data);
        if (data != nullptr) XFree(data);
        return owner;
    }

    Display* display_;
};

class RunEndWindow : public WindowRun {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.open()) << "no X display: run under xvfb-run";
        WindowRun::SetUp();
    }

    // The run's window once it is shown.
    std::optional<Window> shownWindow(Program& run) {
        std::optional<Window> window;
        run.until([&] { return (window = desktop_.shownWindowOf(run.pid())).has_value(); });
        return window;
    }

    Desktop desktop_;
};

// A point of a run's first seconds, reached by reading what the program says once its window is shown.
struct ClosePoint {
    const char* name;
    bool debugServer;
    std::function<bool(Program&)> reach;
};

void PrintTo(const ClosePoint& point, std::ostream* out) {
    *out << point.name;
}

class CloseAtEveryPoint : public RunEndWindow, public ::testing::WithParamInterface<ClosePoint> {};

// One close, sent once at each point, ends each run as a quit does: status 0 and the quit line last.
TEST_P(CloseAtEveryPoint, OneCloseEndsTheRun) {
    const ClosePoint& point = GetParam();
    std::vector<std::string> extra;
    if (point.debugServer) extra.push_back("ZENTRIX_DEBUG_SERVER=" + std::to_string(freePort()));
    Program run(environment(extra), work());
    const std::optional<Window> window = shownWindow(run);
    ASSERT_TRUE(window) << run.text();
    ASSERT_TRUE(point.reach(run)) << run.text();
    desktop_.close(*window);
    EXPECT_EQ(run.finish(), 0) << run.text();
    EXPECT_NE(lastLine(run.text()).find(kQuitLine), std::string::npos) << run.text();
    EXPECT_EQ(countOf(run.text(), ":error]"), 0u) << run.text();
}

INSTANTIATE_TEST_SUITE_P(
    Points, CloseAtEveryPoint,
    ::testing::Values(
        ClosePoint{"WindowJustShown", false, [](Program&) { return true; }},
        ClosePoint{"Booted", false, booted},
        ClosePoint{"Field1", false, [](Program& run) { return atField(run, 1); }},
        ClosePoint{"Field2", false, [](Program& run) { return atField(run, 2); }},
        ClosePoint{"Field5", false, [](Program& run) { return atField(run, 5); }},
        ClosePoint{"Field20", false, [](Program& run) { return atField(run, 20); }},
        ClosePoint{"Field60", false, [](Program& run) { return atField(run, 60); }},
        ClosePoint{"Field150", false, [](Program& run) { return atField(run, 150); }},
        ClosePoint{"DebugServerBooted", true, booted},
        ClosePoint{"DebugServerField5", true, [](Program& run) { return atField(run, 5); }},
        ClosePoint{"DebugServerField60", true, [](Program& run) { return atField(run, 60); }}),
    [](const auto& info) { return std::string(info.param.name); });

// While paused the game still answers every way of ending it, exactly as while it runs: a close or the
// console's quit ends the run with the quit line last, and the menu's quit ends the process at once, with
// no run end of the session's (only the exit audit follows it).
enum class Ending { close, consoleQuit, menuQuit };

struct PausedEnd {
    const char* name;
    bool pauseByKey; // P in the window, else the console's "pause"
    Ending ending;
};

void PrintTo(const PausedEnd& end, std::ostream* out) {
    *out << end.name;
}

class EndWhilePaused : public RunEndWindow, public ::testing::WithParamInterface<PausedEnd> {};

TEST_P(EndWhilePaused, EndsAsWhileRunning) {
    const PausedEnd& c = GetParam();
    const int port = freePort();
    std::vector<std::string> extra{"ZENTRIX_DEBUG_SERVER=" + std::to_string(port)};
    if (c.ending == Ending::menuQuit) {
        // The menu's quit ends a process whose GPU device was never released: the software Vulkan driver's
        // blocks are then the driver's to lose, and the program is judged on its own leaks.
        const std::filesystem::path suppressions = dir_ / "suppressions.txt";
        std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libvulkan_lvp.so\n";
        extra.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions.string());
    }
    Program run(environment(extra), work());
    const std::optional<Window> window = shownWindow(run);
    ASSERT_TRUE(window) << run.text();
    ASSERT_TRUE(atField(run, 10)) << run.text();
    if (c.pauseByKey) {
        // Held as a player holds a key, until the game has taken it; let go whatever happens, since the
        // virtual display keeps a key down for the next program too.
        desktop_.keyDown(*window, XK_p);
        const bool paused = untilPaused(run, port);
        desktop_.keyUp(XK_p);
        ASSERT_TRUE(paused) << run.text();
    } else {
        EXPECT_NE(command(port, "pause").find("paused at frame"), std::string::npos);
        ASSERT_TRUE(untilPaused(run, port)) << run.text();
    }
    switch (c.ending) {
    case Ending::close:
        desktop_.close(*window);
        break;
    case Ending::consoleQuit:
        EXPECT_EQ(command(port, "quit"), "quitting\n");
        break;
    case Ending::menuQuit:
        // Escape shows the menu on its first tab; Left wraps round to the last, System, whose rows are
        // "Back to the game" and, one down (a single title hides "Choose another game"), Quit.
        for (const KeySym key : {XK_Escape, XK_Left, XK_Down, XK_Return}) {
            desktop_.keyDown(*window, key);
            desktop_.keyUp(key);
        }
        break;
    }
    EXPECT_EQ(run.finish(), 0) << run.text();
    if (c.ending != Ending::menuQuit) {
        EXPECT_NE(lastLine(run.text()).find(kQuitLine), std::string::npos) << run.text();
        return;
    }
    const std::string& text = run.text();
    const std::size_t quit = text.find("[rmlui] quit from menu\n");
    ASSERT_NE(quit, std::string::npos) << text;
    EXPECT_EQ(text.find(kQuitLine), std::string::npos) << text;
    EXPECT_EQ(text.find("[runtime] run complete"), std::string::npos) << text;
    std::istringstream after(text.substr(text.find('\n', quit) + 1));
    for (std::string line; std::getline(after, line);)
        EXPECT_NE(line.find("] [cfg] at exit: "), std::string::npos) << line << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWhilePaused,
                         ::testing::Values(PausedEnd{"PauseKeyThenClose", true, Ending::close},
                                           PausedEnd{"ConsolePauseThenClose", false, Ending::close},
                                           PausedEnd{"PauseKeyThenConsoleQuit", true, Ending::consoleQuit},
                                           PausedEnd{"PauseKeyThenMenuQuit", true, Ending::menuQuit}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C and SIGTERM end the process with 130 wherever they find it, the setup screen included; once the
// game runs, the watchdog first says where it was.
struct Interrupt {
    const char* name;
    int signal;
    bool atSetup; // no disc: the setup screen, else the game after a few fields
};

void PrintTo(const Interrupt& c, std::ostream* out) {
    *out << c.name;
}

class InterruptedRun : public RunEndWindow, public ::testing::WithParamInterface<Interrupt> {};

TEST_P(InterruptedRun, EndsWith130) {
    const Interrupt& c = GetParam();
    Program run(environment({}, !c.atSetup), work());
    ASSERT_TRUE(shownWindow(run)) << run.text();
    if (!c.atSetup) {
        ASSERT_TRUE(atField(run, 10)) << run.text();
    }
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    EXPECT_EQ(run.finish(), 130) << run.text();
    EXPECT_EQ(run.text().find("setup was closed"), std::string::npos) << run.text();
    EXPECT_EQ(run.text().find("\n[watchdog] INTERRUPT (SIGINT/SIGTERM) — where it was stuck:\n") != std::string::npos,
              !c.atSetup)
        << run.text();
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(Interrupt{"CtrlCAtSetup", SIGINT, true},
                                           Interrupt{"SigtermAtSetup", SIGTERM, true},
                                           Interrupt{"CtrlCInGame", SIGINT, false},
                                           Interrupt{"SigtermInGame", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A debug port that cannot be had beside a window: the server says why and the console that it could not
// listen, and the game runs on until closed.
TEST_F(RunEndWindow, ADebugPortThatCannotListenLeavesTheWindowRunning) {
    const zentrix::test::BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    const std::string port = busy.text();

    Program run(environment({"ZENTRIX_DEBUG_SERVER=" + port}), work());
    const std::optional<Window> window = shownWindow(run);
    ASSERT_TRUE(window) << run.text();
    ASSERT_TRUE(atField(run, 30)) << run.text();
    desktop_.close(*window);
    EXPECT_EQ(run.finish(), 0) << run.text();
    EXPECT_NE(lastLine(run.text()).find(kQuitLine), std::string::npos) << run.text();
    EXPECT_EQ(countOf(run.text(), ":error]"), 2u) << run.text();
    EXPECT_EQ(countOf(run.text(), "[http:error] could not bind loopback listener on port " + port + " (socket error "),
              1u)
        << run.text();
    EXPECT_EQ(countOf(run.text(), "[dbgsrv:error] could not listen on 127.0.0.1:" + port + "\n"), 1u) << run.text();
}

// With the REPL the game waits at its prompt, and nothing else is served there: a close, or the console's
// quit (which the console answers at once), is taken only once a typed line lets the game run again, so
// the run ends after that field, not at the prompt.
enum class ReplEnding { closeAtPrompt, consoleQuitAtPrompt };

struct ReplEnd {
    const char* name;
    ReplEnding ending;
};

void PrintTo(const ReplEnd& end, std::ostream* out) {
    *out << end.name;
}

class EndWithTheRepl : public RunEndWindow, public ::testing::WithParamInterface<ReplEnd> {};

TEST_P(EndWithTheRepl, IsTakenOnceALineLetsTheGameRun) {
    const ReplEnd& c = GetParam();
    const int port = freePort();
    Program run(environment({"ZENTRIX_REPL=1", "ZENTRIX_DEBUG_SERVER=" + std::to_string(port)}), work(), true);
    const std::optional<Window> window = shownWindow(run);
    ASSERT_TRUE(window) << run.text();
    ASSERT_TRUE(run.untilLine("[repl] frame=0 ready")) << run.text();
    switch (c.ending) {
    case ReplEnding::closeAtPrompt:
        desktop_.close(*window);
        break;
    case ReplEnding::consoleQuitAtPrompt:
        EXPECT_EQ(command(port, "quit"), "quitting\n");
        break;
    }
    ASSERT_TRUE(run.type("run 100000\n"));
    EXPECT_EQ(run.finish(), 0) << run.text();
    const std::string last = lastLine(run.text());
    EXPECT_NE(last.find(kQuitLine), std::string::npos) << run.text();
    EXPECT_EQ(last.find(kQuitLine + "0 step(s)"), std::string::npos) << run.text();
    if (c.ending == ReplEnding::consoleQuitAtPrompt) {
        EXPECT_NE(last.find(kQuitLine + "1 step(s)"), std::string::npos) << run.text();
    }
    EXPECT_EQ(countOf(run.text(), ":error]"), 0u) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWithTheRepl,
                         ::testing::Values(ReplEnd{"CloseAtThePrompt", ReplEnding::closeAtPrompt},
                                           ReplEnd{"ConsoleQuitAtThePrompt", ReplEnding::consoleQuitAtPrompt}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the game is paused the REPL reads nothing: a line typed then, even a quit, stays unread while the
// console is served, and after the console's play the game runs on the fields the REPL granted before.
TEST_F(RunEndWindow, APausedGameLeavesTheReplsLinesUnread) {
    const int port = freePort();
    Program run(environment({"ZENTRIX_REPL=1", "ZENTRIX_DEBUG_SERVER=" + std::to_string(port)}), work(), true);
    const std::optional<Window> window = shownWindow(run);
    ASSERT_TRUE(window) << run.text();
    ASSERT_TRUE(runThenPauseByTheConsole(run, port)) << run.text();
    ASSERT_TRUE(run.until([&] { return run.typedTaken(); })) << run.text();
    ASSERT_TRUE(run.type("quit\n"));
    EXPECT_NE(command(port, "frame").find("paused=1"), std::string::npos) << run.text();
    EXPECT_EQ(command(port, "play"), "resumed\n");
    EXPECT_NE(command(port, "frame").find("paused=0"), std::string::npos) << run.text();
    EXPECT_FALSE(run.typedTaken()) << run.text();
    EXPECT_EQ(command(port, "quit"), "quitting\n");
    EXPECT_EQ(run.finish(), 0) << run.text();
    EXPECT_NE(lastLine(run.text()).find(kQuitLine), std::string::npos) << run.text();
    EXPECT_EQ(countOf(run.text(), ":error]"), 0u) << run.text();
}

} // namespace run_end_window
