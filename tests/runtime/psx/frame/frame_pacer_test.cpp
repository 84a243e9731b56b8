// The frame pacer's plan on an injected clock (first step, late steps within and beyond one interval,
// missing cadence and rate), one paced step through a Game's clock, and the frame-time histogram.
#include "psx/frame/frame_pacer.h"
#include "ntsc_rate.h"

#include "guest_fixture.h"
#include "pad_resume.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

using psx::frame::FieldCadence;
using psx::frame::FramePacer;
using psx::frame::FrameTimeHistogram;
using psx::frame::PaceInputs;
using psx::frame::PacePlan;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// The rate counts thousandths of a field per second, so a million divided by it gives
// milliseconds: 1,000,000 / 59817 = 16.7177.
constexpr double kInterval = 1'000'000.0 / kNtsc; // 16.7176 ms
// Whole ticks after n NTSC fields.
std::uint64_t fieldTicks(std::uint32_t n, std::uint32_t parts = 1) {
    // The n fields are converted in one call so the fraction is dropped once. Two fields give
    // 1132413 ticks, while twice the single-field 566206 would give 1132412.
    return psx::frame::displayFieldCpuTicks(n, parts, kNtsc);
}

// Inputs for one plan at host time `now` in milliseconds, by default one whole NTSC field. The
// skip flag is left at its default, so a test that wants a skipped step sets it on the result.
PaceInputs at(double now, std::int32_t fields = 1, std::int32_t parts = 1, std::uint32_t rate = kNtsc) {
    PaceInputs in;
    in.fields = fields;
    in.parts = parts;
    in.rate = rate;
    in.now = now;
    return in;
}

TEST(FramePacer, FirstStepIsOneIntervalFromNow) {
    FramePacer pacer;
    // With no earlier deadline to build on, the grid starts at the current time: 1000 + 16.7177.
    const PacePlan p = pacer.plan(at(1000));
    EXPECT_TRUE(p.paced);
    EXPECT_NEAR(p.intervalMs, 16.7176, 1e-4);
    EXPECT_DOUBLE_EQ(p.deadlineMs, 1000 + kInterval);
    EXPECT_NEAR(p.sleepMs, kInterval, 1e-9);
    EXPECT_FALSE(p.resynced);
    EXPECT_TRUE(pacer.hasDeadline());
}

struct LateCase {
    double afterLast;   // ms after the last deadline
    int intervalsAhead; // the new deadline, in intervals after the last one
    double sleep;       // expected sleep, ms
    bool resynced;
};

class FramePacerLate : public ::testing::TestWithParam<LateCase> {};

// The first plan only sets the grid's starting deadline; the second, made `afterLast` ms later, is
// the one under test. For 40 ms the next grid point is already 23.28 ms past, more than one
// interval, so the plan moves on two more: the third point at 50.153 ms, a sleep of 10.153 ms. At
// 20 ms it is 3.28 ms past, so the deadline stays there and the sleep is 0.
TEST_P(FramePacerLate, FollowsTheGrid) {
    const LateCase c = GetParam();
    FramePacer pacer;
    const double last = pacer.plan(at(1000)).deadlineMs;
    const PacePlan p = pacer.plan(at(last + c.afterLast));
    EXPECT_TRUE(p.paced);
    EXPECT_NEAR(p.deadlineMs, last + c.intervalsAhead * kInterval, 1e-9);
    EXPECT_NEAR(p.sleepMs, c.sleep, 1e-3);
    EXPECT_EQ(p.resynced, c.resynced);
    EXPECT_DOUBLE_EQ(pacer.lastDeadlineMs(), p.deadlineMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramePacerLate,
                         ::testing::Values(LateCase{0, 1, 16.7176, false},  // on time
                                           LateCase{5, 1, 11.7176, false},  // early in the interval
                                           LateCase{20, 1, 0, false},       // 3.28 ms past, within one
                                           LateCase{40, 3, 10.1529, true}), // 23.28 ms past: two more
                         [](const auto& info) {
                             // The case name keeps the whole milliseconds, so two cases that
                             // differ only in the fraction of `afterLast` would get the same name,
                             // and a negative value would put a minus sign in it.
                             return "After" + std::to_string(static_cast<int>(info.param.afterLast)) + "ms";
                         });

TEST(FramePacer, CadenceAndPartsShapeTheInterval) {
    // A part count of zero or below is planned as one whole field, which also keeps the interval
    // from being divided by zero or turning negative.
    for (std::int32_t parts : {1, 0, -3}) {
        FramePacer pacer;
        const PacePlan p = pacer.plan(at(0, 1, parts));
        EXPECT_EQ(p.parts, 1) << parts;
        EXPECT_DOUBLE_EQ(p.intervalMs, kInterval) << parts;
    }
    FramePacer pacer;
    const PacePlan halves = pacer.plan(at(0, 1, 2));
    EXPECT_EQ(halves.parts, 2);
    EXPECT_DOUBLE_EQ(halves.intervalMs, kInterval / 2);
    FramePacer two;
    EXPECT_DOUBLE_EQ(two.plan(at(0, 2, 1)).intervalMs, 2 * kInterval);
}

TEST(FramePacer, MissingCadenceAndRateWarnOnce) {
    LogCapture log;
    FramePacer pacer;
    // Calls 100 ms apart with a field count of 0 fall back to one field and are still paced, but
    // the warning is logged for the first call alone.
    for (int i = 0; i < 3; ++i) {
        const PacePlan p = pacer.plan(at(100 * i, 0));
        EXPECT_TRUE(p.noFieldCount);
        EXPECT_EQ(p.fields, 1);
        EXPECT_TRUE(p.paced);
    }
    EXPECT_EQ(
        log.count("no guest field count: pacing 1 display field per call; the title's frame driver must "
                  "pass its cadence"),
        1u);
    // Without a rate there is no interval, so nothing is paced and the deadline from the loop
    // above stays, although the clock is by now far beyond it.
    for (int i = 0; i < 3; ++i) {
        const PacePlan p = pacer.plan(at(1000 + i, 1, 1, 0));
        EXPECT_TRUE(p.noRate);
        EXPECT_FALSE(p.paced);
        EXPECT_EQ(p.sleepMs, 0);
        EXPECT_DOUBLE_EQ(p.deadlineMs, pacer.lastDeadlineMs()) << "the old deadline, unchanged";
    }
    EXPECT_EQ(log.count("no display field rate: not pacing"), 1u);
    FramePacer other;
    // The log capture spans both pacers, so a second pacer's own first warning brings the total to
    // 2.
    other.plan(at(0, -1, 1, 0));
    EXPECT_EQ(log.count("no display field rate: not pacing"), 2u) << "once per pacer";
}

TEST(FramePacer, SkippedStepsKeepTheDeadlineAndResumeFromIt) {
    FramePacer pacer;
    const double last = pacer.plan(at(0)).deadlineMs;
    PaceInputs skip = at(500);
    skip.skip = true;
    const PacePlan s = pacer.plan(skip);
    EXPECT_FALSE(s.paced);
    EXPECT_DOUBLE_EQ(pacer.lastDeadlineMs(), last);
    // The grid goes on from the deadline kept at 16.7177. The next point, 33.435, is about 466.6
    // ms late, so the plan skips 28 more intervals to about 501.53, the first grid point after
    // 500.
    const PacePlan resumed = pacer.plan(at(500));
    EXPECT_TRUE(resumed.resynced);
    EXPECT_GE(resumed.deadlineMs, 500);
    EXPECT_LT(resumed.deadlineMs, 500 + kInterval);
}

// The host clock a test drives.
double gNow = 0;
// Host time stands still until a test assigns `gNow`, which makes deadlines exact to compare.
double testClock() {
    return gNow;
}

class PacedStep : public ::testing::Test {
protected:
    GuestMachine m;
    FramePacer& pacer() { return m.game().pacer; }
    void SetUp() override {
        // `gNow` is a global and keeps the value an earlier test left, so it is set again before
        // each one.
        gNow = 1000;
        pacer().clock = &testClock;
    }
};

TEST_F(PacedStep, SubframeDeadlineStepsTheClockAndAnswersTheDeadline) {
    LogCapture log;
    tallow::enable_channel("pacer", true);
    // A show already due is performed by the pacer before it plans the next deadline.
    psx::present::DisplayPresenter& presenter = m.game().presenter;
    presenter.host.now = [] { return gNow; };
    presenter.host.sleep = [](std::uint64_t) { ADD_FAILURE() << "a due show never sleeps"; };
    // Scheduled 1 ms before the current time, so the show is due and can be performed without
    // sleeping.
    presenter.scheduled = psx::present::ScheduledShow{gNow - 1, {}};
    const std::optional<double> first = pacer().subframeDeadline(m.core(), FieldCadence{1, 1});
    ASSERT_TRUE(first.has_value());
    EXPECT_DOUBLE_EQ(*first, 1000 + kInterval);
    EXPECT_EQ(m.ticks(), 566206u);
    EXPECT_EQ(pacer().pacedFields(), 1u);
    EXPECT_FALSE(presenter.scheduled.has_value());
    EXPECT_TRUE(log.contains("interval=16.7177ms sleep=16.7177ms quota=1 parts=1 rate=59817mHz"));

    // 40 ms after the deadline is more than one interval past the next grid point, which forces a
    // resync. Emulated time still moves by a single field, to two in total.
    gNow = *first + 40;
    ASSERT_TRUE(pacer().subframeDeadline(m.core(), FieldCadence{1, 1}).has_value());
    EXPECT_TRUE(log.contains("quota=1 parts=1 rate=59817mHz RESYNC"));
    EXPECT_EQ(m.ticks(), fieldTicks(2));

    // The presented-fields deadline paces without stepping emulated time.
    ASSERT_TRUE(pacer().presentedFieldsDeadline(m.core(), FieldCadence{2, 1}).has_value());
    EXPECT_EQ(m.ticks(), fieldTicks(2));
    // Two single-field steps and one two-field deadline: 1 + 1 + 2.
    EXPECT_EQ(pacer().pacedFields(), 4u);
    tallow::enable_channel("pacer", false);
}

TEST_F(PacedStep, NopaceStillStepsEmulatedTime) {
    m.game().config.nopace = true;
    for (int i = 1; i <= 3; ++i) {
        // No deadline is returned and no paced field is counted, yet the guest's clock must move
        // by one field per call.
        EXPECT_FALSE(pacer().subframeDeadline(m.core(), FieldCadence{1, 1}).has_value());
        EXPECT_EQ(m.ticks(), fieldTicks(static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(pacer().pacedFields(), 0u);
    EXPECT_FALSE(pacer().hasDeadline());
}

// A resume fast-forwards while its recording still runs: the field whose pad frame takes the recording's
// last mask is paced again.
TEST_F(PacedStep, FastForwardingIsUnpacedUntilItEnds) {
    const zentrix::test::TempDir dir("paced-resume");
    // The recording holds two masks. After the first delivered frame one is still to come, so the
    // step is unpaced; the second delivery takes the last one and pacing returns.
    zentrix::test::resumeRecording(m.game(), dir / "route.pad", {0xBFFF, 0xFFF7});
    zentrix::test::deliverResumedFrame(m.game());
    EXPECT_FALSE(pacer().subframeDeadline(m.core(), FieldCadence{1, 1}).has_value());
    EXPECT_EQ(m.ticks(), fieldTicks(1));
    zentrix::test::deliverResumedFrame(m.game());
    EXPECT_TRUE(pacer().subframeDeadline(m.core(), FieldCadence{1, 1}).has_value());
    EXPECT_EQ(pacer().pacedFields(), 1u);
}

TEST_F(PacedStep, TheRuntimesDefaultDeadlineIsThePacers) {
    const std::optional<double> d = m.runtime().presentDeadline(m.core(), FieldCadence{1, 2});
    ASSERT_TRUE(d.has_value());
    EXPECT_DOUBLE_EQ(*d, 1000 + kInterval / 2);
    EXPECT_EQ(m.ticks(), 283103u) << "half a field";
}

TEST(FramePacer, WaitSleepsOnlyForAFutureDeadline) {
    const double start = psx::frame::hostTimeMs();
    FramePacer::wait(std::nullopt);
    FramePacer::wait(start - 1000);
    // Only the lower bound is checked afterwards, since a host sleep may overrun.
    FramePacer::wait(start + 2);
    EXPECT_GE(psx::frame::hostTimeMs(), start + 2);
}

TEST(FrameTimeHistogram, CountersOverflowAndPercentiles) {
    FrameTimeHistogram h;
    // An empty histogram answers 0 instead of dividing by a zero count.
    EXPECT_EQ(h.percentileMs(0.5), 0);
    EXPECT_EQ(h.meanMs(), 0);
    h.add(0.1);
    h.add(0.3);
    h.add(200);
    EXPECT_EQ(h.counter(0), 1u);
    EXPECT_EQ(h.counter(1), 1u);
    EXPECT_EQ(h.overflow(), 1u);
    EXPECT_EQ(h.count(), 3u);
    // Counters are 0.25 ms wide and a percentile answers the upper edge of its counter. The middle
    // of three samples is 0.3, in counter 1, which ends at 0.5.
    EXPECT_DOUBLE_EQ(h.percentileMs(0.5), 0.5);
    // The last sample is in the overflow, which has no upper edge, so the largest time seen is the
    // answer.
    EXPECT_DOUBLE_EQ(h.percentileMs(1.0), 200);
    EXPECT_DOUBLE_EQ(h.percentileMs(7.0), 200) << "clamped to 1";
    EXPECT_DOUBLE_EQ(h.percentileMs(-1), 0.25) << "clamped to 0: the first non-empty counter";
    EXPECT_DOUBLE_EQ(h.largestMs(), 200);
    // The mean comes from the times themselves, not from counter edges: 0.1 + 0.3 + 200.
    EXPECT_DOUBLE_EQ(h.meanMs(), 200.4 / 3);
    h.add(-3);
    EXPECT_EQ(h.counter(0), 2u) << "a negative time counts as 0 ms";
    // 127.99 / 0.25 is 511.96, the last counter; 128 would be index 512 and so goes to the
    // overflow.
    h.add(127.99);
    EXPECT_EQ(h.counter(511), 1u);
    h.add(128);
    EXPECT_EQ(h.overflow(), 2u);
}

} // namespace
