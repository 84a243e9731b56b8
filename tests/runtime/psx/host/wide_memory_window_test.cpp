// Memory over a long run at a wide aspect: the built program runs the synthetic title hidden on the
// virtual X server's display, so it draws every field through the software GPU driver, with the REPL on.
// Its resident memory is read while it waits at the REPL's prompt, once after the first fields and again
// some hundreds of fields later: a run whose drawing leaves memory behind every field grows by tens of
// megabytes in between, one that keeps what it needs stays flat.
#include "run_window.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace wide_memory {

using namespace run_window;

// Resident kilobytes of a process, from its status file; 0 when it cannot be read.
std::size_t residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct Picture {
    const char* name;
    int aspect; // the aspect setting: 1 is 16:9, 2 is 21:9
    int ires;   // internal resolution
};

void PrintTo(const Picture& picture, std::ostream* out) {
    *out << picture.name;
}

class WideRunMemory : public WindowRun, public ::testing::WithParamInterface<Picture> {};

TEST_P(WideRunMemory, StaysFlatFieldAfterField) {
    const Picture& c = GetParam();
    const fs::path settings = work() / "settings.txt";
    std::ofstream(settings) << "aspect = " << c.aspect << "\nires = " << c.ires << "\n";
    // Freed blocks wait in the sanitizer's quarantine, which resident memory would count as kept.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=0";
    Program run(environment({"ZENTRIX_SHOW_WINDOW=0", "ZENTRIX_REPL=1", "ZENTRIX_SETTINGS=" + settings.string(),
                             "ZENTRIX_PRESENT_SINK=320x240", asan}),
                work(), true);
    ASSERT_TRUE(run.untilLine("[repl] frame=0 ready")) << run.text();
    ASSERT_TRUE(run.type("run 100\n"));
    ASSERT_TRUE(run.untilLine("[repl] frame=100 ready")) << run.text();
    const std::size_t early = residentKb(run.pid());
    ASSERT_TRUE(run.type("run 300\n"));
    ASSERT_TRUE(run.untilLine("[repl] frame=400 ready")) << run.text();
    const std::size_t late = residentKb(run.pid());
    ASSERT_TRUE(run.type("q\n"));
    EXPECT_EQ(run.finish(), 0) << run.text();
    ASSERT_GT(early, 0u);
    EXPECT_LT(late, early + 30 * 1024) << "from " << early << " KiB after field 100 to " << late
                                        << " KiB after field 400";
    EXPECT_EQ(countOf(run.text(), ":error]"), 0u) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Aspects, WideRunMemory,
                         ::testing::Values(Picture{"SixteenByNine", 1, 1}, Picture{"TwentyOneByNineAtTwice", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace wide_memory
