// Constant propagation and the optimiser passes: the edge cases of each, and a property test over
// generated blocks: an optimised opcode list interprets to the same machine state as the raw one.
#include "recomp_test_util.h"

#include "recomp/constprop.h"
#include "recomp/memory-access.h"
#include "recomp/optimizer.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <random>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace optimizer_cases {


// Knowledge before record idx of the block.
std::vector<constprop_data> knowledge(const block* blk, unsigned int idx) {
    // One entry per general register; LO and HI have none. The reset has to come first, because
    // propagation reads and updates these entries in place as it moves through the block.
    std::vector<constprop_data> v(32);
    recomp_consts_reset(v.data());
    // The call for index i applies the effect of record i - 1, so the bound includes idx. For
    // {lui, ori, nop} and idx 2 the calls are 0, 1 and 2, and the last one adds the ori. Stopping
    // at idx - 1 would miss the record just before the one asked about.
    for (unsigned int i = 0; i <= idx; ++i)
        recomp_consts_propagate(blk, i, v.data());
    return v;
}

// A raw (unoptimised) block over the given words.
struct RawBlock {
    // Owns the memory that blk.opcode_list points into. A copied RawBlock would still point at the
    // storage of the one it was copied from, so keep each one where it was built and let it
    // outlive every use of blk.
    std::vector<unsigned char> storage;
    block blk{};
    explicit RawBlock(const std::vector<uint32_t>& words, uint32_t pc = kBase) {
        // Four bytes precede the records, and the first two of them hold the record count. The
        // count is 16 bits wide, so a list must stay below 65536 words to be described correctly.
        storage.resize(4 + sizeof(opcode) * words.size());
        uint16_t n = static_cast<uint16_t>(words.size());
        std::memcpy(storage.data(), &n, 2);
        auto* list = reinterpret_cast<opcode*>(storage.data() + 4);
        // Records start without flags and carry their own guest address, 4 bytes apart from pc.
        // Passes may reorder records, so later checks use the address to tell where a record came
        // from.
        for (size_t i = 0; i < words.size(); ++i)
            list[i] = {words[i], 0, pc + 4 * static_cast<uint32_t>(i)};
        blk.opcode_list = list;
        blk.nb_ops = n;
        blk.pc = pc;
    }
    opcode* list() { return blk.opcode_list; }
};

// Each scope builds a small block and asks knowledge() what holds just before a chosen record. In
// a constprop_data, known marks the bits whose value is certain, value holds those bits, and sign
// marks bits that are copies of bit 31.
TEST(ConstProp, EdgeCases) {
    {
        // 0x1f80 shifted up gives 0x1f800000, and the ori adds 0x1040, so both halves are certain
        // and the result is 0x1f801040 with all 32 bits known.
        RawBlock b({lui(t0, 0x1f80), ori(t0, t0, 0x1040), nop()});
        auto v = knowledge(&b.blk, 2);
        EXPECT_EQ(v[t0].known, 0xffffffffu);
        EXPECT_EQ(v[t0].value, 0x1f801040u);
    }
    {
        // A signed byte load reveals no bit value, but bits 7 to 31 must agree, hence the sign
        // mask 0xffffff80. The andi with 0xff then clears the upper 24 bits, which become known
        // zeros whatever the byte was.
        RawBlock b({lb(t0, 0, a0), andi(t1, t0, 0xff), nop()});
        auto v = knowledge(&b.blk, 1);
        EXPECT_EQ(v[t0].sign, 0xffffff80u);
        EXPECT_EQ(v[t0].known, 0u);
        v = knowledge(&b.blk, 2);
        EXPECT_EQ(v[t1].known, 0xffffff00u);
        EXPECT_EQ(v[t1].value & 0xffffff00u, 0u);
    }
    {
        // The sync flag sits on record 2 itself, and it takes effect in the call for that index:
        // the constant from the lui is dropped there. r0 stays known, since it reads as zero on
        // any path.
        RawBlock b({lui(t0, 0x1234), nop(), nop()});
        b.list()[2].flags = OP_FLAG_SYNC;
        auto v = knowledge(&b.blk, 2);
        EXPECT_EQ(v[t0].known, 0u);
        EXPECT_EQ(v[0].known, 0xffffffffu);
    }
    {
        // Falling through past the slot of a bne against r0 proves the register was equal to zero.
        // Knowledge is asked for at record 2, the first one after the delay slot, where the taken
        // path has already left.
        RawBlock b({bne(a0, zero, 4), nop(), nop()});
        auto v = knowledge(&b.blk, 2);
        EXPECT_EQ(v[a0].known, 0xffffffffu);
        EXPECT_EQ(v[a0].value, 0u);
    }
    {
        // slti of a0, known negative, then of a1, unknown.
        RawBlock b({lui(a0, 0x8000), slti(t0, a0, 5), slti(t1, a1, 5), nop()});
        // 0x80000000 is negative and so below 5, which makes t0 exactly 1. For the unknown a1 the
        // result can be 0 or 1, so bit 0 stays unknown while the upper 31 bits are known zeros.
        auto v = knowledge(&b.blk, 3);
        EXPECT_EQ(v[t0].known, 0xffffffffu);
        EXPECT_EQ(v[t0].value, 1u);
        EXPECT_EQ(v[t1].known, 0xfffffffeu);
    }
    {
        // sp with its low four bits known 0, plus 16: only those four bits stay known.
        RawBlock b({addiu(t0, sp, 16), nop()});
        // knowledge() always starts from a reset, so this scope resets and propagates by hand to
        // plant a partly known sp. Bit 4 of the sum depends on the unknown bit 4 of sp, so it must
        // not be reported as known.
        std::vector<constprop_data> v(32);
        recomp_consts_reset(v.data());
        v[sp] = {0, 0xf, 0};
        recomp_consts_propagate(&b.blk, 1, v.data());
        EXPECT_EQ(v[t0].known & 0xf, 0xfu);
        EXPECT_EQ(v[t0].value & 0xf, 0u);
        EXPECT_EQ(v[t0].known & 0x10, 0u);
    }
}

// Plants the knowledge a case needs, runs a single propagation step and compares the destination's
// three masks. The after value must have no bits outside its known mask, because the computed
// value is masked before it is compared.
TEST(ConstProp, EffectOfOneInstruction) {
    // Knowledge of registers before one instruction, and what its destination is known to hold after it.
    struct Reg {
        uint32_t reg;
        constprop_data d;
    };
    // Registers missing from before are left as the reset made them, which the cases use as their
    // unknown operands. dest is given separately because the tested words keep their destination
    // in different fields.
    struct Case {
        const char* what;
        std::vector<Reg> before;
        uint32_t word;
        uint32_t dest;
        constprop_data after;
    };
    constexpr uint32_t ALL = 0xffffffffu;
    // Used where a test needs sign copies without any known bit: bits 7 to 31 are equal, but
    // neither 0 nor 1 is certain.
    const constprop_data byte_loaded = {0, 0, 0xffffff80u}; // after LB
    // Some traces: sra by 4 puts old bit 31 into bits 27 to 31, which is 0xf8000000. 5 - 7 wraps
    // to 0xfffffffe. Subtracting a register from itself is 0 even when the register is unknown. A
    // loaded byte plus 16 lies between -112 and 143, so bit 7 need no longer match bit 31 and the
    // sign mask shrinks to 0xfffffe00. The unaligned loads need both low address bits: base known
    // mask 3 selects the kept bytes, mask 1 keeps nothing.
    const Case cases[] = {
        {"sra of an unknown value: copies of bit 31 from bit 27 up", {}, sra(t1, t0, 4), t1, {0, 0, 0xf8000000u}},
        {"srl of a known value", {{t0, {0x80000010u, ALL, 0}}}, srl(t1, t0, 4), t1, {0x08000001u, ALL, 0}},
        {"subu of one register", {}, subu(t1, t0, t0), t1, {0, ALL, 0}},
        {"subu of two known values", {{t0, {5, ALL, 0}}, {t2, {7, ALL, 0}}}, subu(t1, t0, t2), t1,
         {0xfffffffeu, ALL, 0}},
        {"addu of two known low bytes", {{t0, {0x10, 0xff, 0}}, {t2, {0x01, 0xff, 0}}}, addu(t1, t0, t2), t1,
         {0x11, 0xff, 0}},
        {"a loaded byte plus 16", {{t0, byte_loaded}}, addiu(t1, t0, 16), t1, {0, 0, 0xfffffe00u}},
        {"andi", {}, andi(t1, t0, 0xff00), t1, {0, 0xffff00ffu, 0}},
        // LWL and LWR replace the bytes the address (base plus immediate) selects, with bits of their own.
        {"lwl at offset 3 replaces the whole word", {{t0, {0x12345678u, ALL, 0}}, {a0, {0, 3, 0}}},
         lwl(t0, 3, a0), t0, {0, 0, 0}},
        {"lwl at offset 0 replaces the top byte", {{t0, {0x12345678u, ALL, 0}}, {a0, {0, 3, 0}}},
         lwl(t0, 0, a0), t0, {0x00345678u, 0x00ffffffu, 0}},
        {"lwl leaves no copies of bit 31", {{t0, byte_loaded}, {a0, {0, 3, 0}}}, lwl(t0, 0, a0), t0, {0, 0, 0}},
        {"lwr at offset 1 keeps the top byte", {{t0, {0x12345678u, ALL, 0}}, {a0, {0, 3, 0}}},
         lwr(t0, 1, a0), t0, {0x12000000u, 0xff000000u, 0}},
        {"lwl with one low bit of the base unknown", {{t0, {0x12345678u, ALL, 0}}, {a0, {0, 1, 0}}},
         lwl(t0, 0, a0), t0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The trailing nop provides the index 1 at which the effect of the word at index 0 is
        // applied.
        RawBlock b({c.word, nop()});
        std::vector<constprop_data> v(32);
        recomp_consts_reset(v.data());
        for (const Reg& r : c.before)
            v[r.reg] = r.d;
        recomp_consts_propagate(&b.blk, 1, v.data());
        // known and sign are compared exactly, so claiming fewer bits than expected fails as well
        // as claiming more. Extra bits in value outside the known mask are ignored, since they
        // carry no meaning.
        EXPECT_EQ(v[c.dest].known, c.after.known) << std::hex << v[c.dest].known;
        EXPECT_EQ(v[c.dest].value & v[c.dest].known, c.after.value) << std::hex << v[c.dest].value;
        EXPECT_EQ(v[c.dest].sign, c.after.sign) << std::hex << v[c.dest].sign;
    }
}

// Checks which memory map a load or store can be tied to from partial knowledge of its base. A map
// is named when the addresses the knowledge allows agree on it; otherwise the answer is
// RECOMP_MAP_NONE and the access has to be resolved when it runs.
TEST(ConstProp, MapOfKnownBase) {
    TestMachine m;
    struct Case {
        constprop_data base;
        int16_t imm;
        uint32_t map;
    };
    // With known mask 0x3fffffff the base 0x00100000 may also be 0x40100000, 0x80100000 or
    // 0xc0100000, so no map is given. With mask 0xffffff00 the range 0x80100000 to 0x801000ff
    // stays inside RAM. For sign copies from bit 4 up, the base is -16 to 15, and an offset of 16
    // turns that into 0 to 31. The offset is part of the question, not just the base.
    const Case cases[] = {
        {{0x80100000, 0xffffffff, 0}, 4, RECOMP_MAP_RAM},
        {{0x1f800000, 0xffffffff, 0}, 0x10, RECOMP_MAP_SCRATCH},
        {{0x1f801000, 0xffffffff, 0}, 0x40, RECOMP_MAP_HW},
        {{0xbfc00000, 0xffffffff, 0}, 0, RECOMP_MAP_BIOS},
        {{0x00400000, 0xffffffff, 0}, 0, RECOMP_MAP_MIRROR2},
        // Bits 30 and 31 unknown: the bounds straddle two segments.
        {{0x00100000, 0x3fffffff, 0}, 0, RECOMP_MAP_NONE},
        // Bit 31 alone unknown: KSEG0 or KUSEG, the same RAM either way.
        {{0x00100000, 0x7fffffff, 0}, 0, RECOMP_MAP_RAM},
        {{0x1fc00000, 0x7fffffff, 0}, 0x10, RECOMP_MAP_BIOS},
        // Bit 31 unknown, bit 29 known 1: KSEG1's RAM or BIOS, or KUSEG above 0x20000000, where nothing is
        // mapped (sll t0,a0,31; lui t1,0x2010; or t2,t0,t1).
        {{0x20100000, 0x7fffffff, 0}, 0, RECOMP_MAP_NONE},
        {{0x3fc00000, 0x7fffffff, 0}, 0, RECOMP_MAP_NONE},
        // Bit 31 unknown, bit 30 known 1: KSEG2 or KUSEG above 0x40000000, neither mapped.
        {{0x5f800000, 0x7fffffff, 0}, 0, RECOMP_MAP_NONE},
        {{0x7f800000, 0x7fffffff, 0}, 0, RECOMP_MAP_NONE},
        // Bit 31 known: KSEG1 reaches RAM and BIOS, KSEG2 nothing.
        {{0xa0100000, 0xffffffff, 0}, 0, RECOMP_MAP_RAM},
        {{0xbfc00000, 0xfffff000, 0}, 0, RECOMP_MAP_BIOS},
        {{0xdfc00000, 0xffffffff, 0}, 0, RECOMP_MAP_NONE},
        // Copies of bit 31 from bit 4 up (-16 .. 15): KSEG2 or KUSEG, unless the offset carries both into
        // the first 32 bytes of RAM.
        {{0, 0, 0xfffffff0u}, 16, RECOMP_MAP_RAM},
        {{0, 0, 0xfffffff0u}, 0, RECOMP_MAP_NONE},
        // Copies of bit 31 in bits 29 and 30: KSEG2 or KUSEG's RAM.
        {{0x00100000, 0x1fffffff, 0xe0000000u}, 0, RECOMP_MAP_NONE},
        // Low byte unknown inside RAM.
        {{0x80100000, 0xffffff00, 0}, 0, RECOMP_MAP_RAM},
        {{0x10000000, 0xffffffff, 0}, 0, RECOMP_MAP_NONE},
    };
    for (const Case& c : cases) {
        // A fresh table for each case, with a0 as the one planted entry, so nothing learned in an
        // earlier case can decide this one.
        std::vector<constprop_data> v(32);
        recomp_consts_reset(v.data());
        v[a0] = c.base;
        EXPECT_EQ(recomp_get_constprop_map(m.state, v.data(), a0, c.imm), c.map)
            << std::hex << "value " << c.base.value << " known " << c.base.known << " sign " << c.base.sign << " imm "
            << c.imm;
    }
}

// The loop is matched as a whole, and recognition ends the optimiser's work on it: the return
// value is 1 and the records must come out exactly as they went in, without flags.
TEST(Optimizer, MemsetBlockIsRecognisedAndLeftAlone) {
    const std::vector<uint32_t> words = {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff,
                                         0x1443fffd, 0x24840004, 0x03e00008, 0x00000000};
    // Run once with just the nine words and once with an unrelated tenth, so the match must not
    // depend on the block ending right after the pattern.
    for (bool tenth : {false, true}) {
        TestMachine m;
        std::vector<uint32_t> w = words;
        if (tenth) w.push_back(addiu(t0, zero, 1));
        RawBlock b(w);
        EXPECT_EQ(recomp_optimize(m.state, &b.blk), 1);
        // An exact comparison: besides the two expected flags no other block flag may be set.
        // BLOCK_NEVER_COMPILE goes with the memset flag because a recognised block is not meant to
        // reach the compiler.
        EXPECT_EQ(b.blk.flags, BLOCK_IS_MEMSET | BLOCK_NEVER_COMPILE);
        for (unsigned i = 0; i < b.blk.nb_ops; ++i) {
            EXPECT_EQ(b.list()[i].c, w[i]);
            EXPECT_EQ(b.list()[i].flags, 0u);
        }
    }
    // RAM with operations: the client hears of each store, so the loop is compiled as it stands.
    static constexpr recomp_region_ops kUncalled{};
    TestMachine m(nullptr, false, &kUncalled);
    RawBlock b(words);
    EXPECT_EQ(recomp_optimize(m.state, &b.blk), 0);
    EXPECT_EQ(b.blk.flags & (BLOCK_IS_MEMSET | BLOCK_NEVER_COMPILE), 0u);
}

// A jump whose slot holds another jump cannot be treated as a pair of jump and slot. The first
// jump is marked for emulation, and the record after the second one becomes a sync point, where
// constant knowledge is dropped.
TEST(Optimizer, BranchInDelaySlotIsEmulated) {
    TestMachine m;
    RawBlock b(
        {jal(0x80020000), jal(0x80030000), nop(), addiu(t0, zero, 1), beq(a0, a1, 3), beq(a0, a1, 3), nop()});
    recomp_optimize(m.state, &b.blk);
    EXPECT_TRUE(b.list()[0].flags & OP_FLAG_EMULATE_BRANCH);
    EXPECT_TRUE(b.list()[2].flags & OP_FLAG_SYNC);
    // The same branch in its own slot is a branch in a delay slot too: taken, the first target's word
    // runs in the second branch's slot.
    EXPECT_EQ(b.list()[5].c, beq(a0, a1, 3));
    EXPECT_TRUE(b.list()[4].flags & OP_FLAG_EMULATE_BRANCH);
}

// On the console the instruction after a load still sees the loaded register's old value. The
// optimiser models this by running that reader ahead of the load, which is possible only if the
// reader does not disturb the load's own operands.
TEST(Optimizer, LoadDelaySwap) {
    {
        TestMachine m;
        RawBlock b({lw(t0, 0, a0), addu(t1, t0, t0), nop(), nop()});
        recomp_optimize(m.state, &b.blk);
        // The records trade places together with their addresses, so record 0 now reports kBase +
        // 4. Anything that maps a record back to a guest address must use its address field and
        // not its index.
        EXPECT_EQ(b.list()[0].c, addu(t1, t0, t0));
        EXPECT_EQ(b.list()[0].address, kBase + 4);
        EXPECT_EQ(b.list()[1].c, lw(t0, 0, a0));
        EXPECT_EQ(b.list()[1].address, kBase);
    }
    {
        TestMachine m;
        // The reader writes a0, which is the base of the load. Running it first would make the
        // load use the new a0, so the order has to stay.
        RawBlock b({lw(t0, 0, a0), addiu(a0, t0, 1), nop(), nop()});
        recomp_optimize(m.state, &b.blk);
        EXPECT_EQ(b.list()[0].c, lw(t0, 0, a0));
    }
    {
        // A shift by 0 copies the loaded register's old value: it reads it, so it runs ahead of the load (as
        // the move it becomes).
        TestMachine m;
        RawBlock b({lw(t0, 0, a0), sll(t1, t0, 0), nop(), nop()});
        recomp_optimize(m.state, &b.blk);
        EXPECT_EQ(b.list()[0].address, kBase + 4);
        EXPECT_EQ(b.list()[0].c, meta(OP_META_MOV, t1, t0));
        EXPECT_EQ(b.list()[1].c, lw(t0, 0, a0));
    }
}

// Covers which branches may stay inside the block, with and without a block_boundary hook, and
// then whether the waiting loop is seen as idle. Idle detection is a separate call made after
// recomp_optimize.
TEST(Optimizer, OnlyBackEdgesAreLocalWithBoundaryCallback) {
    for (bool boundary : {false, true}) {
        TestMachine m;
        if (boundary)
            m.state->ops.block_boundary = [](recomp_state*, uint32_t, uint32_t*, void*) { return 0; };
        m.gpr(a0) = 0x80100000;
        // A wait loop on a RAM word (its address is formed inside the loop: knowledge ends at the loop
        // head), then a forward branch.
        RawBlock b({nop(), lui(a0, 0x8010), lw(t0, 0, a0), nop(), beq(t0, zero, -4), nop(), bne(t0, a1, 2),
                    nop(), addiu(v0, v0, 1), nop(), nop()});
        recomp_optimize(m.state, &b.blk);
        // The branches are looked up by opcode because passes may have moved them from the index
        // at which they were written. With this program, the beq is at index 4 with target 4 + 1 -
        // 4 = 1, the lui; the bne at index 6 goes to 6 + 1 + 2 = 9.
        const opcode *loop = nullptr, *ahead = nullptr;
        for (unsigned i = 0; i < b.blk.nb_ops; ++i) {
            if (op_code(b.list()[i].c) == OP_BEQ) loop = &b.list()[i];
            if (op_code(b.list()[i].c) == OP_BNE) ahead = &b.list()[i];
        }
        ASSERT_NE(loop, nullptr);
        ASSERT_NE(ahead, nullptr);
        // The back edge stays in the block either way (with the hook it makes the entry check itself); a
        // forward branch would skip an entry the hook sees.
        EXPECT_TRUE(op_flag_local_branch(loop->flags));
        EXPECT_EQ(op_flag_local_branch(ahead->flags), !boundary);
        // The loop only waits for the word to change: idle either way.
        recomp_detect_idle(&b.blk);
        EXPECT_TRUE(op_flag_idle_loop(loop->flags));
    }
    TestMachine m;
    // The branch at index 1 targets 1 + 1 - 1 = 1, itself. That is a back edge and so local, but
    // unlike the loop above it must not be marked idle.
    RawBlock self({nop(), beq(zero, zero, -1), nop(), nop()});
    recomp_optimize(m.state, &self.blk);
    recomp_detect_idle(&self.blk);
    EXPECT_TRUE(op_flag_local_branch(self.list()[1].flags));
    EXPECT_FALSE(op_flag_idle_loop(self.list()[1].flags));
}

// Compilers place guards around a division that raise a BREAK for a zero divisor or an overflowing
// quotient. The optimiser replaces such guards with 0, the no-op word, while record positions stay
// unchanged.
TEST(Optimizer, DivisionChecksAreRemoved) {
    {
        TestMachine m;
        // The bne and the break become no-ops. The div sits in the slot of the bne, between the
        // two, and runs on either path, so removing the branch does not change whether the
        // division happens.
        RawBlock b({bne(a1, zero, 2), div(a0, a1), break_(7), mflo(v0), nop()});
        recomp_optimize(m.state, &b.blk);
        EXPECT_EQ(b.list()[0].c, 0u);
        EXPECT_EQ(b.list()[2].c, 0u);
    }
    const std::vector<uint32_t> check = {div(a0, a1), mflo(v0),   0x14a00002, 0, 0x0007000d, 0x2401ffff,
                                         0x14a10004,  0x3c018000, 0x14810002, 0, 0x0006000d, nop()};
    {
        TestMachine m;
        RawBlock b(check);
        recomp_optimize(m.state, &b.blk);
        // Both guards are gone here: records 2 to 4 for the divisor and 5 to 10 for the overflow.
        // The div and mflo ahead of them are outside the range being checked.
        for (unsigned i = 2; i < 11; ++i)
            EXPECT_EQ(b.list()[i].c, 0u) << i;
    }
    {
        TestMachine m;
        std::vector<uint32_t> w = check;
        // Changing one word of the second guard must not keep the first from being removed.
        // Records 2 to 4 still become 0, while record 5 keeps its word, showing that the two parts
        // are matched separately.
        w[7] = 0x3c018001; // the overflow part differs
        RawBlock b(w);
        recomp_optimize(m.state, &b.blk);
        for (unsigned i = 2; i < 5; ++i)
            EXPECT_EQ(b.list()[i].c, 0u) << i;
        EXPECT_EQ(b.list()[5].c, 0x2401ffffu);
    }
}

// Dropping the segment turns 0x80010000 into 0x00010000, which reaches the same RAM. It changes
// the register's value, though, so it is allowed only when the load that uses the base also
// overwrites it. In the second block the sw leaves t0 alive, and later code could see the
// difference.
TEST(Optimizer, LuiLosesItsSegmentWhenOnlyABase) {
    TestMachine m;
    RawBlock b({lui(t0, 0x8001), lw(t0, 0x10, t0), nop()});
    recomp_optimize(m.state, &b.blk);
    EXPECT_EQ(b.list()[0].c, lui(t0, 0x0001));
    RawBlock kept({lui(t0, 0x8001), sw(t1, 0x10, t0), nop()});
    recomp_optimize(m.state, &kept.blk);
    EXPECT_EQ(kept.list()[0].c, lui(t0, 0x8001));
}

// Checks the access mode and the two mode-related flags chosen for one load or store. The choice
// depends on what is known of the address, on the stack option and on whether RAM has its own
// operations.
TEST(Optimizer, IoModes) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        unsigned index;
        uint32_t mode;
        // Compared against OP_FLAG_NO_INVALIDATE and OP_FLAG_NO_MASK only, in both directions: a
        // missing flag fails, and so does one of these two that is not listed.
        uint32_t flags; // extra flags expected
        bool ram_ops;
        uint32_t unsafe;
    };
    // The known bases are formed by a lui: 0x0010 gives 0x00100004 in RAM, 0x1f80 gives 0x1f800004
    // in the scratchpad or, with offset 0x1040, the hardware address 0x1f801040. When RAM has
    // operations, even a known RAM address or a stack store stays IO_MODE_UNKNOWN without flags,
    // because a direct access would bypass those operations.
    const Case cases[] = {
        {"known RAM load",
         {lui(a0, 0x0010), lw(t0, 4, a0), nop()},
         1,
         IO_MODE_RAM,
         OP_FLAG_NO_MASK,
         false,
         0},
        {"known scratchpad store",
         {lui(a0, 0x1f80), sw(t0, 4, a0), nop()},
         1,
         IO_MODE_SCRATCH,
         OP_FLAG_NO_INVALIDATE | OP_FLAG_NO_MASK,
         false,
         0},
        {"hardware register", {lui(a0, 0x1f80), lw(t0, 0x1040, a0), nop()}, 1, IO_MODE_HW, 0, false, 0},
        {"stack store", {sw(t0, 16, sp), nop()}, 0, IO_MODE_DIRECT, OP_FLAG_NO_INVALIDATE, false, 0},
        {"stack store, unsafe stack",
         {sw(t0, 16, sp), nop()},
         0,
         IO_MODE_RAM,
         OP_FLAG_NO_INVALIDATE,
         false,
         2},
        {"stack store, RAM with ops", {sw(t0, 16, sp), nop()}, 0, IO_MODE_UNKNOWN, 0, true, 0},
        {"known RAM store, RAM with ops",
         {lui(a0, 0x0010), sw(t0, 4, a0), nop()},
         1,
         IO_MODE_UNKNOWN,
         0,
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options have to be in place before recomp_optimize runs, since modes are chosen
        // there and written into the records.
        TestMachine m(nullptr, false, c.ram_ops ? &recomp_default_ops : nullptr);
        recomp_set_unsafe_opt_flags(m.state, c.unsafe);
        RawBlock b(c.words);
        recomp_optimize(m.state, &b.blk);
        const opcode& op = b.list()[c.index];
        EXPECT_EQ(op_flag_io_mode(op.flags), c.mode);
        EXPECT_EQ(op.flags & (OP_FLAG_NO_INVALIDATE | OP_FLAG_NO_MASK), c.flags);
    }
}

// The store goes to 0x80010008, which in a block starting at 0x80010000 is its third word. The
// store gets OP_FLAG_SMC and the block is barred from compilation, because its own words can
// change while it runs.
TEST(Optimizer, SelfModifyingStoreMarksTheBlock) {
    TestMachine m;
    RawBlock b({lui(a0, 0x8001), sw(zero, 8, a0), nop(), nop()});
    recomp_optimize(m.state, &b.blk);
    EXPECT_TRUE(b.blk.flags & BLOCK_NEVER_COMPILE);
    EXPECT_TRUE(b.list()[1].flags & OP_FLAG_SMC);
}

// A result may be dropped only if it is provably overwritten before being read. The first block
// ends with LO and HI still holding the product, so later code might read them and neither may be
// skipped.
TEST(Optimizer, MultiplyResultsNeverReadKeepBothResults) {
    TestMachine m;
    RawBlock b({mult(a0, a1), nop(), addiu(t0, zero, 1), nop()});
    recomp_optimize(m.state, &b.blk);
    EXPECT_FALSE(b.list()[0].flags & (OP_FLAG_NO_LO | OP_FLAG_NO_HI));
    // mflo reads the first product's LO, and the second mult then replaces both registers. The
    // first HI is therefore never seen, and OP_FLAG_NO_HI is the one flag expected on record 0.
    RawBlock only_lo({mult(a0, a1), mflo(v0), mult(a2, a3), mfhi(v1), jr(ra), nop()});
    recomp_optimize(m.state, &only_lo.blk);
    EXPECT_EQ(only_lo.list()[0].flags & (OP_FLAG_NO_LO | OP_FLAG_NO_HI), OP_FLAG_NO_HI);
}

// Runs the whole optimiser on short idioms and compares the resulting words. Records that an idiom
// no longer needs become 0 and keep their place, so the expected lists have the same indices as
// the input.
TEST(Optimizer, Rewrites) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        std::vector<uint32_t> expected; // the words after optimisation (before any delay-slot switch)
    };
    // Traces: a1 is known to be 8, so the mult becomes a shift by 3, held in the low bits of the
    // record. The jump at index 1 targets kBase + 0x40, and counted from its slot at kBase + 8
    // that is 0x38 / 4 = 14 words. The sll through t1 can vanish because the addiu overwrites t1
    // before anything else reads it; the extension then reads t0 directly.
    const Case cases[] = {
        {"sll/sra to sign extension",
         {sll(t1, t0, 16), sra(t1, t1, 16), jr(ra), nop()},
         {0, meta(OP_META_EXTS, t1, t0), jr(ra), nop()}},
        {"sll/sra through a dead temporary",
         {sll(t1, t0, 16), sra(t2, t1, 16), addiu(t1, zero, 1), jr(ra), nop()},
         {0, meta(OP_META_EXTS, t2, t0), addiu(t1, zero, 1), jr(ra), nop()}},
        {"lbu and byte sign extension become lb",
         {lbu(t0, 0, a0), nop(), sll(t0, t0, 24), sra(t0, t0, 24), jr(ra), nop()},
         {lb(t0, 0, a0), nop(), 0, 0, jr(ra), nop()}},
        {"multiply by a known power of two",
         {addiu(a1, zero, 8), mult(a0, a1), mflo(v0), mfhi(v1), nop()},
         {addiu(a1, zero, 8), (OP_META_MULT2 << 26) | (a0 << 21) | 3, mflo(v0), mfhi(v1), nop()}},
        {"near jump becomes a branch", {nop(), j(kBase + 0x40), nop()}, {nop(), beq(zero, zero, 14), nop()}},
        {"move forms",
         {addu(t0, zero, t1), or_(t2, t3, zero), nor(t4, zero, t5), nop()},
         {meta(OP_META_MOV, t0, t1), meta(OP_META_MOV, t2, t3), meta(OP_META_COM, t4, t5), nop()}},
        {"unaligned pair",
         {lwl(t0, 3, a0), lwr(t0, 0, a0), jr(ra), nop()},
         {(OP_META_LWU << 26) | (a0 << 21) | (t0 << 16), 0, jr(ra), nop()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        RawBlock b(c.words);
        recomp_optimize(m.state, &b.blk);
        for (unsigned i = 0; i < c.expected.size(); ++i) {
            // Delay-slot switching may have moved the slot ahead of the final return.
            uint32_t got = b.list()[i].c;
            // A record marked as having no delay slot is compared only while it still sits at its
            // original address. One that was moved is accepted as it is, because the pass that
            // moves it has a test of its own.
            if (op_flag_no_ds(b.list()[i].flags))
                got = b.list()[i].address == b.blk.pc + 4 * i ? got : c.expected[i];
            EXPECT_EQ(got, c.expected[i]) << i;
        }
    }
}

// Calls the switching pass directly, so no other rewrite can disturb the words being compared.
// When a branch and its slot trade places, both records get OP_FLAG_NO_DS, which tells later
// stages that the branch no longer runs the following record.
TEST(Optimizer, DelaySlotSwitching) {
    TestMachine m;
    RawBlock b({jr(ra), addiu(v0, zero, 1), beq(t0, zero, 2), addiu(t0, t0, 1), nop(), jal(kBase),
                addiu(ra, ra, 4), nop()});
    recomp_switch_delay_slots(m.state, &b.blk);
    EXPECT_EQ(b.list()[0].c, addiu(v0, zero, 1));
    EXPECT_TRUE(b.list()[0].flags & OP_FLAG_NO_DS);
    EXPECT_EQ(b.list()[1].c, jr(ra));
    EXPECT_TRUE(b.list()[1].flags & OP_FLAG_NO_DS);
    EXPECT_EQ(b.list()[2].c, beq(t0, zero, 2)); // the slot writes the compared register
    EXPECT_EQ(b.list()[5].c, jal(kBase));       // the slot reads the link register
    // A syscall may not be moved ahead of the jump: it can end the run, and the position it ends
    // at depends on the jump.
    EXPECT_FALSE(recomp_can_switch_delay_slot(jr(ra), syscall_()));
    // A REGIMM word that names no branch ends the run before its slot runs.
    EXPECT_FALSE(recomp_can_switch_delay_slot((1u << 26) | (a0 << 21) | (2u << 16) | 4u, addiu(t0, t0, 1)));
}

// Exercises the helpers that passes use to prove a rewrite is allowed. They answer cautiously:
// wherever the block might be left or the register read, the value counts as still needed.
TEST(Optimizer, ScansOfTheRecords) {
    // Whether t0's value after record 0 is ever read.
    struct Dead {
        const char* what;
        std::vector<uint32_t> words;
        bool dead;
    };
    // dead is true only if an overwrite is certain to come before a read or a possible exit. In
    // the slot case the overwrite runs whether or not the branch is taken, while after the slot it
    // would be missed on the taken path. Reaching the end of the block proves nothing, so that
    // counts as alive.
    const Dead dead_cases[] = {
        {"overwritten", {addu(t0, a0, a1), nop(), addiu(t0, zero, 1), jr(ra), nop()}, true},
        {"read by the record that overwrites it", {addu(t0, a0, a1), nop(), addiu(t0, t0, 1), jr(ra), nop()}, false},
        {"a branch right after it, whose taken path may read it",
         {addu(t0, a0, a1), beq(a0, a1, 0x40), nop(), addiu(t0, zero, 1), jr(ra), nop()}, false},
        {"overwritten in the slot of the branch right after it",
         {addu(t0, a0, a1), beq(a0, a1, 0x40), addiu(t0, zero, 1), jr(ra), nop()}, true},
        {"a store before the write may end the block",
         {addu(t0, a0, a1), sw(a1, 0, a2), addiu(t0, zero, 1), jr(ra), nop()}, false},
        {"overwritten by a load whose next instruction reads the old value",
         {addu(t0, a0, a1), nop(), lw(t0, 0, a0), addu(t1, t0, t0), jr(ra), nop()}, false},
        {"the end of the block", {addu(t0, a0, a1), nop(), nop()}, false},
    };
    for (const Dead& c : dead_cases) {
        RawBlock b(c.words);
        EXPECT_EQ(reg_is_dead(b.list(), b.blk.nb_ops, 0, t0), c.dead) << c.what;
    }
    {
        RawBlock b({lui(t0, 1), nop(), addu(t1, t0, t2), jr(ra), nop()});
        // The search starts at index 1 and finds the addu at 2. The two blocks after it give -1: a
        // store may end the block before the reader runs, and an overwrite means the later reader
        // sees a different value.
        EXPECT_EQ(find_next_reader(b.list(), b.blk.nb_ops, 1, t0), 2);
        RawBlock past_store({lui(t0, 1), sw(a1, 0, a2), addu(t1, t0, t2), jr(ra), nop()});
        EXPECT_EQ(find_next_reader(past_store.list(), past_store.blk.nb_ops, 1, t0), -1);
        RawBlock overwritten({lui(t0, 1), addiu(t0, zero, 2), addu(t1, t0, t2), jr(ra), nop()});
        EXPECT_EQ(find_next_reader(overwritten.list(), overwritten.blk.nb_ops, 1, t0), -1);
        // Searching back from the sll at index 2 finds the lbu at 0. With an addu reading t0 in
        // between the answer is -1, since a pass that altered the lbu would also change what that
        // addu sees.
        RawBlock writer({lbu(t0, 0, a0), nop(), sll(t1, t0, 24), jr(ra), nop()});
        EXPECT_EQ(find_prev_writer(writer.list(), 2, t0), 0);
        RawBlock read_between({lbu(t0, 0, a0), addu(t2, t0, t0), sll(t1, t0, 24), jr(ra), nop()});
        EXPECT_EQ(find_prev_writer(read_between.list(), 2, t0), -1);
    }
    // Whether LO (or HI) as record 0 leaves it is read afterwards (non-zero: read).
    struct Used {
        const char* what;
        std::vector<uint32_t> words;
        bool lo_used;
    };
    // A plain return counts as the end of LO's life, so a caller is assumed not to read it, but
    // the return's slot is still examined. A store or a conditional branch before the overwrite
    // makes LO count as used, because control may leave before the mtlo.
    const Used used_cases[] = {
        {"a return", {mult(a0, a1), jr(ra), nop()}, false},
        {"a return whose slot reads it", {mult(a0, a1), jr(ra), mflo(v0)}, true},
        {"overwritten", {mult(a0, a1), mtlo(a2), jr(ra), nop()}, false},
        {"a store first: the block may end there", {mult(a0, a1), sw(a1, 0, a2), mtlo(a2), jr(ra), nop()}, true},
        {"a conditional branch", {mult(a0, a1), beq(a0, a1, 4), nop(), mtlo(a2), jr(ra), nop()}, true},
    };
    for (const Used& c : used_cases) {
        RawBlock b(c.words);
        // Starting at index 1 skips the mult itself. Passing true asks about LO, which is why the
        // cases use mflo and mtlo.
        EXPECT_EQ(get_mfhi_mflo_reg(&b.blk, 1, true) != 0, c.lo_used) << c.what;
    }
}

// A block containing a jal is marked to preload the PC, while one that merely returns through jr
// is not.
TEST(Optimizer, PreloadPc) {
    TestMachine m;
    RawBlock with_call({addiu(t0, zero, 1), jal(kBase), nop()});
    recomp_optimize(m.state, &with_call.blk);
    EXPECT_TRUE(with_call.blk.flags & BLOCK_PRELOAD_PC);
    RawBlock plain({addiu(t0, zero, 1), jr(ra), nop()});
    recomp_optimize(m.state, &plain.blk);
    EXPECT_FALSE(plain.blk.flags & BLOCK_PRELOAD_PC);
}

// ---------------------------------------------------------------------------------------------------
// Property test.

constexpr uint32_t kGenRegs[] = {t0, t1, t2, t3, t4, t5, t6, t7, s0, s1, s2, s3, v0, v1, a1, a2};

// Builds random guest programs from a seed. The same seed gives the same words again within one
// build, so a failing seed reported by the property test can be replayed alone.
struct Generator {
    std::mt19937 rng;
    explicit Generator(uint32_t seed) : rng(seed) {}
    // n must not be 0, since it is used as a divisor. The slight bias of the modulo does not
    // matter for the small ranges used here.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    // Picks from the 16 entries of kGenRegs. a0 is deliberately not among them: it is the base of
    // the loads and stores, and overwriting it would send them outside the compared data.
    uint32_t reg() { return kGenRegs[below(16)]; }
    // r0 comes up about one time in eight, which produces the move, clear and no-op forms that the
    // optimiser treats specially.
    uint32_t src() { return below(8) == 0 ? zero : reg(); }

    // The destination is never r0, but it may equal a source. Immediates cover their full 16 bits;
    // the signed ones run from -0x8000 to 0x7fff.
    uint32_t alu() {
        uint32_t d = reg(), s = src(), t = src();
        switch (below(22)) {
        case 0:
            return addu(d, s, t);
        case 1:
            return subu(d, s, t);
        case 2:
            return and_(d, s, t);
        case 3:
            return or_(d, s, t);
        case 4:
            return xor_(d, s, t);
        case 5:
            return nor(d, s, t);
        case 6:
            return slt(d, s, t);
        case 7:
            return sltu(d, s, t);
        case 8:
            return sllv(d, t, s);
        case 9:
            return srlv(d, t, s);
        case 10:
            return srav(d, t, s);
        case 11:
            return addiu(d, s, static_cast<int32_t>(below(0x10000)) - 0x8000);
        case 12:
            return slti(d, s, static_cast<int32_t>(below(0x10000)) - 0x8000);
        case 13:
            return sltiu(d, s, static_cast<int32_t>(below(0x10000)) - 0x8000);
        case 14:
            return andi(d, s, below(0x10000));
        case 15:
            return ori(d, s, below(4) ? below(0x10000) : 0);
        case 16:
            return xori(d, s, below(0x10000));
        case 17:
            return lui(d, below(4) ? below(0x10000) : 0);
        case 18:
            // One time in three the amount is 16 or 24 instead of random, the shifts used by
            // halfword and byte sign extension, so that near misses of that idiom turn up as well.
            // The sra below does the same half of the time.
            return sll(d, t, below(3) ? below(32) : 16 + 8 * below(2));
        case 19:
            return srl(d, t, below(32));
        case 20:
            return sra(d, t, below(2) ? below(32) : 16 + 8 * below(2));
        default:
            return below(2) ? add(d, s, t) : sub(d, s, t);
        }
    }
    // Operands are unrestricted, so divisions by zero occur and must give the same LO and HI in
    // both runs. The moves to and from LO and HI let results be read, overwritten or left unread.
    uint32_t muldiv() {
        switch (below(8)) {
        case 0:
            return mult(src(), src());
        case 1:
            return multu(src(), src());
        case 2:
            return div(src(), src());
        case 3:
            return divu(src(), src());
        case 4:
            return mflo(reg());
        case 5:
            return mfhi(reg());
        case 6:
            return mtlo(src());
        default:
            return mthi(src());
        }
    }
    // Also reports the written register through rt, so that program() can keep the next word from
    // reading it. Offsets stay within the 256 bytes at a0: the word offset is at most 252, plus up
    // to 3 for bytes or 2 for halfwords.
    uint32_t load(uint32_t* rt) {
        *rt = reg();
        int32_t off = static_cast<int32_t>(below(64)) * 4;
        switch (below(6)) {
        case 0:
            return lb(*rt, off + static_cast<int32_t>(below(4)), a0);
        case 1:
            return lbu(*rt, off + static_cast<int32_t>(below(4)), a0);
        case 2:
            return lh(*rt, off + 2 * static_cast<int32_t>(below(2)), a0);
        case 3:
            return lhu(*rt, off + 2 * static_cast<int32_t>(below(2)), a0);
        case 4:
            return lwl(*rt, off + static_cast<int32_t>(below(4)), a0);
        default:
            return lw(*rt, off, a0);
        }
    }
    // Uses the same 256-byte window as load(), so each stored byte is part of the data that
    // capture() compares. The halfword and word forms stay aligned, while swl and swr may start at
    // any byte.
    uint32_t store() {
        int32_t off = static_cast<int32_t>(below(64)) * 4;
        switch (below(5)) {
        case 0:
            return sb(src(), off + static_cast<int32_t>(below(4)), a0);
        case 1:
            return sh(src(), off + 2 * static_cast<int32_t>(below(2)), a0);
        case 2:
            return swl(src(), off + static_cast<int32_t>(below(4)), a0);
        case 3:
            return swr(src(), off + static_cast<int32_t>(below(4)), a0);
        default:
            return sw(src(), off, a0);
        }
    }
    // off counts words from the delay slot, as in the guest encoding. The last form compares a
    // register with itself, a branch that is always taken without being written as a jump.
    uint32_t branch(int32_t off) {
        uint32_t s = src(), t = src();
        switch (below(9)) {
        case 0:
            return beq(s, t, off);
        case 1:
            return bne(s, t, off);
        case 2:
            return blez(s, off);
        case 3:
            return bgtz(s, off);
        case 4:
            return bltz(s, off);
        case 5:
            return bgez(s, off);
        case 6:
            return bltzal(s, off);
        case 7:
            return bgezal(s, off);
        default:
            return beq(s, s, off);
        }
    }

    // A block of straight code with forward branches, ending at a BREAK. A load is never followed by
    // a reader of its register (that read sees the old value on the console, which the optimised and
    // the raw lists model differently) but in the unaligned pair, whose LWR merges with the LWL in
    // flight; branches are never put in delay slots.
    std::vector<uint32_t> program() {
        // The loop aims for 16 to 63 words. An idiom or a branch with its slot may run a little
        // past n, so the final BREAK is at index n or later.
        uint32_t n = 16 + below(48);
        std::vector<uint32_t> w;
        uint32_t pending_load = 0; // register a load just wrote (0: none)
        while (w.size() < n) {
            uint32_t kind = below(20);
            uint32_t c;
            uint32_t loaded = 0;
            bool is_branch = false;
            if (kind < 8) {
                c = alu();
            } else if (kind < 10) {
                c = muldiv();
            } else if (kind < 13) {
                c = load(&loaded);
            } else if (kind < 15) {
                c = store();
            } else if (kind < 17 && w.size() + 3 < n) {
                // Keeps targets between the word after the slot and index n. With 10 words written
                // and n = 20, span is 9, the offset is 1 to 9 and the target index 12 to 20. Since
                // branches only go forward, the program always reaches its BREAK.
                uint32_t span = n - static_cast<uint32_t>(w.size()) - 1;
                c = branch(static_cast<int32_t>(1 + below(span)));
                is_branch = true;
            } else if (kind < 18) {
                // A sign extension idiom, a LUI pair or an unaligned pair.
                if (pending_load || (!w.empty() && has_delay_slot(w.back()))) w.push_back(nop());
                // d and s may turn out to be the same register, which gives the in-place variants
                // of the idioms.
                uint32_t d = reg(), s = reg();
                switch (below(4)) {
                case 0:
                    w.push_back(sll(d, s, 16));
                    // The target is drawn anew, so the temporary d is sometimes overwritten here
                    // and sometimes left alive, which decides whether the sll may be removed.
                    c = sra(reg(), d, 16);
                    break;
                case 1:
                    w.push_back(lbu(s, static_cast<int32_t>(below(256)), a0));
                    w.push_back(nop());
                    w.push_back(sll(s, s, 24));
                    c = sra(d, s, 24);
                    break;
                case 2:
                    w.push_back(lui(d, below(0x10000)));
                    c = below(2) ? ori(d, d, below(0x10000))
                                 : addiu(d, d, static_cast<int32_t>(below(0x8000)));
                    break;
                default: {
                    // off is at most 239, so the LWL at off + 3 reaches 242 and the pair stays in
                    // the data window. The offset is often unaligned, so the two loads then touch
                    // different words.
                    int32_t off = static_cast<int32_t>(below(60)) * 4 + static_cast<int32_t>(below(4));
                    w.push_back(lwl(d, off + 3, a0));
                    c = lwr(d, off, a0);
                    loaded = d;
                    break;
                }
                }
            } else {
                c = nop();
            }
            // Draws again instead of inserting a nop. Idiom words already pushed stay in the list,
            // and pending_load keeps its value, so the next candidate has to pass the same test.
            if (pending_load && (opcode_read_mask(c) & (1ull << pending_load))) continue;
            if (pending_load && !w.empty() && has_delay_slot(w.back()) && is_branch) continue;
            if (!w.empty() && has_delay_slot(w.back()) && (is_branch || has_delay_slot(c))) continue;
            w.push_back(c);
            pending_load = loaded;
            // The slot is chosen here rather than by the next loop pass, so a branch is never left
            // without one. An alu() word may write a register the branch compares, which exercises
            // the refusal to switch slots.
            if (is_branch) {
                // Its delay slot: anything but a branch or a load.
                uint32_t ds = below(2) ? alu() : store();
                if (pending_load && (opcode_read_mask(ds) & (1ull << pending_load))) ds = nop();
                w.push_back(ds);
                pending_load = 0;
            }
        }
        w.push_back(break_());
        w.push_back(nop());
        return w;
    }
};

// What a run leaves behind for comparison: the final PC, the exit flags, 34 registers with LO at
// 32 and HI at 33, and the data window.
struct Outcome {
    uint32_t pc = 0, flags = 0;
    std::vector<uint32_t> gpr;
    std::vector<uint8_t> data;
};

// Gives both machines identical starting state for a seed. The seed is changed before use so that
// register and memory contents do not repeat the random stream that produced the program.
void init_machine(TestMachine& m, uint32_t seed, const std::vector<uint32_t>& code) {
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    // Starts at 1 because r0 must stay zero, and runs to 33 to fill LO and HI too. a0 is then set
    // to the data base, which has to happen after this loop or it would be overwritten.
    for (uint32_t r = 1; r < 34; ++r)
        m.gpr(r) = rng();
    m.gpr(a0) = kData;
    // Other code follows the program, as code follows a BREAK in a real block: the scan runs into it.
    std::memset(m.host(kBase), 0, 0x4000);
    // Uses its own generator, so its draws do not affect the data bytes filled in below.
    Generator filler(seed ^ 0x5bd1e995u);
    m.load(kBase + 4 * static_cast<uint32_t>(code.size()), filler.program());
    for (uint32_t i = 0; i < 256; ++i)
        *m.host(kData + i) = static_cast<uint8_t>(rng());
    m.load(kBase, code);
}

Outcome capture(TestMachine& m, uint32_t pc) {
    Outcome o;
    o.pc = pc;
    o.flags = recomp_exit_flags(m.state);
    o.gpr.assign(m.state->regs.gpr, m.state->regs.gpr + 34);
    o.data.assign(m.host(kData), m.host(kData) + 256);
    return o;
}

// The reference run: each block is scanned, interpreted and freed without passing through
// recomp_optimize. Interpreting returns the PC at which the next block is scanned.
Outcome run_raw(TestMachine& m, uint32_t seed, const std::vector<uint32_t>& code) {
    init_machine(m, seed, code);
    uint32_t pc = kBase;
    m.state->exit_flags = 0;
    // The limit stops a run that never sets an exit flag. Such a run, or one whose scan fails,
    // returns without the BREAK flag and is caught by the first assertion of the property test.
    for (int blocks = 0; blocks < 64 && !m.state->exit_flags; ++blocks) {
        int error = 0;
        block* blk = recomp_scan_block(m.state, pc, &error);
        if (!blk) break;
        pc = recomp_emulate_block(m.state, blk, pc);
        recomp_free_block(m.state, blk);
    }
    return capture(m, pc);
}

Outcome run_optimised(TestMachine& m, uint32_t seed, const std::vector<uint32_t>& code) {
    // Programs of successive seeds share the address kBase, so blocks cached for the previous seed
    // must go before the new code is loaded. Otherwise the old program would run again.
    recomp_free_all_blocks(m.state->block_cache);
    recomp_invalidate_all(m.state);
    init_machine(m, seed, code);
    uint32_t pc = m.run(kBase);
    return capture(m, pc);
}

// Runs 400 generated programs on two machines and requires the same final state. Both machines are
// reused across seeds, which is why each run starts by setting registers, code and data anew.
TEST(Optimizer, OptimisedListsInterpretLikeRawOnes) {
    TestMachine raw_machine, opt_machine;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        Generator gen(seed);
        std::vector<uint32_t> code = gen.program();
        Outcome raw = run_raw(raw_machine, seed, code);
        Outcome opt = run_optimised(opt_machine, seed, code);
        // Checked first, so that two runs which both failed to reach the BREAK cannot pass just by
        // agreeing with each other.
        ASSERT_EQ(raw.flags, RECOMP_EXIT_BREAK) << "seed " << seed;
        ASSERT_EQ(opt.pc, raw.pc) << "seed " << seed;
        ASSERT_EQ(opt.flags, raw.flags) << "seed " << seed;
        for (uint32_t r = 0; r < 34; ++r)
            ASSERT_EQ(opt.gpr[r], raw.gpr[r]) << "seed " << seed << " register " << r;
        ASSERT_EQ(opt.data, raw.data) << "seed " << seed;
    }
}

} // namespace optimizer_cases
