// The run budget's rule (explicit budget, attended runs uncapped, unattended runs 120 steps; a refused or
// played-out pad replay and a debug server that cannot listen attend nothing) over its inputs and over the settings, and
// the run-end report's lines in their order with the title's last.
#include "psx/frame/run_budget.h"
#include "psx/frame/run_end_report.h"

#include "guest_fixture.h"
#include "temp_dir.h"
#include "psx/config/config.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using psx::host::RunBudget;
using psx::host::RunBudgetInputs;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// Builds run budgets from tables of inputs and from settings, and run-end reports from whole
// machines, then checks numbers, files and captured log lines. One case table feeds two tests: the
// first checks what RunBudget::decide picks, the second takes attendants away from the same
// budgets and checks whether the cap returns. The settings fixture goes through the configuration
// variables to RunBudget::fromConfig instead. The report tests start a LogCapture before emit, so
// the order of the captured lines is the order of the report.
struct BudgetCase {
    const char* name;
    RunBudgetInputs inputs;
    // Zero means uncapped, so a case in which something attends the run and no step count is given
    // expects 0, not a large number.
    std::uint64_t limit;
};

class RunBudgetRule : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(RunBudgetRule, Decides) {
    const BudgetCase& c = GetParam();
    const RunBudget budget = RunBudget::decide(c.inputs);
    EXPECT_EQ(budget.limit, c.limit);
    EXPECT_EQ(budget.used, 0u);
}

// Nothing runs forever that nobody drives: a refused or played-out pad replay and a debug server that
// cannot listen attend nothing, and each brings the cap back, with one warning, only once nothing else attends the run.
TEST_P(RunBudgetRule, ARefusedReplayOrAServerThatCannotListenDrivesNothing) {
    const BudgetCase& c = GetParam();
    struct Loss {
        const char* name;
        bool (RunBudget::*lose)();
        bool asked;
        bool otherAttends;
        const char* warning;
    };
    const RunBudgetInputs& in = c.inputs;
    const Loss losses[] = {
        {"replay", &RunBudget::replayRefused, in.padReplayOrResume, in.debugServer || in.windowShown || in.repl,
         "[run:warn] with its pad replay refused and nothing else to drive it, the run ends after 120 display "
         "fields, as a hidden run does"},
        {"replay ended", &RunBudget::replayEnded, in.padReplayOrResume,
         in.debugServer || in.windowShown || in.repl,
         "[run:warn] with its pad replay ended and nothing else to drive it, the run ends after 120 display "
         "fields, as a hidden run does"},
        {"server", &RunBudget::debugServerUnavailable, in.debugServer,
         in.padReplayOrResume || in.windowShown || in.repl,
         "[run:warn] with no debug server to drive it, the run ends after 120 display fields, as a hidden run does"},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        RunBudget budget = RunBudget::decide(c.inputs);
        // A count already under way shows that a returning cap keeps the steps taken: with 7 used,
        // 113 of the 120 are left.
        budget.used = 7;
        LogCapture log;
        // The cap returns only if the lost thing attended, nothing else does, and no explicit
        // count is set. PadReplay losing its replay goes from 0 to 120; WindowAndPadReplay stays
        // at 0 because the window still attends; ExplicitWithWindow keeps its 5.
        const bool capped = loss.asked && !loss.otherAttends && in.nativeFrames <= 0;
        EXPECT_EQ((budget.*loss.lose)(), capped);
        // Calling again on the same budget must do nothing, and the log counts below cover both
        // calls.
        EXPECT_FALSE((budget.*loss.lose)()) << "said once";
        EXPECT_EQ(budget.limit, capped ? 120u : c.limit);
        EXPECT_EQ(budget.used, 7u);
        EXPECT_EQ(log.count(loss.warning), capped ? 1u : 0u);
        EXPECT_EQ(log.count("[run:warn]"), capped ? 1u : 0u);
    }
}

// Losses add up: a server that cannot listen and then a refused replay leave nothing to drive the run.
TEST(RunBudget, EverythingAskedForThatDrivesNothingLeavesTheCap) {
    RunBudget budget = RunBudget::decide({.padReplayOrResume = true, .debugServer = true});
    LogCapture log;
    // The server is struck off even though this call returns false; if it were still counted, the
    // replay's loss below would find an attendant and leave the run uncapped.
    EXPECT_FALSE(budget.debugServerUnavailable());
    EXPECT_EQ(budget.limit, 0u);
    EXPECT_TRUE(budget.attended());
    EXPECT_TRUE(budget.replayRefused());
    EXPECT_FALSE(budget.attended());
    EXPECT_EQ(budget.limit, 120u);
    EXPECT_EQ(log.count("[run:warn]"), 1u);
}

// The inputs are positional: step count, pad replay, debug server, window, REPL. A step count
// above zero wins over the rest, and zero or less means none given, so NegativeIsNone is uncapped
// by its window, not by its -4. The names become part of the test names, so googletest needs them
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunBudgetRule,
    ::testing::Values(BudgetCase{"Unattended", {}, 120},
                      BudgetCase{"PadReplay", {0, true, false, false, false}, 0},
                      BudgetCase{"DebugServer", {0, false, true, false, false}, 0},
                      BudgetCase{"Window", {0, false, false, true, false}, 0},
                      BudgetCase{"Repl", {0, false, false, false, true}, 0},
                      BudgetCase{"WindowAndDebugServer", {0, false, true, true, false}, 0},
                      BudgetCase{"WindowAndRepl", {0, false, false, true, true}, 0},
                      BudgetCase{"WindowAndPadReplay", {0, true, false, true, false}, 0},
                      BudgetCase{"ExplicitWithWindow", {5, false, false, true, false}, 5},
                      BudgetCase{"ExplicitUnattended", {300, false, false, false, false}, 300},
                      BudgetCase{"ZeroIsNone", {0, false, false, false, false}, 120},
                      BudgetCase{"NegativeIsNone", {-4, false, false, true, false}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunBudget, ReachedAfterTheLimitAndNeverWhenUncapped) {
    RunBudget budget{120, 0};
    for (; budget.used < 120; ++budget.used)
        EXPECT_FALSE(budget.reached()) << budget.used;
    EXPECT_TRUE(budget.reached());
    // With limit 0 and the largest possible count, a plain used >= limit would be true, so this
    // holds only if zero is treated as no limit.
    RunBudget uncapped{0, ~std::uint64_t{0}};
    EXPECT_FALSE(uncapped.reached());
}

// Settings stand in for the environment; every layer written is cleared again.
class RunBudgetSettings : public ::testing::Test {
protected:
    // A failed ASSERT returns from this helper only, and the calling test goes on. The variable is
    // recorded once it has been applied, so a name set twice is also cleared twice.
    void set(const char* name, const char* value) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::environment)) << name;
        touched.push_back(var);
    }
    void TearDown() override {
        for (auto* var : touched)
            var->clear(tallow::cvar::Layer::environment);
    }
    std::vector<tallow::cvar::VarBase*> touched;
};

TEST_F(RunBudgetSettings, FromConfigLogsTheLimit) {
    LogCapture log;
    // One Config serves all the steps: window, step count and replay are picked up from the
    // variables at each fromConfig call, while the REPL flag is a field of the Config itself.
    psx::config::Config config;
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 120u);
    EXPECT_TRUE(log.contains("[run] run budget: 120 fence step(s)"));

    set("ZENTRIX_SHOW_WINDOW", "1");
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 0u);
    EXPECT_TRUE(log.contains("run budget: uncapped fence step(s)"));

    set("ZENTRIX_NATIVE_FRAMES", "5");
    // The window is still shown here, so this also checks that the explicit count outranks it.
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 5u);
    EXPECT_TRUE(log.contains("run budget: 5 fence step(s)"));

    set("ZENTRIX_NATIVE_FRAMES", "0");
    set("ZENTRIX_SHOW_WINDOW", "0");
    config.repl = true;
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 0u);
    config.repl = false;
    set("ZENTRIX_PAD_REPLAY", "replay.pad");
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 0u);
}

// Adds a line of its own to the report.
class ReportingRuntime : public zentrix::test::TestRuntime {
public:
    void reportRun(Core&) const override { tallow::info("title", "title report"); }
};

TEST(RunEndReport, LinesInTheirOrder) {
    GuestMachine m;
    m.game().framePresenter.commitCount = 42;
    LogCapture log;
    psx::RunEndReport{m.game()}.emit(43);
    const std::vector<std::string> lines = log.snapshot();
    const std::vector<std::string> expected = {
        "[runtime] run complete: product_steps=43 presentation_fences=42",
        "[guest] run-end: guest:", "[guest] run-end: fallback:", "product loop ended",
        "[playcheck] records: presents=0 in_betweens=0 without_in_between=0 repeats=0 backwards=0 stalled=0",
        "[playcheck] audio: reprimes=0 drops=0"};
    // The cursor only moves forward, so a line that came too early is not found again and the
    // search runs to the end. Other lines may stand in between. Once one text is missing, the
    // later ones fail too.
    std::size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at].find(want) == std::string::npos)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << want;
    }
    EXPECT_EQ(log.count("records: presents="), 1u);
    EXPECT_EQ(log.count("title report"), 0u) << "the plain runtime reports nothing of its own";
}

TEST(RunEndReport, TheTitlesReportIsLast) {
    ReportingRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    LogCapture log;
    psx::RunEndReport{*game}.emit(1);
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[title] title report"), std::string::npos) << lines.back();
}

TEST(RunEndReport, WritesTheRamDumpBeforeTheTitlesReportWhenItNamesAFile) {
    const zentrix::test::TempDir dir("run-end-dump");
    // The pass without a file runs first: both use the same path, and a file left by the named
    // pass would make its existence check fail.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "empty");
        const std::string path = (dir / "ram" / "end.bin").string();
        auto* var = tallow::cvar::find("ZENTRIX_RAMDUMP");
        ASSERT_NE(var, nullptr);
        ASSERT_TRUE(var->apply(named ? path : "", tallow::cvar::Layer::environment));
        ReportingRuntime runtime;
        auto game = std::make_unique<Game>(runtime);
        game->core.ram[5] = 0x5A;
        // 0x3FF is the last byte of the console's 1 KB scratchpad, so a dump cut short would lose
        // it.
        game->core.scratch[0x3FF] = 0xA5;
        LogCapture log;
        psx::RunEndReport{*game}.emit(1);
        // Cleared before the checks, as a failing ASSERT returns at once and would leave the
        // setting to later tests.
        var->clear(tallow::cvar::Layer::environment);
        const std::vector<std::string> lines = log.snapshot();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("[title] title report"), std::string::npos) << lines.back();
        EXPECT_EQ(std::filesystem::exists(path), named);
        if (!named) continue;
        // The title's line was last in the log, so finding this one as well places the dump before
        // it.
        EXPECT_TRUE(log.contains("[snap] guest RAM -> " + path + " (+ .spad)"));
        EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t{kRamSize});
        EXPECT_EQ(std::filesystem::file_size(path + ".spad"), std::uintmax_t{kScratchSize});
        std::ifstream ram(path, std::ios::binary);
        ram.seekg(5);
        EXPECT_EQ(ram.get(), 0x5A);
        std::ifstream spad(path + ".spad", std::ios::binary);
        spad.seekg(0x3FF);
        EXPECT_EQ(spad.get(), 0xA5);
    }
}

} // namespace
