// Resumable guest calls: turns under budgets, caps, completion, the original body under an override, and
// the saved form. Also guest calls with arguments.
#include "executor_fixture.h"

#include "cpu/guest_call.h"
#include "cpu/resumable_guest_call.h"
#include "psx/game/game.h"

#include <array>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::GuestCallStep;
using psx::cpu::ResumableGuestCall;

// The count is 1 for the setup, 3 x 100 for the loop (addiu, bne and its delay slot nop) and 3 for
// the tail, which makes 304. The budgets and cycle totals below are worked out from it, so
// changing the body changes them too.
constexpr std::uint32_t kLoop = 0x80010000;  // v0 = 77 after 304 instructions
constexpr std::uint32_t kQuick = 0x80010100; // v0 = a0 + a1 + a2 + a3
constexpr std::uint32_t kYield = 0x80010200; // calls a service that yields, then v0 = 5

// Only raises the exit request and touches no guest register. The run stops once control is back
// in the guest, so a resumed call carries on after the jal.
void yieldService(Core* core) {
    psx::cpu::requestExecutionExit(*core, ExecutionExitReason::cooperativeYield);
}

class ResumableCallTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // The bne offset counts words from the delay slot at index 3, so -2 lands on index 1, the
        // decrement. Landing on index 0 would reload t0 with 100 and the loop would never end.
        code(kLoop, {addiu(t0, zero, 100), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), addiu(v0, zero, 77),
                     jr(ra), nop()});
        code(kQuick, {addu(v0, a0, a1), addu(v0, v0, a2), addu(v0, v0, a3), jr(ra), nop()});
        // The jal overwrites ra, so the return address is kept in s0 and the body leaves through
        // jr s0. Without that copy the final jump would go back to the instruction after the jal.
        code(kYield, {addu(s0, ra, zero), jal(0x80010300), nop(), addiu(v0, zero, 5), jr(s0), nop()});
        platformHle().insert(0x80010300, yieldService);
    }
};

TEST_F(ResumableCallTest, CallNeedingThreeBudgetsCompletesOnTheThirdTurn) {
    // With 120 per turn the 304 cycles split as 120 + 120 + 64, so the third turn finishes with
    // room to spare below the cap of 8.
    psx::cpu::ExecutionControl::Unsuspendable turn(core().executionControl(), budget(120));
    LogCapture log;
    EXPECT_EQ(psx::cpu::callGuestToReturnResuming(core(), "loop", kLoop, kParking, std::nullopt, 8), 77u);
    EXPECT_EQ(core().guestCallCensus.completed, 1u);
    // Counts calls that needed resuming, not resumptions: this call was resumed twice and adds
    // one. The number of turns shows up in `deepest` instead.
    EXPECT_EQ(core().guestCallCensus.resumed, 1u);
    EXPECT_EQ(core().guestCallCensus.deepest, 3u);
    EXPECT_EQ(core().guestCallCensus.resumed_cycles, 304u);
    EXPECT_TRUE(log.contains("outlived one host turn: 3 turn(s), 304 guest cycles"));
}

TEST_F(ResumableCallTest, TurnCapsAndEmptyTurns) {
    struct Case {
        // 0 means no cap, as the second case shows by running past eight turns to completion.
        std::uint32_t cap;
        std::uint64_t ticks;
        std::uint8_t status;
        const char* message;
        std::uint32_t turns; // 0: more than eight
    };
    // At 30 cycles a turn, eight turns cover about 240 of the 304 cycles, so a cap of 8 fails
    // while an uncapped call completes in roughly eleven. With a budget of 0 the first turn makes
    // no progress, and that is reported as a failure at once, since repeating it could go on
    // forever.
    const Case cases[] = {
        {8, 30, GuestCallStep::failed, "the call reached its turn cap", 8},
        {0, 30, GuestCallStep::completed, "", 0},
        {8, 0, GuestCallStep::failed, "the guest call exhausted a host turn having consumed no guest cycles",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ResumableGuestCall callRecord;
        callRecord.begin(core(), "loop", {kLoop, kParking}, c.cap);
        GuestCallStep step;
        do {
            step = callRecord.advance(std::nullopt, budget(c.ticks));
        } while (step.status == GuestCallStep::suspended);
        EXPECT_EQ(step.status, c.status);
        EXPECT_EQ(step.message, c.message);
        if (c.turns != 0)
            EXPECT_EQ(step.turns, c.turns);
        else
            EXPECT_GT(step.turns, 8u);
        // A failed call stays active; only completion clears the record.
        EXPECT_EQ(callRecord.active(), c.status != GuestCallStep::completed);
    }
}

TEST_F(ResumableCallTest, FirstTurnReturnCompletesAndBeginSetsRa) {
    ResumableGuestCall callRecord;
    // begin() runs no guest code. It returns the entry to start from and puts the return address
    // in ra, so the argument registers can still be filled in before the first advance().
    EXPECT_EQ(callRecord.begin(core(), "quick", {kQuick, kParking}, 8), kQuick);
    EXPECT_EQ(core().regs.r[ra], kParking);
    core().regs.r[a0] = 1;
    core().regs.r[a1] = 2;
    core().regs.r[a2] = 3;
    core().regs.r[a3] = 4;
    const GuestCallStep step = callRecord.advance(std::nullopt);
    EXPECT_EQ(step.status, GuestCallStep::completed);
    EXPECT_EQ(step.returnValue, 10u);
    EXPECT_EQ(step.turns, 1u);
    EXPECT_EQ(step.lastExit, ExecutionExitReason::guestReturn);
    EXPECT_FALSE(callRecord.active());
    // Completion cleared the record, so another advance() reports a failed step instead of running
    // the guest again or aborting.
    const GuestCallStep again = callRecord.advance(std::nullopt);
    EXPECT_EQ(again.status, GuestCallStep::failed);
    EXPECT_EQ(again.message, "resumed a guest call that is not pending");
}

TEST_F(ResumableCallTest, SuspendedRegistersCanBeChangedBeforeTheNextTurn) {
    ResumableGuestCall callRecord;
    callRecord.begin(core(), "loop", {kLoop, kParking}, 8);
    // begin() alone is not enough: registers can be read only after a turn has suspended. Register
    // 8 is the MIPS number of t0. The death check runs in a child process, so the record here is
    // still usable afterwards.
    EXPECT_DEATH(callRecord.suspendedRegister(t0), "no suspended turn holds register 8");
    ASSERT_EQ(callRecord.advance(std::nullopt, budget(30)).status, GuestCallStep::suspended);
    EXPECT_LT(callRecord.suspendedRegister(t0), 100u);
    callRecord.setSuspendedRegister(t0, 1); // the loop ends at once on the next turn
    const GuestCallStep step = callRecord.advance(std::nullopt, budget(1000));
    EXPECT_EQ(step.status, GuestCallStep::completed);
    EXPECT_EQ(step.returnValue, 77u);
    // An untouched loop would need 304 cycles, so a count below 60 shows that the resumed turn
    // really used the written t0.
    EXPECT_LT(step.cycles, 60u);
}

TEST_F(ResumableCallTest, RefusalsAbortNamingTheOwner) {
    ResumableGuestCall callRecord;
    callRecord.begin(core(), "owner", {kLoop, kParking}, 8);
    // No turn has run yet, so the resume address in the message is still the entry, 0x80010000.
    EXPECT_DEATH(callRecord.begin(core(), "owner", {kQuick, kParking}, 8),
                 "owner began a second call at 0x80010100 while 0x80010000 is still suspended at 0x80010000");
    ResumableGuestCall stray;
    // The entry is checked in begin(), before any turn is attempted.
    EXPECT_DEATH(stray.begin(core(), "owner", {0x80100000, kParking}, 8),
                 "owner: guest entry 0x80100000 is in NO loaded code image");
    // The yield uses up the single permitted turn. This helper can only hand back a finished
    // call's value, so it aborts instead of returning a partial result.
    EXPECT_DEATH(psx::cpu::callGuestToReturnResuming(core(), "yielder", kYield, kParking, std::nullopt, 1),
                 "yielder: guest call 0x80010200 to return address 0x8003FF00 refused after 1 host turn");
    EXPECT_DEATH(psx::cpu::callOriginalResumingToReturn(core(), "owner", 0x80100000, kParking, 8),
                 "the original guest body at 0x80100000 is in NO loaded code image");
}

TEST_F(ResumableCallTest, YieldSuspendsAndIsResumedToCompletion) {
    // The first turn ends at the yield; a later one resumes after the jal, sets v0 to 5 and leaves
    // through s0. The same call with a cap of 1 aborts in the test above.
    EXPECT_EQ(psx::cpu::callGuestToReturnResuming(core(), "yielder", kYield, kParking, std::nullopt, 8), 5u);
}

TEST_F(ResumableCallTest, OriginalBodyRunsUnderItsOverride) {
    // The lambda captures nothing, so the counter needs static storage. The separate assignment
    // resets it when the test is repeated in one process, where the initialiser does not run
    // again.
    static int overrideCalls = 0;
    overrideCalls = 0;
    const psx::cpu::NativeKey key =
        psx::cpu::installNativeOverride(core(), kQuick, "quick", [](Core*) { ++overrideCalls; });
    core().regs.r[a0] = 10;
    core().regs.r[a1] = core().regs.r[a2] = core().regs.r[a3] = 0;
    EXPECT_EQ(psx::cpu::callOriginalResumingToReturn(core(), "quick", kQuick, kParking, 8), 10u);
    EXPECT_EQ(overrideCalls, 0);

    // This variant takes no return address argument, so ra has to be set before the call.
    core().regs.r[ra] = kParking;
    const psx::cpu::ExecutionResult done = psx::cpu::callOriginalResumingToExit(core(), "quick", key);
    EXPECT_EQ(done.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(overrideCalls, 0);

    // A yield inside the original body is handed to the caller, with the machine stopped where it stopped.
    const psx::cpu::NativeKey yieldKey =
        psx::cpu::installNativeOverride(core(), kYield, "yield", yieldService);
    core().regs.r[ra] = kParking;
    const psx::cpu::ExecutionResult yielded = psx::cpu::callOriginalResumingToExit(core(), "yield", yieldKey);
    EXPECT_EQ(yielded.reason, ExecutionExitReason::cooperativeYield);
    // The jal is at +4 and its delay slot at +8, so the service returns to +12, and that is where
    // the guest stands after the yield.
    EXPECT_EQ(yielded.pc, kYield + 12);
}

TEST_F(ResumableCallTest, SavedFormOfAFreshRecord) {
    ResumableGuestCall fresh;
    psx::platform::BlobWriter writer;
    fresh.save(writer);
    std::vector<std::uint8_t> expected;
    // Words are written least significant byte first, whatever the byte order of the host.
    const auto word = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    word(0); // name length
    // A record that was never begun already carries a cap of 8; the other four words are zero.
    for (std::uint32_t v : {0u, 0u, 0u, 8u, 0u})
        word(v); // entry, return address, resume pc, cap, turns
    word(0);
    word(0); // cycles
    // A length word, followed by a block of that many bytes. The whole fresh record is 4 + 20 + 8
    // + 4 + 140 + 1 = 177 bytes.
    word(140);
    expected.insert(expected.end(), 140, 0);
    expected.push_back(0); // active
    EXPECT_EQ(writer.take(), expected);
}

TEST_F(ResumableCallTest, SavedRecordsLoadBackAndShortSectionsAreRefused) {
    ResumableGuestCall callRecord;
    callRecord.begin(core(), "loop", {kLoop, kParking}, 8);
    ASSERT_EQ(callRecord.advance(std::nullopt, budget(30)).status, GuestCallStep::suspended);
    psx::platform::BlobWriter writer;
    callRecord.save(writer);
    const std::vector<std::uint8_t> bytes = writer.take();

    ResumableGuestCall loaded;
    std::string error;
    psx::platform::BlobReader reader(bytes);
    ASSERT_TRUE(loaded.load(core(), reader, error));
    psx::platform::BlobWriter again;
    loaded.save(again);
    // Saving the loaded record again must give identical bytes, which covers every saved field
    // without naming each one.
    EXPECT_EQ(again.take(), bytes);
    EXPECT_EQ(loaded.advance(std::nullopt, budget(1000)).returnValue, 77u);

    // Left-over bytes after the record are ignored.
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0xAB);
    ResumableGuestCall fromLonger;
    psx::platform::BlobReader longReader(longer);
    EXPECT_TRUE(fromLonger.load(core(), longReader, error));

    // A section that ends inside `cycles`: refused, the record unchanged; the reader stands at the end.
    const std::size_t cut = 4 + 4 + 20 + 3;
    const std::vector<std::uint8_t> shortSection(bytes.begin(), bytes.begin() + cut);
    ResumableGuestCall untouched;
    psx::platform::BlobReader shortReader(shortSection);
    EXPECT_FALSE(untouched.load(core(), shortReader, error));
    EXPECT_EQ(error, "the guest call section is 31 bytes and did not decode (31 consumed)");
    EXPECT_FALSE(untouched.active());
    // The name lies wholly before the cut, so a load that filled in fields while reading would
    // leave "loop" here.
    EXPECT_EQ(untouched.name(), "");
}

TEST_F(ExecutorTest, GuestCallsWithArguments) {
    code(kQuick, {addu(v0, a0, a1), addu(v0, v0, a2), addu(v0, v0, a3), jr(ra), nop()});
    core().regs.r[ra] = kParking;
    core().regs.r[a2] = 100;
    core().regs.r[a3] = 1000;
    const std::array<std::uint32_t, 2> two = {1, 2};
    // Only a0 and a1 are written; a2 and a3 keep what the caller put there, giving 1 + 2 + 100 +
    // 1000 = 1103.
    EXPECT_TRUE(psx::cpu::dispatchGuestWithArguments(core(), kQuick, two, budget(100)).returned());
    EXPECT_EQ(psx::cpu::guestReturnValue(core()), 1103u);

    core().regs.r[ra] = kParking;
    // With no arguments no register is written, so a0 and a1 still hold 1 and 2 and the sum is the
    // same.
    EXPECT_TRUE(psx::cpu::dispatchGuestWithArguments(core(), kQuick, {}, budget(100)).returned());
    EXPECT_EQ(psx::cpu::guestReturnValue(core()), 1103u);

    LogCapture log;
    const std::array<std::uint32_t, 5> five = {9, 9, 9, 9, 9};
    const psx::cpu::ExecutionResult refused =
        psx::cpu::dispatchGuestWithArguments(core(), kQuick, five, budget(100));
    EXPECT_EQ(refused.reason, ExecutionExitReason::fault);
    EXPECT_EQ(refused.pc, kQuick);
    EXPECT_EQ(refused.detail, "too many guest arguments");
    EXPECT_TRUE(log.contains("refused 5 guest arguments; R3000 call ABI supports at most four"));
    // The refusal comes before any register is written: a0 holds 1 from the first call, not 9, and
    // the call counter stays at the two calls that ran.
    EXPECT_EQ(core().regs.r[a0], 1u);
    EXPECT_EQ(executor().counters().calls, 2u);
}

TEST_F(ExecutorTest, GuestCallWithArgumentsToReturnAbortsOnAYield) {
    code(0x80010200, {addu(s0, ra, zero), jal(0x80010300), nop(), jr(s0), nop()});
    platformHle().insert(0x80010300, yieldService);
    core().regs.r[ra] = kParking;
    // A yield leaves the guest call unfinished, and this variant accepts nothing but a return. The
    // label passed last opens the abort message, so it should identify the caller.
    EXPECT_DEATH(
        psx::cpu::dispatchGuestWithArgumentsToReturn(core(), 0x80010200, {}, budget(100), "the callback"),
        "the callback required a completed guest call, but execution exited as cooperative-yield");
}

} // namespace
} // namespace zentrix::test
