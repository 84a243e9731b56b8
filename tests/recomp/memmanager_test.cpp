// Memory accounting and the code-pool allocator.
#include "recomp/memmanager.h"
#include "recomp/tlsf/tlsf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Checks the memory counters and the block allocator behind the code pool. The counters are
// reached without a state, so the accounting tests compare against values read at their start and
// take off what they added. Each allocator test builds its heap inside vectors of 64-bit words,
// which gives the 8-byte alignment the allocator demands. Refusals are checked by null results,
// and the heap is walked with tlsf_check to show that the bookkeeping is still consistent.
TEST(MemManager, CountsByCategoryAndTrustsTheCaller) {
    uint32_t before = recomp_get_mem_usage(MEM_IR);
    uint32_t total = recomp_get_total_mem_usage();
    void* p = recomp_malloc(nullptr, MEM_IR, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(recomp_get_mem_usage(MEM_IR) - before, 100u);
    EXPECT_EQ(recomp_get_total_mem_usage() - total, 100u);
    // The size given here is what is subtracted, whatever the block's real size: 100 - 60 leaves
    // 40 counted although the block is gone. The unregister below takes off those 40.
    recomp_free(nullptr, MEM_IR, 60, p);
    EXPECT_EQ(recomp_get_mem_usage(MEM_IR) - before, 40u);
    recomp_unregister(MEM_IR, 40);
    EXPECT_EQ(recomp_get_mem_usage(MEM_IR), before);
    auto* z = static_cast<unsigned char*>(recomp_calloc(nullptr, MEM_RECOMP, 64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(z[i], 0);
    recomp_free(nullptr, MEM_RECOMP, 64, z);
}

TEST(MemManager, AverageIpi) {
    uint32_t mips = recomp_get_mem_usage(MEM_MIPS), code = recomp_get_mem_usage(MEM_CODE);
    // With no MIPS bytes counted the ratio is defined as 0, which avoids a division by zero. The
    // check depends on what is already counted when the test runs.
    if (mips == 0) {
        EXPECT_EQ(recomp_get_average_ipi(), 0.0f);
    }
    recomp_register(MEM_MIPS, 100);
    recomp_register(MEM_CODE, 300);
    // From empty counters this would be 300 / 100 = 3; earlier contents are added to both sides.
    EXPECT_FLOAT_EQ(recomp_get_average_ipi(),
                    static_cast<float>(code + 300) / static_cast<float>(mips + 100));
    recomp_unregister(MEM_MIPS, 100);
    recomp_unregister(MEM_CODE, 300);
}

// The heap lives inside storage and tlsf points into it, so a copy would still refer to the first
// object's buffer. Pass a multiple of 8: the division rounds down, while the allocator is told the
// full byte count.
struct Pool {
    std::vector<uint64_t> storage;
    tlsf_t tlsf;
    explicit Pool(size_t bytes) : storage(bytes / 8) { tlsf = tlsf_create_with_pool(storage.data(), bytes); }
};

TEST(Tlsf, SizesAndRefusals) {
    Pool pool(64 * 1024);
    ASSERT_NE(pool.tlsf, nullptr);
    void* one = tlsf_malloc(pool.tlsf, 1);
    ASSERT_NE(one, nullptr);
    // A request below the smallest block is rounded up to 24 bytes.
    EXPECT_EQ(tlsf_block_size(one), 24u);
    EXPECT_EQ(tlsf_malloc(pool.tlsf, 0), nullptr);
    EXPECT_EQ(tlsf_block_size(nullptr), 0u);
    // Above the 4 GiB block limit, so refused by size alone; the 1 MiB request below is a legal
    // size that a 64 KiB pool cannot serve.
    EXPECT_EQ(tlsf_malloc(pool.tlsf, 1ull << 33), nullptr);
    EXPECT_EQ(tlsf_malloc(pool.tlsf, 1 << 20), nullptr); // larger than the pool
    EXPECT_EQ(tlsf_block_size_min(), 24u);
    EXPECT_EQ(tlsf_block_size_max(), 1ull << 32);
    EXPECT_EQ(tlsf_pool_overhead(), 16u);
    EXPECT_EQ(tlsf_alloc_overhead(), 8u);
    EXPECT_EQ(tlsf_align_size(), 8u);
    tlsf_free(pool.tlsf, one);
    EXPECT_EQ(tlsf_check(pool.tlsf), 0);
}

TEST(Tlsf, MisalignedPoolIsRefused) {
    std::vector<uint64_t> control(tlsf_size() / 8 + 1);
    tlsf_t tlsf = tlsf_create(control.data());
    ASSERT_NE(tlsf, nullptr);
    std::vector<uint64_t> mem(1024);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tlsf_add_pool(tlsf, reinterpret_cast<char*>(mem.data()) + 4, 4096), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tlsf_add_pool: Memory must be aligned by 8 bytes.\n");
    testing::internal::CaptureStdout();
    // The address is aligned now, so only the size can be at fault: 32 is below 0x28 (40), the 24
    // of the smallest block plus the 16 of pool overhead.
    EXPECT_EQ(tlsf_add_pool(tlsf, mem.data(), 32), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tlsf_add_pool: Memory size must be between 0x28 and 0x100000000 bytes.\n");
    EXPECT_EQ(tlsf_malloc(tlsf, 8), nullptr);
}

// What cannot hold a pool is refused before anything is written: a misaligned control structure (said on
// standard output), no memory, or a buffer smaller than the control structure (the heap checker sees any
// write past it); an alignment that is not a power of two gives no block.
TEST(Tlsf, WhatCannotHoldAPoolIsRefused) {
    std::vector<uint64_t> control(tlsf_size() / 8 + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tlsf_create(reinterpret_cast<char*>(control.data()) + 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tlsf_create: Memory must be aligned to 8 bytes.\n");
    EXPECT_EQ(tlsf_create_with_pool(nullptr, 4096), nullptr);
    std::vector<uint64_t> small(8);
    const std::vector<uint64_t> before = small;
    EXPECT_EQ(tlsf_create_with_pool(small.data(), small.size() * 8), nullptr);
    EXPECT_EQ(small, before);
    Pool pool(64 * 1024);
    for (size_t align : {size_t{0}, size_t{24}, size_t{100}})
        EXPECT_EQ(tlsf_memalign(pool.tlsf, align, 100), nullptr) << align;
    EXPECT_EQ(tlsf_check(pool.tlsf), 0);
}

TEST(Tlsf, ReallocShrinksInPlaceAndGrowsIntoFreeNeighbour) {
    Pool pool(64 * 1024);
    void* a = tlsf_malloc(pool.tlsf, 4096);
    ASSERT_NE(a, nullptr);
    // 1000 is already a multiple of 8, so the block size below is exactly 1000.
    EXPECT_EQ(tlsf_realloc(pool.tlsf, a, 1000), a); // shrink after emission keeps the code in place
    EXPECT_EQ(tlsf_block_size(a), 1000u);
    EXPECT_EQ(tlsf_realloc(pool.tlsf, a, 3000), a); // the freed tail is its free neighbour
    void* aligned = tlsf_memalign(pool.tlsf, 256, 100);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    EXPECT_EQ(tlsf_check(pool.tlsf), 0);
    EXPECT_EQ(tlsf_check_pool(tlsf_get_pool(pool.tlsf)), 0);
    // Resizing to zero frees the block and returns null, so aligned must not be freed again.
    EXPECT_EQ(tlsf_realloc(pool.tlsf, aligned, 0), nullptr);
    tlsf_free(pool.tlsf, a);
    EXPECT_EQ(tlsf_check(pool.tlsf), 0);
}

TEST(Tlsf, RandomAllocationsKeepThePoolSound) {
    // A fixed seed repeats the same sequence on each run, and the failure messages print it.
    const uint32_t seed = 20240607;
    std::mt19937 rng(seed);
    Pool pool(256 * 1024);
    std::vector<std::pair<unsigned char*, size_t>> live;
    for (int step = 0; step < 4000; ++step) {
        if (live.empty() || rng() % 3) {
            // Mostly 1 to 300 bytes, and about one time in eight up to 8000, so that small and
            // large blocks mix and leave holes.
            size_t size = 1 + rng() % (rng() % 8 ? 300 : 8000);
            auto* p = static_cast<unsigned char*>(tlsf_malloc(pool.tlsf, size));
            // A full or fragmented pool is an expected outcome here; later frees make room again.
            if (!p) continue;
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "seed " << seed;
            ASSERT_GE(tlsf_block_size(p), size) << "seed " << seed;
            // The fill byte comes from the size, so the check before the free notices when another
            // block or the heap's own data has overwritten this one.
            std::memset(p, static_cast<int>(size & 0xff), size);
            live.emplace_back(p, size);
        } else {
            size_t idx = rng() % live.size();
            auto [p, size] = live[idx];
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(p[i], static_cast<unsigned char>(size & 0xff)) << "seed " << seed;
            tlsf_free(pool.tlsf, p);
            // Order does not matter, so the last entry fills the gap. p and size are copies and
            // stay valid after this.
            live[idx] = live.back();
            live.pop_back();
        }
    }
    ASSERT_EQ(tlsf_check(pool.tlsf), 0) << "seed " << seed;
    ASSERT_EQ(tlsf_check_pool(tlsf_get_pool(pool.tlsf)), 0) << "seed " << seed;
    for (auto [p, size] : live)
        tlsf_free(pool.tlsf, p);
    EXPECT_EQ(tlsf_check(pool.tlsf), 0);
    // Everything merged back: one block of 200 KiB, most of the pool, can be had again.
    EXPECT_NE(tlsf_malloc(pool.tlsf, 200 * 1024), nullptr);
}

} // namespace
