// A sanitized program is judged on its own leaks, not on a block of a GPU driver that the Vulkan loader
// opened and closed again. A stand-in driver, named to the loader through a manifest of its own, takes one
// 128-byte block in a run-once routine and keeps it in its own data, as the software driver does on some
// CPUs. Each case runs a sanitized program as a child with only that driver: a small program that keeps
// libraries loaded, the same program losing a block of its own, that program built without the object
// that keeps libraries loaded (which shows that the stand-in does fail a run there), with and without its
// own lost block, and the product booting a title, which ends with status 2 when the stand-in gives its
// renderer no GPU device.
#include "cd/chd_writer.h"
#include "child_process.h"
#include "synthetic_title.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverBlock = "Direct leak of 128 byte(s) in 1 object(s)";
constexpr const char* kOwnBlock = "Direct leak of 48 byte(s) in 1 object(s)";
constexpr const char* kLeakReport = "ERROR: LeakSanitizer: detected memory leaks";

// The exit status of a run in which the leak checker reports, told to the children so that it differs
// from every status the programs give of their own.
constexpr int kLeakStatus = 23;

struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env; // besides the ones `run` gives every case
    bool title;                   // the program is given the title's disc
    int status;                   // the program's own status
    bool ownLeak;                 // the program loses a block of its own
    bool driverLeak;              // the driver's block is reported
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class KeepLibrariesLoaded : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(work_);
        std::ofstream(manifest_)
            << "{\n  \"file_format_version\": \"1.0.0\",\n  \"ICD\": {\n    \"library_path\": \""
            << LEAKY_VULKAN_DRIVER << "\",\n    \"api_version\": \"1.0.0\"\n  }\n}\n";
    }

    // Exactly the loader's driver list and what the program needs; the sanitizers keep their defaults but
    // for the leak checker's exit status, so that leaks are looked for whatever the suite's own process was
    // told.
    ProgramOutcome run(const Case& c) const {
        if (c.title) writeTitle();
        std::vector<std::string> env{"HOME=" + home_.string(), "ZENTRIX_KR_DISC=" + disc_.string(),
                                     "VK_DRIVER_FILES=" + manifest_.string(),
                                     "VK_ICD_FILENAMES=" + manifest_.string(),
                                     "LSAN_OPTIONS=exitcode=" + std::to_string(kLeakStatus)};
        for (const char* name : {"PATH", "LD_LIBRARY_PATH", "TMPDIR"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.insert(env.end(), c.env.begin(), c.env.end());
        return runProgram(c.argv, env, work_);
    }

    // The synthetic stand-in of the title on a disc of its own, named to the program: it boots the title,
    // whose first picture asks the loader for a GPU device; the stand-in driver has none to give, which
    // ends the run with status 2.
    void writeTitle() const { writeChd(disc_, synthetic::syntheticDisc()); }

    TempDir dir_{"zentrix-keep-loaded"};
    fs::path home_ = dir_.path() / "home";
    fs::path work_ = dir_.path() / "work";
    fs::path manifest_ = dir_.path() / "leaky_icd.json";
    fs::path disc_ = dir_.path() / "synthetic.chd";
};

TEST_P(KeepLibrariesLoaded, OnlyTheProgramsOwnLeakFailsTheRun) {
    const Case& c = GetParam();
    const ProgramOutcome outcome = run(c);
    const std::string& err = outcome.stderr_text;
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status << "\n" << err;
    // The loader did bring the stand-in in.
    EXPECT_NE(err.find("leaky driver loaded"), std::string::npos) << err;
    const bool reported = c.ownLeak || c.driverLeak;
    EXPECT_EQ(err.find(kLeakReport) != std::string::npos, reported) << err;
    EXPECT_EQ(err.find(kOwnBlock) != std::string::npos, c.ownLeak) << err;
    EXPECT_EQ(err.find(kDriverBlock) != std::string::npos, c.driverLeak) << err;
    EXPECT_EQ(outcome.status, reported ? kLeakStatus : c.status) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KeepLibrariesLoaded,
    ::testing::Values(
        Case{"AProgramThatKeepsLibrariesLoaded", {KEEP_LOADED_WITNESS}, {}, false, 0, false, false},
        Case{"ItsOwnLeakIsStillReported", {KEEP_LOADED_WITNESS, "leak"}, {}, false, 0, true, false},
        Case{"AProgramThatUnloadsThem", {UNLOADING_WITNESS}, {}, false, 0, false, true},
        Case{"ThatProgramsOwnLeakBesides", {UNLOADING_WITNESS, "leak"}, {}, false, 0, true, true},
        // A hidden run, without sound or watchdog (which would judge the machine's load); its window needs
        // no display on the offscreen video driver.
        Case{"TheProgram",
             {ZENTRIX_PROGRAM},
             {"SDL_VIDEO_DRIVER=offscreen", "ZENTRIX_NATIVE_FRAMES=1", "ZENTRIX_NOAUDIO=1",
              "ZENTRIX_WATCHDOG=0"},
             true,
             2,
             false,
             false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zentrix::test
