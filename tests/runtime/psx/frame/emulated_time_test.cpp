// Emulated time: field lengths in exact fixed point, cadence runs anchored on the field grid, horizontal
// syncs, a check that no cadence drifts over a million fields, and seeded runs of a clock that moves on
// between steps.
#include "psx/frame/emulated_time.h"
#include "ntsc_rate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

using psx::frame::EmulatedTime;
using psx::frame::RawTime;

constexpr std::uint32_t kPal = 49746;
constexpr RawTime kNtscPeriod = 2431840252014725;     // ceil(K / 59817) raw units
constexpr RawTime kHalfNtscPeriod = 1215920126007363; // ceil(K / (2 * 59817))
constexpr RawTime kTick = RawTime{1} << 32;

TEST(EmulatedTime, DisplayFieldTicks) {
    struct Case {
        std::uint32_t fields, parts, rate;
        std::uint64_t ticks;
    };
    for (const Case c : {Case{1, 1, kNtsc, 566206}, Case{1, 2, kNtsc, 283103}, Case{2, 1, kNtsc, 1132413},
                         Case{1, 1, kPal, 680834}, Case{0, 1, kNtsc, 0}, Case{1, 0, kNtsc, 0},
                         Case{1, 1, 0, 0}, Case{0xFFFFFFFFu, 1, 0xFFFFFFFFu, 33868800000ull}}) {
        EXPECT_EQ(psx::frame::displayFieldCpuTicks(c.fields, c.parts, c.rate), c.ticks)
            << c.fields << "/" << c.parts << " at " << c.rate;
    }
    EXPECT_EQ(psx::frame::fieldPeriod(kNtsc), kNtscPeriod);
}

TEST(EmulatedTime, OneFieldStepFromTimeZero) {
    EmulatedTime t;
    ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
    EXPECT_EQ(t.boundary(), kNtscPeriod);
    EXPECT_EQ(t.now(), kNtscPeriod);
    EXPECT_EQ(t.nowTicks(), 566206u);
    EXPECT_EQ(t.boundaryTicks(), 566206u);
    EXPECT_EQ(t.partIndex(), 0u);
}

TEST(EmulatedTime, HalfFieldPartsLandOnTheGrid) {
    EmulatedTime t;
    ASSERT_TRUE(t.advanceDisplayFields(1, 2, kNtsc));
    EXPECT_EQ(t.boundary(), kHalfNtscPeriod);
    EXPECT_EQ(t.partIndex(), 1u);
    ASSERT_TRUE(t.advanceDisplayFields(1, 2, kNtsc));
    EXPECT_EQ(t.boundary(), kNtscPeriod) << "the second half ends the full period, not twice a rounded half";
    EXPECT_EQ(t.partIndex(), 0u);
}

TEST(EmulatedTime, StepSkipsTheFieldsTheClockHasPassed) {
    EmulatedTime t;
    t.advanceRawTo(3 * kNtscPeriod + kNtscPeriod / 2);
    const RawTime now = t.now();
    ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
    EXPECT_EQ(t.boundary(), 3 * kNtscPeriod);
    EXPECT_EQ(t.now(), now) << "the clock is later than the boundary and stays";
    EXPECT_EQ(t.displayWaitEndTicks(1, 1, kNtsc), static_cast<std::uint64_t>((4 * kNtscPeriod) >> 32));
}

TEST(EmulatedTime, ClockNeverRunsBackwards) {
    EmulatedTime t;
    t.advanceInstructions(1000);
    t.advanceTo(999);
    EXPECT_EQ(t.nowTicks(), 1000u);
    t.advanceTo(1001);
    EXPECT_EQ(t.nowTicks(), 1001u);
}

TEST(EmulatedTime, ZeroArgumentsChangeNothing) {
    EmulatedTime t;
    t.advanceInstructions(5);
    for (const auto& [fields, parts, rate] :
         {std::tuple{0u, 1u, kNtsc}, std::tuple{1u, 0u, kNtsc}, std::tuple{1u, 1u, 0u}}) {
        EXPECT_FALSE(t.advanceDisplayFields(fields, parts, rate));
        EXPECT_FALSE(t.displayWaitEndTicks(fields, parts, rate).has_value());
    }
    EXPECT_EQ(t.boundary(), 0u);
    EXPECT_EQ(t.nowTicks(), 5u);
    EXPECT_EQ(t.ticksToNextField(0), 0u);
    EXPECT_EQ(t.fieldsSinceBoundary(0), 0u);
    EXPECT_EQ(t.hSyncCount(0, 263), 0u);
    EXPECT_EQ(t.hSyncCount(kNtsc, 0), 0u);
    // With the clock past the boundary, a plan at rate 0 has no field grid to skip along: it stays put.
    const EmulatedTime::DisplayWaitPlan still = t.planDisplayWait(1, 1, 0);
    EXPECT_EQ(still.anchor, 0u);
    EXPECT_EQ(still.end, 0u);
}

TEST(EmulatedTime, FieldQueriesAgainstTheBoundary) {
    EmulatedTime t;
    EXPECT_EQ(t.fieldsSinceBoundary(kNtsc), 0u) << "now equals the boundary";
    EXPECT_EQ(t.ticksToNextField(kNtsc), 566207u) << "on a grid point: a whole period, rounded up";
    t.advanceRawTo(2 * kNtscPeriod + kNtscPeriod / 5 * 2);
    EXPECT_EQ(t.fieldsSinceBoundary(kNtsc), 2u);
    EXPECT_EQ(t.ticksToNextField(kNtsc),
              static_cast<std::uint64_t>((3 * kNtscPeriod - t.now() + kTick - 1) / kTick));
    t.advanceRawTo(3 * kNtscPeriod);
    EXPECT_EQ(t.ticksToNextField(kNtsc), 566207u);
}

TEST(EmulatedTime, HorizontalSyncs) {
    EmulatedTime t;
    t.advanceRawTo(kNtscPeriod);
    EXPECT_EQ(t.hSyncCount(kNtsc, 263), 263u);
    EXPECT_EQ(t.hSyncsSinceBoundary(kNtsc, 263), 263u);
    EmulatedTime pal;
    pal.advanceRawTo(psx::frame::fieldPeriod(kPal));
    EXPECT_EQ(pal.hSyncCount(kPal, 314), 314u);
    // A time near the top of the 128-bit range is counted without overflow.
    const RawTime huge = ~RawTime{0};
    const std::uint64_t expected = static_cast<std::uint64_t>(
        (huge / psx::frame::kRawSecondMilli) * (std::uint64_t{kNtsc} * 263) +
        (huge % psx::frame::kRawSecondMilli) * (std::uint64_t{kNtsc} * 263) / psx::frame::kRawSecondMilli);
    EXPECT_EQ(EmulatedTime::hSyncCountAt(huge, kNtsc, 263), expected);
    ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
    EXPECT_EQ(t.hSyncsSinceBoundary(kNtsc, 263), 0u);
    // A restored boundary ahead of now: the difference of the two counts, in unsigned 64-bit arithmetic.
    EmulatedTime ahead;
    ahead.restore(0, kNtscPeriod);
    EXPECT_EQ(ahead.hSyncsSinceBoundary(kNtsc, 263), std::uint64_t{0} - 263);
}

TEST(EmulatedTime, PlanMatchesTheStep) {
    EmulatedTime t;
    t.advanceInstructions(1234);
    const EmulatedTime::DisplayWaitPlan plan = t.planDisplayWait(2, 3, kPal);
    EXPECT_EQ(plan.anchor, 0u);
    EXPECT_EQ(plan.partNumber, 1u);
    ASSERT_TRUE(t.advanceDisplayFields(2, 3, kPal));
    EXPECT_EQ(t.boundary(), plan.end);
    const EmulatedTime::DisplayWaitPlan next = t.planDisplayWait(2, 3, kPal);
    EXPECT_EQ(next.anchor, 0u);
    EXPECT_EQ(next.partNumber, 2u);
    // Another cadence starts a new run at the boundary.
    EXPECT_EQ(t.planDisplayWait(1, 1, kPal).anchor, t.boundary());
}

// Seeds beyond the fixed ones come from ZENTRIX_TIME_SEEDS (a count).
std::vector<std::uint32_t> seeds() {
    std::vector<std::uint32_t> out{1, 2, 3};
    if (const char* extra = std::getenv("ZENTRIX_TIME_SEEDS"))
        for (std::uint32_t i = 0, n = static_cast<std::uint32_t>(std::atoi(extra)); i < n; ++i)
            out.push_back(1000 + i);
    return out;
}

struct Cadence {
    std::uint32_t fields, parts, rate;
};

class CadenceDrift : public testing::TestWithParam<Cadence> {};

// A cadence run of fields / parts steps ends exactly ceil(fields * K / rate) after its anchor, however
// many runs came before: after n runs from time 0 the boundary is n times that, so over millions of fields
// the clock is less than one tick from the exact field grid.
TEST_P(CadenceDrift, ManyFieldsStayOnTheGrid) {
    const Cadence c = GetParam();
    const RawTime run = (static_cast<RawTime>(c.fields) * psx::frame::kRawSecondMilli + c.rate - 1) / c.rate;
    const std::uint64_t runs = 1'000'000 / c.fields;
    EmulatedTime t;
    RawTime previous = 0;
    for (std::uint64_t i = 0; i < runs; ++i) {
        for (std::uint32_t p = 1; p <= c.parts; ++p) {
            ASSERT_TRUE(t.advanceDisplayFields(c.fields, c.parts, c.rate));
            ASSERT_GT(t.boundary(), previous);
            previous = t.boundary();
        }
        ASSERT_EQ(t.boundary(), (i + 1) * run) << "run " << i;
    }
    const RawTime exact = static_cast<RawTime>(runs) * c.fields * psx::frame::kRawSecondMilli / c.rate;
    EXPECT_LT(t.boundary() - exact, kTick) << "drift after " << runs * c.fields << " fields";
}

INSTANTIATE_TEST_SUITE_P(Cadences, CadenceDrift,
                         testing::Values(Cadence{1, 1, kNtsc}, Cadence{1, 2, kNtsc}, Cadence{2, 1, kNtsc},
                                         Cadence{1, 3, kPal}, Cadence{3, 2, kPal}),
                         [](const testing::TestParamInfo<Cadence>& info) {
                             return std::to_string(info.param.fields) + "x" +
                                    std::to_string(info.param.parts) + "at" + std::to_string(info.param.rate);
                         });

// With the clock running between steps (sometimes past several fields), every completed run of a
// one-field cadence still ends on the grid of whole periods from time 0.
TEST(EmulatedTime, RunningClockKeepsOneFieldRunsOnTheGrid) {
    for (const std::uint32_t seed : seeds()) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 random(seed);
        for (const std::uint32_t parts : {1u, 2u, 5u}) {
            EmulatedTime t;
            const RawTime period = psx::frame::fieldPeriod(kNtsc);
            for (int step = 0; step < 20000; ++step) {
                // Mostly less than a part, now and then several fields.
                const std::uint64_t ticks =
                    random() % 16 == 0 ? random() % 3'000'000 : random() % (566206 / parts);
                const RawTime before = t.now();
                t.advanceInstructions(static_cast<std::uint32_t>(ticks));
                ASSERT_TRUE(t.advanceDisplayFields(1, parts, kNtsc));
                ASSERT_GE(t.now(), before);
                ASSERT_GE(t.now(), t.boundary());
                if (t.partIndex() == 0) {
                    ASSERT_EQ(t.boundary() % period, 0u) << "step " << step;
                }
            }
        }
    }
}

} // namespace
