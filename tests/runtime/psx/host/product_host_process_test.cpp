// The built program, run in a temporary HOME and working directory with no disc settings: its command
// line, its exit statuses and the lines it leaves.
#include "output_text.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

class ProductProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "home");
        std::filesystem::create_directories(dir.path() / "work");
    }

    // `env` is a list of NAME=value words put before the program.
    Outcome run(const std::string& args, const std::string& env = {}) {
        const std::filesystem::path out = dir.path() / "out.txt";
        const std::string command = "cd '" + (dir.path() / "work").string() +
                                    "' && env -u ZENTRIX_DISC -u ZENTRIX_KR_DISC -u ZENTRIX_SHOW_WINDOW -u APPDIR"
                                    " -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" +
                                    (dir.path() / "home").string() + "' SDL_VIDEO_DRIVER=offscreen " + env + " '" +
                                    ZENTRIX_PROGRAM + "' " + args + " > '" + out.string() + "' 2>&1";
        const int raw = std::system(command.c_str());
        Outcome outcome;
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        outcome.output = text.str();
        return outcome;
    }

    zentrix::test::TempDir dir{"zentrix-product"};
};

// The messages of each line of the log file, with its channel and level, as "[channel] message".
std::vector<std::string> logged(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto stamp = line.find("] ");
        if (stamp != std::string::npos) lines.push_back(line.substr(stamp + 2));
    }
    return lines;
}

// Help is the usage, one info line on "cli" per row, in this order, and nothing else; other arguments are
// refused with one error line on "cli". Every line goes to the log file the run names.
TEST_F(ProductProcessTest, HelpAndArguments) {
    const std::string program = ZENTRIX_PROGRAM;
    const std::vector<std::string> usage = {
        "[cli] Usage: zentrix [executable]",
        "[cli] With no argument: Kestrava from scratch/bin/kestrava/DISC_001.01.",
        "[cli] With an executable: run exactly that serial-identified executable (maintainer override).",
        "[cli] Titles:",
        "[cli]   Kestrava (DISC_001.01)",
        "[cli] Options: -h, --help  Show this help and exit.",
    };
    const std::vector<std::string> refused = {"[cli:error] unexpected arguments; see " + program + " --help"};
    struct Case {
        const char* args;
        const char* env;
        int status;
        const std::vector<std::string>& lines;
    };
    const Case cases[] = {
        {"-h", "", 0, usage},
        {"--help", "", 0, usage},
        {"--help", "APPDIR=/opt/zentrix", 0, usage},
        {"--help x", "", 2, refused},
        {"--bogus", "", 2, refused},
        {"-", "", 2, refused},
        {"-x", "", 2, refused},
        {"a b c", "", 2, refused},
    };
    const std::filesystem::path log = dir.path() / "run.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.env);
        std::filesystem::remove(log);
        const Outcome outcome = run(c.args, std::string(c.env) + " ZENTRIX_LOG_FILE='" + log.string() + "'");
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_EQ(outcome.output, "");
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(logged(text.str()), c.lines) << text.str();
    }
}

TEST_F(ProductProcessTest, HiddenRunWithoutADiscEndsInTheFirstRunPath) {
    const Outcome outcome = run("");
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("[setup:error] Kestrava has no disc: set ZENTRIX_KR_DISC or ZENTRIX_DISC, or set "
                                  "ZENTRIX_SHOW_WINDOW=1 to choose one"),
              std::string::npos)
        << outcome.output;
    // A run without an argument outside a package stays in its working directory.
    EXPECT_EQ(outcome.output.find("packaged run"), std::string::npos);
}

// With neither a runtime directory nor WAYLAND_DISPLAY the Wayland library can name no compositor's socket:
// SDL is not sent to probe one, so the Wayland library's complaint never reaches the player's terminal. Here
// no X server answers either (one that does not exist, or no display named at all), so the setup screen opens
// neither in a window nor hidden: its one error line says why, whether or not a window was asked for. The
// display that does not exist is one no X server of the tests can hold: a server that picks a free number
// itself (the tests' virtual servers, which start beside this test) stops below 59536, and the name is
// reached through its local socket alone, never over TCP.
TEST_F(ProductProcessTest, AWindowWithoutAWaylandRuntimeDirectoryTriesOnlyX) {
    for (const char* env : {"DISPLAY=unix:99999 ZENTRIX_SHOW_WINDOW=1", "DISPLAY= ZENTRIX_SHOW_WINDOW=1",
                            "DISPLAY= ZENTRIX_SHOW_WINDOW="}) {
        SCOPED_TRACE(env);
        const Outcome outcome = run("", std::string("SDL_VIDEO_DRIVER= XDG_RUNTIME_DIR= WAYLAND_DISPLAY= ") +
                                            env + " LSAN_OPTIONS=detect_leaks=0");
        EXPECT_EQ(outcome.status, 2) << outcome.output;
        EXPECT_EQ(outcome.output.find("XDG_RUNTIME_DIR"), std::string::npos) << outcome.output;
        EXPECT_EQ(zentrix::test::countOf(outcome.output, ":error] "), 1u) << outcome.output;
        EXPECT_NE(outcome.output.find("[setup:error] the Kestrava setup screen could not open: SDL video is "
                                      "unavailable: "),
                  std::string::npos)
            << outcome.output;
        EXPECT_EQ(outcome.output.find("has no disc"), std::string::npos) << outcome.output;
    }
}

TEST_F(ProductProcessTest, PackagedRunEntersItsUserDataDirectoryOrEndsWithTwo) {
    // A package shows a window by default: its setup screen asks for one, and here no display has one.
    const Outcome entered = run("", "APPDIR=/opt/zentrix SDL_VIDEO_DRIVER=no-such-video-driver ZENTRIX_DEBUG=host");
    EXPECT_EQ(entered.status, 2) << entered.output;
    EXPECT_NE(entered.output.find("[host] packaged run from /opt/zentrix; data in "), std::string::npos)
        << entered.output;
    EXPECT_NE(entered.output.find("[setup:error] the Kestrava setup screen could not open: SDL video is unavailable: "),
              std::string::npos)
        << entered.output;

    // A configuration home that is a file cannot hold the directory.
    std::ofstream(dir.path() / "not-a-directory") << "x";
    const Outcome refused = run("", "APPDIR=/opt/zentrix XDG_CONFIG_HOME='" +
                                        (dir.path() / "not-a-directory").string() + "'");
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("[host:error] Kestrava cannot keep its data: Not a directory\n"), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("[setup"), std::string::npos);
}

TEST_F(ProductProcessTest, RefusedExecutableEndsWithTwoBeforeAnyProcessService) {
    std::ofstream(dir.path() / "work" / "DISC_001.01") << "short";
    // Selection's text is the whole message.
    const Outcome outcome = run("DISC_001.01", "ZENTRIX_DEBUG=cfg");
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("[boot:error] DISC_001.01 identity mismatch: expected 1179648 bytes, got 5\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(outcome.output.find("launch config"), std::string::npos) << outcome.output;

    const Outcome unsupported = run("SOMETHING.EXE");
    EXPECT_EQ(unsupported.status, 2) << unsupported.output;
    EXPECT_NE(unsupported.output.find("[boot:error] unsupported executable serial SOMETHING.EXE\n"), std::string::npos)
        << unsupported.output;
}

} // namespace
