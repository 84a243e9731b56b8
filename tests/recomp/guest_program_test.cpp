// Guest programs built by the tests (C and assembly, packed into PS-X EXEs) run interpreted and as
// compiled code: the interpreter reaches the expected results, and compiled code reaches the same
// final state as the interpreter (registers, all of RAM, the cycle count), with RAM as plain memory
// and with RAM behind callbacks as the machine's executor has it.
#include "guest_exe.h"
#include "recomp_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

using namespace recomp_test;

namespace {

using recomp_guest::Exe;
using recomp_guest::kMemOps;

// The program's file and header fields, with the test failing when it cannot be read.
Exe read_exe(const char* path) {
    Exe e = recomp_guest::read_exe(path);
    // An ASSERT cannot be used in a function that returns a value, so callers check for empty
    // bytes themselves before they run the program.
    EXPECT_TRUE(e.ok) << e.error;
    return e;
}

// Owns the machine after the run, so that the final states of two runs can be compared side by
// side.
struct GuestRun {
    std::unique_ptr<TestMachine> m;
    uint32_t end_pc = 0;
};

// Loads the program, sets the kernel's rounds and runs it to its final BREAK.
GuestRun run(const Exe& e, bool compiled, bool ram_ops, uint32_t rounds) {
    GuestRun r;
    r.m = std::make_unique<TestMachine>(nullptr, false, ram_ops ? &kMemOps : nullptr);
    TestMachine& m = *r.m;
    // The program's text starts 0x800 bytes into the file, after the header, and is copied to the
    // address the header gives.
    std::memcpy(m.host(e.text), e.bytes.data() + 0x800, e.size);
    // This is the word the kernels read as KERNEL_ROUNDS, so it must be written before the run.
    // The arithmetic program overwrites it with its first result.
    m.write32(0x80100000, rounds);
    m.gpr(28) = e.gp;
    // A header without a stack address gets one 256 bytes below 0x80200000.
    m.gpr(29) = e.stack ? e.stack : 0x801fff00;
    m.gpr(31) = 0;
    const uint32_t budget = 400'000'000;
    r.end_pc = compiled ? recomp_execute(m.state, e.pc, budget) : m.run(e.pc, budget);
    // A program that used up its cycle budget would not have stopped at a BREAK, so this also
    // catches a run that never finishes.
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK) << std::hex << r.end_pc;
    return r;
}

// Compiled code against the interpreter: registers, RAM and cycles.
void expect_same_state(const GuestRun& in, const GuestRun& co, const std::string& what) {
    const recomp_registers& a = in.m->state->regs;
    const recomp_registers& b = co.m->state->regs;
    EXPECT_EQ(in.end_pc, co.end_pc) << what;
    // The array holds two more registers after the 32 general ones, and they are compared as well.
    for (uint32_t r = 0; r < 34; ++r)
        EXPECT_EQ(a.gpr[r], b.gpr[r]) << what << " register " << r;
    EXPECT_EQ(std::memcmp(a.cp0, b.cp0, sizeof(a.cp0)), 0) << what;
    EXPECT_EQ(std::memcmp(a.cp2d, b.cp2d, sizeof(a.cp2d)), 0) << what;
    EXPECT_EQ(std::memcmp(a.cp2c, b.cp2c, sizeof(a.cp2c)), 0) << what;
    EXPECT_TRUE(in.m->ram == co.m->ram) << what << ": RAM differs";
    EXPECT_EQ(in.m->state->current_cycle_count, co.m->state->current_cycle_count) << what;
    // Every instruction of the compiled run was counted, compiled or interpreted.
    const recomp_execution_stats& st = co.m->state->stats;
    // An instruction costs two cycles, so 100 instructions must show as 200 cycles; one that was
    // missed or counted twice breaks the equality.
    EXPECT_EQ(uint64_t{co.m->state->current_cycle_count},
              2 * (st.compiled_instructions + st.fallback_instructions))
        << what;
    // Without this, a run that fell back to the interpreter throughout would pass the comparisons
    // above.
    EXPECT_GT(st.compiled_instructions, 10 * st.fallback_instructions) << what;
}

TEST(GuestProgram, ReachesExpectedStateInterpretedAndCompiled) {
    Exe e = read_exe(GUEST_EXE);
    ASSERT_FALSE(e.bytes.empty());
    GuestRun in = run(e, false, false, 0);
    TestMachine& m = *in.m;
    const uint32_t a = 7, b = 0xfffffffe, c = 123456789;
    // With b as -2, the signed division by 7 gives 0 and the remainder -2, which is 0xfffffffe.
    // The loop's 95 is 20 from the even numbers plus 3 * 25 from the odd ones. The paired values
    // 0xffffff81 and 0x81, and 0xffff8001 and 0x8001, are the same byte and halfword loaded with
    // and without sign extension.
    const uint32_t expected[] = {
        a + b, a - c, a * c, c / a,      c % a, 0,          0xfffffffe, c >> 3,     0xf8000000, c << 5,
        1,     0,     95,    0xffffff81, 0x81,  0xffff8001, 0x8001,     0x12345678, 0xbeef,
    };
    for (uint32_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(m.read32(0x80100000 + 4 * i), expected[i]) << "out[" << i << "]";
    const uint32_t asm_expected[] = {
        0xffffffff, 7,          1,          0xfffffff9, 0x80000000, 0, 0xffffffff, 7, // division edges
        0x7fff,     0xf80,      0x5678,     0xffff8001, 32,                           // COP2 moves
        0x44332211, 0xadbeef00, 0x000000de,                                           // unaligned pairs
    };
    // The guest passes out + 32 to asm_checks, and 32 words are 0x80 bytes.
    for (uint32_t i = 0; i < std::size(asm_expected); ++i)
        EXPECT_EQ(m.read32(0x80100080 + 4 * i), asm_expected[i]) << "asm[" << i << "]";
    EXPECT_EQ(m.gpr(2), 95u); // main's return value

    // Both compiled runs are held to the one interpreted run with plain RAM, so putting RAM behind
    // callbacks may not change the cycle count either.
    for (bool ram_ops : {false, true}) {
        GuestRun co = run(e, true, ram_ops, 0);
        expect_same_state(in, co, ram_ops ? "arith, RAM behind callbacks" : "arith");
    }
}

// ---------------------------------------------------------------------------------------------------
// The kernels, with their results computed here.

uint32_t lcg(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    // The constants must stay equal to those of lcg in kernels.h, or the references start from
    // other data than the guest.
    return *s;
}

uint32_t checksum_reference(uint32_t rounds) {
    std::vector<uint32_t> buf(2048);
    uint32_t seed = 12345;
    for (uint32_t& w : buf)
        w = lcg(&seed);
    uint32_t a = 1, b = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (uint32_t v : buf) {
            uint32_t w = v ^ r;
            // Before the remainder the sum is at most 65520 + 65535 = 131055, so it cannot wrap.
            a = (a + (w & 0xffff)) % 65521u;
            b = (b + a) % 65521u;
            a = (a + (w >> 16)) % 65521u;
            b = (b + a) % 65521u;
        }
    }
    // Both halves are below 65521 and fit in 16 bits, so they do not overlap.
    return (b << 16) | a;
}

uint32_t sort_reference(uint32_t rounds) {
    std::vector<int32_t> v(1024);
    // The seed is set once, outside the loop, as in the guest: each round sorts new numbers.
    uint32_t seed = 99, fold = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (int32_t& x : v)
            x = static_cast<int32_t>(lcg(&seed)) >> 4;
        // Equal integers cannot be told apart, so a correct sort of another kind gives the same
        // fold as the guest's quicksort.
        std::sort(v.begin(), v.end());
        for (int32_t x : v)
            fold = fold * 31u + static_cast<uint32_t>(x);
    }
    return fold;
}

uint32_t matrix_reference(uint32_t rounds) {
    constexpr uint32_t N = 12;
    int32_t a[N][N], b[N][N], c[N][N];
    uint32_t seed = 7;
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            // The draws alternate between a and b; filling one matrix after the other would give
            // different entries.
            a[i][j] = static_cast<int32_t>(lcg(&seed) >> 20) - 2048;
            b[i][j] = static_cast<int32_t>(lcg(&seed) >> 20) - 2048;
        }
    }
    uint32_t fold = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (uint32_t i = 0; i < N; ++i) {
            for (uint32_t j = 0; j < N; ++j) {
                // Twelve products of entries near 2048 in size sum to about 50 million, well
                // within an int32_t.
                int32_t sum = 0;
                for (uint32_t k = 0; k < N; ++k)
                    sum += a[i][k] * b[k][j];
                c[i][j] = sum;
            }
        }
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t j = 0; j < N; ++j)
                fold = fold * 33u + static_cast<uint32_t>(c[i][j]);
        // Adds 0 to 15 to one entry, at row 2 and column 10 when r is 2. The next round's product
        // picks it up, so the change made in the last round does not reach the result.
        a[r % N][(r * 5) % N] += static_cast<int32_t>(fold) & 15;
    }
    return fold;
}

struct Kernel {
    const char* name;
    const char* path;
    // Gets the same round count as the guest and must return the word the guest leaves in
    // KERNEL_RESULT.
    uint32_t (*reference)(uint32_t rounds);
    uint32_t rounds;
};

TEST(GuestProgram, KernelsMatchTheirReferenceInterpretedAndCompiled) {
    const Kernel kernels[] = {
        {"checksum", GUEST_CHECKSUM_EXE, checksum_reference, 2},
        {"sort", GUEST_SORT_EXE, sort_reference, 2},
        {"matrix", GUEST_MATRIX_EXE, matrix_reference, 3},
    };
    for (const Kernel& k : kernels) {
        Exe e = read_exe(k.path);
        ASSERT_FALSE(e.bytes.empty()) << k.name;
        uint32_t want = k.reference(k.rounds);
        GuestRun in = run(e, false, false, k.rounds);
        EXPECT_EQ(in.m->read32(0x80100004), want) << k.name << " interpreted";
        // The kernel writes its round count last, so this shows that it read the count it was
        // given and reached its end.
        EXPECT_EQ(in.m->read32(0x80100008), k.rounds) << k.name;
        for (bool ram_ops : {false, true}) {
            std::string what = std::string(k.name) + (ram_ops ? ", RAM behind callbacks" : "");
            GuestRun co = run(e, true, ram_ops, k.rounds);
            EXPECT_EQ(co.m->read32(0x80100004), want) << what;
            expect_same_state(in, co, what);
        }
    }
}

} // namespace
