// The title selector run whole, as a process: a product built over a catalog of four titles, started with
// no argument in a temporary HOME and working directory that hold provisioned copies of three of them. Its
// budget ends the selector, the titles list narrows the panels, with no title to start each title's setup
// screen comes before any selector, and a title picked through the debug console starts and is ended from
// the console, by a quit or a draw fault.
#include "../debug/debug_post.h"
#include "../platform/child_process.h"
#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "host_fixture.h"
#include "picker_fixture.h"
#include "temp_dir.h"
#include "window_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

class SelectorProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The selector's previews bring the render device up, with its hidden window on this process's
        // virtual X server.
        ZENTRIX_SKIP_WITHOUT_DISPLAY();
        std::filesystem::create_directories(dir_.path() / "home");
        for (const char* title : {"alpha/TEST_201.01", "beta/TEST_202.01", "gamma/TEST_203.01"}) {
            const std::filesystem::path at = dir_.path() / "work/scratch/bin" / title;
            std::filesystem::create_directories(at.parent_path());
            std::filesystem::copy_file(PICKER_PREVIEW_EXE, at);
        }
    }

    // The program with no argument and exactly these settings besides a HOME of its own; no disc
    // settings, its window hidden on this process's display, no sound, and no watchdog, which would judge
    // the machine's load. A setting replaces a word above of the same name.
    ProgramOutcome runSelector(std::vector<std::string> settings) const {
        std::vector<std::string> env = windowHostEnvironment();
        for (const char* word : {"ZENTRIX_NOAUDIO=1", "ZENTRIX_WATCHDOG=0"})
            env.emplace_back(word);
        env.push_back("HOME=" + (dir_.path() / "home").string());
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        for (const std::string& word : settings) {
            const std::string name = word.substr(0, word.find('=') + 1);
            std::erase_if(env, [&](const std::string& base) { return base.rfind(name, 0) == 0; });
            env.push_back(word);
        }
        return runProgram({ZENTRIX_SELECTOR_PROGRAM}, env, dir_.path() / "work");
    }

    TempDir dir_{"zentrix-selector"};
};

TEST_F(SelectorProcess, EndsOnItsBudgetOverTheProvisionedTitles) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"every provisioned title",
         {"ZENTRIX_NATIVE_FRAMES=3"},
         {"3 title panel(s) over the probed catalog", "selector ended after 3 frame(s) with no choice"}},
        {"the titles list",
         {"ZENTRIX_NATIVE_FRAMES=2", "ZENTRIX_PICKER_TITLES=gamma"},
         {"1 title panel(s) over the probed catalog", "selector ended after 2 frame(s) with no choice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramOutcome outcome = runSelector(c.settings);
        const std::string output = outcome.stdout_text + outcome.stderr_text;
        ASSERT_TRUE(outcome.exited) << output;
        EXPECT_EQ(outcome.status, 0) << output;
        for (const char* line : c.lines)
            EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
        EXPECT_EQ(output.find("starting "), std::string::npos) << output;
    }
}

// With nothing extracted the selector would have nothing to start: every title's executable is provisioned
// first, in catalog order, and only when none of them can start does each title's setup screen come, before
// any selector; when none of the screens supplies one, no selector is shown at all.
TEST_F(SelectorProcess, WithNoTitleToStartEachSetupScreenComesBeforeTheSelector) {
    const std::filesystem::path alpha = dir_.path() / "alpha.chd";
    writeTitleDisc(alpha, previewExecutable(), "TEST_201.01");
    const std::filesystem::path both = dir_.path() / "both.chd";
    {
        Iso9660Writer writer;
        writer.addFile("TEST_201.01", previewExecutable());
        writer.addFile("TEST_202.01", previewExecutable());
        writeChd(both, dataDiscImage(writer.build()));
    }
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::size_t panels; // 0: no selector
        std::vector<bool> extracted;
    };
    const Case cases[] = {
        {"no disc and no window", {"SDL_VIDEO_DRIVER=no-such-video-driver"}, 0, {false, false}},
        {"a disc that supplies one title", {"ZENTRIX_DISC=" + alpha.string(), "ZENTRIX_NATIVE_FRAMES=2"}, 1,
         {true, false}},
        {"a disc that supplies two titles", {"ZENTRIX_DISC=" + both.string(), "ZENTRIX_NATIVE_FRAMES=2"}, 2,
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "work/scratch");
        const ProgramOutcome outcome = runSelector(c.settings);
        const std::string output = outcome.stdout_text + outcome.stderr_text;
        ASSERT_TRUE(outcome.exited) << output;
        EXPECT_EQ(outcome.status, 0) << output;
        const auto count = [&](const std::string& text) {
            std::size_t n = 0;
            for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
                ++n;
            return n;
        };
        // With no title to start, each title's screen is asked once; with no video to draw it even hidden,
        // none of them can supply a disc, and each says so once. With a title to start, none is asked.
        for (const char* title : {"Alpha", "Beta", "Gamma", "Delta"})
            EXPECT_EQ(
                count("the " + std::string(title) + " setup screen could not open: SDL video is unavailable"),
                c.panels > 0 ? 0u : 1u)
                << title << output;
        EXPECT_EQ(count("has no disc"), 0u) << output;
        if (c.panels == 0) {
            EXPECT_EQ(count("[picker"), 0u) << "no selector at all\n" << output;
        } else {
            EXPECT_EQ(count(std::to_string(c.panels) + " title panel(s) over the probed catalog"), 1u) << output;
            EXPECT_EQ(count("title panel(s)"), 1u) << output;
        }
        EXPECT_EQ(std::filesystem::exists(dir_.path() / "work/scratch/bin/alpha/TEST_201.01"), c.extracted[0]);
        EXPECT_EQ(std::filesystem::exists(dir_.path() / "work/scratch/bin/beta/TEST_202.01"), c.extracted[1]);
    }
}

// A title picked through the console, then ended by its console: a quit ends the process with 0; a draw
// fault with 3, the fault shown to the player before the title's teardown leaves its run-end report.
TEST_F(SelectorProcess, ATitlePickedThroughTheConsoleStartsAndEndsTheProcess) {
    struct Case {
        const char* command;
        const char* reply;
        int status;
        bool faultShown;
    };
    const Case cases[] = {
        {"quit", "quitting\n", 0, false},
        {"gpufault", "the presentation device is latched off; the session ends at its next step\n", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int port = freeLoopbackPort();
        std::future<ProgramOutcome> run = std::async(
            std::launch::async, [&] { return runSelector({"ZENTRIX_DEBUG_SERVER=" + std::to_string(port)}); });
        const auto port16 = static_cast<std::uint16_t>(port);
        const auto until = [&](const char* line, auto done) {
            // The console answers only once the process listens, and the title only once it holds the
            // console; the limit is a safety net for a process that never gets there.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            ConsoleReply reply;
            while (std::chrono::steady_clock::now() < limit &&
                   run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                reply = postCommand(port16, line);
                if (reply.status == 200 && done(reply.body)) return reply;
            }
            return reply;
        };
        const ConsoleReply picked = until(
            "pick beta", [](const std::string& body) { return body.find("timed out") == std::string::npos; });
        EXPECT_EQ(picked.body, "ok: starting beta\n");
        // The selector lists its titles; the title's own console does not know the verb.
        const ConsoleReply title =
            until("picker", [](const std::string& body) { return body.rfind("? picker", 0) == 0; });
        EXPECT_EQ(title.body.rfind("? picker", 0), 0u) << title.body;
        EXPECT_EQ(postCommand(port16, c.command).body, c.reply);

        const ProgramOutcome outcome = run.get();
        const std::string output = outcome.stdout_text + outcome.stderr_text;
        ASSERT_TRUE(outcome.exited) << output;
        EXPECT_EQ(outcome.status, c.status) << output;
        for (const char* line : {"3 title panel(s) over the probed catalog", "beta confirmed at panel 1",
                                 "starting Beta (TEST_202.01)"})
            EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
        const std::size_t report = output.find("[runtime] run complete: product_steps=");
        ASSERT_NE(report, std::string::npos) << output;
        // With its window hidden, what the player is shown is one error line of the window's.
        const std::size_t shown = output.find("The graphics device failed and the game cannot draw any more");
        if (c.faultShown) {
            ASSERT_NE(shown, std::string::npos) << output;
            EXPECT_LT(shown, report) << output;
        } else {
            EXPECT_EQ(shown, std::string::npos) << output;
        }
    }
}

} // namespace
} // namespace zentrix::test
