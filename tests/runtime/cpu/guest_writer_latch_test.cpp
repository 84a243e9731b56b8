// The guest writer latch: which guest function is running, as block entries tell it.
#include "mips_asm.h"

#include "cpu/guest_writer_latch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace zentrix::test {
namespace {

using psx::cpu::GuestWriterLatch;

constexpr std::uint32_t jalWord(std::uint32_t target) {
    return mips::jal(target);
}

// Enters the block at `entry` through a JAL placed at ra - 8.
void callThroughJal(GuestWriterLatch& latch, std::uint32_t entry, std::uint32_t ra) {
    latch.enterBlock(entry, ra, nullptr, jalWord(entry));
}

TEST(GuestWriterLatch, CallsPushAndReturnsPop) {
    GuestWriterLatch latch;
    EXPECT_EQ(latch.currentFunction(), 0u);
    EXPECT_EQ(latch.lastReturnAddress(), 1u);

    callThroughJal(latch, 0x80010100, 0x80010008);
    EXPECT_EQ(latch.depth(), 1u);
    EXPECT_EQ(latch.currentFunction(), 0x80010100u);
    callThroughJal(latch, 0x80010200, 0x80010110);
    EXPECT_EQ(latch.currentFunction(), 0x80010200u);

    // A block inside the callee that is not a call target changes no call.
    latch.enterBlock(0x80010210, 0x80010110, nullptr, jalWord(0x80010200));
    EXPECT_EQ(latch.depth(), 2u);
    EXPECT_EQ(latch.currentBlock(), 0x80010210u);

    latch.enterBlock(0x80010110, 0x80010110, nullptr, 0); // back in the caller
    EXPECT_EQ(latch.currentFunction(), 0x80010100u);
    latch.enterBlock(0x80010008, 0x80010110, nullptr, 0); // the caller's return
    EXPECT_EQ(latch.depth(), 0u);
}

TEST(GuestWriterLatch, JalrTargetsComeFromTheirRegister) {
    GuestWriterLatch latch;
    std::array<std::uint32_t, 32> registers{};
    registers[mips::t0] = 0x80010300;
    const std::uint32_t jalr = mips::jalr(mips::t0);
    latch.enterBlock(0x80010300, 0x80010008, registers.data(), jalr);
    EXPECT_EQ(latch.currentFunction(), 0x80010300u);
    // The same word with the register pointing elsewhere is not a call of this block.
    GuestWriterLatch other;
    registers[mips::t0] = 0x80010400;
    other.enterBlock(0x80010300, 0x80010008, registers.data(), jalr);
    EXPECT_EQ(other.depth(), 0u);
}

TEST(GuestWriterLatch, JalTargetMatchesTheBlockInAnySegment) {
    // The JAL's target field carries the low 28 bits; the block pc is compared without its top three bits.
    GuestWriterLatch latch;
    latch.enterBlock(0xA0010100, 0x80010008, nullptr, jalWord(0x80010100));
    EXPECT_EQ(latch.currentFunction(), 0xA0010100u);
}

TEST(GuestWriterLatch, LongjmpPopsEveryFrameAboveTheMatchingOne) {
    GuestWriterLatch latch;
    callThroughJal(latch, 0x80011000, 0x80010008);
    callThroughJal(latch, 0x80012000, 0x80011008);
    callThroughJal(latch, 0x80013000, 0x80012008);
    callThroughJal(latch, 0x80014000, 0x80013008);
    ASSERT_EQ(latch.depth(), 4u);
    // The innermost function restores an old ra and jumps there.
    latch.enterBlock(0x80011008, 0x80011008, nullptr, 0);
    EXPECT_EQ(latch.depth(), 1u);
    EXPECT_EQ(latch.currentFunction(), 0x80011000u);
}

TEST(GuestWriterLatch, RecursionWithTheSameReturnAddressIsNotPushedTwice) {
    GuestWriterLatch latch;
    callThroughJal(latch, 0x80010100, 0x80010008);
    callThroughJal(latch, 0x80010100, 0x80010008);
    EXPECT_EQ(latch.depth(), 1u);
}

TEST(GuestWriterLatch, DepthBeyondTheRingKeepsCountingAndReturnsStillPop) {
    GuestWriterLatch latch;
    constexpr std::uint32_t kCalls = 80;
    for (std::uint32_t i = 0; i < kCalls; ++i)
        callThroughJal(latch, 0x80020000 + 0x100 * i, 0x80010008 + 0x100 * i);
    EXPECT_EQ(latch.depth(), kCalls);
    EXPECT_EQ(latch.currentFunction(), 0x80020000u + 0x100 * (kCalls - 1));
    // The ring holds the newest 64 calls; returning through them pops one at a time.
    for (std::uint32_t i = kCalls; i > kCalls - 64; --i) {
        latch.enterBlock(0x80010008 + 0x100 * (i - 1), 0, nullptr, 0);
        EXPECT_EQ(latch.depth(), i - 1);
    }
}

TEST(GuestWriterLatch, CallWordIsReusedWhileRaIsUnchanged) {
    GuestWriterLatch latch;
    latch.enterBlock(0x80010500, 0x80010008, nullptr, 0x12345678);
    EXPECT_EQ(latch.lastReturnAddress(), 0x80010008u);
    EXPECT_EQ(latch.lastCallWord(), 0x12345678u);
    // The executor passes 0 when ra did not change; the latch uses the word it kept.
    latch.enterBlock(0x80010100, 0x80010008, nullptr, 0);
    EXPECT_EQ(latch.depth(), 0u);
    GuestWriterLatch calling;
    calling.enterBlock(0x80010500, 0x80010008, nullptr, jalWord(0x80010100));
    calling.enterBlock(0x80010100, 0x80010008, nullptr, 0);
    EXPECT_EQ(calling.currentFunction(), 0x80010100u);
}

} // namespace
} // namespace zentrix::test
