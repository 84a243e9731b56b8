// The Game's clock: field rates from the display area, display-field steps with their VBLANKs and CD-ROM
// deadlines, VSync waits, root counter 2 and the horizontal-sync counter, and the clock snapshot.
#include "psx/frame/timing.h"
#include "ntsc_rate.h"
#include "psx/cd/cd_controller.h"
#include "psx/gpu/gpu_device.h"

#include "guest_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using psx::frame::FieldCadence;
using psx::frame::Timing;
using zentrix::test::GuestMachine;

constexpr std::uint64_t kNtscFieldTicks = 566206; // whole ticks of one NTSC field

// Counts the VBLANKs the kernel emulation delivers: an interrupt element whose handler takes bit 0.
struct VblankCounter {
    int delivered = 0;
    explicit VblankCounter(GuestMachine& m) {
        m.game().hle.I_MASK = 1u << kIrqVblank;
        const std::uint32_t handler = m.hostRoutine([this](Core& core) {
            Hle& hle = core.game->hle;
            if ((hle.I_STAT & 1) != 0) ++delivered;
            hle.I_STAT &= ~1u;
        });
        m.interruptElement(0x80100000, handler);
        m.game().hle.irqEnq(0, 0x80100000);
    }
    // Delivered so far plus the one still pending.
    int seen(GuestMachine& m) const { return delivered + static_cast<int>(m.game().hle.I_STAT & 1); }
};

TEST(Timing, FieldRateFollowsTheDisplayArea) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    EXPECT_EQ(timing.displayFieldRate(), (psx::frame::DisplayFieldRate{53693175, 897619}));
    EXPECT_EQ(timing.displayFieldRateMilliHz(), 59817u);
    EXPECT_EQ(timing.linesPerField(), 263u);
    m.core().gpuDevice().gp1(0x08000008, 0); // the guest switches the display to PAL
    EXPECT_EQ(timing.displayFieldRate(), (psx::frame::DisplayFieldRate{53203425, 1069484}));
    EXPECT_EQ(timing.displayFieldRateMilliHz(), 49746u);
    EXPECT_EQ(timing.linesPerField(), 314u);
    EXPECT_EQ(timing.ticksToNextField(), 680835u);

    const Timing alone;
    EXPECT_EQ(alone.displayFieldRate(), psx::frame::kNtscFieldRate) << "no Game: NTSC";
    // Rates whose numerator times 1000 passes 32 bits are converted in 64.
    EXPECT_EQ(psx::frame::milliHz({4'000'000'000u, 1'000'000u}), 4'000'000u);
    EXPECT_EQ(psx::frame::milliHz({4'000'000'000u, 1}), 0xFFFFFFFFu);
    EXPECT_EQ(psx::frame::milliHz({1, 0}), 0u);
}

TEST(Timing, GuestInstructionsAdvanceTheClockAndServiceTheController) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    psx::cd::CdController& cd = m.game().cdController;
    cd.write(0, 0);
    cd.write(1, 0x01); // Getstat: its acknowledgement is due 20815 ticks after the write
    timing.advanceGuestInstructionTicks(1234);
    EXPECT_EQ(timing.emulatedCpuTicks(), 1234u);
    EXPECT_EQ(timing.guestTicks(), 1234u);
    EXPECT_TRUE(cd.queueEmpty());
    timing.advanceGuestInstructionTicks(20815 - 1234);
    EXPECT_EQ(cd.currentIrqType(), psx::cd::kCdcAcknowledge) << "the controller reads this clock";
    EXPECT_NE(m.game().hle.I_STAT & (1u << kIrqCdrom), 0u) << "and its interrupt is latched";
}

TEST(Timing, VblanksAtTheExactFraction) {
    struct Case {
        FieldCadence cadence;
        std::vector<int> perStep;
    };
    const Case cases[] = {
        {{1, 1}, {1, 1, 1}},          {{1, 2}, {0, 1, 0, 1}},       {{2, 1}, {2, 2}},
        {{1, 3}, {0, 0, 1, 0, 0, 1}}, {{2, 3}, {0, 1, 1, 0, 1, 1}}, {{3, 2}, {1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cadence.fields << "/" << c.cadence.parts);
        GuestMachine m;
        VblankCounter counter(m);
        std::vector<int> perStep;
        int total = 0;
        for (std::size_t i = 0; i < c.perStep.size(); ++i) {
            ASSERT_TRUE(m.game().timing.advanceDisplayFields(c.cadence, kNtsc));
            perStep.push_back(counter.seen(m) - total);
            total = counter.seen(m);
        }
        EXPECT_EQ(perStep, c.perStep);
    }
}

TEST(Timing, PendingVblankIsDeliveredBeforeItIsRaisedAgain) {
    GuestMachine m;
    VblankCounter counter(m);
    Hle& hle = m.game().hle;
    hle.I_STAT = 1; // the last field's VBLANK was not taken
    ASSERT_TRUE(m.game().timing.advanceDisplayFields({1, 1}, kNtsc));
    EXPECT_EQ(counter.delivered, 1);
    EXPECT_EQ(hle.I_STAT & 1, 1u) << "this field's VBLANK is raised after the old one went";
    EXPECT_NE(m.core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
}

TEST(Timing, RefusedStepsChangeNothing) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    timing.advanceGuestInstructionTicks(10);
    const Timing::ClockSnapshot before = timing.clockSnapshot();
    VblankCounter counter(m);
    for (const auto& [cadence, rate] :
         {std::pair{FieldCadence{1, 1}, 0u}, std::pair{FieldCadence{0, 1}, kNtsc},
          std::pair{FieldCadence{1, 0}, kNtsc}, std::pair{FieldCadence{-1, 1}, kNtsc},
          std::pair{FieldCadence{1, -2}, kNtsc}}) {
        EXPECT_FALSE(timing.advanceDisplayFields(cadence, rate)) << cadence.fields << "/" << cadence.parts;
    }
    // Taken on its own, a cadence without parts or with a negative field count completes no field and
    // divides nothing by zero.
    for (const FieldCadence cadence : {FieldCadence{1, 0}, FieldCadence{1, -2}, FieldCadence{-1, 1}})
        EXPECT_EQ(timing.consumeCompletedDisplayFields(cadence), 0u) << cadence.fields << "/" << cadence.parts;
    EXPECT_EQ(timing.clockSnapshot(), before);
    EXPECT_EQ(counter.delivered, 0);
    EXPECT_EQ(m.game().hle.I_STAT, 0u);
}

TEST(Timing, CdDeadlinesInsideTheFieldAreServedInOrderBeforeItsVblank) {
    GuestMachine m;
    VblankCounter counter(m);
    m.game().hle.I_MASK |= 1u << kIrqCdrom;
    // A read whose sectors the guest never takes: every sector period (double speed here) the drive
    // announces one; the events fall at 100000, 325792 and 551584, the next one past the field's end.
    psx::cd::CdController& cd = m.game().cdController;
    cd.mode = 0x80;
    cd.continuousRead = 1;
    cd.sectorDeadline = 100000;
    cd.sectorEventArmed = true;
    ASSERT_TRUE(m.game().timing.advanceDisplayFields({1, 1}, kNtsc));
    EXPECT_EQ(cd.headLba, 2) << "the second and third events each read past the untaken sector";
    EXPECT_EQ((cd.queueTail - cd.queueHead + 8) % 8, 3) << "three data-ready responses";
    EXPECT_TRUE(cd.sectorEventArmed);
    EXPECT_EQ(cd.sectorDeadline, 777376u) << "beyond the new boundary: not served";
    EXPECT_EQ(counter.seen(m), 1);
    EXPECT_NE(m.game().hle.I_STAT & (1u << kIrqCdrom), 0u) << "the controller's interrupt was latched";
    EXPECT_EQ(m.game().timing.emulatedCpuTicks(), kNtscFieldTicks);
}

TEST(Timing, TicksUntilDeviceEvent) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    EXPECT_FALSE(timing.ticksUntilDeviceEvent().has_value());
    psx::cd::CdController& cd = m.game().cdController;
    cd.sectorEventArmed = true; // an event of a read that has ended: served, it does nothing
    cd.sectorDeadline = 500;
    m.advanceClock(100);
    EXPECT_EQ(timing.ticksUntilDeviceEvent(), 400u);
    cd.sectorDeadline = 50;
    EXPECT_EQ(timing.ticksUntilDeviceEvent(), 0u) << "a deadline that has passed is due now";
}

// The controller names an owed completion's deadline while the completion waits: behind a response the
// guest has not acknowledged (the deadline has passed), or under the interrupt poll's hold (it passes during
// the step). The field step serves what it can and still ends at the field's end.
TEST(Timing, AFieldStepEndsWhileAnOwedCompletionWaits) {
    struct Case {
        const char* what;
        bool blocked;
        std::uint64_t due; // ticks from now
    };
    for (const Case c : {Case{"blocked", true, 0}, Case{"held", false, 200000}}) {
        SCOPED_TRACE(c.what);
        GuestMachine m;
        Timing& timing = m.game().timing;
        psx::cd::CdController& cd = m.game().cdController;
        m.advanceClock(1000);
        ASSERT_TRUE(cd.postDataReadyAfterRead(20, 1, 0x00, psx::cd::ReadTiming::atOnce));
        cd.owedDeadlines[0] = 1000 + c.due;
        if (c.blocked) {
            const std::uint8_t status = 0x02;
            cd.raise(psx::cd::kCdcAcknowledge, &status, 1);
        } else {
            cd.owedHold = true;
        }
        EXPECT_EQ(timing.ticksUntilDeviceEvent(), c.due);
        ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtsc));
        EXPECT_EQ(timing.emulatedCpuTicks(), kNtscFieldTicks);
        EXPECT_EQ(cd.owedCount, 1) << "still owed";
        EXPECT_EQ(timing.ticksUntilDeviceEvent(), 0u) << "due now";
    }
}

TEST(Timing, StepTellsTheHostTurnClock) {
    GuestMachine m;
    Core& core = m.core();
    core.hostTurnClock.arm(
        core, [](Core*) {}, kNtsc);
    m.advanceClock(1000);
    ASSERT_TRUE(m.game().timing.advanceDisplayFields({1, 1}, kNtsc));
    EXPECT_EQ(core.hostTurnClock.deadline(), 2 * kNtscFieldTicks);
}

TEST(Timing, DisplayFieldPosition) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    EXPECT_EQ(timing.displayField().field, 0u);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtsc));
    m.advanceClock(10 * 2153); // a little over ten lines
    const psx::frame::DisplayFieldPosition at = timing.displayField();
    EXPECT_EQ(at.field, 7u);
    EXPECT_EQ(at.line, 10u);
    EXPECT_EQ(timing.hSyncsSinceDisplayBoundary(), 10u);
    EXPECT_EQ(timing.hSyncTotal(), 7u * 263 + 10);
}

TEST(Timing, VsyncWaits) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtsc));
    timing.noteVSyncWait(1);
    EXPECT_EQ(timing.pendingVSyncFields(), 1u) << "right after a boundary";
    EXPECT_EQ(timing.vsyncFields(0), 1u);
    EXPECT_EQ(timing.vsyncFields(4), 4u);
    m.advanceClock(kNtscFieldTicks * 24 / 10); // 2.4 fields past the boundary
    timing.noteVSyncWait(1);
    EXPECT_EQ(timing.pendingVSyncFields(), 3u);
    EXPECT_EQ(timing.takeStepFields(), 3u);
    EXPECT_EQ(timing.pendingVSyncFields(), 0u);
    EXPECT_EQ(timing.steppedFields(), 0u);
    // Without a pending wait each take counts what was stepped; a later wait owes only the rest.
    EXPECT_EQ(timing.takeStepFields(), 2u);
    EXPECT_EQ(timing.steppedFields(), 2u);
    timing.noteVSyncWait(6);
    EXPECT_EQ(timing.pendingVSyncFields(), 4u);
    timing.noteVSyncWait(2);
    EXPECT_EQ(timing.pendingVSyncFields(), 3u)
        << "stepped covers the request: the fields since the boundary and the one under way";
}

// A clock 2^32 fields past its boundary: the fields a wait covers stay at the top of the count instead of
// wrapping to 0, which would make the wait cover only its minimum.
TEST(Timing, VsyncWaitsFarBehindStayAtTheTop) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    Timing::ClockSnapshot far;
    far.now = (psx::frame::RawTime{1} << 32) * psx::frame::fieldPeriod(kNtsc);
    timing.restoreClockSnapshot(far);
    EXPECT_EQ(timing.vsyncFields(1), 0xFFFFFFFFu);
    timing.noteVSyncWait(1);
    EXPECT_EQ(timing.pendingVSyncFields(), 0xFFFFFFFFu);
}

TEST(Timing, RootCounter2Modes) {
    struct Case {
        std::uint32_t mode;
        std::uint32_t target;
        std::uint16_t value; // written after the mode
        std::uint64_t ticks;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0x000, 0, 0, 1000, 1000},  // free-running at the system clock
        {0x200, 0, 0, 1000, 125},   // system clock / 8
        {0x200, 0, 40, 1000, 165},  // from a written value
        {0x008, 100, 0, 99, 99},    // reset at target
        {0x008, 100, 0, 100, 0},    //
        {0x008, 100, 0, 250, 50},   //
        {0x008, 0, 0, 250, 0},      // a zero target resets every tick
        {0x208, 100, 0, 1000, 25},  // both
        {0x001, 0, 42, 1000, 42},   // synchronisation mode 0: stopped
        {0x007, 0, 42, 1000, 42},   // synchronisation mode 3: stopped
        {0x003, 0, 42, 1000, 1042}, // synchronisation mode 1: counting
        {0x005, 0, 42, 1000, 1042}, // synchronisation mode 2: counting
        {0xFC00, 0, 7, 1000, 1007}, // bits above 9 are not kept
    };
    GuestMachine m;
    Timing& timing = m.game().timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mode 0x" << c.mode);
        m.advanceClock(777);
        timing.rootCounter2WriteTarget(c.target | 0xABCD0000u);
        timing.rootCounter2WriteMode(c.mode);
        EXPECT_EQ(timing.rootCounter2(), 0u) << "a mode write clears the value";
        if (c.value != 0) timing.rootCounter2WriteValue(c.value);
        m.advanceClock(c.ticks);
        EXPECT_EQ(timing.rootCounter2(), c.expected);
        EXPECT_EQ(timing.rootCounter2Mode(), c.mode & 0x3FF);
        EXPECT_EQ(timing.rootCounter2Target(), c.target);
    }
}

// The counter reads value + (now - base) in unsigned 64-bit arithmetic, so one restored with a base ahead of
// the clock still counts on, every tick.
TEST(Timing, RootCounter2CountsOnFromABaseAheadOfTheClock) {
    struct Case {
        std::uint32_t mode;
        std::uint32_t target;
        std::uint64_t first, later; // read at once, then 5 ticks on
    };
    for (const Case c : {Case{0x000, 0, 90, 95}, Case{0x008, 93, 90, 2}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "mode 0x" << c.mode);
        GuestMachine m;
        Timing& timing = m.game().timing;
        m.advanceClock(1000);
        Timing::CounterState state = timing.counterState();
        state.counter2Mode = c.mode;
        state.counter2Target = c.target;
        state.counter2Value = 100;
        state.counter2Base = 1010;
        timing.restoreCounterState(state);
        EXPECT_EQ(timing.rootCounter2(), c.first);
        m.advanceClock(5);
        EXPECT_EQ(timing.rootCounter2(), c.later);
    }
}

TEST(Timing, HorizontalSyncCounterWrite) {
    GuestMachine m;
    Timing& timing = m.game().timing;
    m.advanceClock(123456);
    timing.hSyncCounterWrite(5);
    EXPECT_EQ(timing.hSyncCounter(), 5u);
    const std::uint64_t total = timing.hSyncTotal();
    while (timing.hSyncTotal() == total) {
        EXPECT_EQ(timing.hSyncCounter(), 5u);
        m.advanceClock(1);
    }
    EXPECT_EQ(timing.hSyncCounter(), 6u) << "until the next horizontal sync";
}

// A clock some six minutes into a run (past 3 * 2^32 whole ticks, more than 32 bits hold) and half-way
// through a VBLANK fraction survives a snapshot whole.
TEST(Timing, SnapshotKeepsTheFullClock) {
    Timing::ClockSnapshot snapshot;
    std::uint64_t ticks = 0;
    std::uint64_t boundary = 0;
    {
        GuestMachine a;
        Timing& timing = a.game().timing;
        a.advanceClock(3ull << 32);
        ASSERT_TRUE(timing.advanceDisplayFields({1, 2}, kNtsc));
        timing.noteVSyncWait(2);
        snapshot = timing.clockSnapshot();
        ticks = timing.emulatedCpuTicks();
        boundary = timing.displayBoundaryTicks();
        ASSERT_GT(ticks, 0xFFFFFFFFu);
    }
    GuestMachine b;
    VblankCounter counter(b);
    Timing& timing = b.game().timing;
    timing.restoreClockSnapshot(snapshot);
    EXPECT_EQ(timing.emulatedCpuTicks(), ticks);
    EXPECT_EQ(timing.displayBoundaryTicks(), boundary);
    EXPECT_EQ(timing.clockSnapshot(), snapshot);
    EXPECT_EQ(timing.pendingVSyncFields(), snapshot.pendingVSyncFields);
    ASSERT_TRUE(timing.advanceDisplayFields({1, 2}, kNtsc));
    EXPECT_EQ(counter.seen(b), 1) << "the half field already accumulated completes with this step";

    Timing::ClockSnapshot broken = snapshot;
    broken.vblankDenominator = 0;
    timing.restoreClockSnapshot(broken);
    EXPECT_EQ(timing.clockSnapshot().vblankDenominator, 1u);
}

} // namespace
