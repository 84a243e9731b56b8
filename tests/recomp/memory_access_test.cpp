// Guest memory and coprocessor access through the map: I/O-mode learning, the default callbacks,
// unaligned accesses, unmapped accesses, the memset shortcut and the COP0 side effects.
#include "recomp_test_util.h"

#include "recomp/memory-access.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {


// Runs small guest programs, and calls the access functions directly, on a test machine with its
// own RAM, scratchpad, BIOS and hardware areas. A guest address is resolved through the map to
// host memory, and a region may carry operations that take over its loads and stores. The first
// access of an instruction leaves an I/O mode in the block's opcode record, which the tests read
// back. Operations are plain callbacks without captures, so they report through globals: this
// counter, and g_seen for the store records. A test that uses either must reset it first.
int g_stores = 0;

// The initializers are positional and must keep the order of the structure's fields. The first
// three stores count and write through. The 16-bit load returns a constant, and the last two
// entries leave memory alone: one returns 0, the other only counts. The table is static because a
// machine keeps using the pointer after this returns.
const recomp_region_ops* counting_ops() {
    static const recomp_region_ops ops = {
        [](recomp_state*, uint32_t, void* host, uint32_t, uint8_t v) {
            ++g_stores, std::memcpy(host, &v, 1);
        },
        [](recomp_state*, uint32_t, void* host, uint32_t, uint16_t v) {
            ++g_stores, std::memcpy(host, &v, 2);
        },
        [](recomp_state*, uint32_t, void* host, uint32_t, uint32_t v) {
            ++g_stores, std::memcpy(host, &v, 4);
        },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint8_t { return *static_cast<uint8_t*>(host); },
        [](recomp_state*, uint32_t, void*, uint32_t) -> uint16_t { return 0x5a5a; },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint32_t {
            uint32_t v;
            std::memcpy(&v, host, 4);
            return v;
        },
        [](recomp_state*, uint32_t, void*, uint32_t) -> uint32_t { return 0; },
        [](recomp_state*, uint32_t, void*, uint32_t, uint32_t) { ++g_stores; },
    };
    return &ops;
}

TEST(MemoryAccess, StoreToBiosTwiceIsNeverTaggedForDirectAccess) {
    TestMachine m;
    m.gpr(a0) = 0xbfc00000;
    m.load(kBase, {sw(t0, 0, a0), break_()});
    // The second pass runs a block whose store already carries its mode, and the mode must stay
    // the same.
    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // A different value for each pass, so the read below proves that this pass stored it.
        m.gpr(t0) = 0x12345678u + run;
        m.run(kBase);
        block* blk = recomp_find_block(m.state->block_cache, kBase);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_HW);
        EXPECT_EQ(m.read32(0xbfc00000), 0x12345678u + run);
        // The scratchpad is still zero, so the store went to the BIOS area and nowhere else.
        EXPECT_EQ(m.read32(0x1f800000), 0u);
    }
}

TEST(MemoryAccess, StoreThroughOpsTagsHardwareAndRecompilesOnce) {
    g_stores = 0;
    TestMachine m(counting_ops());
    // Must be set before the block is fetched, since recomp_get_block puts this stub into the
    // lookup entry of the block's start.
    m.state->slow_path_stub = kFakeStub;
    m.gpr(a0) = 0x1f801040;
    m.load(kBase, {sw(t0, 0, a0), break_()});
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(kunseg(kBase))), kFakeStub);
    // An entry inside the block, as a branch target's is: it leads into the code the recompilation releases.
    lut_write(m.state, lut_offset(kunseg(kBase + 4)), kFakeStub);

    // The first run discovers that the address has operations. It tags the store, marks the block
    // for recompilation and clears the lookup entries of both its words, so that no jump can enter
    // the old code.
    recomp_emulate_block(m.state, blk, kBase);
    EXPECT_EQ(g_stores, 1);
    EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_HW);
    EXPECT_TRUE(blk->flags & BLOCK_SHOULD_RECOMPILE);
    EXPECT_EQ(lut_read(m.state, lut_offset(kunseg(kBase))), nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(kunseg(kBase + 4))), nullptr);

    // The mode is known now: a second run changes nothing more.
    lut_write(m.state, lut_offset(kunseg(kBase)), kFakeStub);
    // The entry was put back by hand above; a second invalidation would have cleared it to null
    // again.
    recomp_emulate_block(m.state, blk, kBase);
    EXPECT_EQ(g_stores, 2);
    EXPECT_EQ(lut_read(m.state, lut_offset(kunseg(kBase))), kFakeStub);
}

TEST(MemoryAccess, DirectTagMeetingAnotherRegionFallsBackToTheCPath) {
    g_stores = 0;
    TestMachine m(counting_ops());
    m.load(kBase, {sw(t0, 0, a0), break_()});
    m.gpr(a0) = 0x80100000;
    m.run(kBase);
    block* blk = recomp_find_block(m.state->block_cache, kBase);
    ASSERT_NE(blk, nullptr);
    // Main RAM has no operations on this machine, so the first run learns that direct access will
    // do.
    EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_DIRECT);

    // The same instruction now reaches the hardware registers (with ops) and then the scratchpad.
    m.gpr(a0) = 0x1f801000;
    m.run(kBase);
    // One call only: the earlier RAM store did not pass through the operations. The mode moves
    // from direct to hardware as soon as one access needs them.
    EXPECT_EQ(g_stores, 1);
    EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_HW);
    // The scratchpad has no operations, so the store lands in memory without them, yet the mode
    // does not go back to direct.
    m.gpr(a0) = 0x1f800010;
    m.gpr(t0) = 7;
    m.run(kBase);
    EXPECT_EQ(m.read32(0x1f800010), 7u);
    EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_HW);
}

TEST(MemoryAccess, UnmappedLoadReturnsZeroAndReports) {
    TestMachine m;
    m.gpr(a0) = 0x10000000;
    // A nonzero start value, so the 0 checked below must have come from the failed load.
    m.gpr(t0) = 99;
    m.load(kBase, {lw(t0, 0, a0), addiu(t1, zero, 1), break_()});
    testing::internal::CaptureStderr();
    m.run(kBase);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_SEGFAULT);
    // The address in this message is the one the load tried to reach; the block's own address
    // follows in the second message.
    EXPECT_NE(
        err.find(
            "ERROR: Segmentation fault in recompiled code: invalid load/store at address PC 0x10000000\n"),
        std::string::npos);
    EXPECT_NE(err.find("ERROR: Was executing block PC 0x80010000\n"), std::string::npos);
}

TEST(MemoryAccess, UnalignedEdgesReturnTheWholeWord) {
    TestMachine m;
    m.write32(0x100, 0xa1b2c3d4);
    // Little-endian lwl at byte 3 (0x100 + 3) takes all four bytes, and so does lwr at byte 0.
    // Nothing of the old register value 0x11111111 may remain.
    EXPECT_EQ(recomp_rw(m.state, lwl(t0, 3, zero), 0x100, 0x11111111, nullptr, nullptr, 0), 0xa1b2c3d4u);
    EXPECT_EQ(recomp_rw(m.state, lwr(t0, 0, zero), 0x100, 0x11111111, nullptr, nullptr, 0), 0xa1b2c3d4u);
}

TEST(MemoryAccess, UnalignedWordAtTheEndOfRamWrapsThroughTheMirror) {
    TestMachine m;
    m.ram[0x1ffffe] = 0x11;
    m.ram[0x1fffff] = 0x22;
    m.ram[0] = 0x33;
    m.ram[1] = 0x44;
    // Encoded by hand, with the operation in the top six bits and the target register from bit 16.
    // The offset is 0, so the address is the base value passed in.
    uint32_t lwu = (OP_META_LWU << 26) | (t0 << 16);
    // The word starts two bytes before the end of the 2 MiB RAM. Bytes 0x11 and 0x22 come from the
    // end, and 0x33 and 0x44 from the mirror that continues at offset 0, which makes 0x44332211 in
    // little-endian order.
    EXPECT_EQ(recomp_rw(m.state, lwu, 0x801ffffe, 0, nullptr, nullptr, 0), 0x44332211u);
    uint32_t swu = (OP_META_SWU << 26) | (t0 << 16);
    recomp_rw(m.state, swu, 0x801ffffe, 0xa1b2c3d4, nullptr, nullptr, 0);
    EXPECT_EQ(m.ram[0x1ffffe], 0xd4);
    EXPECT_EQ(m.ram[0x1fffff], 0xc3);
    EXPECT_EQ(m.ram[0], 0xb2);
    EXPECT_EQ(m.ram[1], 0xa1);
}

TEST(MemoryAccess, MirrorsReachMainRam) {
    TestMachine m;
    // 0x00400010 is 4 MiB above 0x10, and 0xa0600010 is 6 MiB above it in another segment. Both
    // reduce to offset 0x10 of the 2 MiB RAM.
    recomp_rw(m.state, sw(t0, 0x10, zero), 0x00400000, 0xcafe, nullptr, nullptr, 0);
    EXPECT_EQ(m.read32(0x10), 0xcafeu);
    EXPECT_EQ(recomp_rw(m.state, lw(t0, 0, zero), 0xa0600010, 0, nullptr, nullptr, 0), 0xcafeu);
}

TEST(MemoryAccess, AMirrorChainThatLoopsOrOverrunsItsLastEntryIsUnmapped) {
    // Following a chain that comes back to itself would never end, and an offset past the end of the chain's
    // last entry would reach host memory beyond it: both addresses are unmapped, and a load there reports it.
    struct Case {
        const char* name;
        // Changes the map of a fresh machine before the first lookup, so one case cannot affect
        // the next.
        void (*bend)(TestMachine&);
        uint32_t address;
    };
    const Case cases[] = {
        {"a chain that loops",
         [](TestMachine& m) {
             m.maps[RECOMP_MAP_MIRROR1].mirror_of = &m.maps[RECOMP_MAP_MIRROR2];
             m.maps[RECOMP_MAP_MIRROR2].mirror_of = &m.maps[RECOMP_MAP_MIRROR1];
         },
         0x00200010},
        {"a mirror longer than RAM",
         [](TestMachine& m) { m.maps[RECOMP_MAP_MIRROR1].length = 0x300000; },
         0x00480000},
    };
    // In the second case 0x00480000 lies 0x280000 into the lengthened mirror at 0x00200000, which
    // is beyond the 0x200000 bytes of RAM behind it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        c.bend(m);
        recomp_map_resolution r{};
        EXPECT_FALSE(recomp_resolve_map(m.state, c.address, &r));
        testing::internal::CaptureStderr();
        EXPECT_EQ(recomp_rw(m.state, lw(t0, 0, zero), c.address, 0, nullptr, nullptr, 0), 0u);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_SEGFAULT);
        // The rest of the map still resolves.
        EXPECT_TRUE(recomp_resolve_map(m.state, 0x00000010, &r));
        EXPECT_EQ(r.host, m.ram.data() + 0x10);
    }
}

TEST(MemoryAccess, StatusCacheIsolationBit) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    lut_write(m.state, 5, kFakeStub);
    // Setting bit 16 of the status register switches RAM off and leaves the lookup table as it
    // was. Clearing the bit switches RAM on again and also empties the entry, so code must be
    // looked up anew.
    recomp_mtc0(m.state, 12, 0x10000);
    ASSERT_EQ(m.enable_ram_calls, std::vector<bool>{false});
    EXPECT_EQ(lut_read(m.state, 5), kFakeStub);
    recomp_mtc0(m.state, 12, 0);
    ASSERT_EQ(m.enable_ram_calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(lut_read(m.state, 5), nullptr);
}

TEST(MemoryAccess, Cop0WritesAndInterruptChecks) {
    struct Case {
        const char* name;
        uint32_t sr, cause;
        uint8_t reg;
        uint32_t value;
        uint32_t expect_reg;
        bool check;
    };
    // Only bits 8 and 9 of cause can be written, so 0xffffffff leaves 0x300. A cause write asks
    // for a check when interrupts are on (bit 0) and a pending bit is also set in SR: 0x100
    // matches 0x101 but not 0x201. An SR write asks for one when it turns interrupts on, even with
    // no cause bit set, and not when they were already on.
    const Case cases[] = {
        {"ignored register", 0, 0, 14, 0x1234, 0, false},
        {"plain register", 0, 0, 3, 0x1234, 0x1234, false},
        {"cause keeps only software bits", 0, 0, 13, 0xffffffff, 0x300, false},
        {"pending software interrupt enabled", 0x101, 0, 13, 0x100, 0x100, true},
        {"pending but masked", 0x201, 0, 13, 0x100, 0x100, false},
        {"interrupts enabled by SR", 0, 0, 12, 0x401, 0x401, true},
        {"SR already enabled", 0x401, 0, 12, 0x401, 0x401, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        m.state->regs.cp0[12] = c.sr;
        m.state->regs.cp0[13] = c.cause;
        recomp_mtc0(m.state, c.reg, c.value);
        EXPECT_EQ(m.state->regs.cp0[c.reg], c.expect_reg);
        EXPECT_EQ((recomp_exit_flags(m.state) & RECOMP_EXIT_CHECK_INTERRUPT) != 0, c.check);
    }
    TestMachine m;
    m.state->regs.cp0[12] = 0x404 | 0x10; // previous mode bits pop into the current ones
    m.state->regs.cp0[13] = 0x100;
    recomp_rfe(m.state);
    // The mode bits 0x14 shift right by two to give 0x5, while bit 4 keeps its value, so 0x414
    // becomes 0x415. Bit 0 is now set, which requests the check although the pending 0x100 is not
    // in the mask 0x400.
    EXPECT_EQ(m.state->regs.cp0[12], 0x404u | 0x10 | 0x1 | 0x4);
    EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_CHECK_INTERRUPT);
}

TEST(MemoryAccess, CoprocessorOperationToCop0IsReported) {
    TestMachine m;
    testing::internal::CaptureStderr();
    recomp_cp(m.state, 0x42000001);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Invalid CP opcode to coprocessor #0\n"),
              std::string::npos);
    // The word must not be passed on to the coprocessor 2 callback either.
    EXPECT_TRUE(m.cop2_ops.empty());
}

TEST(MemoryAccess, MemsetClearsOnlyInsideItsEntry) {
    struct Case {
        const char* name;
        uint32_t a0, a1;
        int64_t cost; // RECOMP_MEMSET_DECLINED when the guest loop must run
        uint64_t invalidations; // RAM ranges handed to the invalidation, an empty one too
    };
    // The cost is 8 cycles plus 20 for each word, so 4 words cost 88. Four words from 0x801ffff0
    // end exactly at the end of RAM, and a fifth makes the whole request declined. The scratchpad
    // likewise takes 0x100 words (1024 bytes) and not one more. An address without an entry costs
    // 0, which differs from a declined request.
    const Case cases[] = {
        {"zero words", 0x80100000, 0, 8, 1},
        {"inside RAM", 0x80100000, 4, 8 + 80, 1},
        {"through a RAM mirror", 0x80500000, 2, 8 + 40, 1},
        {"up to the end of RAM", 0x801ffff0, 4, 8 + 80, 1},
        {"past the end of RAM", 0x801ffff0, 5, RECOMP_MEMSET_DECLINED, 0},
        {"scratchpad", 0x1f800000, 0x100, 8 + 20 * 0x100, 0},
        {"past the scratchpad", 0x1f800000, 0x101, RECOMP_MEMSET_DECLINED, 0},
        {"BIOS", 0xbfc00000, 1, 8 + 20, 0},
        {"hardware registers without operations", 0x1f801000, 1, 8 + 20, 0},
        {"huge count", 0x80000000, 0xffffffff, RECOMP_MEMSET_DECLINED, 0},
        {"no entry", 0x10000000, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        // A nonzero pattern in all four areas makes a cleared byte stand out from an untouched
        // one.
        std::fill(m.ram.begin(), m.ram.end(), 0xee);
        std::fill(m.scratch.begin(), m.scratch.end(), 0xee);
        std::fill(m.bios.begin(), m.bios.end(), 0xee);
        std::fill(m.hw.begin(), m.hw.end(), 0xee);
        m.gpr(a0) = c.a0;
        m.gpr(a1) = c.a1;
        // A known value, so the end state that a completed clear leaves in v0 can be told from no
        // change.
        m.gpr(v0) = 0x5678;
        testing::internal::CaptureStderr();
        EXPECT_EQ(recomp_memset(m.state), c.cost);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.state->stats.invalidations, c.invalidations);
        uint8_t* first = m.host(c.a0);
        if (!first) {
            // Reported, nothing cleared, the registers as they were.
            EXPECT_EQ(err, "ERROR: Unable to find memory map for memset target address PC 0x10000000\n");
            for (const auto* region : {&m.ram, &m.scratch, &m.bios, &m.hw})
                EXPECT_EQ(std::count(region->begin(), region->end(), 0xee), static_cast<ptrdiff_t>(region->size()));
            EXPECT_EQ(m.gpr(a0), c.a0);
            EXPECT_EQ(m.gpr(v0), 0x5678u);
            continue;
        }
        EXPECT_EQ(err, "");
        // Declining must leave memory and registers untouched, because the guest loop then does
        // the whole job from the start.
        if (c.cost == RECOMP_MEMSET_DECLINED) {
            EXPECT_EQ(*first, 0xee);
            EXPECT_EQ(m.gpr(a0), c.a0);
        } else {
            for (uint32_t i = 0; i < 4 * c.a1; ++i)
                ASSERT_EQ(first[i], 0) << i;
            // Checked only where memory is known to follow the range; in the cases that end at the
            // edge of an area this read would leave the buffer. With zero words it shows that not
            // even the first byte was cleared.
            if (c.a0 == 0x80100000) {
                EXPECT_EQ(first[4 * c.a1], 0xee); // nothing beyond the range
            }
            EXPECT_EQ(m.gpr(v0), 0xffffffffu);
        }
    }
}

TEST(MemoryAccess, MemsetDeclinesAnEntryWithOperations) {
    // A table with no operations filled in is enough, since its presence alone must cause the
    // refusal. Clearing host memory directly would bypass the operations of the region.
    static constexpr recomp_region_ops kUncalled{};
    TestMachine m(nullptr, false, &kUncalled);
    std::fill(m.ram.begin(), m.ram.end(), 0xee);
    m.gpr(a0) = 0x80100000;
    m.gpr(a1) = 4;
    EXPECT_EQ(recomp_memset(m.state), RECOMP_MEMSET_DECLINED);
    EXPECT_EQ(*m.host(0x80100000), 0xee);
    EXPECT_EQ(m.gpr(a0), 0x80100000u);
}

TEST(MemoryAccess, MemsetInvalidatesClearedCode) {
    TestMachine m;
    m.state->slow_path_stub = kFakeStub;
    m.load(0x80100000, {addiu(t0, zero, 1), jr(ra), nop()});
    ASSERT_NE(recomp_get_block(m.state, 0x80100000), nullptr);
    ASSERT_EQ(lut_read(m.state, lut_offset(0x100000)), kFakeStub);
    m.gpr(a0) = 0x80100000;
    // One word, hence the 8 + 20 = 28 cycles below. It overwrites just the first instruction, and
    // that is enough to drop the block's lookup entry.
    m.gpr(a1) = 1;
    EXPECT_EQ(recomp_memset(m.state), 28);
    EXPECT_EQ(lut_read(m.state, lut_offset(0x100000)), nullptr);
}

TEST(MemoryAccess, GenericCallbackTagsTheRecordItFinds) {
    TestMachine m;
    m.load(kBase, {lw(t0, 0, a0), jr(ra), nop()});
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);
    m.write32(0x80100000, 77);
    m.gpr(a0) = 0x80100000;
    m.state->next_pc = kBase;
    // The argument packs the block's lookup entry into the upper 16 bits and the index of the
    // instruction within the block into the lower 16, here 0 for the load. The record is found
    // through next_pc as well, so that must be set first.
    recomp_rw_generic_cb(m.state, (recomp_get_lut_entry(blk) << 16) | 0);
    EXPECT_EQ(m.gpr(t0), 77u);
    EXPECT_EQ(op_flag_io_mode(blk->opcode_list[0].flags), IO_MODE_DIRECT);

    // A held-back load leaves the value in the delayed slot.
    m.state->load_result_direct = 0;
    m.write32(0x80100000, 78);
    recomp_rw_cb(m.state, lw(t0, 0, a0));
    EXPECT_EQ(m.state->delayed_load_value, 78u);
    EXPECT_EQ(m.state->load_result_direct, 0xff);
    EXPECT_EQ(m.gpr(t0), 77u);

    // No block was loaded at this address, so the same argument no longer leads to a record, and
    // the callback reports a fault instead of using a wrong one.
    m.state->next_pc = 0x80300000;
    testing::internal::CaptureStderr();
    recomp_rw_generic_cb(m.state, (recomp_get_lut_entry(blk) << 16) | 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_SEGFAULT);
}

// What a store operation learns of the storing instruction, from compiled code's C path and from the
// interpreter alike: the instruction's own address and the stack pointer and return address as they stand
// (the store watch reports them). The stores cover the widths, the unaligned pair, one in a branch's delay
// slot and ones right after sp and ra changed in registers; each sits at a known address.
struct SeenStore {
    uint32_t pc, address, value, sp, ra;
    // Compares member by member, which lets whole lists from the two kinds of run be checked with
    // one comparison.
    bool operator==(const SeenStore&) const = default;
};
// Kept in the order of the stores and cleared before each run.
std::vector<SeenStore> g_seen;

// Records first, then writes, so the program still sees its own stores. The address arrives
// without its segment bits: a store to 0x80100030 is seen as 0x100030.
template <typename T>
void recordStore(recomp_state* s, void* host, uint32_t address, T value) {
    g_seen.push_back({recomp_access_pc(s), address, value, s->regs.gpr[sp], s->regs.gpr[ra]});
    std::memcpy(host, &value, sizeof value);
}

// Every store entry goes through recordStore, the last one included, while the loads only read
// memory. The order of the initializers must match the structure's fields.
const recomp_region_ops* recording_ops() {
    static const recomp_region_ops ops = {
        [](recomp_state* s, uint32_t, void* host, uint32_t a, uint8_t v) { recordStore(s, host, a, v); },
        [](recomp_state* s, uint32_t, void* host, uint32_t a, uint16_t v) { recordStore(s, host, a, v); },
        [](recomp_state* s, uint32_t, void* host, uint32_t a, uint32_t v) { recordStore(s, host, a, v); },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint8_t { return *static_cast<uint8_t*>(host); },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint16_t {
            uint16_t v;
            std::memcpy(&v, host, 2);
            return v;
        },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint32_t {
            uint32_t v;
            std::memcpy(&v, host, 4);
            return v;
        },
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint32_t {
            uint32_t v;
            std::memcpy(&v, host, 4);
            return v;
        },
        [](recomp_state* s, uint32_t, void* host, uint32_t a, uint32_t v) { recordStore(s, host, a, v); },
    };
    return &ops;
}

TEST(MemoryAccess, AStoreOperationSeesTheStoringInstructionAndItsStack) {
    // The offsets are checked below, so an instruction added or removed here shifts the expected
    // addresses. The branch at +0x1C counts from its delay slot: 0x20 + 2 * 4 = 0x28, which skips
    // the store at +0x24.
    const std::vector<uint32_t> program = {
        addiu(sp, sp, -16),  // +0x00
        sw(t0, 0, sp),       // +0x04
        addiu(ra, ra, 8),    // +0x08
        sh(t1, 4, sp),       // +0x0C
        sb(t1, 7, sp),       // +0x10
        swl(t0, 11, sp),     // +0x14
        swr(t0, 8, sp),      // +0x18
        beq(zero, zero, 2),  // +0x1C
        sw(t1, 12, sp),      // +0x20 (delay slot)
        sw(zero, 12, sp),    // +0x24 (skipped)
        addiu(sp, sp, -4),   // +0x28
        addiu(ra, sp, 0),    // +0x2C
        sw(t0, 0, sp),       // +0x30
        break_(0),
    };
    std::vector<SeenStore> seen[2];
    for (int compiled = 0; compiled < 2; ++compiled) {
        SCOPED_TRACE(compiled != 0 ? "compiled" : "interpreted");
        // The third argument attaches the operations to main RAM, where the stack of this program
        // lies.
        TestMachine m(nullptr, false, recording_ops());
        m.load(kBase, program);
        m.gpr(sp) = 0x80100040;
        m.gpr(ra) = 0x80020000;
        m.gpr(t0) = 0x11223344;
        m.gpr(t1) = 0xA5B6;
        g_seen.clear();
        if (compiled != 0)
            recomp_execute(m.state, kBase, m.state->current_cycle_count + 100000);
        else
            m.run(kBase);
        seen[compiled] = g_seen;
        ASSERT_FALSE(g_seen.empty());
        // sp starts at 0x80100040 and drops by 16 before the first store. ra has not changed yet.
        EXPECT_EQ(g_seen.front(), (SeenStore{kBase + 0x04, 0x100030, 0x11223344, 0x80100030, 0x80020000}));
        // sp has dropped by 4 more to 0x8010002C and ra was copied from it, so a stale value of
        // either register would show here.
        EXPECT_EQ(g_seen.back(), (SeenStore{kBase + 0x30, 0x10002C, 0x11223344, 0x8010002C, 0x8010002C}));
        std::vector<uint32_t> pcs;
        // Repeated records of one address are folded, because one store instruction may reach the
        // operations more than once.
        for (const SeenStore& store : g_seen)
            if (pcs.empty() || pcs.back() != store.pc) pcs.push_back(store.pc);
        // The unaligned pair may be carried out as one access of the first of its two words.
        std::erase(pcs, kBase + 0x18);
        EXPECT_EQ(pcs, (std::vector<uint32_t>{kBase + 0x04, kBase + 0x0C, kBase + 0x10, kBase + 0x14,
                                              kBase + 0x20, kBase + 0x30}));
        for (const SeenStore& store : g_seen) {
            // ra was raised by 8 just before +0x0C and holds 0x80020008 until +0x2C replaces it.
            if (store.pc >= kBase + 0x0C) {
                EXPECT_EQ(store.ra, store.pc < kBase + 0x30 ? 0x80020008u : 0x8010002Cu);
            }
        }
    }
    // Both runs must agree on every record, in number, order and value, not just on the addresses
    // compared above.
    EXPECT_EQ(seen[0], seen[1]);
}

} // namespace
