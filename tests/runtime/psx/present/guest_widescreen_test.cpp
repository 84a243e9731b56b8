/*
 * Checks how a guest picture is widened or cropped for a chosen aspect, and how the result is
 * explained. Inputs built by record() go through guestProjectionPlan, whose plan holds the widths,
 * margins and crop band compared here. Separate tests cover the validation of the aspect setting
 * and the fraction chosen for a crop share. The rest follows the outcome side, where classifyWide
 * picks a reason, wideOutcomeReason words it and announcePicture reports a picture only when it
 * differs from the last one. Only that last test carries state from call to call.
 */
#include "psx/present/guest_widescreen.h"
#include "psx/present/wide_outcome.h"
#include "psx/game/mods.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace psx::present;
using psx::picture::WideOutcome;

namespace {

// Native, projection and draw widths start out equal, and both heights are 240, so a test can
// change one field and see its effect alone.
GuestProjectionInputs record(std::uint8_t selector, std::int32_t nativeWidth, PixelSize output = {1280, 720}) {
    GuestProjectionInputs in;
    in.selector = selector;
    in.nativeWidth = nativeWidth;
    in.nativeHeight = 240;
    in.projectionWidth = nativeWidth;
    in.projectionHeight = 240;
    in.drawWidth = nativeWidth;
    in.output = output;
    return in;
}

// One row of the width table: the inputs handed to record() and the width expected from them.
struct WidthCase {
    std::uint8_t selector;
    std::int32_t native;
    PixelSize output;
    std::int32_t presentation;
};

class WideWidth : public testing::TestWithParam<WidthCase> {};

// The margin is half of the added width, rounded down: 320 to 428 adds 108 and gives 54, while 321
// to 428 adds 107 and gives 53. A native width of 0 gives a last column of -1.
TEST_P(WideWidth, WidensTheNativeWidth) {
    const auto& c = GetParam();
    GuestProjectionPlan plan = guestProjectionPlan(record(c.selector, c.native, c.output));
    EXPECT_EQ(plan.presentationWidth, c.presentation);
    EXPECT_EQ(plan.wideProjectionWidth, c.presentation);
    EXPECT_EQ(plan.margin, (c.presentation - c.native) / 2);
    EXPECT_EQ(plan.presentationRest, c.presentation - c.native);
    EXPECT_EQ(plan.wideProjectionLast, c.presentation - 1);
}

// The native width is scaled by the wanted aspect over 4:3, rounded up and then made even. For
// 16:9, 320 * 4 / 3 = 426.67 becomes 427 and then 428; for 21:9, 320 * 7 / 4 = 560. A width of 640
// would reach 1120 but stops at 1024. Auto never goes below the native width, even in a tall
// output.
INSTANTIATE_TEST_SUITE_P(Cases, WideWidth,
                         testing::Values(WidthCase{0, 320, {1280, 720}, 320},    // Vanilla
                                         WidthCase{1, 320, {1280, 720}, 428},    // 16:9
                                         WidthCase{2, 320, {1280, 720}, 560},    // 21:9
                                         WidthCase{3, 320, {1280, 720}, 428},    // Auto in a 16:9 output
                                         WidthCase{3, 320, {640, 480}, 320},     // Auto in a 4:3 output
                                         WidthCase{3, 320, {480, 640}, 320},     // Auto in a tall output
                                         WidthCase{3, 320, {0, 720}, 320},       // Auto without an output
                                         WidthCase{2, 640, {1280, 720}, 1024},   // capped at the limit
                                         WidthCase{1, 321, {1280, 720}, 428},    // odd: 428 exactly
                                         WidthCase{1, 0, {1280, 720}, 0}));

// Selector 2 would widen 320 to 560. On the device path the plan reports selector 0 instead and
// keeps the native width.
TEST(GuestProjection, DevicePathNeverWidens) {
    GuestProjectionInputs in = record(2, 320);
    in.devicePath = true;
    GuestProjectionPlan plan = guestProjectionPlan(in);
    EXPECT_EQ(plan.selector, 0);
    EXPECT_EQ(plan.presentationWidth, 320);
    EXPECT_EQ(plan.margin, 0);
}

// Gives the projection, draw and native widths different values, so each result shows which one it
// comes from. The projection margin is (684 - 512) / 2 = 86, and presentationRest is measured from
// the draw width of 300, not from the native 320.
TEST(GuestProjection, ProjectionAndDrawFields) {
    GuestProjectionInputs in = record(1, 320);
    in.projectionWidth = 512;
    in.projectionHeight = 256;
    in.drawWidth = 300;
    GuestProjectionPlan plan = guestProjectionPlan(in);
    EXPECT_EQ(plan.wideProjectionWidth, 684); // ceil(512 * 4 / 3) = 683, rounded up to even
    EXPECT_EQ(plan.wideProjectionHeight, 256);
    EXPECT_EQ(plan.projectionMargin, 86);
    EXPECT_EQ(plan.projectionHalf, 256);
    EXPECT_EQ(plan.draw, 300);
    EXPECT_EQ(plan.drawAgain, 300);
    EXPECT_EQ(plan.drawLast, 299);
    EXPECT_EQ(plan.presentationRest, 428 - 300);
    EXPECT_EQ(plan.presentationHeight, 240);
}

// With cropping on, the width stays native and the band gives the share of the height that
// remains. That is 4:3 over the wanted aspect: 3/4 for 16:9 and 4/7 for 21:9. The same inputs are
// reused, so each step builds on the fields set before it.
TEST(GuestProjection, CropBandInsteadOfWidening) {
    GuestProjectionInputs in = record(1, 320);
    in.crops = true;
    GuestProjectionPlan plan = guestProjectionPlan(in);
    EXPECT_EQ(plan.band, (CropBand{3, 4}));
    EXPECT_EQ(plan.presentationWidth, 320);
    in.selector = 2;
    EXPECT_EQ(guestProjectionPlan(in).band, (CropBand{4, 7}));
    in.selector = 3;
    EXPECT_EQ(guestProjectionPlan(in).band, (CropBand{3, 4})); // 720 * 4 / (1280 * 3) = 0.75
    in.output = {640, 480};                                     // share 1: no band, and nothing to widen
    plan = guestProjectionPlan(in);
    EXPECT_FALSE(plan.band.active());
    EXPECT_EQ(plan.presentationWidth, 320);
    in.selector = 0;
    EXPECT_EQ(guestProjectionPlan(in).band, (CropBand{}));
}

// The results fit the nearest fraction with a denominator of at most 8. For 0.5625, 5/9 would be
// nearer, yet 4/7 is expected. Shares at or beyond 0 and 1 give no band, nor do 0.01 and 0.99,
// which round to those ends.
TEST(GuestProjection, CropBandForShare) {
    struct Case {
        double share;
        CropBand band;
    };
    for (auto c : {Case{0.75, {3, 4}}, Case{0.5, {1, 2}}, Case{0.5625, {4, 7}}, Case{0.0, {}}, Case{1.0, {}},
                   Case{-0.5, {}}, Case{1.5, {}}, Case{0.01, {}}, Case{0.99, {}}, Case{0.34, {1, 3}},
                   Case{0.625, {5, 8}}})
        EXPECT_EQ(cropBandForShare(c.share), c.band) << c.share;
}

// The four valid selectors, 0 to 3, come through unchanged.
TEST(GuestProjection, AspectOfValidSettings) {
    Mods mods;
    for (std::int32_t a = 0; a <= 3; ++a) {
        mods.aspect = a;
        EXPECT_EQ(presentationAspectFor(mods), a);
    }
}

// A negative selector is as corrupt as one above 3: handed on as a byte, it would wrap round (-1 to 255,
// -255 to the 16:9 selector 1).
TEST(GuestProjectionDeathTest, CorruptSelectorIsFatal) {
    for (std::int32_t aspect : {4, -1, 1000}) {
        Mods mods;
        mods.aspect = aspect;
        // The message must contain the number as it was set. Cut down to a byte, 1000 would show
        // as 232.
        EXPECT_DEATH(presentationAspectFor(mods), "invalid aspect selector " + std::to_string(aspect)) << aspect;
    }
}

struct OutcomeCase {
    PresentationAspect aspect;
    bool cropping, hasProjection, recordPath;
    int native, render;
    WideOutcome outcome;
};

class WideOutcomeRules : public testing::TestWithParam<OutcomeCase> {};

// Several conditions can hold at once, so the order of the checks decides the outcome.
TEST_P(WideOutcomeRules, FirstMatchingRuleWins) {
    const auto& c = GetParam();
    EXPECT_EQ(psx::picture::classifyWide(c.aspect, c.cropping, c.hasProjection, c.recordPath, c.native, c.render),
              c.outcome);
}

// A render width above the native one wins even with cropping on and aspect 0. Cropping then wins
// over a missing projection, and aspect 0 is settled before the projection is looked at. The last
// two rows differ in aspect: 3 ends as NoWideSink, 2 as NotWider.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideOutcomeRules,
    testing::Values(OutcomeCase{0, true, false, false, 320, 428, WideOutcome::Wide},
                    OutcomeCase{1, true, false, false, 320, 320, WideOutcome::Cropped},
                    OutcomeCase{0, false, false, false, 320, 320, WideOutcome::NotRequested},
                    OutcomeCase{1, false, false, true, 320, 320, WideOutcome::NoProjection},
                    OutcomeCase{2, false, true, false, 320, 320, WideOutcome::DevicePath},
                    OutcomeCase{3, false, true, true, 320, 320, WideOutcome::NoWideSink},
                    OutcomeCase{2, false, true, true, 320, 300, WideOutcome::NotWider}));

TEST(WideOutcome, Reasons) {
    using psx::picture::wideOutcomeReason;
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::NotRequested), "");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::Wide), "");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::Cropped), "");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::NoProjection), "this title declares no guest widescreen projection");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::DevicePath),
                 "RenderPath::Device presents the GPU device's own 4:3 picture");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::NoWideSink),
                 "aspect=3 is ASPECT_AUTO, which resolves to the SINK's aspect, and this run has no wide sink to "
                 "resolve to");
    EXPECT_STREQ(wideOutcomeReason(WideOutcome::NotWider),
                 "a non-4:3 aspect was requested and possible, but the render width did not exceed the native "
                 "width");
    // The value 9 names none of the outcomes tested above, and the function must still return a
    // string for it.
    EXPECT_STREQ(wideOutcomeReason(static_cast<WideOutcome>(9)), "");
}

// The record is updated by the call that announces, so repeating the same arguments returns false.
// The very first call announces whatever it is given, and a change of aspect alone, with equal
// widths, is enough for another.
TEST(WideOutcome, AnnouncesOnlyOnChange) {
    psx::picture::AnnouncedPicture last;
    EXPECT_TRUE(psx::picture::announcePicture(last, 0, false, false, true, 320, 320)); // first build
    EXPECT_FALSE(psx::picture::announcePicture(last, 0, false, false, true, 320, 320));
    EXPECT_TRUE(psx::picture::announcePicture(last, 1, false, false, true, 320, 320));
    EXPECT_EQ(last.aspect, 1);
    EXPECT_TRUE(psx::picture::announcePicture(last, 1, false, true, true, 320, 428));
    EXPECT_EQ(last.renderWidth, 428);
    EXPECT_FALSE(psx::picture::announcePicture(last, 1, false, true, true, 320, 428));
}

} // namespace
