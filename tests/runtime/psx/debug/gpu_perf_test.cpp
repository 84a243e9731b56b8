// The performance meter: the present-interval series with its missed-vblank threshold, the cadence series
// on the 60.00 Hz grid, the logic-frame phases with their spans, and the aborts of phase misuse.
#include "psx/debug/gpu_perf.h"

#include "log_capture.h"
#include "psx/present/display_presenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zentrix::test::LogCapture;

// Holds a channel setting for one scope, so that it ends with the test or block that made it. The
// meter reads its channel only now and then, so an instance has to be made before the meter's
// first call to be seen at once.
class ChannelsOn {
public:
    explicit ChannelsOn(const char* channels) { tallow::enable_channels(channels); }
    ~ChannelsOn() { tallow::enable_channels(""); }
};

// Turns milliseconds into a time point counted from the clock's epoch: at(16) lies 16,000,000 ns
// after it. The tests hand these made-up times to the meter, so no result depends on how fast the
// machine runs.
Clock::time_point at(double ms) {
    return Clock::time_point{} + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1'000'000.0));
}

// With only a shown record the note stands for that record itself; with `from` as well it stands
// for a point between the two, `t` of the way along.
psx::present::PresentNote shownNote(std::optional<std::uint64_t> shown, std::optional<std::uint64_t> from = {},
                                    float t = 1.0f) {
    psx::present::PresentNote note;
    note.shown = shown;
    note.from = from;
    note.t = t;
    return note;
}

// With no intervals the missed share still has to print as 0.00% although there is nothing to
// divide by, and the cadence list ends at its colon because no advance has been counted.
TEST(GpuPerf, AFreshMeterReportsNothingMeasured) {
    const GpuPerf perf;
    EXPECT_EQ(perf.presentSummary(), "intervals=0 p50=0.00ms p99=0.00ms worst=0.00ms vsync=0.00ms missed=0 (0.00%) "
                                     "longest_miss_run=0 beyond_range=0");
    EXPECT_EQ(perf.cadenceSummary(), "vblanks=0 planned_presents=0 unknown=0 logic ticks advanced per 60.00 Hz vblank:");
    LogCapture log;
    perf.report();
    EXPECT_TRUE(log.contains("presents: intervals=0 "));
    EXPECT_TRUE(log.contains("cadence: vblanks=0 planned_presents=0 unknown=0"));
}

TEST(GpuPerf, AnIntervalIsMissedBeyondHalfAPeriodPastItsHeldFields) {
    struct Step {
        double held;     // fields the pacer held before this present
        // Where a step hands in no vsync, one period here is taken as 16 ms.
        double interval; // in periods of vsync
        double vsync;    // refresh period handed in (0: none known now)
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t intervals, missed, longest, missRun;
    };
    // An interval is missed when it is longer than the held fields, taken as at least one, plus
    // half a period. Two held fields put the limit at 2.5 periods, so 2.4 passes and 2.6 does not;
    // no held fields put it at 1.5. In the last case the 16 ms period is remembered: 3.0 and 3.0
    // are missed (a run of 2), 1.0 ends the run, and 2.0 starts a new one, giving 3 missed,
    // longest 2, current 1.
    const Case cases[] = {
        {"the first present only stamps", {{0, 0, 16.0}}, 0, 0, 0, 0},
        {"two ticks: 2.4 periods is on time", {{0, 0, 16.0}, {2, 2.4, 16.0}}, 1, 0, 0, 0},
        {"two ticks: 2.6 periods is missed", {{0, 0, 16.0}, {2, 2.6, 16.0}}, 1, 1, 1, 1},
        {"no ticks: 1.5 periods is the threshold", {{0, 0, 16.0}, {0, 1.4, 16.0}, {0, 1.6, 16.0}}, 2, 1, 1, 1},
        {"ticks held in parts add up", {{0, 0, 16.0}, {0.5, 0, 0}, {0.5, 1.4, 16.0}}, 1, 0, 0, 0},
        {"no known period: nothing is missed and no run starts",
         {{0, 0, 0}, {0, 5.0, 0}, {0, 9.0, 0}}, 2, 0, 0, 0},
        {"a known period stays known",
         {{0, 0, 16.0}, {0, 1.0, 16.0}, {0, 3.0, 0}, {0, 3.0, 0}, {0, 1.0, 0}, {0, 2.0, 0}}, 5, 3, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuPerf perf;
        double now = 1000.0;
        for (const Step& s : c.steps) {
            // Holds add up until the next present, so 0.5 and 0.5 make one field and allow 1.5
            // periods.
            if (s.held > 0) perf.heldFor(s.held);
            // "held" steps with no interval are pacer steps between presents.
            if (s.interval == 0 && s.held > 0) continue;
            // The 16 ms fallback keeps time moving when a step hands in no period. It equals the
            // period given earlier in the last case, so an interval of 3.0 there is 48 ms and
            // still means three periods.
            now += s.interval * (s.vsync > 0 ? s.vsync : 16.0);
            perf.presented(at(now), s.vsync);
        }
        EXPECT_EQ(perf.intervals, c.intervals);
        EXPECT_EQ(perf.missed, c.missed);
        EXPECT_EQ(perf.longestMissRun, c.longest);
        EXPECT_EQ(perf.missRun, c.missRun);
    }
}

TEST(GpuPerf, TheCadenceCountsHowFarTheShownRecordAdvancedAtEachVblank) {
    // A record every two fields of 16.7 ms: the shown sequence advances by 1 per 33.4 ms of emulated time, so
    // about every other 60.00 Hz vblank sees it move.
    GpuPerf perf;
    perf.restartPresentSeries();
    // The 300 plans lie 33.4 ms apart from time 0, so the last falls at 9986.6 ms and about 600
    // vblanks are passed, half of them still and half moving by one.
    for (std::uint64_t k = 0; k < 300; ++k) {
        perf.heldFor(2.0);
        perf.planned(shownNote(k), 16.7);
    }
    // The cadence is keyed by hundredths of a logic tick: 0 is no advance, 100 is one tick and 200
    // is two.
    const std::uint64_t stills = perf.cadence[0];
    const std::uint64_t steps = perf.cadence[100];
    EXPECT_EQ(perf.plannedPresents, 300u);
    EXPECT_EQ(perf.unknownCadence, 0u);
    EXPECT_EQ(stills + steps + perf.cadence[200], perf.vblanks - 1); // the first vblank only records
    // Each share should be near a half; the 40% bound leaves room for the drift between 16.7 ms
    // fields and the 60.00 Hz grid.
    EXPECT_GT(stills, perf.vblanks * 4 / 10);
    EXPECT_GT(steps, perf.vblanks * 4 / 10);
    EXPECT_NE(perf.cadenceSummary().find(" 0.00x"), std::string::npos);
    EXPECT_NE(perf.cadenceSummary().find(" 1.00x"), std::string::npos);
}

TEST(GpuPerf, VblanksWithoutAShownRecordAreUnknownAndAdvancesMayGoBack) {
    struct Planned {
        std::optional<std::uint64_t> shown;
        std::optional<std::uint64_t> from;
        float t;
    };
    struct Case {
        const char* name;
        std::vector<Planned> presents; // one field of 16.7 ms held before each
        std::string cadence;
    };
    // The plans fall at 0, 16.7, 33.4 ms and so on, the vblanks at 0, 16.67, 33.33 and so on, so
    // each vblank after the first comes just before a plan and sees the present planned before it.
    // For records 5, 6, 4, 4 the vblanks see 5, 5, 6, 4: the first only records, the others
    // advance by 0, 1 and -2. A present at 0.5 between 1 and 2 counts as 1.5, which gives the two
    // steps of 0.50. A vblank that sees no record is unknown, and so is the next one, which has
    // nothing to be compared with.
    const Case cases[] = {
        {"a present without a record and the vblank after it",
         {{1, {}, 1}, {2, {}, 1}, {{}, {}, 1}, {3, {}, 1}, {4, {}, 1}, {5, {}, 1}},
         "vblanks=6 planned_presents=6 unknown=2 logic ticks advanced per 60.00 Hz vblank: 0.00x1 1.00x2"},
        {"the shown record going back",
         {{5, {}, 1}, {6, {}, 1}, {4, {}, 1}, {4, {}, 1}},
         "vblanks=4 planned_presents=4 unknown=0 logic ticks advanced per 60.00 Hz vblank: -2.00x1 0.00x1 1.00x1"},
        {"an in-between present counts its position",
         {{1, {}, 1}, {2, 1, 0.5f}, {2, {}, 1}, {3, 2, 0.25f}},
         "vblanks=4 planned_presents=4 unknown=0 logic ticks advanced per 60.00 Hz vblank: 0.00x1 0.50x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuPerf perf;
        for (const Planned& p : c.presents) {
            perf.heldFor(1.0);
            perf.planned(shownNote(p.shown, p.from, p.t), 16.7);
        }
        EXPECT_EQ(perf.cadenceSummary(), c.cadence);
    }
}

TEST(GpuPerf, ARestartedSeriesDropsTheBootsTicksAndKeepsTheRunsCounts) {
    GpuPerf perf;
    // These fields stand for time held before the series starts; left pending, they would raise
    // the miss limit of the next interval and shift emulated time.
    perf.heldFor(50.0);
    perf.presented(at(0), 16.0);
    perf.presented(at(16), 16.0);
    perf.planned(shownNote(1), 16.7);
    perf.restartPresentSeries();
    EXPECT_EQ(perf.pendingPlanTicks, 0.0);
    EXPECT_EQ(perf.pendingPresentTicks, 0.0);
    EXPECT_FALSE(perf.logicTimeMs);
    // The next present only stamps again; the next plan starts emulated time at 0.
    perf.presented(at(1000), 0);
    // The 984 ms since the last present are not taken as an interval; the count is still the one
    // from before the restart.
    EXPECT_EQ(perf.intervals, 1u);
    perf.heldFor(1.0);
    perf.planned(shownNote(2), 16.7);
    // The field held after the restart does not move the start: the first plan sets time to 0, and
    // vblanks are counted only from the next plan on.
    EXPECT_EQ(perf.logicTimeMs, 0.0);
    EXPECT_EQ(perf.vblanks, 0u);
    EXPECT_EQ(perf.plannedPresents, 2u);
    // The refresh period outlives both the restart and a present that hands in 0.
    EXPECT_EQ(perf.vsyncMs, 16.0);
}

TEST(GpuPerf, PhasesChargeTheirSpansAndOtherValuesCountAsOther) {
    struct Case {
        GpuPerf::Phase phase;
        std::uint8_t span;
    };
    // The named phases have spans 1 to 5, and any value outside them goes to span 6, both just
    // past the last phase (5) and far from it (200).
    const Case cases[] = {
        {GpuPerf::Phase::PadFence, 1}, {GpuPerf::Phase::Audio, 2},           {GpuPerf::Phase::GameLogic, 3},
        {GpuPerf::Phase::Present, 4},  {GpuPerf::Phase::Replay, 5},          {static_cast<GpuPerf::Phase>(5), 6},
        {static_cast<GpuPerf::Phase>(200), 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GpuPerf::spanOf(c.phase), c.span) << int(c.phase);

    const ChannelsOn on("perf");
    GpuPerf perf;
    for (int frame = 0; frame < 3; ++frame) {
        perf.frameBegin();
        perf.markPre();
        {
            // The scopes are destroyed in reverse order, so the inner phase ends before the outer
            // one, as the meter requires.
            const GpuPerf::PhaseScope outer(perf, GpuPerf::Phase::Audio);
            const GpuPerf::PhaseScope inner(perf, GpuPerf::Phase::Replay);
        }
        perf.frameEnd();
    }
    EXPECT_EQ(perf.framesMetered, 3u);
    EXPECT_EQ(perf.frameHistogram.count(), 3u);
    // Every span gets one sample a frame, including those of phases that were not entered here.
    for (const tallow::perf::CountHistogram& h : perf.spanHistograms)
        EXPECT_EQ(h.count(), 3u);
    EXPECT_EQ(perf.depth, 0u);
}

TEST(GpuPerf, TheChannelIsReadOnTheFirstCallAndEveryThirtiethAfter) {
    GpuPerf perf;
    std::vector<std::int32_t> seen;
    {
        const ChannelsOn on("perf");
        seen.push_back(perf.perfOn());
    }
    // These are calls 2 to 31. The channel went off after call 1, but the value read then is kept
    // through call 30 (seen[29]); call 31 (seen[30]) reads the channel again.
    for (int i = 0; i < 30; ++i)
        seen.push_back(perf.perfOn());
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[29], 1);
    EXPECT_EQ(seen[30], 0);
}

TEST(GpuPerf, WhileOffThePhaseCallsReturnAtOnce) {
    GpuPerf perf;
    // This first call reads the channel as off. With the channel on, the calls below would abort,
    // first for ending a phase that is not open and then for ending a frame inside one.
    perf.frameBegin(); // the channel is off
    perf.phaseEnd(GpuPerf::Phase::Audio);
    perf.phaseBegin(GpuPerf::Phase::Audio);
    perf.frameEnd();
    perf.presentWork(psx::render::GpuWork{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(perf.onState, 0);
    EXPECT_EQ(perf.depth, 0u);
    EXPECT_EQ(perf.framesMetered, 0u);
    EXPECT_EQ(perf.gpuHistograms[0].count(), 0u);
}

TEST(GpuPerfDeathTest, PhaseMisuseAborts) {
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // which holds up even when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)(GpuPerf&);
        const char* line;
    };
    const Case cases[] = {
        {"an inner phase left open",
         [](GpuPerf& p) {
             p.phaseBegin(GpuPerf::Phase::Audio);
             p.phaseBegin(GpuPerf::Phase::Present);
             p.phaseEnd(GpuPerf::Phase::Audio);
         },
         "the audio phase ended while it was not the innermost open phase"},
        {"a phase ended that never began", [](GpuPerf& p) { p.phaseEnd(GpuPerf::Phase::Replay); },
         "the replay phase ended while it was not the innermost open phase"},
        {"a fifth nested phase",
         [](GpuPerf& p) {
             // Four open phases fit, so the abort comes from the fifth.
             for (int i = 0; i < 5; ++i)
                 p.phaseBegin(GpuPerf::Phase::GameLogic);
         },
         "phases nest deeper than 4"},
        {"a frame ending inside a phase",
         [](GpuPerf& p) {
             p.phaseBegin(GpuPerf::Phase::PadFence);
             p.frameEnd();
         },
         "a logic frame ended inside the padfence phase"},
        {"a frame beginning inside a phase",
         [](GpuPerf& p) {
             p.phaseBegin(GpuPerf::Phase::Present);
             p.frameBegin();
         },
         "a logic frame began inside the present phase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so its channel setting never reaches the parent.
        // The channel is set before frameBegin, the meter's first call, since a meter that had
        // read it as off would let the misuse pass.
        EXPECT_DEATH(
            {
                tallow::enable_channels("perf");
                GpuPerf perf;
                perf.frameBegin();
                c.misuse(perf);
            },
            c.line);
    }
}

} // namespace
