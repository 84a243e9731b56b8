// The movie cleanup's transaction and field fences, and the movie state.
#include "media_fixture.h"

#include "media/cd_control_boundary.h"
#include "media/cd_controller.h"
#include "media/movie_cleanup.h"

#include <vector>

namespace zentrix::test::media {
namespace {

using namespace psx::cpu;
using CleanupState = kr::movie_cleanup::State;

// Stands behind the boundary in the place of the game's own CdControl. The boundary is expected to
// keep both commands, so a call here is a test failure; ADD_FAILURE is not fatal, and the 0 lets
// the run go on to the other checks.
unsigned cleanupSuperMustNotRun(Core*) {
    ADD_FAILURE() << "the game's own CdControl ran";
    return 0;
}
void cleanupPolicyMustNotRun(Core*, kr::cd_control_boundary::Super, bool) {
    ADD_FAILURE() << "the policy behind the boundary ran";
}

// One suspension of the guest thread as the state saw it.
struct Suspension {
    // The phase is even while a fence waits and odd between fences: 2 in the first fence, 3 after
    // it, then 4 and 6 in the two fences of three fields.
    std::uint8_t phase;
    // Counts the fields finished before this suspension, so the first one reports 0 and the
    // seventh reports 6.
    std::uint32_t completed;
    bool pending;
    bool ownsPicture;
};

// Runs the cleanup against recorded guest calls. The two CD commands go on to the real boundary
// unless a refusal is still due, and the state's suspension callback logs a snapshot instead of
// letting a field pass.
class MovieCleanupTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        // CdControlB and CdControl reach the title's boundary, as the override table routes them.
        recorder().behaviour[0x800E5FF4] = [this](Core& c) {
            // Each refusal answers 0 without reaching the boundary and uses up one count, so a
            // count of 2 makes the cleanup issue the pause three times.
            if (pauseRefusals > 0) {
                --pauseRefusals;
                c.regs.r[kV0] = 0;
                return;
            }
            kr::cd_control_boundary::blocking(&c, cleanupSuperMustNotRun, stockControl, cleanupPolicyMustNotRun);
        };
        recorder().behaviour[0x800E5D90] = [this](Core& c) {
            if (setmodeRefusals > 0) {
                --setmodeRefusals;
                c.regs.r[kV0] = 0;
                return;
            }
            kr::cd_control_boundary::control(&c, cleanupSuperMustNotRun, cleanupPolicyMustNotRun,
                                             kr::cd_controller::setMode);
        };
        // Notes how many suspensions had happened when each of these four calls was made. A 1 for
        // each places them after the one-field fence and before the next fence.
        for (std::uint32_t callee : {0x800E6178u, 0x800E5D78u, 0x800ED084u, 0x800E8130u})
            recorder().behaviour[callee] = [this](Core&) { suspensionsAtLibraryCalls.push_back(suspensions.size()); };
    }

    // The callback reads the cleanup through the state member, because the object has no address
    // yet while it is being made. A test must set state before the first field is waited for, or
    // the callback follows a null pointer.
    CleanupState makeState() {
        return CleanupState(core(), [this](Core& c) {
            EXPECT_EQ(&c, &core());
            suspensions.push_back({state->phase(), state->completedFields(), state->pending(), state->ownsPicture()});
        });
    }

    std::vector<Suspension> suspensions;
    std::vector<std::size_t> suspensionsAtLibraryCalls;
    CleanupState* state = nullptr;
    int pauseRefusals = 0;
    int setmodeRefusals = 0;
};

TEST_F(MovieCleanupTest, SpendsSevenFieldsAroundTheGamesCallsAndLeavesTheDriveAtDoubleSpeed) {
    struct Case {
        int pauseRefusals;
        int setmodeRefusals;
    };
    // The first case has no retry. The second refuses the pause twice and the Setmode once, and
    // must spend the same seven fields.
    for (const Case c : {Case{0, 0}, Case{2, 1}}) {
        SCOPED_TRACE(c.pauseRefusals);
        // SetUp runs once for both cases, so the recorded calls and the registers are put back by
        // hand here, and the suspension lists at the end of the loop.
        recorder().calls.clear();
        core().regs.r[kSp] = kStackTop;
        core().regs.r[kRa] = kCallerReturn;
        CleanupState cleanup = makeState();
        state = &cleanup;
        pauseRefusals = c.pauseRefusals;
        setmodeRefusals = c.setmodeRefusals;
        game().cdController.irqEnable = 0x1F;
        // A nonzero word, so that the zero read after the run proves the cleanup cleared it. The
        // 0x1234 in v0 below serves the same end.
        setWord(0x8011DD20, 0x800E80B0);
        cleanup.beginStream();
        core().regs.r[kV0] = 0x1234;
        const std::uint64_t before = machine.ticks();

        kr::movie_cleanup::run(core(), cleanup, recordCallAnswering, kr::cd_controller::reset);

        // Seven suspensions in fences of 1, 3 and 3 fields. The completed count runs on across the
        // fences and does not restart with a new phase.
        const std::vector<Suspension> expected = {{2, 0, true, true}, {4, 1, true, true}, {4, 2, true, true},
                                                  {4, 3, true, true}, {6, 4, true, true}, {6, 5, true, true},
                                                  {6, 6, true, true}};
        ASSERT_EQ(suspensions.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(suspensions[i].phase, expected[i].phase) << i;
            EXPECT_EQ(suspensions[i].completed, expected[i].completed) << i;
            EXPECT_TRUE(suspensions[i].pending && suspensions[i].ownsPicture) << i;
        }
        EXPECT_EQ(suspensionsAtLibraryCalls, (std::vector<std::size_t>{1, 1, 1, 1}));

        struct Expected {
            std::uint32_t callee, ra, a0, a1, a2;
        };
        std::vector<Expected> expectedCalls = {{0x800192F8, 0x80018E64, 0, 0, 0}};
        // The bound is inclusive because the accepted call follows the refused ones. The retries
        // carry the same return address and command, as a loop over one call site would.
        for (int i = 0; i <= c.pauseRefusals; ++i) expectedCalls.push_back({0x800E5FF4, 0x80018E74, 9, 0, 0});
        expectedCalls.push_back({0x800E6178, 0x80018E8C, 0, 0, 0});
        expectedCalls.push_back({0x800E5D78, 0x80018E94, 0, 0, 0});
        expectedCalls.push_back({0x800ED084, 0x80018E9C, 0, 0, 0});
        expectedCalls.push_back({0x800E8130, 0x80018EA4, 0, 0, 0});
        // The parameter byte lies 16 bytes into a 32-byte frame, so a1 is 0x801FFF00 - 32 + 16 =
        // 0x801FFEF0.
        for (int i = 0; i <= c.setmodeRefusals; ++i)
            expectedCalls.push_back({0x800E5D90, 0x80018ECC, 14, kStackTop - 32 + 16, 0});
        const auto& calls = recorder().calls;
        ASSERT_EQ(calls.size(), expectedCalls.size());
        // Starts at 1 because the test sets no argument registers before the run, so the zeros in
        // the first expected row are not compared. Its callee and return address are checked after
        // the loop.
        for (std::size_t i = 1; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].callee, expectedCalls[i].callee);
            EXPECT_EQ(calls[i].ra, expectedCalls[i].ra);
            EXPECT_EQ(calls[i].a0, expectedCalls[i].a0);
            EXPECT_EQ(calls[i].a1, expectedCalls[i].a1);
            EXPECT_EQ(calls[i].a2, expectedCalls[i].a2);
        }
        EXPECT_EQ(calls[0].callee, 0x800192F8u);
        EXPECT_EQ(calls[0].ra, 0x80018E64u);
        // Each call is charged with the instructions leading to it; the retries cost five more each.
        EXPECT_EQ(calls[1].ticks - before, 5u + 1u + 3u);
        // With two pause refusals and one Setmode refusal the total is 39 + 5 * 3 = 54 ticks.
        EXPECT_EQ(machine.ticks() - before, 39u + 5u * static_cast<std::uint64_t>(c.pauseRefusals + c.setmodeRefusals));

        EXPECT_EQ(cleanup.phase(), 0);
        EXPECT_EQ(cleanup.completedFields(), 7u);
        EXPECT_FALSE(cleanup.pending());
        EXPECT_FALSE(cleanup.streaming());
        EXPECT_FALSE(cleanup.ownsPicture());
        EXPECT_EQ(reg(kV0), 0u);
        EXPECT_EQ(reg(kRa), kCallerReturn);
        EXPECT_EQ(reg(kSp), kStackTop);
        EXPECT_EQ(byteAt(kStackTop - 32 + 16), 0x80);
        EXPECT_EQ(game().cdController.mode, 0x80);
        EXPECT_EQ(game().cdController.irqEnable, 0x07);
        EXPECT_EQ(wordAt(0x8011DD20), 0u);
        suspensions.clear();
        suspensionsAtLibraryCalls.clear();
    }
}

TEST_F(MovieCleanupTest, TheStreamOwnsThePictureUntilACleanupEndsIt) {
    CleanupState cleanup = makeState();
    state = &cleanup;
    EXPECT_FALSE(cleanup.ownsPicture());
    cleanup.beginStream();
    EXPECT_TRUE(cleanup.ownsPicture());
    EXPECT_TRUE(cleanup.streaming());
    EXPECT_FALSE(cleanup.pending());
    // Abandoning the stream gives the picture back without a cleanup; the second beginStream below
    // shows that a finished cleanup gives it back too.
    cleanup.abandonStream();
    EXPECT_FALSE(cleanup.ownsPicture());
    cleanup.beginStream();
    kr::movie_cleanup::run(core(), cleanup, recordCallAnswering, kr::cd_controller::reset);
    EXPECT_FALSE(cleanup.ownsPicture());
}

TEST_F(MovieCleanupTest, RefusesFencesOutOfOrderOrWithOtherArguments) {
    CleanupState cleanup = makeState();
    state = &cleanup;
    cleanup.begin();
    core().regs.r[kRa] = 0x80018EBC;
    core().regs.r[kA0] = 3;
    // These are the second fence's address and count, with registers that agree, so what is wrong
    // is the order: the one-field fence has not run yet. Each death check runs in a child process,
    // so the parent's cleanup does not move.
    EXPECT_DEATH(cleanup.yieldFields(0x80018EBC, 3),
                 "movie cleanup transaction refused: field fence order or return address differs from retained "
                 "0x80018E50");
    core().regs.r[kRa] = 0x80018E84;
    core().regs.r[kA0] = 2;
    EXPECT_DEATH(cleanup.yieldFields(0x80018E84, 2), "field fence ABI or count differs from retained 0x80018E50");
    // The argument is right here, but a0 still holds 2. The fence compares the guest register as
    // well as the argument, and the next check does the same with ra.
    EXPECT_DEATH(cleanup.yieldFields(0x80018E84, 1), "field fence ABI or count differs from retained 0x80018E50");
    core().regs.r[kA0] = 1;
    core().regs.r[kRa] = 0x80018E80;
    EXPECT_DEATH(cleanup.yieldFields(0x80018E84, 1), "field fence ABI or count differs from retained 0x80018E50");
    core().regs.r[kRa] = 0x80018E84;
    // The first fence as the cleanup itself makes it, with address, count and registers in
    // agreement; it moves the phase on to 3.
    cleanup.yieldFields(0x80018E84, 1);
    EXPECT_EQ(cleanup.phase(), 3);
    EXPECT_EQ(cleanup.completedFields(), 1u);
    EXPECT_DEATH(cleanup.complete(), "cleanup returned before all seven retained fields completed");
    // A second cleanup while the first waits between its fences.
    EXPECT_DEATH(kr::movie_cleanup::run(core(), cleanup, recordCallAnswering, kr::cd_controller::reset),
                 "a second cleanup began while the first is active");
}

TEST_F(MovieCleanupTest, RefusesMissingServices) {
    EXPECT_DEATH(CleanupState(core(), nullptr), "movie cleanup transaction refused: host field suspension service is absent");
    // The state member stays null in this test, which is fine because run refuses before any field
    // is waited for.
    CleanupState cleanup = makeState();
    EXPECT_DEATH(kr::movie_cleanup::run(core(), cleanup, nullptr, kr::cd_controller::reset),
                 "retained dispatcher or controller-reset owner is absent");
    EXPECT_DEATH(kr::movie_cleanup::run(core(), cleanup, recordCallAnswering, nullptr),
                 "retained dispatcher or controller-reset owner is absent");
}

} // namespace
} // namespace zentrix::test::media
