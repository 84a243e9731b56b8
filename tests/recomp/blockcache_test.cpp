// Block building and the block cache: block lengths, lookup by address, outdated blocks found by hash,
// range invalidation through the code lookup table, the coverage bitmap, cleaning, and the accounting of the
// direct-link record.
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {


TEST(BlockBuilding, BlockLengths) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint16_t length;
    };
    // n no-ops, then the given words.
    const auto run = [](size_t n, std::vector<uint32_t> tail) {
        std::vector<uint32_t> words(n, nop());
        words.insert(words.end(), tail.begin(), tail.end());
        return words;
    };
    const Case cases[] = {
        {"syscall first", {syscall_(), addiu(t0, zero, 1), jr(ra), nop()}, 1},
        {"jump second", {addiu(t0, zero, 1), j(kBase), nop(), addiu(t1, zero, 1)}, 3},
        {"status write third", {nop(), nop(), mtc0(t0, 12), nop(), jr(ra), nop()}, 3},
        {"cause write ends too", {nop(), ctc0(t0, 13), nop(), jr(ra), nop()}, 2},
        {"EPC write does not end", {nop(), mtc0(t0, 14), nop(), jr(ra), nop()}, 5},
        {"break does not end", {break_(), nop(), jr(ra), nop()}, 4},
        {"conditional branch does not end", {beq(a0, a1, 2), nop(), nop(), jr(ra), nop()}, 5},
        {"beq with equal registers ends", {nop(), beq(a0, a0, 2), nop(), nop()}, 3},
        {"bgezal on r0 ends", {bgezal(zero, 4), nop(), nop()}, 2},
        {"opcode 59 ends", {nop(), 59u << 26, nop()}, 2},
        {"a long straight run is one block", run(5000, {jr(ra), nop()}), 5002},
        // The scan stops where the block's 16-bit count would wrap: the block falls through to the next word.
        {"a run longer than a block's count", run(0x10000, {jr(ra), nop()}), 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        m.load(kBase, c.words);
        block* blk = recomp_get_block(m.state, kBase);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk->nb_ops, c.length);
        EXPECT_EQ(opcode_list_count(blk->opcode_list), c.length);
        for (uint16_t i = 0; i < blk->nb_ops; ++i)
            EXPECT_EQ(blk->opcode_list[i].address, kBase + 4u * i);
    }
}

TEST(BlockBuilding, AccountsGuestBytesAndRecords) {
    uint32_t mips_before = recomp_get_mem_usage(MEM_MIPS);
    uint32_t ir_before = recomp_get_mem_usage(MEM_IR);
    {
        TestMachine m;
        // The state's own generated code (dispatcher and the two C-call wrappers) lives in three block records.
        EXPECT_EQ(recomp_get_mem_usage(MEM_IR) - ir_before, 3 * sizeof(block));
        ir_before = recomp_get_mem_usage(MEM_IR);
        m.load(kBase, {nop(), nop(), jr(ra), nop()});
        ASSERT_NE(recomp_get_block(m.state, kBase), nullptr);
        EXPECT_EQ(recomp_get_mem_usage(MEM_MIPS) - mips_before, 16u);
        EXPECT_EQ(recomp_get_mem_usage(MEM_IR) - ir_before, sizeof(block) + 4 + 4 * sizeof(opcode));
    }
    EXPECT_EQ(recomp_get_mem_usage(MEM_MIPS), mips_before);
    EXPECT_EQ(recomp_get_mem_usage(MEM_IR), ir_before - 3 * sizeof(block));
}

TEST(BlockCache, EachViewOfAWordHasABlockOfItsOwnPc) {
    // The same words through KSEG0, KUSEG, KSEG1 and a RAM mirror: four blocks, each found by its own pc and
    // only by it, in the same bucket. Only KSEG0's owns the word's lookup-table entry.
    struct Case {
        const char* name;
        uint32_t pc;
        bool owns_entry;
    };
    const Case cases[] = {
        {"KSEG0", kBase, true},
        {"KUSEG", 0x00010000, false},
        {"KSEG1", 0xa0010000, false},
        {"mirror through KSEG0", 0x80210000, false},
    };
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.load(kBase, {addiu(t0, zero, 1), jr(ra), nop()});
    std::vector<block*> blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block* blk = recomp_get_block(m.state, c.pc);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk->pc, c.pc);
        EXPECT_EQ(blk->opcode_list[1].address, c.pc + 4);
        EXPECT_EQ(recomp_pc_owns_entry(m.state, c.pc), c.owns_entry);
        for (block* other : blocks)
            EXPECT_NE(blk, other);
        blocks.push_back(blk);
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(recomp_find_block(m.state->block_cache, cases[k].pc), blocks[k]);
        EXPECT_EQ(recomp_get_block(m.state, cases[k].pc), blocks[k]);
        EXPECT_EQ(recomp_get_lut_entry(blocks[k]), recomp_get_lut_entry(blocks[0]));
        EXPECT_EQ(recomp_find_block_from_lut(m.state->block_cache, recomp_get_lut_entry(blocks[k]), cases[k].pc + 8),
                  blocks[k]);
        EXPECT_EQ(recomp_find_block_from_lut(m.state->block_cache, recomp_get_lut_entry(blocks[k]),
                                             cases[k].pc + 12),
                  nullptr);
    }
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase + 4), nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), kFakeStub);
}

TEST(BlockCache, AWriteThroughAnyViewReachesTheBlocksOfEveryView) {
    // Blocks of the same words through three segments and a mirror; a write through one view (physical
    // range invalidation) leaves each of them rebuilt from the new words on its next lookup.
    const uint32_t views[] = {kBase, 0x00010000, 0xa0010000, 0x80610000};
    for (uint32_t written : views) {
        SCOPED_TRACE(testing::Message() << std::hex << "written through 0x" << written);
        TestMachine m;
        m.state->slow_path_stub = kFakeStub;
        m.load(kBase, {addiu(t0, zero, 1), jr(ra), nop()});
        for (uint32_t pc : views)
            ASSERT_NE(recomp_get_block(m.state, pc), nullptr);
        m.load(kBase, {addiu(t0, zero, 2)});
        recomp_invalidate(m.state, written, 4);
        for (uint32_t pc : views) {
            SCOPED_TRACE(testing::Message() << std::hex << "view 0x" << pc);
            block* blk = recomp_get_block(m.state, pc);
            ASSERT_NE(blk, nullptr);
            EXPECT_EQ(blk->pc, pc);
            EXPECT_EQ(blk->opcode_list[0].c, addiu(t0, zero, 2));
        }
    }
}

TEST(BlockCache, ARoutineRunThroughEveryViewLinksInIt) {
    // A routine whose `jal` links, entered through each view in turn (the mirrors too), interpreted and
    // compiled, with and without a block-boundary callback: the callee records each link in s1, s2, s3, s4.
    const uint32_t views[] = {0x00011000, 0x80211000, 0xa0611000, 0x80011000};
    std::vector<uint32_t> main;
    for (uint32_t view : views)
        main.insert(main.end(), {lui(t0, view >> 16), ori(t0, t0, view & 0xffff), jalr(t3, t0), nop()});
    main.push_back(break_());
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode == 0 ? "interpreted" : mode == 1 ? "compiled" : "compiled with a block-boundary callback");
        TestMachine m;
        if (mode == 2) {
            m.ops.block_boundary = [](recomp_state*, uint32_t, uint32_t*, void*) { return 0; };
            recomp_destroy(m.state);
            m.state = recomp_init("zentrix", m.maps, 9, &m.ops);
            ASSERT_NE(m.state, nullptr);
        }
        m.load(kBase, main);
        m.load(0x80011000, {jal(0x80011020), nop(), jr(t3), nop()});
        m.load(0x80011020, {or_(s4, s3, zero), or_(s3, s2, zero), or_(s2, s1, zero), or_(s1, ra, zero), jr(ra), nop()});
        // Twice, so that the second pass meets the blocks the first one built.
        for (int pass = 0; pass < 2; ++pass) {
            const uint32_t pc = mode == 0 ? m.run(kBase)
                                          : recomp_execute(m.state, kBase, recomp_current_cycle_count(m.state) + 100000);
            EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
            EXPECT_EQ(pc, kBase + 4 * static_cast<uint32_t>(main.size()) - 4);
            EXPECT_EQ(m.gpr(s4), views[0] + 8);
            EXPECT_EQ(m.gpr(s3), views[1] + 8);
            EXPECT_EQ(m.gpr(s2), views[2] + 8);
            EXPECT_EQ(m.gpr(s1), views[3] + 8);
        }
    }
}

TEST(BlockCache, LookupTableEntriesOfNewBlocks) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.state->memset_entry = reinterpret_cast<void*>(uintptr_t{0x2000});
    m.load(kBase, {addiu(t0, zero, 1), jr(ra), nop()});
    m.load(kBase + 0x100, {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff, 0x1443fffd, 0x24840004,
                           0x03e00008, 0x00000000});
    ASSERT_NE(recomp_get_block(m.state, kBase), nullptr);
    block* memset_block = recomp_get_block(m.state, kBase + 0x100);
    ASSERT_NE(memset_block, nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), kFakeStub);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10100)), m.state->memset_entry);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10004)), nullptr);
    EXPECT_EQ(lut_offset(0x1fc00000), RECOMP_LUT_RAM_WORDS);
    EXPECT_EQ(lut_offset(0x00600004), 1u);
}

TEST(BlockCache, OutdatedBlocksAreFoundByHash) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.load(kBase, {addiu(t0, zero, 1), jr(ra), nop()});
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);

    // Rewritten with the same words: the entry comes back, the block stays.
    m.load(kBase, {addiu(t0, zero, 1)});
    recomp_invalidate(m.state, kBase, 4);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), nullptr);
    EXPECT_EQ(recomp_get_block(m.state, kBase), blk);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), kFakeStub);

    // Different words: a new block.
    m.load(kBase, {addiu(t0, zero, 2)});
    recomp_invalidate(m.state, kBase, 4);
    block* rebuilt = recomp_get_block(m.state, kBase);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->opcode_list[0].c, addiu(t0, zero, 2));
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase), rebuilt);
}

TEST(BlockCache, InterpretedCodeOverwrittenByAStoreRunsItsNewWords) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.gpr(a0) = kBase + 0x40;
    m.load(kBase + 0x40, {addiu(v0, zero, 1), break_()});
    m.load(kBase, {jal(kBase + 0x40), nop(), break_()});
    m.run(kBase);
    EXPECT_EQ(m.gpr(v0), 1u);
    // The guest patches the routine (a default store invalidates the word) and calls it again.
    m.gpr(t0) = addiu(v0, zero, 2);
    m.load(kBase + 0x80, {sw(t0, 0, a0), jal(kBase + 0x40), nop()});
    m.run(kBase + 0x80);
    EXPECT_EQ(m.gpr(v0), 2u);
}

// No case reaches a block: an empty range and RAM data count as invalidations without code, while the
// scratchpad, the BIOS (whose block stays) and the hardware registers are not invalidated at all.
TEST(BlockCache, InvalidationOfRangesWithoutCode) {
    struct Case {
        const char* name;
        uint32_t address, length;
        uint64_t invalidations, without_code;
    };
    const Case cases[] = {
        {"zero bytes", 0x80010000, 0, 1, 1},         {"data in RAM", 0x80100000, 64, 1, 1},
        {"scratchpad", 0x1f800000, 4, 0, 0},         {"BIOS", 0xbfc00000, 4, 0, 0},
        {"hardware registers", 0x1f801070, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        m.state->slow_path_stub = kFakeStub;
        m.load(kBase, {nop(), jr(ra), nop()});
        m.load(0xbfc00000, {nop(), jr(ra), nop()});
        ASSERT_NE(recomp_get_block(m.state, kBase), nullptr);
        ASSERT_NE(recomp_get_block(m.state, 0xbfc00000), nullptr);
        recomp_invalidate(m.state, c.address, c.length);
        EXPECT_EQ(m.state->stats.invalidations, c.invalidations);
        EXPECT_EQ(m.state->stats.invalidations_without_code, c.without_code);
        EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), kFakeStub);
        EXPECT_EQ(lut_read(m.state, lut_offset(0x1fc00000)), kFakeStub);
    }
}

TEST(BlockCache, InvalidationThroughMirrorUnlinksTheBlock) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.load(kBase, {nop(), nop(), jr(ra), nop()});
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);
    recomp_invalidate(m.state, 0x00410008, 4);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), nullptr);
    EXPECT_EQ(m.state->stats.blocks_unlinked, 1u);
    EXPECT_GE(m.state->stats.blocks_scanned, 1u);
    EXPECT_EQ(m.state->stats.invalidated_words, 1u);
    // The block itself stays registered.
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase), blk);
}

TEST(BlockCache, UnregisteringOneOfTwoOverlappingBlocksKeepsTheOthersWords) {
    TestMachine m;
    m.load(kBase, {nop(), nop(), nop(), nop(), jr(ra), nop()});
    block* outer = recomp_get_block(m.state, kBase);
    block* inner = recomp_get_block(m.state, kBase + 8);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    block_cache* cache = m.state->block_cache;
    uint32_t w0 = lut_offset(0x10000);
    recomp_unregister_block(cache, inner);
    for (uint32_t w = w0; w < w0 + 6; ++w)
        EXPECT_TRUE(recomp_word_is_translated(cache, w)) << w;
    recomp_free_block(m.state, inner);
    recomp_unregister_block(cache, outer);
    for (uint32_t w = w0; w < w0 + 6; ++w)
        EXPECT_FALSE(recomp_word_is_translated(cache, w)) << w;
    testing::internal::CaptureStderr();
    recomp_unregister_block(cache, outer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Block at PC 0x80010000 is not in cache\n");
    recomp_free_block(m.state, outer);
}

TEST(BlockCache, CleaningFreesOldAndOutdatedBlocksOnly) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.load(kBase, {nop(), jr(ra), nop()});
    m.load(kBase + 0x100, {nop(), jr(ra), nop()});
    m.load(kBase + 0x200, {nop(), jr(ra), nop()});
    block* old_block = recomp_get_block(m.state, kBase);
    recomp_reset_cycle_count(m.state, 0x8000001);
    block* young = recomp_get_block(m.state, kBase + 0x100);
    block* changed = recomp_get_block(m.state, kBase + 0x200);
    ASSERT_TRUE(old_block && young && changed);
    m.load(kBase + 0x200, {addiu(t0, zero, 1)});
    recomp_invalidate(m.state, kBase + 0x200, 4);
    recomp_reset_cycle_count(m.state, 0x8000002);

    // The cleaning says so on standard output, as a plain line.
    testing::internal::CaptureStdout();
    recomp_remove_outdated_blocks(m.state->block_cache, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running out of code space. Cleaning block cache...\n");
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase), nullptr);
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase + 0x100), young);
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase + 0x200), nullptr);
}

TEST(BlockCache, FreeingABlockWithoutCodeLeavesTheEntriesItCovers) {
    // An old block that was never compiled is freed by the cleaning; a younger compiled block starting
    // inside it keeps its entry, and the freed block's own entry still sends its pc to the slow path.
    TestMachine m;
    m.load(kBase, {nop(), nop(), addiu(t0, zero, 1), jr(ra), nop()});
    block* outer = recomp_get_block(m.state, kBase);
    ASSERT_NE(outer, nullptr);
    recomp_reset_cycle_count(m.state, 0x8000001);
    block* inner = recomp_get_block(m.state, kBase + 8);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(recomp_compile_block(m.state->compiler_state, inner), 0);
    ASSERT_NE(inner->function, nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10008)), inner->function);

    testing::internal::CaptureStdout();
    recomp_remove_outdated_blocks(m.state->block_cache, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase), nullptr);
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase + 8), inner);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10008)), inner->function);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x10000)), m.state->slow_path_stub);
}

TEST(BlockCache, RemovingABlocksEntriesEmptiesItsWordsAndNoOthers) {
    // The entries of the block's own words go, from its first to its last; a record of no words has none.
    TestMachine m;
    void* const code = reinterpret_cast<void*>(uintptr_t{0x1000});
    for (uint16_t words : {0, 1, 3}) {
        SCOPED_TRACE(words);
        const uint32_t first = lut_offset(0x10000);
        for (uint32_t w = first; w < first + 5; ++w)
            lut_write(m.state, w, code);
        block blk{};
        blk.pc = kBase;
        blk.nb_ops = words;
        blk.function = code;
        recomp_remove_from_code_lut(m.state->block_cache, &blk);
        for (uint32_t w = first; w < first + 5; ++w)
            EXPECT_EQ(lut_read(m.state, w), w < first + words ? nullptr : code) << w - first;
    }
    recomp_invalidate_all(m.state);
}

TEST(BlockCache, HashIsOneAtATimeOverWords) {
    TestMachine m;
    m.load(kBase, {0x00000001, 0x00000000});
    block blk{};
    blk.code = reinterpret_cast<const uint32_t*>(m.host(kBase));
    blk.nb_ops = 2;
    uint32_t h = 0xffffffffu;
    for (uint32_t w : {1u, 0u}) {
        h += w;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(recomp_calculate_block_hash(&blk), h);
}

TEST(BlockCache, CyclesPerOpcodeChangeDropsEveryBlock) {
    TestMachine m;
    m.load(kBase, {nop(), jr(ra), nop()});
    ASSERT_NE(recomp_get_block(m.state, kBase), nullptr);
    recomp_set_cycles_per_opcode(m.state, 2);
    EXPECT_NE(recomp_find_block(m.state->block_cache, kBase), nullptr);
    recomp_set_cycles_per_opcode(m.state, 3);
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase), nullptr);
}

// The direct-link record (a bit per lookup-table entry for the entries linked into and for host services,
// and the sites kept by target and by block) is the recompiler's own memory: it counts in its category as
// it is made, grows and shrinks, and nothing of it is left counted when the state goes.
TEST(BlockCache, TheDirectLinkRecordIsCountedAsItGrowsAndShrinks) {
    const uint32_t before = recomp_get_mem_usage(MEM_RECOMP);
    {
        TestMachine m;
        const uint32_t with_record = recomp_get_mem_usage(MEM_RECOMP);
        recomp_links_release(m.state);
        const uint32_t without = recomp_get_mem_usage(MEM_RECOMP);
        EXPECT_GE(with_record - without, 2 * RECOMP_LUT_ENTRIES / 8);
        ASSERT_TRUE(recomp_links_init(m.state));
        EXPECT_EQ(recomp_get_mem_usage(MEM_RECOMP), with_record);

        constexpr uint32_t kSites = 64;
        std::vector<uint8_t> jumps(4 * kSites);
        block sources[2] = {};
        for (uint32_t k = 0; k < kSites; ++k)
            recomp_link_add(m.state, &sources[k & 1], &jumps[4 * k], k);
        ASSERT_EQ(recomp_links_site_count(m.state), kSites);
        const uint32_t grown = recomp_get_mem_usage(MEM_RECOMP);
        EXPECT_GE(grown - with_record, kSites * (sizeof(uint8_t*) + sizeof(const block*) + sizeof(uint32_t)));
        for (const block& source : sources)
            recomp_links_drop_source(m.state, &source);
        EXPECT_EQ(recomp_links_site_count(m.state), 0u);
        EXPECT_LT(recomp_get_mem_usage(MEM_RECOMP), grown);
    }
    EXPECT_EQ(recomp_get_mem_usage(MEM_RECOMP), before);
}

// A run whose blocks link into each other: the sites show in the total while the blocks live, and every
// category is back where it was once the state is destroyed.
TEST(BlockCache, LinkedBlocksOfARunAreCountedUntilTheStateGoes) {
    uint32_t before[MEM_TYPE_END];
    for (uint32_t type = 0; type < MEM_TYPE_END; ++type)
        before[type] = recomp_get_mem_usage(static_cast<recomp_mem_type>(type));
    {
        TestMachine m;
        const uint32_t at_init = recomp_get_mem_usage(MEM_RECOMP);
        m.load(kBase, {addiu(t0, t0, -1), j(kBase + 0x40), nop()});
        m.load(kBase + 0x40, {bne(t0, zero, -17) /* to kBase */, nop(), break_(0)});
        m.gpr(t0) = 3;
        recomp_execute(m.state, kBase, 100000);
        ASSERT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        ASSERT_GT(recomp_links_site_count(m.state), 0u);
        EXPECT_GT(recomp_get_mem_usage(MEM_RECOMP), at_init);
    }
    for (uint32_t type = 0; type < MEM_TYPE_END; ++type)
        EXPECT_EQ(recomp_get_mem_usage(static_cast<recomp_mem_type>(type)), before[type]) << type;
}

} // namespace
