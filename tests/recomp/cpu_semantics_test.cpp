// Guest words whose results the console fixes and that the optimiser's rewrites once changed: copies
// through a shift by 0, sign extensions of loaded bytes, load delays (readers, writers, branches and
// jumps right after a load, loads in delay slots), and branches in the delay slot of a taken branch.
// Every case runs interpreted, compiled, and compiled with a block-boundary callback (no local
// branches, as the machine's executor runs it), and must end with the console's registers.
#include "mips_disasm.h"
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {


using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> code; // address, words
    Pairs regs;                                                   // register, value before
    Pairs memory;                                                 // address, word before
    Pairs want;                                                   // register, value after
    Pairs want_memory;                                            // address, word after
    uint32_t end;                                                 // the pc of the break reached
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

enum class Mode { interpreted, compiled, compiled_with_boundary };

const char* mode_name(Mode m) {
    switch (m) {
    case Mode::interpreted:
        return "interpreted";
    case Mode::compiled:
        return "compiled";
    default:
        return "compiled with a block-boundary callback";
    }
}

int continue_always(recomp_state*, uint32_t, uint32_t*, void*) {
    return 0;
}

void run_case(const Case& c, Mode mode) {
    SCOPED_TRACE(mode_name(mode));
    TestMachine m;
    if (mode == Mode::compiled_with_boundary) {
        m.ops.block_boundary = continue_always;
        recomp_destroy(m.state);
        m.state = recomp_init("zentrix", m.maps, 9, &m.ops);
        ASSERT_NE(m.state, nullptr);
    }
    std::string listing;
    for (const auto& [addr, words] : c.code) {
        m.load(addr, words);
        listing += mips_listing(words, addr);
    }
    SCOPED_TRACE(listing);
    for (const auto& [reg, value] : c.regs)
        m.gpr(reg) = value;
    for (const auto& [addr, value] : c.memory)
        m.write32(addr, value);

    uint32_t pc = mode == Mode::interpreted
                      ? m.run(kBase)
                      : recomp_execute(m.state, kBase, recomp_current_cycle_count(m.state) + 100000);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(pc, c.end) << std::hex << "0x" << pc;
    for (const auto& [reg, value] : c.want)
        EXPECT_EQ(m.gpr(reg), value) << mips_reg(reg) << std::hex << ": 0x" << m.gpr(reg) << ", want 0x"
                                     << value;
    for (const auto& [addr, value] : c.want_memory)
        EXPECT_EQ(m.read32(addr), value) << std::hex << "word at 0x" << addr;
}

class CpuSemantics : public testing::TestWithParam<Case> {};

TEST_P(CpuSemantics, EndsWithTheConsolesRegisters) {
    for (Mode mode : {Mode::interpreted, Mode::compiled, Mode::compiled_with_boundary})
        run_case(GetParam(), mode);
}

const Case kCases[] = {
    // ---- A shift by 0 copies its source.
    {"SllByZeroCopiesBeforeTheSourceChanges",
     {{kBase, {lui(t1, 0x8010), sll(at, t1, 0), lui(t1, 0), break_()}}},
     {},
     {},
     {{at, 0x80100000}, {t1, 0}},
     {},
     kBase + 12},
    {"SllByZeroBetweenALuiAndTheAddThatCompletesIt",
     {{kBase, {ori(t0, zero, 0xef), lui(t0, 0x00ef), sll(at, t0, 0), addiu(t0, t0, 1), break_()}}},
     {},
     {},
     {{at, 0x00ef0000}, {t0, 0x00ef0001}},
     {},
     kBase + 16},
    {"SllByZeroAfterALoadCopiesTheOldValue",
     {{kBase, {lw(t1, 0, s0), sll(at, t1, 0), break_()}}},
     {{t1, 0x00ef0000}, {s0, kData}},
     {{kData, 0xef}},
     {{at, 0x00ef0000}, {t1, 0xef}},
     {},
     kBase + 8},

    // ---- Sign extension by shifts after an unsigned load.
    {"LhuKeptZeroExtendedWhenReadAfterTheShifts",
     {{kBase, {lhu(t0, 0, s0), nop(), sll(t1, t0, 16), sra(t1, t1, 16), or_(v0, t0, zero), break_()}}},
     {{s0, kData}},
     {{kData, 0x0000c358}},
     {{t0, 0x0000c358}, {t1, 0xffffc358}, {v0, 0x0000c358}},
     {},
     kBase + 20},
    {"LbuKeptZeroExtendedWhenTheShiftsUseAnotherRegister",
     {{kBase,
       {lbu(t0, 0, s0), nop(), sll(t1, t0, 24), sra(t2, t1, 24), addiu(t1, zero, 0), addu(v0, t0, zero),
        break_()}}},
     {{s0, kData}},
     {{kData, 0x000000a5}},
     {{t0, 0xa5}, {t1, 0}, {t2, 0xffffffa5}, {v0, 0xa5}},
     {},
     kBase + 24},
    {"LhuSignExtendedInPlace",
     {{kBase, {lhu(t0, 0, s0), nop(), sll(t0, t0, 16), sra(t0, t0, 16), break_()}}},
     {{s0, kData}},
     {{kData, 0x0000c358}},
     {{t0, 0xffffc358}},
     {},
     kBase + 16},

    // ---- The instruction after a load sees the old value; its own write wins.
    {"ReaderThatWritesTheLoadedRegisterWins",
     {{kBase, {lw(t0, 0, s0), addu(t0, t0, t0), break_()}}},
     {{t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 6}},
     {},
     kBase + 8},
    {"ReaderThatWritesTheLoadsBase",
     {{kBase, {lw(t0, 0, s0), addu(s0, t0, zero), break_()}}},
     {{t0, 7}, {s0, kData}},
     {{kData, 100}},
     {{s0, 7}, {t0, 100}},
     {},
     kBase + 8},
    {"LwlBasedOnTheLoadedRegisterUsesTheOldBase",
     {{kBase, {lw(t0, 0, s0), lwl(t1, 3, t0), break_()}}},
     {{t0, kData + 0x100}, {t1, 0x11223344}, {s0, kData}},
     {{kData, kData + 0x200}, {kData + 0x100, 0xaabbccdd}, {kData + 0x200, 0x55667788}},
     {{t0, kData + 0x200}, {t1, 0xaabbccdd}},
     {},
     kBase + 8},
    {"LwlMergesWithTheLoadInFlight",
     {{kBase, {lw(t0, 0, s0), lwl(t0, 0x101, s0), break_()}}},
     {{t0, 0}, {s0, kData}},
     {{kData, 0x11223344}, {kData + 0x100, 0xaabbccdd}},
     {{t0, 0xccdd3344}},
     {},
     kBase + 8},
    {"StoreOfTheLoadedRegisterOverTheLoadedBytes",
     {{kBase, {lw(t0, 0, s0), sw(t0, 0, s0), break_()}}},
     {{t0, 0x1234}, {s0, kData}},
     {{kData, 0x5678}},
     {{t0, 0x5678}},
     {{kData, 0x1234}},
     kBase + 8},
    {"LoadBasedOnTheLoadedRegisterAndReadNext",
     {{kBase, {lw(t0, 0, s0), lw(t1, 0, t0), addu(v0, t1, zero), break_()}}},
     {{t0, kData + 0x100}, {t1, 0x99}, {s0, kData}},
     {{kData, kData + 0x200}, {kData + 0x100, 0x111}, {kData + 0x200, 0x222}},
     {{t0, kData + 0x200}, {t1, 0x111}, {v0, 0x99}},
     {},
     kBase + 12},
    {"BranchOnTheLoadedRegisterDecidesOnTheOldValueTaken",
     {{kBase, {lw(t0, 0, s0), beq(t0, zero, 2), nop(), addiu(v0, zero, 1), break_()}}},
     {{t0, 0}, {s0, kData}},
     {{kData, 5}},
     {{t0, 5}, {v0, 0}},
     {},
     kBase + 16},
    {"BranchOnTheLoadedRegisterDecidesOnTheOldValueNotTaken",
     {{kBase, {lw(t0, 0, s0), beq(t0, zero, 2), nop(), addiu(v0, zero, 1), break_()}}},
     {{t0, 5}, {s0, kData}},
     {{kData, 0}},
     {{t0, 0}, {v0, 1}},
     {},
     kBase + 16},
    {"JrOnTheLoadedRegisterGoesToTheOldAddress",
     {{kBase, {lw(t0, 0, s0), jr(t0), nop()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v0, zero, 2), break_()}}},
     {{t0, kBase + 0x100}, {s0, kData}},
     {{kData, kBase + 0x200}},
     {{t0, kBase + 0x200}, {v0, 1}},
     {},
     kBase + 0x104},

    // ---- Loads in delay slots: the next instruction executed sees the old value.
    {"LoadInATakenBranchsSlotReadAtTheTargetPcPlus8",
     {{kBase, {beq(a0, a1, 1), lw(t0, 0, s0), addu(v0, t0, zero), break_()}}},
     {{a0, 1}, {a1, 1}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},
    {"LoadInTheSlotOfABranchToPcPlus8",
     {{kBase, {bne(a0, a1, 1), lw(t0, 0, s0), addu(v0, t0, zero), break_()}}},
     {{a0, 1}, {a1, 2}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},
    {"LoadInANotTakenBranchsSlotReadAtPcPlus8",
     {{kBase, {beq(a0, a1, 4), lw(t0, 0, s0), addu(v0, t0, zero), break_(), nop(), break_()}}},
     {{a0, 1}, {a1, 2}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},

    // ---- A branch in the delay slot of a taken branch: one instruction at the first target, then the
    // second target.
    {"JumpWithJalInItsSlot",
     {{kBase, {j(kBase + 0x100), jal(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {addu(v0, ra, zero), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 7), break_()}}},
     {},
     {},
     {{v0, kBase + 12}, {ra, kBase + 12}, {v1, 7}},
     {},
     kBase + 0x204},
    {"BranchWithATakenBranchInItsSlot",
     {{kBase, {beq(zero, zero, 0x3f), bne(a0, a1, 0x7e), nop(), break_()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 2), break_()}}},
     {{a0, 1}, {a1, 2}},
     {},
     {{v0, 1}, {v1, 2}},
     {},
     kBase + 0x204},
    {"BranchWithANotTakenBranchInItsSlot",
     {{kBase, {beq(zero, zero, 0x3f), bne(a0, a1, 0x7e), nop(), break_()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 2), break_()}}},
     {{a0, 1}, {a1, 1}},
     {},
     {{v0, 1}, {v1, 0}},
     {},
     kBase + 0x104},
    // A branch at the first target runs as the second branch's delay slot: its own slot is the
    // instruction at the second target.
    {"BranchAtTheFirstTargetTaken",
     {{kBase, {beq(zero, zero, 0x3f), j(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {bne(a0, a1, 0x7f), break_(5)}},
      {kBase + 0x200, {addiu(v0, zero, 1), addiu(v1, zero, 2), break_()}},
      {kBase + 0x300, {addiu(t0, zero, 3), break_()}}},
     {{a0, 1}, {a1, 2}},
     {},
     {{v0, 1}, {v1, 0}, {t0, 3}},
     {},
     kBase + 0x304},
    {"BranchAtTheFirstTargetNotTaken",
     {{kBase, {beq(zero, zero, 0x3f), j(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {bne(a0, a1, 0x7f), break_(5)}},
      {kBase + 0x200, {addiu(v0, zero, 1), addiu(v1, zero, 2), break_()}},
      {kBase + 0x300, {addiu(t0, zero, 3), break_()}}},
     {{a0, 1}, {a1, 1}},
     {},
     {{v0, 1}, {v1, 2}, {t0, 0}},
     {},
     kBase + 0x208},
};

INSTANTIATE_TEST_SUITE_P(Cases, CpuSemantics, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(CpuSemanticsLimits, BranchReadingTheLoadInItsOwnSlotPollsUntilTheBudgetEnds) {
    // Each pass through the loop reads the value loaded in the slot of the pass before: the load-delay
    // handling nests once per pass, so it stops nesting after a few and the run ends at its budget.
    for (Mode mode : {Mode::interpreted, Mode::compiled}) {
        SCOPED_TRACE(mode_name(mode));
        TestMachine m;
        m.load(kBase, {bne(t0, zero, -1), lw(t0, 0, s0), break_()});
        m.write32(kData, 1);
        m.gpr(t0) = 1;
        m.gpr(s0) = kData;
        uint32_t before = recomp_current_cycle_count(m.state);
        uint32_t pc = mode == Mode::interpreted ? m.run(kBase, 20000)
                                                : recomp_execute(m.state, kBase, before + 20000);
        EXPECT_EQ(recomp_exit_flags(m.state), 0u);
        EXPECT_TRUE(pc == kBase || pc == kBase + 4) << std::hex << pc;
        EXPECT_GE(recomp_current_cycle_count(m.state) - before, 20000u);
        // Once the memory clears, the loop ends two passes later.
        m.write32(kData, 0);
        pc = mode == Mode::interpreted ? m.run(pc) : recomp_execute(m.state, pc, before + 100000);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(pc, kBase + 8);
    }
}

} // namespace
