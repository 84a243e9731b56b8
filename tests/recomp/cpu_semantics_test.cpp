// The guest-word table of the console's results (cpu_semantics_cases.h): every case runs interpreted,
// compiled, and compiled with a block-boundary callback (a taken forward branch leaves its block and a back
// edge is a block entry, as the machine's executor runs it), and must end with the console's registers and
// memory, at the break, system call or undefined word the console stops at (in a delay slot with the exit
// naming the branch).
#include "mips_disasm.h"
#include "recomp_test_util.h"
#include "recomp_test_layout.h"
#include "cpu_semantics_cases.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {

using zentrix::test::cpu_semantics::Case;
using zentrix::test::cpu_semantics::cases;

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
    const uint32_t stop = c.undefined_word ? RECOMP_EXIT_UNKNOWN_OP
                          : c.syscall      ? RECOMP_EXIT_SYSCALL
                                           : RECOMP_EXIT_BREAK;
    const uint32_t want_flags = stop | (c.delay_slot_branch != 0 ? RECOMP_EXIT_IN_DELAY_SLOT : 0u);
    EXPECT_EQ(recomp_exit_flags(m.state), want_flags) << std::hex << "0x" << recomp_exit_flags(m.state);
    EXPECT_EQ(pc, c.end) << std::hex << "0x" << pc;
    if (c.delay_slot_branch != 0) {
        EXPECT_EQ(recomp_exception_branch_pc(m.state), c.delay_slot_branch)
            << std::hex << "0x" << recomp_exception_branch_pc(m.state);
        if (!c.undefined_word) {
            EXPECT_EQ(recomp_exception_resume_pc(m.state), zentrix::test::cpu_semantics::resumeOf(c))
                << std::hex << "0x" << recomp_exception_resume_pc(m.state);
        }
    }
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

INSTANTIATE_TEST_SUITE_P(Cases, CpuSemantics, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(CpuSemanticsLimits, JumpsInEachOthersSlotsRunUntilTheBudgetEnds) {
    // Each jump runs in the other's delay slot, so the delay rules would never hand the run back: they stop
    // after a while and the run goes on through blocks, to its budget.
    for (Mode mode : {Mode::interpreted, Mode::compiled}) {
        SCOPED_TRACE(mode_name(mode));
        TestMachine m;
        m.load(kBase, {j(kBase), j(kBase)});
        uint32_t before = recomp_current_cycle_count(m.state);
        uint32_t pc = mode == Mode::interpreted ? m.run(kBase, 20000)
                                                : recomp_execute(m.state, kBase, before + 20000);
        EXPECT_EQ(recomp_exit_flags(m.state), 0u);
        EXPECT_TRUE(pc == kBase || pc == kBase + 4) << std::hex << pc;
        EXPECT_GE(recomp_current_cycle_count(m.state) - before, 20000u);
    }
}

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
