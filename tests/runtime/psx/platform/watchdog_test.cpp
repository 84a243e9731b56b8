#include "psx/platform/watchdog.h"

#include "child_process.h"
#include "psx/platform/coro.h"
#include "tallow/cvar.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using psx::platform::Watchdog;

// Chooses the watchdog's settings for this (child) process through the run-time layer.
void setWatchdog(const char* timeout, const char* boot = "-1") {
    auto set = [](const char* name, const char* value) {
        tallow::cvar::VarBase* var = tallow::cvar::find(name);
        if (var == nullptr || !var->apply(value, tallow::cvar::Layer::runtime)) _exit(90);
    };
    set("ZENTRIX_WATCHDOG", timeout);
    set("ZENTRIX_WATCHDOG_BOOT", boot);
}

void mark(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Waits for the signal that ends the process (the alarm, or one the case raised), however long it takes: a
// child that never ends is a hang, which the test harness's own time-out ends, not a deadline here.
[[noreturn]] void waitForTheEnd() {
    for (;;)
        pause();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs `body(case)` for every case at once, each in a child of its own; outcomes in case order.
template <typename Case, std::size_t N, typename Body>
std::vector<ChildOutcome> runEach(const Case (&cases)[N], Body body) {
    std::vector<std::function<void()>> bodies;
    for (const Case& c : cases)
        bodies.push_back([&c, body] { body(c); });
    return runInChildren(bodies);
}

// True when `text` holds at least one backtrace line after `after` as backtrace_symbols_fd writes them.
bool hasBacktraceAfter(const std::string& text, const std::string& after) {
    std::size_t at = text.find(after);
    return at != std::string::npos && text.find("[0x", at + after.size()) != std::string::npos;
}

const std::string kFault = "\n[watchdog] FAULT: backtrace:\n";
const std::string kInterrupt = "\n[watchdog] INTERRUPT (SIGINT/SIGTERM) — where it was stuck:\n";
const std::string kStuck = "\n[watchdog] STUCK: no frame presented within the timeout — backtrace:\n";
const std::string kColdNote = "[watchdog] (tripped before the main presenter became ready — likely cold GPU "
                              "initialization, not a hang; re-run, or raise ZENTRIX_WATCHDOG_BOOT)\n";
const std::string kGuestLine = "[watchdog] guest pc=80010ABC ra=8001FFFC sp=801FFF00\n";

std::uint32_t g_guest_registers[32];
volatile std::uint32_t g_guest_pc = 0x80010ABC;

void watchTheGuest() {
    g_guest_registers[31] = 0x8001FFFC;
    g_guest_registers[29] = 0x801FFF00;
    Watchdog::watchGuest(&g_guest_pc, g_guest_registers);
}

TEST(Watchdog, FatalSignalsAndInterruptsAreReported) {
    struct Case {
        const char* name;
        const char* timeout;
        int signal; // 0: abort()
        int status;
        std::string report;
        bool channel = true; // the watchdog's debug channel is switched on (it changes nothing here)
    };
    const Case cases[] = {
        {"abort, unarmed", "0", 0, 139, kFault + "[watchdog] signal = 06\n"},
        {"abort, armed", "3", 0, 139, kFault + "[watchdog] signal = 06\n"},
        {"abort, channel off", "0", 0, 139, kFault + "[watchdog] signal = 06\n", false},
        {"SIGSEGV", "0", SIGSEGV, 139, kFault + "[watchdog] signal = 11\n"},
        {"SIGBUS", "0", SIGBUS, 139, kFault + "[watchdog] signal = 07\n"},
        {"SIGINT, unarmed", "0", SIGINT, 130, kInterrupt + kGuestLine},
        {"SIGTERM, armed", "3", SIGTERM, 130, kInterrupt + kGuestLine},
        {"SIGINT, channel off", "0", SIGINT, 130, kInterrupt + kGuestLine, false},
        {"SIGTERM, armed, channel off", "3", SIGTERM, 130, kInterrupt + kGuestLine, false},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        tallow::enable_channel("watchdog", c.channel);
        setWatchdog(c.timeout);
        Watchdog watchdog;
        watchTheGuest();
        if (c.signal == 0)
            std::abort();
        else
            raise(c.signal);
        _exit(91);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(contains(outcome.stderr_text, c.report)) << outcome.stderr_text;
        EXPECT_TRUE(hasBacktraceAfter(outcome.stderr_text, c.report)) << outcome.stderr_text;
        EXPECT_EQ(contains(outcome.stderr_text, "armed: "), std::string(c.timeout) != "0")
            << outcome.stderr_text;
    }
}

// The program catches interrupts from its first line: before the watchdog exists they end it with 130 and
// no report; once it exists (and after it is gone) the report is written.
TEST(Watchdog, InterruptsCaughtBeforeTheWatchdogAreReportedOnceItExists) {
    enum class Stage { beforeTheWatchdog, withTheWatchdog, afterTheWatchdog };
    struct Case {
        const char* name;
        Stage stage;
        bool report;
    };
    const Case cases[] = {
        {"before the watchdog", Stage::beforeTheWatchdog, false},
        {"with the watchdog", Stage::withTheWatchdog, true},
        {"after the watchdog", Stage::afterTheWatchdog, true},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        Watchdog::catchInterrupts();
        setWatchdog("0");
        if (c.stage == Stage::beforeTheWatchdog) raise(SIGINT);
        {
            Watchdog watchdog;
            if (c.stage == Stage::withTheWatchdog) raise(SIGINT);
        }
        raise(SIGINT);
        _exit(91);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 130);
        EXPECT_EQ(contains(outcome.stderr_text, kInterrupt), c.report) << outcome.stderr_text;
        if (c.report) {
            EXPECT_TRUE(hasBacktraceAfter(outcome.stderr_text, kInterrupt)) << outcome.stderr_text;
        } else {
            EXPECT_FALSE(contains(outcome.stderr_text, "[watchdog]")) << outcome.stderr_text;
        }
    }
}

// Points standard error at a pipe that nobody reads and fills it, so the next write there blocks.
void blockStandardError() {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0) _exit(94);
    close(fds[1]); // the read end stays open and unread
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const char filler[4096] = {};
    while (write(STDERR_FILENO, filler, sizeof filler) > 0) {
    }
    fcntl(STDERR_FILENO, F_SETFL, flags);
}

// A report that cannot be written (standard error is a full pipe nobody reads) still ends the process,
// with the status of the report it began, instead of leaving it stuck in the write for good.
TEST(Watchdog, AReportThatCannotBeWrittenStillEnds) {
    enum class End { fault, interrupt, stuck };
    struct Case {
        const char* name;
        End end;
        int status;
    };
    const Case cases[] = {
        {"fault", End::fault, 139},
        {"interrupt", End::interrupt, 130},
        {"no frame presented", End::stuck, 134},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        setWatchdog(c.end == End::stuck ? "1" : "0", "1");
        Watchdog watchdog;
        Watchdog::suspend(); // no alarm while the pipe fills
        mark("blocking standard error\n");
        blockStandardError();
        if (c.end == End::fault) std::abort();
        if (c.end == End::interrupt) raise(SIGTERM);
        Watchdog::resume();
        waitForTheEnd();
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_TRUE(contains(outcome.stderr_text, "blocking standard error\n")) << outcome.stderr_text;
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, c.status);
    }
}

// A fault inside a report (here the guest pc is read from a page that cannot be read) is reported in its
// turn after what the first report wrote, and ends the process as a fault: no report swallows another.
TEST(Watchdog, AFaultInsideAReportIsReportedInItsTurn) {
    enum class First { stuck, interrupt };
    struct Case {
        const char* name;
        First first;
        std::string before; // what the first report wrote before the fault
    };
    const Case cases[] = {
        {"no frame presented", First::stuck, kStuck},
        {"interrupt", First::interrupt, kInterrupt},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        setWatchdog(c.first == First::stuck ? "1" : "0", "1");
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) _exit(95);
        Watchdog watchdog;
        Watchdog::watchGuest(static_cast<const volatile std::uint32_t*>(page), g_guest_registers);
        if (c.first == First::interrupt) raise(SIGINT);
        waitForTheEnd();
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 139);
        const std::string& err = outcome.stderr_text;
        const std::size_t first = err.find(c.before);
        const std::size_t fault = err.find(kFault + "[watchdog] signal = 11\n");
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_NE(fault, std::string::npos) << err;
        if (first != std::string::npos && fault != std::string::npos) {
            EXPECT_LT(first, fault) << err;
        }
        EXPECT_TRUE(hasBacktraceAfter(err, kFault)) << err;
    }
}

// Deep enough to run off any thread's stack; the frame is kept (and not turned into a loop) by the
// volatile array and the work after the call.
// The depth limit is out of reach (it only keeps the compiler from calling the recursion infinite).
volatile int g_depth_limit = 1 << 30;

int recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_depth_limit) return pad[0];
    return recurse(depth + 1) + pad[0];
}

// A runaway recursion still reports: the handler runs on an alternate stack, on the main thread and on a
// coroutine's thread alike.
TEST(Watchdog, StackOverflowIsReported) {
    for (bool on_coroutine : {false, true}) {
        SCOPED_TRACE(on_coroutine ? "coroutine thread" : "main thread");
        ChildOutcome outcome = runInChild([&] {
            setWatchdog("0");
            Watchdog watchdog;
            if (!on_coroutine) _exit(recurse(0));
            tallow::perf::WorkClock clock;
            Coro coro(clock);
            coro.start([] { _exit(recurse(0)); });
            coro.resume();
            _exit(92);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 139);
        EXPECT_TRUE(contains(outcome.stderr_text, kFault + "[watchdog] signal = 11\n"))
            << outcome.stderr_text;
    }
}

TEST(Watchdog, NoFrameWithinTheTimeoutEndsTheRun) {
    struct Case {
        const char* name;
        bool presenter_ready;
        bool guest;
    };
    const Case cases[] = {
        {"boot grace", false, false},
        {"after the main presenter", true, true},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        setWatchdog("1", "1");
        Watchdog watchdog;
        if (c.guest) watchTheGuest();
        if (c.presenter_ready) Watchdog::mainPresentComplete();
        waitForTheEnd();
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 134);
        const std::string& err = outcome.stderr_text;
        EXPECT_TRUE(contains(err, "[watchdog] armed: 1s frame-progress timeout (1s grace until the main "
                                  "presenter is ready)"))
            << err;
        EXPECT_TRUE(contains(err, kStuck)) << err;
        EXPECT_EQ(contains(err, kColdNote), !c.presenter_ready) << err;
        EXPECT_EQ(contains(err, kStuck + (c.presenter_ready ? kGuestLine : kColdNote)), true) << err;
        EXPECT_TRUE(hasBacktraceAfter(err, kStuck)) << err;
    }
}

// Progress restarts the countdown, a suspension and disabling stop it, progress while suspended or
// disabled is ignored, and resuming restarts it. The countdown is read back from the process's alarm
// (100 s left stands for time that has passed), so no sleep decides the outcome.
TEST(Watchdog, ProgressSuspensionAndDisableHoldOffTheAlarm) {
    ChildOutcome outcome = runInChild([] {
        setWatchdog("1000", "1");
        Watchdog watchdog;
        Watchdog::mainPresentComplete();
        auto left = [] {
            unsigned seconds = alarm(0);
            alarm(seconds);
            return seconds;
        };
        std::string line = "left:";
        auto note = [&] { line += " " + std::to_string(left()); };
        alarm(100);
        Watchdog::progress();
        note(); // restarted
        alarm(100);
        Watchdog::suspend();
        note(); // stopped
        Watchdog::progress();
        note(); // still stopped
        Watchdog::resume();
        note(); // restarted
        alarm(100);
        Watchdog::disable();
        note(); // stopped
        Watchdog::progress();
        note(); // still stopped
        line += "\n";
        mark(line.c_str());
        _exit(0);
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    std::size_t at = outcome.stderr_text.find("left:");
    ASSERT_NE(at, std::string::npos) << outcome.stderr_text;
    std::istringstream values(outcome.stderr_text.substr(at + 5));
    std::vector<unsigned> left;
    for (unsigned v; left.size() < 6 && values >> v;)
        left.push_back(v);
    ASSERT_EQ(left.size(), 6u) << outcome.stderr_text;
    const bool restarted[] = {true, false, false, true, false, false};
    for (std::size_t i = 0; i < 6; ++i) {
        if (restarted[i]) {
            EXPECT_GT(left[i], 100u) << "step " << i;
        } else {
            EXPECT_EQ(left[i], 0u) << "step " << i;
        }
    }
}

// mainPresentComplete while suspended is ignored: the boot grace (and its note) still applies.
TEST(Watchdog, PresenterReadyWhileSuspendedIsIgnored) {
    ChildOutcome outcome = runInChild([] {
        setWatchdog("1", "1");
        Watchdog watchdog;
        Watchdog::suspend();
        Watchdog::mainPresentComplete();
        Watchdog::resume();
        waitForTheEnd();
    });
    EXPECT_EQ(outcome.status, 134);
    EXPECT_TRUE(contains(outcome.stderr_text, kStuck + kColdNote)) << outcome.stderr_text;
}

TEST(Watchdog, BootGraceFollowsTheSettings) {
    struct Case {
        const char* timeout;
        const char* boot;
        const char* line; // empty: no "armed" line
    };
    const Case cases[] = {
        {"3", "-1", "armed: 3s frame-progress timeout (45s grace until the main presenter is ready)"},
        {"60", "-1", "armed: 60s frame-progress timeout (60s grace until the main presenter is ready)"},
        {"60", "10", "armed: 60s frame-progress timeout (10s grace until the main presenter is ready)"},
        {"2", "0", "armed: 2s frame-progress timeout (0s grace until the main presenter is ready)"},
        {"0", "10", ""},
        {"-5", "-1", ""},
        // Past int's range a setting stands at its end rather than wrapping to 0, or from below to 1.
        {"4294967296", "-1",
         "armed: 2147483647s frame-progress timeout (2147483647s grace until the main presenter is ready)"},
        {"-4294967295", "-1", ""},
    };
    std::vector<ChildOutcome> outcomes = runEach(cases, [](const Case& c) {
        setWatchdog(c.timeout, c.boot);
        Watchdog watchdog;
        if (Watchdog::armed() != (c.line[0] != '\0')) _exit(93);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.timeout) + "/" + c.boot);
        const ChildOutcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
        if (c.line[0] != '\0')
            EXPECT_TRUE(contains(outcome.stderr_text, std::string("[watchdog] ") + c.line))
                << outcome.stderr_text;
        else
            EXPECT_FALSE(contains(outcome.stderr_text, "armed")) << outcome.stderr_text;
    }
}

// A grace of 0 sets no alarm at all until the main presenter is ready: none is pending in the boot phase, and
// the time-out's alarm comes once the presenter is.
TEST(Watchdog, ZeroGraceWaitsForTheMainPresenter) {
    ChildOutcome outcome = runInChild([] {
        setWatchdog("1", "0");
        Watchdog watchdog;
        if (alarm(0) != 0) _exit(96); // an alarm pending in the boot phase
        mark("alive in the boot phase\n");
        Watchdog::mainPresentComplete();
        waitForTheEnd();
    });
    EXPECT_EQ(outcome.status, 134);
    EXPECT_TRUE(contains(outcome.stderr_text, "alive in the boot phase\n" + kStuck)) << outcome.stderr_text;
}

TEST(Watchdog, GuestPositionIsForgottenOnlyByItsOwner) {
    for (bool owner : {false, true}) {
        ChildOutcome outcome = runInChild([&] {
            setWatchdog("0");
            Watchdog watchdog;
            watchTheGuest();
            volatile std::uint32_t other = 0;
            Watchdog::forgetGuest(owner ? &g_guest_pc : &other);
            raise(SIGINT);
        });
        EXPECT_EQ(outcome.status, 130);
        EXPECT_EQ(contains(outcome.stderr_text, "[watchdog] guest pc="), !owner) << outcome.stderr_text;
    }
}

} // namespace
