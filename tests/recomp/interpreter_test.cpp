// The interpreter against hand-built guest code: ALU, shifts, multiply and divide edges, branches and
// their delay slots, loads and stores of every width, unaligned pairs, COP0 and COP2 moves, exits.
#include "recomp_test_util.h"

#include "recomp/memory-access.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <string>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace interpreter_cases {


// Runs hand-encoded MIPS words on a TestMachine and compares what they leave behind: registers,
// guest memory, exit flags, the next pc and cycle counts. Program rows and several of the tests go
// through run_program, which appends a BREAK so that execution ends. Tests about where and why
// execution stops load their words themselves and call m.run, or recomp_interpret_block when the
// result of a single block matters. Registers and memory are seeded before the run, and no machine
// outlives its test.
struct Program {
    const char* name;
    // Registers left out are counted on to start at 0: the backward loop adds to t0 and t1 without
    // seeding them.
    std::map<uint32_t, uint32_t> init;     // registers before
    std::vector<uint32_t> code;            // ends at a BREAK appended by the runner
    std::map<uint32_t, uint32_t> expected; // registers after
};

// Works on a copy of the code, adds BREAK and a nop, loads it all at base and returns the pc that
// m.run reports. The appended BREAK sits at word code.size(), so a row may jump to it by address.
uint32_t run_program(TestMachine& m, const std::vector<uint32_t>& code, uint32_t base = kBase) {
    std::vector<uint32_t> words = code;
    words.push_back(break_());
    words.push_back(nop());
    m.load(base, words);
    return m.run(base);
}

TEST(Interpreter, ProgramsReachExpectedRegisters) {
    // Branch offsets count words from the delay slot, so bgtz(a0, -3) at word 2 lands on word 0;
    // five passes adding 3 give t0 = 15. Shifts by register use the low five bits (33 shifts by
    // 1). addi and add wrap on signed overflow here and the run goes on. Division by zero has a
    // set result: LO is -1 for 7 and 1 for -7, and HI keeps the dividend. j(kBase + 32) lands on
    // word 8, the BREAK that run_program appends.
    const Program programs[] = {
        {"immediate alu",
         {{t0, 0x7fffffff}},
         {addi(t1, t0, 1), addiu(t2, zero, -1), slti(t3, t2, 0), sltiu(t4, zero, -1), andi(t5, t2, 0x8001),
          ori(t6, zero, 0x8000), xori(t7, t2, 0xffff), lui(s0, 0x8001)},
         {{t1, 0x80000000},
          {t2, 0xffffffff},
          {t3, 1},
          {t4, 1},
          {t5, 0x8001},
          {t6, 0x8000},
          {t7, 0xffff0000},
          {s0, 0x80010000}}},
        {"register alu",
         {{a0, 0x80000000}, {a1, 0xffffffff}, {a2, 5}},
         {add(t0, a0, a1), sub(t1, a0, a2), and_(t2, a1, a2), or_(t3, a0, a2), xor_(t4, a1, a2),
          nor(t5, a0, a2), slt(t6, a0, a2), sltu(t7, a0, a2), addu(zero, a1, a1)},
         {{t0, 0x7fffffff},
          {t1, 0x7ffffffb},
          {t2, 5},
          {t3, 0x80000005},
          {t4, 0xfffffffa},
          {t5, 0x7ffffffa},
          {t6, 1},
          {t7, 0},
          {zero, 0}}},
        {"shifts",
         {{a0, 0x80000010}, {a1, 33}},
         {sll(t0, a0, 4), srl(t1, a0, 4), sra(t2, a0, 4), sllv(t3, a0, a1), srlv(t4, a0, a1),
          srav(t5, a0, a1)},
         {{t0, 0x00000100},
          {t1, 0x08000001},
          {t2, 0xf8000001},
          {t3, 0x00000020},
          {t4, 0x40000008},
          {t5, 0xc0000008}}},
        {"multiply",
         {{a0, 0xfffffffe}, {a1, 3}, {a2, 0x80000000}},
         {mult(a0, a1), mflo(t0), mfhi(t1), multu(a0, a1), mflo(t2), mfhi(t3), mult(a2, a2), mfhi(t4),
          mthi(a1), mtlo(a0), mfhi(t5), mflo(t6)},
         {{t0, 0xfffffffa},
          {t1, 0xffffffff},
          {t2, 0xfffffffa},
          {t3, 2},
          {t4, 0x40000000},
          {t5, 3},
          {t6, 0xfffffffe}}},
        {"divide edges",
         {{a0, 7}, {a1, 0xfffffffe}, {a2, 0}, {a3, 0xfffffff9}, {s0, 0x80000000}, {s1, 0xffffffff}},
         {div(a0, a1), mflo(t0), mfhi(t1), div(a0, a2), mflo(t2), mfhi(t3), div(a3, a2), mflo(t4), mfhi(t5),
          div(s0, s1), mflo(t6), mfhi(t7), divu(a0, a2), mflo(s2), mfhi(s3)},
         {{t0, 0xfffffffd},
          {t1, 1},
          {t2, 0xffffffff},
          {t3, 7},
          {t4, 1},
          {t5, 0xfffffff9},
          {t6, 0x80000000},
          {t7, 0},
          {s2, 0xffffffff},
          {s3, 7}}},
        {"taken branch runs its delay slot",
         {{a0, 1}, {a1, 1}},
         {beq(a0, a1, 2), addiu(t0, zero, 1), addiu(t1, zero, 1), addiu(t2, zero, 1)},
         {{t0, 1}, {t1, 0}, {t2, 1}}},
        {"untaken branch runs its delay slot once",
         {{a0, 1}},
         {bne(a0, a0, 2), addiu(t0, t0, 1), addiu(t1, zero, 1), addiu(t2, zero, 1)},
         {{t0, 1}, {t1, 1}, {t2, 1}}},
        {"bltzal links when not taken",
         {{a0, 5}},
         {bltzal(a0, 2), nop(), addiu(t0, zero, 1)},
         {{ra, kBase + 8}, {t0, 1}}},
        {"backward loop",
         {{a0, 5}},
         {addiu(t0, t0, 3), addiu(a0, a0, -1), bgtz(a0, -3), addiu(t1, t1, 1)},
         {{t0, 15}, {a0, 0}, {t1, 5}}},
        {"jal and jr return",
         {},
         {jal(kBase + 16), addiu(t0, zero, 1), addiu(t1, zero, 2), j(kBase + 32), nop(), jr(ra),
          addiu(t2, zero, 3), nop()},
         {{t0, 1}, {t1, 2}, {t2, 3}, {ra, kBase + 8}}},
        {"jalr links rd",
         {{a0, kBase + 16}},
         {jalr(s0, a0), nop(), addiu(t0, zero, 9), nop(), addiu(t1, zero, 7)},
         {{s0, kBase + 8}, {t0, 0}, {t1, 7}}},
        {"blez and bgez on zero",
         {},
         {blez(zero, 2), nop(), addiu(t0, zero, 1), bgez(zero, 2), nop(), addiu(t1, zero, 1), bltz(zero, 2),
          nop(), addiu(t2, zero, 1)},
         {{t0, 0}, {t1, 0}, {t2, 1}}},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        TestMachine m;
        for (auto [reg, value] : p.init)
            m.gpr(reg) = value;
        run_program(m, p.code);
        // Shows that the program got as far as a BREAK; a run that stopped early could still match
        // on registers written before the stop.
        EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_BREAK);
        for (auto [reg, value] : p.expected)
            EXPECT_EQ(m.gpr(reg), value) << "register " << reg;
    }
}

TEST(Interpreter, LoadsAndStoresOfEveryWidth) {
    TestMachine m;
    m.gpr(a0) = 0x80100000;
    m.write32(0x80100000, 0x8081f2f3);
    // Guest memory is little-endian: the word 0x8081f2f3 lies as f3 f2 81 80, so lb at 0 sees 0xf3
    // and sign-extends it to 0xfffffff3, lbu at 3 sees 0x80, and lh at 2 sees 0x8081.
    run_program(m, {lb(t0, 0, a0), lbu(t1, 3, a0), lh(t2, 2, a0), lhu(t3, 0, a0), lw(t4, 0, a0),
                    addiu(t5, zero, 0x1234), sb(t5, 0x10, a0), sh(t5, 0x12, a0), sw(t4, 0x14, a0),
                    lb(zero, 0, a0)});
    EXPECT_EQ(m.gpr(t0), 0xfffffff3u);
    EXPECT_EQ(m.gpr(t1), 0x80u);
    EXPECT_EQ(m.gpr(t2), 0xffff8081u);
    EXPECT_EQ(m.gpr(t3), 0xf2f3u);
    EXPECT_EQ(m.gpr(t4), 0x8081f2f3u);
    EXPECT_EQ(m.gpr(zero), 0u);
    // sb put 0x34 at offset 0x10 and sh put 0x1234 at 0x12; the byte at 0x11 was not written and
    // keeps its initial 0.
    EXPECT_EQ(m.read32(0x80100010), 0x12340034u);
    EXPECT_EQ(m.read32(0x80100014), 0x8081f2f3u);
}

TEST(Interpreter, UnalignedPairsAtEveryOffset) {
    // Memory holds bytes 00 11 22 33 44 55 66 77 at 0x80100000.
    for (uint32_t off = 0; off < 4; ++off) {
        SCOPED_TRACE(off);
        TestMachine m;
        m.gpr(a0) = 0x80100000 + off;
        m.write32(0x80100000, 0x33221100);
        m.write32(0x80100004, 0x77665544);
        // The 0xaa filler marks the bytes a partial load leaves alone.
        m.gpr(t0) = 0xaaaaaaaa;
        m.gpr(t1) = 0xaaaaaaaa;
        m.gpr(t2) = 0xaaaaaaaa;
        m.gpr(s0) = 0xdeadbeef;
        // t0 gets both halves, t1 only the LWL and t2 only the LWR. In a pair, LWL is given the
        // address of the word's last byte (offset 3) and LWR that of its first; SWL and SWR split
        // s0 in the same way, from 0x80100020 + off on.
        run_program(m, {lwl(t0, 3, a0), lwr(t0, 0, a0), lwl(t1, 0, a0), lwr(t2, 0, a0), swl(s0, 0x23, a0),
                        swr(s0, 0x20, a0)});
        // Byte b of the result comes from memory byte off + b, whose value is (off + b) * 0x11:
        // for off = 1 the word is 0x44332211.
        uint32_t expected_word = 0;
        for (uint32_t b = 0; b < 4; ++b)
            expected_word |= ((off + b) * 0x11u) << (8 * b);
        EXPECT_EQ(m.gpr(t0), expected_word);
        // LWL alone at byte offset k fills the top k+1 bytes; LWR alone fills the low 4-k bytes.
        uint32_t lwl_mask = 0xffffffffu << (24 - 8 * off);
        uint32_t aligned = 0x33221100;
        // For off = 1 the mask is 0xffff0000 and t1 becomes 0x1100aaaa.
        EXPECT_EQ(m.gpr(t1), (0xaaaaaaaa & ~lwl_mask) | (aligned << (24 - 8 * off)));
        // Offset 0 replaces the whole register; the condition also avoids a shift by 32, which C++
        // leaves undefined. For off = 1 the top byte stays and t2 becomes 0xaa332211.
        uint32_t lwr_keep = off ? 0xffffffffu << (32 - 8 * off) : 0;
        EXPECT_EQ(m.gpr(t2), (0xaaaaaaaa & lwr_keep) | (aligned >> (8 * off)));
        uint32_t stored;
        std::memcpy(&stored, m.host(0x80100020 + off), 4);
        EXPECT_EQ(stored, 0xdeadbeefu);
    }
}

// The branch decision on the current registers (t0 = 0, t1 = -1, t2 = 5): jumps are taken, conditional
// branches as their comparison says, and any other word is not taken (and goes on at pc + 8).
TEST(Interpreter, BranchDecisionOnTheCurrentRegisters) {
    struct Case {
        const char* name;
        uint32_t word;
        bool taken;
        uint32_t target; // from pc kBase
    };
    // A branch offset of 3 counts from the delay slot: kBase + 4 + 12 = kBase + 16. Register jumps
    // report t2 as it stands, here 5, though that is not a word address. bltzal on 0 and bgezal on
    // -1 are the not-taken sides of the linking branches.
    const Case cases[] = {
        {"jr", jr(t2), true, 5},
        {"jalr", jalr(ra, t2), true, 5},
        {"j", j(kBase + 0x40), true, kBase + 0x40},
        {"jal", jal(kBase + 0x40), true, kBase + 0x40},
        {"beq equal", beq(t0, zero, 3), true, kBase + 16},
        {"beq differ", beq(t0, t1, 3), false, kBase + 8},
        {"bne", bne(t0, t1, 3), true, kBase + 16},
        {"blez 0", blez(t0, 3), true, kBase + 16},
        {"blez 5", blez(t2, 3), false, kBase + 8},
        {"bgtz 5", bgtz(t2, 3), true, kBase + 16},
        {"bltz -1", bltz(t1, 3), true, kBase + 16},
        {"bgez 0", bgez(t0, 3), true, kBase + 16},
        {"bltzal 0", bltzal(t0, 3), false, kBase + 8},
        {"bgezal -1", bgezal(t1, 3), false, kBase + 8},
        {"addu", addu(t0, t2, t2), false, kBase + 8},
        {"syscall", syscall_(), false, kBase + 8},
        {"addiu", addiu(t0, t2, 1), false, kBase + 8},
    };
    TestMachine m;
    m.gpr(t0) = 0;
    m.gpr(t1) = 0xffffffffu;
    m.gpr(t2) = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recomp_branch_is_taken(m.state, c.word), c.taken);
        EXPECT_EQ(recomp_branch_target(m.state, c.word, kBase), c.target);
    }
}

TEST(Interpreter, SyscallInTakenDelaySlotReportsItsOwnPc) {
    TestMachine m;
    // The branch would go to kBase + 20; the reported pc must be neither that nor the branch at
    // kBase, but the slot at kBase + 4.
    m.load(kBase, {beq(zero, zero, 4), syscall_(), nop()});
    uint32_t pc = m.run(kBase);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SYSCALL | RECOMP_EXIT_IN_DELAY_SLOT);
    EXPECT_EQ(pc, kBase + 4);
}

TEST(Interpreter, BreakEndsBlockAtItsPc) {
    TestMachine m;
    m.load(kBase, {addiu(t0, zero, 1), break_(7), addiu(t1, zero, 1)});
    EXPECT_EQ(m.run(kBase), kBase + 4);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t1), 0u);
}

TEST(Interpreter, UnknownOpcodeStopsAtIt) {
    TestMachine m;
    m.load(kBase, {addiu(t0, zero, 1), 0x4c000000 /* COP3 */, addiu(t1, zero, 1)});
    EXPECT_EQ(m.run(kBase), kBase + 4);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_UNKNOWN_OP);
}

TEST(Interpreter, RfeReturningAfterGteOperationResumesAtIt) {
    TestMachine m;
    const uint32_t epc = 0x80020000;
    m.load(epc, {cop2(0x0180001), addiu(t0, zero, 1), break_()});
    m.state->regs.cp0[14] = epc;
    m.state->regs.cp0[12] = 0x3c; // previous and old KU/IE pairs to pop
    // The handler returns to epc + 4, past the cop2 word at EPC. Execution is expected to begin at
    // EPC instead, which the single entry in cop2_ops shows; resuming at epc + 4 would leave that
    // list empty.
    m.gpr(k0) = epc + 4;
    m.load(kBase, {jr(k0), rfe()});
    m.run(kBase);
    ASSERT_EQ(m.cop2_ops.size(), 1u);
    EXPECT_EQ(m.cop2_ops[0], cop2(0x0180001));
    // RFE copies bits 5 to 2 into bits 3 to 0 and leaves bits 5 and 4: 0x3c becomes 0x3f.
    EXPECT_EQ(m.state->regs.cp0[12], 0x3fu);
    EXPECT_EQ(m.gpr(t0), 1u);
}

TEST(Interpreter, LoadInDelaySlotIsNotSeenByTargetInstruction) {
    TestMachine m;
    m.gpr(a0) = 0x80100000;
    m.write32(0x80100000, 100);
    m.gpr(t0) = 5;
    const uint32_t target = kBase + 0x40;
    // The first addu still reads the old t0 (5 + 5 = 10); the loaded 100 shows from the second one
    // on (200).
    m.load(target, {addu(t1, t0, t0), addu(t2, t0, t0), break_()});
    m.load(kBase, {j(target), lw(t0, 0, a0)});
    m.run(kBase);
    EXPECT_EQ(m.gpr(t1), 10u);
    EXPECT_EQ(m.gpr(t2), 200u);
    EXPECT_EQ(m.gpr(t0), 100u);
}

TEST(Interpreter, JumpInDelaySlotOfJump) {
    // jal f with jal g in its delay slot: the first instruction of f runs, then g is entered, and the
    // return address is that of the second jal.
    TestMachine m;
    const uint32_t f = kBase + 0x100, g = kBase + 0x200;
    m.load(f, {addiu(t0, zero, 1), addiu(t1, zero, 1)});
    m.load(g, {addiu(t2, zero, 1), break_()});
    // The jal to g sits at kBase + 4, so it links kBase + 12 over the kBase + 8 written by the
    // first jal.
    m.load(kBase, {jal(f), jal(g), nop()});
    m.run(kBase);
    EXPECT_EQ(m.gpr(t0), 1u);
    EXPECT_EQ(m.gpr(t1), 0u);
    EXPECT_EQ(m.gpr(t2), 1u);
    EXPECT_EQ(m.gpr(ra), kBase + 12);
}

TEST(Interpreter, StatusWriteEndsBlockAfterIt) {
    TestMachine m;
    m.gpr(t0) = 0x401;
    // Cause bit 8 is pending while the new status enables bit 10, so no enabled interrupt is
    // waiting; the block must still end after the MTC0 with the check flag.
    m.state->regs.cp0[13] = 0x100;
    m.load(kBase, {mtc0(t0, 12), addiu(t1, zero, 1)});
    recomp_interpreter_result r = recomp_interpret_block(m.state, kBase);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.next_pc, kBase + 4);
    EXPECT_EQ(r.exit_flags, RECOMP_EXIT_CHECK_INTERRUPT);
    EXPECT_EQ(r.cycles, 2u);
    EXPECT_EQ(m.gpr(t1), 0u);
}

TEST(Interpreter, CyclesChargeEachInstructionOnce) {
    TestMachine m;
    m.gpr(a0) = 3;
    // Three loop iterations of two instructions plus the branch's delay slot, then two more.
    m.load(kBase, {addiu(a0, a0, -1), bgtz(a0, -2), nop(), addiu(t0, zero, 1), break_()});
    uint32_t before = recomp_current_cycle_count(m.state);
    m.run(kBase);
    // Nine instructions in the loop (addiu, bgtz and nop, three times), then addiu and BREAK: 11
    // at 2 cycles each give 22, with the BREAK charged as well.
    EXPECT_EQ(recomp_current_cycle_count(m.state) - before, 2u * (3 * 3 + 2));
}

TEST(Interpreter, Cop2MovesApplyRegisterQuirks) {
    TestMachine m;
    m.gpr(a0) = 0x80100000;
    m.write32(0x80100000, 0x00018000);
    m.gpr(t0) = 0x00008001;
    m.gpr(t1) = 0x7fff; // IRGB: r=31 g=31 b=31
    m.gpr(t2) = 0;      // LZCS 0 -> LZCR 32
    m.gpr(t3) = 0x12345678;
    m.gpr(t4) = 0x00002000; // FLAG bit 13 sets bit 31
    m.gpr(s0) = 0x11;
    m.gpr(s1) = 0x22;
    m.gpr(s2) = 0x33;
    // Order matters: each read follows the write it checks. Register 1 comes back sign-extended
    // from 16 bits and register 7 zero-extended, which t0 shows by having bit 15 set. The three
    // writes to register 15 push into 12, 13 and 14, and reading 15 gives the newest.
    run_program(m,
                {mtc2(t0, 1), mfc2(v0, 1), mtc2(t0, 7), mfc2(v1, 7), mtc2(t1, 28), mfc2(a1, 28), mfc2(a2, 9),
                 mtc2(t2, 30), mfc2(a3, 31), ctc2(t3, 4), cfc2(t5, 4), ctc2(t4, 31), cfc2(t6, 31),
                 mtc2(s0, 15), mtc2(s1, 15), mtc2(s2, 15), mfc2(t7, 15), lwc2(8, 0, a0), swc2(8, 4, a0)});
    EXPECT_EQ(m.gpr(v0), 0xffff8001u);
    EXPECT_EQ(m.gpr(v1), 0x8001u);
    EXPECT_EQ(m.gpr(a1), 0x7fffu);
    // Writing register 28 also sets register 9 from the low five bits: 31 * 0x80 = 0xf80.
    EXPECT_EQ(m.gpr(a2), 0xf80u);
    EXPECT_EQ(m.gpr(a3), 32u);
    EXPECT_EQ(m.gpr(t5), 0x5678u);
    EXPECT_EQ(m.state->regs.cp2c[4], 0x5678u); // the upper half was 0 and stays so
    EXPECT_EQ(m.gpr(t6), 0x80002000u);
    EXPECT_EQ(m.state->regs.cp2d[12], 0x11u);
    EXPECT_EQ(m.state->regs.cp2d[13], 0x22u);
    EXPECT_EQ(m.state->regs.cp2d[14], 0x33u);
    EXPECT_EQ(m.gpr(t7), 0x33u);
    // LWC2 writes IR0 (register 8) and SWC2 reads it back sign-extended from 16 bits.
    EXPECT_EQ(m.state->regs.cp2d[8], 0x00018000u);
    EXPECT_EQ(m.read32(0x80100004), 0xffff8000u);
    // Moves through the coprocessor routines report the value; LWC2 and SWC2 through memory do not.
    EXPECT_EQ(m.cop2_transfers.size(), 17u);
}

// Runs a long straight block on a thread with a small stack: the dispatch loop must not grow the
// stack per instruction.
TEST(Interpreter, LongBlockRunsOnSmallStack) {
    TestMachine m;
    // More instructions than one block may hold, so the scan has to stop at RECOMP_BLOCK_MAX_OPS
    // with 100 additions left.
    std::vector<uint32_t> code(RECOMP_BLOCK_MAX_OPS + 100, addiu(t0, t0, 1));
    code.push_back(break_());
    m.load(kBase, code);

    // pthread_create passes a single pointer, so the machine and the result travel in one struct,
    // which is read only after the join.
    struct Args {
        TestMachine* m;
        recomp_interpreter_result r;
    } args{&m, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Args*>(p);
                      a->r = recomp_interpret_block(a->m->state, kBase);
                      return nullptr;
                  },
                  &args),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    // The scan cap ends the first block with a fall-through exit.
    EXPECT_TRUE(args.r.ran);
    EXPECT_EQ(args.r.exit_flags, 0u);
    EXPECT_EQ(args.r.next_pc, kBase + 4 * RECOMP_BLOCK_MAX_OPS);
    EXPECT_EQ(m.gpr(t0), RECOMP_BLOCK_MAX_OPS);
    EXPECT_EQ(args.r.cycles, 2u * RECOMP_BLOCK_MAX_OPS);
    m.run(args.r.next_pc);
    EXPECT_EQ(m.gpr(t0), RECOMP_BLOCK_MAX_OPS + 100);
}

TEST(Interpreter, BlockScanStopsAtEndOfItsRegion) {
    // Straight-line code running into the end of the BIOS: the block ends at the last word.
    TestMachine m;
    const uint32_t last = 0xbfc00000 + TestMachine::kBiosSize - 8;
    m.load(last, {addiu(t0, zero, 1), addiu(t1, zero, 1)});
    recomp_interpreter_result r = recomp_interpret_block(m.state, last);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.next_pc, last + 8);
    EXPECT_EQ(m.gpr(t1), 1u);
    // A branch as the very last word has no delay slot inside the region: unfetchable. (The BIOS is
    // not written by the guest, so its blocks are dropped here by hand.)
    m.load(last, {addiu(t0, zero, 2), beq(zero, zero, -2)});
    recomp_invalidate_all(m.state);
    r = recomp_interpret_block(m.state, last);
    EXPECT_EQ(r.next_pc, last + 4);
    EXPECT_EQ(m.gpr(t0), 2u);
    r = recomp_interpret_block(m.state, last + 4);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.exit_flags, RECOMP_EXIT_SEGFAULT);
    EXPECT_EQ(m.state->stats.last_fallback.reason, RECOMP_FALLBACK_UNSAFE_FETCH);
}

} // namespace interpreter_cases
