// The activity windows over the synthetic title's stubs: which boxes the scans hand the game's placement
// routine (a0..a3 and the kind in the fifth argument's stack slot), and the outside tests against the
// presented picture.
#include "widescreen/activity_window.h"

#include "kr_machine.h"
#include "presented_margins.h"
#include "synthetic_title.h"

#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kr::test {
namespace {

using namespace zentrix::test::mips;
namespace synthetic = zentrix::test::synthetic;

// The return address given to every call. The placement stubs must log this same value, which
// shows that an override passes its caller's ra on unchanged.
constexpr std::uint32_t kParkingRa = 0x8012f000;
constexpr std::uint32_t kStack = 0x801fff00;
constexpr std::uint32_t kObject = 0x80150000;
constexpr auto kDebug = psx::cpu::ExecutableWriteSource::debugger;

// A box as the game's routine receives it: each edge a signed 16-bit value.
struct Placed {
    // Held as 32 bits because the call log records whole registers; an edge that was not
    // sign-extended would then compare unequal.
    std::int32_t left, right, top, bottom;
    // 0 is the whole view box; the strips use 1 for right, 2 for left, 3 for down and 4 for up.
    std::uint32_t kind;
    friend bool operator==(const Placed&, const Placed&) = default;
};

// Lets a failed comparison print the edges and the kind instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Placed& p) {
    return out << "{" << p.left << ", " << p.right << ", " << p.top << ", " << p.bottom << " kind " << p.kind << "}";
}

// A helper's box as the game's routine would receive it.
Placed truncated(const activity::Box& b) {
    // Keeps the low 16 bits and reads them as signed: -32816 becomes 32720. The kind is passed
    // through untouched.
    const auto s16 = [](std::int32_t v) { return std::int32_t{static_cast<std::int16_t>(v)}; };
    return {s16(b.left), s16(b.right), s16(b.top), s16(b.bottom), b.kind};
}

class ActivityTest : public ::testing::Test {
protected:
    // The synthetic text supplies the stubs that record the placement calls; the overrides under
    // test are registered on top of it.
    void SetUp() override {
        synthetic::loadText(core());
        activity::registerOverrides(core());
    }

    Core& core() { return machine.core(); }
    // Keeps the low 16 bits, so negative coordinates can be passed as plain integers.
    void w16(std::uint32_t a, std::int32_t v) { core().mem_w16(a, static_cast<std::uint16_t>(v), kDebug); }

    // The strip scan takes its direction from the difference between the current and the previous
    // position, so each test sets all four together.
    void camera(std::int32_t x, std::int32_t y, std::int32_t previousX, std::int32_t previousY) {
        w16(activity::kCameraX, x);
        w16(activity::kCameraY, y);
        w16(activity::kPreviousX, previousX);
        w16(activity::kPreviousY, previousY);
    }

    // Runs one routine to its return and gives back v0. The log is cleared first, so placed() and
    // the group checks see the calls of the latest run alone.
    std::uint32_t call(std::uint32_t routine, std::uint32_t a0v = 0, std::uint32_t a1v = 0, std::uint32_t a2v = 0) {
        synthetic::clearCallLog(core());
        core().regs.r[a0] = a0v;
        core().regs.r[a1] = a1v;
        core().regs.r[a2] = a2v;
        core().regs.r[sp] = kStack;
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), routine, psx::cpu::ExecutionBudget{100000, 64}, "test");
        EXPECT_TRUE(result.returned()) << result.detail;
        // The fifth argument travels on the stack, so an override that makes room for it has to
        // put sp back.
        EXPECT_EQ(core().regs.r[sp], kStack);
        EXPECT_EQ(core().regs.r[ra], kParkingRa);
        return core().regs.r[v0];
    }

    std::vector<Placed> placed() {
        // Both lists are filtered by the same address, so entry i of one belongs to entry i of the
        // other; the kind comes from the stack slot, the edges from a0 to a3.
        const auto calls = synthetic::callsOf(core(), activity::kPlaceInBox);
        const auto kinds = synthetic::stackArgumentsOf(core(), activity::kPlaceInBox);
        std::vector<Placed> out;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].ra, kParkingRa) << "the override's own return address";
            // An edge of -48 must arrive as 0xFFFFFFD0; zero-extended it would read as 65488 here.
            out.push_back({static_cast<std::int32_t>(calls[i].a0), static_cast<std::int32_t>(calls[i].a1),
                           static_cast<std::int32_t>(calls[i].a2), static_cast<std::int32_t>(calls[i].a3), kinds[i]});
        }
        return out;
    }

    zentrix::test::KrMachine machine;
};

struct StripCase {
    const char* name;
    std::int32_t x, y, previousX, previousY;
    std::int32_t left, right; // presented margins
    // In call order, the horizontal strip before the vertical one; empty when the camera stands
    // still.
    std::vector<Placed> expected;
};

std::ostream& operator<<(std::ostream& out, const StripCase& c) {
    return out << c.name;
}

// Adds the parameter through the interface class, because ActivityTest already derives from the
// test base.
class StripScanTest : public ActivityTest, public ::testing::WithParamInterface<StripCase> {};

TEST_P(StripScanTest, PlacesTheUncoveredStrips) {
    const StripCase& c = GetParam();
    zentrix::test::presentMargins(session(core()).widescreen, c.left, c.right);
    camera(c.x, c.y, c.previousX, c.previousY);
    call(activity::kStripScan);
    EXPECT_EQ(placed(), c.expected);
    // Placing the stage's group belongs to the view scan and must not happen here.
    EXPECT_TRUE(synthetic::callsOf(core(), activity::kPlaceStageGroup).empty());

    // The scan builds its boxes itself; the helpers state the same boxes untruncated.
    const activity::StripBoxes helper = activity::stripBoxes({c.x, c.y, c.previousX, c.previousY}, {c.left, c.right});
    std::vector<Placed> stated;
    // A strip counts only when its present flag is set; pushing horizontal first matches the order
    // of the scan's calls.
    if (helper.horizontal.present) stated.push_back(truncated(helper.horizontal.box));
    if (helper.vertical.present) stated.push_back(truncated(helper.vertical.box));
    EXPECT_EQ(stated, c.expected);
}

// The strip lies 16 to 48 pixels beyond the presented edge, whatever the length of the step. With
// camera x 500 and a right margin of 24, it runs from 500 + 320 + 24 + 16 = 860 to 892. A diagonal
// step gives two boxes that overlap in the corner, since the vertical strip spans the full widened
// width, 412 to 892.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripScanTest,
    ::testing::Values(
        StripCase{"still_camera", 500, 200, 500, 200, 40, 40, {}},
        // Margins 0: 32-pixel strips beside the 320 pixels and the 48 above and below.
        StripCase{"right_margins_0", 500, 200, 498, 200, 0, 0, {{836, 868, 152, 488, 1}}},
        StripCase{"left_margins_0", 500, 200, 501, 200, 0, 0, {{452, 484, 152, 488, 2}}},
        StripCase{"down_margins_0", 500, 200, 500, 199, 0, 0, {{452, 868, 456, 488, 3}}},
        StripCase{"up_margins_0", 500, 200, 500, 201, 0, 0, {{452, 868, 152, 184, 4}}},
        StripCase{"right_widened", 500, 200, 498, 200, 40, 24, {{860, 892, 152, 488, 1}}},
        StripCase{"left_widened", 500, 200, 501, 200, 40, 24, {{412, 444, 152, 488, 2}}},
        StripCase{"diagonal_horizontal_first", 500, 200, 490, 210, 40, 24,
                  {{860, 892, 152, 488, 1}, {412, 892, 152, 184, 4}}},
        // 0x7fff to 0x8000 is a step left as signed values; each edge is truncated to 16 bits.
        StripCase{"wrap_past_0x7fff_moves_left", -32768, 0, 32767, 0, 0, 0,
                  {{static_cast<std::int16_t>(-32816), static_cast<std::int16_t>(-32784), -48, 288, 2}}}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST_F(ActivityTest, ViewScanPlacesTheViewBoxThenTheStagesGroup) {
    // The camera has not moved, yet the view scan must still place its box.
    camera(500, 200, 500, 200);
    core().mem_w8(activity::kStage, 2, kDebug);
    // Row of stage 2: areas 0 and 1; the word before it is what area -1 reads.
    core().mem_w32(activity::kStageGroups + 16 - 4, 0x80100111, kDebug);
    // A stage's row is 8 bytes, two group addresses, so stage 2 starts at 2 * 8 = 16.
    core().mem_w32(activity::kStageGroups + 16, 0x80100222, kDebug);
    core().mem_w32(activity::kStageGroups + 20, 0x80100333, kDebug);

    core().mem_w8(activity::kArea, 1, kDebug);
    call(activity::kViewScan);
    EXPECT_EQ(placed(), (std::vector<Placed>{{452, 868, 152, 488, 0}}));
    auto groups = synthetic::callsOf(core(), activity::kPlaceStageGroup);
    // Asserted rather than expected, because the next lines index the first entry.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].a0, 0x80100333u);
    EXPECT_EQ(groups[0].ra, kParkingRa);
    EXPECT_EQ(synthetic::callLog(core())[0].address, activity::kPlaceInBox) << "the box first";

    // The area byte is signed: 0xff is -1, not 255.
    core().mem_w8(activity::kArea, 0xff, kDebug);
    // The left margin moves the left edge from 452 to 398, the right one moves the right edge from
    // 868 to 878.
    zentrix::test::presentMargins(session(core()).widescreen, 54, 10);
    call(activity::kViewScan);
    EXPECT_EQ(placed(), (std::vector<Placed>{{398, 878, 152, 488, 0}}));
    EXPECT_EQ(truncated(activity::viewBox(500, 200, {54, 10})), (Placed{398, 878, 152, 488, 0}));
    groups = synthetic::callsOf(core(), activity::kPlaceStageGroup);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].a0, 0x80100111u) << "area -1: the word 4 bytes before the stage's row";
}

TEST_F(ActivityTest, OutsideTestsUseThePresentedWindow) {
    zentrix::test::presentMargins(session(core()).widescreen, 40, 24);
    // A screen-fixed object (layer byte bit 7).
    core().mem_w8(kObject + 20, 0x80, kDebug);
    // A row well inside the picture, so that x alone decides the result.
    w16(kObject + 14, 100);
    struct Case {
        std::int32_t x;
        // 1 means outside. With margins 40 and 24 the loose test accepts x from -40 - 64 = -104 up
        // to, but not including, 320 + 24 + 64 = 408. The parametric test with 8 accepts -48 up
        // to, but not including, 352.
        std::uint32_t loose, parametric; // parametric margins 8 and 0
    } const cases[] = {{-104, 0, 1}, {-105, 1, 1}, {-48, 0, 0}, {-49, 0, 1}, {407, 0, 1}, {408, 1, 1}, {351, 0, 0},
                       {352, 0, 1}};
    for (const Case& c : cases) {
        w16(kObject + 10, c.x);
        EXPECT_EQ(call(activity::kOutsideLoose, kObject), c.loose) << "x " << c.x;
        // The upper halves 0xABCD and 0x1234 must be ignored; the low halves give the margins 8
        // and 0.
        EXPECT_EQ(call(activity::kOutsideParametric, kObject, 0xABCD0008, 0x12340000), c.parametric) << "x " << c.x;
    }
    // Negative parametric margins are the low 16 bits, signed: -1 narrows the window.
    w16(kObject + 10, -40);
    // A margin of -1 moves the left limit from -40 to -39, so x -40 falls outside; with margin 0
    // it is inside again.
    EXPECT_EQ(call(activity::kOutsideParametric, kObject, 0x0000FFFF, 0), 1u);
    EXPECT_EQ(call(activity::kOutsideParametric, kObject, 0, 0), 0u);

    // Layer 0 without its shift: the object's place less the camera.
    w16(activity::kCameraX, 1000);
    w16(activity::kCameraY, 50);
    // The layer byte is still 0x80 from above, yet this entry subtracts the camera: 896 - 1000 =
    // -104, the last x inside.
    w16(kObject + 10, 1000 - 104);
    w16(kObject + 14, 150);
    EXPECT_EQ(call(activity::kOutsideLooseLayer0, kObject), 0u);
    w16(kObject + 10, 1000 - 105);
    EXPECT_EQ(call(activity::kOutsideLooseLayer0, kObject), 1u);
    // Brings the object back to screen x 0, so that the row alone can put it outside.
    w16(kObject + 10, 1000);
    w16(kObject + 14, 50 + 240 + 64);
    EXPECT_EQ(call(activity::kOutsideLooseLayer0, kObject), 1u) << "below the rows and their margin";
}

TEST(ActivityBoxes, HelpersGiveTheUntruncatedBoxes) {
    // Camera x lies beyond the signed 16-bit range, so a truncated result would show: 40000 + 320
    // + 7 + 16 = 40343 would turn into -25193. The step goes right and up, hence kinds 1 and 4.
    const activity::StripBoxes s = activity::stripBoxes({40000, 10, 39990, 20}, {5, 7});
    EXPECT_EQ(s.horizontal, (activity::Strip{true, {40343, 40375, -38, 298, 1}}));
    EXPECT_EQ(s.vertical, (activity::Strip{true, {39947, 40375, -38, -6, 4}}));
    EXPECT_FALSE(activity::stripBoxes({1, 2, 1, 2}, {5, 7}).horizontal.present);
    EXPECT_EQ(activity::viewBox(0, 0, {0, 0}), (activity::Box{-48, 368, -48, 288, 0}));
}

} // namespace
} // namespace kr::test
