// The briefing skip behind the game's pad routine (the stub reads a table of held words): which reads get
// a fresh press of the advance button, and that nothing else of the pad words changes.
#include "input/sequence_skip.h"
#include "input/sequence_skip_overrides.h"

#include "cvar_layer.h"
#include "kr_machine.h"
#include "synthetic_title.h"

#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <vector>

namespace kr::test {
namespace {

using namespace zentrix::test::mips;
namespace synthetic = zentrix::test::synthetic;
namespace skip = kr::sequence_skip;

// Each test loads the synthetic text, registers the skip's override and then dispatches the pad
// route as guest code, once per simulated read. The parameterised test keeps its own model of the
// held word left in guest memory and predicts the held, previous and pressed words after each
// read. The reads must run in order, because a button injected in one read is part of the previous
// word of the next. The count of held reads lives in the session, so a separate test seeds it
// directly to see when it is dropped and when it is kept.
constexpr std::uint32_t kParkingRa = 0x8012f000;
constexpr std::uint16_t kStart = 0x0800;
constexpr std::uint16_t kCircle = 0x0020;

struct SkipCase {
    const char* name;
    std::uint8_t mode = 3;
    std::uint8_t subMode = 9;
    bool settingOn = true;
    std::vector<std::uint16_t> held;
    std::set<int> injectedAt; // 1-based pad reads
    std::int32_t finalCount = 0;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SkipCase& c) {
    return out << c.name;
}

class SequenceSkipTest : public ::testing::TestWithParam<SkipCase> {
protected:
    void SetUp() override {
        synthetic::loadText(core());
        skip::registerOverrides(core());
    }

    Core& core() { return machine.core(); }

    // Runs the pad route once through the dispatcher with the return address parked. A failed
    // ASSERT leaves only this helper, so the calling loop still goes on to its own checks.
    void readPad() {
        core().regs.r[a0] = 0;
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), skip::kPadRoute, psx::cpu::ExecutionBudget{100000, 64}, "test");
        ASSERT_TRUE(result.returned()) << result.detail;
    }

    zentrix::test::KrMachine machine;
};

TEST_P(SequenceSkipTest, InjectsTheAdvanceButtonOnEveryFourthHeldRead) {
    const SkipCase& c = GetParam();
    const auto debug = psx::cpu::ExecutableWriteSource::debugger;
    core().mem_w8(skip::kMode, c.mode, debug);
    core().mem_w8(skip::kSubMode, c.subMode, debug);
    // Each case counts from none; a count left over is dropped by a read that fails the condition, as
    // AReadOutsideTheBriefingDropsTheCountAndTheSettingOffKeepsIt shows.
    session(core()).sequenceSkip.heldCount = 0;
    synthetic::setPadHeld(core(), c.held);
    zentrix::test::CvarLayer setting("ZENTRIX_KR_SKIP", c.settingOn ? "1" : "0");

    // Models the held word in guest memory, injected button included, which the next read sees as
    // its previous word.
    std::uint16_t ramHeld = 0;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
        const int read = static_cast<int>(i) + 1;
        readPad();
        // What the game's routine computed, then the injection on the reads the case names.
        const std::uint16_t previous = ramHeld;
        std::uint16_t held = c.held[i];
        std::uint16_t pressed = held & static_cast<std::uint16_t>(~previous);
        if (c.injectedAt.contains(read)) {
            held |= skip::kAdvance;
            // The button counts as pressed only if the previous word lacked it. With kStart held
            // alone, read 1 injects, read 2 puts the plain word back, and so read 5 gives a fresh
            // press again.
            pressed |= skip::kAdvance & static_cast<std::uint16_t>(~previous);
        }
        ramHeld = held;
        EXPECT_EQ(core().mem_r16(skip::kHeld), held) << "read " << read;
        EXPECT_EQ(core().mem_r16(skip::kPrevious), previous) << "read " << read;
        EXPECT_EQ(core().mem_r16(skip::kPressed), pressed) << "read " << read;
    }
    EXPECT_EQ(synthetic::callsOf(core(), skip::kPadRoute).size(), c.held.size()) << "the game's routine ran each time";
    EXPECT_EQ(session(core()).sequenceSkip.heldCount, c.finalCount);
}

const std::vector<std::uint16_t> kHeldTen(10, kStart);

// Injection falls on counts 1, 5 and 9. In the second case the release at read 4 takes the count
// back to zero, so read 5 is count 1 and read 9 is count 5, which is also the final count.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceSkipTest,
    ::testing::Values(
        SkipCase{"start_held_from_the_first_read", 3, 9, true, kHeldTen, {1, 5, 9}, 10},
        SkipCase{"release_and_hold_again_restarts", 3, 9, true,
                 {kStart, kStart, kStart, 0, kStart, kStart, kStart, kStart, kStart | kCircle},
                 {1, 5, 9},
                 5},
        // The advance button held from the start: the fifth read injects into held only.
        SkipCase{"advance_already_held", 3, 9, true, std::vector<std::uint16_t>(5, kStart | skip::kAdvance), {1, 5}, 5},
        SkipCase{"briefing_mode_other_sub_mode", 3, 8, true, kHeldTen, {}, 0},
        SkipCase{"other_mode", 6, 9, true, kHeldTen, {}, 0},
        SkipCase{"setting_off", 3, 9, false, kHeldTen, {}, 0}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST(SequenceSkip, AReadOutsideTheBriefingDropsTheCountAndTheSettingOffKeepsIt) {
    zentrix::test::KrMachine machine;
    Core& core = machine.core();
    synthetic::loadText(core);
    skip::registerOverrides(core);
    skip::SequenceSkip& state = session(core).sequenceSkip;
    const auto read = [&] {
        core.regs.r[ra] = kParkingRa;
        ASSERT_TRUE(psx::cpu::dispatchGuest(core, skip::kPadRoute, psx::cpu::ExecutionBudget{100000, 64}, "test")
                        .returned());
    };
    synthetic::setPadHeld(core, {kStart});
    core.mem_w8(skip::kMode, 3, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w8(skip::kSubMode, 8, psx::cpu::ExecutableWriteSource::debugger);
    state.heldCount = 7;
    {
        zentrix::test::CvarLayer off("ZENTRIX_KR_SKIP", "0");
        read();
        EXPECT_EQ(state.heldCount, 7) << "not called while the setting is off";
    }
    // The layer ended with the block, so the skip runs again here and its failed condition clears
    // the seeded 7.
    read();
    EXPECT_EQ(state.heldCount, 0) << "sub-mode 8 is not the briefing";
}

} // namespace
} // namespace kr::test
