// Branches in the delay slots of branches, through the three ways the machine can run guest code: the
// recompiler's interpreter, its compiled code on a bare recompiler state, and the machine's executor with
// its fallback policy. The compiler leaves each such pair to the interpreter, so one execution may go
// through that fallback many times; the executor must let every one through and all three must end with
// the same registers. Seeded programs are generated; ZENTRIX_DELAY_SLOT_BRANCH_SEEDS sets how many run
// (64 by default).
#include "executor_fixture.h"

#include "../../recomp/recomp_test_util.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zentrix::test::delay_slot_branches {

using namespace mips;
using psx::cpu::ExecutionExitReason;

constexpr std::uint32_t kEntry = 0x80010000;
constexpr std::uint32_t kReturn = 0x8003FF00; // the executor fixture's parking place; a break on the bare state

constexpr std::uint32_t kWork[] = {v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7};

struct Program {
    std::vector<std::uint32_t> words;
    std::uint32_t regs[std::size(kWork)] = {};
};

std::string listing(const Program& p) {
    std::ostringstream out;
    for (std::size_t i = 0; i < p.words.size(); ++i)
        out << std::hex << kEntry + 4 * i << "  " << mips_disasm(p.words[i], kEntry + 4 * static_cast<std::uint32_t>(i))
            << "\n";
    return out.str();
}

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    Program make() {
        Program p;
        for (std::uint32_t& r : p.regs)
            // Small values half the time, so that compares against zero and between registers go both ways.
            r = pick(2) == 0 ? rng_() : pick(5) - 2;
        const std::uint32_t pairs = 2 + pick(7);
        for (std::uint32_t n = 0; n < pairs; ++n) {
            for (std::uint32_t k = 1 + pick(4); k != 0; --k)
                emit(alu());
            // The first is taken most of the time (the case the compiler hands over); now and then it is a
            // conditional branch that may fall through, with the second then run as an ordinary branch.
            emitForward(pick(5) == 0 ? conditional() : pick(2) == 0 ? beq(zero, zero, 0) : j(0));
            emitForward(pick(3) == 0 ? j(0) : pick(4) == 0 ? beq(zero, zero, 0) : conditional());
        }
        for (std::uint32_t k = 2 + pick(5); k != 0; --k)
            emit(alu());
        // Every target lies ahead, at most at the last instruction before the return: each path ends there,
        // and the return is never in a delay slot (nor the break it returns to). A target may itself be a
        // branch of a later pair; a first branch's target then sits in the delay slot of its pair's second.
        const auto end = static_cast<std::uint32_t>(words_.size()) - 1;
        emit(jr(ra));
        emit(nop());
        for (const Fix& f : fixes_) {
            const std::uint32_t target = std::min(f.at + 2 + f.ahead, end);
            std::uint32_t& w = words_[f.at];
            if ((w >> 26) == 2)
                w |= ((kEntry + 4 * target) >> 2) & 0x3FFFFFF;
            else
                w |= (target - f.at - 1) & 0xFFFF;
        }
        p.words = words_;
        return p;
    }

private:
    struct Fix {
        std::uint32_t at;
        std::uint32_t ahead;
    };

    std::uint32_t pick(std::uint32_t n) { return rng_() % n; }
    std::uint32_t reg() { return kWork[pick(std::size(kWork))]; }
    void emit(std::uint32_t w) { words_.push_back(w); }
    void emitForward(std::uint32_t w) {
        fixes_.push_back({static_cast<std::uint32_t>(words_.size()), pick(9)});
        emit(w);
    }

    std::uint32_t conditional() {
        switch (pick(6)) {
        case 0:
            return beq(reg(), reg(), 0);
        case 1:
            return bne(reg(), reg(), 0);
        case 2:
            return blez(reg(), 0);
        case 3:
            return bgtz(reg(), 0);
        case 4:
            return bltz(reg(), 0);
        default:
            return bgez(reg(), 0);
        }
    }

    // Each instruction folds the path into the registers, so that a wrong turn shows.
    std::uint32_t alu() {
        const std::uint32_t d = reg(), a = reg(), b = reg();
        switch (pick(6)) {
        case 0:
            return addu(d, a, b);
        case 1:
            return xor_(d, a, b);
        case 2:
            return subu(d, a, b);
        case 3:
            return sll(d, a, 1 + pick(31));
        case 4:
            return slt(d, a, b);
        default:
            return addiu(d, a, static_cast<std::int32_t>(pick(0x10000)) - 0x8000);
        }
    }

    std::mt19937 rng_;
    std::vector<std::uint32_t> words_;
    std::vector<Fix> fixes_;
};

// The program on a bare recompiler state, interpreted or compiled, to the break at the return address.
struct BareResult {
    std::uint32_t pc = 0;
    std::uint32_t flags = 0;
    std::uint32_t regs[std::size(kWork)] = {};
};

BareResult runBare(const Program& p, bool compiled) {
    recomp_test::TestMachine m;
    m.load(kEntry, p.words);
    m.load(kReturn, {break_(), nop()});
    for (std::size_t i = 0; i < std::size(kWork); ++i)
        m.gpr(kWork[i]) = p.regs[i];
    m.gpr(ra) = kReturn;
    BareResult r;
    r.pc = kEntry;
    for (int step = 0; step < 64 && r.flags == 0; ++step) {
        const std::uint32_t target = m.state->current_cycle_count + 100000;
        r.pc = compiled ? recomp_execute(m.state, r.pc, target) : recomp_run_interpreter(m.state, r.pc, target);
        r.flags = recomp_exit_flags(m.state);
    }
    for (std::size_t i = 0; i < std::size(kWork); ++i)
        r.regs[i] = m.gpr(kWork[i]);
    return r;
}

class DelaySlotBranches : public ExecutorTest {
protected:
    // Runs the program through all three and compares; returns the executor's count of such fallbacks.
    std::uint64_t agree(const Program& p, const std::string& what) {
        SCOPED_TRACE(what + "\n" + listing(p));
        const BareResult interpreted = runBare(p, false);
        const BareResult compiled = runBare(p, true);
        EXPECT_EQ(interpreted.flags, RECOMP_EXIT_BREAK);
        EXPECT_EQ(interpreted.pc, kReturn);
        EXPECT_EQ(compiled.flags, RECOMP_EXIT_BREAK);
        EXPECT_EQ(compiled.pc, kReturn);

        std::vector<std::uint32_t> words = p.words;
        for (std::size_t i = 0; i < words.size(); i += 64) {
            const std::size_t n = std::min<std::size_t>(64, words.size() - i);
            std::memcpy(core().ram + mainRamOffset(kEntry + 4 * static_cast<std::uint32_t>(i)), &words[i], 4 * n);
        }
        psx::cpu::notifyExecutableWrite(core(), {kEntry, kEntry + 4 * static_cast<std::uint32_t>(words.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
        for (std::size_t i = 0; i < std::size(kWork); ++i)
            core().regs.r[kWork[i]] = p.regs[i];
        const std::uint64_t before = executor().counters().unsupportedBlock;
        const psx::cpu::ExecutionResult result = call(kEntry);
        EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
        EXPECT_EQ(executor().counters().refusedUnsupportedBlock, 0u);

        for (std::size_t i = 0; i < std::size(kWork); ++i) {
            SCOPED_TRACE(mips_reg(kWork[i]));
            EXPECT_EQ(compiled.regs[i], interpreted.regs[i]);
            EXPECT_EQ(core().regs.r[kWork[i]], interpreted.regs[i]);
        }
        return executor().counters().unsupportedBlock - before;
    }
};

// The shape that stopped the machine: two taken jumps, each with a branch in its delay slot, in one call.
// The interpreter's result is the console's: the instruction at the first target runs, then the second
// branch's target follows.
TEST_F(DelaySlotBranches, TwoInOneExecutionBothRunInTheInterpreter) {
    Program p;
    p.words = {
        addiu(v0, zero, 1),
        j(kEntry + 4 * 5), // taken: its delay slot is a taken branch
        beq(zero, zero, 5), // to kEntry + 4 * 8
        addiu(v0, v0, 0x100), // skipped
        addiu(v0, v0, 0x200), // skipped
        addiu(v0, v0, 0x10),  // the first target: runs once
        addiu(v0, v0, 0x400), // skipped: the second branch goes on from here
        addiu(v0, v0, 0x800), // skipped
        addiu(v1, v0, 0),     // the second target
        beq(zero, zero, 3),   // taken, to kEntry + 4 * 13
        bne(v0, zero, 4),     // taken, to kEntry + 4 * 15
        addiu(v1, v1, 0x100), // skipped
        addiu(v1, v1, 0x200), // skipped
        addiu(v1, v1, 0x20),  // the first target
        addiu(v1, v1, 0x400), // skipped
        jr(ra),               // the second target
        nop(),
    };
    EXPECT_EQ(agree(p, "two pairs"), 2u);
    EXPECT_EQ(core().regs.r[v0], 0x11u);
    EXPECT_EQ(core().regs.r[v1], 0x31u);
}

TEST_F(DelaySlotBranches, GeneratedProgramsAgreeInAllThree) {
    std::uint32_t seeds = 64;
    if (const char* env = std::getenv("ZENTRIX_DELAY_SLOT_BRANCH_SEEDS")) seeds = static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
    std::uint64_t fallbacks = 0;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        const Program p = Generator(seed).make();
        fallbacks += agree(p, "seed " + std::to_string(seed));
        if (HasFailure()) break;
    }
    // The generated pairs really went through the fallback, many per execution.
    EXPECT_GT(fallbacks, 2u * seeds);
}

} // namespace zentrix::test::delay_slot_branches
