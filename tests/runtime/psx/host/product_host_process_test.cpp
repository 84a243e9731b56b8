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

TEST_F(ProductProcessTest, HelpAndArguments) {
    struct Case {
        const char* args;
        const char* env;
        int status;
        const char* line;
    };
    const std::string program = ZENTRIX_PROGRAM;
    const std::string twoGiven = "[cli:error] 2 arguments given ('--help' 'x'), but at most one is taken; see " +
                                 program + " --help";
    const std::string threeGiven =
        "[cli:error] 3 arguments given ('a' 'b' 'c'), but at most one is taken; see " + program + " --help";
    const std::string bogus = "[cli:error] '--bogus' is not an option; see " + program + " --help";
    const std::string dash = "[cli:error] '-' is not an option; see " + program + " --help";
    const Case cases[] = {
        {"-h", "", 0, "Usage: zentrix [executable]\n"},
        {"--help", "", 0, "\n  Kestrava (DISC_001.01)\n"},
        {"--help", "APPDIR=/opt/zentrix", 0, "\nOptions: -h, --help  Show this help and exit.\n"},
        {"--help x", "", 2, twoGiven.c_str()},
        {"--bogus", "", 2, bogus.c_str()},
        {"-", "", 2, dash.c_str()},
        {"a b c", "", 2, threeGiven.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome outcome = run(c.args, c.env);
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_NE(outcome.output.find(c.line), std::string::npos) << outcome.output;
    }
    const Outcome help = run("-h");
    EXPECT_NE(help.output.find("\nWith no argument: Kestrava from scratch/bin/kestrava/DISC_001.01.\n"),
              std::string::npos);
    EXPECT_EQ(help.output.find("launch config"), std::string::npos) << help.output;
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

// With no runtime directory no Wayland compositor can be reached: SDL is not sent to probe one, so the
// Wayland library's complaint never reaches the player's terminal. Here no X server answers either (one
// that does not exist, or no display named at all), so the setup screen opens neither in a window nor
// hidden: its one error line says why, whether or not a window was asked for.
TEST_F(ProductProcessTest, AWindowWithoutAWaylandRuntimeDirectoryTriesOnlyX) {
    for (const char* env : {"DISPLAY=:97 ZENTRIX_SHOW_WINDOW=1", "DISPLAY= ZENTRIX_SHOW_WINDOW=1",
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
    EXPECT_NE(refused.output.find("[host:error] Kestrava cannot keep its data: "), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("[setup"), std::string::npos);
}

TEST_F(ProductProcessTest, RefusedExecutableEndsWithTwoBeforeAnyProcessService) {
    std::ofstream(dir.path() / "work" / "DISC_001.01") << "short";
    const Outcome outcome = run("DISC_001.01");
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("[boot:error]"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("expected 1179648 bytes, got 5"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("launch config"), std::string::npos) << outcome.output;

    const Outcome unsupported = run("SOMETHING.EXE");
    EXPECT_EQ(unsupported.status, 2) << unsupported.output;
}

} // namespace
