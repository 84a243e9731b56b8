// Host turns, the segment clock ledger and the guest-call census.
#include "cpu/guest_call_census.h"
#include "guest_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

TEST(HostTurn, DisarmedClockNeverAsks) {
    GuestMachine m;
    psx::cpu::HostTurnClock& clock = m.core().hostTurnClock;
    EXPECT_EQ(clock.ticksUntilDue(m.core()), std::numeric_limits<std::uint64_t>::max());
    m.advanceClock(10'000'000);
    clock.requestWhenDue(m.core());
    clock.onDisplayField(m.core());
    EXPECT_EQ(m.core().pendingWorkWord(), 0u);
}

int g_turns = 0;
void countTurn(Core* core) {
    ++g_turns;
    core->regs.r[2] = 0xBAD; // clobbered registers come back after the turn
}

TEST(HostTurn, ArmedClockServesOneTurnPerField) {
    GuestMachine m;
    LogCapture log;
    Core& core = m.core();
    psx::cpu::HostTurnClock& clock = core.hostTurnClock;
    clock.arm(core, nullptr, 59817);
    clock.arm(core, countTurn, 0);
    EXPECT_EQ(log.count("refusing to arm: a null handler or a zero field rate"), 2u);
    clock.arm(core, countTurn, 59817);
    EXPECT_TRUE(log.contains("host turn armed at 59.817 Hz: one field per 566206 guest ticks"));
    clock.arm(core, countTurn, 50000);
    EXPECT_TRUE(log.contains("already has a host clock; ignoring the second arm"));
    EXPECT_EQ(clock.ticksUntilDue(core), 566206u);

    m.advanceClock(566206);
    clock.requestWhenDue(core);
    EXPECT_EQ(core.pendingWorkWord(), 2u);
    g_turns = 0;
    core.regs.r[2] = 7;
    m.game().hle.interruptsEnabled = 0; // inside a critical section
    clock.service(core);
    EXPECT_EQ(g_turns, 0) << "not while interrupts cannot be taken";
    EXPECT_EQ(core.pendingWorkWord(), 2u);
    m.game().hle.interruptsEnabled = 1;
    clock.service(core);
    EXPECT_EQ(g_turns, 1);
    EXPECT_EQ(core.regs.r[2], 7u);
    EXPECT_EQ(core.pendingWorkWord(), 0u);
    EXPECT_EQ(clock.deadline(), 566206u * 2);

    clock.reset();
    EXPECT_FALSE(clock.armed());
}

// Without a Game the machine has no BIOS emulation to say an interrupt could be taken and no emulated
// clock: an armed clock counts from tick 0 and a due turn waits, its bit still set, instead of reaching
// for the Game that is not there.
TEST(HostTurn, MachineWithoutAGameNeverServesATurn) {
    zentrix::test::TestRuntime runtime;
    auto core = std::make_unique<Core>(runtime);
    psx::cpu::HostTurnClock& clock = core->hostTurnClock;
    clock.arm(*core, countTurn, 59817);
    EXPECT_EQ(clock.deadline(), 566206u);
    EXPECT_EQ(clock.ticksUntilDue(*core), 566206u);
    core->atomicOrPendingWork(psx::cpu::kPendingHostTurn);
    g_turns = 0;
    clock.service(*core);
    EXPECT_EQ(g_turns, 0);
    EXPECT_EQ(core->pendingWorkWord(), psx::cpu::kPendingHostTurn);
}

TEST(SegmentClockLedger, CommitsEachInstructionOnce) {
    psx::cpu::SegmentClockLedger ledger;
    ledger.beginSegment(100);
    EXPECT_EQ(ledger.commitThrough(90), 0u);
    EXPECT_EQ(ledger.commitThrough(110), 10u);
    EXPECT_EQ(ledger.commitThrough(110), 0u);
    EXPECT_EQ(ledger.commitThrough(125), 15u);
    EXPECT_EQ(ledger.uncommitted(40), 15u);
    EXPECT_EQ(ledger.uncommitted(20), 0u);
}

// The increase is answered in 32 bits. One beyond that is committed up to 2^32 - 1 at a time and the rest
// stays uncommitted, for a later commit or the segment's end, so that the clock still advances by every
// instruction exactly once; committing it whole would lose the bits the answer cannot carry.
TEST(SegmentClockLedger, AnIncreaseBeyondThirtyTwoBitsIsNotLost) {
    constexpr std::uint64_t kElapsed = 0x1'0000'0005ull;
    psx::cpu::SegmentClockLedger ledger;
    ledger.beginSegment(100);
    EXPECT_EQ(ledger.commitThrough(100 + kElapsed), 0xFFFFFFFFu);
    EXPECT_EQ(ledger.uncommitted(kElapsed), 6u);
    EXPECT_EQ(ledger.commitThrough(100 + kElapsed), 6u);
    EXPECT_EQ(ledger.commitThrough(100 + kElapsed), 0u);
    EXPECT_EQ(ledger.committed(), kElapsed);
    EXPECT_EQ(ledger.uncommitted(kElapsed), 0u);
}

TEST(GuestCallCensus, CountsResumedCalls) {
    LogCapture log;
    psx::cpu::GuestCallCensus census;
    census.log("product loop ended");
    EXPECT_TRUE(log.contains("run-end (product loop ended): NO resumable guest call completed"));
    census.recordCompleted(0x80010000, 0x80020000, 1, 50);
    census.recordCompleted(0x80010000, 0x80020000, 0, 50);
    EXPECT_EQ(census.completed, 2u);
    EXPECT_EQ(census.resumed, 0u);
    EXPECT_EQ(log.lines.size(), 1u) << "a call done in one turn logs nothing";
    census.log("one field");
    EXPECT_TRUE(log.contains("[guest-call] run-end (one field): 2 resumable guest call(s) completed, 0 needed a "
                             "resume - every call returned inside the one display field its host turn allows"));
    census.recordCompleted(0x80010000, 0x80020000, 3, 700);
    census.recordCompleted(0x80010010, 0x80020010, 2, 300);
    EXPECT_EQ(census.deepest, 3u);
    EXPECT_EQ(census.resumed, 2u);
    EXPECT_EQ(census.resumed_cycles, 1000u);
    EXPECT_TRUE(
        log.contains("guest call 0x80010010 to return address 0x80020010 outlived one host turn: 2 turn(s), "
                     "300 guest cycles. Denominator so far: 2 of 4 completed guest call(s) needed a resume; "
                     "deepest 3 turn(s)"));
    census.log("x");
    EXPECT_TRUE(
        log.contains("run-end (x): 4 resumable guest call(s) completed, 2 needed a resume (deepest 3 host "
                     "turn(s), 1000 guest cycles over those calls); the other 2 finished inside one field"));
}

} // namespace
