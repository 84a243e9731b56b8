// The recompiler's informational lines on standard output: its verdict on the memory map when a state is
// made, and the memory usage report once every 2^28 cycles of a run (compiled or interpreted) and when the
// state is destroyed.
#include "recomp/jit/jit.h"
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {

// The report as the accounting stands now.
std::string usage_report() {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Recomp RAM usage: IR %u KiB, CODE %u KiB, MIPS %u KiB, TOTAL %u KiB, avg. IPI %f\n",
                  recomp_get_mem_usage(MEM_IR) >> 10, recomp_get_mem_usage(MEM_CODE) >> 10,
                  recomp_get_mem_usage(MEM_MIPS) >> 10, recomp_get_total_mem_usage() >> 10,
                  static_cast<double>(recomp_get_average_ipi()));
    return text;
}

TEST(Execution, MemoryMapVerdictWhenAStateIsMade) {
    // RAM and the other regions lie elsewhere in host memory than at their guest addresses.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto m = std::make_unique<TestMachine>();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(m->state, nullptr);
    EXPECT_EQ(out, "Memory map is sub-par. Emitted code will be slow.\n");
}

// Whether the debug listing of the emission layer, started by a state made with the given name as the only live
// one, names it as given. Ends the process: its status says.
[[noreturn]] void listEmissionLayerName(const char* name) {
    bool named = false;
    {
        TestMachine m;
        recomp_destroy(m.state);
        m.state = recomp_init(name, m.maps, 9, &m.ops);
        jit_state_t* j = jit_new_state();
        testing::internal::CaptureStdout();
        jit_print(j);
        const std::string out = testing::internal::GetCapturedStdout();
        jit_destroy_state(j);
        const std::string heading = out.substr(0, out.find('\n') + 1);
        named = m.state != nullptr && heading.rfind("jit state ", 0) == 0 &&
                heading.ends_with(name ? std::string(" of ") + name + "\n" : std::string("\n")) &&
                (name != nullptr || heading.find(" of ") == std::string::npos);
    }
    std::exit(named ? 0 : 1);
}

TEST(ExecutionDeathTest, TheFirstLiveStateNamesTheEmissionLayerAsItWasNamed) {
    // The name goes to the emission layer as given, none included. Other tests keep states alive for the whole
    // run, so each case runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(listEmissionLayerName("zentrix"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(listEmissionLayerName(nullptr), testing::ExitedWithCode(0), "");
}

// Makes a state with a block-boundary hook while the emission layer's code memory holds a page alone, too
// little for the dispatcher and the wrappers. Ends the process: its status says whether the state was refused
// with error lines alone (its own last), and no verdict on the map.
[[noreturn]] void makeAStateWithoutRoomForItsCode() {
    bool refused = false;
    if (jit_set_default_arena_size(1) == 0) {
        TestMachine m;
        recomp_destroy(m.state);
        m.ops.block_boundary = [](recomp_state*, uint32_t, uint32_t*, void*) { return 0; };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        m.state = recomp_init("zentrix", m.maps, 9, &m.ops);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        // (The emission layer says why before the recompiler's own line.)
        refused = m.state == nullptr && out.empty() &&
                  (err.ends_with("ERROR: Unable to compile dispatcher: Out of memory\n") ||
                   err.ends_with("ERROR: Unable to compile wrapper: Out of memory\n"));
        if (!refused) std::fprintf(stderr, "out: [%s] err: [%s]\n", out.c_str(), err.c_str());
    }
    std::exit(refused ? 0 : 1);
}

TEST(ExecutionDeathTest, AStateRefusedForWantOfCodeMemorySaysNothingOfTheMap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(makeAStateWithoutRoomForItsCode(), testing::ExitedWithCode(0), "");
}

struct ReportCase {
    const char* name;
    bool interpreted; // recomp_run_interpreter instead of recomp_execute
};

void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.name;
}

class UsageReport : public testing::TestWithParam<ReportCase> {};

TEST_P(UsageReport, OnceEveryTopFourBitsOfTheCycleCount) {
    TestMachine m;
    // An endless loop: each run ends at its cycle target.
    m.load(kBase, {addiu(t0, t0, 1), j(kBase), nop()});
    const auto run = [&](uint32_t target) {
        testing::internal::CaptureStdout();
        if (GetParam().interpreted)
            recomp_run_interpreter(m.state, kBase, target);
        else
            recomp_execute(m.state, kBase, target);
        return testing::internal::GetCapturedStdout();
    };
    recomp_reset_cycle_count(m.state, 0x0fffff00);
    // Within the first 2^28 cycles: nothing.
    EXPECT_EQ(run(0x0fffff80), "");
    EXPECT_GT(m.gpr(t0), 0u);
    // Past 2^28: one report, with the counts as they stand at the end of the run.
    const std::string crossing = run(0x10000100);
    EXPECT_EQ(crossing, usage_report());
    EXPECT_GE(recomp_current_cycle_count(m.state), 0x10000100u);
    // Within the same 2^28 cycles: nothing more, until the next 2^28 begin.
    EXPECT_EQ(run(0x10000200), "");
    recomp_reset_cycle_count(m.state, 0x1fffff00);
    EXPECT_EQ(run(0x1fffff80), "");
    EXPECT_EQ(run(0x20000100), usage_report());
}

INSTANTIATE_TEST_SUITE_P(Runs, UsageReport,
                         testing::Values(ReportCase{"Compiled", false}, ReportCase{"Interpreted", true}),
                         [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(Execution, DestroyingAStateAlwaysReports) {
    struct Case {
        const char* what;
        bool run;           // a run to a break first, within the first 2^28 cycles, which it does not report
        bool crossing;      // a run past 2^28 first, which reports the top four bits 1
        uint32_t count;     // the cycle count set before destruction (0: left as the runs leave it)
    };
    const Case cases[] = {
        {"after a run within the first 2^28 cycles", true, false, 0},
        // The count's complement has the top four bits of the last report (0 at creation, 1 after the crossing).
        {"a made state at 0xF0000000 cycles", false, false, 0xF0000000u},
        {"after a report at 0x1xxxxxxx, at 0xE0000000 cycles", false, true, 0xE0000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = std::make_unique<TestMachine>();
        // An endless loop for the crossing, which ends at its cycle target.
        m->load(kBase, c.crossing ? std::vector<uint32_t>{addiu(t0, t0, 1), j(kBase), nop()}
                                  : std::vector<uint32_t>{addiu(t0, zero, 5), break_(0)});
        if (c.run) {
            recomp_execute(m->state, kBase, 1000);
            ASSERT_EQ(recomp_exit_flags(m->state), RECOMP_EXIT_BREAK);
        }
        if (c.crossing) {
            recomp_reset_cycle_count(m->state, 0x0fffff00);
            testing::internal::CaptureStdout();
            recomp_execute(m->state, kBase, 0x10000100);
            ASSERT_EQ(testing::internal::GetCapturedStdout(), usage_report());
        }
        if (c.count) recomp_reset_cycle_count(m->state, c.count);
        recomp_state* state = m->state;
        m->state = nullptr;
        testing::internal::CaptureStdout();
        // The report is written before the state's memory is released.
        const std::string expected = usage_report();
        recomp_destroy(state);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

} // namespace
