// Guest calls made by native title code: the call site's link register and charge, calls that return
// within one turn, resumable calls across turns, and the refusals that name where a call stopped.
#include "execution/guest_execution.h"

#include "kr_machine.h"
#include "log_capture.h"

#include "cpu/native_dispatch.h"

#include <gtest/gtest.h>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;

// One instruction loads t0, 100 rounds take three each (addiu, bne, delay slot) and three finish:
// 1 + 300 + 3 = 304. The turn budgets in the tests depend on this count.
constexpr std::uint32_t kLoop = 0x80020000;     // v0 = 77 after 304 instructions
constexpr std::uint32_t kQuick = 0x80020100;    // v0 = a0 + a1
constexpr std::uint32_t kYield = 0x80020200;    // calls a service that yields, then v0 = 5
constexpr std::uint32_t kYieldSvc = 0x80020300; // the yielding service
// The break is the fourth instruction, at +12, so execution stops at +16, 0x80020410. The lui and
// ori before it put that same value in ra for the fault report to find.
constexpr std::uint32_t kBreakRa = 0x80020400;  // ra = the address behind its break, then break
constexpr std::uint32_t kBreak = 0x80020500;    // break with nothing pointing behind it
constexpr std::uint32_t kReturn = 0x80030000;   // a return address inside the image
constexpr std::uint32_t kOutside = 0x80180000;  // RAM outside every code image

psx::cpu::ExecutionBudget turnOf(std::uint64_t ticks) {
    return psx::cpu::ExecutionBudget{ticks, 64};
}

void yieldService(Core* core) {
    psx::cpu::requestExecutionExit(*core, ExecutionExitReason::cooperativeYield);
}

class GuestCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.code(kLoop, {addiu(t0, zero, 100), addiu(t0, t0, -1), bne(t0, zero, -2), nop(),
                             addiu(v0, zero, 77), jr(ra), nop()});
        machine.code(kQuick, {addu(v0, a0, a1), jr(ra), nop()});
        // jal overwrites ra, so the routine keeps its caller's address in s0 and returns through
        // that. ra itself stays at 0x8002020C, behind the jal's delay slot, so a test must set it
        // again before its next call.
        machine.code(kYield, {addu(s0, ra, zero), jal(kYieldSvc), nop(), addiu(v0, zero, 5), jr(s0), nop()});
        machine.game().platformHle.insert(kYieldSvc, yieldService);
        machine.code(kBreakRa, {lui(ra, kBreakRa >> 16), ori(ra, ra, (kBreakRa + 16) & 0xFFFF), nop(), break_(1),
                                nop()});
        machine.code(kBreak, {nop(), break_(1), nop()});
    }
    Core& core() { return machine.core(); }

    KrMachine machine;
};

// The high word is the return address, the low word the callee. static_assert checks the split
// while compiling, so a wrong one stops the build.
TEST(GuestCallSite, PackedConstantHoldsTheReturnAddressAboveTheCallee) {
    constexpr kr::guest::CallSite site{0x80012060800eaad8, 4};
    static_assert(site.callee == 0x800eaad8 && site.returnAddress == 0x80012060 && site.instructionCount == 4);
}

// The callee is a lambda without captures, so it reports through statics and reaches the machine
// the same way. Reading the ticks inside it proves the order: the 4 must be charged by then, not
// only after the call.
TEST_F(GuestCallTest, CallSetsTheLinkRegisterAndChargesTheSiteBeforeTheCallee) {
    static std::uint32_t seenRa, seenEntry;
    static std::uint64_t seenTicks;
    static KrMachine* current;
    current = &machine;
    const std::uint64_t before = machine.ticks();
    kr::guest::call(core(),
                    [](Core* c, unsigned entry) {
                        seenRa = c->regs.r[ra];
                        seenEntry = entry;
                        seenTicks = current->ticks();
                    },
                    {0x80012060800eaad8, 4});
    EXPECT_EQ(seenRa, 0x80012060u);
    EXPECT_EQ(seenEntry, 0x800eaad8u);
    EXPECT_EQ(seenTicks, before + 4);
}

TEST_F(GuestCallTest, ReturningCallIsCountedOnceAsOneTurnAndLogsNothing) {
    LogCapture log;
    core().regs.r[a0] = 40;
    core().regs.r[a1] = 2;
    // kReturn is widened to 64 bits first, since shifting a 32-bit value by 32 is undefined.
    kr::guest::call(core(), kr::guest::callWithoutKnownReturn, {std::uint64_t{kReturn} << 32 | kQuick, 3});
    EXPECT_EQ(machine.reg(v0), 42u);
    EXPECT_EQ(core().guestCallCensus.completed, 1u);
    EXPECT_EQ(core().guestCallCensus.resumed, 0u);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

// Shown here for the budget's exit; FaultReportNamesTheRegistersHoldingTheExitAddress shows a break's.
TEST_F(GuestCallTest, CallWithoutAReturnPointRefusesEveryOtherExit) {
    psx::cpu::ExecutionControl::Unsuspendable turn(core().executionControl(), turnOf(120));
    core().regs.r[ra] = kReturn;
    // The loop needs 304 instructions and gets 120, so it stops among the three it repeats,
    // 0x80020004 to 0x8002000C. The pattern allows a stop a few cycles past the budget.
    EXPECT_DEATH(kr::guest::callWithoutKnownReturn(&core(), kLoop),
                 "guest call 0x80020000 outlived one host turn and this owner has NO return point for it, so "
                 "there is no boundary to resume against: 12[0-9] cycles at 0x8002000[4-C]\\. Supply one");
}

TEST_F(GuestCallTest, FaultReportNamesTheRegistersHoldingTheExitAddress) {
    core().regs.r[ra] = kReturn;
    // EXPECT_DEATH runs the call in a child process, so this Core keeps its state. ra goes in as
    // kReturn; the match on r31 comes from the guest's own lui and ori.
    EXPECT_DEATH(kr::guest::callWithoutKnownReturn(&core(), kBreakRa),
                 "guest call 0x80020400 exited host-service at 0x80020410 after [0-9]+ cycles, and this owner has "
                 "no return point for it: .*\\. 1 of the 32 general registers already hold that address\n"
                 ".*  guest call 0x80020400: r\\[31\\] == 0x80020410, the faulting address itself\n"
                 ".*  guest call 0x80020400 register file at the fault: r0=0x00000000 .*r31=0x80020410");
    core().regs.r[ra] = kReturn;
    // Here the break is at +4, so the exit address is 0x80020508. Nothing loaded that value into a
    // register, so the count is 0 and the report changes its wording.
    EXPECT_DEATH(kr::guest::callWithoutKnownReturn(&core(), kBreak),
                 "guest call 0x80020500 exited host-service at 0x80020508 after [0-9]+ cycles.*0 of the 32 general "
                 "registers already hold that address - so it was NOT in a register at the fault, which puts its "
                 "origin upstream of this Core entirely\n[^\n]*  guest call 0x80020500 register file at the fault");
}

TEST_F(GuestCallTest, EntriesAndReturnAddressesOutsideEveryImageAreRefusedByTheirOwner) {
    EXPECT_DEATH(kr::guest::callWithoutKnownReturn(nullptr, kQuick), "guest call 0x80020100 received a null Core");
    EXPECT_DEATH(kr::guest::callWithRegisterReturn(nullptr, kQuick), "guest call 0x80020100 received a null Core");
    EXPECT_DEATH(kr::guest::callWithoutKnownReturn(&core(), kOutside),
                 "kr::guest::callWithoutKnownReturn is dispatching guest entry 0x80180000, which is in NO loaded "
                 "code image\\. Refused here rather than at the dispatcher");
    EXPECT_DEATH(kr::guest::callWithRegisterReturn(&core(), kOutside),
                 "kr::guest::callWithRegisterReturn is dispatching guest entry 0x80180000, which is in NO loaded");
    // kQuick is a valid entry, so only the link register can cause this refusal.
    core().regs.r[ra] = kOutside;
    EXPECT_DEATH(kr::guest::callWithRegisterReturn(&core(), kQuick),
                 "guest call 0x80020100 is dispatching through a link register of 0x80180000, which is not in "
                 "any code image");
}

TEST_F(GuestCallTest, RegisterReturnCallResumesAcrossTurnsUpToItsCap) {
    {
        // Three turns of 120 instructions: suspended twice at the budget, completed on the third.
        psx::cpu::ExecutionControl::Unsuspendable turn(core().executionControl(), turnOf(120));
        core().regs.r[ra] = kReturn;
        // Two turns cover about 240 of the 304 instructions and the third the rest, hence a depth
        // of 3. The result is the guest's v0.
        EXPECT_EQ(kr::guest::callWithRegisterReturn(&core(), kLoop), 77u);
        EXPECT_EQ(core().guestCallCensus.deepest, 3u);
    }
    core().regs.r[ra] = kReturn;
    // This call is interrupted by the service's yield, and 5 comes back only if it is resumed
    // behind the jal.
    EXPECT_EQ(kr::guest::callWithRegisterReturn(&core(), kYield), 5u);
    {
        // Eight turns of 30 instructions cannot finish 304: the ninth is refused.
        psx::cpu::ExecutionControl::Unsuspendable turn(core().executionControl(), turnOf(30));
        // The yielding call left ra inside kYield, while the refusal must name 0x80030000.
        core().regs.r[ra] = kReturn;
        EXPECT_DEATH(kr::guest::callWithRegisterReturn(&core(), kLoop),
                     "Kestrava guest call with a register return point: guest call 0x80020000 to return address "
                     "0x80030000 refused after 8 host turn\\(s\\).*the call reached its turn cap");
    }
}

TEST_F(GuestCallTest, DispatchHandsEveryExitBack) {
    core().regs.r[ra] = kReturn;
    // Unlike the calls above, dispatch does not resume: the yield itself is the result and kYield
    // stays unfinished.
    const psx::cpu::ExecutionResult yielded = kr::guest::dispatch(core(), kYield);
    EXPECT_EQ(yielded.reason, ExecutionExitReason::cooperativeYield);
    core().regs.r[a0] = 1;
    core().regs.r[a1] = 2;
    // kYield's jal replaced ra; without this, kQuick would jump to 0x8002020C, into the rest of
    // kYield.
    core().regs.r[ra] = kReturn;
    EXPECT_TRUE(kr::guest::dispatch(core(), kQuick).returned());
    EXPECT_EQ(machine.reg(v0), 3u);
}

} // namespace
} // namespace zentrix::test
