// The built program run as a child in a temporary HOME and working directory on the synthetic title's
// disc, with a start-up state that cannot be loaded: the run ends with status 1 and one error line on
// channel "boot" that names the setting. The session's first picture, before the state is loaded, brings the
// renderer's hidden window up on this process's virtual X server.
#include "synthetic_title.h"

#include "cd/chd_writer.h"
#include "temp_dir.h"
#include "window_host.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zentrix::test::synthetic {
namespace {

TEST(KrStartUpStateProcess, AMissingStartUpStateEndsTheRunWithOneBootLine) {
    ZENTRIX_SKIP_WITHOUT_DISPLAY();
    TempDir dir{"zentrix-start-state"};
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "work");
    const std::filesystem::path disc = dir / "kestrava.chd";
    writeChd(disc, syntheticDisc());
    const std::filesystem::path missing = dir / "no-such.state";
    const std::filesystem::path out = dir / "out.txt";
    const std::string command = "cd '" + (dir / "work").string() +
                                "' && env -u ZENTRIX_DISC -u ZENTRIX_SHOW_WINDOW -u APPDIR -u XDG_DATA_HOME"
                                " -u XDG_CONFIG_HOME HOME='" +
                                (dir / "home").string() +
                                "' SDL_VIDEO_DRIVER=x11 ZENTRIX_DEBUG=session ZENTRIX_KR_DISC='" + disc.string() +
                                "' ZENTRIX_LOAD_STATE='" + missing.string() + "' '" + ZENTRIX_PROGRAM +
                                "' > '" + out.string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string output = text.str();
    ASSERT_TRUE(WIFEXITED(raw)) << output;
    EXPECT_EQ(WEXITSTATUS(raw), 1) << output;

    std::vector<std::string> bootErrors;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("[boot:error] ") != std::string::npos) bootErrors.push_back(line);
    ASSERT_EQ(bootErrors.size(), 1u) << output;
    const std::string expected = "[boot:error] ZENTRIX_LOAD_STATE=" + missing.string() + ": cannot open '" +
                                 missing.string() + "' for reading";
    const std::size_t at = bootErrors[0].find(expected);
    ASSERT_NE(at, std::string::npos) << bootErrors[0];
    EXPECT_EQ(at + expected.size(), bootErrors[0].size()) << "the line ends with the open text";
    EXPECT_EQ(output.find("booted"), std::string::npos) << "the session never finished its boot";
}

} // namespace
} // namespace zentrix::test::synthetic
