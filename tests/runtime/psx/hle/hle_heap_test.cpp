// The kernel heap: first fit and splitting, refusals and their log, merging on free, the record limit,
// the A0 calls around it (calloc, realloc, InitHeap), and a seeded random run that checks after every
// step that the records cover the heap exactly.
#include "guest_fixture.h"

#include "psx/game/game.h"
#include "psx/hle/hle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace zentrix::test {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kV0;

// This address is 1 MiB into main RAM as the guest sees it. The tests give it to the heap as its
// base, and mainRamOffset turns it into an index into core().ram when bytes are inspected.
constexpr std::uint32_t kBase = 0x80100000;

// gtest builds a new fixture for each test, so each starts on a fresh machine whose heap is not
// set up yet. A later heapInit on the same machine drops the old records and starts again with one
// free block.
class HleHeapTest : public ::testing::Test {
protected:
    Hle& hle() { return machine.game().hle; }
    Core& core() { return machine.core(); }

    // Goes the way a guest call does: arguments in a0 and a1, result in v0. A number the
    // dispatcher does not take fails the expectation, but the helper still returns whatever v0
    // held.
    std::uint32_t callA(std::uint32_t number, std::uint32_t a0 = 0, std::uint32_t a1 = 0) {
        core().regs.r[kA0] = a0;
        core().regs.r[kA1] = a1;
        EXPECT_TRUE(hle().dispatchBios('A', number));
        return core().regs.r[kV0];
    }

    // Copies the entries in use, not the whole fixed-size array, so a caller can keep the result
    // and compare it with the records after further heap calls.
    std::vector<Hle::HeapBlock> records() {
        return {hle().heapBlocks.begin(), hle().heapBlocks.begin() + hle().heapBlockCount};
    }

    // The records lie in address order, cover the heap without gaps and never hold two free neighbours.
    void expectCoverage() {
        std::uint32_t at = hle().heapBase;
        // Summed in 64 bits so that damaged sizes cannot wrap around to the right total.
        std::uint64_t total = 0;
        bool previousFree = false;
        for (const Hle::HeapBlock& block : records()) {
            // Each block has to start where the one before it ended, which catches gaps, overlaps
            // and records out of order in one comparison.
            ASSERT_EQ(block.address, at);
            ASSERT_FALSE(previousFree && block.inUse == 0) << "two free neighbours at 0x" << std::hex << at;
            previousFree = block.inUse == 0;
            at += block.size;
            total += block.size;
        }
        ASSERT_EQ(total, hle().heapSize);
    }

    GuestMachine machine;
};

// Requests of 1, 1 and 9 bytes take 8, 8 and 16 bytes, so they start at offsets 0, 8 and 16. The
// fourth record is the free rest of 0x1000 - 32 = 4064 bytes.
TEST_F(HleHeapTest, FirstFitRoundsToEightBytes) {
    LogCapture log;
    EXPECT_EQ(callA(0x39, kBase, 0x1000), 0u);
    EXPECT_TRUE(log.contains("[hle] InitHeap(base=0x80100000, size=0x1000 = 4096 bytes) from guest a0/a1"));
    EXPECT_EQ(callA(0x33, 1), kBase);
    EXPECT_EQ(callA(0x33, 1), kBase + 8);
    EXPECT_EQ(callA(0x33, 9), kBase + 16);
    EXPECT_EQ(hle().heapBlockSize(kBase + 16), 16u);
    EXPECT_EQ(hle().heapBlockCount, 4);
    expectCoverage();
}

// Separates requests that merely answer 0 from those counted as refusals. No heap yet, a size of 0
// and an overflowing calloc product leave the count alone; a request the heap cannot meet raises
// it.
TEST_F(HleHeapTest, RequestsThatGetNothing) {
    LogCapture log;
    EXPECT_EQ(hle().heapAlloc(8), 0u) << "before InitHeap";
    EXPECT_EQ(hle().heapRefusals, 0u);
    hle().heapInit({kBase, 0x1000});
    EXPECT_EQ(hle().heapAlloc(0), 0u);
    EXPECT_EQ(hle().heapRefusals, 0u);
    EXPECT_EQ(hle().heapAlloc(0xFFFFFFFF), 0u);
    EXPECT_EQ(hle().heapRefusals, 1u);
    EXPECT_TRUE(log.contains("[hle:warn] malloc(4294967295) REFUSED — heap base=0x80100000 size=0x1000 (1 block(s)); "
                             "refusal #1. A size of 0 here means InitHeap was called with a wrong a1."));
    // The smallest size whose rounding wraps: 0xFFFFFFF9 + 7 is 2^32, which is 0 in 32 bits.
    // Without a guard it would pass for an empty request or fit anywhere. It accounts for the
    // second refusal, as the calloc after it adds none.
    EXPECT_EQ(hle().heapAlloc(0xFFFFFFF9), 0u);
    EXPECT_EQ(callA(0x37, 0x10000, 0x10000), 0u) << "calloc whose product overflows";
    EXPECT_EQ(hle().heapRefusals, 2u);
    hle().heapInit({kBase, 0});
    EXPECT_EQ(hle().heapAlloc(8), 0u) << "a heap of size 0";
    EXPECT_EQ(hle().heapRefusals, 3u) << "InitHeap keeps the count";
}

// One 16-byte block fills the heap, so the four requests that follow all fail. Refusals 1, 2 and 4
// are logged and 3 is not, which gives three lines.
TEST_F(HleHeapTest, RefusalsAreLoggedAtPowersOfTwo) {
    hle().heapInit({kBase, 16});
    EXPECT_EQ(hle().heapAlloc(16), kBase);
    LogCapture log;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(hle().heapAlloc(8), 0u);
    EXPECT_EQ(log.count("REFUSED"), 3u);
    EXPECT_TRUE(log.contains("refusal #1."));
    EXPECT_TRUE(log.contains("refusal #2."));
    EXPECT_FALSE(log.contains("refusal #3."));
    EXPECT_TRUE(log.contains("malloc(8) REFUSED — heap base=0x80100000 size=0x10 (1 block(s)); refusal #4."));
}

// Two blocks of 32 bytes use up the 64-byte heap with no free rest, so a single record at the end
// proves the merge. Low first makes the second free join the block before it; high first makes it
// join the block after it.
TEST_F(HleHeapTest, FreeingMergesInEitherOrder) {
    for (bool lowFirst : {true, false}) {
        SCOPED_TRACE(lowFirst);
        hle().heapInit({kBase, 64});
        const std::uint32_t low = hle().heapAlloc(32);
        const std::uint32_t high = hle().heapAlloc(32);
        ASSERT_EQ(hle().heapBlockCount, 2);
        hle().heapFree(lowFirst ? low : high);
        hle().heapFree(lowFirst ? high : low);
        ASSERT_EQ(hle().heapBlockCount, 1);
        EXPECT_EQ(records()[0].address, kBase);
        EXPECT_EQ(records()[0].size, 64u);
        EXPECT_EQ(records()[0].inUse, 0u);
    }
}

TEST_F(HleHeapTest, FreeingAnythingButABlockStartChangesNothing) {
    hle().heapInit({kBase, 64});
    const std::uint32_t a = hle().heapAlloc(16);
    const std::vector<Hle::HeapBlock> before = records();
    // In order: null, the middle of the allocated block, the start of the free rest, the end of
    // the heap, and an address outside it.
    for (std::uint32_t address : {0u, a + 8, kBase + 16, kBase + 64, 0x80200000u}) {
        hle().heapFree(address);
        ASSERT_EQ(hle().heapBlockCount, static_cast<int>(before.size()));
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(records()[i].inUse, before[i].inUse);
    }
    hle().heapFree(a);
    hle().heapFree(a); // twice: ignored
    EXPECT_EQ(hle().heapBlockCount, 1);
}

TEST_F(HleHeapTest, CallocZeroesTheBytesAskedFor) {
    hle().heapInit({kBase, 64});
    // The fill makes clearing visible. 3 * 5 asks for 15 bytes and gets a 16-byte block, so byte
    // 15 must still read 0xEE: the product is cleared, not the rounded size.
    std::memset(core().ram + mainRamOffset(kBase), 0xEE, 64);
    EXPECT_EQ(callA(0x37, 3, 5), kBase);
    EXPECT_EQ(hle().heapBlockSize(kBase), 16u);
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(core().ram[mainRamOffset(kBase) + i], i < 15 ? 0 : 0xEE) << i;
    EXPECT_EQ(callA(0x37, 0, 5), 0u);
}

TEST_F(HleHeapTest, Realloc) {
    hle().heapInit({kBase, 64});
    const std::uint32_t a = callA(0x33, 16);
    for (std::uint32_t i = 0; i < 16; ++i)
        core().ram[mainRamOffset(a) + i] = static_cast<std::uint8_t>(0x40 + i);
    std::memset(core().ram + mainRamOffset(kBase + 16), 0, 48);

    // Smaller: 8 bytes move to a new block and the old one is freed.
    const std::uint32_t b = callA(0x38, a, 8);
    // The new block comes after the old one because the old one is still allocated while the copy
    // is made. Bytes 8 to 15 from b must stay 0, which shows that no more than the new size is
    // copied.
    EXPECT_EQ(b, kBase + 16);
    EXPECT_EQ(hle().heapBlockSize(a), 0u);
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(core().ram[mainRamOffset(b) + i], i < 8 ? 0x40 + i : 0) << i;

    // Too big: nothing moves, the old block stays allocated.
    EXPECT_EQ(callA(0x38, b, 0x1000), 0u);
    EXPECT_EQ(hle().heapBlockSize(b), 8u);

    // A null block is a malloc; a size of 0 is a free.
    EXPECT_EQ(callA(0x38, 0, 8), kBase);
    EXPECT_EQ(callA(0x38, b, 0), 0u);
    EXPECT_EQ(hle().heapBlockSize(b), 0u);
    EXPECT_EQ(callA(0x34, kBase), 0u);
    EXPECT_EQ(hle().heapBlockCount, 1);
}

// The heap starts with one record and each split adds one, so capacity - 1 allocations fill the
// table. The last free block can then not be split and is handed out whole: 8 * (5000 - 4095) =
// 7240 bytes for a request of 8.
TEST_F(HleHeapTest, AtTheRecordLimitWholeFreeBlocksAreHandedOut) {
    hle().heapInit({kBase, 8 * 5000});
    for (int i = 0; i < Hle::kHeapBlockCapacity - 1; ++i)
        ASSERT_NE(hle().heapAlloc(8), 0u);
    ASSERT_EQ(hle().heapBlockCount, Hle::kHeapBlockCapacity);
    const std::uint32_t last = hle().heapAlloc(8);
    EXPECT_EQ(last, kBase + 8 * 4095);
    EXPECT_EQ(hle().heapBlockSize(last), 8u * (5000 - 4095));
    EXPECT_EQ(hle().heapAlloc(8), 0u);
    EXPECT_EQ(hle().heapBlockCount, Hle::kHeapBlockCapacity);
    expectCoverage();
}

// Random malloc, free and frees of arbitrary addresses against a model of the blocks handed out;
// ZENTRIX_HEAP_SEEDS sets how many seeds run (6 when unset).
TEST_F(HleHeapTest, RandomOperationsKeepTheRecordsCoveringTheHeap) {
    const char* env = std::getenv("ZENTRIX_HEAP_SEEDS");
    const int seeds = env != nullptr ? std::atoi(env) : 6;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The generator is seeded with the number in the trace, so a failing seed replays the same
        // steps.
        std::mt19937 random(static_cast<std::uint32_t>(seed));
        // Gives a multiple of eight from 512 to 4600 bytes, small enough for the heap to run full
        // and fragment.
        const std::uint32_t size = 8 * (64 + random() % 512);
        hle().heapInit({kBase, size});
        std::map<std::uint32_t, std::uint32_t> live; // address -> rounded size asked for
        for (int step = 0; step < 3000; ++step) {
            const std::uint32_t op = random() % 10;
            if (op < 5) {
                const std::uint32_t asked = random() % 200;
                const std::uint32_t p = hle().heapAlloc(asked);
                if (p != 0) {
                    ASSERT_EQ(live.count(p), 0u);
                    ASSERT_GE(hle().heapBlockSize(p), (asked + 7) & ~7u);
                    live[p] = (asked + 7) & ~7u;
                } else {
                    // A refusal is right for a size of 0 or when no single free block holds the
                    // rounded size. Free bytes spread over several blocks do not count.
                    ASSERT_TRUE(asked == 0 || [&] {
                        for (const Hle::HeapBlock& block : records())
                            if (block.inUse == 0 && block.size >= ((asked + 7) & ~7u)) return false;
                        return true;
                    }()) << "refused although a free block fits";
                }
            } else if (op < 9 && !live.empty()) {
                auto it = live.begin();
                std::advance(it, random() % live.size());
                hle().heapFree(it->first);
                live.erase(it);
            } else {
                // The address may happen to be the start of a live block, which is then really
                // freed. The model follows by dropping each entry whose block size now reads 0.
                hle().heapFree(kBase + (random() % size)); // mostly not a block start
                for (auto it = live.begin(); it != live.end();)
                    it = hle().heapBlockSize(it->first) == 0 ? live.erase(it) : std::next(it);
            }
            // An ASSERT inside expectCoverage leaves that function alone, so this wrapper is
            // needed to stop the test at the first bad step.
            ASSERT_NO_FATAL_FAILURE(expectCoverage()) << "step " << step;
            for (const auto& [address, asked] : live)
                ASSERT_GE(hle().heapBlockSize(address), asked);
        }
    }
}

} // namespace
} // namespace zentrix::test
