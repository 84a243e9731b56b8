// BIOS call dispatch: the rows this kernel serves itself and the numbers it declines, the leaf flag the
// override differential reads, the debug line, and calls made by guest code through the executor, which
// return to ra with their v0 or end the run with the unimplemented-service fault.
#include "executor_fixture.h"

#include "psx/game/game.h"
#include "psx/hle/hle.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;
using psx::cpu::HostState;

// Every test here works the same way: it writes the argument registers through core(), dispatches
// a table letter and a number, and reads v0 back from the same registers. hle() reaches the kernel
// object of the machine that also runs the guest code, so direct dispatches and guest calls act on
// one state.
class BiosDispatchTest : public ExecutorTest {
protected:
    Hle& hle() { return machine.game().hle; }
};

TEST_F(BiosDispatchTest, RowsWithFixedAnswersAndDeclinedNumbers) {
    struct Case {
        char table;
        std::uint32_t number;
        std::uint32_t a0;
        bool served;
        std::uint32_t v0; // when served
    };
    // The table letter is case-sensitive ('A' 0x44 is served, 'a' 0x44 is not), and C0:0x1C and
    // C0:0x1D sit on either side of the end of the served run.
    const Case cases[] = {
        // Accepted without effect.
        {'A', 0x44, 0, true, 0}, {'A', 0x49, 0, true, 0}, {'A', 0x70, 0, true, 0}, {'A', 0x71, 0, true, 0},
        {'A', 0x72, 0, true, 0}, {'B', 0x15, 0x20000001, true, 0}, {'B', 0x16, 0, true, 0}, {'B', 0x4A, 0, true, 0},
        {'B', 0x5B, 0, true, 0}, {'C', 0x00, 0, true, 0}, {'C', 0x01, 0, true, 0}, {'C', 0x07, 0, true, 0},
        {'C', 0x08, 0, true, 0}, {'C', 0x0A, 0, true, 0}, {'C', 0x0C, 0, true, 0}, {'C', 0x12, 0, true, 0},
        {'C', 0x1C, 0, true, 0},
        // Threads: nothing is created or switched.
        {'B', 0x0E, 0x12345678, true, 0xFF000000}, {'B', 0x0F, 0xFF000000, true, 1},
        {'B', 0x10, 0xFF000003, true, 0xFF000003},
        // Card start.
        {'B', 0x4B, 0, true, 1},
        // Not served: no leaf, no row.
        {'A', 0x12, 0, false, 0}, {'A', 0x00, 0, false, 0}, {'A', 0xFF, 0, false, 0}, {'B', 0x11, 0, false, 0},
        {'B', 0xFF, 0, false, 0}, {'C', 0x1D, 0, false, 0}, {'C', 0x80, 0, false, 0}, {'C', 0x05, 0, false, 0},
        {'D', 0x00, 0, false, 0}, {'a', 0x44, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.table << "0:0x" << std::hex << c.number);
        core().regs.r[a0] = c.a0;
        core().regs.r[a1] = 0x11111111;
        core().regs.r[a2] = 0x22222222;
        core().regs.r[a3] = 0x33333333;
        // The pattern shows whether v0 was written: a served row that answers 0 must overwrite it,
        // and a declined number must leave it alone.
        core().regs.r[v0] = 0xA5A5A5A5;
        EXPECT_EQ(hle().dispatchBios(c.table, c.number), c.served);
        EXPECT_EQ(core().regs.r[v0], c.served ? c.v0 : 0xA5A5A5A5);
    }
}

TEST_F(BiosDispatchTest, OnlyTheTableALeavesKeepHostState) {
    for (std::uint32_t n = 0; n < 256; ++n) {
        // These sixteen numbers are the ones LeafTableSlots in bios_libc_test.cpp expects to have
        // a routine, so a leaf added or removed there has to change here too. Setjmp (0x13) and
        // the print (0x3F) are served without being leaves and therefore count as changing host
        // state.
        const bool leaf = (n >= 0x10 && n <= 0x11) || n == 0x15 || (n >= 0x17 && n <= 0x1B) || n == 0x25 ||
                          n == 0x27 || n == 0x28 || (n >= 0x2A && n <= 0x2C) || n == 0x2F || n == 0x30;
        EXPECT_EQ(hle().biosCallKeepsHostState('A', n), leaf ? HostState::keeps : HostState::changes) << n;
        EXPECT_EQ(hle().biosCallKeepsHostState('B', n), HostState::changes) << n;
        EXPECT_EQ(hle().biosCallKeepsHostState('C', n), HostState::changes) << n;
    }
}

TEST_F(BiosDispatchTest, EveryCallIsTracedOnTheBiosChannelWhenItIsOn) {
    LogCapture log;
    // Four different arguments make a swapped or repeated one show up in the expected line.
    core().regs.r[a0] = 1;
    core().regs.r[a1] = 2;
    core().regs.r[a2] = 3;
    core().regs.r[a3] = 0xFFFFFFFF;
    core().regs.r[ra] = 0x80010400;
    hle().dispatchBios('B', 0x0E);
    EXPECT_TRUE(log.lines.empty());
    // The channel switch outlives the captured log, so it is turned off again before the
    // assertions; otherwise later tests would be traced as well.
    tallow::enable_channel("bios", true);
    hle().dispatchBios('B', 0x0E);
    // A declined number is traced too, so the line does not depend on the row being served.
    hle().dispatchBios('C', 0x1D);
    tallow::enable_channel("bios", false);
    EXPECT_TRUE(log.contains("[bios] B0:0x0E(0x00000001, 0x00000002, 0x00000003, 0xFFFFFFFF) from 0x80010400"));
    EXPECT_TRUE(log.contains("[bios] C0:0x1D(0x00000001"));
}

// Guest code calls the vectors with jal, t1 holding the number (only its low byte counts).
TEST_F(BiosDispatchTest, GuestCallsReachTheDispatchAndReturnToRa) {
    // "ab" at 0x80020000 for strlen.
    code(0x80020000, {0x00006261});
    // Each jal overwrites ra, so the return address is kept in s0 first. The number 0x11B has the
    // low byte 0x1B and must reach strlen. Each v0 is moved away before the next call replaces it,
    // the last one in the delay slot of the final jump, which still executes.
    code(0x80010100, {
                         addu(s0, ra, zero),
                         lui(a0, 0x8002),
                         addiu(t1, zero, 0x11B), // A0:0x1B strlen
                         jal(0xA0),
                         nop(),
                         addu(s1, v0, zero),
                         addiu(t1, zero, 0x0E), // B0:0x0E OpenTh
                         jal(0xB0),
                         nop(),
                         addu(a2, v0, zero),
                         addiu(t1, zero, 0x1C), // C0:0x1C
                         jal(0xC0),
                         nop(),
                         jr(s0),
                         addu(a3, v0, zero),
                     });
    const ExecutionResult result = call(0x80010100);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
    EXPECT_EQ(core().regs.r[s1], 2u);
    EXPECT_EQ(core().regs.r[a2], 0xFF000000u);
    EXPECT_EQ(core().regs.r[a3], 0u);
}

TEST_F(BiosDispatchTest, AnUnservedRowEndsTheRunWithAFault) {
    // CloseTh leaves 1 in s1, and only code after the failing call would turn it into 0x77, so s1
    // tells how far the run got.
    code(0x80010100, {
                         addu(s0, ra, zero),
                         addiu(t1, zero, 0x0F), // B0:0x0F CloseTh, served
                         jal(0xB0),
                         nop(),
                         addu(s1, v0, zero),
                         addiu(t1, zero, 0x1D), // C0:0x1D, not served
                         jal(0xC0),
                         nop(),
                         addiu(s1, zero, 0x77), // never reached
                         jr(s0),
                         nop(),
                     });
    LogCapture log;
    const ExecutionResult result = call(0x80010100);
    EXPECT_EQ(result.reason, ExecutionExitReason::fault);
    EXPECT_EQ(result.detail, "unimplemented BIOS service");
    // The mask drops the segment bits: a jal from 0x80010100 lands at 0x800000C0, which compares
    // as 0xC0.
    EXPECT_EQ(result.pc & 0x1FFFFFFFu, 0xC0u);
    EXPECT_EQ(core().regs.r[s1], 1u);
    EXPECT_TRUE(log.contains("[native-dispatch:error] unimplemented BIOS C0:0x1D"));
}

} // namespace
} // namespace zentrix::test
